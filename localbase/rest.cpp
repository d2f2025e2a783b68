/*
 * Serves table reads, writes and function calls over HTTP by building SQL and having PostgreSQL
 * produce the JSON. handleRest refuses bad credentials, takes a pooled connection and picks a
 * handler by path and method. The handlers look up the table or function, gather values in a
 * Binder, then call beginAs, run the statement and commit. Catalogue lookups come before beginAs,
 * outside the caller's transaction. Errors are thrown as RestError or DbError, and handleRest
 * rolls back and turns them into responses. The two catalogue caches are shared between requests
 * under one mutex.
 */
#include "rest.h"

#include "json_input.h"
#include "rest_query.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <map>
#include <optional>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

HttpResponse errorResponse(const RestError &e)
{
    json body;
    body["code"] = e.code.toStdString();
    // Absent details and hints are sent as JSON null, so the four keys are present in every error
    // body.
    body["details"] = e.details ? json(e.details->toStdString()) : json(nullptr);
    body["hint"] = e.hint ? json(e.hint->toStdString()) : json(nullptr);
    body["message"] = e.message.toStdString();
    auto response = HttpResponse::json(e.status, QByteArray::fromStdString(body.dump()));
    if (e.status == 401)
        response.with("WWW-Authenticate", "Bearer");
    return response;
}

// A lost connection is tested first and gives 503 whatever the SQLSTATE. Otherwise the database's
// own code and message go to the client, and an empty detail or hint becomes null.
HttpResponse dbErrorResponse(const DbError &e, const Caller &caller)
{
    if (e.connectionLost())
        return errorResponse({ 503, "PGRST001", "Database client error. Retrying the connection." });
    RestError r{ statusForSqlState(e.sqlstate, caller), e.sqlstate, e.message };
    if (!e.detail.isEmpty())
        r.details = e.detail;
    if (!e.hint.isEmpty())
        r.hint = e.hint;
    return errorResponse(r);
}

// Both lists follow the column order of the table, not that of the key's index. A view has no
// primary key, so an upsert into one must name on_conflict.
struct TableInfo {
    QStringList columns;
    QStringList primaryKey;
    QHash<QString, QByteArray> defaults; // column -> its DEFAULT expression, from the catalogue
};

// An unnamed parameter has an empty name. The type goes into the call as a cast, so it must be
// text PostgreSQL accepts as a type name.
struct Argument {
    QString name;
    QByteArray type; // format_type of the parameter
    bool hasDefault = false;
};

// One overload of a function. returnsComposite also covers functions returning `record`, and
// isVolatile decides whether a POST call gets a read-write transaction.
struct FunctionInfo {
    QList<Argument> args;
    bool returnsSet = false;
    bool returnsVoid = false;
    bool returnsComposite = false;
    bool isVolatile = true;
};

// Definitions read from the catalogue once. Only hits are kept, so a table created later is found.
QMutex cacheMutex;
// The keys are bare names because both catalogue queries look only in schema public.
std::map<QString, TableInfo> tableCache;
std::map<QString, QList<FunctionInfo>> functionCache;

// The lock is not held during the query, so two threads may both miss and read the same table; the
// later one then overwrites the entry. The result is a copy and stays valid without the lock.
std::optional<TableInfo> tableInfo(Db &db, const QString &table)
{
    {
        QMutexLocker lock(&cacheMutex);
        if (auto it = tableCache.find(table); it != tableCache.end())
            return it->second;
    }
    // Gives one row per live column. The left joins keep columns that have no default and tables
    // that have no primary key, and attnum > 0 leaves out system columns such as ctid.
    const Rows rows = db.exec(R"(
        select a.attname,
               coalesce(a.attnum = any (i.indkey), false),
               pg_get_expr(d.adbin, d.adrelid)
          from pg_class c
          join pg_namespace n on n.oid = c.relnamespace
          join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
          left join pg_index i on i.indrelid = c.oid and i.indisprimary
          left join pg_attrdef d on d.adrelid = c.oid and d.adnum = a.attnum
         where n.nspname = 'public' and c.relname = $1 and c.relkind in ('r', 'v', 'm', 'f', 'p')
         order by a.attnum)",
        { table.toUtf8() });
    if (rows.count() == 0)
        return std::nullopt;
    TableInfo info;
    for (int i = 0; i < rows.count(); ++i) {
        info.columns.append(rows.text(i, 0));
        if (rows.value(i, 1) == "t")
            info.primaryKey.append(rows.text(i, 0));
        if (!rows.isNull(i, 2))
            info.defaults.insert(rows.text(i, 0), rows.value(i, 2));
    }
    QMutexLocker lock(&cacheMutex);
    tableCache[table] = info;
    return info;
}

