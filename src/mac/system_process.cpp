/*
 * Runs helper programs for a bounded time and frees each QProcess through deleteLater, on time or
 * late.
 */
#include "mac/system_process.h"

#include "core/coro.h"
#include "core/timing.h"

ProcessHandle newToolProcess()
{
    return ProcessHandle(new QProcess());
}

void leaveRunning(ProcessHandle process)
{
    QProcess *raw = process.release();
    // An ended process emits no further finished, so the connection below would never free it.
    if (raw->state() == QProcess::NotRunning) {
        raw->deleteLater();
        return;
    }
    QObject::connect(raw, &QProcess::finished, raw, &QObject::deleteLater);
}

QCoro::Task<> runUnchecked(QString program, QStringList args)
{
    ProcessHandle process = newToolProcess();
    if (!co_await startProcess(process.get(), program, args))
        co_return;
    // Moving the handle empties it, so its deleter cannot end a slow program here.
    if (!co_await processFinished(process.get(), timing::scaled(helperRunLimit)))
        leaveRunning(std::move(process));
}
