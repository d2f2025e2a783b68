/*
 * Keeps one user session alive: reads it from the store at start, renews its access token through
 * the sign-in service, and tells listeners about changes through stateChanged. Sign-ins and
 * refreshes that bring a new session go through setSession, and sign-outs through dropSession;
 * both raise m_generation, so a refresh can tell on return that its outcome is out of date. The
 * ticker, bearerToken and direct callers of refreshSession share one running request by way of
 * m_refreshing and refreshDone. Coroutines hold a QPointer to this object and test it after a
 * wait, because the object may be destroyed while a request is out.
 */
#include "backend/auth.h"

#include "backend/errors.h"
#include "backend/http.h"
#include "backend/session_store.h"
#include "backend/timeout_client.h"
#include "core/coro.h"

#include <QNetworkRequest>
#include <QUrl>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// How often the client looks whether the access token is about to expire. A tick, rather than one timer
// set for the expiry, also catches up at once after the Mac wakes from sleep; a retryable refresh
// failure is tried again at the next tick.
constexpr std::chrono::milliseconds refreshTick = 10s;

QString text(const json &j, const char *key)
{
    // The order of the tests matters: operator[] on a const json object must not be given a key it
    // lacks. A value that is not a string counts as absent.
    return j.is_object() && j.contains(key) && j[key].is_string() ? QString::fromStdString(j[key].get<std::string>())
                                                                  : QString();
}

} // namespace

Auth::Auth(QString authUrl, QString apiKey, TimeoutClient *http, SessionStore *store, QObject *parent)
    : QObject(parent)
    , m_authUrl(std::move(authUrl))
    , m_apiKey(std::move(apiKey))
    , m_http(http)
    , m_store(store)
{
    // Only set up here; initialise() starts the ticker once the stored session has been read.
    m_ticker.setInterval(timing::scaled(refreshTick));
    connect(&m_ticker, &QTimer::timeout, this, &Auth::tick);
}

// `bearer` is the API key for calls made without a session and the user's access token for the
// logout call; the API key goes along in its own header either way.
QNetworkRequest Auth::request(const QString &path, const QString &bearer) const
{
    QNetworkRequest r(QUrl(m_authUrl + path));
    r.setRawHeader("apikey", m_apiKey.toUtf8());
    r.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    r.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
    r.setRawHeader("Content-Type", "application/json;charset=UTF-8");
    r.setRawHeader("Accept", "application/json");
    return r;
}

// Parameters are taken by value because the coroutine outlives the caller's temporaries. A timeout
// comes back as a result with its failure text, so callers meet it where they handle other
// results.
QCoro::Task<HttpResult> Auth::post(QString path, QByteArray body, QString bearer)
{
    if (!m_http)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);
    try {
        co_return co_await sendHttp(m_http.data(), request(path, bearer), "POST", std::move(body));
    } catch (const HttpTimeout &e) {
        HttpResult timedOut;
        timedOut.failure = QString::fromUtf8(e.what());
        co_return timedOut;
    }
}

// Sorts a failed reply into two kinds, and never returns. No status or a status from 500 up is
// retryable, which leaves the session alone; the rest is a refusal, for which refreshWith may drop
// it. A 503 with an unreadable body gives AuthRetryableError, a 400 with {"msg": "x",
// "error_code": "y"} gives AuthApiError with message x and code y.
void Auth::throwFailure(const HttpResult &result) const
{
    if (result.status == 0)
        throw AuthRetryableError(unreadableReply(result), 0);
    const auto body = parseJson(result.body);
    QString message;
    for (const char *key : { "msg", "message", "error_description", "error" }) {
        if (message.isEmpty() && body)
            message = text(*body, key);
    }
    if (result.status >= 500)
        throw AuthRetryableError(message.isEmpty() ? unreadableReply(result) : message, result.status);
    QString code = body ? text(*body, "code") : QString();
    if (code.isEmpty() && body)
        code = text(*body, "error_code");
    if (message.isEmpty())
        message = u"The sign-in service refused the request (status %1)."_s.arg(result.status);
    throw AuthApiError(message, result.status, code);
}

static Session sessionFrom(const HttpResult &result)
{
    const auto body = parseJson(result.body);
    std::optional<Session> session;
    if (body)
        session = Session::fromJson(*body);
    // Retryable rather than a refusal, so that an odd reply to a refresh does not sign the user
    // out.
    if (!session)
        throw AuthRetryableError(u"The sign-in service sent a reply without a session."_s, result.status);
    return *session;
}

QCoro::Task<> Auth::initialise()
{
    QPointer<Auth> self(this);
    const auto stored = co_await m_store->load();
    if (!self)
        co_return;
    if (stored) {
        try {
            // With exceptions switched off, json::parse turns broken text into a discarded value
            // instead of throwing a parse error.
            m_session = Session::fromJson(json::parse(stored->toStdString(), nullptr, false));
        } catch (const AuthError &) {
            m_session.reset();
        }
    }
    ++m_generation;
    // Sent even when nothing was stored, so listeners learn that loading is over. It goes out
    // before the refresh below starts, hence ahead of any TokenRefreshed that follows from it.
    emitEvent(AuthEventKind::InitialSession);
    m_ticker.start();
    if (m_session && m_session->isExpired())
        recoverInBackground();
}

