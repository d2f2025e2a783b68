#pragma once

#include "data/models.h"

#include <QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class SupabaseClient;

// One upstream subscription that `live` listens to: values and errors until it is deleted.
class Feed : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void data(const QVariant &value);
    void failed(const QString &message);
    //! Whether a change made now would reach this feed; a feed that never says stays unhealthy.
    void healthChanged(bool healthy);
};

// Opens a fresh feed; the caller owns it.
using FeedOpener = std::function<Feed *()>;

// The process-wide broadcast that makes every listened-to live stream reconnect.
class Wake : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    void fire() { Q_EMIT fired(); }
Q_SIGNALS:
    void fired();
};

// A feed that stays connected across failures and token changes. Idle until `listen()`; then it opens
// a feed, reconnects at once on every token refresh and on `wake`, and after an error retries at 2 s,
// 2 s, then every 15 s (an expired session is refreshed first), passing errors on only from the third
// in a row. One value resets the count. `cancel()`, or deleting it, ends it for good, timers included.
class Live : public QObject
{
    Q_OBJECT
public:
    explicit Live(FeedOpener open, QObject *parent = nullptr);
    ~Live() override;

    void listen();
    void cancel();

    int failures() const { return m_failures; }
    bool retryPending() const { return m_timer.isActive(); }
    //! The current feed says it is healthy (see Feed::healthChanged); false between feeds.
    bool isHealthy() const { return m_healthy; }

Q_SIGNALS:
    void data(const QVariant &value);
    void failed(const QString &message);
    void healthChanged(bool healthy);

private:
    void connectFeed();
    void setHealthy(bool healthy);
    void retry(const QString &message);
    QCoro::Task<> retryDue();

    FeedOpener m_open;
    QPointer<Feed> m_feed;
    QTimer m_timer;
    int m_failures = 0;
    bool m_listening = false;
    bool m_cancelled = false;
    bool m_healthy = false;
    QMetaObject::Connection m_authConnection;
    QMetaObject::Connection m_wakeConnection;
};

// What one change of a job row tells the worker, judged by the row as it now is. `missed` stands for
// changes that went unseen: the feed (re)joined, and any job may have changed meanwhile.
struct JobChange {
    QString id;
    QString status;
    bool askReplied = false; // `ask_reply` is set
    bool missed = false;
};
Q_DECLARE_METATYPE(JobChange)

//! A live stream over feeds from `open` (see Live). Call listen() on it.
Live *live(FeedOpener open, QObject *parent = nullptr);

// Every read and write of the backend's tables and functions the app makes outside the worker's own
// job queries, on the process's backend client and for whoever is signed in.
class Api
{
public:
    //! The process's backend client (SupabaseClient::instance()); throws when there is none yet.
    static SupabaseClient *db();
    //! The signed-in user's id, or nothing without a session.
    static std::optional<QString> userId();

    //! Checks this Mac in (the backend's `mac_check_in`): upserts its `macs` row (name, last_seen =
    //! now, claude_ok, mail_ok) and the `mac_installs` row of `install` (name, last_seen), together.
    static QCoro::Task<> macCheckIn(bool claudeOk, bool mailOk, QString name, QString install);
    //! Sets the given columns of job `jobId`.
    static QCoro::Task<> updateJob(QString jobId, nlohmann::ordered_json changes);
    //! Tells the phone about job `jobId`. Never fails for backend reasons.
    static QCoro::Task<> notify(QString jobId);
    //! The send-from addresses, by position descending, nulls last.
    static QCoro::Task<QList<Sender>> sendersOnce();
    //! The send-from addresses, live: `data` carries a QList<Sender>, the whole list each time.
    static Live *senders(QObject *parent = nullptr);
    //! The signed-in user's job rows, live: `data` carries a JobChange for each insert and update,
    //! and one with `missed` at each join of the feed. Reads nothing but the feed's own channel.
    //! Healthy while its channel is joined and the connection answers its heartbeats.
    static Live *jobChanges(QObject *parent = nullptr);
    //! Inserts (no `id`) or updates the address with text fields trimmed and `position` as given.
    static QCoro::Task<> saveSender(
        QString address, std::optional<QString> id, QString name, int position, QString signOff, QString useFor);
    static QCoro::Task<> deleteSender(QString id);

    //! Where pairing hands the Mac key the backend gave out; awaited before the sign-in.
    using SaveMacKey = std::function<QCoro::Task<>(QString macKey)>;
    //! What takes the session pairing received (the auth service's JSON form) as the signed-in one.
    using SignInWithSession = std::function<QCoro::Task<>(QString session)>;

    //! Pairs this Mac, the app's install `install`, with the account whose phone showed `code` (sent as
    //! typed): hands the Mac key the backend gives out to `saveKey` (dropped when it is empty), then
    //! signs in with the session the backend started for the key through `signIn` (the backend
    //! client's own when it is empty). Fails with the backend's own message for a refused code,
    //! "Pairing failed" when it gave none or could not be reached in time.
    static QCoro::Task<> pairFinish(
        QString code, QString install, SaveMacKey saveKey, SignInWithSession signIn = {});

    //! The process-wide wake signal.
    static Wake *wake();
};
