// The keep-open watchdog for real: KeepOpen against the launchctl stand-in, and the generated script
// run by bash against localbase, the stand-ins and a real process named Parlevo.
#include "await.h"
#include "core/errors.h"
#include "localbase_fixture.h"
#include "mac/keep_open.h"
#include "platform/preferences.h"
#include "stand_ins.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int noHeartbeat = INT_MIN;

QString sourceDir()
{
    return QString::fromUtf8(PARLEVO_SOURCE_DIR);
}

// A file that cannot be opened reads as empty text, the same as an empty file. The checks on the
// log, the recorded calls and the restart date rely on this when nothing was written.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Creates the parent folders first, so callers can name a file in a home that is still empty.
// Writing empty text returns 0 bytes and still counts as success, which the pause file needs.
bool writeText(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// Empty parts are dropped, so a final newline adds no entry and empty text gives an empty list.
// The size of the result is then the number of lines written.
QStringList lines(const QString &text)
{
    return text.split(u'\n', Qt::SkipEmptyParts);
}

// A stand-in app bundle: the project's Info.plist, and an executable named Parlevo that runs until
// asked to quit (SIGTERM, which the osascript stand-in sends for "quit"), or, hung, until killed.
bool makeApp(const QString &appPath, bool hung)
{
    // Linux names a process started from a script after the script file, so this bash script shows
    // up as Parlevo and `pkill -x Parlevo` can match it.
    const QString program = appPath + u"/Contents/MacOS/Parlevo"_s;
    if (!QDir().mkpath(QFileInfo(program).absolutePath()))
        return false;
    // QFile::copy does not create folders or overwrite, so Contents must exist by now and the
    // bundle must be new.
    if (!QFile::copy(sourceDir() + u"/macos/Runner/Info.plist.in"_s, appPath + u"/Contents/Info.plist"_s))
        return false;
    // An empty trap makes bash ignore SIGTERM, which leaves SIGKILL as the way to end the hung
    // app; the other form exits with status 0 at the first SIGTERM.
    const QString onTerm = hung ? u"trap '' TERM\n"_s : u"trap 'exit 0' TERM\n"_s;
    // The sleep runs in the background because a trapped signal ends bash's `wait` at once. With a
    // foreground sleep the trap would be held back until the sleep ended, up to 60 s.
    if (!writeText(program, u"#!/bin/bash\n"_s + onTerm + u"while :; do sleep 60 & wait $!; done\n"_s))
        return false;
    return QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// QtTest runs the slots in the order they are declared. The launchd slots share m_home, so the
// plist, the script and the preference left by one are still there for the next; a slot that
// depends on the preference's starting value sets or removes it itself.
class TestKeepOpen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void domainIsTheUsersGuiDomain();
    void enableWritesLoadsAndRemembers();
    void enableAgainWithNothingChangedDoesNotReload();
    void enableReloadsAfterAChangedFile();
    void bootstrapFailureRaisesAndKeepsThePreference();
    void disableUnloadsAndRemovesOnlyItsFiles();
    void startHonoursTheUsersChoice();

    void watchdogRun_data();
    void watchdogRun();

private:
    void resetLaunchd();
    QStringList launchctlCalls() const;
    // The same home and app path each time, so separate slots get the same file paths and file
    // contents. That lets one slot's enable find the files of an earlier one unchanged.
    KeepOpen keepOpen() const { return KeepOpen(m_home.path(), u"/Applications/Parlevo.app"_s); }

    QTemporaryDir m_home; // HOME of this process: the launchctl stand-in's state, the preferences
    QString m_path; // the stand-ins' folder
    // Made by the first watchdogRun row that is not skipped and kept for the later rows, so the
    // launchd slots do without it.
    std::unique_ptr<LocalbaseFixture> m_backend;
    QStringList m_unshare; // unshare's options for a PID namespace; empty when none can be made
    int m_users = 0;
};

void TestKeepOpen::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    m_path = standins::install(m_home.path(), false);
    QVERIFY(!m_path.isEmpty());
    qputenv("PATH", m_path.toUtf8() + ':' + qgetenv("PATH"));

    // The script's runs need a PID namespace of their own, so that its `pkill -x Parlevo` reaches
    // only the test's own process: as root directly, else inside a user namespace of the test's own.
    // Without either they are skipped, never run unconfined.
    const QStringList pidNamespace{ u"--pid"_s, u"--fork"_s, u"--mount-proc"_s };
    // Tries the plain form first, then the one with a user namespace, and keeps the first that
    // works. `--pid` affects children only, hence `--fork`; `--mount-proc` gives the namespace its
    // own /proc, which is where pkill looks for processes. An ordinary user usually fails the
    // first form and gets the second.
    for (const QStringList &form : { pidNamespace, QStringList{ u"--user"_s, u"--map-root-user"_s } + pidNamespace }) {
        QProcess probe;
        probe.start(u"unshare"_s, form + QStringList{ u"true"_s });
        // The wait fails when unshare is not installed or hangs for 10 s. The exit code has a
        // meaning only after a normal exit, so that is checked before it.
        if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
            m_unshare = form;
            break;
        }
    }
}

