// claim_next: each job goes to exactly one caller, however many lanes of however many Macs ask at once.

#include "localbase_fixture.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// QCOMPARE cannot show JSON values: compare their text.
#define JCOMPARE(actual, expected)                                                                                     \
    QCOMPARE(QString::fromStdString(nlohmann::ordered_json(actual).dump()),                                            \
        QString::fromStdString(nlohmann::ordered_json(expected).dump()))

namespace {

// One lane: claims until the queue is empty, one request at a time, as the worker's lanes do.
class Lane : public QObject
{
public:
    // The network manager, the backend and the counter are borrowed and must outlive the lane; the
    // token is its own. The lanes of one test share a single counter, which needs no lock because
    // everything runs on one thread.
    Lane(QNetworkAccessManager *http, const LocalbaseFixture &backend, QByteArray token, int *running)
        : m_http(http)
        , m_backend(backend)
        , m_token(std::move(token))
        , m_running(running)
    { }
    // Counts itself before its first request. The test starts its lanes without returning to the
    // event loop in between, so the counter reaches 4 before any reply can lower it.
    void start()
    {
        ++*m_running;
        next();
    }
    // Ids in the order they were claimed. The test adds up the lists of all lanes to find jobs
    // claimed twice or not at all.
    QStringList claimed;
    // The body of a reply that was not as expected. It stays empty while all goes well, and the
    // test reads it once the lanes have stopped.
    QString problem;

private:
    // Posts one claim and returns; the handler below calls next() again when the reply is in. Each
    // round starts from the event loop, so a lane can take hundreds of jobs without the stack
    // growing.
    void next()
    {
        QNetworkRequest request(QUrl(m_backend.url() + u"/rest/v1/rpc/claim_next"_s));
        request.setRawHeader("apikey", m_backend.publishableKey());
        request.setRawHeader("Authorization", "Bearer " + m_token);
        request.setRawHeader("Content-Type", "application/json");
        QNetworkReply *reply = m_http->post(request, R"({"want":"queued","becomes":"working"})");
        // finished also comes after a network error, so a lane does not hang on a failed request.
        // Passing `this` as context drops the handler if the lane is destroyed first.
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            // The reply is still emitting its signal, so it can't be deleted here. deleteLater
            // waits for the event loop, which keeps the reply readable below.
            reply->deleteLater();
            const QByteArray body = reply->readAll();
            // Parsing without exceptions: text that is not JSON gives a discarded value, which the
            // is_array() check then catches.
            const json rows = json::parse(body.toStdString(), nullptr, false);
            // With no HTTP answer at all the attribute is empty and toInt() gives 0, so that case
            // ends up here too.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 || !rows.is_array()) {
                problem = QString::fromUtf8(body);
                // Every way a lane stops must lower the counter exactly once, or the test waits
                // out its full timeout.
                --*m_running;
                return;
            }
            // An empty array with status 200 means nothing is left to claim: the normal end of a
            // lane.
            if (rows.empty()) {
                --*m_running;
                return;
            }
            // Noted, but the lane carries on with the first row, so the queue is still emptied and
            // the test reports the problem afterwards.
            if (rows.size() != 1 || rows[0]["status"] != "working")
                problem = u"unexpected claim: "_s + QString::fromUtf8(body);
            claimed.append(QString::fromStdString(rows[0]["id"].get<std::string>()));
            next();
        });
    }
    QNetworkAccessManager *m_http;
    const LocalbaseFixture &m_backend;
    QByteArray m_token;
    int *m_running;
};

// Each call opens a new session for the user, which is how the test gets two Macs out of one
// account. A failed sign-in gives an empty token.
QByteArray signIn(const LocalbaseFixture &backend, const QString &email)
{
    const json body{ { "email", email.toStdString() }, { "password", "password1" } };
    const auto reply =
        backend.send("POST", u"/auth/v1/token?grant_type=password"_s, QByteArray::fromStdString(body.dump()));
    return QByteArray::fromStdString(reply.json().value("access_token", std::string()));
}

} // namespace

