// Realtime frames as a client may send them, through the channel session that answers them. Tokens
// are taken as their claims in JSON, so that any claims can reach a join.
#include "realtime_session.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto verify = [](const std::string &token, int64_t) {
        realtime::TokenCheck check;
        auto claims = realtime::Json::parse(token, nullptr, false);
        if (claims.is_object())
            check.claims = std::move(claims);
        else
            check.message = "not a token";
        return check;
    };
    const bool oneLine = bytes.find('\n') == std::string_view::npos;
    for (const auto version : { phoenix::Version::V1, phoenix::Version::V2 }) {
        // The whole input as one frame; a single line is decoded below anyway.
        if (!oneLine)
            (void)phoenix::decode(version, bytes);
        realtime::Session session(version, R"({"role":"anon","exp":4000000000})", verify);
        // Every line is one frame, so that a join can be followed by what acts on the channel. Each
        // is decoded once and handed over decoded, as the server does.
        size_t start = 0;
        for (int i = 0; i < 8 && start <= bytes.size(); ++i) {
            const size_t end = std::min(bytes.find('\n', start), bytes.size());
            if (const auto message = phoenix::decode(version, bytes.substr(start, end - start)))
                (void)session.receive(*message, 1000);
            start = end + 1;
        }
        (void)session.expire(5000000000);
        (void)session.nextExpiry();
    }
    return 0;
}