QCoro::Task<> Auth::recoverInBackground()
{
    // Detached; a failure has been reported on the state stream already, and the ticker tries again.
    try {
        co_await refreshSession();
    } catch (const std::exception &) { }
}

void Auth::tick()
{
    // A session without a refresh token cannot be renewed, so it is left as it is.
    if (m_session && !m_refreshing && !m_session->refreshToken.isEmpty() && m_session->isExpired())
        recoverInBackground();
}

QCoro::Task<Session> Auth::refreshSession()
{
    QPointer<Auth> self(this);
    if (m_refreshing) {
        // One request at a time: a second caller shares the outcome of the first.
        const auto bound = timing::scaled(timing::httpHead) * 2;
        const bool done = co_await signalEmitted(this, &Auth::refreshDone, bound);
        if (!self)
            throw AuthRetryableError(u"The backend client is closed."_s, 0);
        // When the wait runs out first, m_refreshError is not consulted and the caller gets the
        // session in hand.
        if (done && m_refreshError)
            std::rethrow_exception(m_refreshError);
        if (!m_session)
            throw AuthError(u"There is no session to refresh."_s, u"session_missing"_s);
        // A copy: QCoro 0.8 moves from what `co_return` names, members included.
        co_return Session(*m_session);
    }
    if (!m_session || m_session->refreshToken.isEmpty())
        throw AuthError(u"There is no session to refresh."_s, u"session_missing"_s);
    co_return co_await refreshWith(m_session->refreshToken);
}

// Sends the token and applies the outcome. The token is a copy, since m_session may be replaced or
// cleared while the request is out.
QCoro::Task<Session> Auth::refreshWith(QString refreshToken)
{
    QPointer<Auth> self(this);
    m_refreshing = true;
    m_refreshError = nullptr;
    // Example: the request starts at generation 4 and signOut() makes it 5; the reply then neither
    // stores a session nor drops one.
    const quint64 generation = m_generation;
    std::exception_ptr failure;
    std::optional<Session> fresh;
    try {
        json body = json::object();
        body["refresh_token"] = refreshToken.toStdString();
        const HttpResult result =
            co_await post(u"/token?grant_type=refresh_token"_s, QByteArray::fromStdString(body.dump()), m_apiKey);
        if (!result.ok())
            throwFailure(result);
        fresh = sessionFrom(result);
    } catch (...) {
        // Held back rather than thrown on, so that m_refreshing is cleared and waiting callers are
        // woken first.
        failure = std::current_exception();
    }
    if (!self)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);

    // A sign-out or sign-in that happened while the request was out wins over its outcome.
    const bool current = generation == m_generation;
    if (fresh && current)
        setSession(*fresh, AuthEventKind::TokenRefreshed);
    if (failure && current) {
        try {
            std::rethrow_exception(failure);
        } catch (const AuthApiError &e) {
            // The service refused the token. A token already used while our session is still valid
            // means another refresh won the race; the session in hand stays usable.
            const bool keep = e.code == u"refresh_token_already_used"_s && m_session
                && !m_session->isExpired(std::chrono::system_clock::now(), 0s);
            if (!keep)
                dropSession(SignOutReason::SessionExpired);
        } catch (const std::exception &e) {
            // The session stays, and the ticker tries again while it still counts as expired.
            Q_EMIT stateError(errorText(e));
        }
    }
    // Both fields are settled before the signal, because waiting callers read m_refreshError when
    // they wake.
    m_refreshing = false;
    m_refreshError = failure;
    Q_EMIT refreshDone();
    if (failure)
        std::rethrow_exception(failure);
    // Set whenever `failure` is empty: the try block either filled it or threw.
    co_return *fresh;
}

// Adopts a session handed in as JSON. Unusable text also ends the session currently held.
QCoro::Task<Session> Auth::recoverSession(QString sessionJson)
{
    std::optional<Session> given;
    try {
        given = Session::fromJson(json::parse(sessionJson.toStdString(), nullptr, false));
    } catch (const AuthError &) { }
    if (!given) {
        dropSession(SignOutReason::SessionMissing);
        throw AuthError(u"The stored session is missing data."_s, u"session_missing"_s);
    }
    if (!given->isExpired()) {
        const bool announce = !m_session || m_session->userId() != given->userId();
        if (announce) {
            setSession(*given, AuthEventKind::TokenRefreshed);
        } else {
            // The same user with other tokens: saved without an event, as nobody signed in or out.
            m_session = *given;
            m_store->save(given->toText());
        }
        co_return *given;
    }
    // The given copy is stale but ours for the same user is still good, so no request is needed.
    if (m_session && m_session->userId() == given->userId() && !m_session->isExpired())
        co_return Session(*m_session);
    if (given->refreshToken.isEmpty()) {
        dropSession(SignOutReason::SessionExpired);
        throw AuthError(u"The stored session has expired."_s, u"session_expired"_s);
    }
    co_return co_await refreshWith(given->refreshToken);
}

