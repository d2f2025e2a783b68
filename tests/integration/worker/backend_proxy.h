#pragma once

// A small TCP proxy in front of localbase that passes bytes through and can misbehave on cue:
// - dropNextClaim(): the next claim_next reply that hands out a job never reaches the app (the
//   backend has moved the job; the app's connection is cut instead of answered);
// - outageFrom(marker, d): from the first request that contains `marker`, the backend is unreachable
//   for `d` (that request and every connection meanwhile are cut before reaching it).

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>

class BackendProxy
{
public:
    explicit BackendProxy(quint16 backendPort)
        : m_backendPort(backendPort)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *app = m_server.nextPendingConnection())
                accept(app);
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    void dropNextClaim()
    {
        m_dropClaim = true;
        m_claimDropped = false;
    }
    bool claimDropped() const { return m_claimDropped; }

    void outageFrom(QByteArray marker, std::chrono::milliseconds length)
    {
        m_outageMarker = std::move(marker);
        m_outageLength = length;
        m_outageStarted = false;
    }
    bool outageStarted() const { return m_outageStarted; }
    bool down() const { return m_outageStarted && m_outageClock.elapsed() < m_outageLength.count(); }

private:
    struct Pipe {
        QPointer<QTcpSocket> app;
        QPointer<QTcpSocket> backend;
        QByteArray toBackend; // held until the backend connection is up
        bool claimPending = false; // a claim_next request went on: its reply is examined
        QByteArray reply;
    };

    static void cut(Pipe *pipe)
    {
        const QPointer<QTcpSocket> app = pipe->app;
        const QPointer<QTcpSocket> backend = pipe->backend;
        if (backend)
            backend->abort();
        if (app)
            app->abort();
    }

    void accept(QTcpSocket *app)
    {
        if (down()) {
            app->abort();
            app->deleteLater();
            return;
        }
        // Shared by the connections' handlers, which go with the sockets.
        auto pipe = std::make_shared<Pipe>();
        pipe->app = app;
        auto *backend = new QTcpSocket(app);
        pipe->backend = backend;
        QObject::connect(app, &QTcpSocket::disconnected, app, [app, pipe] {
            if (pipe->backend)
                pipe->backend->abort();
            app->deleteLater();
        });
        QObject::connect(backend, &QTcpSocket::connected, backend, [pipe] {
            pipe->backend->write(pipe->toBackend);
            pipe->toBackend.clear();
        });
        QObject::connect(backend, &QTcpSocket::disconnected, app, [pipe] {
            if (pipe->app)
                pipe->app->disconnectFromHost();
        });
        QObject::connect(app, &QTcpSocket::readyRead, app, [this, pipe] {
            fromApp(pipe.get());
        });
        QObject::connect(backend, &QTcpSocket::readyRead, backend, [this, pipe] {
            fromBackend(pipe.get());
        });
        backend->connectToHost(QHostAddress::LocalHost, m_backendPort);
    }

    void fromApp(Pipe *pipe)
    {
        const QByteArray data = pipe->app->readAll();
        if (!m_outageMarker.isEmpty() && !m_outageStarted && data.contains(m_outageMarker)) {
            m_outageStarted = true;
            m_outageClock.start();
        }
        if (down()) {
            cut(pipe);
            return;
        }
        if (m_dropClaim && data.contains("/rest/v1/rpc/claim_next")) {
            pipe->claimPending = true;
            pipe->reply.clear();
        }
        if (pipe->backend->state() == QAbstractSocket::ConnectedState)
            pipe->backend->write(data);
        else
            pipe->toBackend += data;
    }

    void fromBackend(Pipe *pipe)
    {
        const QByteArray data = pipe->backend->readAll();
        if (!pipe->claimPending) {
            pipe->app->write(data);
            return;
        }
        pipe->reply += data;
        const qsizetype headEnd = pipe->reply.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = pipe->reply.left(headEnd).toLower();
        const qsizetype at = head.indexOf("content-length:");
        if (at >= 0) {
            const qsizetype lineEnd = head.indexOf("\r\n", at);
            const qint64 length = head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
            if (pipe->reply.size() < headEnd + 4 + length)
                return;
        } else if (!pipe->reply.endsWith("0\r\n\r\n")) {
            return;
        }
        pipe->claimPending = false;
        if (pipe->reply.contains("\"transcript\"")) {
            // The backend has claimed a job: the reply is lost on the way.
            m_dropClaim = false;
            m_claimDropped = true;
            cut(pipe);
            return;
        }
        pipe->app->write(pipe->reply);
        pipe->reply.clear();
    }

    QTcpServer m_server;
    quint16 m_backendPort;
    bool m_dropClaim = false;
    bool m_claimDropped = false;
    QByteArray m_outageMarker;
    std::chrono::milliseconds m_outageLength{ 0 };
    bool m_outageStarted = false;
    QElapsedTimer m_outageClock;
};
