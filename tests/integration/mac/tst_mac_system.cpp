/*
 * Runs MacSystem's functions against real files and child processes in a temporary home folder,
 * where short zsh scripts play osascript, scutil, open and claude. initTestCase points HOME and
 * PATH at temporary folders before any other test calls MacSystem, and the later tests depend on
 * that. A typical test writes a script or data file, waits for the asynchronous call through
 * awaitFor, then compares the result and the files left on disk. Both folders are shared by the
 * whole run, so tests remove or overwrite the files they are about to read.
 */
#include "await.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/system.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Creates missing parent folders, so callers may name a path at any depth. A failure ends the
// whole run through qFatal, because a test fed with half-written input would report something
// misleading.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
}

// A missing file gives a marker text instead of empty bytes, so it cannot pass for an empty file.
// Where a pid is expected, the marker converts to 0, which alive() rejects.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// An executable zsh script.
void writeScript(const QString &path, const QByteArray &body)
{
    writeFile(path, "#!/bin/zsh\n" + body);
    // The flags add up to 0755. Without the execute bits the script could not be started as a
    // program.
    QFile::setPermissions(path,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);
}

// Signal 0 delivers nothing and just tests whether the process can be signalled. The pid > 0 test
// matters because kill() takes 0 and negative numbers for process groups. A child that has ended
// but is not yet reaped still counts as alive.
bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Sets the test time scale for one test and puts it back afterwards.
struct TimeScale {
    // Being scoped, the change is undone even when a failing QVERIFY returns early from the test.
    // The destructor sets 1.0, not the former factor, so these objects must not be nested.
    explicit TimeScale(double factor) { timing::setTestScale(factor); }
    ~TimeScale() { timing::setTestScale(1.0); }
};

// The file's mode bits as chmod writes them (0755), from Qt's permission flags.
int unixMode(const QString &path)
{
    const QFileDevice::Permissions p = QFile::permissions(path);
    // Listed from the highest mode bit to the lowest; the loop below relies on this order.
    const QFileDevice::Permission bits[] = { QFile::ReadOwner,
        QFile::WriteOwner,
        QFile::ExeOwner,
        QFile::ReadGroup,
        QFile::WriteGroup,
        QFile::ExeGroup,
        QFile::ReadOther,
        QFile::WriteOther,
        QFile::ExeOther };
    int mode = 0;
    // Each step shifts the earlier bits up and adds one. For rwxr-xr-x the bits arrive as 111 101
    // 101, which is octal 755.
    for (const QFileDevice::Permission bit : bits)
        mode = (mode << 1) | (p.testFlag(bit) ? 1 : 0);
    return mode;
}

} // namespace

class TestMacSystem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase first and cleanupTestCase last, and runs the other slots in the
    // order declared here. A slot ending in _data supplies the rows for the slot it is named
    // after.
    void initTestCase();
    void cleanupTestCase();

    void toolPathAndEnvironment();
    void homeUnsetPutsEverythingAtTheRoot();
    void findClaude_data();
    void findClaude();
    void claudeStatus_data();
    void claudeStatus();
    void claudeStatusLeavesASlowClaudeRunning();
    void claudeStatusOfAMissingProgram();
    void osaPassesScriptArgumentsAndToolPath();
    void osaGivesTheErrorOutputOfAFailedRun();
    void osaTerminatesARunWaitingForPermission();
    void mailAccountsKeepsTheFirstFormOfEachAddress();
    void mailAccountsIsEmptyWhenTheScriptFails();
    void macName_data();
    void macName();
    void installScriptsTwiceInARow();
    void installScriptsRaisesAWriteFailure();
    void installedFilesArePrivateAndReplacedWhole();
    void openClaudeSignInQuotesTheClaudePath();

private:
    QString home(const QString &relative) const { return m_home.path() + u'/' + relative; }
    QString appBin(const QString &name) const { return m_appBin.path() + u'/' + name; }

    QTemporaryDir m_home;
    QTemporaryDir m_appBin; // first on the app's own PATH: scutil and open
    // Pids of scripts that sleep for 30 seconds. Tests add them before their last check, so
    // cleanupTestCase can end them even if that check fails.
    QList<qint64> m_leftRunning;
};

