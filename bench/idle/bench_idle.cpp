// bench_idle [seconds=60]
//
// Starts the Worker against a private localbase with nothing queued and both gates open, lets it idle
// for `seconds`, and prints its resident memory, its CPU share of one core, and the backend requests
// it made per minute.

#include "core/timing.h"
#include "mac/worker/worker.h"
#include "worker_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>

#include <cstdio>
#include <cstdlib>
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
    timing::setTestScale(1.0);
    WorkerHarness h;
    QString why;
    if (!h.setUp(&why)) {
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
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(seconds * 1000);
    const double wall = double(clock.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    const double rss = residentMb();
    awaitFor(worker->stop(), std::chrono::seconds(30));
    h.tearDown();
    std::printf("idle for %.0f s: resident memory %.1f MB, CPU %.2f %% of one core, %.0f backend requests per minute\n",
        wall,
        rss,
        100.0 * cpu / wall,
        double(requests) * 60.0 / wall);
    return 0;
}
