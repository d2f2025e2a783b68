/*
 * Captures row changes in Postgres with triggers and pushes them over WebSockets to the clients
 * whose channels follow the table. A notification wakes readNotifications(), which reads the
 * change and has deliver() match it against the channels' bindings. In the other direction a
 * client's frame passes through frameReceived(), take() and receive(), which updates the session
 * and then the record of followed tables. Apart from decoding and freeing large messages on
 * m_decoder, the work after run() happens on the object's own thread, so client state needs no
 * lock. install() creates the schema and triggers that syncListened() and the notifications depend
 * on.
 */
#include "realtime.h"

#include "json_input.h"
#include "jwt.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <deque>
#include <stdexcept>

using namespace Qt::StringLiterals;
using realtime::Json;

// Each change and whom it reached: QT_LOGGING_RULES="localbase.realtime.debug=true".
Q_LOGGING_CATEGORY(lcRealtime, "localbase.realtime", QtInfoMsg)

namespace {

// The notification channel of the capture triggers.
constexpr char notifyChannel[] = "realtime_changes";

// A notification carries at most 8000 bytes; larger changes are kept in realtime.changes and the
// notification names them.
constexpr char captureSql[] = R"sql(
set client_min_messages = warning;
create schema if not exists realtime;
create sequence if not exists realtime.change_seq;
create table if not exists realtime.changes (
    seq bigint primary key,
    payload jsonb not null,
    created_at timestamptz not null default now()
);
revoke all on schema realtime from public;

-- The tables some channel follows ('*': every table of the schema), kept by the realtime server as
-- channels join and leave. A change of any other table is not captured: on a busy table nobody
-- follows, building and sending a notification for each row would cost every write for nothing.
-- The server starts with no channel, so whatever a previous run left is cleared here.
create table if not exists realtime.listened (
    schema_name text not null,
    table_name text not null,
    primary key (schema_name, table_name)
);
delete from realtime.listened;

create or replace function realtime.capture_change() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
    seq bigint;
    payload text;
begin
    if not exists (select from realtime.listened l
                   where l.schema_name = tg_table_schema and l.table_name in (tg_table_name, '*')) then
        return null;
    end if;
    seq := nextval('realtime.change_seq');
    payload := jsonb_build_object(
        'seq', seq,
        'schema', tg_table_schema,
        'table', tg_table_name,
        'type', tg_op,
        'commit_timestamp', to_char(clock_timestamp() at time zone 'utc', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
        'record', case when tg_op <> 'DELETE' then to_jsonb(new) end,
        'old_record', case when tg_op <> 'INSERT' then to_jsonb(old) end)::text;
    if octet_length(payload) > 7900 then
        insert into realtime.changes (seq, payload) values (seq, payload::jsonb);
        payload := jsonb_build_object('seq', seq, 'stored', true)::text;
    end if;
    perform pg_notify('realtime_changes', payload);
    return null;
end
$$;

-- Every table of the publication gets the capture trigger; run again whenever the publication changes.
create or replace function realtime.sync_capture() returns void
language plpgsql security definer set search_path = '' as $$
declare
    t record;
begin
    for t in select schemaname, tablename from pg_catalog.pg_publication_tables
             where pubname = 'supabase_realtime' loop
        if not exists (select 1 from pg_catalog.pg_trigger
                       where tgname = 'realtime_capture'
                         and tgrelid = format('%I.%I', t.schemaname, t.tablename)::regclass) then
            execute format('create trigger realtime_capture after insert or update or delete on %I.%I'
                           ' for each row execute function realtime.capture_change()', t.schemaname, t.tablename);
        end if;
    end loop;
end
$$;

create or replace function realtime.sync_capture_on_ddl() returns event_trigger
language plpgsql as $$
begin
    perform realtime.sync_capture();
end
$$;

drop event trigger if exists realtime_sync_capture;
create event trigger realtime_sync_capture on ddl_command_end
    when tag in ('CREATE PUBLICATION', 'ALTER PUBLICATION', 'CREATE TABLE')
    execute function realtime.sync_capture_on_ddl();

select realtime.sync_capture();
)sql";

constexpr char anonRole[] = "anon";

int64_t nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The claims part of a token whose signature was already checked (for the expiry message).
std::optional<Json> peekClaims(const std::string &token)
{
    // For "aa.bb.cc" first is 2 and second is 5, so the part taken is the two characters from
    // index 3, "bb". With fewer than two dots second ends up as npos and there are no claims to
    // read.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    const QByteArray part = QByteArray::fromStdString(token.substr(first + 1, second - first - 1));
    const QByteArray bytes = QByteArray::fromBase64(part, QByteArray::Base64UrlEncoding);
    Json json = parseJsonInput(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// Runs one event of the service; whatever escapes it is logged in one line and `failed` runs, so
// that one client's frame can never end the process.
template<typename Body, typename Failed>
void guarded(const char *what, Body &&body, Failed &&failed)
{
    // `failed` runs only after an exception. Callers with nothing to undo pass an empty lambda;
    // those serving a client usually pass fail(), which drops it.
    try {
        body();
        return;
    } catch (const std::exception &e) {
        qWarning("realtime: %s failed: %s", what, e.what());
    } catch (...) {
        qWarning("realtime: %s failed", what);
    }
    // The cleanup may throw as well, so it gets its own handler; otherwise the exception would
    // leave through the Qt event loop.
    try {
        failed();
    } catch (...) {
        qWarning("realtime: cleaning up after a failed %s failed too", what);
    }
}

} // namespace

// State of one accepted connection, owned by m_clients. Signal handlers and local variables hold
// raw pointers to it, which is why drop() takes it out of the list at once but frees it only from
// a later turn of the event loop.
struct Realtime::Client {
    // A decode can outlast its client, so the pool job carries this number and decoded() looks it
    // up again. Numbers come from a counter and are not handed out twice.
    quint64 id = 0; // names the client to work finished on another thread
    // Becomes null when the socket is deleted, so it is tested before use.
    QPointer<QWebSocket> socket;
    std::unique_ptr<realtime::Session> session;
    std::unique_ptr<QTimer> expiry;
    bool decoding = false; // a large frame of this client is being decoded
    bool gone = false; // dropped; freed once its own signals have returned
    std::deque<QString> waiting; // frames that came while one was decoded, in order
    qsizetype waitingSize = 0; // their characters
};

Realtime::Realtime(QByteArray conninfo, const Settings &settings, QObject *parent)
    : QObject(parent)
    , m_conninfo(std::move(conninfo))
    , m_settings(settings)
    , m_sockets(new QWebSocketServer(u"localbase"_s, QWebSocketServer::NonSecureMode, this))
{
    // With a single thread, large frames are decoded one after another, whichever client sent
    // them.
    m_decoder.setMaxThreadCount(1);
    connect(m_sockets, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *socket = m_sockets->nextPendingConnection()) {
            guarded(
                "accepting a connection",
                [&] {
                    accept(socket);
                },
                [socket] {
                    socket->abort();
                    socket->deleteLater();
                });
        }
    });
}