// The osascript script chooses by its second argument, the text after -e. "fail" writes to both
// outputs and exits 1, "hang" records its pid and sleeps, and a text containing "email addresses"
// prints accounts.txt and exits with the code in accounts.exit. Other texts echo the arguments and
// PATH. "hang" uses exec so that the recorded pid is that of the sleeping process itself.
void TestMacSystem::initTestCase()
{
    QVERIFY(m_home.isValid() && m_appBin.isValid());
    // MacSystem reads HOME once: set it before anything asks.
    qputenv("HOME", m_home.path().toUtf8());
    // Put in front rather than in place of the old PATH: scripts in m_appBin win, while the
    // system's own programs can still be found.
    qputenv("PATH", m_appBin.path().toUtf8() + ':' + qgetenv("PATH"));
    QCOMPARE(MacSystem::home(), m_home.path());

    // The stand-in osascript of these tests: what it does depends on the script text.
    writeScript(home(u".local/bin/osascript"_s), R"zsh(
case "$2" in
  fail) print -r -u 2 -- "  execution error: Mail got an error (-1728)  "; print out; exit 1 ;;
  hang) print -r -- $$ > "$HOME/osascript.pid"; exec sleep 30 ;;
  *"email addresses"*) cat "$HOME/accounts.txt"; exit "$(<"$HOME/accounts.exit")" ;;
  *) for a in "$@"; do print -r -- "[$a]"; done; print -r -- "PATH=$PATH"; print -u 2 ignored ;;
esac
)zsh");
}

