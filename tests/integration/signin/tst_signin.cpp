/*
 * Pairs a simulated Mac with a user signed up on a phone client, then takes away or spoils its
 * session, the stored copy, the key or the network, and checks what the keeper restores, retries
 * or forgets. The Mac's client goes through a relay that can be down, silent or give set answers,
 * and that counts requests; the phone's client goes straight to the backend. A restart is stopMac
 * followed by startMac, and what a test changes in storage between the two is what the next run
 * finds. Shared state is reset before each test and each data row.
 */
#include "../backend/localbase_process.h"
#include "await.h"
#include "backend/client.h"
#include "backend/session_store.h"
#include "backend/timeout_client.h"
#include "core/errors.h"
#include "core/timing.h"
#include "data/api.h"
#include "localbase_fixture.h"
#include "mac/keep_signed_in.h"
#include "mac/system.h"
#include "platform/preferences.h"
#include "relay.h"
#include "ui/home.h"

#include <QDir>
#include <QMessageAuthenticationCode>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Paths as the relay sees them, used both to count the Mac's requests and to answer in the
// function's place.
const QString macSignin = u"/functions/v1/mac-signin"_s;
const QString macKeyPath = u"/functions/v1/mac-key"_s;
const QString pairFinishPath = u"/functions/v1/pair-finish"_s;

// One run of the app on the Mac: its backend client (through the relay) and its keeper.
struct Mac {
    // The client holds a plain pointer to this, so it is declared first and destroyed last.
    // Assigning a new Mac over a running one would replace it before the client; stopMac has to
    // empty the old one beforehand.
    std::unique_ptr<TimeoutClient> http;
    std::unique_ptr<SupabaseClient> client;
    KeepSignedIn *keeper = nullptr; // a child of the client

    Auth *auth() const { return client->auth(); }
    // Tells whether the client holds a session, not whether the backend would still accept it.
    bool signedIn() const { return client->auth()->currentSession().has_value(); }
};

} // namespace

// The Mac staying signed in across restarts, outages, lost and refused sessions, and pairing it with a
// code from the phone: real sign-ins and function calls against localbase, with the Keychain of a
// private Secret Service and the preferences file under a throwaway HOME. Retries run at the test
// time scale (a minute is 3 s here).
class TestSignIn : public QObject
{
    Q_OBJECT
private:
    // No reuse window: a refresh token that has been rotated is refused at once.
    LocalbaseProcess m_lb{ { u"--refresh-reuse-interval"_s, u"0"_s } };
    // Created once the backend's address is known. Only the Mac's client uses it, so the phone can
    // still get codes while the relay is down.
    std::unique_ptr<Relay> m_relay;
    QTemporaryDir m_home;
    TimeoutClient m_phoneHttp{ std::chrono::seconds(120) }; // 6 s at the test time scale: roomy on a busy machine
    std::unique_ptr<SupabaseClient> m_phone;
    QString m_email;
    // Numbers the users within a run; together with the time in milliseconds it keeps each address
    // new to the backend.
    int m_users = 0;

    static std::chrono::milliseconds retry() { return timing::scaled(timing::keeperRetry); }
    // Each test function has a Keychain service of its own, but the data rows of one function
    // share it, so items left by one row are there for the next unless they are removed.
    QString service() const { return u"parlevo.test.signin."_s + QString::fromLatin1(QTest::currentTestFunction()); }
    // A separate handle on the item that the keeper uses, so tests can read and change the copy
    // while no Mac is running.
    SessionStore copyItem() const { return SessionStore(service(), QString::fromLatin1(KeepSignedIn::copyKey)); }
    // A new store is loaded on each call, so the answer comes from the Keychain and not from the
    // keeper's memory. A load that times out gives the same result as a missing item.
    std::optional<QString> storedCopy() const
    {
        SessionStore item = copyItem();
        return awaitFor(item.load()).value_or(std::nullopt);
    }
    // Waits for the write to end, so that a Mac started right after this finds the new state.
    void setStoredCopy(const std::optional<QString> &text) const
    {
        SessionStore item = copyItem();
        if (text)
            item.save(*text);
        else
            item.remove();
        awaitFor(item.flush());
    }
    // Reads the key from the preferences, to be compared with the one the keeper holds in memory.
    static std::optional<QString> storedKey()
    {
        return Preferences().text(QString::fromLatin1(KeepSignedIn::macKeyKey));
    }

