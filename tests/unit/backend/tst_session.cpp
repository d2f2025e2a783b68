/*
 * Checks how a Session is read from the JSON of a sign-in reply, when it counts as expired, and
 * how jwtExpiry reads a token. The tokens are built here with a fixed word as signature, so the
 * results depend on the exp in the payload and not on a valid signature.
 */
#include "backend/errors.h"
#include "backend/session.h"

#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// Joins header, payload and signature with dots, the first two in base64url without padding, which
// is the form JWTs use.
static QString jwtWithExp(qint64 exp)
{
    const QByteArray header = QByteArray(R"({"alg":"HS256","typ":"JWT"})")
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const QByteArray payload = QByteArray::fromStdString(json{ { "sub", "u1" }, { "exp", exp } }.dump())
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(header + '.' + payload + ".sig");
}

class TestSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void expiryComesFromTheTokenAndSurvivesTheStoredForm()
    {
        // Both expires_in and expires_at disagree with the token's exp of 2000000000, so the check
        // below shows that the token wins.
        const json reply = { { "access_token", jwtWithExp(2000000000).toStdString() },
            { "token_type", "bearer" },
            { "expires_in", 3600 },
            { "expires_at", 1 },
            { "refresh_token", "r1" },
            { "user", { { "id", "u1" }, { "email", "a@b.c" } } } };
        const auto s = Session::fromJson(reply);
        QVERIFY(s);
        QCOMPARE(s->expiresAt, 2000000000);
        QCOMPARE(s->userId(), u"u1"_s);
        QCOMPARE(s->email(), u"a@b.c"_s);
        // The stored text must itself be a reply that fromJson accepts, with nothing lost on the
        // way.
        const auto again = Session::fromJson(json::parse(s->toText().toStdString()));
        QVERIFY(again);
        QCOMPARE(*again, *s);
    }

    void expiredWithinTheMargin()
    {
        using namespace std::chrono;
        Session s;
        const auto now = system_clock::time_point(seconds(1000));
        // At 1000 s, 1029 leaves 29 s and 1031 leaves 31 s, so the default margin lies between
        // them. The explicit margin of 60 s covers the 31 s as well.
        s.expiresAt = 1029;
        QVERIFY(s.isExpired(now));
        s.expiresAt = 1031;
        QVERIFY(!s.isExpired(now));
        QVERIFY(s.isExpired(now, seconds(60)));
        s.expiresAt = 0; // unknown
        QVERIFY(!s.isExpired(now));
    }

    void malformedReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("throws");
        // Without an access token the result is empty, but a reply that has one and is broken
        // elsewhere throws AuthError.
        QTest::newRow("no access token: no session") << QByteArray(R"({"user":{"id":"u"}})") << false;
        QTest::newRow("token type missing") << QByteArray(R"({"access_token":"x","user":{"id":"u"}})") << true;
        QTest::newRow("user without id") << QByteArray(R"({"access_token":"x","token_type":"bearer","user":{}})")
                                         << true;
        QTest::newRow("access token a number")
            << QByteArray(R"({"access_token":1,"token_type":"bearer","user":{"id":"u"}})") << true;
    }
    void malformedReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, throws);
        const json j = json::parse(reply.toStdString());
        if (throws)
            QVERIFY_THROWS_EXCEPTION(AuthError, Session::fromJson(j));
        else
            QVERIFY(!Session::fromJson(j));
    }

    void jwtExpiryOfNonTokens()
    {
        QVERIFY(!jwtExpiry(u"sb_publishable_x"_s));
        // Three parts as in a token, but the middle one does not decode to a payload with an exp.
        QVERIFY(!jwtExpiry(u"a.!!!.c"_s));
        QCOMPARE(jwtExpiry(jwtWithExp(42)), 42);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
