#include "data/api.h"

#include "backend/client.h"
#include "core/text.h"
#include "core/timing.h"

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// ---- live -------------------------------------------------------------------------------------------

Live::Live(FeedOpener open, QObject *parent)
    : QObject(parent)
    , m_open(std::move(open))
{
    // Each failure buys one retry. A repeating timer could start another while the session refresh
    // of the first is still awaited.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        retryDue();
    });
}

Live::~Live()
{
    // Live never takes the feed as its child, so without this the feed could stay open after Live
    // is gone.
    cancel();
}

void Live::listen()
{
    // A second call would double the connections below. After cancel() this stays a no-op, so a
    // cancelled Live cannot be revived.
    if (m_listening || m_cancelled)
        return;
    m_listening = true;
    connectFeed();
    if (auto *client = SupabaseClient::instance()) {
        m_authConnection = connect(client->auth(), &Auth::stateChanged, this, [this](const AuthEvent &event) {
            if (event.kind == AuthEventKind::TokenRefreshed)
                connectFeed();
        });
    }
    m_wakeConnection = connect(Api::wake(), &Wake::fired, this, &Live::connectFeed);
}

void Live::cancel()
{
    m_cancelled = true;
    m_timer.stop();
    disconnect(m_authConnection);
    disconnect(m_wakeConnection);
    if (m_feed)
        m_feed->deleteLater();
    m_feed = nullptr;
    setHealthy(false);
}

void Live::setHealthy(bool healthy)
{
    if (healthy == m_healthy)
        return;
    m_healthy = healthy;
    Q_EMIT healthChanged(healthy);
}

void Live::connectFeed()
{
    if (m_cancelled)
        return;
    m_timer.stop();
    if (m_feed)
        m_feed->deleteLater(); // its signals stop with it; queued ones are dropped by the disconnect
    if (m_feed)
        m_feed->disconnect(this);
    setHealthy(false);
    Feed *feed = m_open();
    m_feed = feed;
    if (!feed)
        return;
    connect(feed, &Feed::data, this, [this](const QVariant &value) {
        m_failures = 0;
        Q_EMIT data(value);
    });
    connect(feed, &Feed::failed, this, &Live::retry);
    connect(feed, &Feed::healthChanged, this, &Live::setHealthy);
}

void Live::retry(const QString &message)
{
    if (m_cancelled)
        return;
    ++m_failures;
    setHealthy(false);
    if (m_failures > 2)
        Q_EMIT failed(message);
    m_timer.start(timing::scaled(m_failures < 3 ? timing::liveRetryShort : timing::liveRetryLong));
}

QCoro::Task<> Live::retryDue()
{
    // Detached from the timer: guards `this`, catches everything.
    QPointer<Live> self(this);
    auto *client = SupabaseClient::instance();
    if (client) {
        const auto session = client->auth()->currentSession();
        // Only an expired session is worth the round trip; with a valid one, or none, the feed is
        // reopened straight away.
        if (session && session->isExpired()) {
            try {
                co_await client->auth()->refreshSession();
            } catch (const std::exception &) {
                // Connect all the same: the feed's own failure will say what is wrong.
            }
        }
    }
    // The refresh may outlast this object or a cancel(), so both are checked after the wait, and
    // self first because m_cancelled is a member of the object.
    if (self && !m_cancelled)
        connectFeed();
}

Live *live(FeedOpener open, QObject *parent)
{
    return new Live(std::move(open), parent);
}

// ---- Api ---------------------------------------------------------------------------------------------

SupabaseClient *Api::db()
{
    auto *client = SupabaseClient::instance();
    if (!client)
        throw UserError(u"The backend client is not set up."_s);
    return client;
}

std::optional<QString> Api::userId()
{
    auto *client = SupabaseClient::instance();
    // A missing client and a missing session look the same to the caller: nobody is signed in.
    if (!client || !client->auth()->currentSession())
        return std::nullopt;
    return client->auth()->userId();
}

QCoro::Task<> Api::macCheckIn(bool claudeOk, bool mailOk, QString name, QString install)
{
    json args = json::object();
    args["install"] = install.toStdString();
    args["name"] = name.toStdString();
    // The time comes from this Mac's own clock, so its error carries over into last_seen.
    args["last_seen"] = now().toStdString();
    args["claude_ok"] = claudeOk;
    args["mail_ok"] = mailOk;
    Query query = db()->rpc(u"mac_check_in"_s, args);
    co_await query.execute();
}

QCoro::Task<> Api::updateJob(QString jobId, json changes)
{
    Query query = db()->from(u"jobs"_s).update(std::move(changes));
    // The filter confines the update to one job; without it the changes would be requested for the
    // whole table.
    query.eq(u"id"_s, jobId.toStdString());
    co_await query.execute();
}

QCoro::Task<> Api::notify(QString jobId)
{
    json body = json::object();
    body["jobId"] = jobId.toStdString();
    // Only a failed function call is swallowed. A missing client still throws from db().
    try {
        co_await db()->functions().invoke(u"notify"_s, body);
    } catch (const FunctionError &) {
        // The phone misses one notification; the job itself is fine.
    }
}

