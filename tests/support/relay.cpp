/*
 * Relays HTTP/1.1 requests from local clients to one upstream and bends the traffic as a test
 * asks. accept() registers a client, serve() cuts its bytes into whole requests, take() counts
 * each and decides whether it goes on, and forward() answers it or writes it to that client's own
 * upstream socket. Replies return through fromUpstream(). The maps and sets are keyed by client
 * socket, and the disconnected handler in accept() clears them, so code that aborts sockets must
 * expect those containers to change under it.
 */
#include "relay.h"

#include <QTcpSocket>
#include <QTimer>

#include <utility>

using namespace Qt::StringLiterals;

Relay::Relay(QUrl upstream, QObject *parent)
    : QObject(parent)
    , m_upstream(std::move(upstream))
{
    // Listening with no port given lets the system choose a free one. It is kept in m_port because
    // setDown(false) must come back on the address clients already hold.
    connect(&m_server, &QTcpServer::newConnection, this, &Relay::accept);
    m_server.listen(QHostAddress::LocalHost);
    m_port = m_server.serverPort();
}

Relay::~Relay()
{
    // The sockets go with the server after the members their signals would touch.
    for (QTcpSocket *client : m_pending.keys())
        client->disconnect(this);
    // These sockets are children of the relay itself, so they are deleted even later, by the
    // QObject destructor.
    for (const QPointer<QTcpSocket> &up : std::as_const(m_upstreams)) {
        if (up)
            up->disconnect(this);
    }
}

int Relay::count(const QByteArray &method, const QString &path) const
{
    // value() gives 0 for a pair not seen and, unlike operator[], adds no entry.
    return m_counts.value(method + ' ' + path.toUtf8());
}

void Relay::answer(const QString &path, int status, QByteArray body)
{
    m_answers.insert(path, Answer{ status, std::move(body) });
}

void Relay::setDown(bool down)
{
    if (!down) {
        // A server that already listens is left alone, so setDown(false) can be called twice.
        if (!m_server.isListening())
            m_server.listen(QHostAddress::LocalHost, m_port);
        return;
    }
    // Closing the server only stops new connections; accepted sockets stay open and are cut one by
    // one. keys() is a copy, which matters because abort() runs the disconnected handler that
    // removes from m_pending.
    m_server.close();
    for (QTcpSocket *client : m_pending.keys())
        client->abort();
}

void Relay::downFrom(QByteArray marker, std::chrono::milliseconds length)
{
    // Arms one outage. m_downStarted stays true once it has begun, so later requests with the
    // marker start no second one until this is called again.
    m_downMarker = std::move(marker);
    m_downLength = length;
    m_downStarted = false;
}

void Relay::dropNextReply(const QString &path, QByteArray marker)
{
    m_dropPath = path;
    m_dropMarker = std::move(marker);
    m_replyDropped = false;
}

void Relay::accept()
{
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        // The empty entry makes the client known to setDown() before it has sent a byte.
        m_pending.insert(client, {});
        connect(client, &QTcpSocket::readyRead, this, [this, client] {
            serve(client);
        });
        connect(client, &QTcpSocket::disconnected, this, [this, client] {
            m_pending.remove(client);
            m_tunnels.remove(client);
            m_watched.remove(client);
            if (QPointer<QTcpSocket> up = m_upstreams.take(client))
                up->deleteLater();
            client->deleteLater();
        });
    }
}

void Relay::cutSockets()
{
    // The set is moved out first, since each abort() makes the disconnected handler remove from
    // m_tunnels.
    const QSet<QTcpSocket *> tunnels = std::exchange(m_tunnels, {});
    for (QTcpSocket *client : tunnels) {
        if (QPointer<QTcpSocket> up = m_upstreams.value(client))
            up->abort();
        client->abort();
    }
}

void Relay::serve(QTcpSocket *client)
{
    QByteArray &buffer = m_pending[client];
    buffer += client->readAll();
    // Whole requests only: the head, then as many body bytes as Content-Length says.
    for (;;) {
        // Checked on every turn, because take() may just have made this client a tunnel; bytes
        // that came in the same read as the upgrade request then go on raw.
        if (m_tunnels.contains(client)) {
            const QByteArray bytes = std::exchange(buffer, {});
            QPointer<QTcpSocket> up = m_upstreams.value(client);
            if (up && !m_socketsSilent && !bytes.isEmpty())
                up->write(bytes);
            return;
        }
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = buffer.left(headEnd);
        qsizetype length = 0;
        // Splitting at the line feed leaves a carriage return, which trimmed() removes. Without
        // the header the length stays 0 and the request ends with its head.
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // With a head of 100 bytes and Content-Length 20, total is 100 + 4 + 20 = 124; a buffer of
        // 150 leaves 26 bytes for the next turn.
        const qsizetype total = headEnd + 4 + length;
        if (buffer.size() < total)
            return;
        const QByteArray request = buffer.left(total);
        buffer.remove(0, total);
        const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray method = first.value(0);
        const QString path = QUrl(QString::fromUtf8(first.value(1))).path();
        take(client, request, method, path);
    }
}

