#include "mac/keep_signed_in.h"

#include "backend/client.h"
#include "backend/errors.h"
#include "backend/session_store.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/private_files.h"
#include "mac/system.h"

#include <QFile>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QPointer<KeepSignedIn> g_keeper;

QString textAt(const json &reply, const char *key)
{
    if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string())
        throw BackendError(u"The backend sent a reply without %1."_s.arg(QString::fromLatin1(key)));
    return QString::fromStdString(reply[key].get<std::string>());
}

} // namespace

KeepSignedIn *keepSignedIn()
{
    return g_keeper;
}

void setKeepSignedIn(KeepSignedIn *keeper)
{
    g_keeper = keeper;
}

QCoro::Task<> saveKeyThroughKeeper(QString macKey)
{
    if (KeepSignedIn *keeper = keepSignedIn())
        co_await keeper->saveKey(macKey);
}

QCoro::Task<> signInThroughKeeper(QString session)
{
    if (KeepSignedIn *keeper = keepSignedIn())
        keeper->signInWith(session);
    else if (SupabaseClient *client = SupabaseClient::instance())
        client->auth()->signInWithSession(session);
    co_return;
}

// ---- the backend's key functions ---------------------------------------------------------------------

SupabaseMacKeyServer::SupabaseMacKeyServer(SupabaseClient *client, QString install)
    : m_client(client)
    , m_install(install.isEmpty() ? MacSystem::installId() : std::move(install))
{ }

bool SupabaseMacKeyServer::isUnknownKey(const FunctionError &error)
{
    // The key functions say so in their JSON body; a 404 or 403 without it (a function that is not
    // deployed yet, or being deployed again) is an outage like any other.
    const json &body = error.details;
    if (!body.is_object() || !body.contains("code"))
        return false;
    return (error.status == 404 && body["code"] == "mac_key_unknown")
        || (error.status == 403 && body["code"] == "mac_key_refused");
}

QCoro::Task<std::optional<json>> SupabaseMacKeyServer::callWithKey(
    QString name, QString macKey, QByteArray method, json extra)
{
    if (!m_client)
        throw BackendError(u"The backend client is closed."_s);
    json body = std::move(extra);
    body["macKey"] = macKey.toStdString();
    try {
        co_return co_await m_client->functions().invoke(name, body, method);
    } catch (const FunctionError &e) {
        if (!isUnknownKey(e))
            throw;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> SupabaseMacKeyServer::signIn(QString macKey)
{
    json install = json::object();
    install["install"] = m_install.toStdString();
    const std::optional<json> reply = co_await callWithKey(u"mac-signin"_s, macKey, "POST", install);
    if (!reply)
        co_return std::nullopt;
    if (!reply->is_object() || !reply->contains("session") || !(*reply)["session"].is_object())
        throw BackendError(u"The backend sent a reply without session."_s);
    co_return QString::fromStdString((*reply)["session"].dump());
}

QCoro::Task<QString> SupabaseMacKeyServer::issue()
{
    if (!m_client)
        throw BackendError(u"The backend client is closed."_s);
    const json reply = co_await m_client->functions().invoke(u"mac-key"_s, nullptr, "POST");
    co_return textAt(reply, "macKey");
}

QCoro::Task<bool> SupabaseMacKeyServer::withdraw(QString macKey)
{
    const std::optional<json> reply = co_await callWithKey(u"mac-key"_s, macKey, "DELETE");
    if (!reply)
        co_return true; // withdrawn already
    const json &count = reply->is_object() && reply->contains("withdrawn") ? (*reply)["withdrawn"] : json();
    co_return count.is_number_integer() && count.get<int>() >= 1;
}

// ---- the keeper ----------------------------------------------------------------------------------------

KeepSignedIn::KeepSignedIn(Auth *auth, std::shared_ptr<MacKeyServer> server, QString keychainService, QObject *parent)
    : QObject(parent)
    , m_auth(auth)
    , m_copy(new SessionStore(std::move(keychainService), QString::fromLatin1(copyKey), this))
    , m_server(std::move(server))
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &KeepSignedIn::retry);
}

QCoro::Task<KeepSignedIn *> KeepSignedIn::start(
    Auth *auth, std::shared_ptr<MacKeyServer> server, QString keychainService, QObject *parent)
{
    auto *keeper = new KeepSignedIn(auth, std::move(server), std::move(keychainService), parent);
    QPointer<KeepSignedIn> self(keeper);
    keeper->m_macKey = keeper->m_preferences.text(QString::fromLatin1(macKeyKey));
    co_await keeper->m_copy->load();
    if (!self)
        co_return nullptr;
    co_await keeper->moveCopyOutOfPreferences();
    if (!self || !keeper->m_auth)
        co_return self.data();

    // Errors on the auth state stream (stateError) are of no concern here.
    connect(keeper->m_auth, &Auth::stateChanged, keeper, &KeepSignedIn::onChange);
    const std::optional<Session> current = keeper->m_auth->currentSession();
    keeper->remember(current);
    if (!current)
        keeper->restoreInBackground();
    if (!keeper->owedWithdrawals().isEmpty())
        keeper->settleDetached();
    co_return keeper;
}

