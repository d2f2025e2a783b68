#pragma once

#include "http.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

// What every API request passes first: the key in `apikey` and the token in `Authorization`, as the
// hosted gateway checks them, turned into the database role and JWT claims the request runs with.

struct Settings {
    QString apiUrl;
    QByteArray jwtSecret;
    QByteArray publishableKey;
    QByteArray secretKey;
    QByteArray anonJwt;
    QByteArray serviceJwt;
    int jwtExpiry = 3600; // seconds an access token lives
    int refreshReuseInterval = 10; // seconds a rotated refresh token is still honoured
    QString siteUrl; // where the links the auth service mails lead by default; the API's root when empty
    QString mailOutbox; // folder that receives the mail the auth service sends; none when empty
    QByteArray vapidPublicKey; // the key browsers subscribe to Web Push with (base64url); none when empty
};

struct Caller {
    enum Problem { None, NoApiKey, BadApiKey, BadToken, ExpiredToken };
    Problem problem = None;
    QString why; // for BadToken: what is wrong with it
    QByteArray role; // anon, authenticated or service_role
    nlohmann::ordered_json claims = nlohmann::ordered_json::object();
    bool hasBearer = false; // an Authorization header was sent
    bool userToken = false; // the bearer is a user's access token (not a key)
    QByteArray token; // the bearer as sent

    bool isService() const { return role == "service_role"; }
};

//! Resolves the key and token of `request`.
Caller identify(const HttpRequest &request, const Settings &settings);

//! The role an API key stands for (the opaque keys and the legacy key JWTs), with its claims in
//! `claims`; empty when `key` is none of them.
QByteArray apiKeyRole(const QByteArray &key, const Settings &settings, nlohmann::ordered_json *claims);

//! The gateway's own refusal for a missing or unknown `apikey` (401).
HttpResponse apiKeyRefusal(const Caller &caller);

//! Claims of a legacy key JWT for `role`.
nlohmann::ordered_json keyClaims(const char *role);
