/*
 * Answers the requests of the auth API: sign-up, password and refresh grants, verification,
 * logout, the user's own record and the admin calls. handleAuth picks a handler by path and
 * method; the handler validates the body, does its database work inside inTransaction, and refuses
 * by throwing AuthError, which handleAuth turns into a response. Sign-ins go through startSession,
 * which writes the session and its first refresh token, and then sessionObject, which signs the
 * access token and builds the reply. State lives in the auth tables, so handlers share nothing in
 * memory. The functions after the anonymous namespace lend the same pieces to code elsewhere, and
 * those that refuse rely on running beneath handleAuth's catch.
 */
#include "auth.h"

#include "auth_recovery.h"
#include "json_input.h"
#include "jwt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <variant>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// A refusal with the auth service's error body. The shape follows the API version the client asked for.
struct AuthError {
    // The HTTP status, which the older body shape also repeats as its numeric "code".
    int status;
    QByteArray code;
    QByteArray message;
    // Further members for the top level of the error body, such as the reasons for a weak
    // password. It has to be an object, because errorResponse walks it by key.
    json extra = json::object();
};

// Builds either of two body shapes. The newer has a textual "code" and a "message"; the older has
// the numeric status in "code", the text in "error_code" and the message in "msg". A client that
// sends no version header gets the older one.
HttpResponse errorResponse(const HttpRequest &request, const AuthError &e)
{
    const QByteArray version = request.header("x-supabase-api-version");
    json body;
    HttpResponse response;
    // ISO dates sort as text in date order, so a plain byte comparison is enough: "2023-12-31"
    // sorts below "2024-01-01" and gets the older shape, "2024-06-01" the newer.
    if (!version.isEmpty() && version >= "2024-01-01") {
        body["code"] = e.code.toStdString();
        body["message"] = e.message.toStdString();
        response.with("X-Supabase-Api-Version", "2024-01-01");
    } else {
        body["code"] = e.status;
        body["error_code"] = e.code.toStdString();
        body["msg"] = e.message.toStdString();
    }
    // Merged after the standard members, so an extra with the same key would replace one of them.
    for (const auto &item : e.extra.items())
        body[item.key()] = item.value();
    response.status = e.status;
    response.body = QByteArray::fromStdString(body.dump());
    response.with("Content-Type", "application/json").with("x-sb-error-code", e.code);
    return response;
}

HttpResponse ok(const json &body, int status = 200)
{
    return HttpResponse::json(status, QByteArray::fromStdString(body.dump()));
}

// Parses without exceptions: malformed text comes back as a null json, which the caller can tell
// from an object with is_null().
json parseJson(const QByteArray &text)
{
    json j = json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (j.is_discarded())
        return json();
    return j;
}

// Reads the request body as a JSON object or throws AuthError. Handlers can then look up members
// without checking the type of the body itself.
json bodyOf(const HttpRequest &request)
{
    // An absent or blank body counts as {}, so the handler's own checks on missing fields give the
    // more exact refusal.
    if (request.body.trimmed().isEmpty())
        return json::object();
    JsonInput result;
    json body = parseJsonInput(std::string_view(request.body.constData(), size_t(request.body.size())), &result);
    if (result == JsonInput::TooDeep)
        throw AuthError{ 400, "bad_json", "Request body is nested too deeply" };
    // Valid JSON of another kind, such as [1] or "x", is refused here as well, because the member
    // lookups that follow need an object.
    if (!body.is_object())
        throw AuthError{ 400, "bad_json", "Could not parse request body as JSON" };
    return body;
}

// A missing member and one of another type both read as an empty string, so {"password": 123} is
// treated like no password. Callers that must tell absence apart test contains() themselves, as
// updateUser does.
QString stringField(const json &body, const char *name)
{
    if (!body.contains(name) || !body[name].is_string())
        return {};
    return QString::fromStdString(body[name].get<std::string>());
}

// Draws each character from the operating system's generator, since the results serve as tokens,
// codes and passwords. The alphabet must not be empty.
QByteArray randomText(int length, const char *alphabet)
{
    // bounded(n) yields 0 to n-1, so the index stays on the alphabet and does not reach its
    // terminating zero.
    const int n = int(qstrlen(alphabet));
    QByteArray out;
    for (int i = 0; i < length; ++i)
        out += alphabet[QRandomGenerator::system()->bounded(n)];
    return out;
}

