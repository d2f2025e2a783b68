// bench_idle [seconds=60] [refused]
//
// Starts the Worker against a private localbase with nothing queued and both gates open, lets it idle
// for `seconds`, and prints its resident memory, its CPU share of one core, and the backend requests
// it made per minute, in all and one line for each kind. The client reaches the backend through a
// relay that counts the requests; with `refused` the relay refuses the realtime service, so that the
// jobs feed is never healthy.

#include "core/timing.h"
#include "mac/worker/worker.h"
#include "relay.h"
#include "worker_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMb()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const bool refused = argc > 2 && QByteArray(argv[2]) == "refused";
    timing::setTestScale(1.0);
    WorkerHarness h;
    QString why;
    std::unique_ptr<Relay> relay;
    const auto via = [&relay, refused](const QString &url) {
        relay = std::make_unique<Relay>(QUrl(url));
        if (refused)
            relay->answer(u"/realtime/v1/websocket"_s, 403, R"({"message":"realtime is off"})");
        return relay->url();
    };
    if (!h.setUp(&why, via)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(why));
        return 1;
    }
    Worker *worker = Worker::instance();
    worker->claudePath = h.claudePath();
    worker->claudeOk = true;
    worker->mailOk = true;
    if (!awaitFor(worker->start(), std::chrono::seconds(60))) {
        std::fprintf(stderr, "the worker did not start\n");
        return 1;
    }
    int requests = 0;
    auto *inner = const_cast<QNetworkAccessManager *>(h.http().inner());
    QObject::connect(inner, &QNetworkAccessManager::finished, [&requests] {
        ++requests;
    });
    QTest::qWait(3000); // past the start-up's own requests
    requests = 0;
    relay->resetCounts();
    const bool healthyAtStart = worker->feedHealthy();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    // The event loop alone, asleep until something is due: QTest::qWait would wake it every 10 ms
    // and count its own turns as the worker's.
    QEventLoop idle;
    QTimer::singleShot(std::chrono::seconds(seconds), &idle, &QEventLoop::quit);
    idle.exec();
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const double rss = residentMb();
    const bool healthyAtEnd = worker->feedHealthy();
    const auto counts = relay->counts();
    awaitFor(worker->stop(), std::chrono::seconds(30));
    h.tearDown();
    std::printf("idle for %.0f s, the jobs feed %s: resident memory %.1f MB, CPU %.2f %% of one core, "
                "%.1f backend requests per minute\n",
        wall,
        refused ? "refused" : (healthyAtStart && healthyAtEnd ? "healthy" : "not healthy throughout"),
        rss,
        100.0 * cpu / wall,
        double(requests) * 60.0 / wall);
    QList<QByteArray> kinds = counts.keys();
    std::sort(kinds.begin(), kinds.end());
    for (const QByteArray &kind : kinds)
        std::printf("  %5.1f per minute  %s\n", double(counts.value(kind)) * 60.0 / wall, kind.constData());
    return 0;
}
