/*
 * Runs one AppleScript file through osascript and turns the end of that process into a
 * ScriptResult, or into a UserError when it does not start and a ScriptOverdue when it outlasts
 * the wait.
 */
#include "mac/worker/script_run.h"

#include "core/coro.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/system_process.h"

using namespace Qt::StringLiterals;

QCoro::Task<ScriptResult> runScriptFile(QString scriptFile, QStringList args, QString overdue)
{
    // The script's path must come first: osascript takes what follows it as the arguments of the
    // script's run handler.
    QStringList arguments{ scriptFile };
    arguments += args;
    ProcessHandle process = newToolProcess();
    process->setProcessEnvironment(MacSystem::env());
    const QString program = MacSystem::toolProgram(u"osascript"_s);
    if (!co_await startProcess(process.get(), program, arguments))
        throw UserError(u"Could not start osascript: "_s + process->errorString());

    if (!co_await processFinished(process.get(), timing::scaled(timing::scriptProcess))) {
        leaveRunning(std::move(process));
        throw ScriptOverdue(overdue);
    }
    // A crash counts as a failure whatever exitCode() holds, since Qt defines that code only after
    // a normal exit.
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    const QByteArray output = ok ? process->readAllStandardOutput() : process->readAllStandardError();
    co_return ScriptResult{ ok, QString::fromUtf8(output).trimmed() };
}