QByteArray newRefreshToken()
{
    return randomText(12, "abcdefghijklmnopqrstuvwxyz0123456789");
}

// The user as the auth service shows it; empty when there is no such user.
json userObject(Db &db, const QByteArray &userId)
{
    // The id is compared as text, so a malformed id finds no row instead of failing a uuid cast.
    // json_strip_nulls drops null members at every depth: last_sign_in_at is missing until the
    // first sign-in, and nulls inside the user's metadata vanish from the reply too. The single
    // identity is made up from the user row itself.
    const Rows rows = db.exec(R"(
        select json_strip_nulls(json_build_object(
            'id', u.id, 'aud', u.aud, 'role', u.role, 'email', coalesce(u.email, ''),
            'email_confirmed_at', u.email_confirmed_at, 'phone', '', 'confirmed_at', u.email_confirmed_at,
            'last_sign_in_at', u.last_sign_in_at, 'app_metadata', u.raw_app_meta_data,
            'user_metadata', u.raw_user_meta_data,
            'identities', json_build_array(json_build_object(
                'identity_id', u.id, 'id', u.id, 'user_id', u.id,
                'identity_data', json_build_object('email', u.email, 'email_verified', true,
                                                   'phone_verified', false, 'sub', u.id),
                'provider', 'email', 'last_sign_in_at', u.last_sign_in_at, 'created_at', u.created_at,
                'updated_at', u.updated_at, 'email', u.email)),
            'created_at', u.created_at, 'updated_at', u.updated_at, 'is_anonymous', false))::text
          from auth.users u where u.id::text = $1)",
        { userId });
    return rows.count() ? parseJson(rows.value(0, 0)) : json();
}

// Builds the reply to a sign-in or refresh and writes nothing. The session and refresh token must
// already be stored, and the user must exist, because value() on a null json throws instead of
// giving its default.
json sessionObject(Db &db,
    const Settings &settings,
    const QByteArray &userId,
    const QByteArray &sessionId,
    const QByteArray &refreshToken,
    const char *method)
{
    // Read after startSession in the sign-in paths, so the user shown already carries the new
    // last_sign_in_at.
    const json user = userObject(db, userId);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Times are whole seconds since the epoch. With jwtExpiry 3600 and now 1700000000, both the
    // token's "exp" and the reply's "expires_at" are 1700003600; taking them from one value keeps
    // the client's clock and the token in step.
    const qint64 exp = now + settings.jwtExpiry;
    json claims;
    claims["iss"] = (settings.apiUrl + u"/auth/v1"_s).toStdString();
    claims["sub"] = userId.toStdString();
    claims["aud"] = "authenticated";
    claims["exp"] = exp;
    claims["iat"] = now;
    claims["email"] = user.value("email", std::string());
    claims["phone"] = "";
    claims["app_metadata"] = user.value("app_metadata", json::object());
    claims["user_metadata"] = user.value("user_metadata", json::object());
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    // The explicit json::array keeps this a list holding one object. The inner braces become an
    // object because each entry is a pair that starts with a string.
    claims["amr"] = json::array({ json{ { "method", method }, { "timestamp", now } } });
    // requireUser looks this id up on later calls, which ties the access token to a session row
    // that can be deleted.
    claims["session_id"] = sessionId.toStdString();
    claims["is_anonymous"] = false;
    json session;
    session["access_token"] = signJwt(claims, settings.jwtSecret).toStdString();
    session["token_type"] = "bearer";
    session["expires_in"] = settings.jwtExpiry;
    session["expires_at"] = exp;
    session["refresh_token"] = refreshToken.toStdString();
    session["user"] = user;
    return session;
}

