#pragma once

#include "db.h"
#include "gateway.h"
#include "http.h"

// The PostgREST subset under /rest/v1 that the app, the phone and supabase-js use. Every request runs
// in one transaction as the caller's role with `request.jwt.claims` set, so row-level security decides
// what it sees. Names from the request are only ever quoted identifiers and values only ever bound
// parameters.

//! Answers a request for `/rest/v1` + `subpath` (for example "/jobs" or "/rpc/claim_next").
HttpResponse handleRest(const HttpRequest &request, const QString &subpath, const Caller &caller, DbPool &pool);

//! Starts a transaction on `db` as `caller`'s role with its claims set.
void beginAs(Db &db, const Caller &caller, const QByteArray &method, const QString &path, bool readOnly);

//! The HTTP status PostgREST gives a database error.
int statusForSqlState(const QByteArray &sqlstate, const Caller &caller);
