/*
 * Runs one WebSocket that speaks the Phoenix message protocol and shares it among channels, each a
 * small state machine that joins a topic and turns incoming messages into signals. A channel calls
 * into the socket to connect, draw message refs and push; the socket hands decoded messages back
 * by topic and, as a friend, reads and sets channel state. Join replies are matched by ref, so the
 * ref is stored before the join is sent. Two recovery paths exist: a channel's own timer rejoins
 * while the connection is up, and the socket's timer reconnects and then rejoins its waiting or
 * failed channels.
 */
#include "backend/realtime.h"

#include "core/timing.h"

#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds joinLimit = 10s;
// Reconnection and rejoin back-off: 1, 2, 4, 8, then 10 s.
std::chrono::milliseconds backoff(int attempt)
{
    // The index is clamped, so callers can keep counting up: attempts 0, 1 and 7 pick 1 s, 2 s and
    // 10 s, before scaling.
    const std::chrono::milliseconds steps[] = { 1s, 2s, 4s, 8s, 10s };
    return timing::scaled(steps[std::clamp(attempt, 0, 4)]);
}

} // namespace

RealtimeChannel::RealtimeChannel(Realtime *socket, QString topic, json bindings, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_topic(std::move(topic))
    , m_bindings(std::move(bindings))
{
    m_joinTimer.setSingleShot(true);
    m_rejoinTimer.setSingleShot(true);
    connect(&m_joinTimer, &QTimer::timeout, this, [this] {
        fail(u"The realtime service did not answer the join in time."_s, true);
    });
    // The state may have moved on while the timer ran, for instance through subscribe(), so only a
    // channel still in Errored joins.
    connect(&m_rejoinTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Errored)
            join();
    });
}

// Leaves the topic, then takes itself off the socket's list. m_socket is null here when the
// connection was destroyed first.
RealtimeChannel::~RealtimeChannel()
{
    unsubscribe();
    if (m_socket)
        m_socket->forget(this);
}

void RealtimeChannel::subscribe()
{
    if (m_state == State::Joining || m_state == State::Joined)
        return;
    m_rejoins = 0;
    join();
}

void RealtimeChannel::join()
{
    if (!m_socket)
        return;
    // Set before the connection check: onConnected() looks for this state to find the channels
    // that still have to send their join.
    m_state = State::Joining;
    if (!m_socket->isConnected()) {
        m_socket->ensureConnected(); // joins every joining channel once connected
        return;
    }
    // The join's ref doubles as its join ref. handle() recognises the reply by it, and later
    // messages of this channel carry it.
    m_joinRef = m_socket->nextRef();
    PhoenixMessage m{ m_joinRef, m_joinRef, m_topic, u"phx_join"_s, joinPayload(m_bindings, m_socket->accessToken()) };
    m_joinTimer.start(timing::scaled(joinLimit));
    m_socket->push(m);
}

void RealtimeChannel::unsubscribe()
{
    m_joinTimer.stop();
    m_rejoinTimer.stop();
    // Runs before the state becomes Closed, since the state tells whether there is a join to take
    // back.
    if (m_socket && m_socket->isConnected() && (m_state == State::Joined || m_state == State::Joining))
        m_socket->push(PhoenixMessage{ m_joinRef, m_socket->nextRef(), m_topic, u"phx_leave"_s, json::object() });
    m_state = State::Closed; // nothing is emitted from here on
}

void RealtimeChannel::fail(const QString &message, bool rejoin)
{
    if (m_state == State::Closed)
        return;
    m_joinTimer.stop();
    m_state = State::Errored;
    // Without a connection no timer starts, because onConnected() rejoins Errored channels. The
    // count is raised after use, so the first failure waits for step 0.
    if (rejoin && m_socket && m_socket->isConnected())
        m_rejoinTimer.start(backoff(m_rejoins++));
    Q_EMIT failed(message);
}

// Renews the token of a joined channel in place. An Errored channel needs nothing here, as its
// next join() reads the token from the socket.
void RealtimeChannel::pushToken(const QString &token)
{
    if (m_state == State::Joined && m_socket) {
        json payload = json::object();
        payload["access_token"] = token.toStdString();
        m_socket->push(PhoenixMessage{ m_joinRef, m_socket->nextRef(), m_topic, u"access_token"_s, payload });
    }
}