// Starts a session for the user and returns its first refresh token.
QByteArray startSession(Db &db, const QByteArray &userId, QByteArray *sessionId)
{
    *sessionId = db.exec("insert into auth.sessions (user_id) values ($1::uuid) returning id", { userId }).value(0, 0);
    const QByteArray token = newRefreshToken();
    // The session row comes first because the token stores its id. The parent column is not set
    // here: only tokens made by refreshGrant name a parent.
    db.exec("insert into auth.refresh_tokens (token, user_id, session_id) values ($1, $2::uuid, $3::uuid)",
        { token, userId, *sessionId });
    // This is the statement that moves last_sign_in_at; a refresh does not pass through here, so
    // it does not count as a new sign-in.
    db.exec("update auth.users set last_sign_in_at = now(), updated_at = now() where id = $1::uuid", { userId });
    return token;
}

// Repeats the user and session ids as headers beside the body, so they can be read without parsing
// it.
HttpResponse sessionResponse(const HttpRequest &,
    Db &db,
    const Settings &settings,
    const QByteArray &userId,
    const QByteArray &sessionId,
    const QByteArray &token,
    const char *method)
{
    return ok(sessionObject(db, settings, userId, sessionId, token, method))
        .with("sb-auth-user-id", userId)
        .with("sb-auth-session-id", sessionId);
}

const QRegularExpression emailPattern(u"^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"_s);

// Shared by signup and updateUser, so a password cannot be changed to one that sign-up would
// refuse. The admin calls do not use it.
void checkPassword(const QString &password)
{
    if (password.isEmpty())
        throw AuthError{ 422, "validation_failed", "Signup requires a valid password" };
    // size() counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts
    // as two: five letters are refused, three emoji pass.
    if (password.size() < 6)
        throw AuthError{ 422,
            "weak_password",
            "Password should be at least 6 characters.",
            json{ { "weak_password", json{ { "reasons", json::array({ "length" }) } } } } };
}

// Inserts a user whose email is confirmed from the start and returns the new id. The caller
// supplies the code and message for a taken address because sign-up and the admin calls word that
// refusal differently.
QByteArray createUser(Db &db,
    const QString &email,
    const QString &password,
    const json &metadata,
    const char *takenCode,
    const char *takenMessage)
{
    const Rows rows = db.exec(R"(
        insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data)
        values (lower($1), extensions.crypt($2, extensions.gen_salt('bf', 6)), now(), coalesce($3::jsonb, '{}'))
        on conflict (email) do nothing
        returning id)",
        { email.toUtf8(),
            password.toUtf8(),
            metadata.is_object() ? Param(QByteArray::fromStdString(metadata.dump())) : Param() });
    if (rows.count() == 0)
        throw AuthError{ 422, takenCode, takenMessage };
    return rows.value(0, 0);
}

// The signed-in user behind the bearer token of `caller`, with its session still alive.
struct SignedIn {
    QByteArray userId;
    QByteArray sessionId;
};

// Turns the caller's token into a user and session, or throws. A valid signature is not enough:
// both rows must still exist, so logging out or changing the password cuts off an access token
// before its expiry wherever this check is used.
SignedIn requireUser(Db &db, const Caller &caller)
{
    if (!caller.hasBearer)
        throw AuthError{ 401, "no_authorization", "This endpoint requires a valid Bearer token" };
    if (caller.problem == Caller::ExpiredToken)
        throw AuthError{ 403,
            "bad_jwt",
            "invalid JWT: unable to parse or verify signature, token has invalid claims: "
            "token is expired" };
    if (caller.problem == Caller::BadToken)
        throw AuthError{ 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + caller.why.toUtf8() };
    if (!caller.userToken)
        throw AuthError{ 403, "bad_jwt", "invalid claim: missing sub claim" };
    // A missing claim becomes an empty id. Since the queries below compare ids as text, that
    // simply matches no row and ends in a refusal, not a cast error.
    const auto claim = [&](const char *name) {
        const std::string *value = stringMember(caller.claims, name);
        return value ? QByteArray::fromStdString(*value) : QByteArray();
    };
    SignedIn who{ claim("sub"), claim("session_id") };
    if (db.exec("select 1 from auth.users where id::text = $1", { who.userId }).count() == 0)
        throw AuthError{ 403, "user_not_found", "User from sub claim in JWT does not exist" };
    if (db.exec("select 1 from auth.sessions where id::text = $1", { who.sessionId }).count() == 0)
        throw AuthError{ 403, "session_not_found", "Session from session_id claim in JWT does not exist" };
    return who;
}

