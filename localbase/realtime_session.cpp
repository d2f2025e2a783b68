/*
 * Turns each incoming Phoenix message into the frames to send back, and keeps the joined channels
 * in one map keyed by topic. A message passes through receive, which answers heartbeats itself and
 * hands joins and token refreshes to their handlers; these append to a shared Result whose frame
 * order is the sending order. A join or refresh checks its token with the injected verifier and
 * stores the expiry, which nextExpiry reports and expire acts on. The time comes in as an argument
 * and there is no lock, so calls on one Session must not overlap.
 */
#include "realtime_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace realtime {

namespace {

    constexpr std::string_view topicPrefix = "realtime:";

    std::string upper(std::string s)
    {
        // The lambda takes unsigned char because std::toupper is undefined for negative values,
        // which bytes above 127 become where char is signed.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
            return char(std::toupper(c));
        });
        return s;
    }

    // The event a binding listens to; anything unknown listens to all, as the service reads it.
    std::string actionFilter(const Json &params)
    {
        // On a value that is not an object, find returns end(), so such params fall back to "*" as
        // well.
        const auto event = params.find("event");
        if (event == params.end() || !event->is_string())
            return "*";
        const std::string e = upper(event->get<std::string>());
        return e == "INSERT" || e == "UPDATE" || e == "DELETE" ? e : "*";
    }

    // Reads one entry of postgres_changes. Problems go into binding.error instead of being thrown,
    // so one bad entry does not refuse the whole join.
    Binding bindingFrom(const Json &params)
    {
        Binding binding;
        // Set before the early returns below, because join echoes the id of a failed binding too.
        binding.id = bindingId(params);
        binding.event = actionFilter(params);
        if (!params.is_object()) {
            binding.error = "No subscription params provided. Please provide at least a `schema` or `table` to "
                            "subscribe to";
            return binding;
        }
        // A value of the wrong type counts as absent: {"table": 5} names neither schema nor table
        // and gets the error below.
        const auto text = [&](const char *key) -> std::optional<std::string> {
            const auto it = params.find(key);
            if (it == params.end() || !it->is_string())
                return std::nullopt;
            return it->get<std::string>();
        };
        const auto schema = text("schema");
        const auto table = text("table");
        const auto filter = text("filter");
        if (!schema && !table) {
            binding.error = "No subscription params provided. Please provide at least a `schema` or `table` to "
                            "subscribe to";
            return binding;
        }
        binding.schema = schema.value_or("public");
        binding.table = table.value_or("*");
        if (filter) {
            std::string why;
            if (auto filters = parseFilters(*filter, &why))
                binding.filters = std::move(*filters);
            else
                binding.error = why;
        }
        return binding;
    }

} // namespace

std::optional<int64_t> expiryOf(const Json &claims)
{
    if (!claims.is_object())
        return std::nullopt;
    const auto it = claims.find("exp");
    // A numeric string such as "1700000000" is not a number here and gives nullopt.
    if (it == claims.end() || !it->is_number())
        return std::nullopt;
    // Some 35 million years either way: far past any real token, and still safe to turn into
    // milliseconds or to subtract from.
    constexpr int64_t bound = int64_t(1) << 50;
    // Must come before the integer test, which is true for unsigned values too: one above 2^63 - 1
    // would turn negative as int64_t and be clamped to the wrong end.
    if (it->is_number_unsigned())
        return int64_t(std::min<uint64_t>(it->get<uint64_t>(), bound));
    if (it->is_number_integer())
        return std::clamp<int64_t>(it->get<int64_t>(), -bound, bound);
    // Fractions are cut off, so 99.9 gives 99. The NaN test and the clamp come before the cast
    // because converting NaN or an out-of-range double to an integer is undefined.
    const double exp = it->get<double>();
    if (std::isnan(exp))
        return std::nullopt;
    return int64_t(std::clamp(exp, double(-bound), double(bound)));
}

// The text keeps the keys in the order they came, so the same pairs in another order are hashed as
// different text. The replace handler substitutes invalid UTF-8 where the default handler would
// throw.
int64_t bindingId(const Json &params)
{
    // FNV-1a over the canonical text of the parameters.
    const std::string text = params.dump(-1, ' ', false, Json::error_handler_t::replace);
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        // Unsigned overflow wraps by definition, so the result is the same on every platform. The
        // remainder runs from 0 to 2^27 - 2, and adding one moves it to 1 to 2^27 - 1.
        hash *= 1099511628211ull;
    }
    // Never 0: the JavaScript client takes a falsy id for no id at all.
    return int64_t(hash % ((1ull << 27) - 1)) + 1;
}