// The thread must already be running and must not be the caller's own, because the call blocks
// until start() has returned there. The wait is also what makes it valid to pass `started` and
// `error` by pointer and reference. The database connections and the notifier are thus created on
// the thread that uses them.
bool Realtime::run(QThread *thread, QString *error)
{
    moveToThread(thread);
    bool started = false;
    QMetaObject::invokeMethod(
        this,
        [this, error, &started] {
            started = start(error);
        },
        Qt::BlockingQueuedConnection);
    return started;
}

void Realtime::stop()
{
    // Decoding jobs capture `this`, so the ones under way are waited for before anything is taken
    // down.
    m_decoder.waitForDone();
    QThread *home = QThread::currentThread();
    // Sockets, timers and the notifier belong to the object's thread and have to be deleted there.
    // Like run(), this blocks and so must be called from another thread.
    QMetaObject::invokeMethod(
        this,
        [this, home] {
            for (auto &client : m_clients) {
                if (client->socket) {
                    // Without this, a `disconnected` signal raised by the deletion would reach
                    // drop(), which erases from the very list being walked.
                    client->socket->disconnect(this);
                    delete client->socket;
                }
            }
            m_clients.clear();
            delete m_sockets;
            m_sockets = nullptr;
            delete m_notifier;
            m_notifier = nullptr;
            delete m_listenedRetry;
            m_listenedRetry = nullptr;
            m_listen.close();
            m_db.close();
            // An object can only be pushed away from the thread it lives on, so this has to happen
            // inside the posted call. Afterwards the caller's thread may destroy the object.
            moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
}

void Realtime::upgrade(QTcpSocket *socket)
{
    // Must be called on the socket's current thread, with a socket that has no parent, since Qt
    // moves no other. The caller gives the socket up here: it goes to the WebSocket server, or is
    // deleted if stop() has already run.
    socket->moveToThread(thread());
    QMetaObject::invokeMethod(this, [this, socket] {
        if (m_sockets)
            m_sockets->handleConnection(socket);
        else
            delete socket;
    });
}

Realtime::~Realtime()
{
    // The sockets are children of this object and are deleted by the QObject base, after m_clients
    // is gone. Disconnecting them here keeps their last signals from reaching handlers that hold a
    // Client pointer.
    m_decoder.waitForDone();
    for (auto &client : m_clients) {
        if (client->socket)
            client->socket->disconnect(this);
    }
}

void Realtime::install()
{
    // Uses a connection of its own rather than m_db, so it does not depend on start(). Postgres
    // runs a multi-statement simple query as one transaction, so a failing statement undoes the
    // ones before it.
    realtime::PgConnection db;
    std::string error;
    if (!db.open(m_conninfo.toStdString(), &error))
        throw std::runtime_error("realtime: cannot connect to the database: " + error);
    // Several statements in one simple query: PQexec, not PQexecParams.
    const realtime::PgResult r(PQexec(db.handle(), captureSql));
    if (!realtime::PgConnection::ok(r, &error))
        throw std::runtime_error("realtime: cannot install the change capture: " + error);
}

bool Realtime::start(QString *error)
{
    std::string why;
    if (!m_db.open(m_conninfo.toStdString(), &why)) {
        if (error)
            *error = u"realtime: cannot connect to the database: "_s + QString::fromStdString(why);
        return false;
    }
    // Every query of the delivery is a short lookup; none may hold the server up for long.
    m_db.exec("set statement_timeout = 5000");
    // yieldToDeliveries() measures from here until the first read of notifications restarts the
    // clock.
    m_sinceDelivery.start();
    if (!listen(&why)) {
        if (error)
            *error = u"realtime: cannot listen for changes: "_s + QString::fromStdString(why);
        return false;
    }
    return true;
}

bool Realtime::listen(std::string *error)
{
    // The old notifier watches the socket of the previous connection, so it goes before that
    // connection is replaced. If opening or listening then fails, m_notifier stays null, which
    // yieldToDeliveries() checks for.
    delete m_notifier;
    m_notifier = nullptr;
    if (!m_listen.open(m_conninfo.toStdString(), error))
        return false;
    const auto listening = m_listen.exec(std::string("listen ") + notifyChannel);
    if (!realtime::PgConnection::ok(listening, error)) {
        m_listen.close();
        return false;
    }
    m_notifier = new QSocketNotifier(PQsocket(m_listen.handle()), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Realtime::deliverPending);
    return true;
}

void Realtime::relisten()
{
    // Changes made while the connection was down are not sent: the clients' resync covers them.
    std::string error;
    if (listen(&error))
        return;
    qWarning("realtime: still cannot listen for changes: %s", error.c_str());
    // Tries once a second until listen() succeeds, which also creates a fresh, enabled notifier.
    QTimer::singleShot(std::chrono::seconds(1), this, &Realtime::relisten);
}

// A accepted token gives back claims, a refused one gives a code and a message; callers tell the
// two apart by whether claims is set.
realtime::TokenCheck Realtime::verify(const std::string &token, int64_t now) const
{
    realtime::TokenCheck check;
    // The opaque keys stand for their roles, and do not expire.
    const QByteArray key = QByteArray::fromStdString(token);
    if (key == m_settings.publishableKey || key == m_settings.secretKey) {
        const char *role = key == m_settings.publishableKey ? anonRole : "service_role";
        // Sessions schedule by expiry time, so an opaque key is given one ten years of 365 days
        // ahead, renewed whenever it is checked.
        check.claims = Json{ { "role", role }, { "exp", now + 10 * 365 * 24 * 3600 } };
        return check;
    }
    QString why;
    auto claims = verifyJwt(key, m_settings.jwtSecret, &why);
    if (!claims) {
        // The cases are told apart by the text verifyJwt() puts in `why`: exactly "expired", or
        // anything containing "signature". Rewording it there would turn these refusals into
        // MalformedJWT.
        if (why == u"expired"_s) {
            const auto peeked = peekClaims(token);
            // With exp 1000 and now 1060 the message says 60 seconds. If the claims or their
            // expiry cannot be read, now stands in and it says 0.
            const int64_t exp = (peeked ? realtime::expiryOf(*peeked) : std::nullopt).value_or(now);
            check.code = "InvalidJWTToken";
            check.message = "Token has expired " + std::to_string(now - exp) + " seconds ago";
        } else if (why.contains(u"signature"_s)) {
            check.code = "JwtSignatureError";
            check.message = "Failed to validate JWT signature";
        } else {
            check.code = "MalformedJWT";
            check.message = "The token provided is not a valid JWT";
        }
        return check;
    }
    // Channels run their checks as the token's role: only the API roles may be taken.
    const std::string *role = stringMember(*claims, "role");
    // A role that is present but not a string is refused too, as stringMember() then yields null.
    if (claims->contains("role")
        && (!role || (*role != "anon" && *role != "authenticated" && *role != "service_role"))) {
        check.code = "Unauthorized";
        check.message = "You do not have permissions to read from this Channel topic";
        return check;
    }
    check.claims = std::move(claims);
    return check;
}

// Either closes the socket with a reason or turns it into a Client with its session, timer and
// signal handlers. An exception on the way is handled by the constructor's lambda, which aborts
// the socket.
void Realtime::accept(QWebSocket *socket)
{
    // Takes the socket over from the WebSocket server, so its lifetime is tied to this object
    // instead.
    socket->setParent(this);
    const QUrlQuery query(socket->requestUrl());
    const auto version = phoenix::versionFor(query.queryItemValue(u"vsn"_s).toStdString());
    QString apikey = query.queryItemValue(u"apikey"_s, QUrl::FullyDecoded);
    if (apikey.isEmpty())
        apikey = QString::fromUtf8(socket->request().rawHeader("x-api-key"));
    // The key is checked as the API gateway checks it: one of the opaque keys or a legacy key JWT.
    QString refusal;
    Json keyClaims;
    // The first reason found is the one reported. The version test also guards the later
    // `*version`, which is reached only when no refusal was set.
    if (!version)
        refusal = u"unsupported serializer version"_s;
    else if (apikey.isEmpty())
        refusal = u"API key is missing"_s;
    else if (apiKeyRole(apikey.toUtf8(), m_settings, &keyClaims).isEmpty()) {
        // The key is already refused at this point; verify() is asked only for a more exact
        // reason, such as an expired token. If the token itself is in order, the reason is the
        // general one.
        const auto check = verify(apikey.toStdString(), nowSeconds());
        refusal = check.claims ? u"Invalid API key"_s : QString::fromStdString(check.message);
    }
    if (!refusal.isEmpty()) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal);
        socket->deleteLater();
        return;
    }

    // A huge frame is refused rather than buffered.
    socket->setMaxAllowedIncomingMessageSize(maxFrame);
    socket->setMaxAllowedIncomingFrameSize(maxFrame);

    auto client = std::make_unique<Client>();
    Client *c = client.get();
    c->id = m_nextClient++;
    c->socket = socket;
    const auto verifier = [this](const std::string &token, int64_t now) {
        return verify(token, now);
    };
    c->session = std::make_unique<realtime::Session>(*version, apikey.toStdString(), verifier);
    c->expiry = std::make_unique<QTimer>();
    c->expiry->setSingleShot(true);
    // Qt's default coarse timers may be off by 5 percent, which on the longest delay of one hour
    // would be three minutes.
    c->expiry->setTimerType(Qt::PreciseTimer);
    connect(c->expiry.get(), &QTimer::timeout, this, [this, c] {
        guarded(
            "expiring a token",
            [&] {
                expire(c);
            },
            [this, c] {
                fail(c);
            });
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, c](const QString &text) {
        frameReceived(c, text);
    });
    // drop() looks the pointer up in m_clients, so a signal for a client that is already dropped
    // does nothing.
    connect(socket, &QWebSocket::disconnected, this, [this, c] {
        drop(c);
    });
    m_clients.push_back(std::move(client));
}

