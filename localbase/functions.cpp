#include "functions.h"

#include "auth.h"
#include "functions_runner.h"
#include "json_input.h"
#include "push_delivery.h"
#include "rest.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

struct FunctionError {
    int status;
    std::string message;
    std::string code = {}; // tells this function's own refusal apart from another of the same status
};

HttpResponse reply(int status, const json &body)
{
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

json bodyOf(const HttpRequest &request)
{
    if (request.body.trimmed().isEmpty())
        return json::object();
    JsonInput result;
    json body = parseJsonInput(std::string_view(request.body.constData(), size_t(request.body.size())), &result);
    if (result == JsonInput::TooDeep)
        throw FunctionError{ 400, "The request body is nested too deeply." };
    if (body.is_discarded() || !body.is_object())
        throw FunctionError{ 400, "The request body must be a JSON object." };
    return body;
}

// A string member of the body; null when absent or of another type (the SQL function then refuses it).
Param stringArg(const json &body, const char *name)
{
    if (body.contains(name) && body[name].is_string())
        return QByteArray::fromStdString(body[name].get<std::string>());
    return std::nullopt;
}

void requireSession(const Caller &caller)
{
    if (caller.problem == Caller::ExpiredToken || caller.problem == Caller::BadToken)
        throw FunctionError{ 401, "Invalid JWT" };
    if (!caller.userToken)
        throw FunctionError{ 401, "Sign in first." };
}

Caller serviceCaller()
{
    Caller c;
    c.role = "service_role";
    c.claims = keyClaims("service_role");
    return c;
}

// Runs `body` in a transaction as `caller`.
template<typename F>
auto as(Db &db, const Caller &caller, const HttpRequest &request, F body)
{
    beginAs(db, caller, request.method, request.path, false);
    try {
        auto result = body();
        db.exec("commit");
        return result;
    } catch (...) {
        if (db.ok())
            PQclear(PQexec(db.handle(), "rollback"));
        throw;
    }
}

// What a Mac sends that names its install. A request without one is of a version that expected a
// sign-in token, which no function hands out any more.
QByteArray installOf(const json &body)
{
    const Param install = stringArg(body, "install");
    if (!install || install->trimmed().isEmpty())
        throw FunctionError{ 400, "Update Parlevo on this Mac to sign in.", "update_required" };
    return *install;
}

// Starts the Mac's session for key `keyId` of `userId` and links it to the key, in the caller's
// transaction: the reply leaves with a session that the key's withdrawal ends.
json macSession(Db &db, const Settings &settings, const QByteArray &userId, const QByteArray &keyId)
{
    // Starting sessions is the auth service's own work, not the caller's: back to the connection's role.
    db.exec("reset role");
    QByteArray sessionId;
    const json session = startSignInSession(db, settings, userId, &sessionId);
    if (db.exec("select parlevo.link_new_session($1::uuid, $2::uuid)", { sessionId, keyId }).value(0, 0) != "t")
        throw FunctionError{ 404, "This Mac key is not known.", "mac_key_unknown" };
    return session;
}

// A key the backend knows but will not sign this Mac in with: it belongs to another install.
FunctionError refusedKey(const DbError &e)
{
    return FunctionError{ 403, e.message.toStdString(), "mac_key_refused" };
}

// The attempt limits of the functions that take a secret without a session. They count failures
// only, per caller address: the connection's peer, never a header a client can set.
class Attempts
{
public:
    Attempts(Db &db, const HttpRequest &request, const QString &name, int limit)
        : m_db(db)
        , m_request(request)
        , m_bucket(name.toUtf8() + ' ' + request.peer)
        , m_limit(QByteArray::number(limit))
    { }

    //! Refuses (429) a caller that has used up its attempts this minute.
    void refuseIfUsedUp()
    {
        const bool used = as(m_db, serviceCaller(), m_request, [&] {
            return m_db.exec("select parlevo.attempts_used_up($1, $2)", { m_bucket, m_limit }).value(0, 0) == "t";
        });
        if (used)
            throw tooMany();
    }
    //! Counts a failure in a transaction of its own, so that it counts whatever the attempt brings;
    //! false once the caller is past the limit.
    bool countFailure()
    {
        return as(m_db, serviceCaller(), m_request, [&] {
            return m_db.exec("select parlevo.take_attempt($1, $2)", { m_bucket, m_limit }).value(0, 0) == "t";
        });
    }
    //! The answer to a key that is unknown or withdrawn, once counted: the function's own 404, or 429
    //! past the limit.
    FunctionError wrongKey()
    {
        if (!countFailure())
            return tooMany();
        return FunctionError{ 404, "This Mac key is not known.", "mac_key_unknown" };
    }
    //! The body of the request; one that cannot be read counts as a failure.
    json body()
    {
        try {
            return bodyOf(m_request);
        } catch (const FunctionError &) {
            if (!countFailure())
                throw tooMany();
            throw;
        }
    }

private:
    static FunctionError tooMany() { return FunctionError{ 429, "Too many attempts. Wait a minute, then try again." }; }

    Db &m_db;
    const HttpRequest &m_request;
    QByteArray m_bucket;
    QByteArray m_limit;
};

HttpResponse run(const HttpRequest &request,
    const QString &name,
    const Caller &caller,
    Db &db,
    int attemptLimit,
    const Settings &settings,
    PushDelivery *push)
{
    const bool post = request.method == "POST";
    if (name == u"pair-start"_s && post) {
        requireSession(caller);
        return as(db, caller, request, [&] {
            const Rows rows = db.exec("select code, to_json(expires_at) #>> '{}' from parlevo.pair_start()");
            return reply(200,
                json{ { "code", rows.text(0, 0).toStdString() }, { "expires_at", rows.text(0, 1).toStdString() } });
        });
    }
    if (name == u"pair-finish"_s && post) {
        // Codes are short: a caller past its attempts is refused before the code is looked at.
        Attempts attempts(db, request, name, attemptLimit);
        attempts.refuseIfUsedUp();
        try {
            const json body = bodyOf(request);
            const QByteArray install = installOf(body);
            return as(db, serviceCaller(), request, [&] {
                const Rows rows = db.exec("select user_id, key_id, mac_key from parlevo.pair_finish($1, $2)",
                    { stringArg(body, "code"), install });
                json out = json::object();
                out["session"] = macSession(db, settings, rows.value(0, 0), rows.value(0, 1));
                out["macKey"] = rows.value(0, 2).toStdString();
                return reply(200, out);
            });
        } catch (const FunctionError &e) {
            if (e.code != "update_required")
                attempts.countFailure();
            throw;
        } catch (const DbError &e) {
            if (!e.connectionLost() && e.sqlstate.startsWith("PT4"))
                attempts.countFailure();
            throw;
        }
    }
    if (name == u"mac-signin"_s && post) {
        // The key is checked first: only wrong keys count, and a right key is never refused.
        Attempts attempts(db, request, name, attemptLimit);
        const json body = attempts.body();
        const QByteArray install = installOf(body);
        std::optional<json> session;
        try {
            session = as(db, serviceCaller(), request, [&]() -> std::optional<json> {
                const Rows rows = db.exec(
                    "select user_id, key_id from parlevo.mac_signin($1, $2)", { stringArg(body, "macKey"), install });
                if (rows.count() == 0)
                    return std::nullopt;
                return macSession(db, settings, rows.value(0, 0), rows.value(0, 1));
            });
        } catch (const DbError &e) {
            if (e.sqlstate == "PT403")
                throw refusedKey(e);
            throw;
        }
        if (!session)
            throw attempts.wrongKey();
        return reply(200, json{ { "session", *session } });
    }
    if (name == u"mac-key"_s && request.method == "DELETE") {
        const json body = bodyOf(request);
        if (body.contains("macKey")) {
            // The key itself asks: an unpaired Mac settling a withdrawal it owes, with no session left.
            Attempts attempts(db, request, name, attemptLimit);
            const QByteArray withdrawn = as(db, serviceCaller(), request, [&] {
                return db.exec("select parlevo.withdraw_key_by_itself($1)", { stringArg(body, "macKey") }).value(0, 0);
            });
            if (withdrawn.isEmpty())
                throw attempts.wrongKey();
            return reply(200, json{ { "withdrawn", withdrawn.toInt() } });
        }
        requireSession(caller);
        return as(db, caller, request, [&] {
            const Rows rows = db.exec("select parlevo.withdraw_mac_key()");
            return reply(200, json{ { "withdrawn", rows.value(0, 0).toInt() } });
        });
    }
    if (name == u"mac-key"_s && post) {
        requireSession(caller);
        return as(db, caller, request, [&] {
            const Rows rows = db.exec("select mac_key from parlevo.issue_mac_key()");
            return reply(200, json{ { "macKey", rows.value(0, 0).toStdString() } });
        });
    }
    if (name == u"notify"_s && post) {
        requireSession(caller);
        const json body = bodyOf(request);
        const Rows notice = as(db, caller, request, [&] {
            const Param jobId = stringArg(body, "jobId");
            db.exec("select parlevo.notify($1)", { jobId });
            // The phone reads the row through realtime; the person's browsers hear of it by Web Push. The
            // row read back is this call's own: another notify of the person's may have committed since.
            return db.exec("select n.user_id::text, n.job_id::text,"
                           " exists (select from public.push_subscriptions s where s.user_id = n.user_id)"
                           " from public.phone_notifications n"
                           " where n.user_id = auth.uid() and n.job_id::text = lower(btrim($1))"
                           " order by n.id desc limit 1",
                { jobId });
        });
        // Delivered after the reply, on the delivery's own thread: notify never waits for a push.
        if (push && notice.count() == 1 && notice.value(0, 2) == "t")
            push->deliver(notice.value(0, 0), notice.value(0, 1));
        return reply(200, json{ { "ok", true } });
    }
    if (name == u"mac-restart"_s && post) {
        requireSession(caller);
        return as(db, caller, request, [&] {
            db.exec("select parlevo.mac_restart()");
            return reply(200, json{ { "ok", true } });
        });
    }
    if (name == u"mac-command"_s && post) {
        // The watchdog sends only the publishable key: the Mac key in the body is what identifies it.
        // An unknown key is answered "no restart", and counts as at mac-signin.
        Attempts attempts(db, request, name, attemptLimit);
        const json body = attempts.body();
        const QByteArray restart = as(db, serviceCaller(), request, [&] {
            return db.exec("select parlevo.mac_command($1)", { stringArg(body, "macKey") }).value(0, 0);
        });
        if (restart.isEmpty()) {
            const FunctionError refusal = attempts.wrongKey();
            if (refusal.status == 429)
                throw refusal;
        }
        return reply(200, json{ { "restart", restart == "t" } });
    }
    static const QStringList known{ u"pair-start"_s,
        u"pair-finish"_s,
        u"mac-signin"_s,
        u"mac-key"_s,
        u"notify"_s,
        u"mac-restart"_s,
        u"mac-command"_s };
    if (known.contains(name))
        throw FunctionError{ 405, "Method not allowed" };
    return reply(404, json{ { "code", "NOT_FOUND" }, { "message", "Requested function was not found" } });
}

} // namespace