void TestKeepOpen::cleanupTestCase()
{
    standins::closeWindows(m_home.path());
}

// Removes the record that launchctlCalls reads, together with any bootstrap-error file. The plist,
// the script and the preference are stored elsewhere and stay.
void TestKeepOpen::resetLaunchd()
{
    QDir(standins::stateDir(m_home.path()) + u"/launchctl"_s).removeRecursively();
}

QStringList TestKeepOpen::launchctlCalls() const
{
    // Each recorded line holds the arguments separated by tabs, and the first field is the
    // subcommand: "bootstrap", tab, "gui/501", tab, the plist path becomes "bootstrap". Order and
    // repeats are kept, so the tests can compare whole sequences.
    QStringList calls = lines(readText(standins::stateDir(m_home.path()) + u"/launchctl/calls"_s));
    for (QString &call : calls)
        call = call.section(u'\t', 0, 0);
    return calls;
}

void TestKeepOpen::domainIsTheUsersGuiDomain()
{
    // Takes the user id from `id -u` as a second source. Its output ends in a newline, hence the
    // trim: "501\n" must match "gui/501".
    QProcess id;
    id.start(u"id"_s, { u"-u"_s });
    QVERIFY(id.waitForFinished());
    QCOMPARE(KeepOpen::domain(), u"gui/"_s + QString::fromUtf8(id.readAllStandardOutput()).trimmed());
}

void TestKeepOpen::enableWritesLoadsAndRemembers()
{
    resetLaunchd();
    // Starts from a preference that was never set, so the value read at the end can come from this
    // enable alone.
    Preferences().remove(QString::fromLatin1(KeepOpen::preference));
    const KeepOpen k = keepOpen();
    // Status is false here although an unset preference counts as wanted: it reports what is in
    // place, not what the user chose.
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(false));

    // Under a umask that leaves files group-writable, and with the support folder left open by an
    // earlier run: the script launchd runs as this user, and its agent, are this user's alone.
    QVERIFY(QDir().mkpath(k.supportDir()));
    QVERIFY(::chmod(QFile::encodeName(k.supportDir()).constData(), 0777) == 0);
    // With umask 002 a file created with default modes would be 0664. The old umask is put back
    // before the result is compared, because a failing QCOMPARE returns from the slot and would
    // leave the changed umask to the later tests.
    const mode_t umaskBefore = ::umask(002);
    const std::optional<bool> enabled = awaitFor(k.enable());
    ::umask(umaskBefore);
    QCOMPARE(enabled, std::optional<bool>(true));
    QCOMPARE(readText(k.plist()), k.plistBody());
    QVERIFY(readText(k.script()).startsWith(u"#!/bin/bash\n"_s));
    // Qt's permission bits are hex digits for owner, current user, group and others. 0x7700 is
    // therefore mode 0700 and 0x6600 is 0600, and the mask 0x7777 makes sure that stray group or
    // other bits show up.
    QCOMPARE(QFileInfo(k.script()).permissions() & 0x7777, QFile::Permissions(0x7700));
    QCOMPARE(QFileInfo(k.plist()).permissions() & 0x7777, QFile::Permissions(0x6600));
    QCOMPARE(QFileInfo(k.supportDir()).permissions() & 0x7777, QFile::Permissions(0x7700));
    // The record covers the status call above as well as enable, and between them `print` was sent
    // once. bootout comes before bootstrap even though no job was loaded.
    QCOMPARE(launchctlCalls(), (QStringList{ u"print"_s, u"bootout"_s, u"bootstrap"_s }));
    const QString calls = readText(standins::stateDir(m_home.path()) + u"/launchctl/calls"_s);
    QVERIFY2(calls.contains(u"bootstrap\t"_s + KeepOpen::domain() + u'\t' + k.plist() + u'\n'), qPrintable(calls));
    QCOMPARE(Preferences().flag(QString::fromLatin1(KeepOpen::preference)), std::optional<bool>(true));
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(true));
}

