// Tokens as a client may send them in `apikey`, `Authorization` or a realtime join.
#include "jwt.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray secret = "fuzzing-secret-with-at-least-32-characters";
    const QByteArray token(reinterpret_cast<const char *>(data), qsizetype(size));
    QString why;
    const auto claims = verifyJwt(token, secret, &why);
    if (claims && !claims->is_object())
        __builtin_trap();
    // The same text as claims of a token we sign must come back as it went in.
    const auto parsed =
        nlohmann::ordered_json::parse(token.constData(), token.constData() + token.size(), nullptr, false);
    if (parsed.is_object() && parsed.size() < 64 && token.size() < 4096) {
        const auto back = verifyJwt(signJwt(parsed, secret), secret, &why);
        if (!back && why != QStringLiteral("expired") && why != QStringLiteral("invalid exp claim")
            && why != QStringLiteral("malformed JWT payload"))
            __builtin_trap();
    }
    return 0;
}
