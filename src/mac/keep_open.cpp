/*
 * Installs and controls a launchd job whose bash script reopens or restarts the app from outside
 * its process. A KeepOpen derives its paths from a home folder and an app bundle; enable() renders
 * the script and property list from them, writes both and has launchctl load the job, which
 * disable() and status() then remove or query by the same label. Once loaded, the script runs on
 * its own and judges the app by its process, its preferences and files in the support folder.
 */
#include "mac/keep_open.h"

#include "build_settings.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/quoting.h"
#include "core/timing.h"
#include "mac/private_files.h"
#include "mac/system.h"
#include "mac/system_process.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace {

const QString failurePrefix = u"Could not start the reopen job: "_s;

QString jobLabel()
{
    return QString::fromLatin1(KeepOpen::label);
}

// An absent or unreadable file gives nullopt, not empty bytes, so enable() sees it as different
// from whatever it is about to write.
std::optional<QByteArray> readIfThere(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// A file that cannot be written would leave launchd running an old script, or none, while the
// switch says the watchdog is on: that is a failure to start it. Written whole under another name and
// renamed into place, so that launchd never reads half a file, with exactly `mode`.
void writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions mode)
{
    if (const auto error = privateFiles::write(path, bytes, mode))
        throw UserError(failurePrefix + u"could not write "_s + path + u": "_s + *error);
}

struct LaunchctlRun {
    bool ok = false;
    QString error; // trimmed error output, or why it did not run
};

// Waits for the start and then for the end without blocking the event loop. A run past the limit
// is handed to leaveRunning and reported as failed, although launchctl may still finish its work.
QCoro::Task<LaunchctlRun> launchctl(QStringList args)
{
    ProcessHandle process = newToolProcess();
    const QString program = u"launchctl"_s;
    if (!co_await startProcess(process.get(), program, args))
        co_return LaunchctlRun{ false, process->errorString() };
    if (!co_await processFinished(process.get(), timing::scaled(helperRunLimit))) {
        leaveRunning(std::move(process));
        co_return LaunchctlRun{ false, u"launchctl did not answer"_s };
    }
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    // Standard output is used when standard error is empty. A successful run can leave text here
    // too, so callers must decide by ok.
    QString error = QString::fromUtf8(process->readAllStandardError()).trimmed();
    if (error.isEmpty())
        error = QString::fromUtf8(process->readAllStandardOutput()).trimmed();
    co_return LaunchctlRun{ ok, error };
}

} // namespace

KeepOpen::KeepOpen(QString home, QString appPath)
    : m_home(std::move(home))
    , m_appPath(std::move(appPath))
{ }

std::optional<KeepOpen> KeepOpen::forThisApp()
{
    // Symbolic links are resolved first, so the folder rule is applied to where the bundle really
    // lies. An unresolvable path comes back empty and fails that rule.
    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    return forExecutable(executable, MacSystem::home());
}

std::optional<KeepOpen> KeepOpen::forExecutable(const QString &executable, const QString &home)
{
    static const QString inBundle = u".app/Contents/MacOS/"_s;
    const qsizetype at = executable.indexOf(inBundle);
    if (at < 0)
        return std::nullopt;
    // For /Applications/Parlevo.app/Contents/MacOS/Parlevo the match is at 21, and the first 25
    // characters give /Applications/Parlevo.app.
    const QString appPath = executable.left(at + 4); // up to and including ".app"
    // The closing slash matters: without it a folder such as /Applications-old would pass as well.
    if (!appPath.startsWith(u"/Applications/"_s) && !appPath.startsWith(home + u"/Applications/"_s))
        return std::nullopt;
    return KeepOpen(home, appPath);
}

QString KeepOpen::supportDir() const
{
    return m_home + u"/.parlevo"_s;
}

QString KeepOpen::plist() const
{
    return m_home + u"/Library/LaunchAgents/"_s + jobLabel() + u".plist"_s;
}

QString KeepOpen::script() const
{
    return supportDir() + u"/parlevo-keep-open.sh"_s;
}

QString KeepOpen::logFile() const
{
    return supportDir() + u"/keep-open.log"_s;
}

QString KeepOpen::heartbeat() const
{
    return supportDir() + u"/heartbeat"_s;
}

QString KeepOpen::lastRestart() const
{
    return supportDir() + u"/last-restart"_s;
}

QString KeepOpen::pauseFile() const
{
    return supportDir() + u"/no-reopen"_s;
}

