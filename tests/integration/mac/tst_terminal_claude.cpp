// TerminalClaude and TerminalProcess against the real runner in a "Terminal window" of the open
// stand-in: what a run leaves readable to other accounts, what the window prints of a title, and a
// run whose output never ends its line.
#include "await.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/terminal_claude.h"
#include "mac/worker/worker_texts.h"
#include "stand_ins.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// The permission bits of `path` as the file system has them, or -1.
int modeOf(const QString &path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

QCoro::Task<std::unique_ptr<TerminalProcess>> startShell(QString script, QString title)
{
    co_return co_await TerminalClaude::start({ u"zsh"_s, u"-c"_s, script }, title);
}

QCoro::Task<QByteArray> lineOf(TerminalProcess *process)
{
    const std::optional<QByteArray> line = co_await process->readLine();
    co_return line.value_or("(end of output)");
}

} // namespace

class TestTerminalClaude : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The user's usual umask: the modes checked below must come from the app and the runner.
        ::umask(022);
        timing::setTestScale(0.1);
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        const QString path = standins::install(m_home.path(), false);
        QVERIFY(!path.isEmpty());
        qputenv("PATH", path.toUtf8() + ':' + qgetenv("PATH"));
        QVERIFY(awaitFor(MacSystem::installScripts()));
    }

    void cleanupTestCase() { standins::closeWindows(m_home.path()); }

    void everyEntryOfARunIsTheUsersAloneButClaudeKeepsTheUsersUmask()
    {
        // A run directory and control pipe left with the default modes by an earlier version.
        const QString run = TerminalClaude::runDir();
        QVERIFY(QDir().mkpath(run));
        QVERIFY(::chmod(QFile::encodeName(run).constData(), 0755) == 0);
        QVERIFY(::mkfifo(QFile::encodeName(TerminalClaude::ctlPath()).constData(), 0644) == 0);
        QFile version(TerminalClaude::versionPath());
        QVERIFY(version.open(QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        version.close();

        auto started = awaitFor(startShell(u"umask; cat"_s, u"Modes"_s), std::chrono::seconds(60));
        QVERIFY(started && *started);
        TerminalProcess *process = started->get();
        process->startReading();
        QTRY_VERIFY_WITH_TIMEOUT(process->pid() != 0, 10000);

        const QString dir = process->dir();
        const std::pair<QString, int> expected[] = {
            { run, 0700 },
            { TerminalClaude::ctlPath(), 0600 },
            { TerminalClaude::pidPath(), 0600 },
            { TerminalClaude::versionPath(), 0600 },
            { dir, 0700 },
            { dir + u"/in"_s, 0600 },
            { dir + u"/out"_s, 0600 },
            { dir + u"/err"_s, 0600 },
            { dir + u"/args"_s, 0600 },
            { dir + u"/title"_s, 0600 },
            { dir + u"/pid"_s, 0600 }, // written by the runner's job shell, as exit.tmp and exit are
        };
        for (const auto &[path, mode] : expected)
            QVERIFY2(modeOf(path) == mode, qPrintable(u"%1 has mode %2"_s.arg(path).arg(modeOf(path), 0, 8)));

        // Claude Code itself runs with the umask the window started with.
        QCOMPARE(awaitFor(lineOf(process)).value_or(""), QByteArray("022"));
        process->write("still here\n");
        QVERIFY(awaitFor(process->closeStdin()));
        QCOMPARE(awaitFor(lineOf(process)).value_or(""), QByteArray("still here"));
        QCOMPARE(awaitFor(process->exitCode(), std::chrono::seconds(20)), std::optional<int>(0));
    }

    void theWindowShowsControlCharactersOfATitleAsBlanks()
    {
        const QString title = u"Email Jo\x1b]0;pwned\x07 now\x9b"
                              u"31m\0!\nnext\x7f"_s;
        QVERIFY(title.contains(QChar(0)));
        auto started = awaitFor(startShell(u"cat"_s, title), std::chrono::seconds(60));
        QVERIFY(started && *started);
        TerminalProcess *process = started->get();
        process->startReading();
        // What goes to the command's input is not touched.
        process->write(title.toUtf8() + '\n');
        QVERIFY(awaitFor(process->closeStdin()));
        const QByteArray first = awaitFor(lineOf(process)).value_or("");
        QCOMPARE(first + '\n' + awaitFor(lineOf(process)).value_or(""), title.toUtf8());
        QCOMPARE(awaitFor(process->exitCode(), std::chrono::seconds(20)), std::optional<int>(0));

        const QByteArray shown = "Working: Email Jo ]0;pwned  now 31m ! next \n";
        QTRY_VERIFY_WITH_TIMEOUT(standins::windowOutput(m_home.path()).contains(shown), 5000);
        QVERIFY(!standins::windowOutput(m_home.path()).contains("pwned\x07"));
    }

    void aLineThatNeverEndsFailsTheRunAndTheWindowTakesTheNextJob()
    {
        // 100 MB without a line feed, after one whole line; then the command waits for its input.
        const QString endless = u"print -r -- first; head -c 104857600 /dev/zero | tr '\\0' x; cat"_s;
        auto started = awaitFor(startShell(endless, u"Endless"_s), std::chrono::seconds(60));
        QVERIFY(started && *started);
        TerminalProcess *process = started->get();
        process->startReading();
        QCOMPARE(awaitFor(lineOf(process)).value_or(""), QByteArray("first"));
        try {
            awaitFor(lineOf(process), std::chrono::seconds(60));
            QFAIL("the line was read");
        } catch (const UserError &e) {
            QCOMPARE(e.message(), texts::lineTooLong);
        }
        // Ended as a failed read ends a run: input closed, the command told to stop.
        QVERIFY(awaitFor(process->closeStdin()));
        process->kill();
        const std::optional<int> code = awaitFor(process->exitCode(), std::chrono::seconds(20));
        QVERIFY(code.has_value());

        auto next = awaitFor(startShell(u"print -r -- next"_s, u"Next"_s), std::chrono::seconds(60));
        QVERIFY(next && *next);
        (*next)->startReading();
        QVERIFY(awaitFor((*next)->closeStdin()));
        QCOMPARE(awaitFor(lineOf(next->get())).value_or(""), QByteArray("next"));
        QCOMPARE(awaitFor((*next)->exitCode(), std::chrono::seconds(20)), std::optional<int>(0));
    }

private:
    QTemporaryDir m_home;
};

PARLEVO_TEST_MAIN(TestTerminalClaude)
#include "tst_terminal_claude.moc"