void Realtime::send(Client *client, const std::vector<std::string> &frames)
{
    // The socket may be gone while its Client is still waiting to be freed.
    if (!client->socket)
        return;
    for (const std::string &frame : frames)
        client->socket->sendTextMessage(QString::fromStdString(frame));
}

void Realtime::frameReceived(Client *client, const QString &text)
{
    // Both tests are needed: frames may still be queued when decoding has just ended, and a new
    // one must not overtake them.
    if (!client->decoding && client->waiting.empty()) {
        take(client, text);
        return;
    }
    // A client's frames are handled in the order they came: this one waits for the frame being
    // decoded, and so does whatever comes after it, up to a bound.
    client->waitingSize += text.size();
    if (client->waitingSize > maxWaiting) {
        if (client->socket)
            client->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, u"Too many messages waiting"_s);
        // The close frame has been sent by now, so the client is let go without waiting for the
        // peer's answer.
        drop(client);
        return;
    }
    client->waiting.push_back(text);
}

// Small frames are decoded and handled right here; one longer than largeFrame goes to m_decoder
// and comes back through decoded(), so that parsing it does not hold up the other clients.
void Realtime::take(Client *client, const QString &text)
{
    if (text.size() <= largeFrame) {
        // The deliveries made in there can drop this very client, and then its frame is no longer
        // of interest.
        if (!yieldToDeliveries(client))
            return;
        guarded(
            "handling a frame",
            [&] {
                // A frame that cannot be decoded is passed over, and the connection stays open.
                if (const auto message = phoenix::decode(client->session->version(), text.toStdString()))
                    receive(client, *message);
            },
            [this, client] {
                fail(client);
            });
        return;
    }
    client->decoding = true;
    const auto version = client->session->version();
    // The job gets copies of the id, version and text and does not touch the Client, which belongs
    // to the other thread and may be freed meanwhile.
    m_decoder.start([this, id = client->id, version, text] {
        std::optional<phoenix::Message> message;
        // If decoding throws, message stays empty but decoded() is still posted; without that call
        // `decoding` would stay set and the client's later frames would wait forever.
        guarded(
            "decoding a frame",
            [&] {
                message = phoenix::decode(version, text.toStdString());
            },
            [] {});
        QMetaObject::invokeMethod(
            this,
            [this, id, message = std::move(message)]() mutable {
                decoded(id, std::move(message));
            },
            Qt::QueuedConnection);
    });
}