QString KeepOpen::domain()
{
    QProcess id;
    id.start(u"id"_s, { u"-u"_s });
    QString uid;
    const int limit = int(helperRunLimit.count());
    if (id.waitForStarted(limit) && id.waitForFinished(limit)) {
        // An id that is still running is killed and waited for, so that the QProcess is not
        // destroyed around a live child.
        uid = QString::fromUtf8(id.readAllStandardOutput()).trimmed();
    } else if (id.state() != QProcess::NotRunning) {
        id.kill();
        id.waitForFinished(limit);
    }
    return u"gui/"_s + uid;
}

QString KeepOpen::target() const
{
    return domain() + u'/' + jobLabel();
}

QCoro::Task<bool> KeepOpen::wanted() const
{
    co_return Preferences().flag(QString::fromLatin1(preference)).value_or(true);
}

QCoro::Task<bool> KeepOpen::start() const
{
    if (!co_await wanted())
        co_return false;
    co_return co_await enable();
}

QCoro::Task<bool> KeepOpen::enable() const
{
    // The support folder is the user's alone (narrowed when found wider); LaunchAgents is macOS's.
    const QString agentsDir = m_home + u"/Library/LaunchAgents"_s;
    if (!privateFiles::makeFolder(supportDir()))
        throw UserError(failurePrefix + u"could not make the folder "_s + supportDir());
    if (!QDir().mkpath(agentsDir))
        throw UserError(failurePrefix + u"could not make the folder "_s + agentsDir);
    const std::optional<QByteArray> oldScript = readIfThere(script());
    const std::optional<QByteArray> oldPlist = readIfThere(plist());

    const QByteArray newScript =
        scriptBody(QString::fromUtf8(build::backendUrl), QString::fromUtf8(build::publishableKey)).toUtf8();
    const QByteArray newPlist = plistBody().toUtf8();
    // launchd runs the script as this user every minute: nobody else may change it.
    writeFile(script(), newScript, privateFiles::ownerRunnable);
    // The script is written first, so a new property list never appears ahead of the script it
    // names.
    writeFile(plist(), newPlist, privateFiles::ownerOnly);

    const QString job = target();
    const QStringList printArgs{ u"print"_s, job };
    const LaunchctlRun print = co_await launchctl(printArgs);
    // Both files must match byte for byte. On a first run both old values are nullopt, so the job
    // is loaded; on a later start with the same app path and backend they agree, and a job launchd
    // already has is left alone. A moved app changes the APP line and so forces a reload.
    const bool current = oldScript == newScript && oldPlist == newPlist;
    if (!print.ok || !current) {
        // Not loaded, or loaded with other files: launchd reads the property list only when the
        // agent is bootstrapped, so take it out (it may not be in) and load it afresh.
        const QStringList bootoutArgs{ u"bootout"_s, job };
        co_await launchctl(bootoutArgs);
        const QStringList bootstrapArgs{ u"bootstrap"_s, domain(), plist() };
        const LaunchctlRun bootstrap = co_await launchctl(bootstrapArgs);
        if (!bootstrap.ok)
            throw UserError(failurePrefix + bootstrap.error);
    }
    Preferences().setFlag(QString::fromLatin1(preference), true);
    co_return true;
}

QCoro::Task<bool> KeepOpen::disable() const
{
    const QStringList bootoutArgs{ u"bootout"_s, target() };
    co_await launchctl(bootoutArgs);
    QFile::remove(plist());
    QFile::remove(script());
    Preferences().setFlag(QString::fromLatin1(preference), false);
    co_return false;
}

QCoro::Task<bool> KeepOpen::status() const
{
    // Without the file neither id nor launchctl is run, and a job still loaded from a deleted list
    // counts as off.
    if (!QFileInfo::exists(plist()))
        co_return false;
    const QStringList printArgs{ u"print"_s, target() };
    const LaunchctlRun print = co_await launchctl(printArgs);
    co_return print.ok;
}

QString KeepOpen::q(const QString &text)
{
    return shellQuote(text);
}

QString KeepOpen::x(const QString &text)
{
    return xmlEscapeText(text);
}

QString KeepOpen::plistBody() const
{
    // bash gets the script path as its own argument with no shell parsing in between, so spaces
    // need no quoting, but an ampersand in the home folder would break the XML unless escaped.
    return u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"_s
        + u"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"_s
        + u"<plist version=\"1.0\">\n"_s + u"<dict>\n"_s + u"  <key>Label</key><string>"_s + jobLabel()
        + u"</string>\n"_s + u"  <key>ProgramArguments</key><array><string>/bin/bash</string><string>"_s + x(script())
        + u"</string></array>\n"_s + u"  <key>StartInterval</key><integer>60</integer>\n"_s + u"</dict>\n"_s
        + u"</plist>\n"_s;
}

