#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>

// HS256 JSON Web Tokens, as the backend's keys and access tokens are.

//! Signs `claims` with HMAC-SHA256 under `secret`; returns the compact form header.payload.signature.
QByteArray signJwt(const nlohmann::ordered_json &claims, const QByteArray &secret);

//! Checks the signature of an HS256 token and its `exp` claim (seconds since the epoch; a token
//! without `exp` does not expire). Returns the claims, or nullopt with the reason in `why`
//! ("expired" for a token past its `exp`, otherwise a short description of what is wrong).
std::optional<nlohmann::ordered_json> verifyJwt(
    const QByteArray &token, const QByteArray &secret, QString *why = nullptr);
