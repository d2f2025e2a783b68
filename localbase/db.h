#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// A thin layer over libpq: statements with bound text parameters, errors as exceptions that keep
// PostgreSQL's fields, and a pool of connections shared by the request threads.

// A statement failed. `sqlstate` is empty when the connection itself failed.
struct DbError : std::runtime_error {
    DbError(QByteArray state, QByteArray msg, QByteArray det, QByteArray hnt);
    QByteArray sqlstate;
    QByteArray message;
    QByteArray detail; // empty when PostgreSQL gave none
    QByteArray hint;
    bool connectionLost() const { return sqlstate.isEmpty() || sqlstate.startsWith("08"); }
};

using Param = std::optional<QByteArray>; // nullopt binds SQL NULL
using Params = std::vector<Param>;

// The rows of one statement.
class Rows
{
public:
    explicit Rows(PGresult *result);
    int count() const;
    int columns() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const; // empty for NULL
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }
    QByteArray columnName(int column) const;
    // Rows an INSERT, UPDATE or DELETE changed.
    int affected() const;

private:
    std::shared_ptr<PGresult> m_result;
};

class Db
{
public:
    //! Connects with a libpq connection string; throws DbError when it cannot.
    explicit Db(const QByteArray &conninfo);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    //! Runs one statement with its parameters bound as text; throws DbError on failure. Statements
    //! deferred with `defer` go first, in the same round trip.
    Rows exec(const QByteArray &sql, const Params &params = {});
    //! Queues a statement to be sent with the next `exec`, whose results it does not need (a
    //! transaction's opening steps): one round trip instead of several.
    void defer(const QByteArray &sql, const Params &params = {});
    //! Runs a script of several statements without parameters.
    void script(const QByteArray &sql);
    bool ok() const;
    //! Drops statements deferred but never sent.
    void dropDeferred() { m_deferred.clear(); }
    PGconn *handle() const { return m_conn; }

private:
    Rows check(PGresult *result);
    Rows execPipelined(const QByteArray &sql, const Params &params);
    struct Statement {
        QByteArray sql;
        Params params;
    };
    PGconn *m_conn = nullptr;
    std::vector<Statement> m_deferred;
};

// Runs `body` inside a transaction, rolling back when it throws.
template<typename F>
auto inTransaction(Db &db, F body, bool readOnly = false)
{
    db.exec(readOnly ? "begin read only" : "begin");
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            db.exec("commit");
        } else {
            auto result = body();
            db.exec("commit");
            return result;
        }
    } catch (...) {
        if (db.ok())
            PQclear(PQexec(db.handle(), "rollback"));
        throw;
    }
}

// Connections handed to one request at a time. A broken connection is dropped, not returned.
class DbPool
{
public:
    explicit DbPool(QByteArray conninfo);
    ~DbPool();

    class Lease
    {
    public:
        Lease(DbPool *pool, std::unique_ptr<Db> db);
        Lease(Lease &&) = default;
        ~Lease();
        Db &operator*() { return *m_db; }
        Db *operator->() { return m_db.get(); }

    private:
        DbPool *m_pool;
        std::unique_ptr<Db> m_db;
    };

    //! A connection for the calling thread's request; throws DbError when none can be made.
    Lease acquire();
    const QByteArray &conninfo() const { return m_conninfo; }

private:
    void release(std::unique_ptr<Db> db);
    QByteArray m_conninfo;
    QMutex m_mutex;
    std::vector<std::unique_ptr<Db>> m_idle;
};