// Returns all overloads of the name, or an empty list when there is none. It locks in two short
// steps like tableInfo.
QList<FunctionInfo> functionInfo(Db &db, const QString &name)
{
    {
        QMutexLocker lock(&cacheMutex);
        if (auto it = functionCache.find(name); it != functionCache.end())
            return it->second;
    }
    // proargtypes counts from 0 and proargnames from 1, hence the i - 1 for the type. The
    // parameters arrive as one JSON array of [name, type] pairs, in declaration order.
    const Rows rows = db.exec(R"(
        select p.oid, p.proretset, p.prorettype = 'void'::regtype,
               t.typtype = 'c' or p.prorettype = 'record'::regtype, p.provolatile = 'v', p.pronargdefaults,
               coalesce((select json_agg(json_build_array(coalesce(p.proargnames[k.i], ''),
                                                          format_type(p.proargtypes[k.i - 1], null)) order by k.i)
                           from generate_series(1, p.pronargs) as k(i)), '[]')::text
          from pg_proc p
          join pg_namespace n on n.oid = p.pronamespace
          join pg_type t on t.oid = p.prorettype
         where n.nspname = 'public' and p.proname = $1 and p.prokind = 'f')",
        { name.toUtf8() });
    QList<FunctionInfo> found;
    for (int i = 0; i < rows.count(); ++i) {
        FunctionInfo f;
        f.returnsSet = rows.value(i, 1) == "t";
        f.returnsVoid = rows.value(i, 2) == "t";
        f.returnsComposite = rows.value(i, 3) == "t";
        f.isVolatile = rows.value(i, 4) == "t";
        const int defaults = rows.value(i, 5).toInt();
        const json args = json::parse(rows.value(i, 6).toStdString());
        for (size_t k = 0; k < args.size(); ++k) {
            Argument a{ QString::fromStdString(args[k][0].get<std::string>()),
                QByteArray::fromStdString(args[k][1].get<std::string>()) };
            // PostgreSQL allows defaults only on the last input parameters, so the count is
            // enough. With three parameters and one default, only k = 2 reaches 3 - 1.
            a.hasDefault = int(k) >= int(args.size()) - defaults;
            f.args.append(a);
        }
        found.append(f);
    }
    if (!found.isEmpty()) {
        QMutexLocker lock(&cacheMutex);
        functionCache[name] = found;
    }
    return found;
}

// The Prefer header as a comma list of key=value preferences.
struct Preferences {
    QString ret; // minimal, representation, headers-only
    QString resolution; // merge-duplicates, ignore-duplicates
    QString missing;
    QString count;
};

// Unknown keys are skipped, and when a key is repeated the last value wins.
Preferences preferences(const HttpRequest &request)
{
    Preferences p;
    const QString header = QString::fromUtf8(request.header("prefer"));
    for (const QString &item : header.split(u',', Qt::SkipEmptyParts)) {
        const QString pref = item.trimmed();
        const qsizetype eq = pref.indexOf(u'=');
        // Without an equals sign eq is -1, and left(-1) returns the whole item, so a bare "return"
        // is a key with an empty value.
        const QString key = pref.left(eq);
        const QString value = eq < 0 ? QString() : pref.mid(eq + 1).trimmed();
        if (key == u"return"_s)
            p.ret = value;
        else if (key == u"resolution"_s)
            p.resolution = value;
        else if (key == u"missing"_s)
            p.missing = value;
        else if (key == u"count"_s)
            p.count = value;
    }
    return p;
}

// Nullopt means the parameter was not given. Zero is accepted; a negative number or other text
// throws a 400.
std::optional<qint64> numberParam(const HttpRequest &request, const QString &name)
{
    if (!request.hasQuery(name))
        return std::nullopt;
    bool ok = false;
    const qint64 n = request.queryValue(name).toLongLong(&ok);
    if (!ok || n < 0)
        throw RestError{ 400, "PGRST100", "\"failed to parse " + name.toUtf8() + "\"", {} };
    return n;
}

// Query parameters that steer the request itself, so they are not read as column filters or
// function arguments.
const QStringList reservedParams{ u"select"_s, u"order"_s, u"limit"_s, u"offset"_s, u"columns"_s, u"on_conflict"_s };