    //! Starts the app's side as start-up does; `ownSession` false plays a lost client session.
    Mac startMac(bool ownSession = true)
    {
        Mac mac;
        mac.http = std::make_unique<TimeoutClient>(timing::httpHead);
        mac.client = std::make_unique<SupabaseClient>(m_relay->url(), m_lb.publishableKey(), mac.http.get(), service());
        // The session has to be gone from the Keychain before initialise() runs, which would
        // otherwise pick it up and leave the keeper nothing to restore.
        if (!ownSession) {
            mac.client->sessionStore()->remove();
            awaitFor(mac.client->sessionStore()->flush());
        }
        awaitFor(mac.client->initialise());
        // Api's calls and the pairing callbacks are given neither client nor keeper. They depend
        // on the two registered here, so a test that starts a second Mac works with the latest
        // one.
        SupabaseClient::setInstance(mac.client.get());
        auto server = std::make_shared<SupabaseMacKeyServer>(mac.client.get());
        mac.keeper = *awaitFor(KeepSignedIn::start(mac.auth(), server, service(), mac.client.get()));
        setKeepSignedIn(mac.keeper);
        return mac;
    }
    //! Ends the app's run, with every Keychain write it started done.
    static void stopMac(Mac &mac)
    {
        awaitFor(mac.client->sessionStore()->flush());
        mac.keeper = nullptr;
        // Destroying the client also destroys the keeper, its child, which is why the pointer is
        // cleared first. The HTTP client goes last because the client still refers to it.
        mac.client.reset();
        mac.http.reset();
    }
    QString phoneCode()
    {
        const auto reply = awaitFor(m_phone->functions().invoke(u"pair-start"_s));
        return QString::fromStdString((*reply)["code"].get<std::string>());
    }
    //! A Mac paired with a fresh code, signed in, holding its key and a copy of its session.
    Mac pairedMac()
    {
        // Starts without the client's own session, because a former row of the same test may have
        // left one under the shared service name.
        Mac mac = startMac(false);
        awaitFor(Api::pairFinish(phoneCode(), MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper));
        awaitFor(mac.client->sessionStore()->flush());
        return mac;
    }
    //! The session in its stored form as it reads an hour after its access token expired: the token
    //! signed again, as the service would have, with its expiry an hour ago.
    static QString expired(const QString &sessionText)
    {
        // Only the access token and its expiry change. The refresh token stays as it was, so a
        // client given this text has to use that token, and the outcome depends on whether the
        // backend still takes it.
        json j = json::parse(sessionText.toStdString());
        // The parts of a JWT are base64url without padding; the same options serve to read the
        // claims and to write them back.
        const auto base64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
        const QList<QByteArray> parts = QByteArray::fromStdString(j["access_token"].get<std::string>()).split('.');
        json claims = json::parse(QByteArray::fromBase64(parts.value(1), base64).toStdString());
        // With the clock at 1750000000 the token expired at 1749996400.
        claims["exp"] = QDateTime::currentSecsSinceEpoch() - 3600;
        // The signature covers the encoded header and claims joined by a dot, so it has to be
        // computed over exactly these bytes after the claims have changed.
        const QByteArray signedPart = parts.value(0) + '.' + QByteArray::fromStdString(claims.dump()).toBase64(base64);
        const QByteArray signature = QMessageAuthenticationCode::hash(
            signedPart, LocalbaseFixture::defaultJwtSecret(), QCryptographicHash::Sha256)
                                         .toBase64(base64);
        j["access_token"] = (signedPart + '.' + signature).toStdString();
        // The stored session states the expiry a second time outside the token; both have to agree
        // for the session to read as expired.
        j["expires_at"] = claims["exp"];
        return QString::fromStdString(j.dump());
    }
    // Half a second on top lets the last attempt get through: with a retry every 3 s, two retries
    // make a wait of 6.5 s. The event loop runs meanwhile, so the keeper's timers fire.
    void waitRetries(int n) { QTest::qWait(int(retry().count() * n + 500)); }
    //! Runs `statement` on the backend's database as its owner; the first field of its first row.
    QString sql(const QString &statement) const
    {
        QProcess psql;
        // -X skips the user's psql start-up file, and -q, -A and -t strip messages, alignment and
        // headings, so that the output is the bare value and can be compared directly. A failing
        // statement gives a warning and does not end the test by itself.
        psql.start(u"psql"_s, { m_lb.databaseUrl(), u"-X"_s, u"-q"_s, u"-A"_s, u"-t"_s, u"-c"_s, statement });
        if (!psql.waitForFinished(20000) || psql.exitCode() != 0)
            qWarning("psql: %s", psql.readAllStandardError().constData());
        return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
    }
    // Takes the session_id claim from the middle part of the token without checking the signature;
    // tests use it to tell one session from the next and to find its row in the database.
    static QString sessionIdOf(const Session &session)
    {
        const QList<QByteArray> parts = session.accessToken.toUtf8().split('.');
        const json claims = json::parse(
            QByteArray::fromBase64(parts.value(1), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                .toStdString());
        return QString::fromStdString(claims["session_id"].get<std::string>());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Lets events of this type pass through queued connections and signal spies.
        qRegisterMetaType<AuthEvent>();
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        QVERIFY(m_lb.start());
        m_relay = std::make_unique<Relay>(QUrl(m_lb.url()));
        // Uses the backend's own address, not the relay's, and a fixed Keychain service, whose old
        // session is removed before the client loads it.
        m_phone = std::make_unique<SupabaseClient>(
            m_lb.url(), m_lb.publishableKey(), &m_phoneHttp, u"parlevo.test.signin.phone"_s);
        m_phone->sessionStore()->remove();
        awaitFor(m_phone->initialise());
    }
    void init()
    {
        // Each test: a new user on the phone, a Mac that has never been paired.
        m_email = u"signin%1.%2@example.com"_s.arg(++m_users).arg(QDateTime::currentMSecsSinceEpoch());
        // Signing up also makes the new user the phone's current one, so codes asked for from here
        // on belong to that user.
        QVERIFY(awaitFor(m_phone->auth()->signUp(m_email, u"password-123"_s)));
        // The key lies in the preferences and the copy in the Keychain. Either one left behind
        // could sign the next Mac in as the user before.
        Preferences().remove(QString::fromLatin1(KeepSignedIn::macKeyKey));
        setStoredCopy(std::nullopt);
        // A failed check returns early and may leave the relay down, silent or with set answers,
        // so all of it is undone here and not at the end of each test.
        m_relay->setDown(false);
        m_relay->setSilent(false);
        m_relay->clearAnswers();
        m_relay->resetCounts();
    }

    // A bundle built with another identifier than earlier versions used keeps its pairing: a Keychain
    // item moves from the old service once; an item already under the new one is kept as it is.
    void keychainItemsMoveToTheBundlesServiceOnce()
    {
        const QString account = QString::fromLatin1(KeepSignedIn::copyKey);
        const QString oldService = service() + u".old"_s;
        // Loads through a new store each time, so it sees the Keychain itself. A timeout becomes a
        // text, which keeps it from passing as the missing item that one check expects.
        const auto stored = [&account](const QString &where) {
            SessionStore item(where, account);
            return awaitFor(item.load()).value_or(u"timed out"_s);
        };
        SessionStore old(oldService, account);
        old.save(u"the session copy"_s);
        QVERIFY(awaitFor(old.flush()).value_or(false));

        SessionStore moved(service(), account);
        QVERIFY(awaitFor(moved.moveFrom(oldService)));
        QCOMPARE(moved.value(), std::optional<QString>(u"the session copy"_s));
        QCOMPARE(stored(service()), std::optional<QString>(u"the session copy"_s));
        QCOMPARE(stored(oldService), std::nullopt);

        // An item written under the old service after the move must neither replace the moved one
        // nor be deleted by the second moveFrom.
        old.save(u"left by an older version later"_s);
        QVERIFY(awaitFor(old.flush()).value_or(false));
        SessionStore again(service(), account);
        QVERIFY(awaitFor(again.moveFrom(oldService)));
        QCOMPARE(again.value(), std::optional<QString>(u"the session copy"_s));
        QCOMPARE(stored(oldService), std::optional<QString>(u"left by an older version later"_s));
        // The old service's name is known to this test alone, so its item has to be removed here.
        old.remove();
        again.remove();
        awaitFor(old.flush());
        awaitFor(again.flush());
    }

    // ---- staying signed in ------------------------------------------------------------------------------

    void aStoredSessionNeedsNoRestoreAndIsCopiedAgain()
    {
        Mac mac = pairedMac();
        const QString userId = mac.auth()->userId();
        stopMac(mac);
        // Leaves the client's own session as the only thing to start from; the keeper has to write
        // a new copy from it without asking the backend for a sign-in.
        setStoredCopy(std::nullopt);
        m_relay->resetCounts();

        mac = startMac();
        QVERIFY(mac.signedIn());
        QCOMPARE(mac.auth()->userId(), userId);
        const std::optional<QString> current = mac.auth()->currentSession()->toText();
        QCOMPARE(mac.keeper->sessionCopy(), current);
        // The keeper's own store is a child object of it; its pending write has to end before the
        // Keychain is read.
        awaitFor(mac.keeper->findChild<SessionStore *>()->flush());
        QCOMPARE(storedCopy(), current);
        // Gives an unwanted request time to show up, since a count of zero taken at once would
        // prove little.
        QTest::qWait(200);
        QCOMPARE(m_relay->count("POST", macSignin), 0);
        QCOMPARE(m_relay->count("POST", macKeyPath), 0); // the key from pairing is there
        QVERIFY(!mac.keeper->retryPending());
    }

    void theCopyBringsBackALostSessionWithoutTheKey()
    {
        Mac mac = pairedMac();
        const QString userId = mac.auth()->userId();
        stopMac(mac);
        m_relay->resetCounts();

        // The client's session is gone but copy and key are both there. The copy is still current,
        // so it is enough, and the count of zero shows that the key was not used.
        mac = startMac(false);
        QTRY_VERIFY(mac.signedIn());
        QCOMPARE(mac.auth()->userId(), userId);
        QCOMPARE(m_relay->count("POST", macSignin), 0);
    }

    void aRefusedCopyGivesWayToTheKey_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("refresh token two rotations old") << false;
        QTest::newRow("unreadable copy") << true;
    }
    void aRefusedCopyGivesWayToTheKey()
    {
        QFETCH(bool, unreadable);
        Mac mac = pairedMac();
        // Taken before the refreshes, so that its refresh token is two generations behind by the
        // time it is put back.
        const QString old = *mac.keeper->sessionCopy();
        // Two rotations later the copy's refresh token is refused.
        QVERIFY(awaitFor(mac.auth()->refreshSession()));
        QVERIFY(awaitFor(mac.auth()->refreshSession()));
        const QString userId = mac.auth()->userId();
        stopMac(mac);
        // The old copy is also made to look expired: with a young access token it could be taken
        // without its refresh token ever being tried. The other row is JSON cut off after a colon.
        setStoredCopy(unreadable ? u"{\"access_token\":"_s : expired(old));
        m_relay->resetCounts();

        mac = startMac(false);
        QTRY_VERIFY(mac.signedIn());
        QCOMPARE(mac.auth()->userId(), userId);
        // One request with the key replaces the session; the copy checked below must then be the
        // new session and not the refused one.
        QCOMPARE(m_relay->count("POST", macSignin), 1);
        const std::optional<QString> current = mac.auth()->currentSession()->toText();
        QCOMPARE(mac.keeper->sessionCopy(), current); // the new session
        QVERIFY(mac.keeper->macKey());
    }

