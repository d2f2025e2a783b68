#pragma once

#include "backend/phoenix.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>
#include <optional>

class Realtime;

// One channel on the realtime connection, joined with postgres_changes bindings. It joins again by
// itself after a lost connection or a channel error; a join the service refuses, and a channel the
// service closes, stay down.
class RealtimeChannel : public QObject
{
    Q_OBJECT
public:
    enum class State { Closed, Joining, Joined, Errored };

    ~RealtimeChannel() override;

    QString topic() const { return m_topic; }
    State state() const { return m_state; }

    //! Joins the channel, opening the connection when needed.
    void subscribe();
    //! Leaves the channel; no further signals come from it.
    void unsubscribe();

Q_SIGNALS:
    //! Each successful join: the first, and every rejoin after a failure.
    void subscribed();
    //! A change the bindings match: the `data` object (type, table, record, old_record, columns).
    void change(const nlohmann::ordered_json &data);
    //! The join was refused or timed out, the channel failed, or the connection was lost.
    void failed(const QString &message);
    //! The service closed the channel (for instance because its access token expired).
    void closed();

private:
    friend class Realtime;
    RealtimeChannel(Realtime *socket, QString topic, nlohmann::ordered_json bindings, QObject *parent);

    void join();
    void handle(const PhoenixMessage &message);
    void fail(const QString &message, bool rejoin);
    void pushToken(const QString &token);

    QPointer<Realtime> m_socket;
    QString m_topic;
    nlohmann::ordered_json m_bindings;
    QList<qint64> m_bindingIds;
    State m_state = State::Closed;
    QString m_joinRef;
    QTimer m_joinTimer;
    QTimer m_rejoinTimer;
    int m_rejoins = 0;
};

// The realtime connection: one WebSocket, shared by every channel, with heartbeat and reconnection.
class Realtime : public QObject
{
    Q_OBJECT
public:
    //! `realtimeUrl` is the http(s) root of the realtime service (".../realtime/v1").
    Realtime(QString realtimeUrl, QString apiKey, QObject *parent = nullptr);
    ~Realtime() override;

    //! A new channel named `name` (topic "realtime:" + name), owned by `parent` (or the connection).
    RealtimeChannel *channel(const QString &name, nlohmann::ordered_json bindings, QObject *parent = nullptr);

    //! The token that joins channels; a change is pushed to every joined channel.
    void setAuth(QString token);
    QString accessToken() const { return m_token; }

    bool isConnected() const { return m_connected; }
    //! Connected, and no heartbeat has gone unanswered for timing::heartbeatLate: a connection that
    //! died in silence stops answering long before the socket knows.
    bool isAnswering() const { return m_answering; }
    //! Closes the connection; channels get a failure and rejoin when a channel asks for it again.
    void close();

Q_SIGNALS:
    void answeringChanged(bool answering);

private:
    friend class RealtimeChannel;
    QString nextRef();
    void push(const PhoenixMessage &message);
    void ensureConnected();
    void onConnected();
    void onDisconnected();
    void onText(const QString &text);
    void heartbeat();
    void updateAnswering();
    void forget(RealtimeChannel *channel);

    QString m_url;
    QString m_apiKey;
    QString m_token;
    QWebSocket m_ws;
    bool m_connected = false;
    bool m_connecting = false;
    QList<QPointer<RealtimeChannel>> m_channels;
    QTimer m_heartbeat;
    QTimer m_heartbeatLate; // runs while a heartbeat waits for its reply
    bool m_overdue = false; // ... and has waited too long
    bool m_answering = false;
    QTimer m_reconnect;
    int m_attempts = 0;
    std::optional<QString> m_pendingHeartbeat;
    quint64 m_ref = 0;
};
