#pragma once

#include "backend/auth.h"
#include "platform/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class SessionStore;
class SupabaseClient;

// Where the Mac gets its sign-ins from when it has lost its session: the backend, which knows each
// Mac's key.
class MacKeyServer
{
public:
    virtual ~MacKeyServer() = default;
    //! A one-time sign-in token hash for the key's user, or nothing when the backend does not know the key.
    virtual QCoro::Task<std::optional<QString>> signIn(QString macKey) = 0;
    //! A new key for this Mac, for the signed-in user.
    virtual QCoro::Task<QString> issue() = 0;
    //! Withdraws this Mac's key (the key of the current session) at the backend.
    virtual QCoro::Task<> forget() = 0;
};

// The backend's `mac-signin` and `mac-key` functions, called through `client`, which must outlive it.
class SupabaseMacKeyServer : public MacKeyServer
{
public:
    explicit SupabaseMacKeyServer(SupabaseClient *client);
    QCoro::Task<std::optional<QString>> signIn(QString macKey) override;
    QCoro::Task<QString> issue() override;
    QCoro::Task<> forget() override;

private:
    QPointer<SupabaseClient> m_client;
};

// Keeps the unattended Mac signed in. On top of the backend client's own stored, self-refreshing
// session it keeps two fall-backs: a copy of the last good session in the login Keychain, which
// survives the client's own sign-outs when a refresh fails, and the Mac key in the preferences store,
// with which the backend signs the Mac in afresh. A lost session is restored from the copy, else with
// the key, and retried every minute while the failure may pass. A sign-out by the user clears both,
// so nothing signs the Mac in again behind the user's back.
//
// Everything runs on the caller's event loop; work in flight when the keeper goes ends at its next wait.
class KeepSignedIn : public QObject
{
    Q_OBJECT
public:
    static constexpr const char copyKey[] = "parlevo.session.copy";
    static constexpr const char macKeyKey[] = "parlevo.mac.key";

    //! Reads the session copy (moving one left in the preferences store into the Keychain), follows
    //! `auth`'s events, copies the current session, and starts a restore in the background when there
    //! is none. Completes without waiting on the network. `auth` must outlive the keeper, which owns
    //! `server`. `keychainService` names the copy's Keychain item (tests give each their own).
    static QCoro::Task<KeepSignedIn *> start(
        Auth *auth, std::shared_ptr<MacKeyServer> server, QString keychainService, QObject *parent = nullptr);

    //! Signs the Mac in again from the session copy, else with the Mac key. True when a session exists
    //! at its end. One restore at a time: a call while one runs returns false at once.
    QCoro::Task<bool> restore();
    //! Stores the Mac key pairing received.
    QCoro::Task<> saveKey(QString macKey);
    //! Withdraws the key at the backend (failures ignored), forgets it, and signs out as the user
    //! would; completes when the Mac is signed out and holds neither key nor copy.
    QCoro::Task<> unpair();

    std::optional<QString> macKey() const { return m_macKey; }
    std::optional<QString> sessionCopy() const;
    bool retryPending() const { return m_retryTimer.isActive(); }

private:
    KeepSignedIn(Auth *auth, std::shared_ptr<MacKeyServer> server, QString keychainService, QObject *parent);

    void later();
    void remember(const std::optional<Session> &session);
    QCoro::Task<> ensureKey();
    void onChange(const AuthEvent &event);
    void restoreInBackground();
    QCoro::Task<> restoreDetached();
    QCoro::Task<> moveCopyOutOfPreferences();

    void setMacKey(const QString &key);
    void removeMacKey();

    QPointer<Auth> m_auth;
    Preferences m_preferences;
    SessionStore *m_copy;
    std::shared_ptr<MacKeyServer> m_server;
    std::optional<QString> m_macKey; // in front of the preferences store, read once at start
    QTimer m_retryTimer;
    bool m_restoring = false;
    bool m_ensuringKey = false;
    quint64 m_userSignOuts = 0; // a restore that began before one of these must not sign in
};

//! The process's keeper, set once by start-up; null before that (and in tests that set none).
KeepSignedIn *keepSignedIn();
void setKeepSignedIn(KeepSignedIn *keeper);

//! Pairing's hand-over of the Mac key: saves it through the process's keeper (dropped without one).
QCoro::Task<> saveKeyThroughKeeper(QString macKey);
