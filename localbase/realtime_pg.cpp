/*
 * Owns one libpq connection and runs parameterized queries on it. exec returns a null result when
 * there is no connection, and ok turns both that and a server error into false with a message, so
 * one check covers both.
 */
#include "realtime_pg.h"

namespace realtime {

bool PgConnection::open(const std::string &conninfo, std::string *error)
{
    close();
    m_conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(m_conn) != CONNECTION_OK) {
        if (error)
            *error = PQerrorMessage(m_conn);
        // Comes after the message is copied, because PQfinish frees the connection object that
        // holds it. libpq needs that call even when connecting failed.
        close();
        return false;
    }
    return true;
}

void PgConnection::close()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

PgResult PgConnection::exec(const std::string &sql, const std::vector<std::optional<std::string>> &params) const
{
    if (!m_conn)
        return nullptr;
    // These pointers borrow from `params`, which outlives the synchronous call below.
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const auto &p : params)
        values.push_back(p ? p->c_str() : nullptr);
    return PgResult(PQexecParams(m_conn, sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
}

bool PgConnection::ok(const PgResult &r, std::string *error)
{
    if (!r) {
        if (error)
            *error = "no connection to the database";
        return false;
    }
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    if (error)
        *error = PQresultErrorMessage(r.get());
    return false;
}

std::string quoteIdent(const std::string &name)
{
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace realtime
