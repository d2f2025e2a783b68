#include "mac/terminal_process.h"

#include "core/coro.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/timing.h"
#include "mac/terminal_claude.h"
#include "mac/worker/worker_texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// How long the runner may take to start a job it was handed (to write its `pid` file). It takes it up
// within milliseconds; a window that never does (closed, hung, an old runner) must not hold the job.
constexpr timing::ms runnerPickup = 60s;
// How long closing input waits for what is still queued to reach the pipe.
constexpr timing::ms inputDrain = 10s;
// Waits for more output are cut into slices of this length; a run as a whole has no time limit.
constexpr timing::ms waitSlice = 30s;
// Standard error ends with the command; this covers the last bytes still on their way.
constexpr timing::ms stderrTail = 2s;

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QByteArray pathBytes(const QString &path)
{
    return QFile::encodeName(path);
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

TerminalProcess::TerminalProcess(QString dir, QObject *parent)
    : QObject(parent)
    , m_dir(std::move(dir))
{
    // A write to `in` after Claude Code has gone must fail with EPIPE, not end the app.
    ::signal(SIGPIPE, SIG_IGN);
    m_inOpening = true;
    openOnThread(End::In);
    watch();
}

TerminalProcess::~TerminalProcess()
{
    releaseBlockedOpens();
    for (int fd : { m_inFd, m_outFd, m_errFd })
        if (fd >= 0)
            ::close(fd);
}

void TerminalProcess::openOnThread(End end)
{
    const char *name = end == End::In ? "/in" : end == End::Out ? "/out" : "/err";
    const QByteArray path = pathBytes(m_dir) + name;
    const int flags = (end == End::In ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    QPointer<TerminalProcess> self(this);
    std::thread([self = std::move(self), path, flags, end]() mutable {
        // Blocks until the other end is opened: by the runner's cat for `in`, by the command for
        // `out` and `err`, or by releaseBlockedOpens when the run ends without them.
        const int fd = ::open(path.constData(), flags);
        const int error = fd < 0 ? errno : 0;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = std::move(self), fd, error, end] {
                if (self)
                    self->opened(end, fd, error);
                else if (fd >= 0)
                    ::close(fd);
            },
            Qt::QueuedConnection);
    }).detach();
}

void TerminalProcess::opened(End end, int fd, int error)
{
    Q_UNUSED(error)
    if (end == End::In) {
        m_inOpening = false;
        if (fd < 0 || m_inDone) {
            if (fd >= 0)
                ::close(fd);
            m_inDone = true;
            m_inQueue.clear();
            Q_EMIT inChanged();
            return;
        }
        setNonBlocking(fd);
        m_inFd = fd;
        m_inNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        m_inNotifier->setEnabled(false);
        connect(m_inNotifier, &QSocketNotifier::activated, this, [this] {
            m_inNotifier->setEnabled(false);
            flushInput();
        });
        flushInput();
        return;
    }
    const bool out = end == End::Out;
    if (fd < 0) {
        (out ? m_outEnded : m_errEnded) = true;
        Q_EMIT(out ? outChanged() : errChanged());
        return;
    }
    setNonBlocking(fd);
    (out ? m_outFd : m_errFd) = fd;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    (out ? m_outNotifier : m_errNotifier) = notifier;
    connect(notifier, &QSocketNotifier::activated, this, [this, end] {
        readFrom(end);
    });
    readFrom(end);
}

void TerminalProcess::write(const QByteArray &bytes)
{
    if (m_inDone || m_inClosing)
        return;
    m_inQueue += bytes;
    if (m_inFd >= 0)
        flushInput();
}

void TerminalProcess::flushInput()
{
    if (m_inFd < 0)
        return;
    while (!m_inQueue.isEmpty()) {
        const ssize_t n = ::write(m_inFd, m_inQueue.constData(), static_cast<size_t>(m_inQueue.size()));
        if (n > 0) {
            m_inQueue.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_inNotifier->setEnabled(true);
            return;
        }
        // The reader has gone: what was not written cannot reach Claude Code any more.
        m_inQueue.clear();
        closeInFd();
        return;
    }
    if (m_inClosing)
        closeInFd();
}