// WHERE clause from every non-reserved query parameter (skipping `skip`, a function's arguments).
QByteArray whereSql(const HttpRequest &request, const QByteArray &alias, Binder &binder, const QStringList &skip = {})
{
    QByteArrayList conditions;
    for (const auto &[name, value] : request.query) {
        if (reservedParams.contains(name) || skip.contains(name))
            continue;
        // Refused outright, since these names would otherwise be read as columns called "or" and
        // "and".
        if (name == u"or"_s || name == u"and"_s)
            throw RestError{ 400, "PGRST100", "Logical filters are not supported here", {} };
        conditions.append(filterSql(name, value, alias, binder));
    }
    // With no filter the result is an empty string, not a clause that is true for every row:
    // update and remove test for it to refuse a change without a condition.
    return conditions.isEmpty() ? QByteArray() : " where " + conditions.join(" and ");
}

QByteArray limitSql(const HttpRequest &request)
{
    QByteArray sql;
    if (const auto limit = numberParam(request, u"limit"_s))
        sql += " limit " + QByteArray::number(*limit);
    if (const auto offset = numberParam(request, u"offset"_s))
        sql += " offset " + QByteArray::number(*offset);
    return sql;
}

// A substring test, so it also matches when the type is one of several in the header or carries
// parameters.
bool wantsObject(const HttpRequest &request)
{
    return request.header("accept").contains("application/vnd.pgrst.object+json");
}

// The reply for rows produced as (count, json array, first element).
HttpResponse rowsResponse(const Rows &rows, int status, const HttpRequest &request, qint64 offset)
{
    // The aggregate queries yield exactly one row even when nothing matched, so row 0 exists and a
    // count of 0 is read from it.
    const qint64 n = rows.value(0, 0).toLongLong();
    if (wantsObject(request)) {
        if (n != 1)
            return errorResponse({ 406,
                "PGRST116",
                "JSON object requested, multiple (or no) rows returned",
                "The result contains " + QByteArray::number(n) + " rows" });
        return HttpResponse::json(status, rows.value(0, 2));
    }
    auto response = HttpResponse::json(status, rows.value(0, 1));
    response.with("Content-Range",
        n == 0 ? QByteArray("*/*") : QByteArray::number(offset) + '-' + QByteArray::number(offset + n - 1) + "/*");
    return response;
}

// The opening half of a statement: the caller appends its query and then ") as _s". The columns
// are the ones rowsResponse reads by position. json_agg over no rows is null, which coalesce turns
// into an empty array.
const QByteArray aggregate = "select count(*), coalesce(json_agg(_s), '[]')::text, (json_agg(_s) -> 0)::text from (";

TableInfo requireTable(Db &db, const QString &table)
{
    auto info = tableInfo(db, table);
    if (!info)
        throw RestError{
            404, "PGRST205", "Could not find the table 'public." + table.toUtf8() + "' in the schema cache", {}
        };
    return *info;
}

QByteArray tableName(const QString &table)
{
    return "\"public\"." + quoteIdent(table);
}

// `allowEmpty` makes a blank body count as {}, which is how a function without arguments can be
// called by POST with no body.
json parseBody(const HttpRequest &request, bool allowEmpty)
{
    if (request.body.trimmed().isEmpty()) {
        if (allowEmpty)
            return json::object();
        throw RestError{ 400, "PGRST102", "Empty or invalid json", {} };
    }
    JsonInput result;
    json body = parseJsonInput(std::string_view(request.body.constData(), size_t(request.body.size())), &result);
    // Tested before is_discarded so that excessive nesting gets its own message instead of the
    // general one.
    if (result == JsonInput::TooDeep)
        throw RestError{
            400, "PGRST102", "JSON is nested too deeply", "at most " + QByteArray::number(maxJsonDepth) + " levels"
        };
    if (body.is_discarded())
        throw RestError{ 400, "PGRST102", "Empty or invalid json", {} };
    return body;
}

// Columns named in `columns=` or, without it, every key of the body in order of first appearance.
QStringList payloadColumns(const HttpRequest &request, const json &rows, const TableInfo &table, const QString &name)
{
    QStringList columns;
    // With `columns=` the rows are not looked at, so keys outside the list are left out of the
    // statement without an error.
    if (request.hasQuery(u"columns"_s)) {
        for (const QString &c : splitTopLevel(request.queryValue(u"columns"_s)))
            columns.append(unquote(c));
    } else {
        // [{"a":1},{"b":2,"a":3}] gives a, b. The rows need not have the same keys, but each must
        // be an object.
        for (const auto &row : rows) {
            if (!row.is_object())
                throw RestError{ 400, "PGRST102", "All object keys must match", {} };
            for (const auto &item : row.items()) {
                const QString key = QString::fromStdString(item.key());
                if (!columns.contains(key))
                    columns.append(key);
            }
        }
    }
    // Runs for both sources, so the callers build their column lists only from names the table
    // has.
    for (const QString &c : columns)
        if (!table.columns.contains(c))
            throw RestError{ 400,
                "PGRST204",
                "Could not find the '" + c.toUtf8() + "' column of '" + name.toUtf8() + "' in the schema cache",
                {} };
    return columns;
}