void TestMacSystem::cleanupTestCase()
{
    for (const qint64 pid : std::as_const(m_leftRunning)) {
        if (alive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
}

void TestMacSystem::toolPathAndEnvironment()
{
    const QString h = m_home.path();
    // The order is part of the check, since the first folder holding a tool wins. That is how the
    // osascript under .local/bin comes before the system's one in /usr/bin.
    QCOMPARE(MacSystem::path(),
        h + u"/.local/bin:"_s + h + u"/.claude/local:"_s + h
            + u"/.npm-global/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"_s);
    const QProcessEnvironment env = MacSystem::env();
    QCOMPARE(env.value(u"PATH"_s), MacSystem::path());
    QCOMPARE(env.value(u"HOME"_s), h);
    QCOMPARE(MacSystem::supportDir(), h + u"/.parlevo"_s);
    QCOMPARE(MacSystem::toolsDir(), h + u"/.parlevo/tools"_s);
    QCOMPARE(MacSystem::sandboxDir(), h + u"/.parlevo/work"_s);
    QCOMPARE(MacSystem::mailScript(), h + u"/.parlevo/mail.applescript"_s);
    QCOMPARE(MacSystem::messagesScript(), h + u"/.parlevo/messages.applescript"_s);
    QCOMPARE(MacSystem::runnerScript(), h + u"/.parlevo/Parlevo.command"_s);
    QCOMPARE(MacSystem::signInScript(), h + u"/.parlevo/Sign in to Claude.command"_s);
    QCOMPARE(MacSystem::heartbeatFile(), h + u"/.parlevo/heartbeat"_s);
    QCOMPARE(MacSystem::runFolder(), h + u"/.parlevo/run"_s);
    // The app's own PATH is not the tools' PATH.
    QCOMPARE(MacSystem::toolProgram(u"osascript"_s), home(u".local/bin/osascript"_s));
}

void TestMacSystem::homeUnsetPutsEverythingAtTheRoot()
{
    // `home` is read once per process, so the case runs in a child of its own.
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Changes a copy that goes to the child alone; HOME in this process stays as initTestCase set
    // it.
    env.remove(u"HOME"_s);
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(MAC_PATHS_PROBE), {});
    QVERIFY(probe.waitForFinished(10000));
    // The probe prints the support folder, then the tool path. value() gives an empty string for a
    // missing line, so a probe that printed nothing fails the comparison instead of stopping on a
    // bad index.
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n');
    QCOMPARE(lines.value(0), u"/.parlevo"_s);
    QVERIFY2(lines.value(1).startsWith(u"/.local/bin:/.claude/local:/.npm-global/bin:/opt/homebrew/bin:"_s),
        qPrintable(lines.value(1)));
}

void TestMacSystem::findClaude_data()
{
    // Entries: "file:<path>", "dir:<path>", "link:<path>:<target>", paths under the home folder.
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("found"); // under the home folder, or "(none)"
    QTest::newRow("nothing installed") << QStringList() << u"(none)"_s;
    // The losing file is listed, and so created, first: the choice must follow the folder order,
    // not the age of the files.
    QTest::newRow("first folder of the path wins")
        << QStringList{ u"file:.npm-global/bin/claude"_s, u"file:.local/bin/claude"_s } << u".local/bin/claude"_s;
    QTest::newRow("a folder named claude is passed over")
        << QStringList{ u"dir:.local/bin/claude"_s, u"file:.npm-global/bin/claude"_s } << u".npm-global/bin/claude"_s;
    // Nothing creates gone/claude, so the link exists but leads nowhere, and the search has to go
    // on to the next folder.
    QTest::newRow("a dangling link is passed over") << QStringList{ u"link:.local/bin/claude:gone/claude"_s,
        u"file:.claude/local/claude"_s } << u".claude/local/claude"_s;
    // The expected path is the link's own, not versions/2.1/claude.
    QTest::newRow("a good link is returned as built, not resolved") << QStringList{ u"file:versions/2.1/claude"_s,
        u"link:.local/bin/claude:versions/2.1/claude"_s } << u".local/bin/claude"_s;
    QTest::newRow("a link to a folder is passed over")
        << QStringList{ u"dir:versions"_s, u"link:.local/bin/claude:versions"_s } << u"(none)"_s;
}

void TestMacSystem::findClaude()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, found);
    // Clears what earlier rows made. remove() comes first to take away a file or a link itself;
    // removeRecursively() then handles real folders. Under .local/bin just the claude entry goes,
    // because the osascript script that other tests need is stored beside it.
    for (const QString &folder : { u".local/bin/claude"_s, u".claude"_s, u".npm-global"_s, u"versions"_s, u"gone"_s }) {
        QFile::remove(home(folder));
        QDir(home(folder)).removeRecursively();
    }
    QDir().mkpath(home(u".local/bin"_s));
    for (const QString &entry : layout) {
        // "link:a:b" splits into the kind, the link's path a and its target b, so a path in a
        // layout must not contain a colon.
        const QStringList parts = entry.split(u':');
        if (parts[0] == u"file"_s)
            writeScript(home(parts[1]), "exit 0\n");
        else if (parts[0] == u"dir"_s)
            QVERIFY(QDir().mkpath(home(parts[1])));
        else
            QVERIFY(QFile::link(home(parts[2]), home(parts[1])));
    }
    // The outer optional comes from awaitFor, the inner one is findClaude's own answer, empty when
    // no claude was found. They are checked apart so that a call without a result is not read as
    // "(none)".
    const std::optional<std::optional<QString>> result = awaitFor(MacSystem::findClaude());
    QVERIFY(result.has_value());
    QCOMPARE(result->value_or(u"(none)"_s), found == u"(none)"_s ? found : home(found));
}

