/*
 * Keeps a client-side copy of a table current by combining a query with a realtime feed.
 * TableStream starts the feed and the query; the result replaces the RowList, each change is
 * applied to it, and the whole list is emitted again. TableChanges wraps one realtime channel and
 * derives a health flag from the channel's state and the connection's heartbeats. A rejoin
 * triggers a new query, while a failed query or a closed channel ends the stream for good.
 */
#include "backend/stream.h"

#include "backend/client.h"
#include "backend/realtime.h"
#include "core/errors.h"

#include <algorithm>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

RowList::RowList(QStringList primaryKey, std::optional<Order> order)
    : m_primaryKey(std::move(primaryKey))
    , m_order(std::move(order))
{ }

void RowList::replace(json rows)
{
    // Anything but an array becomes an empty list, so m_rows stays an array. The rows are not
    // sorted here; they keep the order the query gave them.
    m_rows = rows.is_array() ? std::move(rows) : json::array();
}

bool RowList::samePrimaryKey(const json &a, const json &b) const
{
    if (!a.is_object() || !b.is_object())
        return false;
    // All key columns must be present and equal: with the key (org, id), rows (1, 5) and (1, 6)
    // differ. An empty key list would make any two objects match, so at least one column is
    // needed.
    for (const QString &column : m_primaryKey) {
        const std::string key = column.toStdString();
        if (!a.contains(key) || !b.contains(key) || a[key] != b[key])
            return false;
    }
    return true;
}

bool RowList::apply(const json &change)
{
    if (!change.is_object() || !change.contains("type") || !change["type"].is_string())
        return false;
    const std::string type = change["type"].get<std::string>();
    const json record = change.contains("record") ? change["record"] : json();
    const json old = change.contains("old_record") ? change["old_record"] : json();
    if (type == "INSERT") {
        if (!record.is_object())
            return false;
        m_rows.push_back(record);
    } else if (type == "UPDATE") {
        if (!record.is_object())
            return false;
        const auto it = std::find_if(m_rows.begin(), m_rows.end(), [&](const json &row) {
            return samePrimaryKey(row, record);
        });
        // A row not held yet is appended, so an update for an unknown row still brings it into the
        // list.
        if (it != m_rows.end())
            *it = record;
        else
            m_rows.push_back(record);
    } else if (type == "DELETE") {
        const auto it = std::find_if(m_rows.begin(), m_rows.end(), [&](const json &row) {
            // Deletion is matched through old_record, which therefore has to carry the primary key
            // columns.
            return samePrimaryKey(row, old);
        });
        // False tells the caller that the list is unchanged and need not be emitted.
        if (it == m_rows.end())
            return false;
        m_rows.erase(it);
    } else {
        return false;
    }
    sort();
    return true;
}

void RowList::sort()
{
    if (!m_order)
        return;
    const std::string key = m_order->column.toStdString();
    const bool descending = m_order->descending;
    // Same order as the query's: nulls last; numbers and texts compared; anything else keeps its place.
    std::stable_sort(m_rows.begin(), m_rows.end(), [&](const json &a, const json &b) {
        const json va = a.is_object() && a.contains(key) ? a[key] : json();
        const json vb = b.is_object() && b.contains(key) ? b[key] : json();
        // Decided before the direction is looked at, so nulls come last either way: 3, null, 7 in
        // descending order becomes 7, 3, null. Two nulls compare as equal.
        if (va.is_null() || vb.is_null())
            return !va.is_null() && vb.is_null();
        // Descending swaps the operands instead of negating the result; a negated "less" would be
        // true for equal values, which std::stable_sort does not allow.
        if ((va.is_number() && vb.is_number()) || (va.is_string() && vb.is_string()))
            return descending ? vb < va : va < vb;
        return false;
    });
}

