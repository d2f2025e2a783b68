/*
 * Works out which database role and claims a request runs with. identify() first resolves the
 * apikey header through apiKeyRole(), then lets a bearer token replace that role: the token is
 * tried as a key, and after that as a signed JWT. Failures are recorded in the Caller rather than
 * thrown, and apiKeyRefusal() words the answer for those of the key.
 */
#include "gateway.h"

#include "json_input.h"
#include "jwt.h"

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

json keyClaims(const char *role)
{
    // The well-known development form: no expiry before 2032.
    return json{ { "iss", "supabase-demo" }, { "role", role }, { "exp", 1983812996 } };
}

namespace {

bool allowedRole(const std::string &role)
{
    return role == "anon" || role == "authenticated" || role == "service_role";
}

} // namespace

// Writes to claims only when it returns a role. A JWT counts as a key only for anon or
// service_role and without "sub", so a user's access token cannot stand in for one.
QByteArray apiKeyRole(const QByteArray &key, const Settings &settings, json *claims)
{
    if (key == settings.publishableKey) {
        *claims = json{ { "role", "anon" } };
        return "anon";
    }
    if (key == settings.secretKey) {
        *claims = json{ { "role", "service_role" } };
        return "service_role";
    }
    if (const auto verified = verifyJwt(key, settings.jwtSecret)) {
        const std::string *role = stringMember(*verified, "role");
        if (role && (*role == "anon" || *role == "service_role") && !verified->contains("sub")) {
            *claims = *verified;
            return QByteArray::fromStdString(*role);
        }
    }
    return {};
}

// Check problem before using role: after a bad or expired bearer token, role and claims still hold
// what the apikey gave.
Caller identify(const HttpRequest &request, const Settings &settings)
{
    Caller caller;
    const QByteArray apikey = request.header("apikey");
    if (apikey.isEmpty()) {
        caller.problem = Caller::NoApiKey;
        return caller;
    }
    caller.role = apiKeyRole(apikey, settings, &caller.claims);
    if (caller.role.isEmpty()) {
        caller.problem = Caller::BadApiKey;
        return caller;
    }
    const QByteArray authorization = request.header("authorization");
    if (authorization.isEmpty())
        return caller;
    caller.hasBearer = true;
    if (!authorization.toLower().startsWith("bearer ")) {
        caller.problem = Caller::BadToken;
        caller.why = u"Authorization header must use the Bearer scheme"_s;
        return caller;
    }
    caller.token = authorization.mid(7).trimmed();
    if (caller.token.isEmpty()) {
        caller.problem = Caller::BadToken;
        caller.why = u"Empty JWT is sent in Authorization header"_s;
        return caller;
    }
    json claims;
    // A key may also be sent as the bearer; userToken then stays false.
    if (const QByteArray role = apiKeyRole(caller.token, settings, &claims); !role.isEmpty()) {
        caller.role = role;
        caller.claims = claims;
        return caller;
    }
    QString why;
    const auto verified = verifyJwt(caller.token, settings.jwtSecret, &why);
    if (!verified) {
        // Compares with the exact text verifyJwt() reports, so the two must change together.
        caller.problem = why == u"expired"_s ? Caller::ExpiredToken : Caller::BadToken;
        caller.why = why;
        return caller;
    }
    // A token without a role runs as anon; a role that is not text is as bad as an unknown one.
    const auto roleClaim = verified->find("role");
    // A numeric role such as 5 becomes the empty string, which allowedRole() refuses.
    const std::string role = roleClaim == verified->end() ? std::string("anon")
        : roleClaim->is_string()                          ? roleClaim->get<std::string>()
                                                          : std::string();
    if (!allowedRole(role)) {
        caller.problem = Caller::BadToken;
        caller.why = u"JWT role is not allowed"_s;
        return caller;
    }
    caller.role = QByteArray::fromStdString(role);
    caller.claims = *verified;
    // Fills in "anon" when the token had no role, so that claims and caller.role agree.
    caller.claims["role"] = role;
    caller.userToken = verified->contains("sub");
    return caller;
}

// Any problem but NoApiKey is worded as an invalid key, so bearer token problems need an answer of
// their own.
HttpResponse apiKeyRefusal(const Caller &caller)
{
    const QByteArray message = caller.problem == Caller::NoApiKey ? "No API key found in request" : "Invalid API key";
    const json body{ { "message", message.toStdString() } };
    return HttpResponse::json(401, QByteArray::fromStdString(body.dump()));
}