void RealtimeChannel::handle(const PhoenixMessage &m)
{
    if (m_state == State::Closed)
        return;
    // Lifecycle messages of an earlier join of this topic are stale.
    const bool lifecycle = m.event == u"phx_close"_s || m.event == u"phx_error"_s;
    // After a join with ref 3 and a rejoin with ref 7, a late phx_close with ref 3 is dropped. A
    // message without a ref counts as current.
    if (lifecycle && m.ref && *m.ref != m_joinRef)
        return;
    if (m.event == u"phx_reply"_s) {
        // Replies to a leave or a token push carry other refs and end here, as does a join reply
        // that arrives after the join timer has fired.
        if (m_state != State::Joining || m.ref != m_joinRef)
            return;
        m_joinTimer.stop();
        const json response = m.replyResponse();
        if (m.replyStatus() != u"ok"_s) {
            QString reason = u"The realtime service refused to join the channel."_s;
            if (response.is_object() && response.contains("reason") && response["reason"].is_string())
                reason = QString::fromStdString(response["reason"].get<std::string>());
            fail(reason, false);
            return;
        }
        // The service has accepted this join, so the channel must be left. That sets Closed, where
        // fail() returns early, hence the direct signal.
        if (const auto mismatch = bindingMismatch(m_bindings, response)) {
            unsubscribe();
            Q_EMIT failed(*mismatch);
            return;
        }
        // The ids come from the latest join reply; those of an earlier join must not filter the
        // new one's changes.
        m_bindingIds.clear();
        if (response.is_object() && response.contains("postgres_changes"))
            for (const auto &b : response["postgres_changes"])
                if (b.is_object() && b.contains("id") && b["id"].is_number_integer())
                    m_bindingIds << b["id"].get<qint64>();
        // State and count are settled before the signal, because listeners read state() in their
        // handlers.
        m_state = State::Joined;
        m_rejoins = 0;
        Q_EMIT subscribed();
    } else if (m.event == u"postgres_changes"_s) {
        if (!m.payload.is_object() || !m.payload.contains("data") || !m.payload["data"].is_object())
            return;
        // Filters only when both sides have ids. With 11 held, a change for [11, 42] passes and
        // one for [42] is dropped; with no ids held, every change passes.
        if (m.payload.contains("ids") && m.payload["ids"].is_array() && !m_bindingIds.isEmpty()) {
            const auto &ids = m.payload["ids"];
            const bool ours = std::any_of(ids.begin(), ids.end(), [this](const json &id) {
                return id.is_number_integer() && m_bindingIds.contains(id.get<qint64>());
            });
            if (!ours)
                return;
        }
        Q_EMIT change(m.payload["data"]);
    } else if (m.event == u"phx_close"_s) {
        m_joinTimer.stop();
        m_rejoinTimer.stop();
        m_state = State::Closed;
        Q_EMIT closed();
    } else if (m.event == u"phx_error"_s) {
        fail(u"The realtime channel failed."_s, true);
    } else if (m.event == u"system"_s) {
        // Reported without fail(), so the channel keeps its state and no rejoin starts. The
        // contains() checks must come first, since operator[] on a const object requires the key
        // to exist.
        const json &p = m.payload;
        if (p.is_object() && p.contains("status") && p["status"] == "error") {
            const QString message = p.contains("message") && p["message"].is_string()
                ? QString::fromStdString(p["message"].get<std::string>())
                : u"The realtime service reported an error."_s;
            Q_EMIT failed(message);
        }
    }
}

// The API key serves as the token until setAuth() brings another. This relies on m_apiKey being
// declared before m_token.
Realtime::Realtime(QString realtimeUrl, QString apiKey, QObject *parent)
    : QObject(parent)
    , m_url(std::move(realtimeUrl))
    , m_apiKey(std::move(apiKey))
    , m_token(m_apiKey)
{
    m_heartbeat.setInterval(timing::scaled(timing::realtimeHeartbeat));
    m_heartbeatLate.setSingleShot(true);
    m_heartbeatLate.setInterval(timing::scaled(timing::heartbeatLate));
    m_reconnect.setSingleShot(true);
    connect(&m_heartbeat, &QTimer::timeout, this, &Realtime::heartbeat);
    // Only marks the connection as not answering. Aborting it is left to the next heartbeat tick.
    connect(&m_heartbeatLate, &QTimer::timeout, this, [this] {
        m_overdue = true;
        updateAnswering();
    });
    connect(&m_reconnect, &QTimer::timeout, this, &Realtime::ensureConnected);
    connect(&m_ws, &QWebSocket::connected, this, &Realtime::onConnected);
    // A failed connection attempt ends in the unconnected state too, without a `disconnected`.
    connect(&m_ws, &QWebSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState && (m_connected || m_connecting))
            onDisconnected();
    });
    connect(&m_ws, &QWebSocket::textMessageReceived, this, &Realtime::onText);
}

Realtime::~Realtime()
{
    // Disconnected first, so that abort() cannot run onDisconnected() during destruction. Channels
    // lose their pointer because they may be destroyed later, by another parent or as children of
    // this object.
    m_ws.disconnect(this);
    for (const auto &c : std::as_const(m_channels))
        if (c)
            c->m_socket = nullptr;
    m_ws.abort();
}

RealtimeChannel *Realtime::channel(const QString &name, json bindings, QObject *parent)
{
    auto *c = new RealtimeChannel(this, u"realtime:"_s + name, std::move(bindings), parent ? parent : this);
    m_channels.append(c);
    return c;
}

// Also sweeps out entries whose channel is already gone.
void Realtime::forget(RealtimeChannel *channel)
{
    m_channels.removeIf([channel](const QPointer<RealtimeChannel> &c) {
        return !c || c == channel;
    });
}

