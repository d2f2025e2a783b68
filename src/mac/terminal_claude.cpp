#include "mac/terminal_claude.h"

#include "core/coro.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/worker/worker_texts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr int reloadTries = 40;
constexpr int openTries = 60;
// The runner holds ctl open for reading all the time; a writer that finds no reader retries this
// often for at most ctlLimit (a runner between reloads, or gone).
constexpr timing::ms ctlRetry = 100ms;
constexpr timing::ms ctlLimit = 5s;
// kill, mkfifo and open end at once; this bounds a machine that is badly stuck.
constexpr timing::ms shortProcess = 10s;

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool isFifo(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Job files hold the dictation, the prompt and the instructions: readable by the user alone.
bool writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFile::ReadOwner | QFile::WriteOwner)
        && file.write(bytes) == bytes.size();
}

// The run directory and every job directory are the user's alone (0700). The run directory may date
// from a version that made it with the default mode, so its mode is set whether it is new or not.
bool makePrivateDir(const QString &path)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), S_IRWXU) == 0;
}

struct Run {
    bool started = false;
    int exitCode = -1;
    QString stderrText;
};

// Runs a short program with the app's own environment and waits for it.
QCoro::Task<Run> runProgram(QString program, QStringList args)
{
    QProcess process;
    Run run;
    run.started = co_await startProcess(&process, program, args, shortProcess);
    if (!run.started) {
        run.stderrText = process.errorString();
        co_return run;
    }
    if (!co_await processFinished(&process, shortProcess)) {
        process.kill();
        run.stderrText = u"%1 did not finish"_s.arg(program);
        co_return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    co_return run;
}

TerminalClaude::StageRecorder &stageRecorder()
{
    static TerminalClaude::StageRecorder recorder;
    return recorder;
}

} // namespace

void TerminalClaude::setStageRecorder(StageRecorder recorder)
{
    stageRecorder() = std::move(recorder);
}

void TerminalClaude::markStage(const QString &run, const char *stage, const QString &dir, qint64 atMs)
{
    if (const StageRecorder &recorder = stageRecorder())
        recorder(run, stage, dir, atMs ? atMs : QDateTime::currentMSecsSinceEpoch());
}

QString TerminalClaude::windowTitle(QString title)
{
    // The runner prints the title in the window: a control character from the dictation (an escape
    // sequence above all) would act on the terminal instead of being shown.
    for (QChar &c : title) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            c = u' ';
    }
    return title;
}

QString TerminalClaude::runDir()
{
    return MacSystem::runFolder();
}

QCoro::Task<bool> TerminalClaude::alive(qint64 pid)
{
    const Run run = co_await runProgram(u"kill"_s, { u"-0"_s, QString::number(pid) });
    co_return run.started &&run.exitCode == 0;
}

QCoro::Task<bool> TerminalClaude::windowOpen()
{
    bool ok = false;
    const qint64 pid = readText(pidPath()).trimmed().toLongLong(&ok);
    if (!ok)
        co_return false;
    if (!co_await alive(pid))
        co_return false;
    co_return isFifo(ctlPath());
}

QCoro::Task<bool> TerminalClaude::current()
{
    if (!QFile::exists(versionPath()))
        co_return false;
    co_return readText(versionPath()).trimmed() == MacSystem::terminalWindowVersion();
}

QCoro::Task<bool> TerminalClaude::ready()
{
    if (!co_await windowOpen())
        co_return false;
    co_return co_await current();
}

QCoro::Task<> TerminalClaude::tell(QByteArray line)
{
    const QByteArray path = QFile::encodeName(ctlPath());
    const auto deadline = std::chrono::steady_clock::now() + ctlLimit;
    for (;;) {
        // Non-blocking: a blocking open would wait for a reader for ever.
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
            ::close(fd);
            if (n == line.size())
                co_return;
        } else if (errno != ENXIO && errno != ENOENT && errno != EINTR) {
            throw UserError(texts::windowNotListening);
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw UserError(texts::windowNotListening);
        co_await pause(timing::scaled(ctlRetry));
    }
}

namespace {

// Two drafting lanes may both find no window at the same moment; each would open one, and the two
// runners would race on the control pipe and the pid file. One lane at a time makes sure of the
// window; the other waits and then finds it ready.
class WindowGate : public QObject
{
    Q_OBJECT
public:
    bool busy = false;
Q_SIGNALS:
    void freed();
};

WindowGate &windowGate()
{
    static auto *gate = new WindowGate; // lives for the whole process
    return *gate;
}

QCoro::Task<> ensureWindowAlone();

} // namespace

QCoro::Task<> TerminalClaude::ensureWindow()
{
    WindowGate &gate = windowGate();
    while (gate.busy)
        co_await signalEmitted(&gate, &WindowGate::freed, std::chrono::seconds(60));
    gate.busy = true;
    try {
        co_await ensureWindowAlone();
    } catch (...) {
        gate.busy = false;
        Q_EMIT gate.freed();
        throw;
    }
    gate.busy = false;
    Q_EMIT gate.freed();
}

namespace {

QCoro::Task<> ensureWindowAlone()
{
    using T = TerminalClaude;
    if (co_await T::windowOpen()) {
        if (co_await T::current())
            co_return;
        try {
            co_await T::tell("reload\n");
        } catch (const UserError &) {
            throw UserError(texts::windowDidNotReload);
        }
        for (int i = 0; i < reloadTries; ++i) {
            co_await pause(timing::scaled(timing::runnerReloadPoll));
            if (co_await T::ready())
                co_return;
        }
        throw UserError(texts::windowDidNotReload);
    }
    makePrivateDir(T::runDir());
    QFile::remove(T::pidPath());
    const Run run = co_await runProgram(u"open"_s, { u"-a"_s, u"Terminal"_s, MacSystem::runnerScript() });
    if (!run.started || run.exitCode != 0)
        throw UserError(texts::windowCouldNotOpen + run.stderrText.trimmed());
    for (int i = 0; i < openTries; ++i) {
        co_await pause(timing::scaled(timing::runnerOpenPoll));
        if (co_await T::ready())
            co_return;
    }
    throw UserError(texts::windowDidNotStart);
}

} // namespace

QCoro::Task<std::unique_ptr<TerminalProcess>> TerminalClaude::start(QStringList args, QString title)
{
    markStage(title, "asked");
    co_await ensureWindow();
    markStage(title, "window ready");
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    const QString name = u"job-"_s + QString::number(micros.count());
    const QString dir = runDir() + u'/' + name;
    if (!makePrivateDir(runDir()) || !makePrivateDir(dir))
        throw UserError(texts::pipeFailed + u"cannot make "_s + dir);
    for (const QString &pipe : { u"in"_s, u"out"_s, u"err"_s }) {
        const Run run = co_await runProgram(u"mkfifo"_s, { u"-m"_s, u"600"_s, dir + u'/' + pipe });
        if (!run.started || run.exitCode != 0)
            throw UserError(texts::pipeFailed + run.stderrText);
    }
    if (!writePrivateFile(dir + u"/args"_s, args.join(QChar(0)).toUtf8())
        || !writePrivateFile(dir + u"/title"_s, windowTitle(title).toUtf8()))
        throw UserError(texts::pipeFailed + u"cannot write to "_s + dir);
    try {
        co_await tell(name.toUtf8() + '\n');
    } catch (...) {
        QDir(dir).removeRecursively();
        throw;
    }
    markStage(title, "handed over", dir);
    co_return std::make_unique<TerminalProcess>(dir);
}

#include "terminal_claude.moc"
