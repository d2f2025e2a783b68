#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

class RealtimeChannel;
class SupabaseClient;

// The rows of a live table as the client holds them: replaced by a query's result, changed by the
// realtime feed's changes, kept in order. No I/O.
class RowList
{
public:
    struct Order {
        QString column;
        bool descending = true;
    };

    RowList(QStringList primaryKey, std::optional<Order> order);

    void replace(nlohmann::ordered_json rows);
    //! Applies one change (`type` INSERT, UPDATE or DELETE with `record` / `old_record`). False when it
    //! changed nothing (a DELETE of a row not held, a change that cannot be read).
    bool apply(const nlohmann::ordered_json &change);
    const nlohmann::ordered_json &rows() const { return m_rows; }

private:
    bool samePrimaryKey(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b) const;
    void sort();

    QStringList m_primaryKey;
    std::optional<Order> m_order;
    nlohmann::ordered_json m_rows = nlohmann::ordered_json::array();
};

// A table's changes as the realtime feed delivers them, without its rows: one channel on the client's
// realtime connection, which the service limits to the rows the signed-in user may read. Started by
// `start()`; deleting it leaves the channel.
class TableChanges : public QObject
{
    Q_OBJECT
public:
    TableChanges(SupabaseClient *client, QString table, QObject *parent = nullptr);
    ~TableChanges() override;

    //! Joins the channel, opening the connection when needed.
    void start();
    //! Leaves the channel; nothing more is emitted.
    void stop();
    //! The channel is joined and the connection answers its heartbeats: a change made now reaches us.
    bool isHealthy() const { return m_healthy; }

Q_SIGNALS:
    //! Each change of isHealthy(); emitted before the `joined` it comes with.
    void healthChanged(bool healthy);
    //! Each join: `again` for every join after the first, when changes made meanwhile went unseen.
    void joined(bool again);
    //! One change: the `data` object (type, table, record, old_record).
    void change(const nlohmann::ordered_json &data);
    //! The join was refused or timed out, the channel failed, or the connection was lost.
    void failed(const QString &message);
    //! The service closed the channel: nothing more comes (reported with a sentence to pass on).
    void ended(const QString &message);

private:
    void updateHealth();

    QPointer<SupabaseClient> m_client;
    QString m_table;
    QPointer<RealtimeChannel> m_channel;
    bool m_joinedBefore = false;
    bool m_stopped = false;
    bool m_healthy = false;
};

// A table followed live: the query's rows first, then the whole list again after every change. Started
// by `start()`; deleting it leaves the channel. Any failure (the query, the channel, the connection,
// and also the service closing the channel) is reported through `failed`; after a failed query or a
// closed channel nothing more comes.
class TableStream : public QObject
{
    Q_OBJECT
public:
    TableStream(SupabaseClient *client,
        QString table,
        QStringList primaryKey,
        std::optional<RowList::Order> order,
        QObject *parent = nullptr);
    ~TableStream() override;

    void start();

Q_SIGNALS:
    void rows(const nlohmann::ordered_json &rows);
    void failed(const QString &message);

private:
    QCoro::Task<> fetch();
    void end(const QString &message);

    QPointer<SupabaseClient> m_client;
    QString m_table;
    RowList m_list;
    std::optional<RowList::Order> m_order;
    TableChanges *m_changes = nullptr;
    bool m_started = false;
    bool m_ended = false;
};