void TestKeepOpen::enableAgainWithNothingChangedDoesNotReload()
{
    resetLaunchd();
    const KeepOpen k = keepOpen();
    QVERIFY(awaitFor(k.enable()).value_or(false));
    QVERIFY(awaitFor(k.enable()).value_or(false));
    // The first enable accounts for three calls and the second for a lone `print`. The files
    // already matched on the first one too, left by the slot before, yet it loaded the job:
    // unchanged files alone do not prevent a load.
    QCOMPARE(launchctlCalls(), (QStringList{ u"print"_s, u"bootout"_s, u"bootstrap"_s, u"print"_s }));
}

void TestKeepOpen::enableReloadsAfterAChangedFile()
{
    resetLaunchd();
    const KeepOpen k = keepOpen();
    QVERIFY(awaitFor(k.enable()).value_or(false));
    // A new version of the app (or a moved one) wrote another script: launchd gets the new files.
    QVERIFY(writeText(k.script(), u"#!/bin/bash\n# an older watchdog\n"_s));
    QVERIFY(awaitFor(k.enable()).value_or(false));
    // The second enable repeats the full sequence, since the script on disk no longer matches. The
    // next check confirms that the altered script was replaced and not merely loaded again.
    QCOMPARE(launchctlCalls(),
        (QStringList{ u"print"_s, u"bootout"_s, u"bootstrap"_s, u"print"_s, u"bootout"_s, u"bootstrap"_s }));
    QVERIFY(readText(k.script()).startsWith(u"#!/bin/bash\n# Written by Parlevo"_s));
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(true));
}

void TestKeepOpen::bootstrapFailureRaisesAndKeepsThePreference()
{
    resetLaunchd();
    const KeepOpen k = keepOpen();
    // Earlier slots leave the preference true. Setting it to false is what lets the check below
    // show that a failed enable does not record success.
    Preferences().setFlag(QString::fromLatin1(KeepOpen::preference), false);
    QVERIFY(writeText(standins::stateDir(m_home.path()) + u"/launchctl/bootstrap-error"_s,
        u"Bootstrap failed: 5: Input/output error\n"_s));
    // Stays empty if enable does not throw, so the comparison below fails in that case too.
    QString error;
    try {
        awaitFor(k.enable());
    } catch (const UserError &e) {
        error = e.message();
    }
    // The message carries launchctl's own text, without the newline that ended it.
    QCOMPARE(error, u"Could not start the reopen job: Bootstrap failed: 5: Input/output error"_s);
    QCOMPARE(Preferences().flag(QString::fromLatin1(KeepOpen::preference)), std::optional<bool>(false));
    // The files are written before the bootstrap and remain after it fails. Status is still false,
    // so their presence alone does not count as on.
    QVERIFY(QFileInfo::exists(k.plist()) && QFileInfo::exists(k.script()));
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(false));
}

void TestKeepOpen::disableUnloadsAndRemovesOnlyItsFiles()
{
    resetLaunchd();
    const KeepOpen k = keepOpen();
    QVERIFY(awaitFor(k.enable()).value_or(false));
    // These three belong to the watchdog's runs, not to its installation: disable has to leave the
    // log, the last restart date and a pause in place.
    for (const QString &kept : { k.logFile(), k.lastRestart(), k.pauseFile() })
        QVERIFY(writeText(kept, u"1\n"_s));

    QCOMPARE(awaitFor(k.disable()), std::optional<bool>(false));
    QVERIFY(!QFileInfo::exists(k.plist()));
    QVERIFY(!QFileInfo::exists(k.script()));
    for (const QString &kept : { k.logFile(), k.lastRestart(), k.pauseFile() })
        QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    QCOMPARE(Preferences().flag(QString::fromLatin1(KeepOpen::preference)), std::optional<bool>(false));
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(false));
    // Off already: launchctl's complaint about a job that is not loaded is not an error.
    QCOMPARE(awaitFor(k.disable()), std::optional<bool>(false));
    // Later slots use the same home, so the files made for this check are cleared away.
    for (const QString &kept : { k.logFile(), k.lastRestart(), k.pauseFile() })
        QFile::remove(kept);
}

