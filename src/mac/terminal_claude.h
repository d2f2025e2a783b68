#pragma once

#include "mac/terminal_process.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Claude Code runs inside the app's own Terminal window: a zsh runner listens on a control pipe in
// the run directory and starts each job's command on that job's named pipes. This side makes sure a
// runner of the current version listens, prepares a job directory and hands it over.
class TerminalClaude
{
public:
    TerminalClaude() = delete;

    //! The run directory, ~/.parlevo/run.
    static QString runDir();
    static QString ctlPath() { return runDir() + QStringLiteral("/ctl"); }
    static QString pidPath() { return runDir() + QStringLiteral("/runner.pid"); }
    static QString versionPath() { return runDir() + QStringLiteral("/runner.version"); }

    //! Returns once a runner of the current version listens on the control pipe: reloads an outdated
    //! one, or opens a new window. Raises UserError with the sentence for the job otherwise.
    static QCoro::Task<> ensureWindow();
    //! A live process behind runner.pid, and ctl a named pipe.
    static QCoro::Task<bool> windowOpen();
    //! runner.version (trimmed) is this build's runner version.
    static QCoro::Task<bool> current();
    static QCoro::Task<bool> ready();
    //! `kill -0 pid` exits with 0.
    static QCoro::Task<bool> alive(qint64 pid);

    //! `title` as the one line the runner prints for a job: every control character (line feeds,
    //! escape sequences, C1 controls, DEL) becomes a blank.
    static QString windowTitle(QString title);

    //! Prepares a job directory for `args` (program first) and hands it to the runner. The process is
    //! the caller's; it watches its run from the start. Raises UserError when the window or the pipes
    //! cannot be set up.
    static QCoro::Task<std::unique_ptr<TerminalProcess>> start(QStringList args, QString title);

    //! For benchmarks: told the moments of each job and its run. `run` is the title `start` was
    //! given (empty after the hand-over), `dir` its job directory once made, `atMs` the moment in ms
    //! since the epoch (now, unless the caller names an earlier one). Nothing is told unless one is set.
    using StageRecorder = std::function<void(const QString &run, const char *stage, const QString &dir, qint64 atMs)>;
    static void setStageRecorder(StageRecorder recorder);
    static void markStage(const QString &run, const char *stage, const QString &dir = {}, qint64 atMs = 0);

    //! Writes one line to the control pipe. Waits a bounded time for a reader; raises UserError when
    //! none comes.
    static QCoro::Task<> tell(QByteArray line);
};