HttpResponse read(Db &db, const HttpRequest &request, const QString &table, const Caller &caller)
{
    const TableInfo info = requireTable(db, table);
    Binder binder;
    const QByteArray alias = quoteIdent(table);
    // Limit and offset are inside the inner query, so the count and array around it cover one
    // page, not all matches.
    QByteArray inner = "select " + selectList(request.queryValue(u"select"_s), alias, nullptr) + " from "
        + tableName(table) + " as " + alias + whereSql(request, alias, binder)
        + orderSql(request.queryValue(u"order"_s), alias) + limitSql(request);
    // The transaction is read-only, so a write attempted by a function behind a view fails with
    // 25006, which becomes a 405.
    beginAs(db, caller, request.method, request.path, true);
    const Rows rows = db.exec(aggregate + inner + ") as _s", binder.params);
    std::optional<qint64> total;
    if (preferences(request).count == u"exact"_s) {
        // The count is a statement of its own with placeholders starting again at $1, so it needs
        // a fresh Binder. It uses the same filters without limit or offset. Under read committed
        // it has its own snapshot and may see rows committed since the page was read.
        Binder countBinder;
        const QByteArray where = whereSql(request, alias, countBinder);
        total = db.exec("select count(*) from " + tableName(table) + " as " + alias + where, countBinder.params)
                    .value(0, 0)
                    .toLongLong();
    }
    db.exec("commit");
    const qint64 offset = numberParam(request, u"offset"_s).value_or(0);
    auto response = rowsResponse(rows, 200, request, offset);
    if (total) {
        const qint64 n = rows.value(0, 0).toLongLong();
        for (auto &h : response.headers)
            if (h.first == "Content-Range")
                h.second =
                    (n == 0 ? QByteArray("*") : QByteArray::number(offset) + '-' + QByteArray::number(offset + n - 1))
                    + '/' + QByteArray::number(*total);
        // Object requests keep their status, which may be the 406 that rowsResponse set.
        if (n < *total && !wantsObject(request))
            response.status = 206;
    }
    // The query has run in full, so the headers are those of a GET and only the body is dropped.
    if (request.method == "HEAD")
        response.body.clear();
    return response;
}

