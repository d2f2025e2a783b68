#include "http.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>

#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Unread bytes a connection may hold: a whole request head, so that its end (or its excess) is seen.
constexpr qint64 readAhead = RequestHead::maxHead + 4 * 1024;
constexpr qint64 chunk = 64 * 1024;

} // namespace

// Per-connection state, owned by the server and dropped when its socket goes.
struct HttpServer::Connection {
    enum Phase {
        Idle, // between requests: nothing of the next one has arrived
        Head, // part of a request head has arrived
        Body,
        Answering, // a handler is running; nothing more is read
        Draining, // reading and dropping a refused body before closing
        Closing, // the last answer is on its way out; nothing more is read
    };
    Phase phase = Idle;
    QElapsedTimer since; // when the phase began
    HttpRequest request;
    qint64 bodyLeft = 0;
    qint64 drain = 0;
    bool keepAlive = true;
    bool waitingForWrites = false; // reading stopped until the client takes its answers
    QMetaObject::Connection onDisconnect;

    void enter(Phase p)
    {
        phase = p;
        since.start();
    }
};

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
    // Out of descriptors the server stops accepting; try again shortly rather than never.
    connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qWarning("localbase: cannot accept a connection: %s", qPrintable(m_server.errorString()));
        QTimer::singleShot(100ms, this, [this] {
            m_server.resumeAccepting();
        });
    });
    m_sweep.setInterval(250ms);
    connect(&m_sweep, &QTimer::timeout, this, &HttpServer::sweep);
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
    m_sweep.start();
    return true;
}

quint16 HttpServer::port() const
{
    return m_server.serverPort();
}

void HttpServer::close()
{
    m_sweep.stop();
    m_server.close();
    m_pool.waitForDone();
    m_relayedPool.waitForDone();
}

void HttpServer::setRelayed(const QString &pathPrefix, int threads)
{
    m_relayedPrefix = pathPrefix;
    m_relayedPool.setMaxThreadCount(std::max(1, threads));
    m_relayedPool.setExpiryTimeout(-1);
}

int HttpServer::maxConnections() const
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 4096;
    const qint64 room = qint64(limit.rlim_cur) - reservedDescriptors - m_pool.maxThreadCount()
        - (m_relayedPrefix.isEmpty() ? 0 : m_relayedPool.maxThreadCount());
    return int(std::clamp<qint64>(room, 8, 1 << 20));
}

void HttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_open;
        connect(socket, &QObject::destroyed, this, [this, socket] {
            --m_open;
            m_connections.erase(socket);
        });
        auto &c = m_connections[socket];
        c = std::make_unique<Connection>();
        c->enter(Connection::Idle);
        socket->setReadBufferSize(readAhead);
        c->onDisconnect = connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (m_open > maxConnections() && !closeLongestIdle()) {
            respond(socket, HttpResponse::json(503, R"({"message":"Too many connections"})"), false);
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            readFrom(socket);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            Connection *c = state(socket);
            if (c && c->waitingForWrites && socket->bytesToWrite() <= maxUnsentAnswers) {
                c->waitingForWrites = false;
                readFrom(socket);
            }
        });
    }
}

bool HttpServer::closeLongestIdle()
{
    QTcpSocket *longest = nullptr;
    qint64 longestTime = -1;
    for (const auto &[socket, c] : m_connections) {
        if (c->phase == Connection::Idle && socket->bytesAvailable() == 0 && c->since.elapsed() > longestTime) {
            longest = socket;
            longestTime = c->since.elapsed();
        }
    }
    if (!longest)
        return false;
    state(longest)->enter(Connection::Closing);
    longest->disconnectFromHost();
    return true;
}

void HttpServer::sweep()
{
    const auto limitFor = [](Connection::Phase phase) -> std::chrono::milliseconds {
        switch (phase) {
        case Connection::Idle:
            return idleTimeout;
        case Connection::Head:
            return headTimeout;
        default:
            return bodyTimeout;
        }
    };
    std::vector<QTcpSocket *> late;
    for (const auto &[socket, c] : m_connections) {
        // A request being answered is its handler's to finish.
        if (c->phase != Connection::Answering && c->since.elapsed() > limitFor(c->phase).count())
            late.push_back(socket);
    }
    for (QTcpSocket *socket : late) {
        Connection *c = state(socket);
        if (!c)
            continue;
        if (c->phase == Connection::Head || c->phase == Connection::Body) {
            respond(socket, HttpResponse::json(408, R"({"message":"Request took too long to arrive"})"), false);
        } else if (c->phase == Connection::Idle) {
            c->enter(Connection::Closing);
            socket->disconnectFromHost();
        } else {
            socket->abort(); // a client that takes nothing: the answer is not going anywhere
        }
    }
}

void HttpServer::readFrom(QTcpSocket *socket)
{
    Connection *c = state(socket);
    if (!c)
        return;
    // Nothing a client sends may end the process: a handler that throws closes its connection.
    try {
        readRequests(socket, c);
    } catch (const std::exception &e) {
        qWarning("localbase: reading a request failed: %s", e.what());
        socket->abort();
    } catch (...) {
        qWarning("localbase: reading a request failed");
        socket->abort();
    }
}