    void offlineWithAnExpiredCopySignsInOnceTheBackendIsBack()
    {
        Mac mac = pairedMac();
        // No refresh follows this copy, so its refresh token is still the current one and works as
        // soon as the backend can be reached.
        const QString copy = expired(*mac.keeper->sessionCopy());
        stopMac(mac);
        setStoredCopy(copy);
        m_relay->setDown(true);

        mac = startMac(false);
        QVERIFY(!mac.signedIn());
        QTRY_VERIFY(mac.keeper->retryPending());
        waitRetries(2); // retries go on while the backend is away; the copy is kept
        QVERIFY(!mac.signedIn());
        QVERIFY(mac.keeper->retryPending());
        // Failing to reach the backend is no refusal, so the copy has to be the same text after
        // several attempts.
        QCOMPARE(mac.keeper->sessionCopy(), std::optional<QString>(copy));

        m_relay->setDown(false);
        QElapsedTimer back;
        back.start();
        // The backend may return just after an attempt failed, so the next one can be a full
        // interval away; 2 s more are for the request itself.
        QTRY_VERIFY_WITH_TIMEOUT(mac.signedIn(), int(retry().count()) + 2000);
        QVERIFY(back.elapsed() <= retry().count() + 2000);
        QCOMPARE(m_relay->count("POST", macSignin), 0); // the copy's refresh token did it
        QVERIFY(!mac.keeper->retryPending());
    }

