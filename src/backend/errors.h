#pragma once

#include "core/errors.h"

#include <QString>

#include <nlohmann/json.hpp>

// Failures of the backend service. The text form of each is the service's own message where it sent
// one, so that it can be stored as it stands in a job's `error`; a failure without a message from the
// service (a broken connection, a reply that cannot be read) gets a sentence of ours instead.

class BackendError : public UserError
{
public:
    using UserError::UserError;
};

// A failed table query or database function call. `status` is the HTTP status, 0 when the request got
// no reply at all (the connection failed).
class PostgrestError : public BackendError
{
public:
    PostgrestError(const QString &message, int status, QString code = {}, QString details = {}, QString hint = {})
        : BackendError(message)
        , status(status)
        , code(std::move(code))
        , details(std::move(details))
        , hint(std::move(hint))
    { }
    int status;
    QString code;
    QString details;
    QString hint;
};

// Any failure of the auth service or of the client's session handling.
class AuthError : public BackendError
{
public:
    AuthError(const QString &message, QString code = {})
        : BackendError(message)
        , code(std::move(code))
    { }
    QString code; // the service's error code ("refresh_token_already_used"), or one of ours
};

// The auth service refused the request (a status below 500): trying again will not help.
class AuthApiError : public AuthError
{
public:
    AuthApiError(const QString &message, int status, QString code)
        : AuthError(message, std::move(code))
        , status(status)
    { }
    int status;
};

// The request may succeed later: no connection, a time-out, or a server error (status 500 or above;
// 0 when there was no reply).
class AuthRetryableError : public AuthError
{
public:
    AuthRetryableError(const QString &message, int status)
        : AuthError(message)
        , status(status)
    { }
    int status;
};

// A failed edge function call: a reply outside 2xx (`details` is its decoded body: JSON, or text), or a
// transport failure or time-out (status 0, `details` the failure's text).
class FunctionError : public BackendError
{
public:
    FunctionError(const QString &message, int status, nlohmann::ordered_json details)
        : BackendError(message)
        , status(status)
        , details(std::move(details))
    { }
    int status;
    nlohmann::ordered_json details;
};

// A realtime channel could not be joined or was lost.
class RealtimeError : public BackendError
{
public:
    using BackendError::BackendError;
};
