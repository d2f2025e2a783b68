// The installed runner script (Parlevo.command) under zsh: it listens on its control pipe, runs each
// job on the job's named pipes, writes pid and exit files, and reloads itself when told.
#include "await.h"
#include "mac/system.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A file that is missing or cannot be opened reads as empty, so the tests can poll a path the
// runner has not written yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool isFifo(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

} // namespace

class TestRunner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void startsListeningWithItsPidAndVersion();
    void runsAJobOnItsPipes();
    void reportsTheStatusOfAJobEndedByASignal();
    void ignoresEmptyLinesAndJobsWithoutArguments();
    void reloadsTheScriptAsItNowStands();

private:
    QString run(const QString &entry) const { return MacSystem::runFolder() + u'/' + entry; }
    bool tell(const QByteArray &line) const;
    // Makes a job directory with its pipes and files; gives its name.
    QString makeJob(const QStringList &args, const QByteArray &title) const;
    // Plays the app's ends of the job's pipes: writes `input`, collects out and err into files.
    void serve(const QString &job, const QByteArray &input);

    QTemporaryDir m_home;
    QProcess m_runner;
    // Created without a parent, so this list owns them; cleanupTestCase ends and deletes each one.
    QList<QProcess *> m_servers;
    // makeJob only reads this count; each test raises it after the call. Otherwise the next job
    // would get the same directory, where an old exit file would end its wait at once.
    int m_jobs = 0;
};

void TestRunner::initTestCase()
{
    QVERIFY(m_home.isValid());
    ::umask(022); // the user's usual one, which jobs keep
    // Set before the scripts are installed and the runner starts, since a child process takes its
    // environment at its start.
    qputenv("HOME", m_home.path().toUtf8());
    QVERIFY(awaitFor(MacSystem::installScripts()));
    m_runner.setWorkingDirectory(m_home.path());
    m_runner.start(u"zsh"_s, { MacSystem::runnerScript() });
    QVERIFY(m_runner.waitForStarted());
}

void TestRunner::cleanupTestCase()
{
    m_runner.kill();
    m_runner.waitForFinished();
    for (QProcess *server : std::as_const(m_servers)) {
        server->kill();
        server->waitForFinished();
        delete server;
    }
}

bool TestRunner::tell(const QByteArray &line) const
{
    // Opening a pipe for writing waits until a reader has it open, and true means only that the
    // line went in, not that the job ran. For "reload" the write must report 7 bytes: 6 and the
    // line feed.
    QFile ctl(run(u"ctl"_s));
    return ctl.open(QIODevice::WriteOnly) && ctl.write(line + '\n') == line.size() + 1;
}

QString TestRunner::makeJob(const QStringList &args, const QByteArray &title) const
{
    const QString name = u"job-%1"_s.arg(1000 + m_jobs);
    const QString dir = run(name);
    QDir().mkpath(dir);
    for (const char *pipe : { "in", "out", "err" })
        ::mkfifo(QFile::encodeName(dir + u'/' + QLatin1StringView(pipe)).constData(), 0600);
    writeFile(dir + u"/args"_s, args.join(QChar(0)).toUtf8());
    writeFile(dir + u"/title"_s, title);
    return name;
}

void TestRunner::serve(const QString &job, const QByteArray &input)
{
    auto *server = new QProcess;
    m_servers.append(server);
    server->setWorkingDirectory(run(job));
    // Opening a named pipe blocks until its other end is opened, so both readers run in the
    // background while the input is written. The shell puts "serve" in $0 and the input in $1, and
    // print -rn passes it on with no escapes read and no line feed added. An empty input still
    // opens and closes the pipe, which the job sees as end of input.
    server->start(u"zsh"_s,
        { u"-c"_s,
            u"cat out > out.txt & cat err > err.txt & print -rn -- \"$1\" > in; wait"_s,
            u"serve"_s,
            QString::fromUtf8(input) });
    QVERIFY(server->waitForStarted());
}

void TestRunner::startsListeningWithItsPidAndVersion()
{
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(run(u"runner.version"_s)), 10000);
    QTRY_COMPARE(readFile(run(u"runner.pid"_s)), QByteArray::number(m_runner.processId()) + '\n');
    QCOMPARE(readFile(run(u"runner.version"_s)), MacSystem::terminalWindowVersion().toUtf8() + '\n');
    QVERIFY(isFifo(run(u"ctl"_s)));
    // The banner is written before the files, but may not have been read from the pipe yet.
    const QString bannerEnd = u"Parlevo\nClaude Code runs here for the jobs you post from your phone.\n"
                              u"Leave this window open; the Parlevo app reopens it if it is closed.\n\n"_s;
    // Each try takes what has arrived out of the process's buffer, so the pieces are added up here
    // until the banner is complete.
    QString banner;
    QTRY_VERIFY_WITH_TIMEOUT((banner += QString::fromUtf8(m_runner.readAllStandardOutput())).endsWith(bannerEnd), 5000);
    QVERIFY2(banner.startsWith(u"\x1b]0;Parlevo\x07"_s), qPrintable(banner));
}

