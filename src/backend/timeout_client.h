#pragma once

#include "core/timing.h"

#include <QByteArray>
#include <QCoroNetworkReply>
#include <QCoroTask>
#include <QHash>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o)
            o->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// The error of a request whose response head did not arrive in time.
class HttpTimeout : public std::runtime_error
{
public:
    explicit HttpTimeout(std::chrono::milliseconds limit);
};

// The HTTP client every backend request goes through. It waits a bounded time for each response
// head, and when one does not come it throws the inner client away with its pooled connections, so a
// connection left stale (say by the Mac sleeping) cannot stall the requests that follow.
class TimeoutClient : public QObject
{
    Q_OBJECT
public:
    explicit TimeoutClient(std::chrono::milliseconds timeout = timing::httpHead, QObject *parent = nullptr);
    ~TimeoutClient() override;

    //! Sends one request through the current inner client and resumes when the response head (status
    //! line and headers) has arrived, or when the reply finished, with or without an error: transport
    //! and HTTP errors are passed on unchanged in the reply. Throws HttpTimeout when no head came within
    //! the time-out; the inner client is then replaced, unless another time-out already replaced it.
    //! The body is not timed: the caller owns the reply and reads it to the end
    //! (`if (!reply->isFinished()) co_await reply.get();`). The reply stays valid after this client
    //! replaces or closes its inner client; a reply still pending then fails with an error.
    QCoro::Task<ReplyPtr> send(QNetworkRequest request, QByteArray verb, QByteArray body = {});

    //! Closes the inner client: every request still pending on it fails with an error its caller sees,
    //! and a fresh client serves later requests.
    void close();

    //! The inner client now in use (its identity changes when it is replaced).
    const QNetworkAccessManager *inner() const { return m_inner; }

    std::chrono::milliseconds timeout() const { return m_timeout; }

Q_SIGNALS:
    //! A time-out threw the inner client away and a new one took its place.
    void innerReplaced();

private:
    QNetworkAccessManager *makeInner();
    void retire(QNetworkAccessManager *old);
    void replyGone(QNetworkAccessManager *manager);

    struct Replies {
        int live = 0; // reply objects not yet destroyed
        QList<QPointer<QNetworkReply>> pending; // not yet finished
        bool retired = false;
    };
    QNetworkAccessManager *m_inner = nullptr;
    QHash<QNetworkAccessManager *, Replies> m_replies;
    std::chrono::milliseconds m_timeout;
};
