#include "data/api.h"
#include "mac/worker/worker.h"

using namespace Qt::StringLiterals;

void Worker::listenForJobs()
{
    Live *feed = Api::jobChanges(this);
    // Queued: a wake resumes lanes, which must not run inside the realtime connection's handlers.
    connect(
        feed,
        &Live::data,
        this,
        [this](const QVariant &value) {
            if (value.canConvert<JobChange>())
                wakeFor(value.value<JobChange>());
        },
        Qt::QueuedConnection);
    // While it is healthy the polls slow down; down, refused or silent, it only retries, and the
    // lanes' pauses and the question's poll keep their fast pace. Queued like the wakes, and taken
    // only from the feed of this run.
    const quint64 run = ++m_feeds;
    connect(
        feed,
        &Live::healthChanged,
        this,
        [this, run](bool healthy) {
            if (run == m_feeds && !m_stopping)
                setFeedHealthy(healthy);
        },
        Qt::QueuedConnection);
    connect(this, &Worker::stopRequested, feed, [this, feed] {
        setFeedHealthy(false);
        feed->cancel();
        feed->deleteLater();
    });
    feed->listen();
}

void Worker::wakeFor(const JobChange &change)
{
    if (m_stopping)
        return;
    if (change.missed) {
        Q_EMIT draftingWake();
        Q_EMIT sendingWake();
        Q_EMIT replyWake(QString());
        return;
    }
    if (change.status == u"queued"_s)
        Q_EMIT draftingWake();
    else if (change.status == u"send_requested"_s || change.status == u"draft_requested"_s)
        Q_EMIT sendingWake();
    if (change.askReplied)
        Q_EMIT replyWake(change.id);
}