QString KeepOpen::scriptBody(const QString &backendUrl, const QString &publishableKey) const
{
    // Everything taken from outside goes in through q(), so an app path or a home folder with
    // quotes, "$" or backquotes stays one word. Numbers read from files are checked to be digits
    // before bash does arithmetic on them: bash would evaluate any other text as an expression.
    QString s = u"#!/bin/bash\n"_s;
    s += u"# Written by Parlevo (\"Reopen if it stops\"). Run every minute by\n"_s;
    s += u"# launchd ("_s + jobLabel() + u").\n"_s;
    s += u"APP="_s + q(m_appPath) + u'\n';
    s += u"URL="_s + q(backendUrl) + u'\n';
    s += u"PK="_s + q(publishableKey) + u'\n';
    s += u"LOG="_s + q(logFile()) + u'\n';
    s += u"HB="_s + q(heartbeat()) + u'\n';
    s += u"LAST="_s + q(lastRestart()) + u'\n';
    // restart() escalates: a quit request gets up to 20 one-second checks, then a plain pkill 5
    // seconds, then signal 9 another 2, about 27 seconds at worst. Later stages are skipped once
    // the process is gone. LAST is written for phone requests too, so the 600-second gap below
    // counts from either kind of restart.
    s += uR"sh(
log() {
    echo "$(date '+%F %T') $1" >>"$LOG"
}

# Only this user's Parlevo counts, and only it is ever signalled: another account's copy is theirs.
running() {
    pgrep -U "$(id -u)" -xq Parlevo
}

restart() {
    log "$1: restarting"
    # Only a running app is asked: the request goes out in the background, and one for an app that is
    # not running could reach the copy opened below.
    if running; then
        osascript -e 'tell application "Parlevo" to quit' >/dev/null 2>&1 &
    fi
    for ((i = 0; i < 20; i++)); do
        running || break
        sleep 1
    done
    if running; then
        pkill -U "$(id -u)" -x Parlevo
        sleep 5
    fi
    if running; then
        pkill -9 -U "$(id -u)" -x Parlevo
        sleep 2
    fi
    date +%s >"$LAST"
    open -g "$APP"
}

)sh"_s;
    // Tested before anything acts: while this file exists the script neither reopens the app nor
    // asks the backend about a restart.
    s += u"[ -e "_s + q(pauseFile()) + u" ] && exit 0\n"_s;
    // A phone request comes first and ignores the 600-second gap; a missing key or a failed curl
    // falls through to the process check. A running app is then judged by the heartbeat file's
    // modification time: 420 seconds is past the limit of 300 and is logged as 7 minutes. It is
    // restarted only if the last restart was at least 600 seconds ago, an unreadable record
    // counting as 0, and the health check returns 200, so a backend outage causes no restarts. The
    // 10# prefix keeps a leading zero from meaning octal.
    s += uR"sh([ -d "$APP" ] || exit 0

ID=$(defaults read "$APP/Contents/Info" CFBundleIdentifier 2>/dev/null)
KEY=""
if [ -n "$ID" ]; then
    KEY=$(defaults read "$ID" parlevo.mac.key 2>/dev/null)
fi

if [ -n "$KEY" ]; then
    ANSWER=$(printf '{"macKey":"%s"}' "$KEY" | curl -s -m 15 -H "apikey: $PK" -H 'Content-Type: application/json' --data-binary @- "$URL/functions/v1/mac-command")
    case $ANSWER in
    *'"restart":true'*)
        restart "Asked from the phone"
        exit 0
        ;;
    esac
fi

if ! running; then
    log "not running: opening"
    open -g "$APP"
    exit 0
fi

[ -n "$KEY" ] && [ -e "$HB" ] || exit 0

NOW=$(date +%s)
BEAT=$(stat -f %m "$HB" 2>/dev/null)
[[ $BEAT =~ ^[0-9]+$ ]] || exit 0
AGE=$((NOW - 10#$BEAT))
((AGE < 300)) && exit 0

PREVIOUS=$(cat "$LAST" 2>/dev/null)
[[ $PREVIOUS =~ ^[0-9]+$ ]] || PREVIOUS=0
((NOW - 10#$PREVIOUS < 600)) && exit 0

CODE=$(curl -s -o /dev/null -m 10 -w '%{http_code}' -H "apikey: $PK" "$URL/auth/v1/health")
[ "$CODE" = 200 ] || exit 0

restart "No check-in for $((AGE / 60)) minutes"
exit 0
)sh"_s;
    return s;
}