// Builds one statement for all rows, so either all of them are stored or none. An upsert appends
// an on conflict clause, and the reply is 201, or 200 when a merge only changed existing rows.
HttpResponse insert(Db &db, const HttpRequest &request, const QString &table, const Caller &caller)
{
    const TableInfo info = requireTable(db, table);
    json body = parseBody(request, false);
    // A single object is treated as an array of one, so the code below handles one shape.
    if (body.is_object())
        body = json::array({ body });
    if (!body.is_array())
        throw RestError{ 400, "PGRST102", "Empty or invalid json", {} };
    const Preferences prefs = preferences(request);
    const QStringList columns = payloadColumns(request, body, info, table);
    Binder binder;
    // The whole body is a single parameter that PostgreSQL unpacks and converts to the column
    // types; only quoted column names become part of the SQL text.
    const QByteArray payload = binder.bindBytes(QByteArray::fromStdString(body.dump()));
    QByteArrayList quoted;
    for (const QString &c : columns)
        quoted.append(quoteIdent(c));
    const QByteArray target = tableName(table);
    // Columns no row mentions are left out of the list and take their defaults. A column some rows
    // mention is null in the others: [{"a":1},{"b":2}] stores b as null in the first row.
    QByteArray sql = "insert into " + target + " as " + quoteIdent(table) + " (" + quoted.join(", ") + ") select "
        + quoted.join(", ") + " from json_populate_recordset(null::" + target + ", " + payload + "::json)";
    if (prefs.missing == u"default"_s && !columns.isEmpty()) {
        // A key missing from a row takes the column's default rather than null.
        QByteArrayList values;
        for (const QString &c : columns) {
            // The `?` operator tests whether the key is present, not its value, so an explicit
            // null in a row stays null instead of becoming the default.
            const QByteArray key = binder.bind(c);
            // The default is the expression from the catalogue, placed in the SQL as text. It is
            // evaluated for each row that needs it, so a sequence gives each such row its own
            // number.
            const QByteArray fallback = info.defaults.contains(c) ? info.defaults.value(c) : QByteArray("null");
            values.append(
                "case when _e.doc::jsonb ? " + key + " then _p." + quoteIdent(c) + " else " + fallback + " end");
        }
        // Each array element becomes a row of _e, and the lateral call turns it into a typed
        // record _p beside it. That keeps the original document at hand for the key test.
        sql = "insert into " + target + " as " + quoteIdent(table) + " (" + quoted.join(", ") + ") select "
            + values.join(", ") + " from json_array_elements(" + payload
            + "::json) as _e(doc), lateral json_populate_record(null::" + target + ", _e.doc) as _p";
    }
    // For a body such as [{}, {}] an empty column list in parentheses would be a syntax error. A
    // select without columns still gives one row per element, each filled with defaults.
    if (columns.isEmpty())
        sql = "insert into " + target + " as " + quoteIdent(table)
            + " select from json_populate_recordset(null::" + target + ", " + payload + "::json)";
    // Any resolution value turns the insert into an upsert; only ignore-duplicates is told apart
    // below, and other values merge.
    const bool upsert = !prefs.resolution.isEmpty();
    if (upsert) {
        QStringList conflict;
        if (request.hasQuery(u"on_conflict"_s)) {
            for (const QString &c : splitTopLevel(request.queryValue(u"on_conflict"_s)))
                conflict.append(unquote(c));
        } else {
            conflict = info.primaryKey;
        }
        QByteArrayList conflictQuoted;
        for (const QString &c : conflict)
            conflictQuoted.append(quoteIdent(c));
        if (conflictQuoted.isEmpty())
            throw RestError{ 400, "PGRST100", "There is no primary key to find duplicates by; name on_conflict", {} };
        sql += " on conflict (" + conflictQuoted.join(", ") + ")";
        // Without columns there is nothing to set, and an empty set list would not parse, so
        // duplicates are skipped then too.
        if (prefs.resolution == u"ignore-duplicates"_s || quoted.isEmpty()) {
            sql += " do nothing";
        } else {
            QByteArrayList sets;
            // `excluded` is the row proposed for insertion, so the stored row takes the new
            // values.
            for (const QByteArray &c : quoted)
                sets.append(c + " = excluded." + c);
            sql += " do update set " + sets.join(", ");
        }
    }
    const bool representation = prefs.ret == u"representation"_s;
    beginAs(db, caller, request.method, request.path, false);
    if (!representation && !upsert) {
        // No RETURNING: a plain insert needs no SELECT policy on the new rows.
        db.exec(sql, binder.params);
        db.exec("commit");
        return HttpResponse{ 201, {}, {} };
    }
    // xmax is 0 on a freshly inserted row and non-zero on one that on conflict do update has
    // changed, which tells the two apart. Rows skipped by do nothing are not returned at all.
    sql += " returning " + quoteIdent(table) + ".*, (" + quoteIdent(table) + ".xmax = 0) as _lb_inserted";
    const QByteArray select = representation ? selectList(request.queryValue(u"select"_s), "_r", &info.columns) : "1";
    // The insert runs once although _r is read several times. The first three columns are in the
    // order rowsResponse expects, and the fourth counts the new rows. Without representation _s
    // selects a constant, since only the counts are used.
    const Rows rows = db.exec("with _r as (" + sql + "), _s as (select " + select
            + " from _r) select (select count(*) from _r), (select coalesce(json_agg(_s), '[]')::text from _s), "
              "(select (json_agg(_s) -> 0)::text from _s), (select count(*) filter (where _lb_inserted) from _r)",
        binder.params);
    db.exec("commit");
    const bool anyInserted = rows.value(0, 3).toLongLong() > 0;
    // Three rows merged and none inserted give 200. One new row among them gives 201, and so does
    // an upsert that touched no row.
    const int status =
        upsert && prefs.resolution == u"merge-duplicates"_s && !anyInserted && rows.value(0, 0) != "0" ? 200 : 201;
    HttpResponse response;
    if (representation)
        response = rowsResponse(rows, status, request, 0);
    else
        response.status = status;
    QByteArrayList applied;
    if (upsert)
        applied.append("resolution=" + prefs.resolution.toUtf8());
    if (representation)
        applied.append("return=representation");
    if (!applied.isEmpty())
        response.with("Preference-Applied", applied.join(", "));
    return response;
}

// Runs an update or delete statement (ending in "returning ...") as the caller: 204 without a body, or
// the changed rows when the client asked for them.
HttpResponse runChange(Db &db,
    const HttpRequest &request,
    const Caller &caller,
    const TableInfo &info,
    const QByteArray &sql,
    const Binder &binder,
    bool representation)
{
    beginAs(db, caller, request.method, request.path, false);
    if (!representation) {
        // The rows the statement returns are dropped here, and the reply is 204 even when no row
        // matched.
        db.exec(sql, binder.params);
        db.exec("commit");
        return HttpResponse{ 204, {}, {} };
    }
    // The change is wrapped as _r so that `select` can shape the returned rows before they are
    // aggregated.
    const Rows result = db.exec("with _r as (" + sql + ") " + aggregate + "select "
            + selectList(request.queryValue(u"select"_s), "_r", &info.columns) + " from _r) as _s",
        binder.params);
    db.exec("commit");
    return rowsResponse(result, 200, request, 0).with("Preference-Applied", "return=representation");
}