void Realtime::decoded(quint64 id, std::optional<phoenix::Message> message)
{
    // The client may have been dropped during the decode. Its message is then not handled, but is
    // still handed back to the decoder thread to be freed.
    const auto it = std::find_if(m_clients.begin(), m_clients.end(), [id](const auto &c) {
        return c->id == id;
    });
    Client *client = it == m_clients.end() ? nullptr : it->get();
    if (client) {
        client->decoding = false;
        if (message && yieldToDeliveries(client)) {
            guarded(
                "handling a frame",
                [&] {
                    receive(client, *message);
                },
                [this, client] {
                    fail(client);
                });
        }
    }
    // Freeing a large message takes about as long as building it: that too is done over there.
    if (message) {
        m_decoder.start([gone = std::move(message)] {});
    }
    // Still a valid pointer even if receive() failed and dropped the client, because drop() defers
    // the freeing. takeWaiting() sees `gone` and does nothing.
    if (client)
        takeWaiting(client);
}

void Realtime::takeWaiting(Client *client)
{
    // With small, large, small waiting, the first is handled, the second sets `decoding` and ends
    // the loop, and the third waits until decoded() calls here again.
    while (!client->gone && !client->decoding && !client->waiting.empty()) {
        const QString text = std::move(client->waiting.front());
        client->waiting.pop_front();
        client->waitingSize -= text.size();
        take(client, text);
    }
}