HttpResponse signup(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = bodyOf(request);
    const QString email = stringField(body, "email").trimmed();
    if (!emailPattern.match(email).hasMatch())
        throw AuthError{ 400, "validation_failed", "Unable to validate email address: invalid format" };
    const QString password = stringField(body, "password");
    checkPassword(password);
    // User, session and first refresh token belong together: in one transaction, a failure in a
    // later step does not leave an account behind that blocks a second attempt with "already
    // registered".
    return inTransaction(db, [&] {
        const QByteArray userId = createUser(
            db, email, password, body.value("data", json()), "user_already_exists", "User already registered");
        QByteArray sessionId;
        const QByteArray token = startSession(db, userId, &sessionId);
        return sessionResponse(request, db, settings, userId, sessionId, token, "password");
    });
}

HttpResponse passwordGrant(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = bodyOf(request);
    const QString email = stringField(body, "email").trimmed();
    const QString password = stringField(body, "password");
    return inTransaction(db, [&] {
        // crypt() takes its salt and settings from the stored hash, so hashing the offered
        // password with it gives that same hash only when the password is right. The comparison is
        // therefore done in the query.
        const Rows rows = db.exec(R"(
            select id from auth.users
             where email = lower($1) and encrypted_password = extensions.crypt($2, encrypted_password))",
            { email.toUtf8(), password.toUtf8() });
        // An unknown address and a wrong password get the same answer, so the reply does not tell
        // which addresses have accounts.
        if (email.isEmpty() || rows.count() == 0)
            throw AuthError{ 400, "invalid_credentials", "Invalid login credentials" };
        const QByteArray userId = rows.value(0, 0);
        QByteArray sessionId;
        const QByteArray token = startSession(db, userId, &sessionId);
        return sessionResponse(request, db, settings, userId, sessionId, token, "password");
    });
}

// Rotation: each refresh revokes the token shown and issues its child. A revoked token is answered
// with the session's active token when that is its child (the client lost the last reply), is honoured
// within the reuse interval (10 seconds by default) of its revocation, and otherwise ends the whole session.
HttpResponse refreshGrant(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = bodyOf(request);
    const QByteArray presented = stringField(body, "refresh_token").toUtf8();
    if (presented.isEmpty())
        throw AuthError{ 400, "validation_failed", "Refresh token is not valid" };
    // Refusals are returned, not thrown, because an exception would leave the transaction by the
    // failure path and undo the session's deletion below. The error is thrown only once the
    // transaction has ended normally.
    const auto outcome = inTransaction(db, [&]() -> std::variant<HttpResponse, AuthError> {
        // "for update" makes a second refresh with the same token wait for the first. The last
        // column tells whether the row changed within the reuse interval: with 10 seconds, a token
        // revoked 4 seconds ago gives "t", one revoked 15 seconds ago "f".
        const Rows rows = db.exec(R"(
            select t.id, t.user_id, t.session_id, t.revoked, now() - t.updated_at < make_interval(secs => $2::int)
              from auth.refresh_tokens t where t.token = $1 for update)",
            { presented, QByteArray::number(settings.refreshReuseInterval) });
        if (rows.count() == 0)
            return AuthError{ 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found" };
        const QByteArray userId = rows.value(0, 1);
        const QByteArray sessionId = rows.value(0, 2);
        if (rows.value(0, 3) == "t") {
            // Say A was refreshed to B. Showing A again returns B, however long ago that was,
            // since B is active and its parent is A. Once B has been refreshed to C, the active
            // token's parent is B, so A falls through to the reuse interval: inside it A gets a
            // new child beside C, after it the session is deleted.
            const Rows active = db.exec(R"(
                select token, parent from auth.refresh_tokens
                 where session_id = $1::uuid and not revoked order by id desc limit 1)",
                { sessionId });
            if (active.count() && active.value(0, 1) == presented)
                return sessionResponse(request, db, settings, userId, sessionId, active.value(0, 0), "password");
            if (rows.value(0, 4) != "t") {
                db.exec("delete from auth.sessions where id = $1::uuid", { sessionId });
                return AuthError{ 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used" };
            }
        } else {
            // updated_at starts the reuse interval. The branch for an already revoked token leaves
            // it alone, so repeated use does not stretch the interval.
            db.exec("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1",
                { rows.value(0, 0) });
        }
        // The child records the presented token as its parent, which is what lets a repeated
        // request find it above.
        const QByteArray child = newRefreshToken();
        db.exec(R"(insert into auth.refresh_tokens (token, user_id, session_id, parent)
                   values ($1, $2::uuid, $3::uuid, $4))",
            { child, userId, sessionId, presented });
        db.exec("update auth.sessions set updated_at = now() where id = $1::uuid", { sessionId });
        return sessionResponse(request, db, settings, userId, sessionId, child, "password");
    });
    // Outside the transaction the refusal can take the usual way to handleAuth.
    if (const auto *error = std::get_if<AuthError>(&outcome))
        throw *error;
    return std::get<HttpResponse>(outcome);
}

