#pragma once

#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A small owner of libpq connections and results for the realtime server. Queries are short,
// local and bounded by the connection's statement_timeout, so they run synchronously.
namespace realtime {

struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

class PgConnection
{
public:
    PgConnection() = default;
    ~PgConnection() { close(); }
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    //! Connects; false with libpq's message in `error`.
    bool open(const std::string &conninfo, std::string *error);
    void close();
    bool isOpen() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }
    //! Connects again when the connection was lost (the next query would fail otherwise).
    void reconnectIfLost() const
    {
        if (m_conn && PQstatus(m_conn) == CONNECTION_BAD)
            PQreset(m_conn);
    }
    PGconn *handle() const { return m_conn; }

    //! Runs `sql` with text parameters (nullopt is SQL NULL). The result, whose status the caller
    //! checks with ok().
    PgResult exec(const std::string &sql, const std::vector<std::optional<std::string>> &params = {}) const;

    //! True when `r` finished a command or returned rows; otherwise `error` gets the server's message.
    static bool ok(const PgResult &r, std::string *error = nullptr);

private:
    PGconn *m_conn = nullptr;
};

//! `name` as a quoted SQL identifier.
std::string quoteIdent(const std::string &name);

} // namespace realtime
