/*
 * Translates between text frames and Message values in two wire layouts. versionFor picks the
 * layout, decode checks and unpacks a frame, reply builds an answer from a decoded request, and
 * encode writes a message out again. V2 is an array read by position; the other layout is an
 * object read by key.
 */
#include "realtime_phoenix.h"

#include "json_input.h"

namespace phoenix {

namespace {

    // Lets a check in decode record its reason and give up in one statement; with a null `why` the
    // reason is dropped.
    std::optional<Message> fail(std::string *why, std::string reason)
    {
        if (why)
            *why = std::move(reason);
        return std::nullopt;
    }

    bool isRef(const Json &value)
    {
        return value.is_null() || value.is_string();
    }

} // namespace

std::optional<Version> versionFor(std::string_view vsn)
{
    if (vsn.empty())
        return Version::V1;
    // Phoenix matches "~> 1.0.0" and "~> 2.0.0": any 1.0.x or 2.0.x.
    if (vsn.starts_with("1.0.") || vsn == "1.0")
        return Version::V1;
    // The dot that ends the prefix keeps "2.01" out, so a bare "2.0" needs its own comparison.
    if (vsn.starts_with("2.0.") || vsn == "2.0")
        return Version::V2;
    return std::nullopt;
}

std::optional<Message> decode(Version version, std::string_view frame, std::string *why)
{
    JsonInput result;
    // Not const: the payload is moved out, as a join's payload may be large.
    Json json = parseJsonInput(frame, &result);
    // Tested ahead of the general failure so that deep nesting is reported with its own reason.
    if (result == JsonInput::TooDeep)
        return fail(why, "nested too deeply");
    if (json.is_discarded())
        return fail(why, "not JSON");
    Message message;
    if (version == Version::V2) {
        // The shape is settled before an element is indexed, and the types before
        // get<std::string>(), which throws on anything but a string.
        if (!json.is_array() || json.size() != 5)
            return fail(why, "expected an array of five: [join_ref, ref, topic, event, payload]");
        if (!isRef(json[0]) || !isRef(json[1]))
            return fail(why, "refs must be strings or null");
        if (!json[2].is_string() || !json[3].is_string())
            return fail(why, "topic and event must be strings");
        message.joinRef = json[0];
        message.ref = json[1];
        message.topic = json[2].get<std::string>();
        message.event = json[3].get<std::string>();
        message.payload = std::move(json[4]);
    } else {
        if (!json.is_object())
            return fail(why, "expected an object with topic, event, payload and ref");
        const auto topic = json.find("topic");
        const auto event = json.find("event");
        if (topic == json.end() || !topic->is_string() || event == json.end() || !event->is_string())
            return fail(why, "topic and event must be strings");
        message.topic = topic->get<std::string>();
        message.event = event->get<std::string>();
        // A missing key becomes null, which isRef accepts, so both refs are optional in this
        // layout; a number is still refused below.
        message.ref = json.value("ref", Json());
        message.joinRef = json.value("join_ref", Json());
        if (!isRef(message.ref) || !isRef(message.joinRef))
            return fail(why, "refs must be strings or null");
        // A frame without a payload is accepted, and the message keeps the payload it was
        // constructed with.
        if (const auto payload = json.find("payload"); payload != json.end())
            message.payload = std::move(*payload);
    }
    return message;
}

std::string encode(Version version, const Message &message)
{
    if (version == Version::V2) {
        Json frame = Json::array();
        frame.push_back(message.joinRef);
        frame.push_back(message.ref);
        frame.push_back(message.topic);
        frame.push_back(message.event);
        frame.push_back(message.payload);
        // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would
        // throw. The indent of -1 keeps the frame on one line.
        return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // This layout carries no join_ref when written, so message.joinRef is dropped here although
    // decode reads one.
    Json frame = Json::object();
    frame["topic"] = message.topic;
    frame["event"] = message.event;
    frame["payload"] = message.payload;
    frame["ref"] = message.ref;
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Both refs and the topic are copied from the request, so the receiver can match the answer to
// what it sent.
Message reply(const Message &request, std::string_view status, Json response)
{
    Message out;
    out.joinRef = request.joinRef;
    out.ref = request.ref;
    out.topic = request.topic;
    out.event = "phx_reply";
    // Each inner pair starts with a string, so the braces build an object, not an array.
    out.payload = Json{ { "status", std::string(status) }, { "response", std::move(response) } };
    return out;
}

} // namespace phoenix