static Query sendersQuery(SupabaseClient *client)
{
    Query query = client->from(u"senders"_s).select();
    query.order(u"position"_s, true, true);
    return query;
}

static QList<Sender> sendersFrom(const json &rows)
{
    QList<Sender> out;
    // One malformed row throws and discards the whole list, so callers get a complete list or an
    // error.
    for (const auto &row : rows)
        out << Sender::fromRow(row);
    return out;
}

QCoro::Task<QList<Sender>> Api::sendersOnce()
{
    Query query = sendersQuery(db());
    const json rows = co_await query.execute();
    co_return sendersFrom(rows);
}

namespace {

// A live stream over feeds of type F, each opened on the process's backend client.
template<typename F>
Live *liveOnClient(QObject *parent)
{
    FeedOpener open = []() -> Feed * {
        auto *client = SupabaseClient::instance();
        return client ? new F(client) : nullptr;
    };
    return live(std::move(open), parent);
}

// The senders table followed live, as lists of Sender.
class SendersFeed : public Feed
{
public:
    explicit SendersFeed(SupabaseClient *client)
    {
        RowList::Order order{ u"position"_s, true };
        m_stream = client->stream(u"senders"_s, { u"id"_s }, order, this);
        connect(m_stream, &TableStream::rows, this, [this](const json &rows) {
            // An exception must not leave a slot and enter Qt's event loop. It becomes a failure
            // signal instead, which a Live counts like a lost connection and answers by reopening
            // the feed.
            try {
                Q_EMIT data(QVariant::fromValue(sendersFrom(rows)));
            } catch (const std::exception &e) {
                Q_EMIT failed(errorText(e));
            }
        });
        connect(m_stream, &TableStream::failed, this, &Feed::failed);
        // Started only after both connections are in place, so nothing the stream reports from
        // here on is missed.
        m_stream->start();
    }

private:
    TableStream *m_stream;
};

} // namespace

Live *Api::senders(QObject *parent)
{
    return liveOnClient<SendersFeed>(parent);
}

namespace {

QString memberText(const json &object, const char *name)
{
    return object.is_object() && object.contains(name) && object[name].is_string()
        ? QString::fromStdString(object[name].get<std::string>())
        : QString();
}

// The jobs table's changes as JobChange values.
class JobChangesFeed : public Feed
{
public:
    explicit JobChangesFeed(SupabaseClient *client)
    {
        auto *changes = new TableChanges(client, u"jobs"_s, this);
        connect(changes, &TableChanges::healthChanged, this, &Feed::healthChanged);
        connect(changes, &TableChanges::joined, this, [this] {
            JobChange missed;
            missed.missed = true;
            Q_EMIT data(QVariant::fromValue(missed));
        });
        connect(changes, &TableChanges::change, this, [this](const json &change) {
            const json record = change.is_object() && change.contains("record") ? change["record"] : json();
            const QString type = memberText(change, "type");
            if (!record.is_object() || (type != u"INSERT"_s && type != u"UPDATE"_s))
                return;
            JobChange job;
            job.id = memberText(record, "id");
            job.status = memberText(record, "status");
            job.askReplied = record.contains("ask_reply") && !record["ask_reply"].is_null();
            Q_EMIT data(QVariant::fromValue(job));
        });
        connect(changes, &TableChanges::failed, this, &Feed::failed);
        connect(changes, &TableChanges::ended, this, &Feed::failed);
        changes->start();
    }
};

} // namespace

Live *Api::jobChanges(QObject *parent)
{
    return liveOnClient<JobChangesFeed>(parent);
}

QCoro::Task<> Api::saveSender(
    QString address, std::optional<QString> id, QString name, int position, QString signOff, QString useFor)
{
    json row = json::object();
    row["address"] = address.trimmed().toStdString();
    // Empty texts are written too, so clearing a field in an update overwrites the old value.
    row["name"] = name.trimmed().toStdString();
    row["use_for"] = useFor.trimmed().toStdString();
    row["sign_off"] = signOff.trimmed().toStdString();
    row["position"] = position;
    Query query = db()->from(u"senders"_s);
    // The row itself never carries the id: an update uses it as the filter, and an insert leaves
    // the column out.
    if (id) {
        query.update(row);
        query.eq(u"id"_s, id->toStdString());
    } else {
        query.insert(row);
    }
    co_await query.execute();
}

QCoro::Task<> Api::deleteSender(QString id)
{
    Query query = db()->from(u"senders"_s).remove();
    // Names the one row to remove; without a filter the request would cover the table.
    query.eq(u"id"_s, id.toStdString());
    co_await query.execute();
}

// The first call creates the object and later ones return it, so one fire() reaches every Live
// that is listening.
Wake *Api::wake()
{
    // Lives for the whole process and is never closed.
    static Wake *instance = new Wake();
    return instance;
}