void Realtime::setAuth(QString token)
{
    if (token.isEmpty())
        token = m_apiKey;
    if (token == m_token)
        return;
    m_token = token;
    for (const auto &c : std::as_const(m_channels))
        if (c)
            c->pushToken(m_token);
}

QString Realtime::nextRef()
{
    // One counter serves heartbeats and all channels and is not reset on reconnection, so a ref
    // from an old connection does not match a new request.
    return QString::number(++m_ref);
}

void Realtime::push(const PhoenixMessage &message)
{
    // Nothing is queued while disconnected: the message is dropped, and joins are built anew by
    // onConnected().
    if (m_connected)
        m_ws.sendTextMessage(QString::fromUtf8(message.encode()));
}

void Realtime::ensureConnected()
{
    if (m_connected || m_connecting)
        return;
    m_connecting = true;
    QString base = m_url;
    if (base.startsWith(u"http"_s))
        base.replace(0, 4, u"ws"_s);
    QUrl url(base + u"/websocket"_s);
    QUrlQuery query;
    // Encoded beforehand so that characters with a meaning in a query survive: a "+" in the key
    // travels as "%2B".
    query.addQueryItem(u"apikey"_s, QString::fromLatin1(QUrl::toPercentEncoding(m_apiKey)));
    query.addQueryItem(u"vsn"_s, u"2.0.0"_s);
    url.setQuery(query);
    m_ws.open(url);
}

void Realtime::close()
{
    m_ws.abort();
}

void Realtime::onConnected()
{
    m_connecting = false;
    m_connected = true;
    m_attempts = 0;
    // A ref left from the previous connection would make the first heartbeat tick abort this new
    // one.
    m_pendingHeartbeat.reset();
    m_overdue = false;
    m_heartbeat.start();
    updateAnswering();
    for (const auto &c : std::as_const(m_channels))
        if (c && (c->m_state == RealtimeChannel::State::Joining || c->m_state == RealtimeChannel::State::Errored))
            c->join();
}

void Realtime::onDisconnected()
{
    // Kept before the flags are cleared; it tells a lost connection from a failed attempt.
    const bool wasConnected = m_connected;
    m_connecting = false;
    m_connected = false;
    m_heartbeat.stop();
    m_heartbeatLate.stop();
    m_overdue = false;
    updateAnswering();
    bool wanted = false;
    for (const auto &c : std::as_const(m_channels)) {
        if (!c || c->m_state == RealtimeChannel::State::Closed)
            continue;
        wanted = true;
        c->m_rejoinTimer.stop();
        // A channel already in Errored has reported its failure, so losing an open connection is
        // not announced to it again. A failed attempt is announced each time.
        if (c->m_state != RealtimeChannel::State::Errored || !wasConnected)
            c->fail(
                wasConnected ? u"The realtime connection was lost."_s : u"The realtime service could not be reached."_s,
                false);
        c->m_state = RealtimeChannel::State::Errored;
    }
    // With no open channel the socket stays down until the next subscribe(). Otherwise the waits
    // grow until onConnected() resets the count: 1 s after a loss, 2 s after the first failed
    // attempt.
    if (wanted)
        m_reconnect.start(backoff(m_attempts++));
}

void Realtime::onText(const QString &text)
{
    const auto message = PhoenixMessage::decode(text.toUtf8());
    if (!message)
        return;
    if (message->topic == u"phoenix"_s) {
        // Only the reply to the outstanding heartbeat counts. If it comes late but before the next
        // tick, the connection counts as answering again.
        if (message->event == u"phx_reply"_s && message->ref == m_pendingHeartbeat) {
            m_pendingHeartbeat.reset();
            m_heartbeatLate.stop();
            m_overdue = false;
            updateAnswering();
        }
        return;
    }
    // Copy: a handler may delete channels.
    const auto channels = m_channels;
    // The copied list holds QPointers, so a channel deleted by an earlier handler reads as null
    // here and is skipped.
    for (const auto &c : channels)
        if (c && c->m_topic == message->topic)
            c->handle(*message);
}

void Realtime::heartbeat()
{
    if (!m_connected)
        return;
    // One full interval is the limit for a reply. The abort leads through stateChanged to
    // onDisconnected(), which schedules the reconnection.
    if (m_pendingHeartbeat) {
        // The last heartbeat went unanswered: the connection is dead even if the socket does not know.
        m_ws.abort();
        return;
    }
    m_pendingHeartbeat = nextRef();
    m_heartbeatLate.start();
    push(PhoenixMessage{ std::nullopt, m_pendingHeartbeat, u"phoenix"_s, u"heartbeat"_s, json::object() });
}

void Realtime::updateAnswering()
{
    // Signals only real transitions, so callers may run this after any change to either flag.
    const bool answering = m_connected && !m_overdue;
    if (answering == m_answering)
        return;
    m_answering = answering;
    Q_EMIT answeringChanged(answering);
}
