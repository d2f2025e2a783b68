/*
 * Signs and checks compact HS256 tokens. Both directions share one base64url setting and one HMAC
 * helper, so what signJwt writes verifyJwt can read under the same secret. Checking runs from the
 * header through the signature to the claims, and the first failure ends it with nullopt and a
 * reason.
 */
#include "jwt.h"

#include "json_input.h"

#include <QDateTime>
#include <QList>
#include <QMessageAuthenticationCode>

using namespace Qt::StringLiterals;

namespace {

constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray hs256(const QByteArray &data, const QByteArray &secret)
{
    return QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256);
}

// Compares in time independent of where the first difference is.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<nlohmann::ordered_json> decodePart(const QByteArray &part)
{
    // Strict decoding: without the abort flag Qt would skip characters outside the alphabet, and
    // differing texts would decode to the same bytes.
    const auto decoded = QByteArray::fromBase64Encoding(part, base64url | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray &bytes = decoded.decoded;
    auto json = parseJsonInput(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// Lets each check in verifyJwt report and leave in one statement; `why` may be null.
std::optional<nlohmann::ordered_json> fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

QByteArray signJwt(const nlohmann::ordered_json &claims, const QByteArray &secret)
{
    static const QByteArray header = QByteArray(R"({"alg":"HS256","typ":"JWT"})").toBase64(base64url);
    const QByteArray payload = QByteArray::fromStdString(claims.dump()).toBase64(base64url);
    // The signature covers the encoded text, not the JSON, so verifying never has to reproduce how
    // the claims were written.
    const QByteArray signingInput = header + '.' + payload;
    return signingInput + '.' + hs256(signingInput, secret).toBase64(base64url);
}

std::optional<nlohmann::ordered_json> verifyJwt(const QByteArray &token, const QByteArray &secret, QString *why)
{
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return fail(why, u"Expected 3 parts in JWT; got %1"_s.arg(parts.size()));
    const auto header = decodePart(parts[0]);
    if (!header)
        return fail(why, u"malformed JWT header"_s);
    const std::string *alg = stringMember(*header, "alg");
    // The algorithm is fixed here rather than taken from the token, so one that names "none" is
    // refused.
    if (!alg || *alg != "HS256")
        return fail(why, u"unsupported JWT algorithm"_s);
    const auto signature =
        QByteArray::fromBase64Encoding(parts[2], base64url | QByteArray::AbortOnBase64DecodingErrors);
    if (!signature || !sameBytes(signature.decoded, hs256(parts[0] + '.' + parts[1], secret)))
        return fail(why, u"invalid JWT signature"_s);
    // The payload is parsed only once its signature has matched.
    auto claims = decodePart(parts[1]);
    if (!claims)
        return fail(why, u"malformed JWT payload"_s);
    if (claims->contains("exp")) {
        const auto &exp = (*claims)["exp"];
        if (!exp.is_number())
            return fail(why, u"invalid exp claim"_s);
        // A token is already expired in the second of its exp: with exp 1000 it passes at 999 and
        // fails at 1000. Reading a double also admits fractional times.
        if (exp.get<double>() <= static_cast<double>(QDateTime::currentSecsSinceEpoch()))
            return fail(why, u"expired"_s);
    }
    return claims;
}
