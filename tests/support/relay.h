#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <chrono>

class QTcpSocket;

// An HTTP relay between the app's client and a backend, for what a test must see or arrange on the
// wire: it counts the requests by method and path, answers chosen paths itself, and can play an
// outage (nothing listening), a backend that never answers, or a reply lost on the way.
class Relay : public QObject
{
    Q_OBJECT
public:
    explicit Relay(QUrl upstream, QObject *parent = nullptr);
    ~Relay() override;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    //! Requests seen so far for `method` and `path` (without its query), e.g. "POST /functions/v1/mac-signin".
    int count(const QByteArray &method, const QString &path) const;
    //! Every count so far, by "METHOD path".
    QHash<QByteArray, int> counts() const { return m_counts; }
    void resetCounts() { m_counts.clear(); }

    //! Answers requests for `path` with `status` and the JSON `body` instead of passing them on.
    void answer(const QString &path, int status, QByteArray body);
    void clearAnswers() { m_answers.clear(); }

    //! Down: the port refuses connections, and open ones are cut. Up again on the same port.
    void setDown(bool down);
    bool isDown() const { return !m_server.isListening(); }
    //! Down for `length` from the first request that contains `marker` (that request is cut too).
    void downFrom(QByteArray marker, std::chrono::milliseconds length);
    bool downStarted() const { return m_downStarted; }
    //! Silent: requests are taken and never answered.
    void setSilent(bool silent) { m_silent = silent; }
    //! The next reply to a request for `path` that contains `marker` never reaches the client: the
    //! backend did the work, and the client's connection is cut instead of answered.
    void dropNextReply(const QString &path, QByteArray marker);
    bool replyDropped() const { return m_replyDropped; }
    //! WebSocket connections (the realtime feed) pass through as they are, both ways. Cut: every one
    //! open now is closed (answer() the path as well to refuse the next). Silent: their bytes are
    //! dropped both ways while the sockets stay open, as on a link that died without a word.
    void cutSockets();
    void setSocketsSilent(bool silent) { m_socketsSilent = silent; }
    int openSockets() const { return int(m_tunnels.size()); }
    //! Requests for `path` are taken and held unanswered until release() passes them on, in order.
    void hold(const QString &path) { m_holdPath = path; }
    int heldCount() const { return int(m_held.size()); }
    void release();

private:
    struct Answer {
        int status;
        QByteArray body;
    };
    void accept();
    void serve(QTcpSocket *client);
    void take(QTcpSocket *client, const QByteArray &request, const QByteArray &method, const QString &path);
    void forward(QTcpSocket *client, const QByteArray &request, const QString &path);
    void fromUpstream(QTcpSocket *client, QTcpSocket *up);

    QUrl m_upstream;
    QTcpServer m_server;
    quint16 m_port = 0;
    bool m_silent = false;
    QByteArray m_downMarker;
    std::chrono::milliseconds m_downLength{ 0 };
    bool m_downStarted = false;
    QString m_dropPath;
    QByteArray m_dropMarker;
    bool m_replyDropped = false;
    struct Held {
        QPointer<QTcpSocket> client;
        QByteArray request;
        QString path;
    };
    QString m_holdPath;
    QList<Held> m_held;
    QHash<QTcpSocket *, QByteArray> m_watched; // clients whose reply is held until whole: its bytes so far
    QHash<QByteArray, int> m_counts;
    QHash<QString, Answer> m_answers;
    QHash<QTcpSocket *, QByteArray> m_pending; // bytes of a request not yet complete
    QHash<QTcpSocket *, QPointer<QTcpSocket>> m_upstreams;
    QSet<QTcpSocket *> m_tunnels; // clients whose connection became a WebSocket: bytes pass as they are
    bool m_socketsSilent = false;
};
