#pragma once

#include "db.h"
#include "gateway.h"
#include "http.h"

// The edge functions under /functions/v1/<name>. Their logic is in the backend definition's SQL
// functions (schema parlevo); this layer checks who calls, runs them as the right role, issues the
// sign-in tokens, and shapes the JSON replies.

//! Answers a request for `/functions/v1/` + `name`.
HttpResponse handleFunction(const HttpRequest &request, const QString &name, const Caller &caller, DbPool &pool);
