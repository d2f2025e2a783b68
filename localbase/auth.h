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

//! Creates a one-time sign-in token (type magiclink) for `userId` inside the caller's transaction on
//! `db`, and returns its hash: what `/auth/v1/verify` takes as `token_hash`.
QByteArray issueSignInToken(Db &db, const QByteArray &userId);