// Frames of one client can be handled in a long run without returning to the event loop, and the
// notifier cannot fire during that time. Calling this before each frame bounds the wait. The
// result is false if the client was dropped while changes went out, so the caller must stop
// working on it.
bool Realtime::yieldToDeliveries(Client *client)
{
    // Changes that have waited long enough go out before this client is heard further.
    if (m_notifier && m_notifier->isEnabled() && m_sinceDelivery.hasExpired(deliveryWait.count()))
        deliverPending();
    return !client->gone;
}

void Realtime::fail(Client *client)
{
    // abort() may raise `disconnected` and so run drop() already; the second drop() below then
    // finds no such client and returns.
    if (client->socket)
        client->socket->abort();
    drop(client);
}

void Realtime::receive(Client *client, const phoenix::Message &message)
{
    // A join is listed in result.joined, but a leave shows only in the number of channels, so the
    // count before is kept for comparison.
    const size_t channelsBefore = client->session->channels().size();
    auto result = client->session->receive(message, nowSeconds());
    // The bindings are checked first: one naming no real table is refused, and never recorded.
    const std::vector<std::string> problems = checkBindings(client, result.joined);
    // Before the join reply goes out: the client may make changes as soon as it has it. The capture
    // of the joined tables starts first, so that every change numbered after `since` is captured.
    if (!result.joined.empty() || client->session->channels().size() != channelsBefore)
        syncListened();
    // deliver() skips changes numbered up to `since` when it gathers filters: with since 41,
    // change 41 is passed over and 42 is considered.
    for (const std::string &topic : result.joined)
        client->session->setSince(topic, m_delivery.lastChange());
    send(client, result.frames);
    // These status messages follow the join reply already sent. problems[i] belongs to joined[i],
    // and a channel without bindings gets no such message.
    for (size_t i = 0; i < result.joined.size(); ++i) {
        const auto it = client->session->channels().find(result.joined[i]);
        if (it == client->session->channels().end() || it->second.bindings.empty())
            continue;
        if (problems[i].empty())
            send(client, { client->session->system(it->second, "postgres_changes", "ok", "Subscribed to PostgreSQL") });
        else
            send(client, { client->session->system(it->second, "postgres_changes", "error", problems[i]) });
    }
    scheduleExpiry(client);
}

