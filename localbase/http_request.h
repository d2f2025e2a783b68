#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// HTTP/1.1 requests and responses as localbase's server reads and writes them, and the reading of a
// request head without any I/O: bytes in, a request (or why not) out.

struct HttpRequest {
    QByteArray method;
    QString path; // decoded, without the query
    QList<QPair<QString, QString>> query; // form-decoded, in order
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QByteArray peer; // the address of the connection's other end: the caller, as far as we can know

    QByteArray header(const QByteArray &lowerName) const { return headers.value(lowerName); }
    QString queryValue(const QString &name) const;
    bool hasQuery(const QString &name) const;
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpResponse json(int status, const QByteArray &body);
    HttpResponse &with(const QByteArray &name, const QByteArray &value);
};

// What a request head says about the request that follows it.
struct RequestHead {
    enum Status {
        Incomplete, // the blank line has not arrived yet
        Complete,
        TooLarge, // no blank line within maxHead bytes
        Malformed, // not a request line of HTTP/1.x
        Chunked, // a body without Content-Length
        BadLength, // a Content-Length that is not a number
    };
    Status status = Incomplete;
    HttpRequest request; // without its body
    qsizetype size = 0; // bytes of the head, blank line included
    qint64 contentLength = 0;
    bool keepAlive = true;

    static constexpr qsizetype maxHead = 64 * 1024;

    //! Reads the head at the start of `data` (what has arrived of a connection so far).
    static RequestHead parse(QByteArrayView data);
};

//! The reason phrase of an HTTP status.
QByteArray reasonPhrase(int status);

//! The response as it goes on the wire.
QByteArray serialize(const HttpResponse &response, bool keepAlive);
