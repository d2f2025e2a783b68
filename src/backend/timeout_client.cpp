#include "backend/timeout_client.h"

#include "core/coro.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace std::chrono;

HttpTimeout::HttpTimeout(milliseconds limit)
    : std::runtime_error(
        "The server did not answer within " + std::to_string(duration_cast<seconds>(limit).count()) + " seconds.")
{ }

TimeoutClient::TimeoutClient(milliseconds timeout, QObject *parent)
    : QObject(parent)
    , m_timeout(timeout)
{
    m_inner = makeInner();
}

TimeoutClient::~TimeoutClient()
{
    // Fail what is still pending (each awaiting caller resumes with an error) before any manager goes.
    const auto managers = m_replies.keys();
    for (QNetworkAccessManager *manager : managers)
        retire(manager);
}

QNetworkAccessManager *TimeoutClient::makeInner()
{
    auto *manager = new QNetworkAccessManager; // owned through m_replies, deleted when its replies are gone
    m_replies.insert(manager, Replies{});
    return manager;
}

void TimeoutClient::retire(QNetworkAccessManager *old)
{
    auto it = m_replies.find(old);
    if (it == m_replies.end() || it->retired)
        return;
    it->retired = true;
    const auto pending = it->pending; // abort() finishes replies synchronously and edits the list
    for (const QPointer<QNetworkReply> &reply : pending) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
    // The manager outlives its replies: deleting it would delete them under their owners, and a coroutine
    // awaiting one would never resume.
    if (m_replies.value(old).live == 0) {
        m_replies.remove(old);
        old->deleteLater();
    }
}

void TimeoutClient::replyGone(QNetworkAccessManager *manager)
{
    auto it = m_replies.find(manager);
    if (it == m_replies.end())
        return;
    it->live -= 1;
    if (it->retired && it->live == 0) {
        m_replies.erase(it);
        manager->deleteLater();
    }
}

void TimeoutClient::close()
{
    QNetworkAccessManager *old = m_inner;
    m_inner = makeInner();
    retire(old);
}

QCoro::Task<ReplyPtr> TimeoutClient::send(QNetworkRequest request, QByteArray verb, QByteArray body)
{
    QPointer<TimeoutClient> self(this);
    QNetworkAccessManager *used = m_inner;
    ReplyPtr reply(used->sendCustomRequest(request, verb, body));
    QNetworkReply *raw = reply.get();
    raw->setParent(nullptr); // owned by the caller; the manager is kept until the reply is destroyed
    Replies &entry = m_replies[used];
    entry.live += 1;
    entry.pending.append(QPointer<QNetworkReply>(raw));
    connect(raw, &QNetworkReply::finished, this, [this, used, raw] {
        auto it = m_replies.find(used);
        if (it != m_replies.end())
            it->pending.removeAll(QPointer<QNetworkReply>(raw));
    });
    connect(raw, &QObject::destroyed, this, [this, used] {
        replyGone(used);
    });

    if (!raw->isFinished()) {
        SignalLatch head(raw, &QNetworkReply::metaDataChanged);
        head.also(raw, &QNetworkReply::finished);
        const bool arrived = co_await latchFired(&head, timing::scaled(m_timeout));
        if (!arrived) {
            if (self && m_inner == used) {
                m_inner = makeInner();
                retire(used);
                Q_EMIT innerReplaced();
            }
            if (!raw->isFinished())
                raw->abort();
            throw HttpTimeout(m_timeout);
        }
    }
    co_return reply;
}