// Returns one entry per topic, in the same order, holding its first error or nothing. Each failing
// binding is also marked in the session, and syncListened() and deliver() pass over marked
// bindings while the channel's others go on working.
std::vector<std::string> Realtime::checkBindings(Client *client, const std::vector<std::string> &topics)
{
    realtime::Session &session = *client->session;
    std::vector<std::string> problems(topics.size());
    for (size_t t = 0; t < topics.size(); ++t) {
        const auto it = session.channels().find(topics[t]);
        if (it == session.channels().end())
            continue;
        for (size_t i = 0; i < it->second.bindings.size(); ++i) {
            std::string error = m_delivery.check(it->second.bindings[i]);
            if (error.empty())
                continue;
            // Copied before the error is moved into the session on the next step.
            if (problems[t].empty())
                problems[t] = error;
            session.failBinding(topics[t], i, std::move(error));
        }
    }
    return problems;
}

void Realtime::scheduleExpiry(Client *client)
{
    const auto next = client->session->nextExpiry();
    if (!next) {
        client->expiry->stop();
        return;
    }
    // Checked again at the latest every hour, as the service re-confirms tokens.
    const qint64 delay = std::clamp<qint64>(*next * 1000 - QDateTime::currentMSecsSinceEpoch(), 0, 3600 * 1000);
    client->expiry->start(std::chrono::milliseconds(delay));
}

void Realtime::expire(Client *client)
{
    send(client, client->session->expire(nowSeconds()));
    // Expiry may have ended channels, so the followed tables are worked out again.
    syncListened();
    scheduleExpiry(client);
}

