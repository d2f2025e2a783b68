/*
 * Runs the auth client against two local services, one issuing tokens that live 5 s and one with
 * default settings. A typical test signs a user up through one client, waits until the session is
 * stored, drops that client, and lets a second one find the session or receive it as text. Events
 * caught by spies and typed exceptions tell the outcome. Both services are started once and
 * shared, so a test that stops one starts it again before it ends.
 */
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "localbase_process.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// The client's sessions against a real auth service: stored and restored, refreshed, refused, verified
// and signed out. Tokens live 5 s here, so every session counts as about to expire and the client
// refreshes it at once; the refresh tick runs at the test time scale.
class TestAuth : public QObject
{
    Q_OBJECT
private:
    // With a reuse interval of 0, a refresh token that was already exchanged gets no grace period;
    // the test that presents a rotated token relies on that refusal.
    LocalbaseProcess m_short{ { u"--jwt-expiry"_s, u"5"_s, u"--refresh-reuse-interval"_s, u"0"_s } };
    // Runs without an expiry option. Tests that need a stored session to be still valid while the
    // service is stopped use this one.
    LocalbaseProcess m_long;
    // 5 s once the test time scale (0.05) is applied: room for a loaded machine.
    TimeoutClient m_http{ std::chrono::seconds(100) };
    // Counted into each address, so two users created within the same millisecond still get
    // different ones.
    int m_users = 0;

    // The name follows the running test function, which keeps the stored sessions of different
    // tests apart. Clients created within one test get the same name, and that is how the second
    // finds what the first stored.
    QString service() const { return u"parlevo.test.auth."_s + QString::fromLatin1(QTest::currentTestFunction()); }
    std::unique_ptr<SupabaseClient> client(LocalbaseProcess &lb)
    {
        return std::make_unique<SupabaseClient>(lb.url(), lb.publishableKey(), &m_http, service());
    }
    // A client whose Keychain holds no session yet (the Secret Service keeps items between runs).
    std::unique_ptr<SupabaseClient> freshClient(LocalbaseProcess &lb)
    {
        auto c = client(lb);
        // The removal is flushed before the client is handed out, so that a later initialise()
        // cannot pick up a session from an earlier run.
        c->sessionStore()->remove();
        awaitFor(c->sessionStore()->flush());
        return c;
    }
    QString newEmail() { return u"user%1.%2@example.com"_s.arg(++m_users).arg(QDateTime::currentMSecsSinceEpoch()); }
    // Appends to the lists without clearing them. Both grow in step, so the reason at an index
    // belongs to the kind at the same index.
    static void events(const QSignalSpy &spy, QList<AuthEventKind> *kinds, QList<SignOutReason> *reasons = nullptr)
    {
        for (const auto &args : spy) {
            const auto e = args.first().value<AuthEvent>();
            kinds->append(e.kind);
            if (reasons)
                reasons->append(e.reason);
        }
    }
    // Signs a new user up on `lb` through `c` and waits until the stored copy is written.
    Session signUp(SupabaseClient *c)
    {
        const auto s = awaitFor(c->auth()->signUp(newEmail(), u"password-123"_s));
        // Two layers are unwrapped: the outer one is awaitFor's, the inner one what signUp() gave.
        // It throws because QVERIFY returns without a value and cannot be used in a function that
        // returns a Session.
        if (!s || !*s)
            throw std::runtime_error("sign-up failed");
        awaitFor(c->sessionStore()->flush());
        return **s;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The spies keep their arguments as QVariant, so the event type is registered before the
        // first spy exists.
        qRegisterMetaType<AuthEvent>();
        QVERIFY(m_long.start());
        QVERIFY(m_short.start());
    }