// The tests share one backend and keep apart by user: each signs up its own addresses and sees
// only the jobs of the token it sends.
class TestLocalbaseClaim : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_backend = std::make_unique<LocalbaseFixture>();
        QVERIFY2(m_backend->isReady(), qPrintable(m_backend->error()));
    }

    void cleanupTestCase() { m_backend.reset(); }

    void twoMacsWithTwoLanesClaimEachJobExactlyOnce()
    {
        const auto owner = m_backend->signUp(u"claims@example.com"_s, u"password1"_s);
        const QByteArray phone = QByteArray::fromStdString(owner["access_token"].get<std::string>());
        // A second user's queued jobs must never be claimed by the first user's Macs.
        const auto other = m_backend->signUp(u"other-claims@example.com"_s, u"password1"_s);
        const auto otherJobs = m_backend->sendAs(QByteArray::fromStdString(other["access_token"].get<std::string>()),
            "POST",
            u"/rest/v1/jobs"_s,
            R"([{"transcript":"not yours"},{"transcript":"not yours either"}])");
        QCOMPARE(otherJobs.status, 201);

        // Many more jobs than lanes, so that the four keep asking at the same moment for long
        // enough to collide if claiming allowed it.
        constexpr int jobs = 1000;
        json rows = json::array();
        for (int i = 0; i < jobs; ++i)
            rows.push_back(json{ { "transcript", "job " + std::to_string(i) } });
        const auto inserted =
            m_backend->sendAs(phone, "POST", u"/rest/v1/jobs"_s, QByteArray::fromStdString(rows.dump()));
        QCOMPARE(inserted.status, 201);

        // Two Macs: two sessions of the same user, each with two lanes.
        const QByteArray macs[] = { signIn(*m_backend, u"claims@example.com"_s),
            signIn(*m_backend, u"claims@example.com"_s) };
        // Equal tokens would mean one session shared by all four lanes instead of two Macs.
        QVERIFY(!macs[0].isEmpty() && macs[0] != macs[1]);
        // Declared before the lanes, as is the counter, so both are destroyed after them. One
        // manager is enough: Qt runs several requests to the same host in parallel.
        QNetworkAccessManager http;
        int running = 0;
        std::vector<std::unique_ptr<Lane>> lanes;
        for (const QByteArray &mac : macs)
            for (int lane = 0; lane < 2; ++lane)
                lanes.push_back(std::make_unique<Lane>(&http, *m_backend, mac, &running));
        for (auto &lane : lanes)
            lane->start();
        // Waiting here runs the event loop in which the lanes get their replies. The limit is four
        // minutes.
        QTRY_VERIFY_WITH_TIMEOUT(running == 0, 240000);

        // Both numbers are needed. One job claimed twice gives a total of 1001 with 1000 distinct
        // ids; one job missed gives 999 for both.
        QSet<QString> seen;
        int total = 0;
        for (const auto &lane : lanes) {
            QVERIFY2(lane->problem.isEmpty(), qPrintable(lane->problem));
            QVERIFY2(!lane->claimed.isEmpty(), "every lane got some of the work");
            total += int(lane->claimed.size());
            for (const QString &id : lane->claimed)
                seen.insert(id);
        }
        QCOMPARE(total, jobs);
        QCOMPARE(int(seen.size()), jobs);

        const auto left = m_backend->sendAs(phone, "GET", u"/rest/v1/jobs?select=id&status=eq.queued"_s);
        JCOMPARE(left.json(), json::array());
        // Read with the other user's own token, since the first user's token would not prove that
        // these two jobs are unchanged.
        const auto untouched = m_backend->sendAs(QByteArray::fromStdString(other["access_token"].get<std::string>()),
            "GET",
            u"/rest/v1/jobs?select=status"_s);
        JCOMPARE(untouched.json(), json::parse(R"([{"status":"queued"},{"status":"queued"}])"));
    }

    // The rows are inserted newest first, so taking them in insertion order would give "newer"
    // first and fail. The oldest of the three, from 2025, waits in another status and must not be
    // handed out to a caller who wants "queued".
    void claimTakesTheOldestJobAndOnlyFromTheWantedStatus()
    {
        const auto user = m_backend->signUp(u"order@example.com"_s, u"password1"_s);
        const QByteArray token = QByteArray::fromStdString(user["access_token"].get<std::string>());
        const auto made = m_backend->sendAs(token,
            "POST",
            u"/rest/v1/jobs"_s,
            R"([{"transcript":"newer","created_at":"2026-01-02T00:00:00Z","status":"queued"},
                {"transcript":"older","created_at":"2026-01-01T00:00:00Z","status":"queued"},
                {"transcript":"to send","created_at":"2025-01-01T00:00:00Z","status":"send_requested"}])");
        QCOMPARE(made.status, 201);
        const QByteArray ask = R"({"want":"queued","becomes":"working"})";
        JCOMPARE(m_backend->sendAs(token, "POST", u"/rest/v1/rpc/claim_next"_s, ask).json()[0]["transcript"], "older");
        JCOMPARE(m_backend->sendAs(token, "POST", u"/rest/v1/rpc/claim_next"_s, ask).json()[0]["transcript"], "newer");
        // The third claim finds nothing although the "send_requested" job is still there. The
        // answer is 200 with an empty array, which is what a lane takes as its signal to stop.
        const auto empty = m_backend->sendAs(token, "POST", u"/rest/v1/rpc/claim_next"_s, ask);
        QCOMPARE(empty.status, 200);
        JCOMPARE(empty.json(), json::array());
        const auto send = m_backend->sendAs(
            token, "POST", u"/rest/v1/rpc/claim_next"_s, R"({"want":"send_requested","becomes":"sending"})");
        JCOMPARE(send.json()[0]["status"], "sending");
    }

    // Refused with an error and not with an empty array, which a lane would take for a queue with
    // no work in it.
    void claimWithoutASessionClaimsNothing()
    {
        const auto reply =
            m_backend->send("POST", u"/rest/v1/rpc/claim_next"_s, R"({"want":"queued","becomes":"working"})");
        QCOMPARE(reply.status, 401);
        JCOMPARE(reply.json()["code"], "42501");
    }

private:
    std::unique_ptr<LocalbaseFixture> m_backend;
};

QTEST_GUILESS_MAIN(TestLocalbaseClaim)
#include "tst_localbase_claim.moc"
