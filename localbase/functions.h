#pragma once

#include "db.h"
#include "gateway.h"
#include "http.h"

class FunctionsRunner;
class PushDelivery;

// The edge functions under /functions/v1/<name>. Their logic is in the backend definition's SQL
// functions (schema parlevo); this layer checks who calls, runs them as the right role, starts the
// sessions of the Macs it signs in, and shapes the JSON replies.

struct FunctionSettings {
    // Failed attempts per minute and caller address at the functions that take a secret without a
    // session (pair-finish, mac-signin, mac-command, mac-key's withdrawal by key). Test clients share
    // 127.0.0.1, so tests raise it.
    int attemptsPerMinute = 10;
    // When set, the TypeScript functions answer instead of the built-in ones.
    const FunctionsRunner *runner = nullptr;
    // Where the built-in `notify` hands a job's Web Push notices (none: not delivered).
    PushDelivery *push = nullptr;
    // The auth service's settings, for the sessions the Mac sign-ins start.
    const Settings *auth = nullptr;
};

//! Answers a request for `/functions/v1/` + `name`.
HttpResponse handleFunction(const HttpRequest &request,
    const QString &name,
    const Caller &caller,
    DbPool &pool,
    const FunctionSettings &settings);
