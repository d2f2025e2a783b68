// bench_claim [clients=8] [jobs=10000] [rounds=2] [-- LOCALBASE-ARGUMENTS...]
//
// Starts a private localbase, queues `jobs` jobs for one user, then lets `clients` concurrent HTTP
// clients claim them through claim_next until none is left. Prints claims per second, the number
// of jobs claimed more than once (which must be 0), and the time of a single claim: its median, its
// 99th percentile and the largest, with how many took over 500 ms.
//
// What the job history costs a claim is measured in the same run: rounds alternate between the
// history's trigger switched off (as before it existed) and on, `rounds` of each, so that a machine
// whose load changes meanwhile weighs on both alike. A first round, not counted, warms the fresh
// database up (it would otherwise weigh on the first "off" round alone). The last lines compare the
// two: the mean claims per second of each, and the median of the pairs' changes (an off round and
// the on round after it), which one disturbed round moves less.

#include "localbase_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <vector>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// One client with its own connection, claiming one job at a time until the queue is empty.
struct Client {
    QNetworkAccessManager http;
    QNetworkRequest request;
    QHash<QString, int> *claims = nullptr;
    std::vector<qint64> *times = nullptr; // each claim's time, in microseconds
    int *running = nullptr;
    int failures = 0;

    void next()
    {
        QElapsedTimer clock;
        clock.start();
        QNetworkReply *reply = http.post(request, R"({"want":"queued","becomes":"working"})");
        QObject::connect(reply, &QNetworkReply::finished, &http, [this, reply, clock] {
            times->push_back(clock.nsecsElapsed() / 1000);
            reply->deleteLater();
            const QByteArray body = reply->readAll();
            const json rows = json::parse(body.toStdString(), nullptr, false);
            if (reply->error() != QNetworkReply::NoError || !rows.is_array()) {
                if (++failures > 10) {
                    std::fprintf(stderr, "client gives up: %s\n", body.constData());
                    --*running;
                    return;
                }
            } else if (rows.empty()) {
                --*running;
                return;
            } else {
                ++(*claims)[QString::fromStdString(rows[0]["id"].get<std::string>())];
            }
            next();
        });
    }
};