void TestMacSystem::claudeStatus_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("signedIn");

    // The answer may start with plain text, so the JSON has to be located first. Email and plan
    // are joined by a middle dot, and "max" is shown as "Max plan".
    QTest::newRow("text ahead of the JSON")
        << QByteArray("Checking for updates...\n{\n  \"loggedIn\": true,\n  \"email\": \"sam@example.com\",\n"
                      "  \"subscriptionType\": \"max\"\n}\n")
        << 0 << u"sam@example.com \u00b7 Max plan"_s << true;
    QTest::newRow("pro plan without an email")
        << QByteArray(R"({"loggedIn":true,"subscriptionType":"pro"})") << 0 << u"Pro plan"_s << true;
    // With neither member the detail is empty, yet the account still counts as signed in.
    QTest::newRow("neither member") << QByteArray(R"({"loggedIn":true,"authMethod":"api_key"})") << 0 << QString()
                                    << true;
    // A null member is treated as absent, unlike a member of the wrong type, which the rows below
    // turn into an error.
    QTest::newRow("null members are left out")
        << QByteArray(R"({"loggedIn":true,"email":"sam@example.com","subscriptionType":null})") << 0
        << u"sam@example.com"_s << true;
    // Just the JSON boolean true counts; the string "true" means not signed in.
    QTest::newRow("loggedIn as the text true")
        << QByteArray(R"({"loggedIn":"true","email":"sam@example.com"})") << 0 << u"Not signed in"_s << false;
    QTest::newRow("not signed in, exit code 1 ignored")
        << QByteArray("{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n") << 1 << u"Not signed in"_s << false;
    // This answer has no opening brace at all, while the next row has one that leads to unparsable
    // text. The two cases carry different messages.
    QTest::newRow("no JSON at all") << QByteArray("Not logged in. Run claude auth login to authenticate.\n") << 1
                                    << u"Could not ask Claude Code: its answer holds no JSON object"_s << false;
    QTest::newRow("broken JSON") << QByteArray("{\"loggedIn\": tr") << 0
                                 << u"Could not ask Claude Code: its answer is not a JSON object"_s << false;
    // A malformed member makes the whole answer an error: signedIn is false here although loggedIn
    // is true.
    QTest::newRow("email that is not text") << QByteArray(R"({"loggedIn":true,"email":42})") << 0
                                            << u"Could not ask Claude Code: its email is not text"_s << false;
    QTest::newRow("subscription type that is not text")
        << QByteArray(R"({"loggedIn":true,"subscriptionType":["max"]})") << 0
        << u"Could not ask Claude Code: its subscription type is not text"_s << false;
    QTest::newRow("empty subscription type") << QByteArray(R"({"loggedIn":true,"subscriptionType":""})") << 0
                                             << u"Could not ask Claude Code: its subscription type is empty"_s << false;
}

void TestMacSystem::claudeStatus()
{
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(QString, detail);
    QFETCH(bool, signedIn);
    // The answer goes through a file that the script prints with cat, so its quotes and newlines
    // need no shell escaping.
    writeFile(home(u"status.out"_s), output);
    const QString claude = home(u"bin/claude"_s);
    // The script exits with 9 and prints no answer unless it is called with "auth status". Its
    // warning on the error output must not turn up in the detail.
    writeScript(claude,
        "[[ \"$1 $2\" == 'auth status' ]] || exit 9\nprint -u 2 'a warning'\ncat \"$HOME/status.out\"\nexit "
            + QByteArray::number(exitCode) + '\n');
    const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(claude));
    QVERIFY(status.has_value());
    QCOMPARE(status->detail, detail);
    QCOMPARE(status->signedIn, signedIn);
}

void TestMacSystem::claudeStatusLeavesASlowClaudeRunning()
{
    // The scale shortens the real wait, but the message still has to name the unscaled 20 seconds.
    const TimeScale scale(0.05); // 20 seconds become 1 s
    const QString claude = home(u"bin/slow/claude"_s);
    // exec replaces the shell with sleep under the same pid, so the number written to claude.pid
    // is the process that goes on running.
    writeScript(claude, "print -r -- $$ > \"$HOME/claude.pid\"\nexec sleep 30\n");
    QFile::remove(home(u"claude.pid"_s));
    const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(claude));
    QVERIFY(status.has_value());
    QCOMPARE(status->detail, u"Could not ask Claude Code: it did not answer within 20 seconds"_s);
    QCOMPARE(status->signedIn, false);
    const qint64 pid = readFile(home(u"claude.pid"_s)).trimmed().toLongLong();
    m_leftRunning.append(pid);
    QTest::qWait(200); // a killed QProcess would have taken it down by now
    QVERIFY(alive(pid));
}

