/*
 * Collects a table query or function call and renders it as a PostgREST request. The chained
 * methods only record the action, body and parameters and return the same object; nothing is sent
 * until execute hands a copy to the client's run, which calls request for the verb, path, query,
 * headers and body. A later write method replaces the action and body but keeps the parameters
 * already added.
 */
#include "backend/query.h"

#include "backend/client.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

QString filterText(const json &value)
{
    // Strings go in bare, without JSON quotes; other values use their JSON text, such as 5, true
    // or null.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

Query::Query(SupabaseClient *client, QString table)
    : m_client(client)
    , m_table(std::move(table))
{ }

Query Query::rpc(SupabaseClient *client, QString function, json args)
{
    Query q(client, std::move(function));
    q.m_action = Action::Rpc;
    // Null arguments become an empty object, so the call still sends {} as its body.
    q.m_body = args.is_null() ? json::object() : std::move(args);
    return q;
}

Query &Query::select(QString columns)
{
    // Blanks outside quotes mean nothing to the service; drop them as the official clients do.
    QString cleaned;
    bool quoted = false;
    for (const QChar c : columns) {
        // The quotes themselves are kept: id, "full name" becomes id,"full name".
        if (c == u'"')
            quoted = !quoted;
        if (c.isSpace() && !quoted)
            continue;
        cleaned += c;
    }
    m_columns = cleaned.isEmpty() ? u"*"_s : cleaned;
    // On a write, select() asks for the changed rows back. It has to follow insert(), update(),
    // upsert() or remove(), because it looks at the action set so far.
    if (m_action != Action::Select)
        m_returnRows = true;
    return *this;
}

Query &Query::filter(QString column, const char *op, json value)
{
    // filter("age", "gte", 18) is kept as age with gte.18. Values stay unencoded until request()
    // encodes them, so callers must not encode them first.
    m_params.append({ std::move(column), QString::fromLatin1(op) + u'.' + filterText(value) });
    return *this;
}

Query &Query::in(QString column, json values)
{
    QStringList items;
    for (const auto &v : values) {
        // Backslashes are doubled before quotes are escaped; the other way round, the backslash
        // added for a quote would be doubled too. The values "a,b" and 3 give in.("a,b",3).
        QString item = filterText(v);
        // Items with the list's own punctuation are quoted, with quotes and backslashes escaped.
        if (v.is_string() && item.contains(QRegularExpression(u"[,()\"\\\\ ]"_s)))
            item = u'"' + QString(item).replace(u"\\"_s, u"\\\\"_s).replace(u"\""_s, u"\\\""_s) + u'"';
        items << item;
    }
    m_params.append({ std::move(column), u"in.("_s + items.join(u',') + u')' });
    return *this;
}

Query &Query::order(QString column, bool descending, bool nullsLast)
{
    const QString term =
        column + (descending ? u".desc"_s : u".asc"_s) + (nullsLast ? u".nullslast"_s : u".nullsfirst"_s);
    // A further call extends the one order parameter, so earlier columns sort first:
    // a.asc.nullslast,b.desc.nullslast.
    for (auto &p : m_params) {
        if (p.first == u"order"_s) {
            p.second += u',' + term;
            return *this;
        }
    }
    m_params.append({ u"order"_s, term });
    return *this;
}

Query &Query::limit(int count)
{
    m_params.append({ u"limit"_s, QString::number(count) });
    return *this;
}

Query &Query::insert(json values)
{
    m_action = Action::Insert;
    m_body = std::move(values);
    return *this;
}

Query &Query::update(json changes)
{
    m_action = Action::Update;
    m_body = std::move(changes);
    return *this;
}

Query &Query::upsert(json values, QString onConflict)
{
    m_action = Action::Upsert;
    m_body = std::move(values);
    m_onConflict = std::move(onConflict);
    return *this;
}

Query &Query::remove()
{
    m_action = Action::Delete;
    m_body = nullptr;
    return *this;
}

Query::Request Query::request(const QString &schema) const
{
    Request r;
    QList<QPair<QString, QString>> params;
    QStringList prefer;
    const QByteArray profile = schema.toUtf8();
    switch (m_action) {
    case Action::Select:
        r.verb = "GET";
        params.append({ u"select"_s, m_columns });
        break;
    case Action::Insert:
    case Action::Upsert:
        r.verb = "POST";
        if (m_action == Action::Upsert)
            prefer << u"resolution=merge-duplicates"_s;
        if (!m_onConflict.isEmpty())
            params.append({ u"on_conflict"_s, m_onConflict });
        if (m_body.is_array()) {
            // Several rows: name the union of their keys, so a key missing from one row is null there.
            QStringList columns;
            // For [{"a":1},{"b":2}] this gives "a","b", each name once and in order of first
            // appearance. The quotes keep a key with a comma in one piece.
            for (const auto &row : m_body)
                for (auto it = row.begin(); row.is_object() && it != row.end(); ++it) {
                    const QString quoted = u'"' + QString::fromStdString(it.key()) + u'"';
                    if (!columns.contains(quoted))
                        columns << quoted;
                }
            params.prepend({ u"columns"_s, columns.join(u',') });
        }
        break;
    // Update and delete add no condition of their own; only the recorded parameters narrow the
    // rows they touch.
    case Action::Update:
        r.verb = "PATCH";
        break;
    case Action::Delete:
        r.verb = "DELETE";
        break;
    case Action::Rpc:
        r.verb = "POST";
        break;
    }
    // Without this preference the service answers a write with no rows, and run() then yields
    // null.
    if (m_action != Action::Select && m_action != Action::Rpc && m_returnRows) {
        prefer << u"return=representation"_s;
        params.append({ u"select"_s, m_columns });
    }
    params += m_params;

    r.path = m_action == Action::Rpc ? u"/rpc/"_s + m_table : u"/"_s + m_table;
    QStringList pairs;
    // Encoding key and value apart keeps a & or = inside a value from splitting the pair: a&b
    // becomes a%26b. The star is exempt, so select=* stays readable.
    for (const auto &[key, value] : params)
        pairs << QString::fromLatin1(QUrl::toPercentEncoding(key)) + u'='
                + QString::fromLatin1(QUrl::toPercentEncoding(value, "*"));
    r.query = pairs.join(u'&');

    // PostgREST reads the schema from Accept-Profile for a GET and from Content-Profile for the
    // other verbs used here.
    if (r.verb == "GET") {
        r.headers.append({ "Accept-Profile", profile });
    } else {
        r.headers.append({ "Content-Profile", profile });
        r.headers.append({ QByteArray("Content-Type"), QByteArray("application/json") });
    }
    if (!prefer.isEmpty())
        r.headers.append({ "Prefer", prefer.join(u',').toUtf8() });
    if (m_action != Action::Select && m_action != Action::Delete)
        r.body = QByteArray::fromStdString(m_body.dump());
    return r;
}

QCoro::Task<json> Query::execute() const
{
    // This is a plain function and not a coroutine, so the error is thrown at the call itself, not
    // when the task is awaited.
    if (!m_client)
        throw PostgrestError(u"The backend client is gone."_s, 0);
    // run takes the query by value, so a temporary at the end of a call chain may go before the
    // task finishes.
    return m_client->run(*this);
}