void HttpServer::readRequests(QTcpSocket *socket, Connection *c)
{
    if (c->phase == Connection::Draining) {
        while (c->drain > 0 && socket->bytesAvailable() > 0)
            c->drain -= socket->skip(std::min(c->drain, chunk));
        if (c->drain <= 0) {
            c->enter(Connection::Closing);
            socket->disconnectFromHost();
        }
        return;
    }
    if (c->phase == Connection::Answering || c->phase == Connection::Closing)
        return; // the next request is read once the current one is answered
    if (socket->bytesToWrite() > maxUnsentAnswers) {
        c->waitingForWrites = true;
        return;
    }
    if (c->phase == Connection::Idle) {
        if (socket->bytesAvailable() == 0)
            return;
        c->enter(Connection::Head);
    }
    if (c->phase == Connection::Head) {
        // The head is only peeked until it is complete, so that a WebSocket upgrade can be handed
        // over with its handshake unread.
        RequestHead head = RequestHead::parse(socket->peek(RequestHead::maxHead + 4));
        switch (head.status) {
        case RequestHead::Incomplete:
            return;
        case RequestHead::TooLarge:
            return respond(socket, HttpResponse::json(431, R"({"message":"Request header too large"})"), false);
        case RequestHead::Malformed:
            return respond(socket, HttpResponse::json(400, R"({"message":"Bad request"})"), false);
        default:
            break;
        }
        if (m_upgrade && head.request.path.startsWith(m_upgradePrefix)
            && head.request.header("upgrade").toLower() == "websocket") {
            socket->disconnect(this);
            disconnect(c->onDisconnect);
            connect(socket, &QObject::destroyed, this, [this] {
                --m_open;
            });
            m_connections.erase(socket);
            socket->setParent(nullptr);
            socket->setReadBufferSize(0);
            // Handed over once this readyRead has returned: the handler may move the socket to
            // another thread, and the signal's emitter still uses it after its slots ran.
            QMetaObject::invokeMethod(
                this,
                [this, guard = QPointer<QTcpSocket>(socket)] {
                    if (guard)
                        m_upgrade(guard);
                },
                Qt::QueuedConnection);
            return;
        }
        socket->skip(head.size);
        c->keepAlive = head.keepAlive;
        if (head.status == RequestHead::Chunked)
            return respond(
                socket, HttpResponse::json(411, R"({"message":"Send the body with a Content-Length"})"), false);
        if (head.status == RequestHead::BadLength)
            return respond(socket, HttpResponse::json(400, R"({"message":"Bad Content-Length"})"), false);
        if (head.contentLength > maxBody) {
            // Answer at once, then read what the client still sends before closing: closing with
            // unread data would reset the connection and lose the answer.
            respond(socket, HttpResponse::json(413, R"({"message":"Payload too large"})"), false, false);
            c->enter(Connection::Draining);
            c->drain = std::min(head.contentLength, maxDrain);
            return readRequests(socket, c);
        }
        // curl holds larger bodies back until told to go on.
        if (head.contentLength > 0 && head.request.header("expect").toLower() == "100-continue")
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        c->request = std::move(head.request);
        c->bodyLeft = head.contentLength;
        c->enter(Connection::Body);
    }
    while (c->bodyLeft > 0 && socket->bytesAvailable() > 0) {
        const QByteArray part = socket->read(std::min(c->bodyLeft, chunk));
        c->request.body += part;
        c->bodyLeft -= part.size();
    }
    if (c->bodyLeft == 0)
        dispatch(socket, c);
}

void HttpServer::dispatch(QTcpSocket *socket, Connection *c)
{
    // A whole request: answer it on the pool, then come back for the next one.
    c->enter(Connection::Answering);
    QPointer<QTcpSocket> guard(socket);
    HttpRequest request = std::move(c->request);
    c->request = {};
    request.peer = socket->peerAddress().toString().toUtf8();
    const bool keepAlive = c->keepAlive;
    const bool relayed = !m_relayedPrefix.isEmpty() && request.path.startsWith(m_relayedPrefix);
    (relayed ? m_relayedPool : m_pool).start([this, guard, request = std::move(request), keepAlive] {
        HttpResponse response;
        try {
            response = m_handler(request);
        } catch (const std::exception &e) {
            response = HttpResponse::json(500, QByteArray(R"({"message":"Internal error"})"));
            qWarning("localbase: request failed: %s", e.what());
        } catch (...) {
            response = HttpResponse::json(500, QByteArray(R"({"message":"Internal error"})"));
            qWarning("localbase: request failed");
        }
        QMetaObject::invokeMethod(this, [this, guard, response, keepAlive] {
            if (guard)
                answered(guard, response, keepAlive);
        });
    });
}

void HttpServer::answered(QTcpSocket *socket, const HttpResponse &response, bool keepAlive)
{
    Connection *c = state(socket);
    if (!c)
        return;
    respond(socket, response, keepAlive);
    if (c->phase == Connection::Closing)
        return;
    c->enter(Connection::Idle);
    readFrom(socket);
}

void HttpServer::respond(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow)
{
    socket->write(serialize(response, keepAlive));
    if (!keepAlive && closeNow) {
        if (Connection *c = state(socket))
            c->enter(Connection::Closing); // read nothing more
        socket->disconnectFromHost();
    }
}