// Can be called repeatedly for the same client, and from inside its own signals or a delivery: the
// search by pointer makes later calls do nothing.
void Realtime::drop(Client *client)
{
    const auto it = std::find_if(m_clients.begin(), m_clients.end(), [client](const auto &c) {
        return c.get() == client;
    });
    if (it == m_clients.end())
        return;
    // Loops that still hold the pointer, as in deliver() and takeWaiting(), check this flag and
    // leave the client alone.
    client->gone = true;
    if (client->socket) {
        client->socket->disconnect(this);
        client->socket->deleteLater();
    }
    // The client may be dropped from inside one of its own signals: free it after they return.
    std::unique_ptr<Client> gone = std::move(*it);
    m_clients.erase(it);
    // Its timeout handler holds the raw pointer, so the timer must not fire between now and the
    // freeing.
    gone->expiry->stop();
    QTimer::singleShot(0, this, [g = std::shared_ptr<Client>(std::move(gone))] {});
    // Comes after the erase, so the dropped client's channels no longer count as followers.
    syncListened();
}

// Brings realtime.listened in line with the bindings of all current clients; the capture trigger
// looks there to decide whether to report a change. A binding to "*" is stored as "*", which the
// trigger accepts for any table of that schema.
void Realtime::syncListened()
{
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto &client : m_clients) {
        for (const auto &[topic, channel] : client->session->channels()) {
            for (const realtime::Binding &binding : channel.bindings)
                if (binding.error.empty())
                    wanted.emplace(binding.schema, binding.table);
        }
    }
    // m_listened is the set last written in full. Joins and leaves that do not alter the set
    // therefore cost no query.
    if (wanted == m_listened)
        return;
    m_db.reconnectIfLost();
    std::string error;
    std::set<std::pair<std::string, std::string>> recorded;
    // The table is read back rather than assumed, since an earlier attempt may have written only
    // part. If it holds a and b and wanted is b and c, a is deleted, c is inserted and b is not
    // touched.
    const auto current = m_db.exec("select schema_name, table_name from realtime.listened");
    bool written = realtime::PgConnection::ok(current, &error);
    if (written) {
        for (int row = 0; row < PQntuples(current.get()); ++row)
            recorded.emplace(PQgetvalue(current.get(), row, 0), PQgetvalue(current.get(), row, 1));
        // One statement per table: a row that cannot be written leaves every other one standing.
        for (const auto &[schema, table] : recorded) {
            if (wanted.contains({ schema, table }))
                continue;
            std::string problem;
            const auto r = m_db.exec(
                "delete from realtime.listened where schema_name = $1 and table_name = $2", { schema, table });
            if (!realtime::PgConnection::ok(r, &problem)) {
                written = false;
                error = problem;
            }
        }
        for (const auto &[schema, table] : wanted) {
            if (recorded.contains({ schema, table }))
                continue;
            std::string problem;
            const auto r = m_db.exec(
                "insert into realtime.listened (schema_name, table_name) values ($1, $2) on conflict do nothing",
                { schema, table });
            if (!realtime::PgConnection::ok(r, &problem)) {
                written = false;
                error = problem;
            }
        }
    }
    if (written) {
        m_listened = std::move(wanted);
        return;
    }
    // Until it is written, the changes of a table joined meanwhile may go uncaptured: try again soon.
    qWarning("realtime: cannot record which tables are followed: %s", error.c_str());
    // An empty m_listened equals no set, not even an empty one, so the next call cannot return
    // early and does the comparison with the table again.
    m_listened.reset();
    if (!m_listenedRetry) {
        m_listenedRetry = new QTimer(this);
        m_listenedRetry->setSingleShot(true);
        m_listenedRetry->setInterval(std::chrono::seconds(1));
        connect(m_listenedRetry, &QTimer::timeout, this, [this] {
            guarded(
                "recording the followed tables",
                [this] {
                    // The wanted set is computed afresh at that moment, so joins and leaves since
                    // the failure are included.
                    syncListened();
                },
                [] {});
        });
    }
    m_listenedRetry->start();
}

