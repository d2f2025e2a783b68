#pragma once

#include "backend/session.h"

#include <QCoroTask>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>

class TimeoutClient;
class SessionStore;
struct HttpResult;

enum class AuthEventKind { InitialSession, SignedIn, SignedOut, TokenRefreshed, UserUpdated, PasswordRecovery };

// Why a session ended: the user asked for it (signOut), the client ended it by itself because the
// session could no longer be refreshed or was missing data, or the backend refused a request because
// the session had ended there (taken back, or signed out elsewhere).
enum class SignOutReason { None, UserInitiated, SessionExpired, SessionMissing, SessionEnded };

struct AuthEvent {
    AuthEventKind kind = AuthEventKind::InitialSession;
    std::optional<Session> session; // the session after the event; none after a sign-out
    SignOutReason reason = SignOutReason::None;
};

// The auth part of the backend client: the current session, kept in the Keychain and refreshed before
// its access token expires, and the auth state event stream (`stateChanged`). Everything runs on the
// caller's event loop; work in flight when this object goes is dropped when it resumes.
class Auth : public QObject
{
    Q_OBJECT
public:
    Auth(QString authUrl, QString apiKey, TimeoutClient *http, SessionStore *store, QObject *parent = nullptr);

    //! Restores the session the client stored itself, without the network, and emits the initial
    //! session event (with or without a session). An expired restored session is then refreshed in the
    //! background, and automatic refresh starts. Run once, before anything reads the session.
    QCoro::Task<> initialise();

    std::optional<Session> currentSession() const { return m_session; }
    QString userId() const { return m_session ? m_session->userId() : QString(); }
    QString email() const { return m_session ? m_session->email() : QString(); }
    const AuthEvent &lastEvent() const { return m_lastEvent; }

    //! Exchanges the refresh token for a new session and emits the token-refreshed event. Concurrent
    //! calls share one request. A retryable failure (no connection, time-out, status 500 or above)
    //! keeps the session, reports a state error and throws AuthRetryableError; a refusal (status below
    //! 500) signs out (not user-initiated) and throws AuthApiError, except that a refresh token already
    //! used elsewhere leaves a still valid session in place.
    QCoro::Task<Session> refreshSession();

    //! Takes a session in its stored form: one that has not expired is used as it is (no request); an
    //! expired one is refreshed. Throws AuthError (signing out) for a form without a usable session.
    QCoro::Task<Session> recoverSession(QString sessionJson);

    //! Turns a one-time token hash into a session and emits the signed-in event. Throws AuthApiError
    //! when refused, AuthRetryableError when the service could not answer.
    QCoro::Task<Session> verifyOtp(QString tokenHash, QString type = QStringLiteral("magiclink"));

    //! Takes a session a backend function handed out (in the auth service's JSON form) as the signed-in
    //! session, emitting the signed-in event. Throws AuthError for a form without a usable session.
    Session signInWithSession(const QString &sessionJson);

    //! The backend refused a request made with `accessToken` because its session has ended there: when
    //! that is still the current session, it is dropped (signed out, reason SessionEnded). A refusal of
    //! an older token changes nothing.
    void sessionEnded(const QString &accessToken);

    //! Signs in with an e-mail address and password (tests and tools), emitting the signed-in event.
    QCoro::Task<Session> signInWithPassword(QString email, QString password);

    //! Creates a user (tests and tools). Where the service signs the new user in at once, the session
    //! is taken and the signed-in event emitted; nothing otherwise.
    QCoro::Task<std::optional<Session>> signUp(QString email, QString password);

    //! User-initiated sign-out of this session only: the local session is removed and the signed-out
    //! event emitted first; then the service is told. Throws when telling it failed for a reason other
    //! than the session being already unknown (the local sign-out stands either way).
    QCoro::Task<> signOut();

    //! The bearer token for a request: the access token (refreshed first when it is about to expire),
    //! or the API key without a session. Throws the refresh's error only when the access token has
    //! really expired.
    QCoro::Task<QString> bearerToken();

    QString apiKey() const { return m_apiKey; }

Q_SIGNALS:
    void stateChanged(const AuthEvent &event);
    //! An error on the auth state stream: a retryable refresh failure (the session is kept).
    void stateError(const QString &message);
    void refreshDone();

private:
    QNetworkRequest request(const QString &path, const QString &bearer) const;
    QCoro::Task<HttpResult> post(QString path, QByteArray body, QString bearer);
    [[noreturn]] void throwFailure(const HttpResult &result) const;
    QCoro::Task<Session> refreshWith(QString refreshToken);
    QCoro::Task<> recoverInBackground();
    void setSession(Session session, AuthEventKind kind);
    void dropSession(SignOutReason reason);
    void emitEvent(AuthEventKind kind, SignOutReason reason = SignOutReason::None);
    void tick();

    QString m_authUrl;
    QString m_apiKey;
    QPointer<TimeoutClient> m_http;
    SessionStore *m_store;
    std::optional<Session> m_session;
    AuthEvent m_lastEvent;
    QTimer m_ticker;
    bool m_refreshing = false;
    std::exception_ptr m_refreshError;
    quint64 m_generation = 0; // counts session changes, so a late reply cannot undo a newer change
};

Q_DECLARE_METATYPE(AuthEvent)
