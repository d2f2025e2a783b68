#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

// One Phoenix channel message. On the wire (serializer 2.0.0) it is the JSON array
// [join_ref, ref, topic, event, payload], where the refs are decimal strings or null.
struct PhoenixMessage {
    std::optional<QString> joinRef;
    std::optional<QString> ref;
    QString topic;
    QString event;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();

    QByteArray encode() const;
    //! Reads an array frame (2.0.0) or an object frame (1.0.0). Nothing for anything else.
    static std::optional<PhoenixMessage> decode(const QByteArray &frame);

    //! For a `phx_reply`: its status ("ok", "error") and response.
    QString replyStatus() const;
    nlohmann::ordered_json replyResponse() const;
};

// The join payload of a channel with postgres_changes bindings.
nlohmann::ordered_json joinPayload(const nlohmann::ordered_json &bindings, const QString &accessToken);

//! Whether the join reply echoes each requested binding in order with the same event, schema, table and
//! filter. Nothing when they match (or the reply has no bindings); otherwise the mismatch's sentence.
std::optional<QString> bindingMismatch(const nlohmann::ordered_json &requested, const nlohmann::ordered_json &response);