HttpResponse verify(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = bodyOf(request);
    const QString type = stringField(body, "type");
    const QByteArray tokenHash = stringField(body, "token_hash").toUtf8();
    const QString token = stringField(body, "token");
    // Equal emptiness means that both or neither were given; exactly one is required.
    if (tokenHash.isEmpty() == token.isEmpty())
        throw AuthError{ 400, "validation_failed", "Verify requires either a token or a token hash" };
    static const QStringList types{ u"magiclink"_s, u"signup"_s, u"email"_s, u"invite"_s, u"recovery"_s };
    if (!types.contains(type))
        throw AuthError{ 400, "validation_failed", "Verify requires a verification type" };
    if (tokenHash.isEmpty())
        throw AuthError{ 403, "otp_expired", "Token has expired or is invalid" };
    const auto outcome = inTransaction(db, [&]() -> std::variant<HttpResponse, AuthError> {
        // Deleting and reading in one statement makes the token good for a single use: of two
        // simultaneous requests, only one gets the row. A token 59 minutes old is accepted, one of
        // 61 minutes is not matched.
        const Rows rows = db.exec(R"(
            delete from auth.one_time_tokens
             where token_hash = $1 and created_at > now() - interval '1 hour'
            returning user_id)",
            { tokenHash });
        if (rows.count() == 0)
            return AuthError{ 403, "otp_expired", "Email link is invalid or has expired" };
        const QByteArray userId = rows.value(0, 0);
        QByteArray sessionId;
        const QByteArray refresh = startSession(db, userId, &sessionId);
        return sessionResponse(request, db, settings, userId, sessionId, refresh, "otp");
    });
    // A token used by its holder is gone even when a later step fails; expired rows are cleared here too.
    if (const auto *error = std::get_if<AuthError>(&outcome))
        throw *error;
    return std::get<HttpResponse>(outcome);
}

HttpResponse logout(const HttpRequest &request, Db &db, const Caller &caller)
{
    // Leaving the parameter out means global, while a scope that is present but empty is refused
    // just below as unsupported.
    const QString scope = request.hasQuery(u"scope"_s) ? request.queryValue(u"scope"_s) : u"global"_s;
    if (scope != u"global"_s && scope != u"local"_s && scope != u"others"_s)
        throw AuthError{ 400, "validation_failed", "Unsupported logout scope \"" + scope.toUtf8() + "\"" };
    // For a user with sessions A, B and C calling from A: local deletes A, others deletes B and C,
    // global deletes all three. The access tokens of deleted sessions then fail in requireUser.
    inTransaction(db, [&] {
        const SignedIn who = requireUser(db, caller);
        if (scope == u"local"_s)
            db.exec("delete from auth.sessions where id::text = $1", { who.sessionId });
        else if (scope == u"others"_s)
            db.exec(
                "delete from auth.sessions where user_id::text = $1 and id::text <> $2", { who.userId, who.sessionId });
        else
            db.exec("delete from auth.sessions where user_id::text = $1", { who.userId });
    });
    return HttpResponse{ 204, {}, {} };
}