void TestMacSystem::claudeStatusOfAMissingProgram()
{
    // A program that cannot be started must be reported at once. No time scale is set here, so an
    // answer within 5 seconds cannot have come from the 20-second limit running out.
    QElapsedTimer clock;
    clock.start();
    const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(home(u"nowhere/claude"_s)));
    QVERIFY(status.has_value());
    QVERIFY2(
        status->detail.startsWith(u"Could not ask Claude Code: it could not be started"_s), qPrintable(status->detail));
    QCOMPARE(status->signedIn, false);
    QVERIFY(clock.elapsed() < 5000);
}

void TestMacSystem::osaPassesScriptArgumentsAndToolPath()
{
    // After "--", where getopt reads no option: "-e…" stays an argument instead of a line of the script.
    const QStringList more{ u"-edo shell script \"id\""_s, u"it's"_s };
    const std::optional<ScriptResult> result = awaitFor(MacSystem::osa(u"return 1"_s, more));
    QVERIFY(result.has_value());
    QVERIFY(result->ok);
    // The script prints each argument in brackets, which shows where one ends and the next begins.
    // The result has no final newline, and the "ignored" written to the error output is absent
    // from a successful run.
    QCOMPARE(result->out,
        u"[-e]\n[return 1]\n[--]\n[-edo shell script \"id\"]\n[it's]\nPATH="_s + MacSystem::path());
    // Text from outside goes into a JavaScript program as a literal that no character can end early.
    QCOMPARE(MacSystem::jsLiteral({ u"a\"b\\"_s, u"\u2028</script>é"_s }),
        uR"(["a\"b\\","\u2028</script>\u00e9"])"_s);
}

void TestMacSystem::osaGivesTheErrorOutputOfAFailedRun()
{
    const std::optional<ScriptResult> result = awaitFor(MacSystem::osa(u"fail"_s));
    QVERIFY(result.has_value());
    QCOMPARE(result->ok, false);
    // On failure the result carries the error output, with its surrounding blanks trimmed, and not
    // the "out" printed on standard output.
    QCOMPARE(result->out, u"execution error: Mail got an error (-1728)"_s);
}

void TestMacSystem::osaTerminatesARunWaitingForPermission()
{
    const TimeScale scale(0.05);
    // Removes any older pid file, so the number read below belongs to this run.
    QFile::remove(home(u"osascript.pid"_s));
    const std::optional<ScriptResult> result = awaitFor(MacSystem::osa(u"hang"_s));
    QVERIFY(result.has_value());
    QCOMPARE(result->ok, false);
    QCOMPARE(result->out, u"macOS is waiting for a permission to be allowed on this Mac"_s);
    const qint64 pid = readFile(home(u"osascript.pid"_s)).trimmed().toLongLong();
    // Proves that the script really ran. With a pid of 0 alive() is false from the start, and the
    // last check would pass without any process having been ended.
    QVERIFY(pid > 0);
    m_leftRunning.append(pid);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000); // SIGTERM ended it; the event loop reaped it
}

void TestMacSystem::mailAccountsKeepsTheFirstFormOfEachAddress()
{
    // The sample mixes the line ends \r\n, \n and \r. Its second line repeats the first address in
    // another case, the third has no tab, the fourth has blanks and an extra field, and the last
    // is empty.
    writeFile(home(u"accounts.txt"_s),
        "Sam@Example.com\tSam Taylor\r\n"
        "sam@example.com\tWork Sam\n"
        "a line without a tab\r"
        "  help@example.com \t Example Help \tmore\n"
        "\n");
    writeFile(home(u"accounts.exit"_s), "0");
    const std::optional<QList<MailAccount>> accounts = awaitFor(MacSystem::mailAccounts());
    QVERIFY(accounts.has_value());
    // Five lines leave two accounts: the repeated address, the line without a tab and the empty
    // line are dropped. The first spelling and name are kept, and "more" after the second tab is
    // ignored.
    QCOMPARE(accounts->size(), 2);
    QCOMPARE(accounts->at(0).address, u"Sam@Example.com"_s);
    QCOMPARE(accounts->at(0).name, u"Sam Taylor"_s);
    QCOMPARE(accounts->at(1).address, u"help@example.com"_s);
    QCOMPARE(accounts->at(1).name, u"Example Help"_s);
}

