// Launches Parlevo offscreen several times, each with a fresh HOME, and prints the time from process
// start to the first frame (median, min, max) and the resident memory of the idle window.
//   bench_startup [runs=9]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

namespace {
// Reads the VmRSS line of the process's /proc status, given in kB: "VmRSS: 204800 kB" gives 200.0.
// Returns -1 if the file can't be opened or has no such line.
double residentMegabytes(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least one run, even when the argument isn't a number (atoi gives 0), so the median and
    // min/max below have a value to read.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 9;
    std::vector<double> startMs;
    std::vector<double> rssMb;
    for (int i = 0; i < runs; ++i) {
        // Declared before the process, so that it is destroyed after it: the HOME outlives its
        // user.
        QTemporaryDir home;
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"QT_LOGGING_RULES"_s, u"parlevo.host.debug=true"_s);
        host.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        host.start(QString::fromUtf8(PARLEVO_HOST_PROGRAM), {});
        QByteArray log;
        // Ends on the text, after 20 s, or when the process exits. Output is gathered in `log`
        // because the text may arrive split over two reads.
        while (!log.contains("first frame") && clock.elapsed() < 20000 && host.state() != QProcess::NotRunning) {
            host.waitForReadyRead(5);
            log += host.readAllStandardError();
        }
        if (!log.contains("first frame")) {
            std::fprintf(stderr, "run %d: no first frame\n%s\n", i, log.constData());
            return 1;
        }
        startMs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        QThread::sleep(2); // let the idle window settle
        // Must come before terminate(), while the process still has an id.
        rssMb.push_back(residentMegabytes(host.processId()));
        host.terminate();
        host.waitForFinished(10000);
    }
    // Sorts its own copy. An even count gives the upper middle value: of 4, the third smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("start to first frame: median %.1f ms (min %.1f, max %.1f) over %d runs\n",
        median(startMs),
        *std::min_element(startMs.begin(), startMs.end()),
        *std::max_element(startMs.begin(), startMs.end()),
        runs);
    std::printf("idle window resident memory: median %.1f MB\n", median(rssMb));
    return 0;
}
