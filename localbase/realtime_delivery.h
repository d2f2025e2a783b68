#pragma once

#include "realtime_pg.h"
#include "realtime_session.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

// Which subscriber sees a captured row change, and what it is sent: the database side of the
// realtime server. Visibility is PostgreSQL's own: the row is selected as the subscriber's role
// with its claims, so row-level security decides.
namespace realtime {

// A row change as the capture trigger reports it.
struct Change {
    int64_t seq = 0; // capture order
    std::string schema;
    std::string table;
    std::string type; // INSERT, UPDATE, DELETE
    std::string commitTimestamp;
    Json record; // the new row (INSERT, UPDATE)
    Json oldRecord; // the old row, complete (UPDATE, DELETE)
};

//! Reads a notification payload of the capture trigger. A change too large for a notification was
//! stored instead; it is fetched (and removed) through `db`. Nullopt for anything unreadable.
std::optional<Change> readChange(const PgConnection &db, const std::string &payload);

//! Whether `binding` (one that can be served) asks for changes such as `change`, its filters aside.
bool listensTo(const Binding &binding, const Change &change);

struct Column {
    std::string name;
    std::string typeName; // pg_type.typname, as pushes name it
    std::string sqlType; // format_type(), for casts
    bool primaryKey = false;
};

struct TableInfo {
    std::vector<Column> columns; // by attnum
    bool rowSecurity = false;
    char replicaIdentity = 'd';
};

class Delivery
{
public:
    explicit Delivery(const PgConnection &db)
        : m_db(db)
    { }

    //! The table's columns and settings; nullopt when there is no such table.
    std::optional<TableInfo> table(const std::string &schema, const std::string &name) const;

    //! The number of the last change captured so far (committed or not).
    int64_t lastChange() const;

    //! Checks a freshly joined binding against the database: its table exists (unless it names every
    //! table) and each filter names a column and a value of that column's type. The service's
    //! message when it does not; empty when it does.
    std::string check(const Binding &binding) const;

    // Whether the changed row passes each binding's filters, by binding.
    using FilterVerdicts = std::map<const Binding *, bool>;

    //! Whether `change`'s row passes the filters of each of `bindings` (those without filters are
    //! left out) in one query, however many there are: one subscriber's hundred filtered channels
    //! then cost one round trip per change, not a hundred. A binding may be missing from the answer
    //! when its query failed.
    FilterVerdicts matchFilters(
        const std::vector<const Binding *> &bindings, const Change &change, const TableInfo &info) const;

    //! The postgres_changes payload for `channel` about `change`, or nullopt when none of its
    //! bindings match or its subscriber may not see the row. `verdicts` answers the filters of the
    //! bindings it holds; the others are asked about here.
    std::optional<Json> payloadFor(
        const Channel &channel, const Change &change, const TableInfo &info, const FilterVerdicts *verdicts = nullptr);

private:
    bool passesFilters(const Binding &binding, const Change &change, const TableInfo &info) const;
    bool filtersMatch(const std::vector<Filter> &filters, const Json &row, const std::vector<Column> &columns) const;
    // Whether the subscriber may select the changed row now; nullopt when the row is gone.
    std::optional<bool> rowVisible(const Channel &channel, const Change &change, const TableInfo &info) const;
    // Whether the table's read policies let the subscriber see `row`, a captured row that is no
    // longer in the table.
    bool policiesAllow(const Channel &channel, const Change &change, const Json &row) const;
    std::vector<std::string> selectableColumns(const std::string &role, const Change &change) const;
    bool beginAs(const Channel &channel) const;

    const PgConnection &m_db;
};

} // namespace realtime
