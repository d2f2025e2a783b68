/*
 * Reads the head of an HTTP request from bytes already received, and writes a response back out as
 * bytes. Neither direction touches a socket or keeps state between calls, so a caller can parse
 * again from the start of the data whenever more has arrived. Parsing first finds the blank line,
 * then fills in the request line, query and headers, and last works out from those headers whether
 * the connection persists and how long the body is.
 */
#include "http_request.h"

using namespace Qt::StringLiterals;

namespace {

// Pluses are replaced before percent decoding, so a+b%2Bc gives "a b+c"; the other way round, the
// encoded plus would become a space too.
QString formDecode(QByteArray part)
{
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

} // namespace

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The first match wins for a repeated name, and a missing name gives a null string; hasQuery tells
// a missing name from one without a value.
QString HttpRequest::queryValue(const QString &name) const
{
    for (const auto &[key, value] : query)
        if (key == name)
            return value;
    return {};
}

bool HttpRequest::hasQuery(const QString &name) const
{
    for (const auto &item : query)
        if (item.first == name)
            return true;
    return false;
}

HttpResponse HttpResponse::json(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return r;
}

HttpResponse &HttpResponse::with(const QByteArray &name, const QByteArray &value)
{
    headers.append(qMakePair(name, value));
    return *this;
}

RequestHead RequestHead::parse(QByteArrayView data)
{
    RequestHead head;
    // Four bytes beyond maxHead let a blank line that starts right after 65536 bytes of head still
    // be found.
    const QByteArrayView window = data.first(std::min(data.size(), maxHead + 4));
    const qsizetype end = window.indexOf("\r\n\r\n");
    if (end < 0) {
        head.status = window.size() > maxHead ? TooLarge : Incomplete;
        return head;
    }
    head.size = end + 4;
    const QList<QByteArray> lines = window.first(end).toByteArray().split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // A doubled space yields an extra empty part, so such a request line is Malformed.
    if (requestLine.size() != 3 || requestLine[0].isEmpty() || !requestLine[2].startsWith("HTTP/1.")) {
        head.status = Malformed;
        return head;
    }
    HttpRequest &request = head.request;
    request.method = requestLine[0];
    const QByteArray &target = requestLine[1];
    const qsizetype q = target.indexOf('?');
    // The target is cut at the question mark before decoding: /a%3Fb?c=1 gives the path /a?b and
    // the query c=1.
    request.path = QString::fromUtf8(QByteArray::fromPercentEncoding(target.left(q < 0 ? target.size() : q)));
    if (q >= 0) {
        for (const QByteArray &part : target.mid(q + 1).split('&')) {
            if (part.isEmpty())
                continue;
            // Only the first equals sign separates, so x=1=2 gives x the value 1=2.
            const qsizetype eq = part.indexOf('=');
            request.query.append({ formDecode(part.left(eq < 0 ? part.size() : eq)),
                eq < 0 ? QString() : formDecode(part.mid(eq + 1)) });
        }
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const bool http10 = requestLine[2] == "HTTP/1.0";
    const QByteArray connection = request.header("connection").toLower();
    head.keepAlive = http10 ? connection == "keep-alive" : connection != "close";
    if (request.header("transfer-encoding").toLower().contains("chunked")) {
        head.status = Chunked;
        return head;
    }
    // Stays true when the header is absent, which means no body; 12x clears it, and -5 fails the
    // sign check.
    bool ok = true;
    const QByteArray lengthText = request.header("content-length");
    head.contentLength = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
    head.status = !ok || head.contentLength < 0 ? BadLength : Complete;
    return head;
}

// The length is counted here from the body, so a handler that adds its own Content-Length would
// send that header twice.
QByteArray serialize(const HttpResponse &response, bool keepAlive)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasType = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        hasType = hasType || name.toLower() == "content-type";
    }
    if (!hasType && !response.body.isEmpty())
        out += "Content-Type: application/json; charset=utf-8\r\n";
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}