QCoro::Task<> KeepSignedIn::moveCopyOutOfPreferences()
{
    // Earlier versions kept the copy among the preferences, in the clear. It moves to the Keychain,
    // and leaves the preferences only once the Keychain really holds it.
    const QString key = QString::fromLatin1(copyKey);
    const std::optional<QString> old = m_preferences.text(key);
    if (!old)
        co_return;
    QPointer<KeepSignedIn> self(this);
    m_copy->save(*old);
    co_await m_copy->flush();
    if (!self)
        co_return;
    SessionStore check(m_copy->service(), m_copy->account());
    const std::optional<QString> stored = co_await check.load();
    if (self && stored == old)
        m_preferences.remove(key);
}

std::optional<QString> KeepSignedIn::sessionCopy() const
{
    return m_copy->value();
}

void KeepSignedIn::setMacKey(const QString &key)
{
    m_macKey = key;
    m_preferences.setText(QString::fromLatin1(macKeyKey), key);
}

void KeepSignedIn::removeMacKey()
{
    m_macKey.reset();
    m_preferences.remove(QString::fromLatin1(macKeyKey));
}

void KeepSignedIn::retry()
{
    if (!owedWithdrawals().isEmpty())
        settleDetached();
    restoreInBackground();
}

void KeepSignedIn::restoreInBackground()
{
    restoreDetached();
}

QCoro::Task<> KeepSignedIn::restoreDetached()
{
    // Detached: restore() guards itself and catches what it must; nothing else may escape here.
    try {
        co_await restore();
    } catch (...) { }
}

QCoro::Task<bool> KeepSignedIn::restore()
{
    if (!m_auth)
        co_return false;
    if (m_auth->currentSession())
        co_return true;
    if (m_restoring)
        co_return false;
    m_restoring = true;
    QPointer<KeepSignedIn> self(this);
    const quint64 signOuts = m_userSignOuts;

    // Each step's outcome, decided after its wait (a catch block cannot wait).
    enum class Next { Done, Retry, Key, Stop };
    Next next = Next::Key;
    try {
        if (const std::optional<QString> copy = m_copy->value()) {
            bool refused = false;
            try {
                co_await m_auth->recoverSession(*copy);
            } catch (const AuthRetryableError &) {
                next = Next::Retry;
            } catch (const AuthApiError &) {
                refused = true;
            } catch (const AuthError &) {
                // A copy that cannot be read, or has nothing to refresh with, will never serve: left in
                // place it would hold back the key sign-in at every retry.
                refused = true;
            }
            if (!self)
                co_return false;
            if (next == Next::Retry) {
                // the copy is kept for the next try
            } else if (m_auth && m_auth->currentSession()) {
                next = Next::Done;
            } else if (refused) {
                m_copy->remove();
                co_await m_copy->flush();
                if (!self)
                    co_return false;
            }
        }
        if (next == Next::Key) {
            if (!m_macKey || !m_auth) {
                next = Next::Stop;
            } else {
                const QString key = *m_macKey;
                const std::optional<QString> session = co_await m_server->signIn(key);
                if (!self)
                    co_return false;
                if (!session) {
                    // The backend no longer signs this Mac in with the key: only pairing again helps.
                    // A newer key that came meanwhile stays.
                    if (m_macKey == key) {
                        removeMacKey();
                        setKeyTakenBack(true);
                    }
                    next = Next::Stop;
                } else if (signOuts != m_userSignOuts || !m_auth) {
                    next = Next::Stop; // the user signed out meanwhile: this sign-in is no longer wanted
                } else {
                    signInWith(*session);
                    next = Next::Done;
                }
            }
        }
    } catch (const std::exception &) {
        if (!self)
            co_return false;
        next = Next::Retry;
    }
    if (next == Next::Retry)
        later();
    m_restoring = false;
    co_return m_auth && m_auth->currentSession().has_value();
}

void KeepSignedIn::later()
{
    // start() on a running single-shot timer restarts it: at most one retry is ever pending.
    m_retryTimer.start(timing::scaled(timing::keeperRetry));
}

void KeepSignedIn::remember(const std::optional<Session> &session)
{
    if (!session || session->refreshToken.isEmpty())
        return;
    m_copy->save(session->toText());
    ensureKey();
}