// Called by the notifier and by yieldToDeliveries(). An exception ends this round with a log line,
// and clients stay connected.
void Realtime::deliverPending()
{
    guarded(
        "delivering changes",
        [this] {
            readNotifications();
        },
        [] {});
}

void Realtime::readNotifications()
{
    // Restarted even if nothing turns out to be waiting, so yieldToDeliveries() looks again only
    // after another full deliveryWait.
    m_sinceDelivery.restart();
    m_db.reconnectIfLost();
    PGconn *conn = m_listen.handle();
    if (!PQconsumeInput(conn)) {
        qWarning("realtime: lost the database connection that listens for changes: %s", PQerrorMessage(conn));
        // A broken socket keeps reporting itself readable, so the notifier would fire without
        // pause. It is disabled rather than deleted because this may be running inside its own
        // signal; listen() deletes it later.
        m_notifier->setEnabled(false);
        QTimer::singleShot(std::chrono::seconds(1), this, &Realtime::relisten);
        return;
    }
    // One wake-up can bring several notifications, so libpq's queue is emptied before returning.
    while (PGnotify *notify = PQnotifies(conn)) {
        const std::string payload = notify->extra;
        PQfreemem(notify);
        // Needs m_db as well as the payload: for a large change the trigger sends only something
        // like {"seq": 12, "stored": true}, and the row itself is in realtime.changes.
        if (const auto change = realtime::readChange(m_db, payload))
            deliver(*change);
    }
}

// Works in three passes: see whether any binding names the table, collect the filtered bindings of
// all clients and evaluate them together, then build and send each client's frames.
void Realtime::deliver(const realtime::Change &change)
{
    // Most changes concern nobody; only look the table up when some binding could match.
    const auto interested = [&](const realtime::Channel &channel) {
        return std::any_of(channel.bindings.begin(), channel.bindings.end(), [&](const realtime::Binding &b) {
            return b.error.empty() && b.schema == change.schema && (b.table == "*" || b.table == change.table);
        });
    };
    // A client whose socket fails while being written to is dropped at once, but freed only later:
    // walk a copy of the list.
    std::vector<Client *> clients;
    for (const auto &client : m_clients)
        clients.push_back(client.get());
    bool anyone = false;
    for (const Client *client : clients) {
        for (const auto &[topic, channel] : client->session->channels())
            anyone = anyone || interested(channel);
    }
    if (!anyone)
        return;
    // Without a description of the table no payload can be built, so the change goes to nobody.
    const auto info = m_delivery.table(change.schema, change.table);
    if (!info)
        return;
    // Points into the clients' sessions. The pointers hold for the whole call because a client
    // dropped meanwhile is freed only after it returns.
    std::vector<const realtime::Binding *> filtered;
    for (const Client *client : clients) {
        for (const auto &[topic, channel] : client->session->channels()) {
            if (change.seq <= channel.since)
                continue;
            for (const realtime::Binding &binding : channel.bindings) {
                if (realtime::listensTo(binding, change) && !binding.filters.empty())
                    filtered.push_back(&binding);
            }
        }
    }
    // A single call covers the filters of every client, and payloadFor() below uses the results
    // for each channel.
    const auto verdicts = m_delivery.matchFilters(filtered, change, *info);
    for (Client *client : clients) {
        // Sending to an earlier client can lead to drops, so the flag is checked again for each
        // one.
        if (client->gone)
            continue;
        std::vector<std::string> frames;
        for (const auto &[topic, channel] : client->session->channels()) {
            if (!interested(channel))
                continue;
            // An empty result means this channel is not to get the change, even though one of its
            // bindings names the table.
            auto payload = m_delivery.payloadFor(channel, change, *info, &verdicts);
            qCDebug(lcRealtime) << change.type.c_str() << change.table.c_str() << "to" << topic.c_str()
                                << (payload ? "sent" : "not sent");
            if (payload)
                frames.push_back(client->session->push(topic, "postgres_changes", std::move(*payload)));
        }
        send(client, frames);
        // Out now rather than when the event loop next writes: the next client's checks may take
        // a while.
        if (!frames.empty() && client->socket)
            client->socket->flush();
    }
}