    void aSignedInUserIsRestoredWithTheBackendStopped()
    {
        auto a = freshClient(m_long);
        awaitFor(a->initialise());
        QVERIFY(!a->auth()->currentSession());
        const Session s = signUp(a.get());
        // The first client is gone before the service stops, so the second has only the stored
        // copy to start from.
        a.reset();
        m_long.stop();

        auto b = client(m_long);
        QSignalSpy spy(b->auth(), &Auth::stateChanged);
        QElapsedTimer t;
        t.start();
        QVERIFY(awaitFor(b->initialise(), std::chrono::seconds(3)));
        QVERIFY(t.elapsed() < 1000); // nothing waited on the network
        QCOMPARE(spy.size(), 1);
        const auto initial = spy.first().first().value<AuthEvent>();
        QCOMPARE(initial.kind, AuthEventKind::InitialSession);
        QVERIFY(initial.session);
        QCOMPARE(b->auth()->userId(), s.userId());
        QCOMPARE(b->auth()->email(), s.email());
        // The comparison with s.userId() would also hold for two empty strings; this rules that
        // out.
        QVERIFY(!b->auth()->userId().isEmpty());
        QVERIFY(m_long.start());
    }

    void anExpiredStoredSessionIsKeptAndRetriedWhileTheBackendIsDown()
    {
        auto a = freshClient(m_short);
        awaitFor(a->initialise());
        const Session s = signUp(a.get());
        a.reset();
        // Stopped before the second client exists, so its refresh of the short-lived session fails
        // from the first try.
        m_short.stop();

        auto b = client(m_short);
        QSignalSpy errors(b->auth(), &Auth::stateError);
        QSignalSpy spy(b->auth(), &Auth::stateChanged);
        QVERIFY(awaitFor(b->initialise(), std::chrono::seconds(3)));
        QTRY_VERIFY_WITH_TIMEOUT(errors.size() >= 2, 10000); // the first try and a retry at the next tick
        QVERIFY(b->auth()->currentSession());
        QCOMPARE(b->auth()->userId(), s.userId());
        QList<AuthEventKind> kinds;
        events(spy, &kinds);
        QVERIFY(!kinds.contains(AuthEventKind::SignedOut));
        // The stored copy has to survive the failed refreshes too, not just the session in memory.
        QVERIFY(b->sessionStore()->value());

        // Back online, the next tick refreshes it.
        QVERIFY(m_short.start());
        // Two events are expected: one from restoring the session and one from the refresh that
        // now succeeds.
        QTRY_VERIFY_WITH_TIMEOUT(spy.size() >= 2, 10000);
        QCOMPARE(spy.last().first().value<AuthEvent>().kind, AuthEventKind::TokenRefreshed);
        QCOMPARE(b->auth()->userId(), s.userId());
    }

    void aRefreshTokenReusedAfterRotationSignsOutNotByTheUser()
    {
        auto a = freshClient(m_short);
        awaitFor(a->initialise());
        const Session first = signUp(a.get());
        // Two rotations: the first token is no longer the parent of the active one.
        QVERIFY(awaitFor(a->auth()->refreshSession()));
        QVERIFY(awaitFor(a->auth()->refreshSession()));

        TimeoutClient http(std::chrono::seconds(100));
        // The extra ".b" gives this client a store of its own, so it does not touch the session
        // that the first client keeps.
        SupabaseClient b(m_short.url(), m_short.publishableKey(), &http, service() + u".b"_s);
        b.sessionStore()->remove();
        awaitFor(b.initialise());
        QSignalSpy spy(b.auth(), &Auth::stateChanged);
        try {
            // The copy holds the token from before both rotations and is about to expire, so the
            // client must try to refresh with it.
            awaitFor(b.auth()->recoverSession(first.toText()));
            QFAIL("the reused token was accepted");
        } catch (const AuthApiError &e) {
            QCOMPARE(e.status, 400);
            QCOMPARE(e.code, u"refresh_token_already_used"_s);
        }
        QVERIFY(!b.auth()->currentSession());
        QList<AuthEventKind> kinds;
        QList<SignOutReason> reasons;
        events(spy, &kinds, &reasons);
        // This check leaves the function if no event came, so reasons.first() below has an element
        // to read.
        QCOMPARE(kinds, QList<AuthEventKind>{ AuthEventKind::SignedOut });
        QCOMPARE(reasons.first(), SignOutReason::SessionExpired);
    }

