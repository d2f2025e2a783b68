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

// Exercises the function endpoints over HTTP through one LocalbaseFixture, with a libpq connection
// to the same database for what the replies do not show. One signed-up user plays the phone for
// the whole suite: it asks for a pairing code, a Mac trades the code for a key and a session, and
// the key later signs that Mac in again. The slots share the database, so the rows and paired Macs
// of one remain for the next, and the checks have to allow for that.
QByteArray field(const json &j, const char *name)
{
    return QByteArray::fromStdString(j.value(name, std::string()));
}

// Built as JSON and not by joining strings, so quotes and backslashes in the value are escaped.
QByteArray body(const char *name, const QByteArray &value)
{
    return QByteArray::fromStdString(json{ { name, value.toStdString() } }.dump());
}

// A Mac's request: `name` and the install it names.
QByteArray macBody(const char *name, const QByteArray &value, const QByteArray &install)
{
    return QByteArray::fromStdString(json{ { name, value.toStdString() }, { "install", install.toStdString() } }.dump());
}

} // namespace

// Slots that need a Mac pair their own through pairAMac, so they do not depend on the keys or
// codes of another slot.
class TestLocalbaseFunctions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
        // PQconnectdb returns a connection object even when connecting fails, so the status has to
        // be checked separately.
        m_db = PQconnectdb(m_backend->databaseUrl().toUtf8().constData());
        QVERIFY2(PQstatus(m_db) == CONNECTION_OK, PQerrorMessage(m_db));
        m_phone = m_backend->signUp(u"owner@example.com"_s, u"password1"_s);
    }

    // The connection is closed before the backend that serves it goes away. PQfinish accepts null,
    // which is what m_db holds if the setup stopped early.
    void cleanupTestCase()
    {
        PQfinish(m_db);
        m_backend.reset();
    }

    void aPairingCodeWorksOnceWhateverItsCase()
    {
        const auto started = m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(started.status, 200);
        const QString code = QString::fromStdString(started.json()["code"].get<std::string>());
        // The alphabet leaves out I, L, O, 0 and 1, which are easily confused when a code is read
        // from one screen and typed on another.
        QVERIFY2(
            QRegularExpression(u"^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$"_s).match(code).hasMatch(), qPrintable(code));
        QVERIFY(started.json()["expires_at"].is_string());

        // Sent in lower case, though the code was issued in upper case.
        const auto finished = m_backend->send(
            "POST", u"/functions/v1/pair-finish"_s, macBody("code", code.toLower().toUtf8(), "install-case"));
        QCOMPARE(finished.status, 200);
        QCOMPARE(field(finished.json(), "macKey").size(), 64);
        // The Mac gets a session of the same user who asked for the code, not an account of its
        // own.
        JCOMPARE(finished.json()["session"]["user"]["id"], m_phone["user"]["id"]);
        QVERIFY(!finished.json().contains("tokenHash"));

        // The second attempt uses the original upper-case form, so a code spent in one case must
        // count as spent in the other.
        const auto again =
            m_backend->send("POST", u"/functions/v1/pair-finish"_s, macBody("code", code.toUtf8(), "install-case"));
        QCOMPARE(again.status, 400);
        QVERIFY(again.json()["error"].get<std::string>().find("already been used") != std::string::npos);
    }

    void aPairingCodeThatIsUnknownOrExpiredIsRefusedWithASentence_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("words");
        QTest::newRow("empty") << QByteArray(R"({"code":"","install":"i"})") << u"not right"_s;
        QTest::newRow("no code") << QByteArray(R"({"install":"i"})") << u"not right"_s;
        QTest::newRow("not text") << QByteArray(R"({"code":12345678,"install":"i"})") << u"not right"_s;
        // The quote in the code would end an SQL string. The text must be treated as one more
        // unknown code and get the same answer.
        QTest::newRow("hostile") << QByteArray(
            "{\"code\":\"x'); delete from parlevo.pairing_codes; --\",\"install\":\"i\"}")
                                 << u"not right"_s;
        // An empty request marks this row: its code has to exist before it can expire, so the slot
        // issues one and builds the request itself.
        QTest::newRow("expired") << QByteArray() << u"expired"_s;
    }

    void aPairingCodeThatIsUnknownOrExpiredIsRefusedWithASentence()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, words);
        if (request.isEmpty()) {
            const QByteArray code =
                field(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s).json(), "code");
            // Moves the expiry one second into the past instead of waiting for the code to run
            // out.
            sql("update parlevo.pairing_codes set expires_at = now() - interval '1 second' where code = '" + code
                + "'");
            request = macBody("code", code, "i");
        }
        const auto reply = m_backend->send("POST", u"/functions/v1/pair-finish"_s, request);
        QCOMPARE(reply.status, 400);
        QVERIFY2(
            QString::fromStdString(reply.json()["error"].get<std::string>()).contains(words), reply.body.constData());
        // `error` is the sole member: a refusal carries the sentence and nothing else.
        JCOMPARE(reply.json().size(), 1u);
    }

    void pairStartNeedsASession()
    {
        // `send` carries no user token, unlike `sendAs`, so the request arrives without a session.
        const auto reply = m_backend->send("POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(reply.status, 401);
        QVERIFY(reply.json()["error"].is_string());
    }

    void macKeysAreHashedAndWithdrawingOneLeavesTheOthers()
    {
        const auto [mac1Key, mac1] = pairAMac();
        const auto [mac2Key, mac2] = pairAMac();
        QVERIFY(mac1Key != mac2Key);
        // Joins the hashes of all stored keys, including those from other slots, which is why the
        // checks below search the text instead of comparing it.
        const QByteArray stored = sql("select string_agg(key_hash, ',') from parlevo.mac_keys");
        QVERIFY(!stored.contains(mac1Key));
        // What is stored is the SHA-256 of the key's text in hex, so a key can be looked up by
        // hashing it but not read back from the table.
        QVERIFY(stored.contains(QCryptographicHash::hash(mac1Key, QCryptographicHash::Sha256).toHex()));

        // Mac 1 signs in again with its key: the new session holds the key, also after a refresh.
        const auto signin =
            m_backend->send("POST", u"/functions/v1/mac-signin"_s, macBody("macKey", mac1Key, install(mac1Key)));
        QCOMPARE(signin.status, 200);
        const json again = signin.json()["session"];
        // The key is withdrawn with the token from this refresh, which shows that the link between
        // session and key survives a refresh.
        const auto refreshed = m_backend->send(
            "POST", u"/auth/v1/token?grant_type=refresh_token"_s, body("refresh_token", field(again, "refresh_token")));
        QCOMPARE(refreshed.status, 200);
        const auto withdrawn =
            m_backend->sendAs(field(refreshed.json(), "access_token"), "DELETE", u"/functions/v1/mac-key"_s);
        QCOMPARE(withdrawn.status, 200);
        // Counts keys, not sessions: Mac 1 has two sessions by now, one from pairing and one from
        // signing in, and the answer is still 1.
        JCOMPARE(withdrawn.json()["withdrawn"], 1);

        const auto signIn = [&](const QByteArray &key) {
            return m_backend->send("POST", u"/functions/v1/mac-signin"_s, macBody("macKey", key, install(key))).status;
        };
        // A withdrawn key gets the same 404 as one that never existed, while the other Mac of the
        // same user still signs in.
        QCOMPARE(signIn(mac1Key), 404);
        QCOMPARE(signIn(mac2Key), 200);
        QCOMPARE(signIn("unknown"), 404);
        QCOMPARE(m_backend->send("DELETE", u"/functions/v1/mac-key"_s).status, 401);
        // Every session the key began has ended with it, the one it began at pairing too.
        const auto ended = m_backend->sendAs(field(mac1, "access_token"), "POST", u"/functions/v1/pair-start"_s);
        QCOMPARE(ended.status, 401);
        JCOMPARE(ended.json()["code"], "PT401");

        // Mac 2's key is live: its session cannot swap it for another.
        QCOMPARE(m_backend->sendAs(field(mac2, "access_token"), "POST", u"/functions/v1/mac-key"_s).status, 403);
        const auto gone = m_backend->sendAs(field(mac2, "access_token"), "DELETE", u"/functions/v1/mac-key"_s);
        JCOMPARE(gone.json()["withdrawn"], 1);
        QCOMPARE(signIn(mac2Key), 404);
    }

    void notifyRecordsOnlyTheCallersJobs()
    {
        // The Prefer header makes the insert return the new row, in an array, and the id is taken
        // from its first element.
        const auto job = m_backend->sendAs(phoneToken(),
            "POST",
            u"/rest/v1/jobs"_s,
            R"({"transcript":"tell me"})",
            { { "Prefer", "return=representation" } });
        const QByteArray jobId = field(job.json()[0], "id");
        const auto other = m_backend->signUp(u"stranger@example.com"_s, u"password1"_s);
        // A stranger gets 404, as for a job that does not exist, so the answer does not reveal
        // that the id is in use.
        QCOMPARE(
            m_backend->sendAs(field(other, "access_token"), "POST", u"/functions/v1/notify"_s, body("jobId", jobId))
                .status,
            404);
        QCOMPARE(m_backend->send("POST", u"/functions/v1/notify"_s, body("jobId", jobId)).status, 401);
        QCOMPARE(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/notify"_s, "{not json").status, 400);
        // None of the three refusals above may leave a row behind. The count covers the whole
        // table, so it holds only while no earlier slot sends a notification that succeeds.
        QCOMPARE(sql("select count(*) from public.phone_notifications"), QByteArray("0"));
        const auto ok = m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/notify"_s, body("jobId", jobId));
        QCOMPARE(ok.status, 200);
        // The two columns are joined into one text because sql returns a single value.
        QCOMPARE(sql("select job_id || ' ' || status from public.phone_notifications"), jobId + " queued");
    }

    void aRestartRequestReachesEachMacOnce()
    {
        // Both Macs are paired before the phone asks, so the one request is meant for each of
        // them.
        const auto [keyA, macA] = pairAMac();
        const auto [keyB, macB] = pairAMac();
        const auto ask = [&](const QByteArray &key) {
            // As the watchdog asks: the publishable key only, the body written without spaces.
            return m_backend->send("POST", u"/functions/v1/mac-command"_s, "{\"macKey\":\"" + key + "\"}").body;
        };
        // The bodies are compared as exact text, so a changed space or an added member fails the
        // test.
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":false})"));
        QCOMPARE(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/mac-restart"_s).status, 200);
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":true})"));
        // Reading the request uses it up for this Mac. Mac B, which has not asked yet, still gets
        // its own `true` below.
        QCOMPARE(ask(keyA), QByteArray(R"({"restart":false})"));
        QCOMPARE(ask(keyB), QByteArray(R"({"restart":true})"));
        QCOMPARE(ask(keyB), QByteArray(R"({"restart":false})"));
        // An unknown key gets a plain `false` and not an error.
        QCOMPARE(ask("unknown"), QByteArray(R"({"restart":false})"));
        QCOMPARE(m_backend->send("POST", u"/functions/v1/mac-restart"_s).status, 401);
        Q_UNUSED(macA);
        Q_UNUSED(macB);
    }

    void unknownFunctionsAndMethodsAreRefused()
    {
        QCOMPARE(m_backend->send("POST", u"/functions/v1/nothing"_s).status, 404);
        QCOMPARE(m_backend->send("GET", u"/functions/v1/pair-finish"_s).status, 405);
        // The wrong key is answered with 401, not with the 400 that a request without a code would
        // otherwise get.
        QCOMPARE(m_backend->send("POST", u"/functions/v1/pair-finish"_s, {}, { { "apikey", "wrong" } }).status, 401);
    }

