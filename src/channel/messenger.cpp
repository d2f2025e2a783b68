/*
 * Carries encoded calls to per-channel handlers and brings the answers back to waiting coroutines.
 * Each call waits in m_pending under its own id; a Reply, used on whatever thread, queues its
 * bytes to the main thread, where deliver() looks up the id and wakes the caller. An answer whose
 * id is gone is dropped.
 */
#include "channel/messenger.h"

#include "core/coro.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

using namespace Qt::StringLiterals;

class Messenger::PendingCall : public QObject
{
    Q_OBJECT
public:
    QByteArray answer;
Q_SIGNALS:
    void answered();
};

struct Messenger::Reply::State {
    // Guarded: a host may answer from another thread after the messenger is gone.
    QPointer<Messenger> messenger;
    quint64 id = 0;
    std::atomic<bool> answered{ false };

    void send(QByteArray bytes)
    {
        // The atomic exchange lets one thread through when several answer at once.
        if (answered.exchange(true))
            return;
        // Always queued onto the main thread, where the messenger lives, even when answered at once.
        QPointer<Messenger> m = messenger;
        // The application object is the context because the messenger may die before the queued
        // call runs; `m` is tested again there.
        QCoreApplication *app = QCoreApplication::instance();
        if (!m || !app)
            return;
        const quint64 callId = id;
        QMetaObject::invokeMethod(
            app,
            [m, callId, bytes = std::move(bytes)] {
                if (m)
                    m->deliver(callId, bytes);
            },
            Qt::QueuedConnection);
    }
    ~State()
    {
        // Runs when the last copy of the Reply goes, so an unanswered call ends at once instead of
        // at its timeout.
        if (!answered.load())
            send(codec::encodeResult(
                MethodResult::error(u"no-answer"_s, u"The host dropped the call without answering."_s)));
    }
};

void Messenger::Reply::operator()(QByteArray encodedAnswer) const
{
    if (m_state)
        m_state->send(std::move(encodedAnswer));
}

Messenger::Messenger(QObject *parent)
    : QObject(parent)
{ }

Messenger::~Messenger()
{
    // Wake every caller still waiting; their latches see the PendingCall go.
    const auto pending = m_pending;
    // Emptied before the deletions, since a caller they resume may edit m_pending.
    m_pending.clear();
    qDeleteAll(pending);
}

void Messenger::setHandler(const QString &channel, Handler handler)
{
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

void Messenger::deliver(quint64 id, QByteArray answer)
{
    PendingCall *call = m_pending.take(id);
    if (!call)
        return; // the caller gave up waiting
    call->answer = std::move(answer);
    Q_EMIT call->answered();
}

QCoro::Task<MethodResult> Messenger::invokeMethod(
    QString channel, QString method, QCborValue argument, std::chrono::milliseconds timeout)
{
    // A copy, so the handler survives being replaced or removed while it runs.
    const auto handler = m_handlers.value(channel);
    if (!handler)
        co_return MethodResult::notImplemented();

    QPointer<Messenger> self(this);
    const quint64 id = ++m_nextId;
    QPointer<PendingCall> pending(new PendingCall);
    m_pending.insert(id, pending.data());
    // Listens before the handler runs: should a nested event loop deliver the answer early, the
    // latch remembers it.
    SignalLatch latch(pending.data(), &PendingCall::answered);

    Reply reply;
    reply.m_state = std::make_shared<Reply::State>();
    reply.m_state->messenger = this;
    reply.m_state->id = id;
    const MethodCall call{ method, argument };
    // Moved, because a copy kept in this coroutine would hold the State alive and hide a dropped
    // call until the timeout.
    handler(codec::encodeCall(call), std::move(reply));

    const bool answered = co_await latchFired(&latch, timeout);
    if (!self)
        co_return MethodResult::error(u"gone"_s, u"The channel closed before it answered."_s);
    // After a timeout this makes deliver() ignore a late answer; after an answer the id is already
    // taken.
    m_pending.remove(id);
    if (!answered || !pending) {
        delete pending.data();
        co_return MethodResult::error(QString::fromLatin1(timeoutCode), u"The host did not answer in time."_s);
    }
    MethodResult result = codec::decodeResult(pending->answer);
    delete pending.data();
    co_return result;
}

namespace parlevo {

namespace {
    Messenger *g_messenger = nullptr;
} // namespace

Messenger *messenger()
{
    return g_messenger;
}

void setMessenger(Messenger *messenger)
{
    g_messenger = messenger;
}

} // namespace parlevo

#include "messenger.moc"