Session::Session(phoenix::Version version, std::string socketToken, TokenVerifier verify)
    : m_version(version)
    , m_socketToken(std::move(socketToken))
    , m_verify(std::move(verify))
{ }

std::string Session::send(const phoenix::Message &message) const
{
    return phoenix::encode(m_version, message);
}

std::string Session::push(const std::string &topic, const std::string &event, Json payload) const
{
    phoenix::Message message;
    message.topic = topic;
    message.event = event;
    message.payload = std::move(payload);
    return send(message);
}

std::string Session::system(
    const Channel &channel, std::string_view extension, std::string_view status, std::string_view message) const
{
    Json payload = Json::object();
    payload["extension"] = std::string(extension);
    payload["status"] = std::string(status);
    payload["message"] = std::string(message);
    // The payload has the name without its prefix while the frame has the full topic:
    // "realtime:room" is sent with channel "room".
    payload["channel"] = channel.name();
    return push(channel.topic, "system", std::move(payload));
}

// Only queues the frame. The caller erases the channel from the map, and must do so afterwards
// because the refs and topic are read from it here.
void Session::close(const Channel &channel, Result &out) const
{
    // A channel that ends normally says phx_close with its join ref as the ref.
    phoenix::Message message;
    message.joinRef = channel.joinRef;
    message.ref = channel.joinRef;
    message.topic = channel.topic;
    message.event = "phx_close";
    out.frames.push_back(send(message));
}

Session::Result Session::receive(std::string_view frame, int64_t now)
{
    const auto message = phoenix::decode(m_version, frame);
    if (!message)
        return {};
    return receive(*message, now);
}

Session::Result Session::receive(const phoenix::Message &message, int64_t now)
{
    Result out;
    // This topic belongs to the connection and is not in the map, so it is handled before the
    // channel lookup.
    if (message.topic == "phoenix") {
        if (message.event == "heartbeat")
            out.frames.push_back(send(phoenix::reply(message, "ok")));
        return out;
    }
    // Also ahead of the lookup, since a topic being joined is normally not in the map yet.
    if (message.event == "phx_join") {
        join(message, now, out);
        return out;
    }
    const auto it = m_channels.find(message.topic);
    if (it == m_channels.end()) {
        out.frames.push_back(send(phoenix::reply(message, "error", Json{ { "reason", "unmatched topic" } })));
        return out;
    }
    Channel &channel = it->second;
    if (message.event == "phx_leave") {
        // The reply to the leave goes out first, then phx_close. The erase is last because
        // `channel` refers into the map entry.
        out.frames.push_back(send(phoenix::reply(message, "ok")));
        close(channel, out);
        m_channels.erase(it);
    } else if (message.event == "access_token") {
        // This call may erase the channel, so neither `channel` nor `it` may be used after it.
        accessToken(channel, message.payload, now, out);
    }
    // Broadcast and presence are not served here; like the service, other events get no answer.
    return out;
}

