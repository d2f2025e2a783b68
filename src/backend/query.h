#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

class SupabaseClient;

// A table query or database function call, built step by step and then run with `execute()`:
//
//     auto query = db->from(u"senders"_s).select().order(u"position"_s, true, true);
//     const auto rows = co_await query.execute();
//
// Building is pure (see `request()`), so the wire form can be checked without a server.
class Query
{
public:
    enum class Action { Select, Insert, Update, Upsert, Delete, Rpc };

    // What goes on the wire: verb, path below the REST root, query string and extra headers.
    struct Request {
        QByteArray verb;
        QString path;
        QString query; // already percent-encoded
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
    };

    Query(SupabaseClient *client, QString table);
    static Query rpc(SupabaseClient *client, QString function, nlohmann::ordered_json args);

    //! Reads the columns (default all). After insert, update, upsert or delete: also return the rows.
    Query &select(QString columns = QStringLiteral("*"));
    Query &eq(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "eq", std::move(value));
    }
    Query &neq(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "neq", std::move(value));
    }
    Query &gt(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "gt", std::move(value));
    }
    Query &gte(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "gte", std::move(value));
    }
    Query &lt(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "lt", std::move(value));
    }
    Query &lte(QString column, nlohmann::ordered_json value)
    {
        return filter(std::move(column), "lte", std::move(value));
    }
    Query &isNull(QString column) { return filter(std::move(column), "is", nullptr); }
    Query &in(QString column, nlohmann::ordered_json values);
    Query &order(QString column, bool descending = true, bool nullsLast = true);
    Query &limit(int count);

    Query &insert(nlohmann::ordered_json values);
    Query &update(nlohmann::ordered_json changes);
    //! Insert, merging rows that clash with existing ones on the primary key (or on `onConflict`).
    Query &upsert(nlohmann::ordered_json values, QString onConflict = {});
    Query &remove();

    Action action() const { return m_action; }
    QString table() const { return m_table; }
    Request request(const QString &schema = QStringLiteral("public")) const;

    //! Runs the query on the client it came from. A select (and a write with `select()`) yields the
    //! array of rows, an RPC what the function returned, a plain write null. Throws PostgrestError
    //! (also for a reply that cannot be read), HttpTimeout, or an AuthError when the session needed
    //! refreshing and could not be. The query is copied: it need not outlive the call.
    QCoro::Task<nlohmann::ordered_json> execute() const;

private:
    Query &filter(QString column, const char *op, nlohmann::ordered_json value);

    QPointer<SupabaseClient> m_client;
    QString m_table;
    Action m_action = Action::Select;
    bool m_returnRows = false;
    QString m_columns = QStringLiteral("*");
    QList<QPair<QString, QString>> m_params; // filters, order, limit, in their order
    QString m_onConflict;
    nlohmann::ordered_json m_body;
};

//! A value's text form in a filter: strings as they are, numbers and booleans as JSON writes them.
QString filterText(const nlohmann::ordered_json &value);
