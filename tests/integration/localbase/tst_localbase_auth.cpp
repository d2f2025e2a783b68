// The auth endpoint: sessions, refresh-token rotation and reuse, one-time tokens, logout, the user,
// error shapes by API version; and the HS256 tokens themselves.

#include "jwt.h"
#include "localbase_fixture.h"

#include <QDateTime>
#include <QTest>
#include <QThread>

#include <memory>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// QCOMPARE cannot show JSON values: compare their text.
#define JCOMPARE(actual, expected)                                                                                     \
    QCOMPARE(QString::fromStdString(nlohmann::ordered_json(actual).dump()),                                            \
        QString::fromStdString(nlohmann::ordered_json(expected).dump()))

namespace {

// A missing member gives an empty value, so a failed reply shows up as an empty token in the next
// check. A member that is there but is not a string makes value() throw, as does a reply that is
// not an object.
QByteArray field(const json &j, const char *name)
{
    return QByteArray::fromStdString(j.value(name, std::string()));
}

// The one-member body of a refresh request, for example {"refresh_token":"abc"}. Building it as
// JSON and dumping it takes care of the escaping.
QByteArray refreshBody(const QByteArray &token)
{
    return QByteArray::fromStdString(json{ { "refresh_token", token.toStdString() } }.dump());
}

// Selects the newer error shape, where "code" holds the name of the error. Without this header
// "code" is the HTTP status as a number and the name moves to "error_code", so a test that
// compares a name in "code" must send it.
const LocalbaseFixture::Headers version{ { "X-Supabase-Api-Version", "2024-01-01" } };

} // namespace