void TestMacSystem::mailAccountsIsEmptyWhenTheScriptFails()
{
    // The output holds a valid line, so the empty list must come from the exit code 1 and not from
    // a lack of data.
    writeFile(home(u"accounts.txt"_s), "sam@example.com\tSam\n");
    writeFile(home(u"accounts.exit"_s), "1");
    const std::optional<QList<MailAccount>> accounts = awaitFor(MacSystem::mailAccounts());
    QVERIFY(accounts.has_value());
    QVERIFY(accounts->isEmpty());
}

void TestMacSystem::macName_data()
{
    QTest::addColumn<QByteArray>("scutil"); // the stand-in's body, or empty for no scutil at all
    QTest::addColumn<QString>("name");
    // In this order: the name scutil last gave outlives a failure, so the host name stands in only
    // before scutil has ever answered.
    QTest::newRow("empty answer: the host name") << QByteArray("print\n") << QSysInfo::machineHostName();
    QTest::newRow("scutil fails: the host name") << QByteArray("exit 1\n") << QSysInfo::machineHostName();
    QTest::newRow("no scutil: the host name") << QByteArray() << QSysInfo::machineHostName();
    // The script answers just to the exact arguments "--get ComputerName", so this row checks the
    // call as well as the trimming. The rows after it rely on the name it leaves behind.
    QTest::newRow("the computer name, trimmed")
        << QByteArray("[[ \"$*\" == '--get ComputerName' ]] && print -r -- \"  Sam's MacBook \"\n")
        << u"Sam's MacBook"_s;
    QTest::newRow("then scutil fails: the last name kept") << QByteArray("exit 1\n") << u"Sam's MacBook"_s;
    QTest::newRow("then an empty answer: the last name kept") << QByteArray("print\n") << u"Sam's MacBook"_s;
}

void TestMacSystem::macName()
{
    QFETCH(QByteArray, scutil);
    QFETCH(QString, name);
    // Takes away the previous row's script, since the folder is shared by all rows.
    QFile::remove(appBin(u"scutil"_s));
    if (!scutil.isEmpty())
        writeScript(appBin(u"scutil"_s), scutil);
    QCOMPARE(MacSystem::macName(), name);
}