// Sets the same values on every row the filters match. The filters and columns are checked before
// beginAs, so a refused request opens no transaction.
HttpResponse update(Db &db, const HttpRequest &request, const QString &table, const Caller &caller)
{
    const TableInfo info = requireTable(db, table);
    const json body = parseBody(request, true);
    if (!body.is_object())
        throw RestError{ 400, "PGRST102", "Empty or invalid json", {} };
    const Preferences prefs = preferences(request);
    const bool representation = prefs.ret == u"representation"_s;
    Binder binder;
    const QByteArray payload = binder.bindBytes(QByteArray::fromStdString(body.dump()));
    const QByteArray where = whereSql(request, quoteIdent(table), binder);
    // Reserved parameters do not count as filters, so a PATCH with only `limit` is refused too.
    if (where.isEmpty())
        throw RestError{ 400, "21000", "UPDATE requires a WHERE clause", {} };
    // payloadColumns walks an array of rows, so the single object is wrapped for it.
    const json rows = json::array({ body });
    const QStringList columns = payloadColumns(request, rows, info, table);
    // An empty body leaves nothing to set, and "set" with no list would not parse. The answer is
    // the one for a change that touched no rows.
    if (columns.isEmpty()) {
        if (representation)
            return HttpResponse::json(200, "[]");
        return HttpResponse{ 204, {}, {} };
    }
    QByteArrayList sets;
    for (const QString &c : columns)
        sets.append(quoteIdent(c) + " = _b." + quoteIdent(c));
    const QByteArray target = tableName(table);
    // _b is a single row holding the body, joined to each matching row. The filters are built with
    // the table's alias, because _b has the same column names and bare ones would be ambiguous.
    const QByteArray sql = "update " + target + " as " + quoteIdent(table) + " set " + sets.join(", ")
        + " from json_populate_record(null::" + target + ", " + payload + "::json) as _b" + where + " returning "
        + quoteIdent(table) + ".*";
    return runChange(db, request, caller, info, sql, binder, representation);
}

HttpResponse remove(Db &db, const HttpRequest &request, const QString &table, const Caller &caller)
{
    const TableInfo info = requireTable(db, table);
    const bool representation = preferences(request).ret == u"representation"_s;
    Binder binder;
    const QByteArray where = whereSql(request, quoteIdent(table), binder);
    // As in update, the filter must come from a parameter outside reservedParams.
    if (where.isEmpty())
        throw RestError{ 400, "21000", "DELETE requires a WHERE clause", {} };
    const QByteArray sql = "delete from " + tableName(table) + " as " + quoteIdent(table) + where + " returning "
        + quoteIdent(table) + ".*";
    return runChange(db, request, caller, info, sql, binder, representation);
}

// A JSON argument as the text PostgreSQL reads for its parameter type.
Param argumentText(const json &value)
{
    // A JSON null becomes SQL NULL, not the text "null".
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return QByteArray::fromStdString(value.get<std::string>());
    // Numbers, booleans, arrays and objects go as their JSON text: 5 is "5" and {"a":1} stays as
    // written. Strings were handled above because dump would put quotes around them.
    return QByteArray::fromStdString(value.dump());
}

