#pragma once

#include "core/timing.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <utility>

// Waiting helpers that are safe with QCoro 0.8: each resumes exactly once, also when the object it
// listens to is destroyed, and drops emissions that arrive after it is gone.

// Fires once: `fired(true)` on the first emission of the signal, `fired(false)` if the sender dies.
class SignalLatch : public QObject
{
    Q_OBJECT
public:
    template<typename Sender, typename Signal>
    SignalLatch(Sender *sender, Signal signal)
    {
        connect(sender, signal, this, [this] {
            fire(true);
        });
        connect(sender, &QObject::destroyed, this, [this] {
            fire(false);
        });
    }
    // Also fire (with `value`) on a second signal, for "this or that" waits.
    template<typename Sender, typename Signal>
    void also(Sender *sender, Signal signal, bool value = true)
    {
        connect(sender, signal, this, [this, value] {
            fire(value);
        });
    }
    bool hasFired() const { return m_fired; }
    bool result() const { return m_result; }

Q_SIGNALS:
    void fired(bool emitted);

private:
    void fire(bool value)
    {
        if (m_fired)
            return;
        m_fired = true;
        m_result = value;
        Q_EMIT fired(value);
    }
    bool m_fired = false;
    bool m_result = false;
};

// Waits for a latch created before the action that triggers it. True: the signal came;
// false: timed out, or the sender was destroyed.
QCoro::Task<bool> latchFired(SignalLatch *latch, std::chrono::milliseconds timeout);

// True: `signal` was emitted within `timeout`; false: timed out or the sender was destroyed.
// Only for signals emitted after this call starts listening.
template<typename Sender, typename Signal>
QCoro::Task<bool> signalEmitted(Sender *sender, Signal signal, std::chrono::milliseconds timeout)
{
    SignalLatch latch(sender, signal);
    co_return co_await latchFired(&latch, timeout);
}

// A pause that `interrupt` can cut short: resumes after `d` or at the first emission of the signal.
template<typename Sender, typename Signal>
QCoro::Task<> pauseUnless(std::chrono::milliseconds d, Sender *interrupt, Signal signal)
{
    co_await signalEmitted(interrupt, signal, d);
}

// A wake-up call kept until taken: one that comes while nobody waits ends the next wait at once, and
// any number of them before it is taken count as one.
class WakeUp : public QObject
{
    Q_OBJECT
public:
    void wake()
    {
        m_pending = true;
        Q_EMIT woken();
    }
    //! True when a wake came since the last take.
    bool take() { return std::exchange(m_pending, false); }

Q_SIGNALS:
    void woken();

private:
    bool m_pending = false;
};

// A pause that `interrupt` and `wake` can cut short; over at once when a wake is already pending.
// Takes the wake that ended it.
template<typename Sender, typename Signal>
QCoro::Task<> pauseUnless(std::chrono::milliseconds d, Sender *interrupt, Signal signal, WakeUp *wake)
{
    if (wake->take())
        co_return;
    SignalLatch latch(interrupt, signal);
    latch.also(wake, &WakeUp::woken);
    co_await latchFired(&latch, d);
    wake->take();
}

// A plain pause.
QCoro::Task<> pause(std::chrono::milliseconds d);

// Starts `program` with `args` and waits until it runs. False when it cannot start (a missing
// program fails in milliseconds, not after a long time-out) or does not start within `timeout`.
QCoro::Task<bool> startProcess(
    QProcess *process, QString program, QStringList args, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `process` ends, at most `timeout`. True when it ended (check exitStatus/exitCode);
// false on time-out (it is still running) or when the QProcess was destroyed.
QCoro::Task<bool> processFinished(QProcess *process, std::chrono::milliseconds timeout);

// Runs `task` without anyone waiting for it (a button's action, a timer's tick). Its failure is only
// written to the console under `what`: the actions started this way show nothing for it. The task must
// guard its own object after each wait.
void detach(QCoro::Task<> task, const char *what);
