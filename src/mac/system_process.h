#pragma once

#include <QCoroTask>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// Process plumbing shared by the MacSystem files (not part of MacSystem's interface).

// A bound for helper programs that answer at once (chmod, open, scutil): it only keeps a stuck run
// from holding its caller for ever.
inline constexpr std::chrono::milliseconds helperRunLimit = std::chrono::seconds(10);

struct DeleteLaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};
using ProcessHandle = std::unique_ptr<QProcess, DeleteLaterDeleter>;

// A QProcess owned by the caller until it is handed to leaveRunning.
ProcessHandle newToolProcess();

// Keeps `process` alive until its program ends, then frees it. For runs that outlast their limit:
// deleting the QProcess would kill the program and block the event loop while it dies.
void leaveRunning(ProcessHandle process);

// Runs `program` with `args` and the app's own environment and waits for it, at most helperRunLimit.
// Whether it started, how it ended and what it printed are not looked at.
QCoro::Task<> runUnchecked(QString program, QStringList args);