void TestKeepOpen::startHonoursTheUsersChoice()
{
    resetLaunchd();
    const KeepOpen k = keepOpen();
    Preferences().setFlag(QString::fromLatin1(KeepOpen::preference), false);
    QCOMPARE(awaitFor(k.wanted()), std::optional<bool>(false));
    QCOMPARE(awaitFor(k.start()), std::optional<bool>(false));
    // Neither wanted nor start may reach launchctl once the user has switched the job off, not
    // even to ask for its state.
    QCOMPARE(launchctlCalls(), QStringList());

    Preferences().remove(QString::fromLatin1(KeepOpen::preference)); // never chosen: wanted
    QCOMPARE(awaitFor(k.wanted()), std::optional<bool>(true));
    QCOMPARE(awaitFor(k.start()), std::optional<bool>(true));
    QCOMPARE(awaitFor(k.status()), std::optional<bool>(true));
}

// The columns up to otherUser describe the world the script finds; the rest say what it must have
// done. The rows pin two limits from both sides: a heartbeat is stale from 300 s, and a stale one
// leads to a restart only if the last was at least 600 s ago.
void TestKeepOpen::watchdogRun_data()
{
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("appThere");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("hung"); // the app ignores both the quit request and SIGTERM
    QTest::addColumn<bool>("macKey");
    QTest::addColumn<bool>("phoneAsks");
    QTest::addColumn<int>("heartbeatAge"); // seconds, or noHeartbeat
    QTest::addColumn<QString>("lastRestart"); // the file's text ("ago N": now - N); empty: no file
    QTest::addColumn<bool>("backendUp");
    QTest::addColumn<bool>("otherUser"); // another account's Parlevo runs too (needs root)
    QTest::addColumn<QStringList>("log"); // the lines the run logs, without their date and time
    QTest::addColumn<bool>("restarted"); // the running app was stopped and opened again
    QTest::addColumn<bool>("opened"); // the run opened the app
    QTest::addColumn<bool>("runningAfter");

    // The minutes in the message are the heartbeat's age divided by 60: 300 s gives 5, and the
    // 1200 s row expects 20.
    const QString stale = u"No check-in for 5 minutes: restarting"_s;
    // Text that bash would evaluate as an expression, running the command in it, were it used as a
    // number unchecked.
    const QString garbled = u"x[$(touch \"$HOME/pwned\")]1"_s;
    // clang-format off
    //                                                         paused appThere running hung  key   phone  heartbeat    last            backend other
    //     then: log, restarted, opened, runningAfter
    QTest::newRow("pause file: nothing at all")                 << true  << true  << false << false << true  << true  << 1000        << QString()    << true << false
        << QStringList() << false << false << false;
    // The key and the stale heartbeat would call for action, but with no bundle at the path the
    // run neither opens nor logs anything.
    QTest::newRow("app path missing")                           << false << false << false << false << true  << false << 1000        << QString()    << true << false
        << QStringList() << false << false << false;
    QTest::newRow("not running: opened")                        << false << true  << false << false << true  << false << 10          << QString()    << true << false
        << QStringList{ u"not running: opening"_s } << false << true << true;
    // Opening an app that is not running depends on neither a Mac key nor a heartbeat.
    QTest::newRow("not running, not paired: opened")            << false << true  << false << false << false << false << noHeartbeat << QString()    << true << false
        << QStringList{ u"not running: opening"_s } << false << true << true;
    // The last restart was 5 s ago and the app is restarted all the same: the ten-minute limit
    // holds back restarts for a stale heartbeat, not those asked for from the phone.
    QTest::newRow("phone asks: restarted")                      << false << true  << true  << false << true  << true  << 10          << u"ago 5"_s   << true << false
        << QStringList{ u"Asked from the phone: restarting"_s } << true << true << true;
    // Logged as a restart, yet `restarted` is false, because that column means a running app was
    // replaced. There is nothing to quit here, but the restart date is still written.
    QTest::newRow("phone asks while not running: opened")       << false << true  << false << false << true  << true  << 10          << QString()    << true << false
        << QStringList{ u"Asked from the phone: restarting"_s } << false << true << true;
    QTest::newRow("heartbeat 299 s: left alone")                << false << true  << true  << false << true  << false << 299         << QString()    << true << false
        << QStringList() << false << false << true;
    QTest::newRow("heartbeat 300 s, restarted 599 s ago")       << false << true  << true  << false << true  << false << 300         << u"ago 599"_s << true << false
        << QStringList() << false << false << true;
    // One second more than the row above, and the restart goes ahead: 599 s is inside the limit,
    // 600 s is out of it.
    QTest::newRow("heartbeat 300 s, restarted 600 s ago")       << false << true  << true  << false << true  << false << 300         << u"ago 600"_s << true << false
        << QStringList{ stale } << true << true << true;
    QTest::newRow("heartbeat 20 min, never restarted")          << false << true  << true  << false << true  << false << 1200        << QString()    << true << false
        << QStringList{ u"No check-in for 20 minutes: restarting"_s } << true << true << true;
    QTest::newRow("hung app: terminated, then killed")          << false << true  << true  << true  << true  << false << 300         << QString()    << true << false
        << QStringList{ stale } << true << true << true;
    // Counted as 0, the last restart lies far more than 600 s in the past, so it does not hold
    // this one back.
    QTest::newRow("garbled last restart counts as 0")           << false << true  << true  << false << true  << false << 300         << garbled      << true << false
        << QStringList{ stale } << true << true << true;
    // A heartbeat dated an hour ahead has an age of -3600 s, which is below 300 and so not stale.
    QTest::newRow("heartbeat from the future: left alone")      << false << true  << true  << false << true  << false << -3600       << QString()    << true << false
        << QStringList() << false << false << true;
    QTest::newRow("not paired: a stale heartbeat is left alone") << false << true << true  << false << false << false << 3600        << QString()    << true << false
        << QStringList() << false << false << true;
    QTest::newRow("no heartbeat file: left alone")              << false << true  << true  << false << true  << false << noHeartbeat << QString()    << true << false
        << QStringList() << false << false << true;
    // The app cannot check in while the backend is unreachable, so a stale heartbeat says nothing
    // about the app itself.
    QTest::newRow("backend down: no restart")                   << false << true  << true  << false << true  << false << 3600        << QString()    << false << false
        << QStringList() << false << false << true;
    // Another account's Parlevo is neither taken for this user's nor signalled.
    QTest::newRow("another user's Parlevo: ours is opened")    << false << true  << false << false << true  << false << 10          << QString()    << true << true
        << QStringList{ u"not running: opening"_s } << false << true << true;
    // The app hangs in this row so that the run goes as far as killing by name, the step that
    // could hit another account's process with the same name.
    QTest::newRow("another user's Parlevo survives a restart") << false << true  << true  << true  << true  << false << 300         << QString()    << true << true
        << QStringList{ stale } << true << true << true;
    // clang-format on
}

