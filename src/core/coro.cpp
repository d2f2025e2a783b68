/*
 * Builds bounded waits on SignalLatch, which is connected before the action it watches, so an
 * early signal is remembered rather than missed.
 */
#include "core/coro.h"

#include <QTimer>

QCoro::Task<bool> latchFired(SignalLatch *latch, std::chrono::milliseconds timeout)
{
    // A latch fires once; awaiting one already fired would last the whole timeout.
    if (latch->hasFired())
        co_return latch->result();
    const auto r = co_await qCoro(latch, &SignalLatch::fired, timeout);
    co_return r.value_or(false);
}

QCoro::Task<> pause(std::chrono::milliseconds d)
{
    QTimer timer;
    timer.setSingleShot(true);
    SignalLatch latch(&timer, &QTimer::timeout);
    timer.start(d);
    // The limit is only a fallback behind the timer: a 500 ms pause allows 2 s.
    co_await latchFired(&latch, d * 2 + std::chrono::seconds(1));
}

QCoro::Task<bool> startProcess(QProcess *process, QString program, QStringList args, std::chrono::milliseconds timeout)
{
    QPointer<QProcess> guard(process);
    SignalLatch latch(process, &QProcess::started);
    // A failed start ends the wait at once with false.
    latch.also(process, &QProcess::errorOccurred, false);
    process->start(program, args);
    const bool started = co_await latchFired(&latch, timeout);
    co_return started &&guard && guard->state() == QProcess::Running;
}

QCoro::Task<bool> processFinished(QProcess *process, std::chrono::milliseconds timeout)
{
    // A process not running will emit no `finished` to wait for.
    if (process->state() == QProcess::NotRunning)
        co_return true;
    SignalLatch latch(process, &QProcess::finished);
    co_return co_await latchFired(&latch, timeout);
}

void detach(QCoro::Task<> task, const char *what)
{
    // Awaiting inside a coroutine of our own makes the failure ours: QCoro 0.8 drops the exceptions of
    // tasks that nobody awaits.
    [](QCoro::Task<> t, const char *label) -> QCoro::Task<> {
        // Task and label are parameters because captures would die with the temporary lambda; the
        // text behind `label` must outlive the task.
        try {
            co_await t;
        } catch (const std::exception &e) {
            qWarning("Parlevo: %s failed: %s", label, e.what());
        } catch (...) {
            qWarning("Parlevo: %s failed", label);
        }
    }(std::move(task), what);
}
