#include "http.h"

#include <QTcpSocket>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype maxHead = 64 * 1024;

} // namespace

// Per-connection state, owned by the server and dropped when its socket goes.
struct HttpServer::Connection {
    HttpRequest request;
    qint64 bodyLeft = -1; // -1: reading the head
    bool busy = false; // a handler is running for this connection
    bool keepAlive = true;
    qint64 drain = 0; // bytes of a refused body still to be read and dropped before closing
    QMetaObject::Connection onDisconnect;
};

namespace {

QString formDecode(QByteArray part)
{
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

QByteArray reason(int status)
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

} // namespace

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

HttpServer::Connection *HttpServer::state(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    return it == m_connections.end() ? nullptr : it->second.get();
}

HttpServer::HttpServer(Handler handler, int threads, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    m_pool.setMaxThreadCount(threads);
    m_pool.setExpiryTimeout(-1);
    connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

HttpServer::~HttpServer()
{
    close();
}

void HttpServer::setUpgradeHandler(const QString &pathPrefix, UpgradeHandler handler)
{
    m_upgradePrefix = pathPrefix;
    m_upgrade = std::move(handler);
}

bool HttpServer::listen(quint16 port, QString *error)
{
    if (!m_server.listen(QHostAddress::LocalHost, port)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

quint16 HttpServer::port() const
{
    return m_server.serverPort();
}

void HttpServer::close()
{
    m_server.close();
    m_pool.waitForDone();
}

void HttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto &c = m_connections[socket];
        c = std::make_unique<Connection>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            readFrom(socket);
        });
        connect(socket, &QObject::destroyed, this, [this, socket] {
            m_connections.erase(socket);
        });
        c->onDisconnect = connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpServer::readFrom(QTcpSocket *socket)
{
    Connection *c = state(socket);
    if (c && c->drain > 0) {
        c->drain -= socket->read(c->drain).size();
        if (c->drain <= 0)
            socket->disconnectFromHost();
        return;
    }
    if (!c || c->busy)
        return; // the next request is read once the current one is answered
    while (true) {
        if (c->bodyLeft < 0) {
            // The head is only peeked until it is complete, so that a WebSocket upgrade can be handed
            // over with its handshake unread.
            const QByteArray peeked = socket->peek(maxHead + 4);
            const qsizetype end = peeked.indexOf("\r\n\r\n");
            if (end < 0) {
                if (peeked.size() > maxHead)
                    respond(socket, HttpResponse::json(431, R"({"message":"Request header too large"})"), false);
                return;
            }
            const QList<QByteArray> lines = peeked.left(end).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
                respond(socket, HttpResponse::json(400, R"({"message":"Bad request"})"), false);
                return;
            }
            HttpRequest request;
            request.method = requestLine[0];
            const QByteArray target = requestLine[1];
            const qsizetype q = target.indexOf('?');
            request.path = QString::fromUtf8(QByteArray::fromPercentEncoding(target.left(q < 0 ? target.size() : q)));
            if (q >= 0) {
                for (const QByteArray &part : target.mid(q + 1).split('&')) {
                    if (part.isEmpty())
                        continue;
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
            if (m_upgrade && request.path.startsWith(m_upgradePrefix)
                && request.header("upgrade").toLower() == "websocket") {
                socket->disconnect(this);
                disconnect(c->onDisconnect);
                m_connections.erase(socket);
                m_upgrade(socket);
                return;
            }
            socket->read(end + 4);
            const bool http10 = requestLine[2] == "HTTP/1.0";
            const QByteArray connection = request.header("connection").toLower();
            c->keepAlive = http10 ? connection == "keep-alive" : connection != "close";
            if (request.header("transfer-encoding").toLower().contains("chunked")) {
                respond(socket, HttpResponse::json(411, R"({"message":"Send the body with a Content-Length"})"), false);
                return;
            }
            bool ok = true;
            const QByteArray lengthText = request.header("content-length");
            const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
            if (!ok || length < 0) {
                respond(socket, HttpResponse::json(400, R"({"message":"Bad Content-Length"})"), false);
                return;
            }
            if (length > maxBody) {
                // Answer at once, then read what the client still sends before closing: closing with
                // unread data would reset the connection and lose the answer.
                respond(socket, HttpResponse::json(413, R"({"message":"Payload too large"})"), false, false);
                c->busy = true;
                c->drain = length;
                readFrom(socket);
                return;
            }
            // curl holds larger bodies back until told to go on.
            if (length > 0 && request.header("expect").toLower() == "100-continue")
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            c->request = std::move(request);
            c->bodyLeft = length;
        }
        if (c->bodyLeft > 0) {
            const QByteArray chunk = socket->read(c->bodyLeft);
            c->request.body += chunk;
            c->bodyLeft -= chunk.size();
            if (c->bodyLeft > 0)
                return;
        }
        // A whole request: answer it on the pool, then come back for the next one.
        c->busy = true;
        c->bodyLeft = -1;
        QPointer<QTcpSocket> guard(socket);
        HttpRequest request = std::move(c->request);
        c->request = {};
        const bool keepAlive = c->keepAlive;
        m_pool.start([this, guard, request = std::move(request), keepAlive] {
            HttpResponse response;
            try {
                response = m_handler(request);
            } catch (const std::exception &e) {
                response = HttpResponse::json(500, QByteArray(R"({"message":"Internal error"})"));
                qWarning("localbase: request failed: %s", e.what());
            }
            QMetaObject::invokeMethod(this, [this, guard, response, keepAlive] {
                if (!guard)
                    return;
                respond(guard, response, keepAlive);
                if (Connection *conn = state(guard)) {
                    conn->busy = false;
                    if (guard->bytesAvailable() > 0)
                        readFrom(guard);
                }
            });
        });
        return;
    }
}

void HttpServer::respond(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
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
    socket->write(out);
    if (!keepAlive && closeNow) {
        socket->disconnectFromHost();
        if (Connection *c = state(socket))
            c->busy = true; // read nothing more
    }
}
