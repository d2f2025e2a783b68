/*
 * Converts a session between its JSON form and the Session struct, and works out when its access
 * token expires. fromJson() checks the members and takes the expiry from jwtExpiry() where it can;
 * toJson() writes the same members back, so a stored session can be read again.
 */
#include "backend/session.h"

#include "backend/errors.h"

#include <QByteArray>
#include <QStringList>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QString text(const json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

[[noreturn]] void malformed(const char *member)
{
    throw AuthError(
        u"The session from the backend is malformed (%1)."_s.arg(QString::fromUtf8(member)), u"session_malformed"_s);
}

} // namespace

QString Session::userId() const
{
    // The contains() check must come first: on a const JSON object, operator[] with a missing key
    // is undefined behaviour.
    return user.is_object() && user.contains("id") ? text(user["id"]) : QString();
}

QString Session::email() const
{
    return user.is_object() && user.contains("email") ? text(user["email"]) : QString();
}

bool Session::isExpired(std::chrono::system_clock::time_point now, std::chrono::seconds margin) const
{
    if (expiresAt <= 0)
        return false;
    const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(expiresAt));
    // With expiresAt 1000 and a margin of 30 s, the session counts as expired from 970 on, but not
    // yet at 969.
    return now + margin >= expiry;
}

json Session::toJson() const
{
    json j = json::object();
    j["access_token"] = accessToken.toStdString();
    j["expires_in"] = expiresIn;
    j["expires_at"] = expiresAt;
    j["refresh_token"] = refreshToken.toStdString();
    j["token_type"] = tokenType.toStdString();
    j["user"] = user;
    return j;
}

QString Session::toText() const
{
    return QString::fromStdString(toJson().dump());
}

// A missing or null access token means no session, while one of the wrong type throws. In the
// expiry fallback, `expires_at` goes before `expires_in`, because the latter counts from the
// moment of reading: 3600 read at 1000 gives 4600, and a stored session would gain a new lifetime
// with each load.
std::optional<Session> Session::fromJson(const json &j)
{
    if (!j.is_object() || !j.contains("access_token") || j["access_token"].is_null())
        return std::nullopt;
    Session s;
    if (!j["access_token"].is_string())
        malformed("access_token");
    s.accessToken = text(j["access_token"]);
    if (j.contains("refresh_token") && !j["refresh_token"].is_null()) {
        if (!j["refresh_token"].is_string())
            malformed("refresh_token");
        s.refreshToken = text(j["refresh_token"]);
    }
    if (!j.contains("token_type") || !j["token_type"].is_string())
        malformed("token_type");
    s.tokenType = text(j["token_type"]);
    if (j.contains("expires_in") && j["expires_in"].is_number())
        s.expiresIn = j["expires_in"].get<qint64>();
    if (!j.contains("user") || !j["user"].is_object() || !j["user"].contains("id") || !j["user"]["id"].is_string())
        malformed("user");
    s.user = j["user"];
    // The token's own `exp` decides expiry; the reply's numbers only stand in for a token we cannot read.
    if (const auto exp = jwtExpiry(s.accessToken))
        s.expiresAt = *exp;
    else if (j.contains("expires_at") && j["expires_at"].is_number())
        s.expiresAt = j["expires_at"].get<qint64>();
    else if (s.expiresIn > 0)
        s.expiresAt =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()
            + s.expiresIn;
    return s;
}

std::optional<qint64> jwtExpiry(const QString &token)
{
    const QStringList parts = token.split(u'.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // Parsing without exceptions gives a discarded value for bad JSON, which is_object() then
    // rejects, so an unreadable token yields nothing instead of throwing.
    const json payload = json::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!payload.is_object() || !payload.contains("exp") || !payload["exp"].is_number())
        return std::nullopt;
    return payload["exp"].get<qint64>();
}