// Queues one reply to the join: an error, with no channel stored under the topic, or ok, with the
// channel in the map. The checks run in order and the first that fails gives the reason.
void Session::join(const phoenix::Message &message, int64_t now, Result &out)
{
    const std::string &topic = message.topic;
    if (!topic.starts_with(topicPrefix)) {
        out.frames.push_back(send(phoenix::reply(message, "error", Json{ { "reason", "unmatched topic" } })));
        return;
    }
    // Joining a joined topic again replaces the channel: the old one closes first.
    if (const auto old = m_channels.find(topic); old != m_channels.end()) {
        // This happens before the token is checked, so a refused rejoin still ends the old
        // channel. It also frees a slot, which lets a client holding maxChannels channels rejoin
        // one of them.
        close(old->second, out);
        m_channels.erase(old);
    }
    const auto refuse = [&](const std::string &reason) {
        out.frames.push_back(send(phoenix::reply(message, "error", Json{ { "reason", reason } })));
    };
    if (topic.size() == topicPrefix.size())
        return refuse("TopicNameRequired: You must provide a topic name");
    if (m_channels.size() >= maxChannels)
        return refuse("ChannelRateLimitReached: Too many channels on this connection (at most "
            + std::to_string(maxChannels) + ")");

    const Json &payload = message.payload;
    // The first of access_token and user_token that holds a string wins; without one the token of
    // the socket stays.
    std::string token = m_socketToken;
    if (payload.is_object()) {
        for (const char *key : { "access_token", "user_token" }) {
            const auto it = payload.find(key);
            if (it != payload.end() && it->is_string()) {
                token = it->get<std::string>();
                break;
            }
        }
    }
    if (token.starts_with("sb_"))
        token = m_socketToken;
    // The socket's own token is verified for each join too, as it may have expired since the
    // client connected.
    const TokenCheck check = m_verify(token, now);
    if (!check.claims)
        return refuse(check.code + ": " + check.message);
    const Json &claims = *check.claims;
    const auto exp = expiryOf(claims);
    if (!claims.contains("role") || !exp)
        return refuse("InvalidJWTToken: Fields `role` and `exp` are required in JWT");

    Channel channel;
    channel.topic = topic;
    // Without a join_ref the ref of the join stands in, so that the later phx_close carries a ref
    // the client knows.
    channel.joinRef = message.joinRef.is_null() ? message.ref : message.joinRef;
    channel.accessToken = token;
    channel.claims = claims;
    channel.exp = *exp;

    Json echoed = Json::array();
    const Json *changes = nullptr;
    // The payload is const, and operator[] on a const object requires the key to exist, so each
    // lookup follows a contains check.
    if (payload.is_object() && payload.contains("config") && payload["config"].is_object()) {
        const Json &config = payload["config"];
        if (config.contains("postgres_changes") && config["postgres_changes"].is_array())
            changes = &config["postgres_changes"];
    }
    if (changes && changes->size() > maxBindings)
        return refuse("TooManyBindings: Too many postgres_changes bindings in one join (at most "
            + std::to_string(maxBindings) + ")");
    if (changes) {
        for (const Json &params : *changes) {
            // Nulls are left out of both lists, so the reply and channel.bindings keep the same
            // positions.
            if (params.is_null())
                continue;
            Binding binding = bindingFrom(params);
            // An entry that is not an object is echoed as just {"id": n}.
            Json echo = params.is_object() ? params : Json::object();
            echo["id"] = binding.id;
            echoed.push_back(std::move(echo));
            channel.bindings.push_back(std::move(binding));
        }
    }
    // The join succeeds even when some bindings carry an error; the error stays in the stored
    // Binding.
    out.frames.push_back(send(phoenix::reply(message, "ok", Json{ { "postgres_changes", std::move(echoed) } })));
    out.joined.push_back(topic);
    m_channels[topic] = std::move(channel);
}

// Swaps the token of a joined channel. Success sends nothing; a payload without a string token, an
// `sb_` key or the token already in use changes nothing. A token that fails the check ends the
// channel.
void Session::accessToken(Channel &channel, const Json &payload, int64_t now, Result &out)
{
    if (!payload.is_object() || !payload.contains("access_token") || !payload["access_token"].is_string())
        return;
    const std::string token = payload["access_token"].get<std::string>();
    if (token.starts_with("sb_") || token == channel.accessToken)
        return;
    const TokenCheck check = m_verify(token, now);
    std::string problem;
    if (!check.claims)
        problem = check.message;
    else if (!check.claims->contains("role") || !expiryOf(*check.claims))
        problem = "Fields `role` and `exp` are required in JWT";
    if (!problem.empty()) {
        out.frames.push_back(system(channel, "system", "error", problem));
        close(channel, out);
        const std::string topic = channel.topic; // `channel` dies with the erase
        m_channels.erase(topic);
        return;
    }
    channel.accessToken = token;
    channel.claims = *check.claims;
    // The dereference relies on the expiryOf check above having passed for the same claims.
    channel.exp = *expiryOf(channel.claims);
}

std::vector<std::string> Session::expire(int64_t now)
{
    Result out;
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        // A token is expired from the second of its exp on: with exp 997 it goes at 997 as "0
        // seconds ago", or at 1000 as "3 seconds ago".
        if (it->second.exp > now) {
            ++it;
            continue;
        }
        const std::string message = "Token has expired " + std::to_string(now - it->second.exp) + " seconds ago";
        out.frames.push_back(system(it->second, "system", "error", message));
        close(it->second, out);
        // Erasing returns the next entry, so the loop advances either here or in the branch above,
        // not both.
        it = m_channels.erase(it);
    }
    return out.frames;
}

std::optional<int64_t> Session::nextExpiry() const
{
    std::optional<int64_t> next;
    for (const auto &[topic, channel] : m_channels) {
        if (!next || channel.exp < *next)
            next = channel.exp;
    }
    return next;
}

void Session::setSince(const std::string &topic, int64_t since)
{
    // A topic that is not joined is ignored; operator[] would create an empty channel for it.
    if (const auto it = m_channels.find(topic); it != m_channels.end())
        it->second.since = since;
}

// `index` counts within channel.bindings, which leaves out null entries of the join. The error
// replaces an earlier one, and no frame is sent from here.
void Session::failBinding(const std::string &topic, size_t index, std::string error)
{
    const auto it = m_channels.find(topic);
    if (it != m_channels.end() && index < it->second.bindings.size())
        it->second.bindings[index].error = std::move(error);
}

} // namespace realtime
