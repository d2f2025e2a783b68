#pragma once

#include "backend/auth.h"
#include "backend/errors.h"
#include "backend/functions.h"
#include "backend/query.h"
#include "backend/realtime.h"
#include "backend/session.h"
#include "backend/session_store.h"
#include "backend/stream.h"

#include <QObject>
#include <QPointer>
#include <QString>

class TimeoutClient;

// The client of one backend project: table queries and database functions (REST), auth with a stored,
// self-refreshing session, edge functions, and realtime table feeds. Every HTTP request goes through
// the given TimeoutClient, which must outlive this client.
//
// The app has one, created by start-up and reachable afterwards through `instance()`:
//
//     auto *http = new TimeoutClient(timing::httpHead, app);
//     auto *db = new SupabaseClient(QString::fromUtf8(build::backendUrl), QString::fromUtf8(build::publishableKey),
//                                   http, SupabaseClient::defaultKeychainService(), app);
//     SupabaseClient::setInstance(db);
//     co_await db->initialise(); // local only: restores the stored session, emits the initial event
class SupabaseClient : public QObject
{
    Q_OBJECT
public:
    //! The Keychain service of the app's own items: the app's identifier (packageInfo::bundleIdentifier()).
    static QString defaultKeychainService();

    //! `url` is the project's base URL; `keychainService` names the Keychain items the session is
    //! stored under (tests give each suite its own).
    SupabaseClient(QString url,
        QString apiKey,
        TimeoutClient *http,
        QString keychainService = defaultKeychainService(),
        QObject *parent = nullptr);
    ~SupabaseClient() override;

    //! The process's client, set by start-up (tests set their own). Null before that.
    static SupabaseClient *instance();
    static void setInstance(SupabaseClient *client);

    //! Restores the stored session without the network and emits the initial-session event; an expired
    //! session is refreshed in the background afterwards. Keeps the realtime token in step with the
    //! session from then on.
    QCoro::Task<> initialise();

    Auth *auth() const { return m_auth; }
    Realtime *realtime() const { return m_realtime; }
    const Functions &functions() const { return m_functions; }
    SessionStore *sessionStore() const { return m_store; }

    //! A query on `table` (see Query).
    Query from(QString table) { return Query(this, std::move(table)); }
    //! A call of database function `function` with named arguments.
    Query rpc(QString function, nlohmann::ordered_json args = nlohmann::ordered_json::object())
    {
        return Query::rpc(this, std::move(function), std::move(args));
    }
    //! A live view of `table`: its rows, then the whole list after every change, ordered by `order`.
    //! Owned by `parent`; call start() on it.
    TableStream *stream(
        QString table, QStringList primaryKey, std::optional<RowList::Order> order, QObject *parent = nullptr);

    //! Runs a query built on this client (Query::execute calls this).
    QCoro::Task<nlohmann::ordered_json> run(Query query);

    QString url() const { return m_url; }
    QString apiKey() const { return m_apiKey; }
    int nextChannelNumber() { return m_channels++; }

private:
    void followAuth(const AuthEvent &event);

    QString m_url;
    QString m_apiKey;
    QPointer<TimeoutClient> m_http;
    SessionStore *m_store;
    Auth *m_auth;
    Realtime *m_realtime;
    Functions m_functions;
    int m_channels = 0;
};