void TestRunner::runsAJobOnItsPipes()
{
    // A write-only open of a missing path would create a plain file there, so the pipe must exist
    // before the first tell.
    QTRY_VERIFY_WITH_TIMEOUT(isFifo(run(u"ctl"_s)), 10000);
    // An argument holding a line feed comes through whole: arguments are split at NUL characters.
    const QStringList args{
        u"zsh"_s, u"-c"_s, u"read line; print -r -- \"got $line|$0\"; print -u 2 oops; exit 3"_s, u"two\nlines"_s
    };
    const QString job = makeJob(args, "Email Jo about lunch");
    ++m_jobs;
    QVERIFY(tell(job.toUtf8()));
    serve(job, "hello\n");

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(run(job + u"/exit"_s)), 10000);
    // Read once without a retry: the status must be whole as soon as exit exists, and the
    // temporary file gone by then.
    QCOMPARE(readFile(run(job + u"/exit"_s)), QByteArray("3\n"));
    QVERIFY(!QFileInfo::exists(run(job + u"/exit.tmp"_s)));
    QVERIFY(QRegularExpression(u"^[0-9]+\n$"_s).match(QString::fromUtf8(readFile(run(job + u"/pid"_s)))).hasMatch());
    // read takes hello from the input, and $0 is the last argument with its line feed. The
    // comparison is retried because the server's cat may still be copying after the job has ended.
    QTRY_COMPARE(readFile(run(job + u"/out.txt"_s)), QByteArray("got hello|two\nlines\n"));
    QTRY_COMPARE(readFile(run(job + u"/err.txt"_s)), QByteArray("oops\n"));

    QTRY_VERIFY(m_runner.bytesAvailable() > 0);
    // Gives the Finished line time to follow the Working line, as the output is read only once.
    QTest::qWait(100);
    const QString log = QString::fromUtf8(m_runner.readAllStandardOutput());
    QVERIFY2(QRegularExpression(
                 u"^[0-2][0-9]:[0-5][0-9]  Working: Email Jo about lunch$"_s, QRegularExpression::MultilineOption)
                 .match(log)
                 .hasMatch(),
        qPrintable(log));
    QVERIFY2(QRegularExpression(
                 u"^[0-2][0-9]:[0-5][0-9]  Finished: Email Jo about lunch$"_s, QRegularExpression::MultilineOption)
                 .match(log)
                 .hasMatch(),
        qPrintable(log));
}

void TestRunner::reportsTheStatusOfAJobEndedByASignal()
{
    // $$ is the job's own shell. SIGTERM is signal 15, and shells report an end by signal as 128
    // plus its number: 143.
    const QString job = makeJob({ u"zsh"_s, u"-c"_s, u"kill -TERM $$"_s }, "Signal");
    ++m_jobs;
    QVERIFY(tell(job.toUtf8()));
    serve(job, "");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(run(job + u"/exit"_s)), 10000);
    QCOMPARE(readFile(run(job + u"/exit"_s)), QByteArray("143\n"));
}

void TestRunner::ignoresEmptyLinesAndJobsWithoutArguments()
{
    const QString dir = run(u"job-noargs"_s);
    QDir().mkpath(dir);
    QVERIFY(tell(""));
    QVERIFY(tell("job-noargs"));
    QVERIFY(tell("job-missing"));
    // Nothing is expected to appear, so there is no condition to poll; the wait gives the runner
    // time to act wrongly and lets QProcess notice if it has ended.
    QTest::qWait(300);
    QVERIFY(QDir(dir).isEmpty());
    QCOMPARE(m_runner.state(), QProcess::Running);
}

void TestRunner::reloadsTheScriptAsItNowStands()
{
    const QByteArray before = readFile(MacSystem::runnerScript());
    const QByteArray version = MacSystem::terminalWindowVersion().toUtf8();
    QByteArray after = before;
    after.replace("VERSION='" + version + "'", "VERSION='newer1'");
    // Fails here if the version line was not found in the script, as the replacement would then
    // have changed nothing.
    QVERIFY(after != before);
    QVERIFY(writeFile(MacSystem::runnerScript(), after));

    QVERIFY(tell("reload"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(run(u"runner.version"_s)), QByteArray("newer1\n"), 10000);
    // The same process: the shell replaced itself.
    QCOMPARE(readFile(run(u"runner.pid"_s)), QByteArray::number(m_runner.processId()) + '\n');

    // And it still serves jobs, with the umask the window first started with (its own is 077).
    const QString job = makeJob({ u"zsh"_s, u"-c"_s, u"umask"_s }, "After reload");
    ++m_jobs;
    QVERIFY(tell(job.toUtf8()));
    serve(job, "");
    QTRY_COMPARE_WITH_TIMEOUT(readFile(run(job + u"/exit"_s)), QByteArray("0\n"), 10000);
    QTRY_COMPARE(readFile(run(job + u"/out.txt"_s)), QByteArray("022\n"));
}

PARLEVO_TEST_MAIN(TestRunner)
#include "tst_runner.moc"