void TerminalProcess::closeInFd()
{
    if (m_inNotifier) {
        m_inNotifier->setEnabled(false);
        m_inNotifier->deleteLater();
        m_inNotifier = nullptr;
    }
    if (m_inFd >= 0)
        ::close(m_inFd);
    m_inFd = -1;
    m_inDone = true;
    Q_EMIT inChanged();
}

QCoro::Task<> TerminalProcess::closeStdin()
{
    if (m_inDone)
        co_return;
    m_inClosing = true;
    if (m_inFd >= 0)
        flushInput();
    const auto deadline = std::chrono::steady_clock::now() + inputDrain;
    while (!m_inDone && std::chrono::steady_clock::now() < deadline)
        co_await signalEmitted(this, &TerminalProcess::inChanged, inputDrain);
    if (!m_inDone) {
        // Nobody drains the pipe (or nobody ever opened it): give up on the rest.
        m_inQueue.clear();
        if (m_inFd >= 0) {
            closeInFd();
        } else {
            m_inDone = true;
            releaseBlockedOpens();
        }
    }
}

void TerminalProcess::startReading()
{
    if (m_reading)
        return;
    m_reading = true;
    openOnThread(End::Out);
    openOnThread(End::Err);
}

void TerminalProcess::readFrom(End end)
{
    const bool out = end == End::Out;
    int &fd = out ? m_outFd : m_errFd;
    QByteArray &buffer = out ? m_outBuffer : m_errBuffer;
    bool ended = false;
    char chunk[65536];
    // A few megabytes at a time: a command that writes without pause must not hold the event loop
    // (the notifier fires again while the pipe has more).
    for (int reads = 0; fd >= 0 && reads < 64; ++reads) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (out)
                keepOutput(chunk, n);
            else if (buffer.size() < limits::outputLine)
                buffer.append(chunk, std::min<qsizetype>(n, limits::outputLine - buffer.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        ended = true; // end of file, or an error that ends the stream just the same
        break;
    }
    if (ended) {
        QSocketNotifier *&notifier = out ? m_outNotifier : m_errNotifier;
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        ::close(fd);
        fd = -1;
        (out ? m_outEnded : m_errEnded) = true;
    }
    Q_EMIT(out ? outChanged() : errChanged());
}

void TerminalProcess::keepOutput(const char *bytes, qsizetype size)
{
    // Once a line has run past the limit the rest of the output is read and dropped, so that the
    // command never blocks on a full pipe while its run is being ended.
    if (m_outTooLong)
        return;
    const auto lastEnd = std::string_view(bytes, static_cast<size_t>(size)).rfind('\n');
    m_outBuffer.append(bytes, size);
    m_outUnfinished = lastEnd == std::string_view::npos ? m_outUnfinished + size : size - qsizetype(lastEnd) - 1;
    if (m_outUnfinished > limits::outputLine) {
        // The whole lines before it are still given out; the unfinished one is not kept.
        m_outBuffer.chop(m_outUnfinished);
        m_outUnfinished = 0;
        m_outTooLong = true;
    }
}

QCoro::Task<std::optional<QByteArray>> TerminalProcess::readLine()
{
    for (;;) {
        const qsizetype end = m_outBuffer.indexOf('\n');
        if (end >= 0) {
            QByteArray line = m_outBuffer.left(end);
            m_outBuffer.remove(0, end + 1);
            co_return line;
        }
        if (m_outTooLong)
            throw UserError(texts::lineTooLong);
        if (m_outEnded) {
            if (m_outBuffer.isEmpty())
                co_return std::nullopt;
            QByteArray rest = m_outBuffer;
            m_outBuffer.clear();
            co_return rest;
        }
        co_await signalEmitted(this, &TerminalProcess::outChanged, waitSlice);
    }
}

QCoro::Task<QByteArray> TerminalProcess::readAllStderr()
{
    const auto deadline = std::chrono::steady_clock::now() + stderrTail;
    while (m_reading && !m_errEnded && std::chrono::steady_clock::now() < deadline)
        co_await signalEmitted(this, &TerminalProcess::errChanged, stderrTail);
    co_return m_errBuffer;
}

QCoro::Task<int> TerminalProcess::exitCode()
{
    while (!m_exitCode)
        co_await signalEmitted(this, &TerminalProcess::exited, waitSlice);
    co_return *m_exitCode;
}

bool TerminalProcess::kill()
{
    if (!m_pid) {
        // The runner has not written the pid yet: the watch sends the signal once it has.
        m_killWhenKnown = true;
        return false;
    }
    return ::kill(static_cast<pid_t>(*m_pid), SIGTERM) == 0;
}

void TerminalProcess::deleteWhenEnded()
{
    if (m_exitCode)
        deleteLater();
    else
        connect(this, &TerminalProcess::exited, this, &QObject::deleteLater);
}

void TerminalProcess::releaseBlockedOpens()
{
    // A thread still waiting in open() for the other end is let go by opening that end briefly. Its
    // descriptor then comes back to a run that has ended and is closed.
    if (m_inOpening) {
        const int fd = ::open(pathBytes(m_dir + u"/in"_s).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    if (m_reading) {
        for (const auto &[fd, name] : { std::pair{ m_outFd, "/out" }, std::pair{ m_errFd, "/err" } }) {
            const bool ended = name[1] == 'o' ? m_outEnded : m_errEnded;
            if (fd >= 0 || ended)
                continue;
            const int w = ::open((pathBytes(m_dir) + name).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0)
                ::close(w);
        }
    }
}

void TerminalProcess::finish(int code)
{
    releaseBlockedOpens();
    QDir(m_dir).removeRecursively();
    m_exitCode = code;
    Q_EMIT exited(code);
}

QCoro::Task<> TerminalProcess::watch()
{
    QPointer<TerminalProcess> self(this);
    // Never shorter than 2 s, even under the test time scale: a busy machine is not a window that
    // ignores its jobs.
    const auto pickupDeadline =
        std::chrono::steady_clock::now() + std::max<timing::ms>(timing::scaled(runnerPickup), 2s);
    const QString dir = m_dir;
    try {
        for (;;) {
            if (!m_pid) {
                bool ok = false;
                const qint64 pid = readText(dir + u"/pid"_s).trimmed().toLongLong(&ok);
                if (ok) {
                    m_pid = pid;
                    if (m_killWhenKnown)
                        kill();
                }
            }
            if (QFile::exists(dir + u"/exit"_s)) {
                bool ok = false;
                const int code = readText(dir + u"/exit"_s).trimmed().toInt(&ok);
                finish(ok ? code : -1);
                co_return;
            }
            if (m_pid) {
                const bool alive = co_await TerminalClaude::alive(*m_pid);
                if (!self)
                    co_return;
                if (!alive && !QFile::exists(dir + u"/exit"_s)) {
                    co_await pause(timing::scaled(timing::watchGrace));
                    if (!self)
                        co_return;
                    if (!QFile::exists(dir + u"/exit"_s)) {
                        finish(-1);
                        co_return;
                    }
                    continue;
                }
            } else if (std::chrono::steady_clock::now() > pickupDeadline) {
                m_failure = texts::jobNotTakenUp;
                finish(-1);
                co_return;
            }
            co_await pause(timing::scaled(timing::watchPoll));
            if (!self)
                co_return;
        }
    } catch (...) {
        // The watch must end the run rather than leave its caller waiting.
        if (self && !m_exitCode)
            finish(-1);
    }
}
