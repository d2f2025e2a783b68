#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QSocketNotifier;

// One job run that the runner window started for us, seen as a child process: its standard input,
// output and error are the job directory's named pipes, its exit code comes from the `exit` file the
// runner writes. Made by TerminalClaude::start, owned by whoever started the run.
//
// Every open of a pipe end runs on a thread of its own (a FIFO open waits for the other end) and the
// descriptor is handed back to the main thread, where socket notifiers serve it. Writes made before
// `in` is open are held and written once it is.
class TerminalProcess : public QObject
{
    Q_OBJECT
public:
    //! Starts watching `dir` and opens `in` for writing. `pickupLimit` bounds how long the runner may
    //! take to write the `pid` file before the run counts as never started.
    explicit TerminalProcess(QString dir, QObject *parent = nullptr);
    ~TerminalProcess() override;

    QString dir() const { return m_dir; }
    //! The command's process id once the runner has written it, else 0.
    qint64 pid() const { return m_pid.value_or(0); }

    //! Queues `bytes` for standard input. Ignored once input is closed.
    void write(const QByteArray &bytes);
    //! Closes standard input once what is queued has been written (or at once when writing failed).
    //! Waits at most a few seconds for the queue to drain; errors are ignored.
    QCoro::Task<> closeStdin();

    //! Opens `out` and `err` for reading; standard error is collected from then on.
    void startReading();
    //! The next line of standard output without its line feed, or nothing at the end of output.
    //! Raises UserError once a line runs past limits::outputLine without its line feed.
    QCoro::Task<std::optional<QByteArray>> readLine();
    //! Waits (a little) for the end of standard error and gives all of it.
    QCoro::Task<QByteArray> readAllStderr();

    //! The exit status, once the run has ended: from the `exit` file, or -1.
    QCoro::Task<int> exitCode();
    bool hasExited() const { return m_exitCode.has_value(); }
    //! Set when the runner never took the job up; the sentence says so.
    QString failure() const { return m_failure; }

    //! Sends SIGTERM to the command when its process id is known; whether that was delivered. Before
    //! then it gives false, and the signal goes as soon as the process id is read.
    bool kill();
    //! Deletes this object once the run has ended (at once if it has).
    void deleteWhenEnded();

Q_SIGNALS:
    void outChanged();
    void errChanged();
    void inChanged();
    void exited(int code);

private:
    enum class End { In, Out, Err };
    void openOnThread(End end);
    void opened(End end, int fd, int error);
    void flushInput();
    void closeInFd();
    void readFrom(End end);
    void keepOutput(const char *bytes, qsizetype size);
    void finish(int code);
    void releaseBlockedOpens();
    QCoro::Task<> watch();

    QString m_dir;
    std::optional<qint64> m_pid;
    bool m_killWhenKnown = false;
    std::optional<int> m_exitCode;
    QString m_failure;

    int m_inFd = -1;
    bool m_inOpening = false;
    bool m_inClosing = false;
    bool m_inDone = false;
    QByteArray m_inQueue;
    QSocketNotifier *m_inNotifier = nullptr;

    bool m_reading = false;
    int m_outFd = -1;
    int m_errFd = -1;
    bool m_outEnded = false;
    bool m_errEnded = false;
    QByteArray m_outBuffer;
    qsizetype m_outUnfinished = 0; // bytes after the buffer's last line feed
    bool m_outTooLong = false;
    QByteArray m_errBuffer;
    QSocketNotifier *m_outNotifier = nullptr;
    QSocketNotifier *m_errNotifier = nullptr;
};
