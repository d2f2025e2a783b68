#pragma once

#include "db.h"
#include "gateway.h"
#include "http.h"

// The auth service subset under /auth/v1: sign-up, password and refresh-token grants with rotation,
// one-time token verification, logout, the user and its password change, health, and the admin calls
// the tests use.

//! Answers a request for `/auth/v1` + `subpath`.
HttpResponse handleAuth(
    const HttpRequest &request, const QString &subpath, const Caller &caller, DbPool &pool, const Settings &settings);

//! Starts a session for `userId` inside the caller's transaction on `db`, as verifying a one-time
//! sign-in token of the user would, and returns it as /auth/v1/verify answers; `sessionId` receives its id.
nlohmann::ordered_json startSignInSession(
    Db &db, const Settings &settings, const QByteArray &userId, QByteArray *sessionId);

// For the endpoints of other files that handleAuth answers (auth_recovery.cpp): handleAuth turns what
// these throw into the auth service's error answers.
//! The request's JSON body (an object); refuses anything else.
nlohmann::ordered_json authRequestBody(const HttpRequest &request);
//! Refuses the request with the auth service's error `code` and `message`.
[[noreturn]] void refuseAuth(int status, const QByteArray &code, const QByteArray &message);
//! Starts a session for `userId`, who followed a mailed link, inside the caller's transaction on `db`,
//! and returns it as /auth/v1/verify answers; `method` names the proof for the token's `amr`.
nlohmann::ordered_json startLinkSession(Db &db, const Settings &settings, const QByteArray &userId, const char *method);