// PUT /user: the signed-in user changes their password or metadata. As the hosted auth service does, a
// new password ends every other session of the user, so that only this one trusts it.
HttpResponse updateUser(const HttpRequest &request, Db &db, const Caller &caller)
{
    const json body = bodyOf(request);
    return inTransaction(db, [&] {
        const SignedIn who = requireUser(db, caller);
        // Tests for presence, not content, so a password that is empty or not a string is refused
        // by checkPassword instead of being silently ignored.
        if (body.contains("password")) {
            const QString password = stringField(body, "password");
            checkPassword(password);
            // Compared before the update, because afterwards the stored hash would match the new
            // password in any case.
            const Rows same = db.exec("select encrypted_password = extensions.crypt($2, encrypted_password) from "
                                      "auth.users where id::text = $1",
                { who.userId, password.toUtf8() });
            if (same.value(0, 0) == "t")
                throw AuthError{ 422, "same_password", "New password should be different from the old password." };
            db.exec(R"(update auth.users
                          set encrypted_password = extensions.crypt($2, extensions.gen_salt('bf', 6)), updated_at = now()
                        where id::text = $1)",
                { who.userId, password.toUtf8() });
            db.exec(
                "delete from auth.sessions where user_id::text = $1 and id::text <> $2", { who.userId, who.sessionId });
        }
        // The || operator merges at the top level only: {"a":1,"b":2} with {"b":3} becomes
        // {"a":1,"b":3}, but a nested object is replaced whole. Members that are not sent keep
        // their values.
        if (body.contains("data") && body["data"].is_object())
            db.exec(R"(update auth.users set raw_user_meta_data = raw_user_meta_data || $2::jsonb, updated_at = now()
                        where id::text = $1)",
                { who.userId, QByteArray::fromStdString(body["data"].dump()) });
        // Read inside the transaction, so the reply shows the changes just made. A body with
        // neither field changes nothing and returns the user as is.
        return ok(userObject(db, who.userId));
    });
}

// Rests on the caller's token alone, without a database lookup: the service role has no user or
// session row to check.
void requireAdmin(const Caller &caller)
{
    if (!caller.hasBearer)
        throw AuthError{ 401, "no_authorization", "This endpoint requires a valid Bearer token" };
    if (caller.problem == Caller::ExpiredToken || caller.problem == Caller::BadToken)
        throw AuthError{ 403, "bad_jwt", "invalid JWT: unable to parse or verify signature" };
    if (!caller.isService())
        throw AuthError{ 403, "not_admin", "User not allowed" };
}

QByteArray sha224Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha224).toHex();
}

