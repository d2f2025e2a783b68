#include "backend/http.h"

#include "backend/timeout_client.h"
#include "core/text.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>

using namespace Qt::StringLiterals;

namespace {

// Errors of the connection itself (refused, reset, aborted, timed out). With a status already in, one of
// these means the body broke off. Qt also reports plain HTTP statuses as errors (400 as a "protocol"
// error, 5xx as "server" errors): those are replies like any other.
bool isConnectionFailure(QNetworkReply::NetworkError e)
{
    return e > QNetworkReply::NoError && e < QNetworkReply::ProxyConnectionRefusedError;
}

} // namespace

QCoro::Task<HttpResult> sendHttp(TimeoutClient *client, QNetworkRequest request, QByteArray verb, QByteArray body)
{
    ReplyPtr reply = co_await client->send(std::move(request), std::move(verb), std::move(body));
    if (!reply->isFinished())
        co_await reply.get();
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray().toLower();
    result.body = reply->readAll();
    if (result.status == 0 || isConnectionFailure(reply->error())) {
        // Also when a status came: a body that broke off is no reply to act on.
        result.failure = reply->error() == QNetworkReply::NoError ? u"no HTTP status"_s : reply->errorString();
        result.status = 0;
    }
    co_return result;
}

std::optional<nlohmann::ordered_json> parseJson(const QByteArray &body)
{
    auto j = nlohmann::ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

QString unreadableReply(const HttpResult &result)
{
    if (result.status == 0)
        return u"The backend could not be reached (%1)."_s.arg(result.failure);
    return u"The backend answered with status %1 and a reply that could not be read."_s.arg(result.status);
}
