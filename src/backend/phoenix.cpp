/*
 * Converts channel messages to and from JSON frames, builds the join payload and checks the reply
 * to it. encode writes the array form, while decode accepts both forms and returns nothing for a
 * frame it cannot use. replyStatus and replyResponse read the payload of a decoded reply, and
 * bindingMismatch compares such a response with the bindings that were requested. Nothing here
 * keeps state between calls.
 */
#include "backend/phoenix.h"

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

json refJson(const std::optional<QString> &ref)
{
    return ref ? json(ref->toStdString()) : json(nullptr);
}

// A numeric ref 7 becomes "7", so it compares equal to the string form. Null, fractions and other
// types count as no ref.
std::optional<QString> refFrom(const json &j)
{
    if (j.is_string())
        return QString::fromStdString(j.get<std::string>());
    if (j.is_number_integer())
        return QString::number(j.get<qint64>());
    return std::nullopt;
}

} // namespace

QByteArray PhoenixMessage::encode() const
{
    json frame = json::array();
    frame.push_back(refJson(joinRef));
    frame.push_back(refJson(ref));
    frame.push_back(topic.toStdString());
    frame.push_back(event.toStdString());
    frame.push_back(payload);
    return QByteArray::fromStdString(frame.dump());
}

std::optional<PhoenixMessage> PhoenixMessage::decode(const QByteArray &frame)
{
    // With exceptions off, invalid text gives a discarded value, which is neither array nor object
    // and so falls through to the final return.
    const json j = json::parse(frame.constBegin(), frame.constEnd(), nullptr, false);
    PhoenixMessage m;
    // Topic and event are checked here because get<std::string>() throws on any other type.
    if (j.is_array() && j.size() == 5 && j[2].is_string() && j[3].is_string()) {
        m.joinRef = refFrom(j[0]);
        m.ref = refFrom(j[1]);
        m.topic = QString::fromStdString(j[2].get<std::string>());
        m.event = QString::fromStdString(j[3].get<std::string>());
        m.payload = j[4];
        return m;
    }
    if (j.is_object() && j.contains("topic") && j["topic"].is_string() && j.contains("event")
        && j["event"].is_string()) {
        m.joinRef = j.contains("join_ref") ? refFrom(j["join_ref"]) : std::nullopt;
        m.ref = j.contains("ref") ? refFrom(j["ref"]) : std::nullopt;
        m.topic = QString::fromStdString(j["topic"].get<std::string>());
        m.event = QString::fromStdString(j["event"].get<std::string>());
        m.payload = j.contains("payload") ? j["payload"] : json::object();
        return m;
    }
    return std::nullopt;
}

QString PhoenixMessage::replyStatus() const
{
    if (payload.is_object() && payload.contains("status") && payload["status"].is_string())
        return QString::fromStdString(payload["status"].get<std::string>());
    return {};
}

json PhoenixMessage::replyResponse() const
{
    if (payload.is_object() && payload.contains("response"))
        return payload["response"];
    // bindingMismatch takes this empty object as a reply without bindings and reports no mismatch.
    return json::object();
}

json joinPayload(const json &bindings, const QString &accessToken)
{
    json config = json::object();
    // The JSON library makes an object of a braced list only when each element is a pair starting
    // with a string; any other element would turn the whole list into an array.
    config["broadcast"] = { { "ack", false }, { "self", false } };
    config["presence"] = { { "key", "" }, { "enabled", false } };
    config["postgres_changes"] = bindings;
    config["private"] = false;
    json payload = json::object();
    payload["config"] = config;
    payload["access_token"] = accessToken.toStdString();
    return payload;
}

std::optional<QString> bindingMismatch(const json &requested, const json &response)
{
    if (!response.is_object() || !response.contains("postgres_changes"))
        return std::nullopt;
    const json &echoed = response["postgres_changes"];
    const auto mismatch = u"The realtime service answered with other bindings than were asked for."_s;
    if (!echoed.is_array() || echoed.size() != requested.size())
        return mismatch;
    // Bindings are compared by position, so the same two in swapped order are a mismatch.
    for (size_t i = 0; i < requested.size(); ++i) {
        for (const char *key : { "event", "schema", "table", "filter" }) {
            // A missing key equals null: a binding without a filter matches an echo whose filter
            // is null. Other keys in the echo are ignored.
            const json asked = requested[i].contains(key) ? requested[i][key] : json(nullptr);
            const json got = echoed[i].is_object() && echoed[i].contains(key) ? echoed[i][key] : json(nullptr);
            if (asked != got)
                return mismatch;
        }
    }
    return std::nullopt;
}