void Relay::take(QTcpSocket *client, const QByteArray &request, const QByteArray &method, const QString &path)
{
    // Counted before any decision, so requests that are cut, ignored or held count as well.
    ++m_counts[method + ' ' + path.toUtf8()];
    if (!m_downMarker.isEmpty() && !m_downStarted && request.contains(m_downMarker)) {
        // Not from here: going down cuts this very client, whose buffer serve() is still reading.
        m_downStarted = true;
        QTimer::singleShot(0, this, [this] {
            setDown(true);
            QTimer::singleShot(m_downLength, this, [this] {
                setDown(false);
            });
        });
        return;
    }
    if (m_silent)
        return;
    if (!m_holdPath.isEmpty() && path == m_holdPath) {
        m_held.append(Held{ client, request, path });
        return;
    }
    // Only a request passed upstream becomes a tunnel; when the relay answers the path itself, the
    // connection stays plain HTTP.
    const bool upgrade = request.left(request.indexOf("\r\n\r\n")).toLower().contains("upgrade: websocket");
    forward(client, request, path);
    if (upgrade && !m_answers.contains(path))
        m_tunnels.insert(client);
}

void Relay::release()
{
    // Cleared first, so requests arriving from now on are not held. A client that left meanwhile
    // has a null pointer and is skipped.
    m_holdPath.clear();
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &h : held) {
        if (h.client)
            forward(h.client, h.request, h.path);
    }
}

void Relay::forward(QTcpSocket *client, const QByteArray &request, const QString &path)
{
    if (!m_dropPath.isEmpty() && path == m_dropPath)
        m_watched.insert(client, {});
    if (const auto answer = m_answers.find(path); answer != m_answers.end()) {
        client->write("HTTP/1.1 " + QByteArray::number(answer->status)
            + " X\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(answer->body.size())
            + "\r\n\r\n" + answer->body);
        return;
    }
    QPointer<QTcpSocket> up = m_upstreams.value(client);
    // A client keeps one upstream socket for successive requests, and gets a new one only after
    // the old has closed.
    if (!up || up->state() == QAbstractSocket::UnconnectedState) {
        if (up)
            up->deleteLater();
        up = new QTcpSocket(this);
        m_upstreams.insert(client, up);
        QPointer<QTcpSocket> peer(client);
        connect(up, &QTcpSocket::readyRead, this, [this, up, peer] {
            if (peer)
                fromUpstream(peer, up);
        });
        // disconnectFromHost() lets reply bytes already written reach the client before closing,
        // where abort() would discard them.
        connect(up, &QTcpSocket::disconnected, this, [peer] {
            if (peer)
                peer->disconnectFromHost();
        });
        connect(up, &QTcpSocket::errorOccurred, this, [peer](QAbstractSocket::SocketError error) {
            // A backend that is not there: the client sees the connection fail.
            if (peer && error != QAbstractSocket::RemoteHostClosedError)
                peer->abort();
        });
        up->connectToHost(m_upstream.host(), m_upstream.port());
    }
    // A socket still connecting buffers this and sends it once connected.
    up->write(request);
}

void Relay::fromUpstream(QTcpSocket *client, QTcpSocket *up)
{
    if (m_tunnels.contains(client) && m_socketsSilent) {
        // Read and thrown away, so the bytes do not turn up when the sockets stop being silent.
        up->readAll();
        return;
    }
    const auto watched = m_watched.find(client);
    if (watched == m_watched.end()) {
        client->write(up->readAll());
        return;
    }
    // A reply that may be dropped is held until it is whole.
    QByteArray &reply = *watched;
    reply += up->readAll();
    const qsizetype headEnd = reply.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QByteArray head = reply.left(headEnd).toLower();
    // The end of a reply is known by Content-Length or, without one, by the closing zero chunk of
    // a chunked body.
    if (const qsizetype at = head.indexOf("content-length:"); at >= 0) {
        const qsizetype lineEnd = head.indexOf("\r\n", at);
        const qint64 length = head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
        if (reply.size() < headEnd + 4 + length)
            return;
    } else if (!reply.endsWith("0\r\n\r\n")) {
        return;
    }
    // take() ends the watch and moves the bytes out; `reply` refers into the removed entry and
    // must not be used after this.
    const QByteArray whole = m_watched.take(client);
    // A whole reply without the marker is passed on and the drop stays armed; the first with it
    // disarms the drop by clearing the path.
    if (!m_dropPath.isEmpty() && whole.contains(m_dropMarker)) {
        m_dropPath.clear();
        m_replyDropped = true;
        up->abort();
        client->abort();
        return;
    }
    client->write(whole);
}