HttpResponse handleFunction(const HttpRequest &request,
    const QString &name,
    const Caller &caller,
    DbPool &pool,
    const FunctionSettings &settings)
{
    if (caller.problem == Caller::NoApiKey || caller.problem == Caller::BadApiKey)
        return apiKeyRefusal(caller);
    static const QRegularExpression slug(u"^[A-Za-z][A-Za-z0-9_-]*$"_s);
    if (!slug.match(name).hasMatch())
        return reply(404, json{ { "code", "NOT_FOUND" }, { "message", "Requested function was not found" } });
    if (settings.runner)
        return settings.runner->forward(request, name);
    try {
        if (!settings.auth)
            throw FunctionError{ 503, "The service is not available. Try again shortly." };
        auto db = pool.acquire();
        return run(request, name, caller, *db, settings.attemptsPerMinute, *settings.auth, settings.push);
    } catch (const FunctionError &e) {
        json body{ { "error", e.message } };
        if (!e.code.empty())
            body["code"] = e.code;
        return reply(e.status, body);
    } catch (const DbError &e) {
        if (e.connectionLost())
            return reply(503, json{ { "error", "The service is not available. Try again shortly." } });
        const int status = statusForSqlState(e.sqlstate, caller);
        if (status >= 500) {
            qWarning("localbase: function %s failed: %s", qPrintable(name), e.what());
            return reply(status, json{ { "error", "Something went wrong on the server. Try again shortly." } });
        }
        json body{ { "error", e.message.toStdString() } };
        // A session that has ended is told apart from any other refusal: the caller signs in again.
        if (e.sqlstate == "PT401")
            body["code"] = "PT401";
        return reply(status, body);
    }
}
