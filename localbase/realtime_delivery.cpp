/*
 * Turns a captured row change into the payload for one channel, or into nothing. A notification
 * payload becomes a Change, the catalog describes its table, and the filters of many bindings can
 * be answered in one batch before payloadFor is asked about each channel. That method goes from
 * capture order through bindings, filters and column privileges to row security, and stops at the
 * first that refuses. The Delivery queries share one database connection, so a step that takes on
 * a subscriber's role must roll back before the next query, or that query would run with the
 * subscriber's rights.
 */
#include "realtime_delivery.h"

#include "json_input.h"

#include <algorithm>

namespace realtime {

namespace {

    constexpr int maxStoredJsonDepth = 512;

    // The two names are quoted separately, so a dot inside one stays part of that name and is not
    // read as the separator.
    std::string qualified(const std::string &schema, const std::string &table)
    {
        return quoteIdent(schema) + "." + quoteIdent(table);
    }

    // A JSON value as the text PostgreSQL reads for a column: strings bare, SQL NULL for null.
    std::optional<std::string> asText(const Json &value)
    {
        if (value.is_null())
            return std::nullopt;
        // Dumping a string would wrap it in JSON quotes, which a text column would then take as
        // part of the value.
        if (value.is_string())
            return value.get<std::string>();
        // Numbers, booleans, objects and arrays keep their JSON spelling, such as 12 or true. The
        // replace handler substitutes bytes that are not valid UTF-8, where the default one would
        // throw.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    // The pointer leads into `columns`, so it holds only while that vector lives unchanged; null
    // when no column has the name.
    const Column *findColumn(const std::vector<Column> &columns, const std::string &name)
    {
        const auto it = std::find_if(columns.begin(), columns.end(), [&](const Column &c) {
            return c.name == name;
        });
        return it == columns.end() ? nullptr : &*it;
    }

    // Whatever is not one of the six comparisons falls through to "= any", which is meant for
    // `in`: filterCondition then casts the right side to an array and puts it in the parentheses
    // that any() needs.
    std::string sqlOperator(const std::string &op)
    {
        if (op == "eq")
            return "=";
        if (op == "neq")
            return "<>";
        if (op == "lt")
            return "<";
        if (op == "lte")
            return "<=";
        if (op == "gt")
            return ">";
        if (op == "gte")
            return ">=";
        return "= any";
    }

    // The columns of the old row that a change carries: the replica identity.
    std::vector<Column> identityColumns(const TableInfo &info)
    {
        // FULL carries the whole old row. NOTHING carries no column, so a filtered binding can't
        // match a DELETE on such a table.
        if (info.replicaIdentity == 'f')
            return info.columns;
        if (info.replicaIdentity == 'n')
            return {};
        std::vector<Column> keys;
        std::copy_if(info.columns.begin(), info.columns.end(), std::back_inserter(keys), [](const Column &c) {
            return c.primaryKey;
        });
        return keys;
    }

    using Params = std::vector<std::optional<std::string>>;

    // The SQL condition that `row` passes `filters`, their values appended to `params`. As the
    // service does: filters on columns that the row does not carry are left out, and a row with
    // none of the filtered columns does not match (the condition is then empty).
    std::string filterCondition(
        const std::vector<Filter> &filters, const Json &row, const std::vector<Column> &columns, Params &params)
    {
        std::string sql;
        for (const Filter &filter : filters) {
            const Column *column = findColumn(columns, filter.column);
            if (!column || !row.is_object() || !row.contains(filter.column))
                continue;
            // The row's value goes in before the filter's, and the placeholders count from the end
            // of `params`. If it already holds 4 values, this pair becomes $5 and $6, which lets
            // several bindings share one parameter list. The lookup relies on the contains() test
            // above, as a const Json must not be indexed with a missing key.
            params.push_back(asText(row[filter.column]));
            params.push_back(filter.value);
            // The first cast makes the parameter plain text, the second reads it as the column's
            // type, so the comparison follows that type: 9 is less than 10 for an integer column,
            // though as text "9" sorts after "10".
            const std::string a = "$" + std::to_string(params.size() - 1) + "::text::" + column->sqlType;
            const std::string b =
                "$" + std::to_string(params.size()) + "::text::" + column->sqlType + (filter.op == "in" ? "[]" : "");
            // A comparison with NULL yields NULL, which coalesce turns into false. A row whose
            // column is null therefore fails even a `neq` filter.
            sql += (sql.empty() ? "" : " and ")
                + ("coalesce(" + a + " " + sqlOperator(filter.op) + " (" + b + "), false)");
        }
        return sql;
    }

} // namespace

// A binding marked with an error matches nothing. Table and event accept "*", while the schema has
// to be equal.
bool listensTo(const Binding &binding, const Change &change)
{
    return binding.error.empty() && binding.schema == change.schema
        && (binding.table == "*" || binding.table == change.table)
        && (binding.event == "*" || binding.event == change.type);
}

std::optional<Change> readChange(const PgConnection &db, const std::string &payload)
{
    // Rows come from the database, not from a client: they may nest deeper than a request may, but
    // not without end.
    Json json = parseJsonInput(payload, nullptr, maxStoredJsonDepth);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    if (json.value("stored", false)) {
        // Too large for a notification: the trigger kept it in a table.
        const auto seq = json.find("seq");
        if (seq == json.end() || !seq->is_number_integer())
            return std::nullopt;
        // Deleting with `returning` fetches and removes the stored change in one statement. A
        // second notice with the same number finds no row and gives nullopt.
        const PgResult r = db.exec("delete from realtime.changes where seq = $1 returning payload::text",
            { std::to_string(seq->get<int64_t>()) });
        if (!PgConnection::ok(r) || PQntuples(r.get()) != 1)
            return std::nullopt;
        // The stored payload replaces the notice entirely, so the fields below, `seq` included,
        // are read from it.
        json = parseJsonInput(PQgetvalue(r.get(), 0, 0), nullptr, maxStoredJsonDepth);
        if (json.is_discarded() || !json.is_object())
            return std::nullopt;
    }
    Change change;
    // at() throws for a missing field and get() for one of the wrong type, and either makes the
    // change unreadable. The two rows are optional: an INSERT has no old row, and an absent one
    // becomes JSON null, which later code tests with is_object().
    try {
        change.seq = json.at("seq").get<int64_t>();
        change.schema = json.at("schema").get<std::string>();
        change.table = json.at("table").get<std::string>();
        change.type = json.at("type").get<std::string>();
        change.commitTimestamp = json.at("commit_timestamp").get<std::string>();
        change.record = json.value("record", Json());
        change.oldRecord = json.value("old_record", Json());
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    return change;
}

std::optional<TableInfo> Delivery::table(const std::string &schema, const std::string &name) const
{
    // Positive attribute numbers leave out the system columns. The left join keeps tables without
    // a primary key, whose columns then have no index row to compare with; coalesce turns that
    // NULL into false.
    const PgResult r = m_db.exec("select a.attname, t.typname, format_type(a.atttypid, a.atttypmod),"
                                 " coalesce(a.attnum = any(i.indkey), false), c.relrowsecurity, c.relreplident"
                                 " from pg_class c join pg_namespace n on n.oid = c.relnamespace"
                                 " join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped"
                                 " join pg_type t on t.oid = a.atttypid"
                                 " left join pg_index i on i.indrelid = c.oid and i.indisprimary"
                                 " where n.nspname = $1 and c.relname = $2 and c.relkind in ('r', 'p')"
                                 " order by a.attnum",
        { schema, name });
    // Past this test there is at least one row, which the reads of row 0 below depend on. The
    // table's own settings repeat in each row, so the first will do.
    if (!PgConnection::ok(r) || PQntuples(r.get()) == 0)
        return std::nullopt;
    TableInfo info;
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        info.columns.push_back(Column{ PQgetvalue(r.get(), row, 0),
            PQgetvalue(r.get(), row, 1),
            PQgetvalue(r.get(), row, 2),
            PQgetvalue(r.get(), row, 3)[0] == 't' });
    }
    info.rowSecurity = PQgetvalue(r.get(), 0, 4)[0] == 't';
    info.replicaIdentity = PQgetvalue(r.get(), 0, 5)[0];
    return info;
}

int64_t Delivery::lastChange() const
{
    // A sequence that has not been used yet already shows its start value as last_value. Reporting
    // that as 1 would make the first change look old, since payloadFor skips numbers up to and
    // including the channel's `since`; is_called tells the two states apart.
    const PgResult r = m_db.exec("select case when is_called then last_value else 0 end from realtime.change_seq");
    if (!PgConnection::ok(r) || PQntuples(r.get()) != 1)
        return 0;
    return std::stoll(PQgetvalue(r.get(), 0, 0));
}

std::string Delivery::check(const Binding &binding) const
{
    // A problem already recorded on the binding is returned as it is, before any query.
    if (!binding.error.empty())
        return binding.error;
    const std::string unknown = "Unable to subscribe to changes with given parameters. Please check Realtime is "
                                "enabled for the given connect parameters: [schema: "
        + binding.schema + ", table: " + binding.table + "]";
    // A name that holds a NUL, or is longer than the database keeps a name (it would cut it to the
    // first 63 bytes), is not what the database would look up: it names nothing.
    constexpr size_t longestName = 63;
    // The size counts bytes, not letters: 32 letters of two bytes each make 64 and are refused.
    for (const std::string *name : { &binding.schema, &binding.table })
        if (name->find('\0') != std::string::npos || name->size() > longestName)
            return unknown;
    if (binding.table == "*") {
        // With "*" there is no single table whose columns could give a filter its type.
        if (!binding.filters.empty())
            return "Unable to subscribe to changes with given parameters: a filter needs a table";
        // The empty select list returns rows without columns, and the number of rows is all that
        // is needed.
        const PgResult r = m_db.exec("select from pg_namespace where nspname = $1", { binding.schema });
        if (!PgConnection::ok(r) || PQntuples(r.get()) == 0)
            return unknown;
        return {};
    }
    const auto info = table(binding.schema, binding.table);
    if (!info)
        return unknown;
    for (const Filter &filter : binding.filters) {
        const Column *column = findColumn(info->columns, filter.column);
        if (!column)
            return "invalid column for filter " + filter.column;
        // The value must read as the column's type (a list of them for `in`).
        const std::string type = filter.op == "in" ? column->sqlType + "[]" : column->sqlType;
        // The value travels as a parameter and the type name comes from the catalog. For an
        // integer column "12" passes and "abc" makes the cast fail; for `in` the value is read as
        // an array, such as {1,2}.
        const PgResult r = m_db.exec("select $1::text::" + type, { filter.value });
        if (!PgConnection::ok(r))
            return "invalid value for filter " + filter.column + ": " + filter.value;
    }
    return {};
}

bool Delivery::filtersMatch(
    const std::vector<Filter> &filters, const Json &row, const std::vector<Column> &columns) const
{
    Params params;
    const std::string condition = filterCondition(filters, row, columns, params);
    // None of the filtered columns is in the row, so there is nothing to ask the database, and the
    // answer is no.
    if (condition.empty())
        return false;
    const PgResult r = m_db.exec("select " + condition, params);
    return PgConnection::ok(r) && PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
}

Delivery::FilterVerdicts Delivery::matchFilters(
    const std::vector<const Binding *> &bindings, const Change &change, const TableInfo &info) const
{
    // A DELETE is judged by its old row, limited to the replica identity columns. passesFilters
    // makes the same choice and has to stay in step, because it answers for bindings missing from
    // this batch.
    const bool deleted = change.type == "DELETE";
    const Json &row = deleted ? change.oldRecord : change.record;
    const std::vector<Column> columns = deleted ? identityColumns(info) : info.columns;
    FilterVerdicts verdicts;
    std::string sql;
    Params params;
    // Result column i belongs to asked[i], so `sql`, `params` and `asked` grow and are cleared
    // together. Two bindings with one and two filters use $1 to $6 and give two result columns.
    std::vector<const Binding *> asked;
    // One statement per few hundred bindings, well inside PostgreSQL's bounds on the columns and
    // parameters of one statement. A statement that fails leaves its bindings out: payloadFor then
    // asks about each on its own.
    const auto ask = [&] {
        const PgResult r = m_db.exec(sql, params);
        if (PgConnection::ok(r) && PQntuples(r.get()) == 1 && PQnfields(r.get()) == int(asked.size())) {
            for (size_t i = 0; i < asked.size(); ++i)
                verdicts[asked[i]] = PQgetvalue(r.get(), 0, int(i))[0] == 't';
        }
        // Cleared after a failure too, so that the next statement starts again at $1 with its own
        // bindings.
        sql.clear();
        params.clear();
        asked.clear();
    };
    for (const Binding *binding : bindings) {
        if (binding->filters.empty())
            continue;
        const std::string condition = filterCondition(binding->filters, row, columns, params);
        // An empty condition has added no parameters, so the verdict can be given here without
        // disturbing the numbering.
        if (condition.empty()) {
            verdicts[binding] = false;
            continue;
        }
        sql += (sql.empty() ? "select " : ", ") + ("(" + condition + ")");
        asked.push_back(binding);
        // The test comes after the binding is added, so the last one may carry the parameters past
        // 10000. With 1200 bindings of one filter each, the loop sends two statements of 500.
        if (asked.size() >= 500 || params.size() >= 10000)
            ask();
    }
    // Sends the remainder, 200 in that example. Verdicts are keyed by address: the Binding objects
    // must stay where they are until payloadFor looks them up.
    if (!asked.empty())
        ask();
    return verdicts;
}

bool Delivery::passesFilters(const Binding &binding, const Change &change, const TableInfo &info) const
{
    if (binding.filters.empty())
        return true;
    if (change.type != "DELETE")
        return filtersMatch(binding.filters, change.record, info.columns);
    return filtersMatch(binding.filters, change.oldRecord, identityColumns(info));
}

// On true a transaction is open under the subscriber's role, and the caller must roll it back. On
// false there is nothing left to undo.
bool Delivery::beginAs(const Channel &channel) const
{
    if (!PgConnection::ok(m_db.exec("begin")))
        return false;
    const std::string role = channel.claims.value("role", std::string());
    const std::string claims = channel.claims.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The last argument makes both settings local to the transaction, so the rollback restores the
    // connection's own role. Policies can read the claims from request.jwt.claims.
    if (PgConnection::ok(m_db.exec(
            "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", { role, claims })))
        return true;
    m_db.exec("rollback");
    return false;
}

// Looks the row up by its primary key, first as the subscriber and then, if it was not found, as
// the connection's own role. The second answer separates a hidden row (false) from one that is
// gone (nullopt).
std::optional<bool> Delivery::rowVisible(const Channel &channel, const Change &change, const TableInfo &info) const
{
    std::string where;
    std::vector<std::optional<std::string>> params;
    for (const Column &column : info.columns) {
        if (!column.primaryKey)
            continue;
        if (!change.record.is_object() || !change.record.contains(column.name))
            return false;
        params.push_back(asText(change.record[column.name]));
        where += (where.empty() ? "" : " and ") + quoteIdent(column.name) + " = $" + std::to_string(params.size())
            + "::text::" + column.sqlType;
    }
    // Without a primary key the row can't be found again. The answer is a plain false, so
    // payloadFor does not go on to the policies.
    if (where.empty())
        return false;
    const std::string sql =
        "select exists(select 1 from " + qualified(change.schema, change.table) + " where " + where + ")";
    const auto found = [&] {
        const PgResult r = m_db.exec(sql, params);
        return PgConnection::ok(r) && PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
    };
    if (!beginAs(channel))
        return false;
    const bool visible = found();
    // Must come before the second found(), which would otherwise run as the subscriber again and
    // take a hidden row for a deleted one.
    m_db.exec("rollback");
    if (visible)
        return true;
    // Not seen: either not allowed, or changed again since (deleted) and so no longer there at all.
    if (!found())
        return std::nullopt;
    return false;
}

bool Delivery::policiesAllow(const Channel &channel, const Change &change, const Json &row) const
{
    // The row is gone, so it cannot be selected. Its read policies are applied to the captured row
    // instead, so that a subscriber learns only of rows it was allowed to see.
    const std::string role = channel.claims.value("role", std::string());
    const PgResult bypass =
        m_db.exec("select rolbypassrls or rolsuper from pg_roles where rolname = $1::name", { role });
    // A role the database does not know gives no row, and sees nothing.
    if (!PgConnection::ok(bypass) || PQntuples(bypass.get()) != 1)
        return false;
    if (PQgetvalue(bypass.get(), 0, 0)[0] == 't')
        return true;
    // Picks the policies for SELECT or for all commands that apply to this role; role 0 in
    // polroles stands for PUBLIC. This runs before beginAs, under the connection's own role.
    const PgResult policies =
        m_db.exec("select pg_get_expr(p.polqual, p.polrelid), p.polpermissive from pg_policy p"
                  " where p.polrelid = ($1::text)::regclass and p.polcmd in ('r', '*')"
                  " and exists(select 1 from unnest(p.polroles) r where r = 0 or pg_has_role($2::name, r, 'member'))",
            { qualified(change.schema, change.table), role });
    if (!PgConnection::ok(policies))
        return false;
    std::string permissive;
    std::string restrictive;
    for (int row = 0; row < PQntuples(policies.get()); ++row) {
        if (PQgetisnull(policies.get(), row, 0))
            continue;
        // The parentheses keep an `or` inside one policy from mixing with the words that join it
        // to the next.
        const std::string qual = "(" + std::string(PQgetvalue(policies.get(), row, 0)) + ")";
        std::string &into = PQgetvalue(policies.get(), row, 1)[0] == 't' ? permissive : restrictive;
        into += (into.empty() ? "" : PQgetvalue(policies.get(), row, 1)[0] == 't' ? " or " : " and ") + qual;
    }
    // Restrictive policies only narrow what a permissive one grants, so without a permissive one
    // no row is visible.
    if (permissive.empty())
        return false;
    // Permissive policies A and B with a restrictive C give "((A) or (B)) and (C)".
    const std::string condition = "(" + permissive + ")" + (restrictive.empty() ? "" : " and " + restrictive);
    if (!beginAs(channel))
        return false;
    const std::string oldRow = row.dump(-1, ' ', false, Json::error_handler_t::replace);
    // jsonb_populate_record rebuilds the captured row with the table's column types, so the
    // conditions can run on it. The alias is the table's name, so that a condition that qualifies
    // a column with it still resolves.
    const PgResult r =
        m_db.exec("select exists(select 1 from jsonb_populate_record(null::" + qualified(change.schema, change.table)
                + ", $1::jsonb) as " + quoteIdent(change.table) + " where " + condition + ")",
            { oldRow });
    const bool visible = PgConnection::ok(r) && PQntuples(r.get()) == 1 && PQgetvalue(r.get(), 0, 0)[0] == 't';
    // Needed whether or not the query worked: a failed one leaves the transaction aborted, and
    // later statements would be refused.
    m_db.exec("rollback");
    return visible;
}

std::vector<std::string> Delivery::selectableColumns(const std::string &role, const Change &change) const
{
    std::vector<std::string> names;
    const PgResult r = m_db.exec(
        "select a.attname from pg_attribute a where a.attrelid = ($1::text)::regclass and a.attnum > 0"
        " and not a.attisdropped and has_column_privilege($2::name, a.attrelid, a.attnum, 'SELECT') order by a.attnum",
        { qualified(change.schema, change.table), role });
    // A failed query leaves the list empty, so no column counts as readable.
    if (PgConnection::ok(r)) {
        for (int row = 0; row < PQntuples(r.get()); ++row)
            names.push_back(PQgetvalue(r.get(), row, 0));
    }
    return names;
}

std::optional<Json> Delivery::payloadFor(
    const Channel &channel, const Change &change, const TableInfo &info, const FilterVerdicts *verdicts)
{
    // A change made before the channel joined is not sent, though its notice may come later.
    if (change.seq <= channel.since)
        return std::nullopt;
    Json ids = Json::array();
    for (const Binding &binding : channel.bindings) {
        if (!listensTo(binding, change))
            continue;
        // Without a batch the iterator is a mere placeholder; the test of `verdicts` comes first
        // below, so it is not compared.
        const auto verdict = verdicts ? verdicts->find(&binding) : FilterVerdicts::const_iterator();
        // A binding that the batch did not answer gets a query of its own.
        const bool passes =
            verdicts && verdict != verdicts->end() ? verdict->second : passesFilters(binding, change, info);
        if (passes)
            ids.push_back(binding.id);
    }
    // Stops before the privilege and visibility queries when no binding wants the change.
    if (ids.empty())
        return std::nullopt;

    const std::string role = channel.claims.value("role", std::string());
    const std::vector<std::string> selectable = selectableColumns(role, change);
    const auto canSelect = [&](const std::string &name) {
        return std::find(selectable.begin(), selectable.end(), name) != selectable.end();
    };
    // A subscriber that may not read the primary key hears nothing of the row.
    for (const Column &column : info.columns) {
        if (column.primaryKey && !canSelect(column.name))
            return std::nullopt;
    }
    // Without row security the column privileges alone decide.
    if (info.rowSecurity) {
        bool visible = false;
        // A deleted row can't be selected any more, so its captured copy goes straight to the
        // policies.
        if (change.type == "DELETE") {
            visible = policiesAllow(channel, change, change.oldRecord);
        } else {
            // Changed again (deleted) before this change was delivered: judge the row as it was.
            const auto seen = rowVisible(channel, change, info);
            visible = seen ? *seen : policiesAllow(channel, change, change.record);
        }
        if (!visible)
            return std::nullopt;
    }

    Json columns = Json::array();
    for (const Column &column : info.columns) {
        if (canSelect(column.name))
            columns.push_back(Json{ { "name", column.name }, { "type", column.typeName } });
    }
    // Copies the columns that are both readable and present in the row. The others are left out
    // rather than sent as null.
    const auto pick = [&](const Json &row, const std::vector<Column> &from) {
        Json out = Json::object();
        for (const Column &column : from) {
            if (canSelect(column.name) && row.is_object() && row.contains(column.name))
                out[column.name] = row[column.name];
        }
        return out;
    };
    Json data = Json::object();
    data["schema"] = change.schema;
    data["table"] = change.table;
    data["commit_timestamp"] = change.commitTimestamp;
    data["type"] = change.type;
    data["columns"] = std::move(columns);
    if (change.type != "DELETE")
        data["record"] = pick(change.record, info.columns);
    // The old row is cut to the replica identity: the whole row with FULL, just the key columns
    // with the default setting.
    if (change.type == "UPDATE")
        data["old_record"] = pick(change.oldRecord, identityColumns(info));
    if (change.type == "DELETE") {
        // With row-level security only the primary key of a deleted row is ever sent.
        std::vector<Column> keys = identityColumns(info);
        if (info.rowSecurity) {
            std::erase_if(keys, [](const Column &c) {
                return !c.primaryKey;
            });
            // With replica identity NOTHING the list was empty from the start, so the key columns
            // are taken from the table's description.
            if (keys.empty()) {
                std::copy_if(info.columns.begin(), info.columns.end(), std::back_inserter(keys), [](const Column &c) {
                    return c.primaryKey;
                });
            }
        }
        data["old_record"] = pick(change.oldRecord, keys);
    }
    data["errors"] = nullptr;
    // `ids` names every binding of the channel that matched, so two bindings that want the same
    // change share one payload.
    return Json{ { "ids", std::move(ids) }, { "data", std::move(data) } };
}

} // namespace realtime
