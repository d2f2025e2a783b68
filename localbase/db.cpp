/*
 * Wraps libpq so that each statement ends either in a result object that frees itself or in an
 * exception carrying PostgreSQL's error fields. A plain statement goes out on its own; once others
 * have been deferred, the next one takes them along in a single pipeline, and only its own result
 * comes back. Request threads borrow connections through a lease, whose destructor hands the
 * connection back to the pool. The idle list is the state they share, guarded by a mutex; a
 * connection itself has no lock and belongs to one borrower at a time.
 */
#include "db.h"

#include <QMutexLocker>

DbError::DbError(QByteArray state, QByteArray msg, QByteArray det, QByteArray hnt)
    : std::runtime_error(msg.toStdString())
    , sqlstate(std::move(state))
    , message(std::move(msg))
    , detail(std::move(det))
    , hint(std::move(hnt))
{ }

// Copies share the one result, and PQclear runs when the last copy goes.
Rows::Rows(PGresult *result)
    : m_result(result, PQclear)
{ }

int Rows::count() const
{
    return PQntuples(m_result.get());
}
int Rows::columns() const
{
    return PQnfields(m_result.get());
}
bool Rows::isNull(int row, int column) const
{
    return PQgetisnull(m_result.get(), row, column);
}

QByteArray Rows::value(int row, int column) const
{
    // libpq gives an empty string for NULL, so only isNull tells NULL from empty text.
    return QByteArray(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

QByteArray Rows::columnName(int column) const
{
    return QByteArray(PQfname(m_result.get(), column));
}

int Rows::affected() const
{
    // PQcmdTuples gives the count as text: "3" after an update of three rows, and "" after a
    // command such as BEGIN, which toInt turns into 0.
    return QByteArray(PQcmdTuples(m_result.get())).toInt();
}

namespace {

QByteArray field(const PGresult *result, int code)
{
    const char *value = PQresultErrorField(result, code);
    return value ? QByteArray(value) : QByteArray();
}

} // namespace

Db::Db(const QByteArray &conninfo)
    : m_conn(PQconnectdb(conninfo.constData()))
{
    // PQconnectdb returns a handle even when connecting fails. It is freed here because the
    // destructor does not run when a constructor throws, and the message is copied first because
    // it lives in the handle.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        const QByteArray why = QByteArray(PQerrorMessage(m_conn)).trimmed();
        PQfinish(m_conn);
        m_conn = nullptr;
        throw DbError({}, why, {}, {});
    }
    // Values leave the database in the forms the clients expect (timestamps in UTC).
    PQclear(PQexec(m_conn, "set timezone = 'UTC'; set client_min_messages = warning"));
}

Db::~Db()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool Db::ok() const
{
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

// Takes ownership of `result`: it passes to the returned Rows, or is cleared before the throw. A
// null result counts as a failure, with the message taken from the connection.
Rows Db::check(PGresult *result)
{
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return Rows(result);
    QByteArray state = field(result, PG_DIAG_SQLSTATE);
    QByteArray message = result ? field(result, PG_DIAG_MESSAGE_PRIMARY) : QByteArray();
    if (message.isEmpty())
        message = QByteArray(PQerrorMessage(m_conn)).trimmed();
    DbError error(state, message, field(result, PG_DIAG_MESSAGE_DETAIL), field(result, PG_DIAG_MESSAGE_HINT));
    PQclear(result);
    throw error;
}

namespace {

// Holds pointers into `params`, which must outlive it. A null pointer binds SQL NULL.
struct Bound {
    std::vector<const char *> values;
    std::vector<int> lengths;
    explicit Bound(const Params &params)
    {
        for (const auto &p : params) {
            values.push_back(p ? p->constData() : nullptr);
            lengths.push_back(p ? int(p->size()) : 0);
        }
    }
};

} // namespace

void Db::defer(const QByteArray &sql, const Params &params)
{
    m_deferred.push_back({ sql, params });
}

Rows Db::execPipelined(const QByteArray &sql, const Params &params)
{
    // The queue is emptied before anything can fail, so a later exec never sends these statements
    // again.
    std::vector<Statement> statements = std::move(m_deferred);
    m_deferred.clear();
    statements.push_back({ sql, params });
    if (!PQenterPipelineMode(m_conn))
        throw DbError({}, QByteArray(PQerrorMessage(m_conn)).trimmed(), {}, {});
    bool sent = true;
    for (const Statement &st : statements) {
        Bound bound(st.params);
        if (!PQsendQueryParams(m_conn,
                st.sql.constData(),
                int(st.params.size()),
                nullptr,
                bound.values.data(),
                bound.lengths.data(),
                nullptr,
                0)) {
            sent = false;
            break;
        }
    }
    if (!sent || !PQpipelineSync(m_conn)) {
        const QByteArray why = QByteArray(PQerrorMessage(m_conn)).trimmed();
        PQfinish(m_conn); // the connection is in an unknown state: it is not reused
        m_conn = nullptr;
        throw DbError({}, why, {}, {});
    }
    // One result (and a null) per statement, then the sync. The first failure is the one to report;
    // the statements after it were skipped.
    std::optional<DbError> failure;
    PGresult *last = nullptr;
    // With two deferred statements and one exec this runs three times, each inner loop ending at
    // the null that closes a statement's results. Only the third statement's result is kept.
    for (size_t i = 0; i < statements.size(); ++i) {
        while (PGresult *result = PQgetResult(m_conn)) {
            const auto status = PQresultStatus(result);
            if (i + 1 == statements.size() && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)) {
                if (last)
                    PQclear(last);
                last = result;
                continue;
            }
            if (status == PGRES_FATAL_ERROR && !failure) {
                try {
                    check(result); // throws, and frees the result
                } catch (const DbError &e) {
                    failure = e;
                }
                continue;
            }
            PQclear(result);
        }
    }
    // The sync result must be read too: libpq refuses to leave pipeline mode while results are
    // pending.
    while (PGresult *result = PQgetResult(m_conn)) {
        const bool sync = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
        PQclear(result);
        if (sync)
            break;
    }
    PQexitPipelineMode(m_conn);
    if (failure) {
        if (last)
            PQclear(last);
        throw *failure;
    }
    if (!last)
        throw DbError({}, "no result from the database", {}, {});
    return Rows(last);
}

Rows Db::exec(const QByteArray &sql, const Params &params)
{
    if (!m_deferred.empty())
        return execPipelined(sql, params);
    std::vector<const char *> values;
    std::vector<int> lengths;
    values.reserve(params.size());
    for (const auto &p : params) {
        values.push_back(p ? p->constData() : nullptr);
        lengths.push_back(p ? int(p->size()) : 0);
    }
    return check(
        PQexecParams(m_conn, sql.constData(), int(params.size()), nullptr, values.data(), lengths.data(), nullptr, 0));
}

void Db::script(const QByteArray &sql)
{
    // Statements still queued are discarded, not run before the script.
    m_deferred.clear();
    PGresult *result = PQexec(m_conn, sql.constData());
    check(result);
}

DbPool::DbPool(QByteArray conninfo)
    : m_conninfo(std::move(conninfo))
{ }

DbPool::~DbPool() = default;

DbPool::Lease::Lease(DbPool *pool, std::unique_ptr<Db> db)
    : m_pool(pool)
    , m_db(std::move(db))
{ }

DbPool::Lease::~Lease()
{
    // A moved-from lease holds no connection and returns nothing.
    if (m_db)
        m_pool->release(std::move(m_db));
}

DbPool::Lease DbPool::acquire()
{
    {
        QMutexLocker lock(&m_mutex);
        while (!m_idle.empty()) {
            auto db = std::move(m_idle.back());
            m_idle.pop_back();
            if (db->ok())
                return Lease(this, std::move(db));
        }
    }
    // Connecting happens outside the lock, so a slow connect does not hold up other threads.
    return Lease(this, std::make_unique<Db>(m_conninfo));
}

void DbPool::release(std::unique_ptr<Db> db)
{
    // Otherwise the next borrower's first exec would send this request's leftovers.
    db->dropDeferred();
    // A connection left inside a transaction (a request cut short) is not reused.
    if (!db->ok() || PQtransactionStatus(db->handle()) != PQTRANS_IDLE)
        return;
    QMutexLocker lock(&m_mutex);
    m_idle.push_back(std::move(db));
}
