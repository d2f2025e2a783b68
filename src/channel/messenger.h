#pragma once

#include "channel/method_codec.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

// The line between the host and the App. The host registers one handler per channel name; the App
// calls a method on a channel and gets exactly one answer, always on the main thread.
class Messenger : public QObject
{
    Q_OBJECT
public:
    // Answers one call with the encoded answer. May be called from any thread, once; later calls are
    // ignored. A Reply dropped without being called answers with the error "no-answer".
    class Reply
    {
    public:
        void operator()(QByteArray encodedAnswer) const;

    private:
        friend class Messenger;
        struct State;
        std::shared_ptr<State> m_state;
    };
    // Receives the encoded call; answers through `reply`, now or later, from any thread.
    using Handler = std::function<void(QByteArray encodedCall, Reply reply)>;

    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    //! Sets (or with an empty handler, removes) the handler of `channel`.
    void setHandler(const QString &channel, Handler handler);

    //! The error code of a call that `timeout` cut short.
    static constexpr const char timeoutCode[] = "timeout";

    //! Calls `method` on `channel` with `argument`. Resumes on the main thread with the one answer:
    //! a value, an error, or not-implemented when no handler is registered for the channel. The
    //! Messenger must outlive the call; `timeout` bounds the wait (error `timeoutCode`); a negative
    //! `timeout` waits as long as the host takes.
    QCoro::Task<MethodResult> invokeMethod(QString channel,
        QString method,
        QCborValue argument = {},
        std::chrono::milliseconds timeout = std::chrono::minutes(5));

private:
    class PendingCall;
    void deliver(quint64 id, QByteArray answer);

    QHash<QString, Handler> m_handlers;
    QHash<quint64, PendingCall *> m_pending;
    quint64 m_nextId = 0;
};

namespace parlevo {

//! The process's channel to the host: set by start-up, or by tests that answer the App's calls with
//! the host's own handlers. `messenger` must outlive every call made through it.
Messenger *messenger();
void setMessenger(Messenger *messenger);

} // namespace parlevo
