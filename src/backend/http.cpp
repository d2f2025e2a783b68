#include "backend/http.h"

#include "core/text.h"
#include "data/timeout_client.h"

#include <QCoroNetworkReply>
#include <QNetworkReply>

using namespace Qt::StringLiterals;

namespace {

// Errors below the HTTP layer: connection, TLS, proxy and protocol failures. The content and server
// ranges (201-299, 401-499) are HTTP statuses whose reply we still read.
bool isTransportFailure(QNetworkReply::NetworkError e)
{
    return (e > QNetworkReply::NoError && e < QNetworkReply::ContentAccessDenied)
        || (e >= QNetworkReply::ProtocolUnknownError && e < QNetworkReply::InternalServerError);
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
    if (isTransportFailure(reply->error())) {
        // Also when a status came: a body that broke off is no reply to act on.
        result.status = 0;
        result.failure = reply->errorString();
    } else if (result.status == 0) {
        result.failure = reply->error() == QNetworkReply::NoError ? u"no HTTP status"_s : reply->errorString();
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