private:
    // The token comes from the sign-up in initTestCase and serves all slots, so no slot may end
    // the phone's session. `field` gives an empty token if the sign-up reply has none.
    QByteArray phoneToken() const { return field(m_phone, "access_token"); }

    // The install a Mac paired by pairAMac names: one per key.
    static QByteArray install(const QByteArray &key) { return "install-" + key.left(8); }

    // Pairs a new Mac with the phone's user: its key and its session.
    std::pair<QByteArray, json> pairAMac()
    {
        const QByteArray code =
            field(m_backend->sendAs(phoneToken(), "POST", u"/functions/v1/pair-start"_s).json(), "code");
        // Made from the code, which differs for each pairing, so that the update below changes
        // this pairing's key and no other.
        const QByteArray own = "install-pairing-" + code;
        const json finished =
            m_backend->send("POST", u"/functions/v1/pair-finish"_s, macBody("code", code, own)).json();
        // The key is known only after pairing, so an install name derived from it has to be put
        // into the table afterwards.
        const QByteArray key = field(finished, "macKey");
        // The key names the install it was paired for; the tests sign in again under a name of the key.
        sql("update parlevo.mac_keys set install = '" + install(key) + "' where install = '" + own + "'");
        return { key, finished["session"] };
    }

    // Gives the first column of the first row as text. The result is empty for a statement without
    // rows, for a null value and for a failed statement, which also prints a warning, so a check
    // that expects empty text cannot tell these apart.
    QByteArray sql(const QByteArray &statement)
    {
        PGresult *result = PQexec(m_db, statement.constData());
        const bool failed = PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK;
        if (failed)
            qWarning("%s", PQresultErrorMessage(result));
        // PQclear frees the memory that PQgetvalue points into, so the value is copied into a
        // QByteArray first.
        const QByteArray value = !failed && PQntuples(result) ? QByteArray(PQgetvalue(result, 0, 0)) : QByteArray();
        PQclear(result);
        return value;
    }

    std::unique_ptr<LocalbaseFixture> m_backend;
    PGconn *m_db = nullptr;
    // The whole sign-up reply: the access token for the phone's requests, and the user id that a
    // paired Mac's session must match.
    json m_phone;
};

QTEST_GUILESS_MAIN(TestLocalbaseFunctions)
#include "tst_localbase_functions.moc"