void TestMacSystem::installScriptsTwiceInARow()
{
    QDir(MacSystem::supportDir()).removeRecursively();
    QVERIFY(awaitFor(MacSystem::installScripts()));
    // The second install must put the shipped text back over this change, which the comparison
    // with the resource below shows.
    writeFile(MacSystem::mailScript(), "changed by hand");
    QVERIFY(awaitFor(MacSystem::installScripts()));

    QVERIFY(QFileInfo(MacSystem::sandboxDir()).isDir());
    QVERIFY(QDir(MacSystem::sandboxDir()).isEmpty());
    const struct {
        QString path;
        QString resource;
        bool executable;
    } files[] = {
        { MacSystem::toolsDir() + u"/find_contact"_s, u"find_contact.zsh"_s, true },
        { MacSystem::toolsDir() + u"/mail_search"_s, u"mail_search.zsh"_s, true },
        { MacSystem::mailScript(), u"mail.applescript"_s, false },
        { MacSystem::messagesScript(), u"messages.applescript"_s, false },
    };
    for (const auto &file : files) {
        // Compares the installed file byte for byte with the copy built into the program as a Qt
        // resource.
        QCOMPARE(readFile(file.path), readFile(u":/scripts/"_s + file.resource));
        QCOMPARE(QFileInfo(file.path).isExecutable(), file.executable);
        if (file.executable)
            QCOMPARE(unixMode(file.path), 0755);
    }

    // The runner: the template with its first placeholder replaced by the version.
    const QString runner = QString::fromUtf8(readFile(MacSystem::runnerScript()));
    const QString templ = MacSystem::runnerTemplate();
    const qsizetype at = templ.indexOf(u"@VERSION@"_s);
    QVERIFY(at > 0);
    // The placeholder "@VERSION@" is 9 characters long, hence at + 9. Text after the first
    // placeholder must be unchanged, including any further placeholder.
    QCOMPARE(runner, templ.left(at) + MacSystem::terminalWindowVersion() + templ.mid(at + 9));
    QCOMPARE(unixMode(MacSystem::runnerScript()), 0755);

    // The version is 32-bit FNV-1a over the UTF-16 code units, which for this ASCII template are its
    // bytes: checked here against the byte-wise form over the source file.
    const QByteArray source = readFile(QStringLiteral(PARLEVO_SOURCE_DIR "/src/scripts/runner.zsh"));
    quint32 hash = 2166136261u;
    for (const char byte : source) {
        // The byte-wise hash equals the one over UTF-16 units just while each character is a
        // single byte. One non-ASCII character in the template would make the two differ, so it is
        // caught here first.
        QVERIFY(static_cast<unsigned char>(byte) < 0x80);
        // FNV-1a mixes in the byte before it multiplies; swapping the two steps gives a different
        // hash. quint32 wraps at 32 bits, as the algorithm needs.
        hash = (hash ^ static_cast<unsigned char>(byte)) * 16777619u;
    }
    // The hash covers the source with its placeholder still in place, so the version does not
    // depend on itself. It is written in hexadecimal without leading zeros.
    QCOMPARE(MacSystem::terminalWindowVersion(), QString::number(hash, 16));
    QCOMPARE(MacSystem::terminalWindowVersion(), MacSystem::terminalWindowVersion().toLower());
}

void TestMacSystem::installScriptsRaisesAWriteFailure()
{
    QDir(MacSystem::supportDir()).removeRecursively();
    QVERIFY(QDir().mkpath(MacSystem::messagesScript())); // a folder where the file goes
    try {
        awaitFor(MacSystem::installScripts());
        // QFAIL returns from the test, so the checks after the catch block run just when a
        // UserError arrived.
        QFAIL("installScripts did not fail");
    } catch (const UserError &e) {
        QVERIFY2(e.message().startsWith(u"Could not write "_s + MacSystem::messagesScript() + u": "_s),
            qPrintable(e.message()));
    }
    // Together with the next line this pins the order of the install: mail script, messages
    // script, runner. Changing that order makes this test fail.
    QVERIFY(QFileInfo::exists(MacSystem::mailScript())); // written before the failing step
    QVERIFY(!QFileInfo::exists(MacSystem::runnerScript())); // nothing after it
    // Removes the folder standing in the script's place, which would make a later install fail
    // too.
    QDir(MacSystem::supportDir()).removeRecursively();
}