// Picks an overload by the names of the given arguments and calls it with named notation. The
// result takes one of three shapes: nothing for void, an array for a set, or a single value.
HttpResponse callFunction(Db &db, const HttpRequest &request, const QString &name, const Caller &caller)
{
    const bool get = request.method == "GET" || request.method == "HEAD";
    std::map<QString, json> given;
    if (get) {
        for (const auto &[key, value] : request.query)
            if (!reservedParams.contains(key))
                given[key] = value.toStdString();
    } else {
        const json body = parseBody(request, true);
        if (body.is_object())
            for (const auto &item : body.items())
                given[QString::fromStdString(item.key())] = item.value();
    }
    const QList<FunctionInfo> candidates = functionInfo(db, name);
    const FunctionInfo *chosen = nullptr;
    // An overload fits when each parameter without a default is given and, for POST, each given
    // key is a parameter. For f(a, b default 1), {"a"} fits and {"b"} does not. An extra key c
    // rules it out for POST, while GET keeps it as a filter. The first fit is taken.
    for (const FunctionInfo &f : candidates) {
        bool fits = true;
        for (const auto &[key, value] : given) {
            if (get && !std::any_of(f.args.begin(), f.args.end(), [&](const Argument &a) {
                    return a.name == key;
                }))
                continue; // a filter on the result, not an argument
            if (!std::any_of(f.args.begin(), f.args.end(), [&](const Argument &a) {
                    return a.name == key;
                }))
                fits = false;
        }
        for (const Argument &a : f.args)
            if (!a.hasDefault && !given.count(a.name))
                fits = false;
        if (fits) {
            // Points into `candidates`, which must therefore stay unchanged for the rest of the
            // function.
            chosen = &f;
            break;
        }
    }
    if (!chosen) {
        QStringList keys;
        for (const auto &item : given)
            keys.append(item.first);
        throw RestError{ 404,
            "PGRST202",
            "Could not find the function public." + name.toUtf8() + "(" + keys.join(u", "_s).toUtf8()
                + ") in the schema cache",
            "Searched for the function public." + name.toUtf8() + " with parameters " + keys.join(u", "_s).toUtf8()
                + " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache." };
    }
    Binder binder;
    QByteArrayList args;
    QStringList argNames;
    for (const Argument &a : chosen->args) {
        auto it = given.find(a.name);
        // A missing argument has a default, or the overload would not have fitted. Named notation
        // lets PostgreSQL fill it in even between given ones.
        if (it == given.end())
            continue;
        // Remembered so that whereSql does not also read these query parameters as filters on the
        // result.
        argNames.append(a.name);
        const Param value = argumentText(it->second);
        binder.params.push_back(value);
        // The value was pushed just before, so the size is its own placeholder number: the first
        // argument is $1. The cast to the declared type steers PostgreSQL to the chosen overload.
        args.append(quoteIdent(a.name) + " => $" + QByteArray::number(binder.params.size()) + "::" + a.type);
    }
    const QByteArray call = "\"public\"." + quoteIdent(name) + "(" + args.join(", ") + ")";
    // GET and functions not declared volatile run read-only. A function that writes when called by
    // GET fails with 25006, which becomes a 405.
    const bool readOnly = get || !chosen->isVolatile;
    HttpResponse response;
    if (chosen->returnsVoid) {
        beginAs(db, caller, request.method, request.path, readOnly);
        db.exec("select " + call, binder.params);
        db.exec("commit");
        return HttpResponse{ 204, {}, {} };
    }
    if (chosen->returnsSet) {
        // A set of rows can be selected from, filtered and ordered by column; a set of plain
        // values has no columns of its own, so only limit and offset apply. Filter values are
        // added after the arguments in the same Binder, which keeps the numbering in step.
        const QByteArray inner = chosen->returnsComposite
            ? "select " + selectList(request.queryValue(u"select"_s), "_t", nullptr) + " from " + call + " as _t"
                + whereSql(request, "_t", binder, argNames) + orderSql(request.queryValue(u"order"_s), "_t")
                + limitSql(request)
            : "select _t from " + call + " as _t" + limitSql(request);
        beginAs(db, caller, request.method, request.path, readOnly);
        // For plain values _t is the single column of _s. Aggregating _s._t gives [1,2], where
        // aggregating the row would give [{"_t":1},{"_t":2}].
        const Rows rows = db.exec(chosen->returnsComposite ? aggregate + inner + ") as _s"
                                                           : "select count(*), coalesce(json_agg(_s._t), '[]')::text, "
                                                             "(json_agg(_s._t) -> 0)::text from ("
                    + inner + ") as _s",
            binder.params);
        db.exec("commit");
        return rowsResponse(rows, 200, request, numberParam(request, u"offset"_s).value_or(0));
    }
    beginAs(db, caller, request.method, request.path, readOnly);
    // A composite result is called in the from clause so that its fields become the keys of one
    // object; a scalar is converted directly.
    const Rows rows = db.exec(chosen->returnsComposite ? "select row_to_json(_t)::text from " + call + " as _t"
                                                       : "select to_json(" + call + ")::text",
        binder.params);
    db.exec("commit");
    return HttpResponse::json(200, rows.count() ? rows.value(0, 0) : QByteArray("null"));
}

} // namespace

