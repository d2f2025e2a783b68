#pragma once

#include "gateway.h"
#include "realtime_delivery.h"
#include "realtime_pg.h"
#include "realtime_session.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

// The realtime service: Phoenix channels over WebSocket with postgres_changes. Row changes of the
// tables in publication `supabase_realtime` are captured by triggers that notify this server; each
// change goes to the channels whose bindings match it and whose subscriber may see the row. Only the
// tables some channel follows are captured: the server keeps their list in the database.
//
// It runs on a thread of its own (`run`), with its own database connections, so that however much
// work its subscribers ask for, the HTTP server is never kept waiting. On that thread no client's
// frames hold the deliveries up for long: changes waiting to be delivered go first once they have
// waited `deliveryWait`, and large frames are decoded on a thread of their own while the client's
// later frames wait their turn.
class Realtime : public QObject
{
    Q_OBJECT
public:
    // Clients send small control messages; a larger frame closes that connection.
    static constexpr qint64 maxFrame = 1024 * 1024;
    // Frames longer than this (in characters) are decoded away from the realtime thread.
    static constexpr qsizetype largeFrame = 64 * 1024;
    // What may wait behind a frame being decoded (in characters); more closes the connection.
    static constexpr qsizetype maxWaiting = 4 * maxFrame;
    // How long changes may wait while one client's frames are handled.
    static constexpr std::chrono::milliseconds deliveryWait{ 10 };

    //! `conninfo` is a libpq connection string of a superuser; `settings` gives the API keys and the
    //! secret that signs the access tokens.
    Realtime(QByteArray conninfo, const Settings &settings, QObject *parent = nullptr);
    ~Realtime() override;

    //! Creates the change capture in the database (after the migrations): the capture triggers on
    //! every table of the publication, now and whenever the publication changes. Throws
    //! std::runtime_error with the database's message.
    void install();

    //! Moves to `thread` (already running), connects to the database there and begins listening for
    //! changes. False with the reason in `error`. Call from the thread that created this object.
    bool run(QThread *thread, QString *error);

    //! Closes every client and the database connections, and comes back to the main thread. Call from
    //! the main thread; waits until done.
    void stop();

    //! Serves a connection that asked for a WebSocket upgrade at /realtime/v1/websocket, its handshake
    //! unread. Call from the thread that owns `socket` (which must have no parent); it takes ownership.
    void upgrade(QTcpSocket *socket);

private:
    bool start(QString *error);
    void accept(QWebSocket *socket);
    struct Client;

    void frameReceived(Client *client, const QString &text);
    void take(Client *client, const QString &text);
    void decoded(quint64 id, std::optional<phoenix::Message> message);
    void takeWaiting(Client *client);
    bool yieldToDeliveries(Client *client);
    void receive(Client *client, const phoenix::Message &message);
    void fail(Client *client);
    //! Checks the bindings of the channels `topics` just joined, marking each one that fails; the
    //! first problem of each channel, in the order of `topics` (empty when all are fine).
    std::vector<std::string> checkBindings(Client *client, const std::vector<std::string> &topics);
    void scheduleExpiry(Client *client);
    void expire(Client *client);
    void send(Client *client, const std::vector<std::string> &frames);
    void drop(Client *client);
    void syncListened();
    bool listen(std::string *error);
    void relisten();
    void deliverPending();
    void readNotifications();
    void deliver(const realtime::Change &change);
    realtime::TokenCheck verify(const std::string &token, int64_t now) const;

    QByteArray m_conninfo;
    Settings m_settings;
    QWebSocketServer *m_sockets = nullptr;
    realtime::PgConnection m_listen; // LISTENs for the capture triggers
    realtime::PgConnection m_db; // everything else
    realtime::Delivery m_delivery{ m_db };
    QSocketNotifier *m_notifier = nullptr;
    QElapsedTimer m_sinceDelivery; // since the notifications were last read
    QThreadPool m_decoder; // one thread for the large frames
    std::vector<std::unique_ptr<Client>> m_clients;
    // The (schema, table) pairs the database holds for the capture triggers: empty at start, unknown
    // after a failed write until it is written again.
    std::optional<std::set<std::pair<std::string, std::string>>> m_listened{ std::in_place };
    QTimer *m_listenedRetry = nullptr;
    quint64 m_nextClient = 1;
};