// Creates a one-time token and returns the link, the code and the hash to the admin caller; it
// sends no mail itself. An address without an account gets one, except for recovery.
HttpResponse generateLink(const HttpRequest &request, Db &db, const Settings &settings)
{
    const json body = bodyOf(request);
    const QString type = stringField(body, "type");
    const QString email = stringField(body, "email").trimmed().toLower();
    if (type != u"magiclink"_s && type != u"signup"_s && type != u"recovery"_s)
        throw AuthError{ 400, "validation_failed", "Invalid or unsupported link type" };
    if (!emailPattern.match(email).hasMatch())
        throw AuthError{ 400, "validation_failed", "Unable to validate email address: invalid format" };
    return inTransaction(db, [&] {
        // May end up different from the requested type: a magiclink for an unknown address creates
        // the account and is reported and linked as signup, while for a known address it stays
        // magiclink.
        QString verification = type;
        const Rows existing = db.exec("select id from auth.users where email = $1", { email.toUtf8() });
        QByteArray userId;
        if (existing.count()) {
            userId = existing.value(0, 0);
            if (type == u"signup"_s)
                throw AuthError{ 422, "email_exists", "A user with this email address has already been registered" };
        } else {
            if (type == u"recovery"_s)
                throw AuthError{ 404, "user_not_found", "User with this email not found" };
            // An account made without a password gets a random one that is not returned, so its
            // owner enters by link or sets another.
            QString password = stringField(body, "password");
            if (password.isEmpty())
                password = QString::fromLatin1(
                    randomText(32, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
            userId = createUser(db,
                email,
                password,
                body.value("data", json()),
                "email_exists",
                "A user with this email address has already been registered");
            verification = u"signup"_s;
        }
        // Kept as text, so a code such as 004217 does not lose its leading zeros.
        const QByteArray otp = randomText(6, "0123456789");
        const QByteArray hash = sha224Hex(email.toUtf8() + otp);
        db.exec(R"(insert into auth.one_time_tokens (user_id, token_type, token_hash, relates_to)
                   values ($1::uuid, $2, $3, $4))",
            { userId, verification == u"recovery"_s ? "recovery_token" : "confirmation_token", hash, email.toUtf8() });
        json reply = userObject(db, userId);
        const QString redirect = stringField(body, "redirect_to");
        // The link carries the hash, not the code. The redirect is percent-encoded so that its own
        // & or ? cannot be read as parameters of this link.
        reply["action_link"] = (settings.apiUrl + u"/auth/v1/verify?token="_s + QString::fromLatin1(hash) + u"&type="_s
            + verification + u"&redirect_to="_s + QString::fromUtf8(QUrl::toPercentEncoding(redirect)))
                                   .toStdString();
        reply["email_otp"] = otp.toStdString();
        reply["hashed_token"] = hash.toStdString();
        reply["verification_type"] = verification.toStdString();
        reply["redirect_to"] = redirect.toStdString();
        return ok(reply);
    });
}

// `rest` is what follows "/admin/users": empty for the collection, "/<id>" for one user. The
// caller must have passed requireAdmin already.
HttpResponse adminUsers(const HttpRequest &request, const QString &rest, Db &db)
{
    if (request.method == "POST" && rest.isEmpty()) {
        const json body = bodyOf(request);
        const QString email = stringField(body, "email").trimmed();
        if (!emailPattern.match(email).hasMatch())
            throw AuthError{ 400, "validation_failed", "Unable to validate email address: invalid format" };
        QString password = stringField(body, "password");
        if (password.isEmpty())
            password = QString::fromLatin1(randomText(32, "abcdefghijklmnopqrstuvwxyz0123456789"));
        // Unlike sign-up, this starts no session: the reply is the user alone, without tokens.
        return inTransaction(db, [&] {
            const QByteArray userId = createUser(db,
                email,
                password,
                body.value("user_metadata", json()),
                "email_exists",
                "A user with this email address has already been registered");
            return ok(userObject(db, userId));
        });
    }
    if (request.method == "GET" && rest.isEmpty()) {
        const Rows rows = db.exec("select id from auth.users order by created_at");
        json users = json::array();
        for (int i = 0; i < rows.count(); ++i)
            users.push_back(userObject(db, rows.value(i, 0)));
        return ok(json{ { "users", users }, { "aud", "authenticated" } });
    }
    // Drops the leading slash, so "/42" becomes "42". An empty id matches no user, so a GET for
    // "/admin/users/" ends in the 404 below.
    const QByteArray id = rest.mid(1).toUtf8();
    if (request.method == "GET") {
        json user = userObject(db, id);
        if (user.is_null())
            throw AuthError{ 404, "user_not_found", "User not found" };
        return ok(user);
    }
    if (request.method == "DELETE") {
        // "returning id" makes the row count tell a real deletion from an id that matched nobody.
        if (db.exec("delete from auth.users where id::text = $1 returning id", { id }).count() == 0)
            throw AuthError{ 404, "user_not_found", "User not found" };
        return ok(json::object());
    }
    throw AuthError{ 405, "method_not_allowed", "Method not allowed" };
}

} // namespace

// Writes a session and builds its reply without opening a transaction, so the caller decides what
// else belongs to the same unit. sessionId must point to storage; it receives the new id.
json startSignInSession(Db &db, const Settings &settings, const QByteArray &userId, QByteArray *sessionId)
{
    const QByteArray refresh = startSession(db, userId, sessionId);
    return sessionObject(db, settings, userId, *sessionId, refresh, "otp");
}

// Passes on bodyOf, including its throws, so callers in other source files should run beneath
// handleAuth, which turns the refusal into a response.
json authRequestBody(const HttpRequest &request)
{
    return bodyOf(request);
}

// Does not return. AuthError is private to this file, so this is how other source files raise a
// refusal that handleAuth's catch recognises.
void refuseAuth(int status, const QByteArray &code, const QByteArray &message)
{
    throw AuthError{ status, code, message };
}

