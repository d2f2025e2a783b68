#pragma once

#include "realtime_delivery.h"
#include "realtime_pg.h"
#include "realtime_session.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;
class QWebSocket;

// The realtime service: Phoenix channels over WebSocket with postgres_changes. Row changes of the
// tables in publication `supabase_realtime` are captured by triggers that notify this server; each
// change goes to the channels whose bindings match it and whose subscriber may see the row.
class Realtime : public QObject
{
    Q_OBJECT
public:
    //! `conninfo` is a libpq connection string of a superuser; `jwtSecret` signs the access tokens.
    Realtime(QByteArray conninfo, QByteArray jwtSecret, QObject *parent = nullptr);
    ~Realtime() override;

    //! Creates the change capture in the database (after the migrations): the capture triggers on
    //! every table of the publication, now and whenever the publication changes. Throws
    //! std::runtime_error with the database's message.
    void install();

    //! Connects to the database and begins listening for changes. False with the reason in `error`.
    bool start(QString *error);

    //! Serves a client that connected at /realtime/v1/websocket; takes ownership of `socket`.
    void accept(QWebSocket *socket);

private:
    struct Client;

    void receive(Client *client, const QString &text);
    void checkBindings(Client *client, const std::vector<std::string> &topics);
    void scheduleExpiry(Client *client);
    void expire(Client *client);
    void send(Client *client, const std::vector<std::string> &frames);
    void drop(Client *client);
    bool listen(std::string *error);
    void relisten();
    void readNotifications();
    void deliver(const realtime::Change &change);
    realtime::TokenCheck verify(const std::string &token, int64_t now) const;

    QByteArray m_conninfo;
    QByteArray m_secret;
    realtime::PgConnection m_listen; // LISTENs for the capture triggers
    realtime::PgConnection m_db; // everything else
    realtime::Delivery m_delivery{ m_db };
    QSocketNotifier *m_notifier = nullptr;
    std::vector<std::unique_ptr<Client>> m_clients;
};