    void anUnexpiredCopyIsTakenWithoutARequest()
    {
        auto a = freshClient(m_long);
        awaitFor(a->initialise());
        const Session s = signUp(a.get());
        // With the service down a request could not succeed, so a recovered session must come from
        // the text alone.
        m_long.stop();
        TimeoutClient http(std::chrono::seconds(100));
        SupabaseClient b(m_long.url(), m_long.publishableKey(), &http, service() + u".b"_s);
        b.sessionStore()->remove();
        awaitFor(b.initialise());
        QSignalSpy spy(b.auth(), &Auth::stateChanged);
        const auto recovered = awaitFor(b.auth()->recoverSession(s.toText()));
        QVERIFY(recovered);
        QCOMPARE(recovered->accessToken, s.accessToken);
        QCOMPARE(spy.size(), 1);
        // Taking over a session is announced as TokenRefreshed even though the access token stayed
        // the same.
        QCOMPARE(spy.first().first().value<AuthEvent>().kind, AuthEventKind::TokenRefreshed);
        QVERIFY(m_long.start());
    }

    void aMagicLinkHashSignsInOnceAndSignOutIsTheUsers()
    {
        auto c = freshClient(m_long);
        awaitFor(c->initialise());
        const QString email = newEmail();
        awaitFor(c->auth()->signUp(email, u"password-123"_s));
        awaitFor(c->auth()->signOut());
        const QString hash = m_long.magicLinkHash(email);
        QVERIFY(!hash.isEmpty());

        // Created after the first sign-out, so the spy holds just the events from verifying the
        // hash onwards.
        QSignalSpy spy(c->auth(), &Auth::stateChanged);
        // Kept beyond the sign-out: its refresh token later goes into a handmade session whose
        // expires_at of 1 is long past, which forces a refresh that the service must refuse.
        const auto s = awaitFor(c->auth()->verifyOtp(hash));
        QVERIFY(s);
        QCOMPARE(c->auth()->email(), email);
        QCOMPARE(spy.last().first().value<AuthEvent>().kind, AuthEventKind::SignedIn);
        QVERIFY_THROWS_EXCEPTION(AuthApiError, awaitFor(c->auth()->verifyOtp(hash))); // single use

        awaitFor(c->auth()->signOut());
        const auto out = spy.last().first().value<AuthEvent>();
        QCOMPARE(out.kind, AuthEventKind::SignedOut);
        QCOMPARE(out.reason, SignOutReason::UserInitiated);
        QVERIFY(!c->sessionStore()->value());
        // The service forgot the session: its refresh token is refused now.
        QVERIFY_THROWS_EXCEPTION(AuthApiError,
            awaitFor(c->auth()->recoverSession(
                u"{\"access_token\":\"x\",\"token_type\":\"bearer\",\"expires_at\":1,\"refresh_token\":\"%1\",\"user\":{\"id\":\"u\"}}"_s
                    .arg(s->refreshToken))));
    }

    void failuresAreToldApart_data()
    {
        QTest::addColumn<bool>("backendUp");
        QTest::newRow("refused: bad hash") << true;
        QTest::newRow("retryable: backend down") << false;
    }
    void failuresAreToldApart()
    {
        QFETCH(bool, backendUp);
        auto c = freshClient(m_long);
        awaitFor(c->initialise());
        // Stopped only after initialise(), so verifyOtp() is the call that meets the missing
        // service.
        if (!backendUp)
            m_long.stop();
        try {
            awaitFor(c->auth()->verifyOtp(u"0123456789abcdef"_s));
            QFAIL("verified a bad hash");
        } catch (const AuthRetryableError &e) {
            QVERIFY(!backendUp);
            // Status 0 means that no HTTP answer arrived, unlike the 403 of a service that did
            // answer.
            QCOMPARE(e.status, 0);
            QVERIFY(!QString::fromUtf8(e.what()).isEmpty());
        } catch (const AuthApiError &e) {
            QVERIFY(backendUp);
            QCOMPARE(e.status, 403);
            QCOMPARE(QString::fromUtf8(e.what()), u"Email link is invalid or has expired"_s);
        }
        if (!backendUp)
            QVERIFY(m_long.start());
    }
};

PARLEVO_TEST_MAIN(TestAuth)
#include "tst_auth.moc"
