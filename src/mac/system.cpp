#include "mac/system.h"

#include "core/coro.h"
#include "core/timing.h"
#include "mac/system_process.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QSysInfo>

#include <nlohmann/json.hpp>

#include <unistd.h>

using namespace Qt::StringLiterals;

QString MacSystem::home()
{
    // Read once: later changes to HOME in this process do not move the app's files.
    static const QString value = qEnvironmentVariable("HOME");
    return value;
}

QString MacSystem::supportDir()
{
    static const QString value = home() + u"/.parlevo"_s;
    return value;
}

QString MacSystem::toolsDir()
{
    return supportDir() + u"/tools"_s;
}

QString MacSystem::sandboxDir()
{
    return supportDir() + u"/work"_s;
}

QString MacSystem::mailScript()
{
    return supportDir() + u"/mail.applescript"_s;
}

QString MacSystem::messagesScript()
{
    return supportDir() + u"/messages.applescript"_s;
}

QString MacSystem::runnerScript()
{
    return supportDir() + u"/Parlevo.command"_s;
}

QString MacSystem::signInScript()
{
    return supportDir() + u"/Sign in to Claude.command"_s;
}

QString MacSystem::heartbeatFile()
{
    return supportDir() + u"/heartbeat"_s;
}

QString MacSystem::runFolder()
{
    return supportDir() + u"/run"_s;
}

QString MacSystem::path()
{
    const QString h = home();
    const QStringList folders{
        h + u"/.local/bin"_s,
        h + u"/.claude/local"_s,
        h + u"/.npm-global/bin"_s,
        u"/opt/homebrew/bin"_s,
        u"/usr/local/bin"_s,
        u"/usr/bin"_s,
        u"/bin"_s,
        u"/usr/sbin"_s,
        u"/sbin"_s,
    };
    return folders.join(u':');
}

QProcessEnvironment MacSystem::env()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PATH"_s, path());
    return environment;
}

QString MacSystem::toolProgram(const QString &program)
{
    const QString found = QStandardPaths::findExecutable(program, path().split(u':'));
    return found.isEmpty() ? program : found;
}

QCoro::Task<std::optional<QString>> MacSystem::findClaude()
{
    // Only the fixed search path counts: the app's own PATH and login shells are not consulted, and
    // the execute permission is not tested.
    const QStringList folders = path().split(u':');
    for (const QString &folder : folders) {
        const QString candidate = folder + u"/claude"_s;
        const QFileInfo info(candidate); // follows links: a dangling link does not exist
        if (info.exists() && !info.isDir())
            co_return candidate;
    }
    co_return std::nullopt;
}

QString MacSystem::macName()
{
    // The name the phone shows: one failed run must not rename the Mac to its host name for a while.
    static QString lastGood;
    // The one blocking run: the worker asks for the name while it builds a report, and scutil answers
    // at once. The bound keeps a stuck scutil from freezing the app.
    QProcess scutil;
    scutil.start(u"scutil"_s, { u"--get"_s, u"ComputerName"_s });
    if (scutil.waitForStarted(int(helperRunLimit.count())) && scutil.waitForFinished(int(helperRunLimit.count()))) {
        QString name = QString::fromUtf8(scutil.readAllStandardOutput()).trimmed();
        if (!name.isEmpty()) {
            lastGood = name;
            return name;
        }
    } else if (scutil.state() != QProcess::NotRunning) {
        scutil.kill();
        scutil.waitForFinished(int(helperRunLimit.count()));
    }
    return lastGood.isEmpty() ? QSysInfo::machineHostName() : lastGood;
}

QString MacSystem::installId()
{
    static const QString id = [] {
        const QString forced = qEnvironmentVariable("PARLEVO_TEST_INSTALL_ID");
        if (!forced.isEmpty())
            return forced;
        // Nothing stored: a copy of this user's files on another Mac derives another identity there.
        QByteArray machine = QSysInfo::machineUniqueId();
        if (machine.isEmpty())
            machine = QSysInfo::machineHostName().toUtf8();
        const QByteArray seed = machine + '\n' + QByteArray::number(::getuid());
        return QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex().left(32));
    }();
    return id;
}

QString MacSystem::permissionWaitText()
{
    return u"macOS is waiting for a permission to be allowed on this Mac"_s;
}

namespace {

QCoro::Task<ScriptResult> runOsascript(QStringList arguments, std::chrono::milliseconds limit)
{
    ProcessHandle process = newToolProcess();
    process->setProcessEnvironment(MacSystem::env());
    const QString program = MacSystem::toolProgram(u"osascript"_s);
    const bool started = co_await startProcess(process.get(), program, arguments);
    if (!started)
        co_return ScriptResult{ false, process->errorString() };

    const bool finished = co_await processFinished(process.get(), limit);
    if (!finished) {
        // Most likely a consent prompt that nobody at the Mac answers. SIGTERM, then let the process
        // end in its own time: QProcess's destructor would kill it and wait, blocking the loop.
        process->terminate();
        leaveRunning(std::move(process));
        co_return ScriptResult{ false, MacSystem::permissionWaitText() };
    }
    const QString out = QString::fromUtf8(process->readAllStandardOutput());
    const QString err = QString::fromUtf8(process->readAllStandardError());
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    co_return ScriptResult{ ok, ok ? out.trimmed() : err.trimmed() };
}

} // namespace

QCoro::Task<ScriptResult> MacSystem::osa(QString script, QStringList args)
{
    QStringList arguments{ u"-e"_s, script };
    if (!args.isEmpty()) {
        // Past "--" getopt reads no option: an argument such as "-e…" stays an argument.
        arguments << u"--"_s;
        arguments += args;
    }
    co_return co_await runOsascript(arguments, timing::scaled(timing::toolProcess));
}

QCoro::Task<ScriptResult> MacSystem::jxa(QString program, std::chrono::milliseconds limit)
{
    const QStringList arguments{ u"-l"_s, u"JavaScript"_s, u"-e"_s, program };
    co_return co_await runOsascript(arguments, limit);
}

QString MacSystem::jsLiteral(const QStringList &values)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const QString &value : values)
        list.push_back(value.toStdString());
    // ASCII only: JSON's string syntax is then also JavaScript's, line separators included.
    return QString::fromStdString(list.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
}

QString MacSystem::mailAccountsScript()
{
    return uR"(set accountLines to ""
tell application "Mail"
	repeat with anAccount in (every account whose enabled is true)
		set accountName to full name of anAccount
		repeat with anAddress in (email addresses of anAccount)
			set accountLines to accountLines & (contents of anAddress) & tab & accountName & linefeed
		end repeat
	end repeat
end tell
return accountLines)"_s;
}

QList<MailAccount> MacSystem::parseMailAccounts(const QString &output)
{
    static const QRegularExpression lineEnd(u"\r\n|\r|\n"_s);
    QList<MailAccount> accounts;
    QSet<QString> seen;
    const QStringList lines = output.split(lineEnd);
    for (const QString &line : lines) {
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            continue;
        const QString address = line.left(tab);
        const QString key = address.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const QString rest = line.mid(tab + 1);
        const qsizetype secondTab = rest.indexOf(u'\t');
        const QString name = secondTab < 0 ? rest : rest.left(secondTab);
        accounts.append(MailAccount{ address.trimmed(), name.trimmed() });
    }
    return accounts;
}

QCoro::Task<QList<MailAccount>> MacSystem::mailAccounts()
{
    const ScriptResult result = co_await osa(mailAccountsScript());
    if (!result.ok)
        co_return QList<MailAccount>{};
    co_return parseMailAccounts(result.out);
}
