// bench_claim [clients=8] [jobs=10000]
//
// Starts a private localbase, queues `jobs` jobs for one user, then lets `clients` concurrent HTTP
// clients claim them through claim_next until none is left. Prints claims per second and the number
// of jobs claimed more than once (which must be 0).

#include "localbase_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <cstdio>
#include <memory>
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
    int *running = nullptr;
    int failures = 0;

    void next()
    {
        QNetworkReply *reply = http.post(request, R"({"want":"queued","becomes":"working"})");
        QObject::connect(reply, &QNetworkReply::finished, &http, [this, reply] {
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int clients = argc > 1 ? std::max(1, atoi(argv[1])) : 8;
    const int jobs = argc > 2 ? std::max(1, atoi(argv[2])) : 10000;

    LocalbaseFixture backend({ u"--threads"_s, QString::number(std::max(clients, 8)) });
    if (!backend.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(backend.error()));
        return 1;
    }
    const json session = backend.signUp(u"bench@example.com"_s, u"password1"_s);
    const QByteArray token = QByteArray::fromStdString(session["access_token"].get<std::string>());
    for (int done = 0; done < jobs;) {
        json rows = json::array();
        for (int i = 0; i < 2000 && done < jobs; ++i, ++done)
            rows.push_back(json{ { "transcript", "job " + std::to_string(done) } });
        const auto reply = backend.sendAs(token, "POST", u"/rest/v1/jobs"_s, QByteArray::fromStdString(rows.dump()));
        if (reply.status != 201) {
            std::fprintf(stderr, "queueing failed: %d %s\n", reply.status, reply.body.constData());
            return 1;
        }
    }

    QHash<QString, int> claims;
    int running = 0;
    std::vector<std::unique_ptr<Client>> pool;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<Client>();
        client->request = QNetworkRequest(QUrl(backend.url() + u"/rest/v1/rpc/claim_next"_s));
        client->request.setRawHeader("apikey", backend.publishableKey());
        client->request.setRawHeader("Authorization", "Bearer " + token);
        client->request.setRawHeader("Content-Type", "application/json");
        client->claims = &claims;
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
    const double seconds = timer.nsecsElapsed() / 1e9;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage &r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // The clients share the machine with the server: their own CPU time tells how much of it they took.
    const double clientCpu = cpu(after) - cpu(before);

    int total = 0;
    int doubles = 0;
    for (int n : std::as_const(claims)) {
        total += n;
        doubles += n - 1;
    }
    const auto left = backend.sendAs(token, "GET", u"/rest/v1/jobs?select=id&status=eq.queued"_s).json();
    std::printf("clients: %d\njobs: %d\nclaimed: %d in %.2f s\nclaims/s: %.0f\ndouble claims: %d\nleft queued: %d\n"
                "client CPU: %.2f s\n",
        clients,
        jobs,
        total,
        seconds,
        total / seconds,
        doubles,
        int(left.size()),
        clientCpu);
    return doubles == 0 && total == jobs ? 0 : 1;
}