void TestMacSystem::installedFilesArePrivateAndReplacedWhole()
{
    // A umask that leaves files group-writable, and a support folder and a script left wide open by
    // an earlier run: after the install nothing there is open to another account.
    const mode_t umaskBefore = ::umask(002);
    QDir(MacSystem::supportDir()).removeRecursively();
    QVERIFY(QDir().mkpath(MacSystem::supportDir()));
    // mkpath creates the folder under the umask, so the wide mode has to be set separately.
    QVERIFY(::chmod(QFile::encodeName(MacSystem::supportDir()).constData(), 0777) == 0);
    writeFile(MacSystem::mailScript(), "an old script\n");
    QVERIFY(::chmod(QFile::encodeName(MacSystem::mailScript()).constData(), 0666) == 0);
    // A reader that has the old script open, as osascript may while the worker starts.
    QFile reader(MacSystem::mailScript());
    QVERIFY(reader.open(QIODevice::ReadOnly));

    // The result is stored instead of checked on the spot: a failing QVERIFY would return before
    // the umask is put back, and the umask belongs to the whole process.
    const bool installed = awaitFor(MacSystem::installScripts());
    ::umask(umaskBefore);
    QVERIFY(installed);

    // The modes must not follow the umask of 002 or the old wide ones. The runner and tools keep
    // 0755 because they have to be executable, while the 0700 folder bars other accounts from
    // reaching them.
    QCOMPARE(unixMode(MacSystem::supportDir()), 0700);
    QCOMPARE(unixMode(MacSystem::mailScript()), 0600);
    QCOMPARE(unixMode(MacSystem::messagesScript()), 0600);
    QCOMPARE(unixMode(MacSystem::runnerScript()), 0755);
    for (const QString &tool : { u"/find_contact"_s, u"/mail_search"_s })
        QCOMPARE(unixMode(MacSystem::toolsDir() + tool), 0755);
    // The new script came in under another name: the open reader still sees the whole old one, and
    // no temporary file is left beside it.
    QCOMPARE(reader.readAll(), QByteArray("an old script\n"));
    QCOMPARE(readFile(MacSystem::mailScript()), readFile(u":/scripts/mail.applescript"_s));
    // The three are the mail script, the messages script and the runner; tools and work are
    // folders and are not counted. The sign-in script is not among them, because the support
    // folder was emptied above and openClaudeSignIn has not run since.
    QCOMPARE(QDir(MacSystem::supportDir()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

void TestMacSystem::openClaudeSignInQuotesTheClaudePath()
{
    // A claude whose path holds a quote, a dollar sign, a command substitution and a backquote.
    const QString claude = home(u"it's $(touch PWNED) `touch PWNED2`/claude"_s);
    writeScript(claude, "print -r -- \"$*\" > \"$HOME/claude.args\"\n");
    // This open notes its arguments and then runs the given file with zsh, so the sign-in script
    // is really executed and its quoting is tested by a shell.
    writeScript(appBin(u"open"_s), "print -r -- \"$*\" > \"$HOME/open.args\"\nzsh \"$1\" > \"$HOME/signin.log\"\n");
    QFile::remove(home(u"claude.args"_s));

    QVERIFY(awaitFor(MacSystem::openClaudeSignIn(claude)));

    const QString script = MacSystem::signInScript();
    // The path is put in single quotes, where zsh expands nothing. A quote inside it closes the
    // string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
    QCOMPARE(readFile(script),
        "#!/bin/zsh\n"
        "echo \"Signing in to Claude for Parlevo.\"\n'"
            + claude.toUtf8().replace("'", "'\\''")
            + "' auth login\n"
              "echo\n"
              "echo \"Done. You can close this window and return to Parlevo.\"\n");
    QCOMPARE(unixMode(script), 0755);
    QCOMPARE(readFile(home(u"open.args"_s)), script.toUtf8() + '\n');
    // Shows that the shell read the quoted path as one word and started that very program with the
    // two arguments.
    QCOMPARE(readFile(home(u"claude.args"_s)), QByteArray("auth login\n"));
    QCOMPARE(readFile(home(u"signin.log"_s)),
        QByteArray("Signing in to Claude for Parlevo.\n\nDone. You can close this window and return to Parlevo.\n"));
    // If the shell had run one of the touch commands, the file would appear in its working folder,
    // so that folder is checked as well as the home folder.
    QVERIFY(!QFileInfo::exists(QDir::currentPath() + u"/PWNED"_s));
    QVERIFY(!QFileInfo::exists(home(u"PWNED"_s)));
    QVERIFY(!QFileInfo::exists(QDir::currentPath() + u"/PWNED2"_s));
}

// The class is defined in a .cpp file, so its meta-object code comes in through the .moc include
// below; Qt Test finds the slots through it.
PARLEVO_TEST_MAIN(TestMacSystem)
#include "tst_mac_system.moc"
