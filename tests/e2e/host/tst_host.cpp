/*
 * Starts the real host program as child processes and judges it from outside, by its standard
 * error, exit status and process state. The launches of one test share a temporary HOME, and each
 * process has its own log buffer that waitForLine() keeps extending. A test waits for a launch to
 * report its first frame before it sends a signal or starts a second launch.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;

namespace {
// The host program started as a user would, offscreen, with its own HOME and its debug lines on.
void startHost(QProcess &p, const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"QT_LOGGING_RULES"_s, u"parlevo.host.debug=true"_s);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(QString::fromUtf8(PARLEVO_HOST_PROGRAM), {});
}

// `seen` keeps all output across calls, so a line split over two reads still matches and one that
// arrived earlier is found without waiting. `line` may be any part of a line.
bool waitForLine(QProcess &p, QByteArray &seen, const QByteArray &line, int ms = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (!seen.contains(line) && clock.elapsed() < ms) {
        // This waits on standard output, the default read channel, while the lines come on
        // standard error, so the short slice limits how late they are read.
        p.waitForReadyRead(100);
        seen += p.readAllStandardError();
        // Checked after the read, so the last words of a process that has just ended still count.
        if (p.state() == QProcess::NotRunning)
            break;
    }
    return seen.contains(line);
}
} // namespace

class TstHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondLaunchHandsOverAndTermQuitsCleanly()
    {
        // Declared before the processes so that it is destroyed after them, and the folder
        // outlives any host still running when a check fails.
        QTemporaryDir home;
        QProcess first;
        QByteArray firstLog;
        startHost(first, home.path());
        QVERIFY2(waitForLine(first, firstLog, "first frame"), firstLog.constData());

        QProcess second;
        QByteArray secondLog;
        startHost(second, home.path());
        QVERIFY(second.waitForFinished(10000));
        secondLog = second.readAllStandardError();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondLog.contains("handed over"), secondLog.constData());
        QVERIFY2(!secondLog.contains("first frame"), "a second window was started");
        QVERIFY2(waitForLine(first, firstLog, "reopen requested"), firstLog.constData());
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate(); // SIGTERM
        QVERIFY(first.waitForFinished(10000));
        // A process killed by SIGTERM's default action would report CrashExit, so NormalExit with
        // code 0 shows that the host handled the signal and left by itself.
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }

    void interruptQuitsCleanlyAndAFreshLaunchStartsAgain()
    {
        QTemporaryDir home;
        QProcess host;
        QByteArray log;
        startHost(host, home.path());
        QVERIFY2(waitForLine(host, log, "first frame"), log.constData());
        ::kill(static_cast<pid_t>(host.processId()), SIGINT);
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.exitCode(), 0);

        // Nothing left behind stops the next launch from becoming the running app.
        QProcess again;
        QByteArray againLog;
        startHost(again, home.path());
        QVERIFY2(waitForLine(again, againLog, "first frame"), againLog.constData());
        again.terminate();
        QVERIFY(again.waitForFinished(10000));
        QCOMPARE(again.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TstHost)
#include "tst_host.moc"
