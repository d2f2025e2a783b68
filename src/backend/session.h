#pragma once

#include <QString>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

// A signed-in session as the auth service hands it out, and the JSON form in which the client keeps
// it (the form `Auth::recoverSession` accepts).
struct Session {
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresIn = 0;
    qint64 expiresAt = 0; // seconds since the epoch: the access token's `exp`
    nlohmann::ordered_json user = nlohmann::ordered_json::object();

    QString userId() const;
    QString email() const;

    //! True when the access token expires within `margin` of `now` (or is past its expiry). A session
    //! whose expiry is unknown never counts as expired.
    bool isExpired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
        std::chrono::seconds margin = std::chrono::seconds(30)) const;

    //! The stored form: access_token, expires_in, expires_at, refresh_token, token_type, user.
    nlohmann::ordered_json toJson() const;
    QString toText() const;

    //! Reads a session reply of the auth service or a stored form. Nothing when there is no access
    //! token; throws AuthError when a member has the wrong type or there is no user with an id.
    static std::optional<Session> fromJson(const nlohmann::ordered_json &json);

    bool operator==(const Session &other) const = default;
};

// The `exp` claim of a JWT, when the token is one and has it.
std::optional<qint64> jwtExpiry(const QString &token);