// Like startSignInSession, but the caller names the sign-in method recorded in the token and does
// not get the session id back.
json startLinkSession(Db &db, const Settings &settings, const QByteArray &userId, const char *method)
{
    QByteArray sessionId;
    const QByteArray refresh = startSession(db, userId, &sessionId);
    return sessionObject(db, settings, userId, sessionId, refresh, method);
}

HttpResponse handleAuth(
    const HttpRequest &request, const QString &subpath, const Caller &caller, DbPool &pool, const Settings &settings)
{
    // A link from a mail is opened by a browser, which sends no key.
    const bool mailLink = subpath == u"/verify"_s && request.method == "GET";
    // The key is checked before anything else, so an unkeyed request uses no database connection.
    // What is wrong with a bearer token is left to requireUser and requireAdmin, as sign-up and
    // the grants do not need one.
    if (!mailLink && (caller.problem == Caller::NoApiKey || caller.problem == Caller::BadApiKey))
        return apiKeyRefusal(caller);
    const QByteArray method = request.method;
    try {
        // This and the settings are fixed answers given before a connection is taken, so they work
        // even while the database is unavailable.
        if (subpath == u"/health"_s)
            return ok(json{ { "version", "v2.170.0" },
                { "name", "GoTrue" },
                { "description", "GoTrue is a user registration and authentication API" } });
        if (subpath == u"/settings"_s)
            return ok(json{ { "external", json{ { "email", true }, { "phone", false } } },
                { "disable_signup", false },
                { "mailer_autoconfirm", true },
                { "phone_autoconfirm", false },
                { "sms_provider", "" },
                { "saml_enabled", false } });
        auto db = pool.acquire();
        if (subpath == u"/signup"_s && method == "POST")
            return signup(request, *db, settings);
        if (subpath == u"/token"_s && method == "POST") {
            const QString grant = request.queryValue(u"grant_type"_s);
            if (grant == u"password"_s)
                return passwordGrant(request, *db, settings);
            if (grant == u"refresh_token"_s)
                return refreshGrant(request, *db, settings);
            throw AuthError{ 400, "invalid_credentials", "unsupported_grant_type" };
        }
        if (subpath == u"/verify"_s && method == "POST")
            return verify(request, *db, settings);
        if (mailLink)
            return followMailLink(request, *db, settings);
        if (subpath == u"/recover"_s && method == "POST")
            return recoverPassword(request, *db, settings);
        if (subpath == u"/logout"_s && method == "POST")
            return logout(request, *db, caller);
        if (subpath == u"/user"_s && method == "GET") {
            const SignedIn who = requireUser(*db, caller);
            return ok(userObject(*db, who.userId));
        }
        if (subpath == u"/user"_s && method == "PUT")
            return updateUser(request, *db, caller);
        if (subpath == u"/admin/generate_link"_s && method == "POST") {
            requireAdmin(caller);
            return generateLink(request, *db, settings);
        }
        // The slash in the prefix test keeps a path such as "/admin/usersx" from matching.
        if (subpath == u"/admin/users"_s || subpath.startsWith(u"/admin/users/"_s)) {
            requireAdmin(caller);
            // "/admin/users" is 12 characters long, so "/admin/users/42" passes on "/42" and the
            // bare path an empty string.
            return adminUsers(request, subpath.mid(12), *db);
        }
        // A known path with the wrong method also ends here as 404, apart from the admin user
        // paths, which answer 405 themselves.
        throw AuthError{ 404, "not_found", "Not found" };
    } catch (const AuthError &e) {
        return errorResponse(request, e);
    } catch (const DbError &e) {
        // Failures of the database are the server's, and worth retrying.
        qWarning("localbase: auth failed: %s", e.what());
        // A lost connection is tested first and given 503, which tells the client that a retry may
        // succeed. The database's own message goes to the log only.
        if (e.connectionLost())
            return errorResponse(request, { 503, "unexpected_failure", "Database unavailable, try again" });
        // PostgreSQL's code for text that does not parse as the wanted type, such as a malformed
        // uuid. That is the request's doing, hence 400 and not 500.
        if (e.sqlstate == "22P02")
            return errorResponse(request, { 400, "validation_failed", "Invalid input syntax" });
        return errorResponse(request, { 500, "unexpected_failure", "Unexpected failure, please check server logs" });
    }
}