    void aWithdrawnKeyIsTriedOnceAndForgotten()
    {
        Mac mac = pairedMac();
        // Withdrawn through a server object of its own, so the keeper does not know and starts
        // again with a key that the backend refuses.
        QVERIFY(*awaitFor(SupabaseMacKeyServer(mac.client.get()).withdraw(*mac.keeper->macKey())));
        stopMac(mac);
        setStoredCopy(std::nullopt);
        m_relay->resetCounts();

        mac = startMac(false);
        QTRY_VERIFY(!mac.keeper->macKey());
        QVERIFY(!storedKey());
        waitRetries(2);
        // Two retry intervals later there is still one request: a refused key is dropped from
        // memory and preferences and no retry is left pending.
        QCOMPARE(m_relay->count("POST", macSignin), 1);
        QVERIFY(!mac.keeper->retryPending());
        QVERIFY(!mac.signedIn());
    }

    void onlyTheFunctionsOwnAnswerForgetsTheKey_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // None of these answers says that the key itself is invalid, so each has to lead to a
        // retry with the key kept.
        QTest::newRow("function not deployed")
            << 404 << QByteArray(R"({"code":"NOT_FOUND","message":"Requested function was not found"})");
        QTest::newRow("404 that is not JSON") << 404 << QByteArray("Not Found");
        QTest::newRow("server error") << 502 << QByteArray(R"({"error":"bad gateway"})");
        QTest::newRow("too many attempts")
            << 429 << QByteArray(R"({"error":"Too many attempts. Wait a minute, then try again."})");
    }
    void onlyTheFunctionsOwnAnswerForgetsTheKey()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        stopMac(mac);
        setStoredCopy(std::nullopt);
        // Set before the Mac starts, because the first attempt with the key comes during or right
        // after the start.
        m_relay->answer(macSignin, status, body);
        m_relay->resetCounts();

        mac = startMac(false);
        // At least one and not exactly one, as a retry may already have run by the time of the
        // check.
        QTRY_VERIFY(m_relay->count("POST", macSignin) >= 1);
        QTRY_VERIFY(mac.keeper->retryPending());
        QCOMPARE(mac.keeper->macKey(), std::optional<QString>(key));
        QCOMPARE(storedKey(), std::optional<QString>(key));

        // Once the function answers again, the key signs the Mac in.
        m_relay->clearAnswers();
        QTRY_VERIFY_WITH_TIMEOUT(mac.signedIn(), int(retry().count()) + 5000);
        QCOMPARE(mac.keeper->macKey(), std::optional<QString>(key));
    }

    void aKeyFromBeforeKeysKnewTheirInstallSignsInAfterAnUpgrade()
    {
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        stopMac(mac);
        setStoredCopy(std::nullopt);
        // The end of a statement, shared by the queries below. The table holds a hash of the key,
        // so the database's own function computes the value to look for.
        const QString ofKey = u"from parlevo.mac_keys where key_hash = parlevo.key_hash('%1')"_s.arg(key);
        // Puts the key into the state of one issued without an install; the sign-in with it has to
        // fill in this Mac's.
        sql(u"update parlevo.mac_keys set install = null "_s + ofKey);

        mac = startMac(false);
        QTRY_VERIFY(mac.signedIn());
        QCOMPARE(sql(u"select install "_s + ofKey), MacSystem::installId());
        const QString sessionId = sessionIdOf(*mac.auth()->currentSession());
        // The new session must also be recorded as one opened with this key, exactly once.
        QCOMPARE(sql(u"select count(*) from parlevo.mac_key_sessions where session_id = '%1' and key_id = (select id "_s
                         .arg(sessionId)
                + ofKey + u")"_s),
            u"1"_s);
    }

    void aSessionEndedAtTheBackendIsNoticedAtTheNextWrite_data()
    {
        QTest::addColumn<bool>("keyTakenBack");
        QTest::newRow("the phone took the key back") << true;
        QTest::newRow("only the session ended") << false;
    }
    void aSessionEndedAtTheBackendIsNoticedAtTheNextWrite()
    {
        QFETCH(bool, keyTakenBack);
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        // Kept to show later that the Mac has a new session and not the ended one.
        const QString ended = sessionIdOf(*mac.auth()->currentSession());
        QSignalSpy taken(mac.keeper, &KeepSignedIn::keyTakenBackChanged);
        // The first statement withdraws the key as well, so nothing is left to sign in with. The
        // second deletes the session alone and leaves the key able to open another.
        if (keyTakenBack)
            sql(u"select parlevo.withdraw_keys(user_id, id) from parlevo.mac_keys where key_hash = parlevo.key_hash('%1')"_s
                    .arg(key));
        else
            sql(u"delete from auth.sessions where id = '%1'"_s.arg(ended));
        m_relay->resetCounts();

        // Its access token is young: only the backend's refusal tells the Mac.
        try {
            awaitFor(Api::macCheckIn(true, true, u"Studio"_s, MacSystem::installId()));
            QFAIL("a write of an ended session went through");
        } catch (const PostgrestError &e) {
            QCOMPARE(e.code, u"PT401"_s);
            QCOMPARE(QString::fromUtf8(e.what()), u"This session has ended. Sign in again."_s);
        }
        if (keyTakenBack) {
            // The refused write makes the keeper try its key. That is refused too, so key, session
            // and copy all go and the pairing screen has a notice to show.
            QTRY_VERIFY(!mac.keeper->macKey());
            QVERIFY(!mac.signedIn());
            QVERIFY(!storedKey());
            QVERIFY(!storedCopy());
            QVERIFY(mac.keeper->keyTakenBack());
            QCOMPARE(taken.count(), 1);
            QCOMPARE(PairScreenState().keyNotice(), PairScreenState::keyTakenBackText());
            waitRetries(1);
            // The single request is the try that found the key refused; a full retry interval adds
            // none.
            QCOMPARE(m_relay->count("POST", macSignin), 1);
        } else {
            // The key still works, so the Mac signs itself in again without a notice, and the same
            // write as above now goes through.
            QTRY_VERIFY(mac.signedIn());
            QVERIFY(sessionIdOf(*mac.auth()->currentSession()) != ended);
            QCOMPARE(mac.keeper->macKey(), std::optional<QString>(key));
            QVERIFY(!mac.keeper->keyTakenBack());
            QCOMPARE(PairScreenState().keyNotice(), QString());
            QVERIFY(awaitFor(Api::macCheckIn(true, true, u"Studio"_s, MacSystem::installId())));
        }
    }

    void unpairLeavesNeitherKeyNorCopy_data()
    {
        QTest::addColumn<bool>("online");
        QTest::newRow("online") << true;
        QTest::newRow("offline") << false;
    }
    void unpairLeavesNeitherKeyNorCopy()
    {
        QFETCH(bool, online);
        Mac mac = pairedMac();
        // Key and session are noted before the unpair clears them; the end of the test needs both
        // to ask the backend about them.
        const QString key = *mac.keeper->macKey();
        const Session session = *mac.auth()->currentSession();
        if (!online)
            m_relay->setDown(true);

        QVERIFY(awaitFor(mac.keeper->unpair()));
        QVERIFY(!mac.signedIn());
        QVERIFY(!mac.keeper->macKey());
        QVERIFY(!storedKey());
        QVERIFY(!storedCopy());
        QVERIFY(!mac.keeper->sessionCopy());
        awaitFor(mac.client->sessionStore()->flush());
        SessionStore own(service(), mac.client->sessionStore()->account());
        // A timeout gives a filled value here, so it fails the check instead of passing for a
        // deleted session.
        QVERIFY(!awaitFor(own.load()).value_or(u"timed out"_s));
        // Reads the file as bytes, so that the key would be found wherever in the preferences it
        // was left.
        QFile prefs(Preferences::location());
        QVERIFY(prefs.open(QIODevice::ReadOnly));
        QVERIFY(!prefs.readAll().contains(key.toUtf8()));

        if (!online) {
            // The withdrawal is owed, on disk for the user alone, until the backend confirms it.
            QCOMPARE(mac.keeper->owedWithdrawals(), QStringList{ key });
            const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
            QCOMPARE(QFileInfo(KeepSignedIn::owedFile()).permissions() & others, QFileDevice::Permissions());
            // An attempt that cannot reach the backend must not strike the key off the list.
            waitRetries(1);
            QCOMPARE(mac.keeper->owedWithdrawals(), QStringList{ key });
            QVERIFY(mac.keeper->retryPending());
            m_relay->setDown(false);
            QTRY_VERIFY_WITH_TIMEOUT(mac.keeper->owedWithdrawals().isEmpty(), int(retry().count()) + 5000);
        }
        // Holds for both rows: online there is nothing left owing, and offline the record goes
        // once the withdrawal is confirmed.
        QVERIFY(!QFile::exists(KeepSignedIn::owedFile()));
        QVERIFY(!mac.signedIn());

        // The backend no longer knows the key, and the session is over.
        TimeoutClient http(std::chrono::seconds(120));
        // A client of its own, past the relay and under another Keychain service, so that the
        // answers come from the backend and do not touch the Mac's storage.
        SupabaseClient check(m_lb.url(), m_lb.publishableKey(), &http, service() + u".check"_s);
        check.sessionStore()->remove();
        awaitFor(check.initialise());
        const auto signIn = awaitFor(SupabaseMacKeyServer(&check).signIn(key));
        // The outer value says that an answer came in time, the empty inner one that the key
        // opened no session.
        QVERIFY(signIn && !*signIn);
        // Made to look expired so that recovering it needs the refresh token, which the backend
        // must refuse after the unpair.
        QVERIFY_THROWS_EXCEPTION(AuthApiError, awaitFor(check.auth()->recoverSession(expired(session.toText()))));
    }

    // The owed withdrawal cannot be written down: the key goes only once the backend confirms its
    // withdrawal; without that, the Mac stays paired and signed in, and says why.
    void unpairThatCannotRecordTheWithdrawal_data()
    {
        QTest::addColumn<bool>("online");
        QTest::newRow("the backend confirms") << true;
        QTest::newRow("the backend cannot be reached") << false;
    }
    void unpairThatCannotRecordTheWithdrawal()
    {
        QFETCH(bool, online);
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        // A folder at the file's path makes the write fail without any change to permissions.
        QVERIFY(QDir().mkpath(KeepSignedIn::owedFile())); // a folder where the record would go
        // Runs on every way out, including a failed check. A folder left here would make later
        // tests believe that a withdrawal is still owed.
        const auto cleanUp = qScopeGuard([] {
            QDir(KeepSignedIn::owedFile()).removeRecursively();
        });
        if (!online)
            m_relay->setDown(true);

        if (online) {
            QVERIFY(awaitFor(mac.keeper->unpair()));
            QVERIFY(!mac.signedIn());
            QVERIFY(!storedKey());
            TimeoutClient http(std::chrono::seconds(120));
            SupabaseClient check(m_lb.url(), m_lb.publishableKey(), &http, service() + u".check"_s);
            check.sessionStore()->remove();
            awaitFor(check.initialise());
            const auto signIn = awaitFor(SupabaseMacKeyServer(&check).signIn(key));
            QVERIFY(signIn && !*signIn); // withdrawn
            return;
        }
        try {
            awaitFor(mac.keeper->unpair());
            QFAIL("the unpair went ahead");
        } catch (const UserError &e) {
            QCOMPARE(errorText(e),
                u"Parlevo could not unpair this Mac: it could not reach your account nor save the request to try "
                u"later. Try again."_s);
        }
        // A failed unpair has to leave everything as it was: the session, the key in memory and in
        // the preferences, and the copy. Dropping the key here would leave it valid at the backend
        // with nothing to withdraw it later.
        QVERIFY(mac.signedIn());
        QCOMPARE(mac.keeper->macKey(), std::optional<QString>(key));
        QCOMPARE(storedKey(), std::optional<QString>(key));
        QVERIFY(mac.keeper->sessionCopy());
        m_relay->setDown(false);
    }

    void anUnpairOwedAtExitIsSettledAtTheNextStart()
    {
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        m_relay->setDown(true);
        // Succeeds although the backend is away, because the withdrawal could be written down; the
        // file is all that carries it over to the next run.
        QVERIFY(awaitFor(mac.keeper->unpair()));
        stopMac(mac);
        QCOMPARE(QFile::exists(KeepSignedIn::owedFile()), true);

        m_relay->setDown(false);
        mac = startMac(false);
        QTRY_VERIFY(!QFile::exists(KeepSignedIn::owedFile()));
        // Asks with the noted key directly, as the Mac itself no longer has it.
        const auto signIn = awaitFor(SupabaseMacKeyServer(mac.client.get()).signIn(key));
        QVERIFY(signIn && !*signIn);
        QVERIFY(!mac.signedIn());
    }

    void aSignOutByTheUserIsNeverUndone()
    {
        Mac mac = pairedMac();
        m_relay->resetCounts();
        // Unlike a session that ended by itself, this sign-out clears key and copy, so the keeper
        // has nothing to restore from and must not schedule a retry.
        awaitFor(mac.auth()->signOut());
        QVERIFY(!mac.keeper->macKey());
        QVERIFY(!mac.keeper->sessionCopy());
        waitRetries(2);
        QVERIFY(!mac.signedIn());
        QVERIFY(!mac.keeper->retryPending());
        QCOMPARE(m_relay->count("POST", macSignin), 0);
        QVERIFY(!storedKey());
        QVERIFY(!storedCopy());
    }

    void twoSignedOutEventsStartOneRestore()
    {
        Mac mac = pairedMac();
        const QString key = *mac.keeper->macKey();
        stopMac(mac);
        setStoredCopy(std::nullopt);
        // With copy and key both removed the keeper comes to rest signed out, so that the events
        // sent below are the only cause of a restore.
        Preferences().remove(QString::fromLatin1(KeepSignedIn::macKeyKey));
        mac = startMac(false); // nothing to restore with: its restore ends at once
        QTest::qWait(100);
        QVERIFY(!mac.signedIn());
        m_relay->resetCounts();

        // The key from the earlier pairing is still valid at the backend; given back now, it is
        // what the restore will use.
        awaitFor(mac.keeper->saveKey(key));
        const AuthEvent out{ AuthEventKind::SignedOut, std::nullopt, SignOutReason::SessionExpired };
        // Sent twice without returning to the event loop, so the second arrives while the restore
        // begun by the first is still under way and must join it or be ignored.
        Q_EMIT mac.auth()->stateChanged(out);
        Q_EMIT mac.auth()->stateChanged(out);
        QTRY_VERIFY(mac.signedIn());
        QTest::qWait(200);
        QCOMPARE(m_relay->count("POST", macSignin), 1);
    }

    // ---- pairing ------------------------------------------------------------------------------------

    void aFreshCodeSignsInAndKeepsTheKey()
    {
        Mac mac = startMac(false);
        QVERIFY(awaitFor(Api::pairFinish(phoneCode(), MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper)));
        QVERIFY(mac.signedIn());
        // The code carries the account: the Mac ends up as the user who is signed in on the phone.
        QCOMPARE(mac.auth()->userId(), m_phone->auth()->userId());
        QVERIFY(mac.keeper->macKey());
        QCOMPARE(storedKey(), mac.keeper->macKey());
        const std::optional<QString> current = mac.auth()->currentSession()->toText();
        QCOMPARE(mac.keeper->sessionCopy(), current);
        QTest::qWait(200);
        QCOMPARE(m_relay->count("POST", macKeyPath), 0); // no second key asked for
    }

    void refusedCodesShowTheBackendsMessage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << u"empty"_s
                               << u"That code is not right. Check it on your phone, or get a new one there."_s;
        QTest::newRow("used") << u"used"_s << u"That code has already been used. Get a new one on your phone."_s;
        QTest::newRow("expired") << u"expired"_s
                                 << u"That code has expired. Codes work for 10 minutes: get a new one on your phone."_s;
    }
    void refusedCodesShowTheBackendsMessage()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        Mac mac = startMac(false);
        QString code;
        if (kind == u"used"_s) {
            // The first pairing uses the code up. Signing out then clears the session and key, so
            // the checks at the end speak of the refused second attempt.
            code = phoneCode();
            QVERIFY(awaitFor(Api::pairFinish(code, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper)));
            awaitFor(mac.auth()->signOut());
        } else if (kind == u"expired"_s) {
            code = phoneCode();
            QProcess psql;
            // Moves the expiry one second into the past in the database, which saves waiting out
            // the code's 10 minutes.
            psql.start(u"psql"_s,
                { m_lb.databaseUrl(),
                    u"-c"_s,
                    u"update parlevo.pairing_codes set expires_at = now() - interval '1 second' where code = '%1'"_s
                        .arg(code) });
            QVERIFY(psql.waitForFinished(20000));
            QVERIFY2(psql.exitCode() == 0, psql.readAllStandardError().constData());
        }
        try {
            awaitFor(Api::pairFinish(code, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper));
            QFAIL("the code was taken");
        } catch (const UserError &e) {
            QCOMPARE(e.message(), message);
        }
        // A refused code must leave no trace: neither a session nor a key.
        QVERIFY(!mac.signedIn());
        QVERIFY(!mac.keeper->macKey());
    }

    void anUnreachableBackendMeansPairingFailed_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("nothing listening") << false;
        QTest::newRow("no answer in time") << true;
    }
    void anUnreachableBackendMeansPairingFailed()
    {
        QFETCH(bool, silent);
        Mac mac = startMac(false);
        // Fetched through the phone's direct connection, so the code itself is good and the
        // network is all that can fail.
        const QString code = phoneCode();
        // Exactly one of the two faults is on: down when the row is not silent, silent when it is.
        m_relay->setDown(!silent);
        m_relay->setSilent(silent);
        QElapsedTimer t;
        t.start();
        try {
            awaitFor(Api::pairFinish(code, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper), std::chrono::seconds(30));
            QFAIL("paired without a backend");
        } catch (const UserError &e) {
            QCOMPARE(e.message(), u"Pairing failed"_s);
        }
        // Timers may fire a little early (coarse timers by up to 5 %).
        const auto limit = timing::scaled(timing::httpHead).count();
        // Shows that the client's own time limit ended the request. For a limit of 1000 ms the
        // accepted range is 900 to 3999 ms; a shorter time would mean another failure, a longer
        // one that the limit did not work.
        if (silent)
            QVERIFY2(
                t.elapsed() >= limit * 9 / 10 && t.elapsed() < limit + 3000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!mac.signedIn());
    }

    void aReplyWithoutAKeyStillSignsIn()
    {
        Mac mac = startMac(false);
        // A real pairing's reply, with the key left out.
        TimeoutClient http(std::chrono::seconds(120));
        // Does the real pairing past the relay, so that the session in the reply built below is
        // one the backend knows.
        SupabaseClient other(m_lb.url(), m_lb.publishableKey(), &http, service() + u".other"_s);
        json body = json::object();
        body["code"] = phoneCode().toStdString();
        body["install"] = MacSystem::installId().toStdString();
        const auto paired = awaitFor(other.functions().invoke(u"pair-finish"_s, body));
        QVERIFY(paired);
        const json reply = { { "session", (*paired)["session"] } };
        m_relay->answer(pairFinishPath, 200, QByteArray::fromStdString(reply.dump()));
        // The relay answers whatever code is sent, so this one need not exist.
        QVERIFY(awaitFor(Api::pairFinish(u"ABCD-EFGH"_s, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper)));
        QVERIFY(mac.signedIn());
        // The keeper asks for a key, and the backend keeps the one it gave out with this session.
        QTRY_COMPARE(m_relay->count("POST", macKeyPath), 1);
        QVERIFY(!mac.keeper->macKey());
        // The session alone is enough for a write to be accepted, even though the Mac holds no
        // key.
        QVERIFY(awaitFor(Api::macCheckIn(true, true, u"Studio"_s, MacSystem::installId())));
    }

    void aKeyFromPairingStaysWhenTheSignInFails()
    {
        Mac mac = startMac(false);
        // The key is usable while the session is an empty object, so the save succeeds and the
        // sign-in after it fails.
        const json reply = { { "session", json::object() }, { "macKey", "k-from-pairing" } };
        m_relay->answer(pairFinishPath, 200, QByteArray::fromStdString(reply.dump()));
        try {
            awaitFor(Api::pairFinish(u"ABCD-EFGH"_s, MacSystem::installId(), saveKeyThroughKeeper, signInThroughKeeper));
            QFAIL("signed in without a session");
        } catch (const AuthError &e) {
            QCOMPARE(QString::fromUtf8(e.what()), u"The backend sent a sign-in without a session."_s);
        }
        QVERIFY(!mac.signedIn());
        // Shows the order within pairing: the key is stored before the sign-in is tried, so a
        // failure there does not lose it.
        QCOMPARE(storedKey(), std::optional<QString>(u"k-from-pairing"_s));
    }
};

PARLEVO_TEST_MAIN(TestSignIn)
#include "tst_signin.moc"