// One backend serves all these tests, started before the first and dropped after the last, so
// users made in one test are still there in the next. Each test that needs a user therefore signs
// up or links an address of its own. Most checks go over HTTP; only the first test calls signJwt
// and verifyJwt without the backend.
class TestLocalbaseAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Two seconds is short enough for the rotation test to outwait with a sleep, and long
        // enough for the requests it makes inside the interval. Changing it means changing that
        // sleep too.
        m_backend = std::make_unique<LocalbaseFixture>(QStringList{ u"--refresh-reuse-interval"_s, u"2"_s });
        // A failure here keeps Qt Test from running the test functions, so they can use m_backend
        // without checking it.
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
    }

    void cleanupTestCase() { m_backend.reset(); }

    // Each row is a token, whether it passes, and the exact reason given when it does not.
    // Accepted tokens expect an empty reason.
    void tokensAreSignedAndChecked_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("why");
        const QByteArray secret = "a secret of some length";
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // All rows are built before the first one runs, so the token needs some time to live: 60 s
        // covers the whole table.
        const QByteArray good = signJwt(json{ { "sub", "u" }, { "exp", now + 60 } }, secret);
        QByteArray tampered = good;
        // Changes the second character of the payload, the part after the first dot: a 'y' there
        // becomes 'A', an 'A' becomes 'B', so the result differs from the original in every case.
        // Length and alphabet stay valid, which leaves the signature as the thing that fails.
        tampered[tampered.indexOf('.') + 2] = tampered[tampered.indexOf('.') + 2] == 'A' ? 'B' : 'A';
        // A new header in front of the old payload and signature: mid() starts at the first dot
        // and so keeps it. The token still has three parts, and the refusal has to name the
        // algorithm rather than the number of parts.
        const QByteArray none = QByteArray(R"({"alg":"none","typ":"JWT"})")
                                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            + good.mid(good.indexOf('.'));
        QTest::newRow("signed, not expired") << good << true << QString();
        QTest::newRow("no exp") << signJwt(json{ { "role", "anon" } }, secret) << true << QString();
        // Signed with the right secret, so the expiry alone can be the reason.
        QTest::newRow("expired") << signJwt(json{ { "exp", now - 1 } }, secret) << false << u"expired"_s;
        QTest::newRow("payload changed") << tampered << false << u"invalid JWT signature"_s;
        QTest::newRow("other secret") << signJwt(json{ { "sub", "u" } }, "another secret") << false
                                      << u"invalid JWT signature"_s;
        QTest::newRow("alg none") << none << false << u"unsupported JWT algorithm"_s;
        QTest::newRow("two parts") << QByteArray("abc.def") << false << u"Expected 3 parts in JWT; got 2"_s;
        // An exp of the wrong type is refused, not treated as absent: the row without exp passes.
        QTest::newRow("exp not a number")
            << signJwt(json{ { "exp", "soon" } }, secret) << false << u"invalid exp claim"_s;
    }

    void tokensAreSignedAndChecked()
    {
        QFETCH(QByteArray, token);
        QFETCH(bool, valid);
        QFETCH(QString, why);
        QString reason;
        // The same secret as in the data function; if the two differ, the valid rows fail with a
        // signature error.
        const auto claims = verifyJwt(token, "a secret of some length", &reason);
        QCOMPARE(claims.has_value(), valid);
        // Also checks that an accepted token leaves the reason untouched, since it starts out
        // empty.
        QCOMPARE(reason, why);
    }

    void signUpSignsInAtOnceAndPasswordsAreChecked()
    {
        const auto session = m_backend->signUp(u"Sam@Example.com"_s, u"password1"_s);
        JCOMPARE(session["token_type"], "bearer");
        JCOMPARE(session["user"]["email"], "sam@example.com");
        // Checked here with the shared secret, without asking the backend, as any other holder of
        // that secret could do.
        const auto claims = verifyJwt(field(session, "access_token"), LocalbaseFixture::defaultJwtSecret());
        // Has to come before the claims are read: the optional is empty when the token was
        // refused.
        QVERIFY(claims);
        JCOMPARE((*claims)["role"], "authenticated");
        JCOMPARE((*claims)["aud"], "authenticated");
        JCOMPARE((*claims)["sub"], session["user"]["id"]);
        QVERIFY((*claims)["session_id"].is_string());
        // The session tells the client the same expiry that the token carries, so a client can
        // plan its refresh without decoding the token.
        JCOMPARE((*claims)["exp"], session["expires_at"]);

        const auto again = m_backend->send(
            "POST", u"/auth/v1/signup"_s, R"({"email":"sam@example.com","password":"password1"})", version);
        QCOMPARE(again.status, 422);
        // The whole body is compared as text, so an additional member would fail too.
        JCOMPARE(again.json(), json::parse(R"({"code":"user_already_exists","message":"User already registered"})"));
        QCOMPARE(again.headers.value("x-supabase-api-version"), QByteArray("2024-01-01"));

        const auto wrong = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=password"_s, R"({"email":"sam@example.com","password":"password2"})");
        QCOMPARE(wrong.status, 400);
        // Without the version header, the older error shape.
        JCOMPARE(wrong.json(),
            json::parse(R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})"));
        const auto right = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=password"_s, R"({"email":"SAM@example.com","password":"password1"})");
        QCOMPARE(right.status, 200);
        // The same id proves that the other spelling reached the existing user and did not make a
        // second one.
        JCOMPARE(right.json()["user"]["id"], session["user"]["id"]);

        const auto weak =
            m_backend->send("POST", u"/auth/v1/signup"_s, R"({"email":"w@example.com","password":"123"})", version);
        QCOMPARE(weak.status, 422);
        JCOMPARE(weak.json()["code"], "weak_password");
    }

    // Follows two sessions of one user through two rotations each. The first is reused inside the
    // interval and survives; the second is reused after it and ends. The order matters: whatever
    // stands between a rotation and a reuse counts against the 2 s.
    void refreshTokensRotateAndReuseFollowsTheRules()
    {
        const auto session = m_backend->signUp(u"rotate@example.com"_s, u"password1"_s);
        const QByteArray first = field(session, "refresh_token");
        const auto r1 =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(first), version);
        QCOMPARE(r1.status, 200);
        const QByteArray second = field(r1.json(), "refresh_token");
        QVERIFY(second != first);
        JCOMPARE(r1.json()["user"]["email"], "rotate@example.com");

        // The parent of the active token (the client lost the reply): the active token again.
        const auto lost =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(first), version);
        QCOMPARE(lost.status, 200);
        QCOMPARE(field(lost.json(), "refresh_token"), second);

        // Rotating `second` makes `first` the grandparent of the active token. It no longer falls
        // under the lost-reply case above, so from here on the interval decides.
        const auto r2 =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(second), version);
        const QByteArray third = field(r2.json(), "refresh_token");
        QVERIFY(!third.isEmpty() && third != second);

        // A second session rotated the same way, to be reused after the interval.
        const auto other = m_backend->send("POST",
            u"/auth/v1/token?grant_type=password"_s,
            R"({"email":"rotate@example.com","password":"password1"})");
        // A password sign-in opens a separate session for the same user, which lets the end of the
        // test show that losing one session leaves the other alone.
        const QByteArray otherFirst = field(other.json(), "refresh_token");
        const auto o1 = m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(otherFirst));
        const auto o2 = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(field(o1.json(), "refresh_token")));
        const QByteArray otherThird = field(o2.json(), "refresh_token");
        QVERIFY(!otherThird.isEmpty());

        // `first` is now two generations old: honoured within the reuse interval (2 s here) ...
        const auto inWindow =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(first), version);
        // The sign-in and the rotations above have used up part of the 2 s, so a slow step added
        // before this request could make it fail.
        QCOMPARE(inWindow.status, 200);
        // 2500 ms against an interval of 2000 ms leaves half a second of margin after the last
        // rotation of the second session.
        QThread::msleep(2500);
        // ... and after it refused, with the whole session.
        const auto reused =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(otherFirst), version);
        QCOMPARE(reused.status, 400);
        JCOMPARE(reused.json()["code"], "refresh_token_already_used");
        // otherThird was the newest token of its session and had not been used yet. It is refused
        // because the reuse of otherFirst ended the session it belonged to.
        const auto family =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(otherThird), version);
        QCOMPARE(family.status, 400);
        JCOMPARE(family.json()["code"], "refresh_token_not_found");
        // The access token was issued moments ago, yet the user endpoint refuses it: it looks for
        // the session behind the token and does not stop at signature and expiry.
        const auto user = m_backend->sendAs(field(o2.json(), "access_token"), "GET", u"/auth/v1/user"_s, {}, version);
        QCOMPARE(user.status, 403);
        JCOMPARE(user.json()["code"], "session_not_found");
        // The first session lives on.
        QCOMPARE(m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(third)).status, 200);

        // A made-up token gets the same code as one whose session has ended, so a client can't
        // tell the two apart by it.
        const auto unknown =
            m_backend->send("POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody("abcdefghijkl"), version);
        QCOMPARE(unknown.status, 400);
        JCOMPARE(unknown.json()["code"], "refresh_token_not_found");
    }

    // Makes a link as the service role, spends its token for a session, then tries the same token
    // again. The session gained on the way serves to show that an ordinary user may not make
    // links.
    void oneTimeTokensSignInOnce()
    {
        const auto link = m_backend->send("POST",
            u"/auth/v1/admin/generate_link"_s,
            R"({"type":"magiclink","email":"link@example.com"})",
            { { "Authorization", "Bearer " + m_backend->serviceRoleJwt() } });
        QCOMPARE(link.status, 200);
        JCOMPARE(link.json()["verification_type"], "signup"); // no such user yet: made now
        const QByteArray hash = field(link.json(), "hashed_token");
        QCOMPARE(hash.size(), 56);
        // Sent as "magiclink" although the reply above called it "signup": verify takes the type
        // that was asked for. The same bytes are posted twice below, so a different answer can
        // only come from the token having been spent.
        const QByteArray verify =
            QByteArray::fromStdString(json{ { "type", "magiclink" }, { "token_hash", hash.toStdString() } }.dump());
        const auto first = m_backend->send("POST", u"/auth/v1/verify"_s, verify, version);
        QCOMPARE(first.status, 200);
        JCOMPARE(first.json()["user"]["email"], "link@example.com");
        const auto second = m_backend->send("POST", u"/auth/v1/verify"_s, verify, version);
        QCOMPARE(second.status, 403);
        // A spent token is reported as expired; there is no separate code for one already used.
        JCOMPARE(second.json()["code"], "otp_expired");

        const auto notAdmin = m_backend->sendAs(field(first.json(), "access_token"),
            "POST",
            u"/auth/v1/admin/generate_link"_s,
            R"({"type":"magiclink","email":"link@example.com"})",
            version);
        QCOMPARE(notAdmin.status, 403);
        JCOMPARE(notAdmin.json()["code"], "not_admin");
        // The secret key goes in both headers. It stands in the Authorization header where the
        // link request above carried a JWT, and the admin endpoint accepts it there.
        const auto users = m_backend->send("GET",
            u"/auth/v1/admin/users"_s,
            {},
            { { "apikey", m_backend->secretKey() }, { "Authorization", "Bearer " + m_backend->secretKey() } });
        QCOMPARE(users.status, 200);
        // Only the shape is checked: how many users there are depends on the tests that ran
        // before.
        QVERIFY(users.json()["users"].is_array());
    }

    // Three sessions of one user, ended one after another. Session a ends itself with scope=local,
    // b ends c with scope=others, and b then ends itself with no scope given.
    void logoutEndsTheChosenSessions()
    {
        const auto a = m_backend->signUp(u"logout@example.com"_s, u"password1"_s);
        const auto signIn = [&] {
            return m_backend
                ->send("POST",
                    u"/auth/v1/token?grant_type=password"_s,
                    R"({"email":"logout@example.com","password":"password1"})")
                .json();
        };
        const json b = signIn();
        const json c = signIn();
        // 200 while the session lives and 403 once it has ended. The access token itself does not
        // change, so this asks about the session behind it.
        const auto userOf = [&](const json &s) {
            return m_backend->sendAs(field(s, "access_token"), "GET", u"/auth/v1/user"_s, {}, version).status;
        };
        QCOMPARE(m_backend->sendAs(field(a, "access_token"), "POST", u"/auth/v1/logout?scope=local"_s).status, 204);
        QCOMPARE(userOf(a), 403);
        QCOMPARE(userOf(b), 200);
        QCOMPARE(m_backend->sendAs(field(b, "access_token"), "POST", u"/auth/v1/logout?scope=others"_s).status, 204);
        QCOMPARE(userOf(b), 200);
        QCOMPARE(userOf(c), 403);
        // With b the last one left, this shows that a logout without a scope includes the caller's
        // own session.
        QCOMPARE(m_backend->sendAs(field(b, "access_token"), "POST", u"/auth/v1/logout"_s).status, 204);
        QCOMPARE(userOf(b), 403);
        // The refresh token goes with the session; otherwise a logged-out client could get itself
        // a new access token.
        const auto refresh = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=refresh_token"_s, refreshBody(field(b, "refresh_token")), version);
        QCOMPARE(refresh.status, 400);
    }

    void userEndpointRefusesTokensAsTheServiceDoes_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        // Signed with the backend's own secret and otherwise well formed, so only the expiry, 5 s
        // in the past, is wrong.
        const QByteArray expired = signJwt(json{ { "sub", "00000000-0000-0000-0000-000000000001" },
                                               { "role", "authenticated" },
                                               { "exp", QDateTime::currentSecsSinceEpoch() - 5 } },
            LocalbaseFixture::defaultJwtSecret());
        // An empty value means that no Authorization header is sent at all. That is the one case
        // answered with 401; a token that is present but bad gets 403.
        QTest::newRow("none") << QByteArray() << 401 << u"no_authorization"_s;
        QTest::newRow("garbage") << QByteArray("Bearer garbage") << 403 << u"bad_jwt"_s;
        QTest::newRow("expired") << QByteArray("Bearer " + expired) << 403 << u"bad_jwt"_s;
        QTest::newRow("the anon key") << QByteArray("Bearer " + m_backend->anonJwt()) << 403 << u"bad_jwt"_s;
    }

    void userEndpointRefusesTokensAsTheServiceDoes()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);
        QFETCH(QString, code);
        // A copy, so the header added for one row does not reach the next.
        LocalbaseFixture::Headers headers = version;
        if (!authorization.isEmpty())
            headers.append(qMakePair(QByteArray("Authorization"), authorization));
        const auto reply = m_backend->send("GET", u"/auth/v1/user"_s, {}, headers);
        QCOMPARE(reply.status, status);
        QCOMPARE(QString::fromStdString(reply.json().value("code", std::string())), code);
        // The error name is sent in a header as well and must agree with the body.
        QCOMPARE(reply.headers.value("x-sb-error-code"), code.toUtf8());
    }

    void healthAnswersWithTheKey()
    {
        const auto reply = m_backend->send("GET", u"/auth/v1/health"_s);
        QCOMPARE(reply.status, 200);
        // GoTrue is the name of the auth server whose API this endpoint speaks.
        JCOMPARE(reply.json()["name"], "GoTrue");
    }

private:
    std::unique_ptr<LocalbaseFixture> m_backend;
};

QTEST_GUILESS_MAIN(TestLocalbaseAuth)
#include "tst_localbase_auth.moc"