// The order matters: exact codes come before the class list. 25006 must give 405 before class 25
// gives 500, and P0001 must give 400 before class P0 does the same. Codes matched nowhere end as
// 400.
int statusForSqlState(const QByteArray &s, const Caller &caller)
{
    // Insufficient privilege: for the anon role signing in may help, so it is 401, while a caller
    // with another role gets 403.
    if (s == "42501")
        return caller.role == "anon" ? 401 : 403;
    // Lets SQL code choose the status: raising SQLSTATE PT418 answers 418. Letters after PT
    // convert to 0, fail the range test and end at 400.
    if (s.startsWith("PT") && s.size() == 5) {
        const int status = s.mid(2).toInt();
        if (status >= 100 && status < 600)
            return status;
    }
    // Foreign key and unique violations: the request conflicts with rows already stored.
    if (s == "23503" || s == "23505")
        return 409;
    if (s == "25006")
        return 405;
    if (s == "42883" || s == "42P01")
        return 404;
    if (s == "P0001" || s == "21000")
        return 400;
    // Connection failures and exhausted resources are temporary, hence 503; 53400 is a configured
    // limit being exceeded and gives 500.
    if (s.startsWith("08") || s.startsWith("53"))
        return s == "53400" ? 500 : 503;
    if (s.startsWith("0L") || s.startsWith("0P") || s.startsWith("28"))
        return 403;
    static const QByteArrayList serverClasses{
        "09", "25", "2D", "38", "39", "3B", "40", "54", "55", "57", "58", "F0", "HV", "P0", "XX"
    };
    if (s == "42P17" || serverClasses.contains(s.left(2)))
        return 500;
    return 400;
}

// Opens the transaction a request runs in and takes on the caller's role. Whoever calls it must
// run the statement next and then commit; on an exception handleRest rolls back.
void beginAs(Db &db, const Caller &caller, const QByteArray &method, const QString &path, bool readOnly)
{
    // Sent together with the request's statement, in one round trip.
    db.defer(readOnly ? "begin isolation level read committed read only" : "begin");
    // The `true` makes each setting local to the transaction, so commit or rollback also takes the
    // role and claims off the pooled connection. Row policies can read the claims through
    // current_setting.
    db.defer("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
             "set_config('request.method', $3, true), set_config('request.path', $4, true), "
             "set_config('search_path', 'public, extensions', true)",
        { caller.role, QByteArray::fromStdString(caller.claims.dump()), method, path.toUtf8() });
}

// The credential and schema checks come first, so a request they refuse does not occupy a pooled
// connection.
HttpResponse handleRest(const HttpRequest &request, const QString &subpath, const Caller &caller, DbPool &pool)
{
    if (caller.problem == Caller::NoApiKey || caller.problem == Caller::BadApiKey)
        return apiKeyRefusal(caller);
    if (caller.problem == Caller::ExpiredToken)
        return errorResponse({ 401, "PGRST303", "JWT expired" })
            .with("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"JWT expired\"");
    if (caller.problem == Caller::BadToken)
        return errorResponse({ 401, "PGRST301", caller.why.toUtf8() });
    const bool reading = request.method == "GET" || request.method == "HEAD";
    // Reads name their schema in Accept-Profile and writes in Content-Profile; a function called
    // by POST counts as a write here.
    const QByteArray profile = request.header(reading ? "accept-profile" : "content-profile");
    if (!profile.isEmpty() && profile != "public")
        return errorResponse({ 406, "PGRST106", "The schema must be one of the following: public" });
    const QStringList segments = subpath.split(u'/', Qt::SkipEmptyParts);
    try {
        // Acquired inside the outer try, so a DbError from it becomes a response too, and outside
        // the inner one, so the connection is still held for the rollback.
        auto db = pool.acquire();
        try {
            if (segments.size() == 2 && segments[0] == u"rpc"_s) {
                if (request.method != "POST" && !reading)
                    return errorResponse({ 405, "PGRST101", "Only GET and POST are allowed for functions" });
                return callFunction(*db, request, segments[1], caller);
            }
            if (segments.size() != 1)
                return errorResponse({ 404, "PGRST125", "Invalid path specified in request URL" });
            const QString table = segments[0];
            if (reading)
                return read(*db, request, table, caller);
            if (request.method == "POST")
                return insert(*db, request, table, caller);
            if (request.method == "PATCH")
                return update(*db, request, table, caller);
            if (request.method == "DELETE")
                return remove(*db, request, table, caller);
            return errorResponse({ 405, "PGRST117", "Unsupported HTTP method: " + request.method });
        } catch (...) {
            // Covers a failed statement and an exception between begin and commit. Without the
            // rollback the connection would be released with the transaction open and the caller's
            // role still set. The rollback's own result is discarded, so the original exception is
            // the one reported.
            if (db->ok() && PQtransactionStatus(db->handle()) != PQTRANS_IDLE)
                PQclear(PQexec(db->handle(), "rollback"));
            throw;
        }
    } catch (const RestError &e) {
        return errorResponse(e);
    } catch (const DbError &e) {
        return dbErrorResponse(e, caller);
    }
}
