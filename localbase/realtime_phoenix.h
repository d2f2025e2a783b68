#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Phoenix channel frames as the realtime clients speak them, without any I/O: text in, messages
// out, and back. Serializer 1.0.0 sends JSON objects, 2.0.0 arrays of five.
namespace phoenix {

using Json = nlohmann::ordered_json;

enum class Version { V1, V2 };

// One Phoenix message. The refs are kept as the client sent them (a string or null) so that replies
// echo them exactly.
struct Message {
    Json joinRef; // null when absent
    Json ref; // null when absent
    std::string topic;
    std::string event;
    Json payload = Json::object();
};

//! The serializer a client asked for with the `vsn` query value: absent means 1.0.0; a 1.x or 2.x
//! version picks that serializer; anything else is refused (nullopt).
std::optional<Version> versionFor(std::string_view vsn);

//! Reads one text frame. Nullopt when it is not a well-formed message of that version; `why` then
//! says what is wrong.
std::optional<Message> decode(Version version, std::string_view frame, std::string *why = nullptr);

//! Writes one message as a text frame. Version 1 frames carry no join_ref, as the server side of
//! the 1.0.0 serializer never sends one.
std::string encode(Version version, const Message &message);

//! A reply to `request`: event phx_reply on the same topic with its refs, payload {status, response}.
Message reply(const Message &request, std::string_view status, Json response = Json::object());

} // namespace phoenix
