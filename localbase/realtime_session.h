#pragma once

#include "realtime_filter.h"
#include "realtime_phoenix.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One realtime client's channels, without I/O: frames in, frames out. The server owns one Session
// per WebSocket and does the database work (change delivery, binding checks) around it.
namespace realtime {

using Json = nlohmann::ordered_json;

// The outcome of checking an access token: its claims, or the service's error code and message
// ("InvalidJWTToken", "Token has expired 3 seconds ago").
struct TokenCheck {
    std::optional<Json> claims;
    std::string code;
    std::string message;
};
using TokenVerifier = std::function<TokenCheck(const std::string &token, int64_t now)>;

// A postgres_changes binding of a joined channel.
struct Binding {
    int64_t id = 0; // the number the join reply gives it; pushes name it in `ids`
    std::string event; // "*", "INSERT", "UPDATE" or "DELETE"
    std::string schema;
    std::string table; // "*" for every table of the schema
    std::vector<Filter> filters;
    std::string error; // why the binding cannot be served; empty when it can
};

struct Channel {
    std::string topic; // "realtime:<name>"
    Json joinRef;
    int64_t since = 0; // changes captured up to this number were before the join
    std::string accessToken;
    Json claims;
    int64_t exp = 0;
    std::vector<Binding> bindings;
    std::string name() const { return topic.substr(9); }
};

class Session
{
public:
    // What one connection may hold: every client shares 127.0.0.1, so the bounds are per connection.
    static constexpr size_t maxChannels = 100;
    static constexpr size_t maxBindings = 100; // postgres_changes bindings of one join

    struct Result {
        std::vector<std::string> frames; // to send, in order
        std::vector<std::string> joined; // topics joined by this frame (their bindings need checking)
    };

    //! `socketToken` is the key the client connected with; a join without an access token of its
    //! own, or with an opaque `sb_` key, runs with it.
    Session(phoenix::Version version, std::string socketToken, TokenVerifier verify);

    //! Handles one text frame received at `now` (seconds since the epoch). Frames that are not
    //! Phoenix messages are ignored.
    Result receive(std::string_view frame, int64_t now);

    //! Handles one message already decoded with phoenix::decode for this session's version (the
    //! server decodes large frames away from the thread that serves the sessions).
    Result receive(const phoenix::Message &message, int64_t now);

    //! Closes the channels whose access token has expired by `now`, as the service does: a system
    //! error message, then phx_close. Returns the frames to send.
    std::vector<std::string> expire(int64_t now);

    //! When the next access token expires, or nullopt when no channel is joined.
    std::optional<int64_t> nextExpiry() const;

    const std::map<std::string, Channel> &channels() const { return m_channels; }

    //! Records the last change captured before `topic` was joined; those are not delivered to it.
    void setSince(const std::string &topic, int64_t since);

    //! Marks a binding as not served (its table or filter is wrong); the server tells the client.
    void failBinding(const std::string &topic, size_t index, std::string error);

    //! A server push on `topic` (refs null).
    std::string push(const std::string &topic, const std::string &event, Json payload) const;

    //! A `system` push: {extension, status, message, channel}.
    std::string system(
        const Channel &channel, std::string_view extension, std::string_view status, std::string_view message) const;

    phoenix::Version version() const { return m_version; }

private:
    void join(const phoenix::Message &message, int64_t now, Result &out);
    void accessToken(Channel &channel, const Json &payload, int64_t now, Result &out);
    void close(const Channel &channel, Result &out) const;
    std::string send(const phoenix::Message &message) const;

    phoenix::Version m_version;
    std::string m_socketToken;
    TokenVerifier m_verify;
    std::map<std::string, Channel> m_channels;
};

//! The `exp` claim in seconds since the epoch; nullopt when it is missing or not a number. Values
//! beyond some 35 million years either side of the epoch are clamped to that.
std::optional<int64_t> expiryOf(const Json &claims);

//! The number a binding's parameters get in the join reply: the same parameters always get the
//! same number, from 1 to 2^27 - 1 as the service's are.
int64_t bindingId(const Json &params);

} // namespace realtime