// Empties the jobs table, so that every round starts alike, and switches the trigger that records a
// job's changes in its history; as the database's owner.
bool prepareRound(const LocalbaseFixture &backend, bool history)
{
    QProcess psql;
    const QString sql = u"truncate public.jobs cascade; alter table public.jobs %1 trigger job_events_changed"_s.arg(
        history ? u"enable"_s : u"disable"_s);
    psql.start(u"psql"_s, { backend.databaseUrl(), u"-X"_s, u"-q"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-c"_s, sql });
    if (!psql.waitForFinished(30000) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        std::fprintf(stderr, "could not switch the history: %s\n", psql.readAllStandardError().constData());
        return false;
    }
    return true;
}

struct Round {
    int claimed = 0;
    int doubles = 0;
    int left = 0;
    double seconds = 0;
    double clientCpu = 0;
    std::vector<qint64> times; // microseconds, sorted
    double perSecond() const { return seconds > 0 ? claimed / seconds : 0; }
    double percentileMs(double p) const
    {
        if (times.empty())
            return 0;
        const size_t at = std::min(times.size() - 1, size_t(p / 100.0 * double(times.size())));
        return double(times[at]) / 1000.0;
    }
    long slowerThan(qint64 micros) const
    {
        return long(times.end() - std::upper_bound(times.begin(), times.end(), micros));
    }
};

// Queues `jobs` jobs and claims them all with `clients` concurrent clients.
std::optional<Round> claimRound(const LocalbaseFixture &backend, const QByteArray &token, int clients, int jobs)
{
    for (int done = 0; done < jobs;) {
        json rows = json::array();
        for (int i = 0; i < 2000 && done < jobs; ++i, ++done)
            rows.push_back(json{ { "transcript", "job " + std::to_string(done) } });
        const auto reply = backend.sendAs(token, "POST", u"/rest/v1/jobs"_s, QByteArray::fromStdString(rows.dump()));
        if (reply.status != 201) {
            std::fprintf(stderr, "queueing failed: %d %s\n", reply.status, reply.body.constData());
            return std::nullopt;
        }
    }

    QHash<QString, int> claims;
    std::vector<qint64> times;
    times.reserve(size_t(jobs + clients));
    int running = 0;
    std::vector<std::unique_ptr<Client>> pool;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<Client>();
        client->request = QNetworkRequest(QUrl(backend.url() + u"/rest/v1/rpc/claim_next"_s));
        client->request.setRawHeader("apikey", backend.publishableKey());
        client->request.setRawHeader("Authorization", "Bearer " + token);
        client->request.setRawHeader("Content-Type", "application/json");
        client->claims = &claims;
        client->times = &times;
        client->running = &running;
        pool.push_back(std::move(client));
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer timer;
    timer.start();
    running = clients;
    for (auto &client : pool)
        client->next();
    while (running > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Round round;
    round.seconds = timer.nsecsElapsed() / 1e9;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage &r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // The clients share the machine with the server: their own CPU time tells how much of it they took.
    round.clientCpu = cpu(after) - cpu(before);
    std::sort(times.begin(), times.end());
    round.times = std::move(times);
    for (int n : std::as_const(claims)) {
        round.claimed += n;
        round.doubles += n - 1;
    }
    round.left = int(backend.sendAs(token, "GET", u"/rest/v1/jobs?select=id&status=eq.queued"_s).json().size());
    return round;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The positional arguments stand before "--"; what follows it is localbase's.
    int positional = 1;
    while (positional < argc && QByteArray(argv[positional]) != "--")
        ++positional;
    const auto number = [&](int i, int otherwise) {
        return i < positional ? std::max(1, atoi(argv[i])) : otherwise;
    };
    const int clients = number(1, 8);
    const int jobs = number(2, 10000);
    const int rounds = number(3, 2);
    QStringList localbaseArgs{ u"--threads"_s, QString::number(std::max(clients, 8)) };
    for (int j = positional + 1; j < argc; ++j)
        localbaseArgs << QString::fromLocal8Bit(argv[j]);

    LocalbaseFixture backend(localbaseArgs);
    if (!backend.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(backend.error()));
        return 1;
    }
    const json session = backend.signUp(u"bench@example.com"_s, u"password1"_s);
    const QByteArray token = QByteArray::fromStdString(session["access_token"].get<std::string>());

    std::printf("clients: %d\njobs per round: %d\n", clients, jobs);
    bool sound = true;
    double total[2] = { 0, 0 };
    std::vector<double> pairs;
    double lastOff = 0;
    for (int i = -1; i < 2 * rounds; ++i) {
        const bool warmUp = i < 0;
        const bool history = i % 2 == 1;
        if (!prepareRound(backend, history))
            return 1;
        const auto round = claimRound(backend, token, clients, jobs);
        if (!round)
            return 1;
        const char *label = history ? "history on " : "history off";
        if (warmUp)
            label = "warm-up    ";
        std::printf("%s: claimed %d in %.2f s, %.0f claims/s, double claims %d, left queued %d, "
                    "client CPU %.2f s; a claim: median %.1f ms, 99th percentile %.1f ms, largest %.1f ms, "
                    "%ld over 500 ms\n",
            label,
            round->claimed,
            round->seconds,
            round->perSecond(),
            round->doubles,
            round->left,
            round->clientCpu,
            round->percentileMs(50),
            round->percentileMs(99),
            round->times.empty() ? 0.0 : double(round->times.back()) / 1000.0,
            round->slowerThan(500000));
        sound = sound && round->doubles == 0 && round->claimed == jobs && round->left == 0;
        if (warmUp)
            continue;
        total[history] += round->perSecond();
        if (!history)
            lastOff = round->perSecond();
        else if (lastOff > 0)
            pairs.push_back((round->perSecond() - lastOff) / lastOff * 100);
    }
    const double off = total[0] / rounds;
    const double on = total[1] / rounds;
    std::sort(pairs.begin(), pairs.end());
    double median = 0;
    if (!pairs.empty()) {
        const size_t middle = pairs.size() / 2;
        median = pairs.size() % 2 ? pairs[middle] : (pairs[middle - 1] + pairs[middle]) / 2;
    }
    std::printf("claims/s without history: %.0f\nclaims/s with history: %.0f\nchange: %+.1f %%\n"
                "median change of the pairs: %+.1f %%\n",
        off,
        on,
        off > 0 ? (on - off) / off * 100 : 0.0,
        median);
    return sound ? 0 : 1;
}
