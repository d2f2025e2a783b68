// The functions the phone and the Mac call: pairing, Mac keys tied to the sessions that hold them,
// notifications and restart requests.

#include "localbase_fixture.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

#include <libpq-fe.h>
#include <memory>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// QCOMPARE cannot show JSON values: compare their text.
#define JCOMPARE(actual, expected)                                                                                     \
    QCOMPARE(QString::fromStdString(nlohmann::ordered_json(actual).dump()),                                            \
        QString::fromStdString(nlohmann::ordered_json(expected).dump()))

namespace {

// Gives an empty value when the name is missing, as in an error reply, so the caller's next status
// or size check fails instead of this call.
QByteArray field(const json &j, const char *name)
{
    return QByteArray::fromStdString(j.value(name, std::string()));
}

// A JSON object with one text member, such as {"macKey":"..."}: the shape most of these endpoints
// take. Requests that must be malformed are written out by hand instead.
QByteArray body(const char *name, const QByteArray &value)
{
    return QByteArray::fromStdString(json{ { name, value.toStdString() } }.dump());
}

} // namespace

// All tests act for one phone user, signed up once, and pair Macs to that user as they need them.
// They share the backend and its tables, so rows from earlier tests remain. Besides HTTP there is
// a direct database connection, used to look at stored rows and to age a pairing code.
class TestLocalbaseFunctions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
        m_db = PQconnectdb(m_backend->databaseUrl().toUtf8().constData());
        // PQconnectdb hands back a connection object even when connecting fails, so the status has
        // to be asked for.
        QVERIFY2(PQstatus(m_db) == CONNECTION_OK, PQerrorMessage(m_db));
        m_phone = m_backend->signUp(u"owner@example.com"_s, u"password1"_s);
    }

    void cleanupTestCase()
    {
        // Closes the connection while the backend is still up. It is harmless if initTestCase
        // stopped before connecting, because PQfinish accepts a null pointer.
        PQfinish(m_db);
        m_backend.reset();
    }

    // The code is redeemed in lower case first and then tried again as it was issued. The second
    // attempt must fail as already used, which also shows that both spellings mean the same code.
    void aPairingCodeWorksOnceWhateverItsCase()
    {
        const auto started = m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(started.status, 200);
        const QString code = QString::fromStdString(started.json()["code"].get<std::string>());
        // Two groups of four, as in ABCD-2345. The characters I, L, O, 0 and 1 do not occur, since
        // they are easily mistaken for one another when a code is copied by hand.
        QVERIFY2(
            QRegularExpression(u"^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$"_s).match(code).hasMatch(), qPrintable(code));
        QVERIFY(started.json()["expires_at"].is_string());

        const auto finished =
            m_backend->send("POST", u"/functions/v1/pair-finish"_s, body("code", code.toLower().toUtf8()));
        QCOMPARE(finished.status, 200);
        QCOMPARE(field(finished.json(), "macKey").size(), 64);
        // Pairing does not return a session itself but a one-time token hash, which the auth
        // endpoint turns into one.
        const auto session = verify(field(finished.json(), "tokenHash"));
        // The Mac signs in as the phone's user, not as a user of its own.
        JCOMPARE(session["user"]["id"], m_phone["user"]["id"]);

        const auto again = m_backend->send("POST", u"/functions/v1/pair-finish"_s, body("code", code.toUtf8()));
        QCOMPARE(again.status, 400);
        QVERIFY(again.json()["error"].get<std::string>().find("already been used") != std::string::npos);
    }

    // `words` is a piece of the sentence expected in the error, so the rest of the wording may
    // change without breaking the test.
    void aPairingCodeThatIsUnknownOrExpiredIsRefusedWithASentence_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("words");
        QTest::newRow("empty") << QByteArray(R"({"code":""})") << u"not right"_s;
        QTest::newRow("no code") << QByteArray("{}") << u"not right"_s;
        QTest::newRow("not text") << QByteArray(R"({"code":12345678})") << u"not right"_s;
        // The quote would end an SQL string if the code were pasted into a statement. It has to be
        // answered like any other wrong code.
        QTest::newRow("hostile") << QByteArray("{\"code\":\"x'); delete from parlevo.pairing_codes; --\"}")
                                 << u"not right"_s;
        // An empty request tells the test to make a code of its own and let it expire, which can't
        // be written down as fixed text.
        QTest::newRow("expired") << QByteArray() << u"expired"_s;
    }

    void aPairingCodeThatIsUnknownOrExpiredIsRefusedWithASentence()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, words);
        if (request.isEmpty()) {
            const QByteArray code =
                field(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s).json(), "code");
            // Moves the expiry into the past instead of waiting for it. If the update matched no
            // row, the code would still be good and the status check below would fail.
            sql("update parlevo.pairing_codes set expires_at = now() - interval '1 second' where code = '" + code
                + "'");
            request = body("code", code);
        }
        const auto reply = m_backend->send("POST", u"/functions/v1/pair-finish"_s, request);
        QCOMPARE(reply.status, 400);
        QVERIFY2(
            QString::fromStdString(reply.json()["error"].get<std::string>()).contains(words), reply.body.constData());
        // The reply holds the error and nothing else.
        JCOMPARE(reply.json().size(), 1u);
    }

    void pairStartNeedsASession()
    {
        const auto reply = m_backend->send("POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json()["error"].is_string());
    }

    // Follows two Macs of the same user. The first signs in again by key, refreshes and withdraws
    // its key; the second replaces its key and withdraws the new one. After each step mac-signin
    // shows which keys still work: 200 for a live key, 404 for one that is gone.
    void macKeysAreHashedAndWithdrawingOneLeavesTheOthers()
    {
        const auto [mac1Key, mac1] = pairAMac();
        const auto [mac2Key, mac2] = pairAMac();
        QVERIFY(mac1Key != mac2Key);
        // Joins the hashes of all keys into one text, including those left by earlier tests, so
        // that two contains() checks cover the whole table.
        const QByteArray stored = sql("select string_agg(key_hash, ',') from parlevo.mac_keys");
        QVERIFY(!stored.contains(mac1Key));
        // The table keeps the SHA-256 of the key in lower-case hex, so a key can be recognised but
        // not read back.
        QVERIFY(stored.contains(QCryptographicHash::hash(mac1Key, QCryptographicHash::Sha256).toHex()));

        // Mac 1 signs in again with its key and proves it; the new session holds the key, also after a
        // refresh.
        const auto signin = m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac1Key));
        QCOMPARE(signin.status, 200);
        const json again = verify(field(signin.json(), "tokenHash"));
        // Signing in with the key does not by itself show here which session holds it; the Mac
        // sends the key once more from the new session to tie the two together.
        const auto linked = m_backend->sendAs(
            field(again, "access_token"), "POST", u"/functions/v1/mac-link"_s, body("macKey", mac1Key));
        QCOMPARE(linked.status, 200);
        const auto refreshed = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=refresh_token"_s, body("refresh_token", field(again, "refresh_token")));
        QCOMPARE(refreshed.status, 200);
        // Sent with the token from the refresh and without naming a key. The count of 1 shows that
        // the key is found through the session and stays tied to it across a refresh.
        const auto withdrawn =
            m_backend->sendAs(field(refreshed.json(), "access_token"), "DELETE", u"/functions/v1/mac-key"_s);
        QCOMPARE(withdrawn.status, 200);
        JCOMPARE(withdrawn.json()["withdrawn"], 1);

        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac1Key)).status, 404);
        // Mac 2 belongs to the same user and must be unaffected.
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac2Key)).status, 200);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", "unknown")).status, 404);
        QCOMPARE(m_backend->send("DELETE", u"/functions/v1/mac-key"_s).status, 401);
        Q_UNUSED(mac1);

        // Mac 2 asks for a new key: it replaces the one its session held.
        const auto issued = m_backend->sendAs(field(mac2, "access_token"), "POST", u"/functions/v1/mac-key"_s);
        QCOMPARE(issued.status, 200);
        const QByteArray mac2New = field(issued.json(), "macKey");
        QCOMPARE(mac2New.size(), 64);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac2New)).status, 200);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac2Key)).status, 404);
        const auto gone = m_backend->sendAs(field(mac2, "access_token"), "DELETE", u"/functions/v1/mac-key"_s);
        // One and not two: the earlier key was replaced when the new one was issued, so the
        // session holds a single key.
        JCOMPARE(gone.json()["withdrawn"], 1);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-signin"_s, body("macKey", mac2New)).status, 404);
    }

    void notifyRecordsOnlyTheCallersJobs()
    {
        // The Prefer header makes the insert answer with the new row; the test needs its id.
        const auto job = m_backend->sendAs(phoneToken(),
            "POST",
            u"/rest/v1/jobs"_s,
            R"({"transcript":"tell me"})",
            { { "Prefer", "return=representation" } });
        const QByteArray jobId = field(job.json()[0], "id");
        const auto other = m_backend->signUp(u"stranger@example.com"_s, u"password1"_s);
        QCOMPARE(
            m_backend->sendAs(field(other, "access_token"), "POST", u"/functions/v1/notify"_s, body("jobId", jobId))
                .status,
            404);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/notify"_s, body("jobId", jobId)).status, 401);
        QCOMPARE(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/notify"_s, "{not json").status, 400);
        // The three refused calls above must not have left a row behind. This also relies on no
        // earlier test having sent a notification.
        QCOMPARE(sql("select count(*) from public.phone_notifications"), QByteArray("0"));
        const auto ok = m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/notify"_s, body("jobId", jobId));
        QCOMPARE(ok.status, 200);
        QCOMPARE(sql("select job_id || ' ' || status from public.phone_notifications"), jobId + " queued");
    }

    // A single request from the phone is kept for each Mac separately. Asking uses it up for the
    // Mac that asks: A sees true and then false, and B still sees its own true afterwards.
    void aRestartRequestReachesEachMacOnce()
    {
        const auto [keyA, macA] = pairAMac();
        const auto [keyB, macB] = pairAMac();
        // Returns the raw bytes, because the checks compare the exact text of the answer, spacing
        // included.
        const auto ask = [&](const QByteArray &key) {
            // As the watchdog asks: the publishable key only, the body written without spaces.
            return m_backend->send("POST", u"/functions/v1/mac-command"_s, "{\"macKey\":\"" + key + "\"}").body;
        };
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":false})"));
        QCOMPARE(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/mac-restart"_s).status, 200);
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":true})"));
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":false})"));
        QCOMPARE(ask(keyB), QByteArray(R"({"restart":true})"));
        QCOMPARE(ask(keyB), QByteArray(R"({"restart":false})"));
        // An unknown key gets the ordinary "no restart" answer and not an error.
        QCOMPARE(ask("unknown"), QByteArray(R"({"restart":false})"));
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-restart"_s).status, 401);
        Q_UNUSED(macA);
        Q_UNUSED(macB);
    }

    // Three different refusals: 404 for a name that does not exist, 405 for a known function
    // called with the wrong method, and 401 for a wrong API key.
    void unknownFunctionsAndMethodsAreRefused()
    {
        QCOMPARE(m_backend->send("POST", u"/functions/v1/nothing"_s).status, 404);
        QCOMPARE(m_backend->send("GET", u"/functions/v1/pair-finish"_s).status, 405);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/pair-finish"_s, {}, { { "apikey", "wrong" } }).status, 401);
    }

