#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QThreadPool>

#include <functional>
#include <map>
#include <memory>

class QTcpSocket;

// A small HTTP/1.1 server: keep-alive, Content-Length bodies up to a limit, one request at a time per
// connection. Requests are answered on a pool of threads (each handler call may block on the
// database); everything about sockets stays on the main thread.

struct HttpRequest {
    QByteArray method;
    QString path; // decoded, without the query
    QList<QPair<QString, QString>> query; // form-decoded, in order
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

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

class HttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Receives a connection asking for a WebSocket upgrade, its handshake still unread.
    using UpgradeHandler = std::function<void(QTcpSocket *)>;

    static constexpr qint64 maxBody = 1024 * 1024;

    HttpServer(Handler handler, int threads, QObject *parent = nullptr);
    ~HttpServer() override;

    //! Serves upgrades to WebSocket for paths starting with `pathPrefix`.
    void setUpgradeHandler(const QString &pathPrefix, UpgradeHandler handler);
    //! Listens on 127.0.0.1; port 0 picks a free port.
    bool listen(quint16 port, QString *error);
    quint16 port() const;
    //! Stops accepting, waits for requests in progress.
    void close();

private:
    void onConnection();
    void readFrom(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow = true);

    struct Connection;
    Connection *state(QTcpSocket *socket);

    Handler m_handler;
    std::map<QTcpSocket *, std::unique_ptr<Connection>> m_connections;
    QString m_upgradePrefix;
    UpgradeHandler m_upgrade;
    QTcpServer m_server;
    QThreadPool m_pool;
};
