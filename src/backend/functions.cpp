/*
 * Sends one edge function call and turns refresh failures, time-outs, broken connections and
 * replies outside 2xx into a FunctionError. invoke gets a bearer token from Auth, sends the
 * request and decodes the reply; failures without a usable reply go through transportError with
 * status 0. A 401 reply with code PT401 also tells Auth that the session has ended.
 */
#include "backend/functions.h"

#include "backend/auth.h"
#include "backend/errors.h"
#include "backend/http.h"
#include "backend/timeout_client.h"

#include <QNetworkRequest>
#include <QUrl>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

Functions::Functions(QString functionsUrl, QString apiKey, TimeoutClient *http, Auth *auth)
    : m_url(std::move(functionsUrl))
    , m_apiKey(std::move(apiKey))
    , m_http(http)
    , m_auth(auth)
{ }

static FunctionError transportError(const QString &name, const QString &why)
{
    return FunctionError(
        u"The backend function %1 could not be reached: %2"_s.arg(name, why), 0, json(why.toStdString()));
}

QCoro::Task<json> Functions::invoke(QString name, json body, QByteArray method) const
{
    // Copies: this object may be a member of a client that goes while the call is out.
    const QString url = m_url + u'/' + name;
    const QString apiKey = m_apiKey;
    QPointer<TimeoutClient> http = m_http;
    // Guarded pointers, since either object can go during a wait; each is tested again before its
    // next use.
    QPointer<Auth> auth = m_auth;

    QString bearer;
    try {
        // Without a session a publishable key is not a bearer token; the key header alone carries it.
        bearer = auth ? co_await auth->bearerToken() : apiKey;
    } catch (const std::exception &e) {
        throw transportError(name, errorText(e));
    }
    QNetworkRequest request{ QUrl(url) };
    request.setRawHeader("apikey", apiKey.toUtf8());
    if (!(bearer == apiKey && apiKey.startsWith(u"sb_"_s)))
        request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QByteArray payload;
    // A null body sends neither content type nor payload, while an empty object is sent as "{}".
    if (!body.is_null()) {
        request.setRawHeader("Content-Type", "application/json");
        payload = QByteArray::fromStdString(body.dump());
    }
    if (!http)
        throw transportError(name, u"the client is closed"_s);

    HttpResult result;
    try {
        result = co_await sendHttp(http.data(), request, method.toUpper(), payload);
    } catch (const HttpTimeout &e) {
        throw transportError(name, QString::fromUtf8(e.what()));
    }
    if (result.status == 0)
        throw transportError(name, result.failure);

    json details;
    // A reply labelled JSON that does not parse is kept as a JSON string of its raw text, so
    // details still shows what came.
    if (result.isJson()) {
        const auto parsed = parseJson(result.body);
        details = parsed ? *parsed : json(result.body.toStdString());
        if (result.body.isEmpty())
            details = "";
    } else {
        details = QString::fromUtf8(result.body).toStdString();
    }
    if (result.ok())
        co_return details;

    // The function's own message is the error's text when it sent one.
    QString message;
    // The first non-empty string wins: {"error": "", "message": "x"} gives "x", and an "error"
    // that is an object is passed over.
    for (const char *key : { "error", "message", "msg" }) {
        if (message.isEmpty() && details.is_object() && details.contains(key) && details[key].is_string())
            message = QString::fromStdString(details[key].get<std::string>());
    }
    if (message.isEmpty())
        message = u"The backend function %1 failed with status %2."_s.arg(name).arg(result.status);
    // bearer is the token this call was sent with, so a session that replaced it during the call
    // is not dropped.
    if (result.status == 401 && details.is_object() && details.value("code", json()) == "PT401" && auth)
        auth->sessionEnded(bearer);
    throw FunctionError(message, result.status, details);
}