TableChanges::TableChanges(SupabaseClient *client, QString table, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_table(std::move(table))
{ }

// The channel was created without a parent of its own and so belongs to the connection; without
// the delete it would stay there after this feed is gone.
TableChanges::~TableChanges()
{
    blockSignals(true); // its owner may be going too
    stop();
    delete m_channel.data();
}

void TableChanges::start()
{
    // Starts at most once. stop() is final, even before the first start, so following the table
    // again takes a new object.
    if (!m_client || m_channel || m_stopped)
        return;
    json binding = json::object();
    binding["event"] = "*";
    binding["schema"] = "public";
    binding["table"] = m_table.toStdString();
    json bindings = json::array();
    bindings.push_back(binding);
    m_channel = m_client->realtime()->channel(
        u"public:%1:%2"_s.arg(m_table).arg(m_client->nextChannelNumber()), bindings, nullptr);
    connect(m_client->realtime(), &Realtime::answeringChanged, this, &TableChanges::updateHealth);
    connect(m_channel, &RealtimeChannel::subscribed, this, [this] {
        updateHealth();
        // Read before the flag is set: false for the first join, true for later ones.
        const bool again = m_joinedBefore;
        m_joinedBefore = true;
        Q_EMIT joined(again);
    });
    connect(m_channel, &RealtimeChannel::change, this, &TableChanges::change);
    // The channel has set its state before it signals, so health is already up to date when
    // listeners hear of the failure.
    connect(m_channel, &RealtimeChannel::failed, this, [this](const QString &message) {
        updateHealth();
        Q_EMIT failed(message);
    });
    // A closed channel never delivers again. Reported with a sentence, so that whoever listens opens
    // a new feed instead of trusting one that no longer follows the table.
    connect(m_channel, &RealtimeChannel::closed, this, [this] {
        // Stopped first, so that listeners of `ended` find the feed unhealthy. The channel is
        // already Closed, so no leave message is sent.
        stop();
        Q_EMIT ended(u"The backend closed the live feed of %1."_s.arg(m_table));
    });
    m_channel->subscribe();
}

void TableChanges::stop()
{
    // Set ahead of updateHealth(), which then yields false whatever the channel's state.
    m_stopped = true;
    if (m_channel)
        m_channel->unsubscribe();
    updateHealth();
}

void TableChanges::updateHealth()
{
    // Joined alone is not enough, since a connection that died silently leaves the channel in that
    // state until the socket drops.
    const bool healthy = !m_stopped && m_channel && m_channel->state() == RealtimeChannel::State::Joined && m_client
        && m_client->realtime()->isAnswering();
    if (healthy == m_healthy)
        return;
    m_healthy = healthy;
    Q_EMIT healthChanged(healthy);
}

// Members are initialised in declaration order, so `order` and `table` are copied by the earlier
// members and moved from by the last one that uses them.
TableStream::TableStream(
    SupabaseClient *client, QString table, QStringList primaryKey, std::optional<RowList::Order> order, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_table(table)
    , m_list(std::move(primaryKey), order)
    , m_order(std::move(order))
    , m_changes(new TableChanges(client, std::move(table), this))
{
    connect(m_changes, &TableChanges::joined, this, [this](bool again) {
        // After a rejoin the changes missed meanwhile are unknown: read the table again.
        if (again)
            fetch();
    });
    // Changes that leave the list as it was cause no signal.
    connect(m_changes, &TableChanges::change, this, [this](const json &change) {
        if (!m_ended && m_list.apply(change))
            Q_EMIT rows(m_list.rows());
    });
    // Passed on without ending the stream, because the channel may join again and `joined` then
    // triggers a new read.
    connect(m_changes, &TableChanges::failed, this, [this](const QString &message) {
        if (!m_ended)
            Q_EMIT failed(message);
    });
    connect(m_changes, &TableChanges::ended, this, &TableStream::end);
}

TableStream::~TableStream() = default;

void TableStream::start()
{
    if (!m_client || m_started)
        return;
    m_started = true;
    m_changes->start();
    fetch();
}

void TableStream::end(const QString &message)
{
    // The first reason wins; later calls are ignored, so the final failure is reported once.
    if (m_ended)
        return;
    m_ended = true;
    m_changes->stop();
    Q_EMIT failed(message);
}

QCoro::Task<> TableStream::fetch()
{
    // Detached: guards `this` and catches everything.
    QPointer<TableStream> self(this);
    if (!m_client)
        co_return;
    Query query = m_client->from(m_table).select();
    // The query has to sort by the same column and direction as RowList, because replace() takes
    // its rows as they come.
    if (m_order)
        query.order(m_order->column, m_order->descending, true);
    try {
        json result = co_await query.execute();
        // The stream may have been deleted or ended during the wait, so `self` is tested before
        // any member is touched.
        if (!self || m_ended)
            co_return;
        m_list.replace(std::move(result));
        Q_EMIT rows(m_list.rows());
    } catch (const std::exception &e) {
        // Unlike a channel failure, a failed read ends the stream, including one made after a
        // rejoin.
        if (self)
            end(errorText(e));
    }
}