void TestKeepOpen::watchdogRun()
{
    QFETCH(bool, paused);
    QFETCH(bool, appThere);
    QFETCH(bool, running);
    QFETCH(bool, hung);
    QFETCH(bool, macKey);
    QFETCH(bool, phoneAsks);
    QFETCH(int, heartbeatAge);
    QFETCH(QString, lastRestart);
    QFETCH(bool, backendUp);
    QFETCH(bool, otherUser);
    QFETCH(QStringList, log);
    QFETCH(bool, restarted);
    QFETCH(bool, opened);
    QFETCH(bool, runningAfter);
    if (m_unshare.isEmpty())
        QSKIP("unshare --pid --fork --mount-proc is not usable here; the script's pkill is never run unconfined");
    if (otherUser && (::getuid() != 0 || QStandardPaths::findExecutable(u"setpriv"_s).isEmpty()))
        QSKIP("another user's process needs root (and setpriv) to be started; run as root to cover this row");
    // Needed in rows with the backend down as well: its publishable key goes into the script, and
    // the pairing below talks to it directly.
    if (!m_backend) {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
    }

    // A home folder and an app path that a careless script would split, expand or run.
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // The home is a folder inside `base`, so that files created beside it by mistake can be looked
    // for at the end.
    const QString home = base.path() + u"/Jo's home & $USER"_s;
    QVERIFY(QDir().mkpath(home));
    // Installed again for each row, which gives each one its own empty call records.
    const QString standIns = standins::install(home, false);
    QVERIFY(!standIns.isEmpty());
    // If a shell evaluated this path, `touch` would leave a file named pwned in its current
    // folder. The last checks of the slot look for it.
    const QString app = home + u"/Applications/It's & $(touch pwned) `touch pwned`/Parlevo.app"_s;
    if (appThere)
        QVERIFY(makeApp(app, hung));
    const KeepOpen k(home, app);
    // With the backend down, the script alone is pointed at another address; the fixture keeps
    // running for the sign-up and the pairing.
    const QString url = backendUp ? m_backend->url() : u"http://127.0.0.1:9"_s;
    // The script is written directly instead of through enable, because scriptBody accepts the
    // test's own URL and key and launchd has no part in this run.
    QVERIFY(writeText(k.script(), k.scriptBody(url, QString::fromUtf8(m_backend->publishableKey()))));

    if (macKey) {
        const auto user = m_backend->signUp(u"watchdog%1@example.com"_s.arg(++m_users), u"password1"_s);
        const QByteArray token = QByteArray::fromStdString(user["access_token"].get<std::string>());
        // A Mac paired with the user: its key from pairing.
        const auto code = m_backend->sendAs(token, "POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(code.status, 200);
        const auto paired = m_backend->send("POST",
            u"/functions/v1/pair-finish"_s,
            QByteArray::fromStdString(
                nlohmann::ordered_json{ { "code", code.json()["code"] }, { "install", "install-watchdog" } }.dump()));
        QCOMPARE(paired.status, 200);
        // The path is spelled out because this process's HOME is m_home, while the script runs
        // with the row's own home.
        QSettings prefs(home + u"/.config/kestrune/parlevo.conf"_s, QSettings::IniFormat);
        prefs.setValue(u"parlevo.mac.key"_s, QString::fromStdString(paired.json()["macKey"].get<std::string>()));
        prefs.sync();
        // Asking needs the token of the user signed up in this block, so phoneAsks has an effect
        // only in rows that also set macKey.
        if (phoneAsks)
            QCOMPARE(m_backend->sendAs(token, "POST", u"/functions/v1/mac-restart"_s).status, 200);
    }
    // An empty file is enough, since its presence is what pauses the script.
    if (paused)
        QVERIFY(writeText(k.pauseFile(), QString()));
    // Read once and handed to the script as its clock, so 599 s and 600 s stay exact however long
    // the row takes.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // "ago 599" becomes now - 599: with now at 1700000000 the file holds 1699999401. Other text,
    // such as the garbled row's, is written as it stands. The variable is overwritten because the
    // last comparison needs the text that went into the file.
    if (lastRestart.startsWith(u"ago "_s))
        lastRestart = QString::number(now - lastRestart.mid(4).toLongLong());
    if (!lastRestart.isEmpty())
        QVERIFY(writeText(k.lastRestart(), lastRestart + u'\n'));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    const QString here = sourceDir() + u"/tests/integration/keep_open"_s;
    env.insert(u"PATH"_s,
        QStringList{ here + u"/clock"_s,
            standins::buildDir() + u"/bsd"_s,
            home + u"/.local/bin"_s,
            standIns,
            u"/usr/bin:/bin"_s }
            .join(u':'));
    env.insert(u"PARLEVO_TEST_NOW"_s, QString::number(now));
    // Waiting out a hung app takes 27 s on a Mac: here a fiftieth of that.
    if (hung)
        env.insert(u"PARLEVO_TEST_TIME_SCALE"_s, u"0.02"_s);
    else
        env.remove(u"PARLEVO_TEST_TIME_SCALE"_s);
    env.insert(u"WATCHDOG"_s, k.script());
    env.insert(u"APP"_s, app);
    env.insert(u"APP_RUNNING"_s, running ? u"1"_s : u"0"_s);
    // Left out, not set to INT_MIN, when the row has no heartbeat.
    if (heartbeatAge != noHeartbeat)
        env.insert(u"HEARTBEAT_AGE"_s, QString::number(heartbeatAge));
    // Another account's copy: an executable named Parlevo that it can reach, run under a user id of
    // its own that nothing else on this machine uses.
    QTemporaryDir otherDir;
    if (otherUser) {
        QVERIFY(otherDir.isValid());
        // QTemporaryDir creates its folder for the owner alone; the other account must be able to
        // enter it to start the program.
        QVERIFY(QFile::setPermissions(otherDir.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther));
        const QString other = otherDir.path() + u"/Parlevo"_s;
        QVERIFY(writeText(other, u"#!/bin/bash\ntrap 'exit 0' TERM\nwhile :; do sleep 60 & wait $!; done\n"_s));
        // Bash has to read a script in order to run it, so the other account needs read permission
        // as well as execute.
        QVERIFY(QFile::setPermissions(other,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther));
        env.insert(u"OTHER_UID"_s, u"48213"_s);
        env.insert(u"OTHER_APP"_s, other);
    }
    QProcess run;
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(home);
    run.start(u"unshare"_s, m_unshare + QStringList{ u"bash"_s, here + u"/run_watchdog.sh"_s });
    QVERIFY(run.waitForFinished(120000));
    const QString err = QString::fromUtf8(run.readAllStandardError());
    const QStringList out = lines(QString::fromUtf8(run.readAllStandardOutput()));
    // The five lines are the status, this user's Parlevo processes before and after the run, and
    // the other account's before and after. The error output joins the failure text, since it
    // tends to explain a missing line.
    QVERIFY2(out.size() == 5, qPrintable(out.join(u'\n') + u'\n' + err));

    // Every run ends with status 0, even one that stopped early, and bash reported nothing.
    QCOMPARE(out.at(0), u"status=0"_s);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    // Takes what follows the first "=" and splits it at spaces: a value of "12 34" gives two ids,
    // and an empty value gives none.
    const QStringList before = out.at(1).section(u'=', 1).split(u' ', Qt::SkipEmptyParts);
    const QStringList after = out.at(2).section(u'=', 1).split(u' ', Qt::SkipEmptyParts);
    // Checks the setup and not the script: without it, a row whose app failed to start could pass
    // for the wrong reason.
    QCOMPARE(before.size(), running ? 1 : 0);

    static const QRegularExpression stamp(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "_s);
    QStringList logged;
    for (const QString &line : lines(readText(k.logFile()))) {
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
        // The stamp is 20 characters long: ten for the date, a space, eight for the time and a
        // space.
        logged.append(line.mid(20));
    }
    QCOMPARE(logged, log);

    const QStringList openCalls = lines(readText(standins::stateDir(home) + u"/open/calls"_s));
    // An app that is running beforehand accounts for one recorded `open` of its own, so the
    // script's call comes on top: a restart shows two, a plain opening one.
    QCOMPARE(openCalls.size(), (running ? 1 : 0) + (opened ? 1 : 0));
    // The last call is the script's. The path must arrive whole as one argument, in spite of its
    // spaces, quotes and dollar sign; `-g` opens an app without bringing it to the front.
    if (opened)
        QCOMPARE(openCalls.last(), u"-g\t"_s + app);
    QCOMPARE(after.size(), runningAfter ? 1 : 0);
    // The same id means the same process survived. A restart has to show a different one, even
    // though the count is 1 both times.
    if (running)
        QCOMPARE(after == before, !restarted);
    // The other account's Parlevo runs on untouched.
    const QStringList othersBefore = out.at(3).section(u'=', 1).split(u' ', Qt::SkipEmptyParts);
    const QStringList othersAfter = out.at(4).section(u'=', 1).split(u' ', Qt::SkipEmptyParts);
    QCOMPARE(othersBefore.size(), otherUser ? 1 : 0);
    QCOMPARE(othersAfter, othersBefore);

    // A restart asks a running app to quit once, and dates itself; nothing else touches the file.
    const bool restartLogged = !log.isEmpty() && log.first().endsWith(u": restarting"_s);
    int quits = 0;
    for (const auto &call : standins::readJsonLines(standins::stateDir(home) + u"/osascript/calls.jsonl"_s))
        quits += call.value("kind", "") == "quit";
    // A restart logged while nothing was running sends no quit. The hung app gets one as well,
    // before it is terminated.
    QCOMPARE(quits, restartLogged && running ? 1 : 0);
    // Without a restart the file must still hold the text the row put there, or read as empty if
    // the row wrote none.
    if (restartLogged)
        QCOMPARE(readText(k.lastRestart()).trimmed(), QString::number(now));
    else
        QCOMPARE(readText(k.lastRestart()).trimmed(), lastRestart);

    // These are the places a stray `touch` could write to: the home, which is also the working
    // folder, then its parent and the Applications folder.
    QVERIFY(!QFileInfo::exists(home + u"/pwned"_s));
    QVERIFY(!QFileInfo::exists(base.path() + u"/pwned"_s));
    QVERIFY(!QDir(home + u"/Applications"_s).entryList({ u"pwned"_s }).size());
}

PARLEVO_TEST_MAIN(TestKeepOpen)
#include "tst_keep_open.moc"
