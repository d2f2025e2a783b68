/*
 * Wires one backend project's session store, auth, realtime and functions parts together and turns
 * a built Query into a REST exchange. Auth state changes flow through followAuth into the realtime
 * token, while run gets a bearer token from Auth, sends the request and returns decoded JSON or
 * throws. A refusal because the session has ended goes back to Auth. The process-wide instance
 * pointer does not own its client.
 */
#include "backend/client.h"

#include "backend/http.h"
#include "backend/timeout_client.h"
#include "core/text.h"
#include "platform/package_info.h"

#include <QNetworkRequest>
#include <QUrl>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

QString SupabaseClient::defaultKeychainService()
{
    return packageInfo::bundleIdentifier();
}

namespace {

QPointer<SupabaseClient> g_instance;

// The stored session's Keychain account, derived from the project's host like the official clients do.
QString storageAccount(const QString &url)
{
    const QString host = QUrl(url).host();
    // Only the first host label counts: host "abc.example.com" gives "sb-abc-auth-token". With
    // another form, sessions already stored under this account would not be found.
    return u"sb-%1-auth-token"_s.arg(host.section(u'.', 0, 0));
}

QString text(const json &j, const char *key)
{
    return j.is_object() && j.contains(key) && j[key].is_string() ? QString::fromStdString(j[key].get<std::string>())
                                                                  : QString();
}

} // namespace

// Member declaration order matters: m_url loses its trailing slash first because the account name
// and service paths are built from it, then Auth needs the store and Functions needs Auth. With
// the slash kept, the auth path would start with "//auth/v1".
SupabaseClient::SupabaseClient(
    QString url, QString apiKey, TimeoutClient *http, QString keychainService, QObject *parent)
    : QObject(parent)
    , m_url(url.endsWith(u'/') ? url.chopped(1) : url)
    , m_apiKey(apiKey)
    , m_http(http)
    , m_store(new SessionStore(keychainService, storageAccount(m_url), this))
    , m_auth(new Auth(m_url + u"/auth/v1"_s, apiKey, http, m_store, this))
    , m_realtime(new Realtime(m_url + u"/realtime/v1"_s, apiKey, this))
    , m_functions(m_url + u"/functions/v1"_s, apiKey, http, m_auth)
{
    connect(m_auth, &Auth::stateChanged, this, &SupabaseClient::followAuth);
}

SupabaseClient::~SupabaseClient()
{
    if (g_instance == this)
        g_instance = nullptr;
}

SupabaseClient *SupabaseClient::instance()
{
    return g_instance;
}

void SupabaseClient::setInstance(SupabaseClient *client)
{
    g_instance = client;
}

QCoro::Task<> SupabaseClient::initialise()
{
    co_await m_auth->initialise();
}

void SupabaseClient::followAuth(const AuthEvent &event)
{
    // After a sign-out the event has no session, so realtime gets an empty token.
    m_realtime->setAuth(event.session ? event.session->accessToken : QString());
}

TableStream *SupabaseClient::stream(
    QString table, QStringList primaryKey, std::optional<RowList::Order> order, QObject *parent)
{
    return new TableStream(this, std::move(table), std::move(primaryKey), std::move(order), parent);
}

QCoro::Task<json> SupabaseClient::run(Query query)
{
    // This client can be deleted during either wait, so its members may be read afterwards only
    // while self is set; query is a by-value parameter and stays valid.
    QPointer<SupabaseClient> self(this);
    const Query::Request r = query.request();
    const QString bearer = co_await m_auth->bearerToken();
    if (!self || !m_http)
        throw PostgrestError(u"The backend client is closed."_s, 0);

    QUrl url(m_url + u"/rest/v1"_s + r.path);
    url.setQuery(r.query, QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setRawHeader("apikey", m_apiKey.toUtf8());
    request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    request.setRawHeader("Accept", "application/json");
    for (const auto &[name, value] : r.headers)
        request.setRawHeader(name, value);

    const HttpResult result = co_await sendHttp(m_http.data(), request, r.verb, r.body);
    if (result.status == 0)
        throw PostgrestError(unreadableReply(result), 0);
    // An empty body, as after a plain write, counts as JSON null, whereas text that does not parse
    // leaves body without a value and is reported below.
    const auto body = result.body.trimmed().isEmpty() ? std::optional<json>(json()) : parseJson(result.body);
    if (!result.ok()) {
        // The service's own message is the error's text.
        // A session that has ended at the backend ends here too: whoever keeps the Mac signed in hears it.
        if (result.status == 401 && self && body && body->is_object() && body->value("code", json()) == "PT401")
            m_auth->sessionEnded(bearer);
        if (body && body->is_object() && body->contains("message") && (*body)["message"].is_string())
            throw PostgrestError(text(*body, "message"),
                result.status,
                text(*body, "code"),
                text(*body, "details"),
                text(*body, "hint"));
        throw PostgrestError(unreadableReply(result), result.status);
    }
    if (!body)
        throw PostgrestError(
            u"The backend sent a reply that is not valid JSON (status %1)."_s.arg(result.status), result.status);
    // An RPC may return any JSON value, so only table queries that ask for columns must yield an
    // array.
    const bool wantsRows = query.action() != Query::Action::Rpc && r.query.contains(u"select="_s);
    if (wantsRows && !body->is_array())
        throw PostgrestError(
            u"The backend sent something other than a list of rows for %1."_s.arg(query.table()), result.status);
    co_return *body;
}