QCoro::Task<> KeepSignedIn::ensureKey()
{
    // Detached from remember(): catches everything and guards `this` after its wait.
    if (m_macKey || m_ensuringKey)
        co_return;
    m_ensuringKey = true;
    QPointer<KeepSignedIn> self(this);
    std::optional<QString> issued;
    try {
        issued = co_await m_server->issue();
    } catch (...) {
        // The next session event asks again.
    }
    if (!self)
        co_return;
    // A key for a session that has gone meanwhile (unpaired, signed out) is dropped.
    if (issued && m_auth && m_auth->currentSession())
        setMacKey(*issued);
    m_ensuringKey = false;
}

void KeepSignedIn::onChange(const AuthEvent &event)
{
    if (event.session) {
        // The retry is no longer needed for a sign-in; withdrawals still owed are tried now instead.
        const bool retrying = m_retryTimer.isActive();
        m_retryTimer.stop();
        setKeyTakenBack(false);
        remember(event.session);
        if (retrying && !owedWithdrawals().isEmpty())
            settleDetached();
        return;
    }
    if (event.kind != AuthEventKind::SignedOut)
        return;
    if (event.reason == SignOutReason::UserInitiated) {
        ++m_userSignOuts;
        m_retryTimer.stop();
        m_copy->remove();
        removeMacKey();
        return;
    }
    // A session the backend ended (its key taken back, the account signed out everywhere) is gone for
    // good: its copy would only bring it back for the next refusal. The key decides what follows.
    if (event.reason == SignOutReason::SessionEnded)
        m_copy->remove();
    restoreInBackground();
}

void KeepSignedIn::setKeyTakenBack(bool taken)
{
    if (m_keyTakenBack == taken)
        return;
    m_keyTakenBack = taken;
    Q_EMIT keyTakenBackChanged(taken);
}

QCoro::Task<> KeepSignedIn::saveKey(QString macKey)
{
    setMacKey(macKey);
    co_return;
}

void KeepSignedIn::signInWith(const QString &session)
{
    if (m_auth)
        m_auth->signInWithSession(session);
}

QString KeepSignedIn::owedFile()
{
    return MacSystem::supportDir() + u"/withdrawals-owed"_s;
}

QStringList KeepSignedIn::owedWithdrawals() const
{
    QFile file(owedFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

bool KeepSignedIn::setOwed(const QStringList &keys)
{
    const QString path = owedFile();
    if (keys.isEmpty())
        return QFile::remove(path) || !QFile::exists(path);
    // The keys are credentials: the file is the user's alone from its first byte.
    if (!privateFiles::makeFolder(MacSystem::supportDir()))
        return false;
    return !privateFiles::write(path, keys.join(u'\n').toUtf8() + '\n', privateFiles::ownerOnly);
}

QCoro::Task<> KeepSignedIn::settleDetached()
{
    // Detached: settleOwed() catches what it must; nothing else may escape here.
    try {
        co_await settleOwed();
    } catch (...) { }
}

QCoro::Task<> KeepSignedIn::settleOwed()
{
    if (m_settling)
        co_return;
    m_settling = true;
    QPointer<KeepSignedIn> self(this);
    bool failed = false;
    for (const QString &key : owedWithdrawals()) {
        bool done = false;
        try {
            done = co_await m_server->withdraw(key);
        } catch (...) { }
        if (!self)
            co_return;
        if (done) {
            QStringList owed = owedWithdrawals();
            owed.removeAll(key);
            setOwed(owed);
        } else {
            failed = true;
        }
    }
    m_settling = false;
    if (failed)
        later();
}

QString KeepSignedIn::couldNotUnpairText()
{
    return u"Parlevo could not unpair this Mac: it could not reach your account nor save the request to try "
           u"later. Try again."_s;
}

QCoro::Task<> KeepSignedIn::unpair()
{
    QPointer<KeepSignedIn> self(this);
    // The withdrawal is owed before anything is forgotten, so that no failure can lose it. When it
    // cannot be recorded, only the backend's confirmation lets the key go: otherwise nothing would
    // remember to take it back, and the Mac stays paired.
    if (m_macKey) {
        const QString key = *m_macKey;
        QStringList owed = owedWithdrawals();
        if (!owed.contains(key))
            owed << key;
        if (!setOwed(owed)) {
            bool withdrawn = false;
            try {
                withdrawn = co_await m_server->withdraw(key);
            } catch (...) { }
            if (!self)
                co_return;
            if (!withdrawn)
                throw UserError(couldNotUnpairText());
        }
    }
    removeMacKey();
    if (m_auth) {
        try {
            // The local sign-out stands even when the backend cannot be told; its event removes the copy.
            co_await m_auth->signOut();
        } catch (...) { }
    }
    if (!self)
        co_return;
    co_await m_copy->flush();
    if (!self)
        co_return;
    co_await settleOwed();
}