private:
    QByteArray phoneToken() const { return field(m_phone, "access_token"); }

    // Trades a token hash for a session. The hash works once, so call this once for each. QVERIFY
    // can't be used in a function that returns a value, so a failure only leaves a warning; the
    // caller then finds no access token in the returned error body.
    json verify(const QByteArray &tokenHash)
    {
        const auto reply = m_backend->send("POST",
            u"/auth/v1/verify"_s,
            QByteArray::fromStdString(
                json{ { "type", "magiclink" }, { "token_hash", tokenHash.toStdString() } }.dump()));
        if (reply.status != 200)
            qWarning("verify failed: %s", reply.body.constData());
        return reply.json();
    }

    // Pairs a new Mac with the phone's user: its key and its session.
    std::pair<QByteArray, json> pairAMac()
    {
        // The steps depend on each other: the phone's session gets a code, the code gives a key
        // and a token hash, and the hash gives the Mac its session.
        const QByteArray code =
            field(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s).json(), "code");
        const json finished = m_backend->send("POST", u"/functions/v1/pair-finish"_s, body("code", code)).json();
        const json session = verify(field(finished, "tokenHash"));
        // As the app does: the new session proves which key it belongs to.
        const auto linked = m_backend->sendAs(field(session, "access_token"),
            "POST",
            u"/functions/v1/mac-link"_s,
            body("tokenHash", field(finished, "tokenHash")));
        if (linked.status != 200)
            qWarning("mac-link failed: %s", linked.body.constData());
        return { field(finished, "macKey"), session };
    }

    // Runs one statement and returns the first column of the first row as text. A failure, a
    // result without rows and an SQL null all come back empty, so a statement with several rows
    // has to combine them itself, as string_agg does above.
    QByteArray sql(const QByteArray &statement)
    {
        PGresult *result = PQexec(m_db, statement.constData());
        // A select reports PGRES_TUPLES_OK and an update PGRES_COMMAND_OK; both count as success.
        const bool failed = PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK;
        if (failed)
            qWarning("%s", PQresultErrorMessage(result));
        // Copies the value, since PQgetvalue points into the result that PQclear frees on the next
        // line.
        const QByteArray value = !failed && PQntuples(result) ? QByteArray(PQgetvalue(result, 0, 0)) : QByteArray();
        PQclear(result);
        return value;
    }

    std::unique_ptr<LocalbaseFixture> m_backend;
    // Null until initTestCase has connected, which cleanupTestCase can cope with.
    PGconn *m_db = nullptr;
    // The reply to the phone user's sign-up: the source of the token for phone calls and of the
    // user id that pairing is checked against.
    json m_phone;
};

QTEST_GUILESS_MAIN(TestLocalbaseFunctions)
#include "tst_localbase_functions.moc"
