#pragma once

#include "http_request.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTcpSocket;

// A small HTTP/1.1 server: keep-alive, Content-Length bodies up to a limit, one request at a time per
// connection. Requests are answered on a pool of threads (each handler call may block on the
// database); everything about sockets stays on the main thread.
//
// Every client is treated as hostile: a connection reads no further ahead than the request it is
// answering, holds no more unsent answers than a bound, and is closed when its request head, its body
// or its silence between requests takes too long. Connections at once are bounded by the process's
// descriptor limit.
class HttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Receives a connection asking for a WebSocket upgrade, its handshake still unread. The server
    // lets go of the socket: its parent is cleared, so that it may move to another thread.
    using UpgradeHandler = std::function<void(QTcpSocket *)>;

    static constexpr qint64 maxBody = 1024 * 1024;
    // A refused body is still read (up to this much) so that the client sees the answer rather than
    // a reset connection.
    static constexpr qint64 maxDrain = 4 * maxBody;
    static constexpr std::chrono::seconds headTimeout{ 10 }; // first byte to the end of the head
    static constexpr std::chrono::seconds bodyTimeout{ 30 }; // end of the head to the end of the body
    static constexpr std::chrono::seconds idleTimeout{ 60 }; // a kept-alive connection between requests
    // Answers a client has not taken yet; past this no further request of that connection is read.
    static constexpr qint64 maxUnsentAnswers = 1024 * 1024;
    // Descriptors kept for everything that is not a client: the database connections, files, the
    // event loop's own.
    static constexpr int reservedDescriptors = 64;

    HttpServer(Handler handler, int threads, QObject *parent = nullptr);
    ~HttpServer() override;

    //! Answers the requests for paths starting with `pathPrefix` on `threads` threads of their own: their
    //! answers wait on further requests to this server (the functions runner calls the auth service
    //! back), which must never find every thread taken by requests waiting for them.
    void setRelayed(const QString &pathPrefix, int threads);
    //! Serves upgrades to WebSocket for paths starting with `pathPrefix`.
    void setUpgradeHandler(const QString &pathPrefix, UpgradeHandler handler);
    //! Listens on 127.0.0.1; port 0 picks a free port.
    bool listen(quint16 port, QString *error);
    quint16 port() const;
    //! Stops accepting, waits for requests in progress.
    void close();

    //! Client connections served at once, WebSockets included: the descriptor limit (RLIMIT_NOFILE)
    //! less what is reserved. Read each time, so a limit changed while running is followed.
    int maxConnections() const;

private:
    struct Connection;

    void onConnection();
    void readFrom(QTcpSocket *socket);
    void readRequests(QTcpSocket *socket, Connection *c);
    void dispatch(QTcpSocket *socket, Connection *c);
    void answered(QTcpSocket *socket, const HttpResponse &response, bool keepAlive);
    void respond(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow = true);
    void sweep();
    bool closeLongestIdle();
    Connection *state(QTcpSocket *socket);

    Handler m_handler;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> m_connections;
    int m_open = 0; // client sockets that hold a descriptor, WebSockets included
    QString m_upgradePrefix;
    UpgradeHandler m_upgrade;
    QTcpServer m_server;
    QThreadPool m_pool;
    QString m_relayedPrefix;
    QThreadPool m_relayedPool;
    QTimer m_sweep;
};
