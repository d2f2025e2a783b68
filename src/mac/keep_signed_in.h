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

class FunctionError;
class SessionStore;
class SupabaseClient;

// Where the Mac gets its sign-ins from when it has lost its session: the backend, which knows each
// Mac's key.
class MacKeyServer
{
public:
    virtual ~MacKeyServer() = default;
    //! A session for the key's user (the auth service's JSON form), already tied to the key by the
    //! backend; nothing when the backend answers that it no longer signs this Mac in with the key
    //! (unknown, withdrawn, or another Mac's). Every other failure is raised (a platform's 404 included).
    virtual QCoro::Task<std::optional<QString>> signIn(QString macKey) = 0;
    //! A new key for this Mac, for the signed-in user.
    virtual QCoro::Task<QString> issue() = 0;
    //! Withdraws `macKey`, the key itself asking. True when the backend confirms it: withdrawn now, or
    //! unknown already. Failures are raised.
    virtual QCoro::Task<bool> withdraw(QString macKey) = 0;
};

// The backend's `mac-signin` and `mac-key` functions, called through `client`, which must outlive it.
// `install` (MacSystem::installId() when empty) names this install of the app at every sign-in.
class SupabaseMacKeyServer : public MacKeyServer
{
public:
    explicit SupabaseMacKeyServer(SupabaseClient *client, QString install = {});
    QCoro::Task<std::optional<QString>> signIn(QString macKey) override;
    QCoro::Task<QString> issue() override;
    QCoro::Task<bool> withdraw(QString macKey) override;

    //! Whether `error` is the key functions' own answer that the key no longer signs this Mac in
    //! (unknown, withdrawn, or another Mac's), as opposed to any other 404 or 403 (a function not
    //! deployed) or failure.
    static bool isUnknownKey(const FunctionError &error);

private:
    //! Calls function `name` with {"macKey": macKey} and `extra`; nothing when the backend does not
    //! know the key.
    QCoro::Task<std::optional<nlohmann::ordered_json>> callWithKey(
        QString name, QString macKey, QByteArray method, nlohmann::ordered_json extra = nlohmann::ordered_json::object());

    QPointer<SupabaseClient> m_client;
    QString m_install;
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
    //! Takes the session pairing received as the signed-in session.
    void signInWith(const QString &session);
    //! Whether the Mac lost its key since it last had a session: the backend no longer signs it in
    //! with it (taken back from the phone, or the account signed out everywhere). The pairing screen
    //! says so until the Mac is signed in again.
    bool keyTakenBack() const { return m_keyTakenBack; }
    //! Forgets the key and signs out as the user would, at once; then withdraws the key at the
    //! backend. Until the backend confirms that, the withdrawal stays owed on disk and is tried again
    //! at start and at every retry. Completes when the Mac is signed out, holds neither key nor copy,
    //! and the first attempt at the withdrawal is over. When the owed withdrawal cannot be written
    //! down, the key is withdrawn first; if the backend does not confirm that either, nothing is
    //! forgotten nor signed out, and UserError with couldNotUnpairText() is raised.
    QCoro::Task<> unpair();
    //! The sentence for an unpair that could not happen.
    static QString couldNotUnpairText();
    //! Tries every owed withdrawal once; one that fails is tried again at the next retry.
    QCoro::Task<> settleOwed();
    //! The keys whose withdrawal is owed, as kept on disk.
    QStringList owedWithdrawals() const;
    //! Where the owed withdrawals are kept (readable by the user alone).
    static QString owedFile();

    std::optional<QString> macKey() const { return m_macKey; }
    std::optional<QString> sessionCopy() const;
    bool retryPending() const { return m_retryTimer.isActive(); }

Q_SIGNALS:
    //! keyTakenBack() changed: the Mac lost its key (true), or is signed in again (false).
    void keyTakenBackChanged(bool taken);

private:
    KeepSignedIn(Auth *auth, std::shared_ptr<MacKeyServer> server, QString keychainService, QObject *parent);

    void later();
    void remember(const std::optional<Session> &session);
    QCoro::Task<> ensureKey();
    void onChange(const AuthEvent &event);
    void retry();
    void restoreInBackground();
    QCoro::Task<> restoreDetached();
    QCoro::Task<> settleDetached();
    // False when the record could not be written (or, for no keys, removed).
    bool setOwed(const QStringList &keys);
    QCoro::Task<> moveCopyOutOfPreferences();

    void setMacKey(const QString &key);
    void removeMacKey();
    void setKeyTakenBack(bool taken);

    QPointer<Auth> m_auth;
    Preferences m_preferences;
    SessionStore *m_copy;
    std::shared_ptr<MacKeyServer> m_server;
    std::optional<QString> m_macKey; // in front of the preferences store, read once at start
    QTimer m_retryTimer;
    bool m_restoring = false;
    bool m_ensuringKey = false;
    bool m_keyTakenBack = false;
    bool m_settling = false;
    quint64 m_userSignOuts = 0; // a restore that began before one of these must not sign in
};

//! The process's keeper, set once by start-up; null before that (and in tests that set none).
KeepSignedIn *keepSignedIn();
void setKeepSignedIn(KeepSignedIn *keeper);

//! Pairing's hand-over of the Mac key: saves it through the process's keeper (dropped without one).
QCoro::Task<> saveKeyThroughKeeper(QString macKey);
//! Pairing's sign-in with the session it received: through the process's keeper, else through the
//! process's backend client alone.
QCoro::Task<> signInThroughKeeper(QString session);