QCoro::Task<Session> Auth::verifyOtp(QString tokenHash, QString type)
{
    QPointer<Auth> self(this);
    json body = json::object();
    body["type"] = type.toStdString();
    body["token_hash"] = tokenHash.toStdString();
    const HttpResult result = co_await post(u"/verify"_s, QByteArray::fromStdString(body.dump()), m_apiKey);
    if (!self)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);
    if (!result.ok())
        throwFailure(result);
    Session session = sessionFrom(result);
    // A recovery link signs in as well; its own event kind lets listeners tell the two apart.
    setSession(session, type == u"recovery"_s ? AuthEventKind::PasswordRecovery : AuthEventKind::SignedIn);
    co_return session;
}

// Makes no request and does not look at the expiry: an expired session is renewed by a later tick,
// which is why a refresh token is required.
Session Auth::signInWithSession(const QString &sessionJson)
{
    std::optional<Session> given = Session::fromJson(json::parse(sessionJson.toStdString(), nullptr, false));
    if (!given || given->refreshToken.isEmpty())
        throw AuthError(u"The backend sent a sign-in without a session."_s, u"session_missing"_s);
    setSession(*given, AuthEventKind::SignedIn);
    return *given;
}

void Auth::sessionEnded(const QString &accessToken)
{
    // Only a report about the token in use counts. If a refresh has replaced token A with B, a
    // late report about A changes nothing.
    if (m_session && !accessToken.isEmpty() && m_session->accessToken == accessToken)
        dropSession(SignOutReason::SessionEnded);
}

QCoro::Task<Session> Auth::signInWithPassword(QString email, QString password)
{
    QPointer<Auth> self(this);
    json body = json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    const HttpResult result =
        co_await post(u"/token?grant_type=password"_s, QByteArray::fromStdString(body.dump()), m_apiKey);
    if (!self)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);
    if (!result.ok())
        throwFailure(result);
    Session session = sessionFrom(result);
    setSession(session, AuthEventKind::SignedIn);
    co_return session;
}

QCoro::Task<std::optional<Session>> Auth::signUp(QString email, QString password)
{
    QPointer<Auth> self(this);
    json body = json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    const HttpResult result = co_await post(u"/signup"_s, QByteArray::fromStdString(body.dump()), m_apiKey);
    if (!self)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);
    if (!result.ok())
        throwFailure(result);
    const auto parsed = parseJson(result.body);
    // Unlike in sessionFrom, a reply without a session is a valid outcome here: the caller gets
    // nothing and no event is sent.
    std::optional<Session> session = parsed ? Session::fromJson(*parsed) : std::nullopt;
    if (session)
        setSession(*session, AuthEventKind::SignedIn);
    co_return session;
}

QCoro::Task<> Auth::signOut()
{
    QPointer<Auth> self(this);
    // Copied before dropSession clears it. Dropping comes first, so the user is signed out locally
    // even if the request fails.
    const QString token = m_session ? m_session->accessToken : QString();
    dropSession(SignOutReason::UserInitiated);
    if (token.isEmpty())
        co_return;
    const HttpResult result = co_await post(u"/logout?scope=local"_s, "{}", token);
    if (!self)
        co_return;
    // A session the service no longer knows is signed out already.
    if (!result.ok() && result.status != 401 && result.status != 403 && result.status != 404)
        throwFailure(result);
}

QCoro::Task<QString> Auth::bearerToken()
{
    QPointer<Auth> self(this);
    // isExpired() without arguments already holds shortly before the real expiry; the check with
    // 0s below asks about the expiry itself.
    if (m_session && m_session->isExpired() && !m_session->refreshToken.isEmpty()) {
        try {
            co_await refreshSession();
        } catch (const std::exception &) {
            // A token that is only close to expiry still serves this request.
            if (!self || !m_session || m_session->isExpired(std::chrono::system_clock::now(), 0s))
                throw;
        }
    }
    if (!self)
        throw AuthRetryableError(u"The backend client is closed."_s, 0);
    // Without a session, requests go out with the API key as bearer.
    co_return QString(m_session ? m_session->accessToken : m_apiKey);
}

void Auth::setSession(Session session, AuthEventKind kind)
{
    m_session = std::move(session);
    ++m_generation;
    m_store->save(m_session->toText());
    // Last, so listeners find the new session and generation in place.
    emitEvent(kind);
}

// Sends SignedOut even when no session was held.
void Auth::dropSession(SignOutReason reason)
{
    m_session.reset();
    ++m_generation;
    m_store->remove();
    emitEvent(AuthEventKind::SignedOut, reason);
}

void Auth::emitEvent(AuthEventKind kind, SignOutReason reason)
{
    m_lastEvent = AuthEvent{ kind, m_session, reason };
    // Listeners get a local copy, since a slot may cause another event that overwrites m_lastEvent
    // while this one is still being delivered.
    const AuthEvent event = m_lastEvent;
    Q_EMIT stateChanged(event);
}
