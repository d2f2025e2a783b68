/*
 * Checks each Api call by its effect: the call goes through the process-wide client, and most
 * results are read back from the tables through a second client signed in as the same user. One
 * local backend and one new user, both set up in initTestCase, serve the whole class. Qt Test runs
 * the slots in the order they are declared, and rows stay in the tables from one slot to the next.
 * The senders tests therefore empty their table first, while the check-in test counts on being the
 * only one that writes its tables.
 */
#include "../backend/localbase_process.h"
#include "await.h"
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "data/api.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// Every Api operation as a real user through row-level security, and the live senders list following
// another client's changes. The Mac's client is the process's client; the "phone" is a second client
// signed in as the same user.
class TestApi : public QObject
{
    Q_OBJECT
private:
    LocalbaseProcess m_lb;
    // 5 s once the test time scale (0.05) is applied: room for a loaded machine.
    TimeoutClient m_http{ std::chrono::seconds(100) };
    // Both clients hold a pointer to m_http and talk to m_lb, so they are declared after them:
    // members are destroyed in reverse order, which ends the clients first.
    std::unique_ptr<SupabaseClient> m_mac;
    std::unique_ptr<SupabaseClient> m_phone;

    static QStringList names(const QList<Sender> &senders)
    {
        QStringList out;
        for (const auto &s : senders)
            out << s.name;
        return out;
    }
    // The newest list emitted. The spy must hold at least one emission, so wait for the first
    // before calling this.
    static QList<Sender> listOf(const QSignalSpy &spy) { return spy.last().first().value<QList<Sender>>(); }
    // Reads the table with no filter, so row-level security alone decides which rows come back.
    json phoneRows(const QString &table)
    {
        Query q = m_phone->from(table).select();
        return *awaitFor(q.execute());
    }
    void clearSenders()
    {
        for (const auto &row : phoneRows(u"senders"_s)) {
            Query q = m_phone->from(u"senders"_s).remove().eq(u"id"_s, row["id"]);
            awaitFor(q.execute());
        }
    }
    QString phoneInsertsSender(const QString &name, json position)
    {
        json row = { { "address", (name.toLower() + u"@example.com"_s).toStdString() },
            { "name", name.toStdString() },
            { "position", position } };
        Query q = m_phone->from(u"senders"_s).insert(row).select(u"id"_s);
        const json rows = *awaitFor(q.execute());
        return QString::fromStdString(rows[0]["id"].get<std::string>());
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<AuthEvent>();
        QVERIFY(m_lb.start());
        m_mac = std::make_unique<SupabaseClient>(m_lb.url(), m_lb.publishableKey(), &m_http, u"parlevo.test.api.mac"_s);
        m_phone =
            std::make_unique<SupabaseClient>(m_lb.url(), m_lb.publishableKey(), &m_http, u"parlevo.test.api.phone"_s);
        // The Secret Service keeps items between runs: start without a stored session.
        m_mac->sessionStore()->remove();
        m_phone->sessionStore()->remove();
        awaitFor(m_mac->initialise());
        awaitFor(m_phone->initialise());
        // The time in milliseconds gives every run its own user, so the sign-up meets no existing
        // account and the user starts without rows. The phone can only sign in once this sign-up
        // is done.
        const QString email = u"api.%1@example.com"_s.arg(QDateTime::currentMSecsSinceEpoch());
        QVERIFY(awaitFor(m_mac->auth()->signUp(email, u"password-123"_s)));
        QVERIFY(awaitFor(m_phone->auth()->signInWithPassword(email, u"password-123"_s)));
        SupabaseClient::setInstance(m_mac.get());
    }
    // Runs before every test. It is needed after the offline test, which leaves the instance
    // pointing at a client that is destroyed when that test returns.
    void init() { SupabaseClient::setInstance(m_mac.get()); }

    // The phone's row is one per name; two installs of that name keep one row each beside it.
    void macCheckInUpsertsOneRowPerMacAndOnePerInstall()
    {
        // Three check-ins under one name leave two installs and one row in macs. The last repeats
        // install-a with both flags turned round; as the first two passed true for Claude, the
        // false found below can only come from the third.
        QVERIFY(awaitFor(Api::macCheckIn(true, false, u"Studio Mac"_s, u"install-a"_s)));
        QVERIFY(awaitFor(Api::macCheckIn(true, true, u"Studio Mac"_s, u"install-b"_s)));
        QVERIFY(awaitFor(Api::macCheckIn(false, true, u"Studio Mac"_s, u"install-a"_s)));
        const json installs = phoneRows(u"mac_installs"_s);
        QCOMPARE(installs.size(), 2u);
        for (const auto &row : installs)
            QVERIFY2(row["name"] == "Studio Mac" && row["last_seen"].is_string(), row.dump().c_str());
        const json rows = phoneRows(u"macs"_s);
        QCOMPARE(rows.size(), 1u);
        // No check-in passed a user id, yet the row must carry the signed-in user's.
        QCOMPARE(QString::fromStdString(rows[0]["user_id"].get<std::string>()), *Api::userId());
        QVERIFY(rows[0]["claude_ok"] == false);
        QVERIFY(rows[0]["mail_ok"] == true);
        QVERIFY(
            QDateTime::fromString(QString::fromStdString(rows[0]["last_seen"].get<std::string>()), Qt::ISODateWithMs)
                .secsTo(QDateTime::currentDateTimeUtc())
            < 60);
    }

    void updateJobWritesTheGivenColumnsOfThatJob()
    {
        json job = { { "transcript", "Email Sam" } };
        // Two identical jobs, so that an update reaching more than the given id would show on the
        // second.
        Query insert = m_phone->from(u"jobs"_s).insert(json::array({ job, job })).select(u"id"_s);
        const json ids = *awaitFor(insert.execute());
        const QString id = QString::fromStdString(ids[0]["id"].get<std::string>());
        // The number is too large for a 32-bit int. It goes in as a JSON number and must come out
        // of Job::fromRow as text.
        json changes = {
            { "status", "working" }, { "progress", "Reading mail" }, { "draft_to", json::array({ 447700900123LL }) }
        };
        QVERIFY(awaitFor(Api::updateJob(id, changes)));
        for (const auto &row : phoneRows(u"jobs"_s)) {
            const Job j = Job::fromRow(row);
            if (j.id == id) {
                QCOMPARE(j.status, u"working"_s);
                QCOMPARE(j.progress, u"Reading mail"_s);
                QCOMPARE(j.draftTo, QStringList{ u"447700900123"_s });
            } else {
                QCOMPARE(j.status, u"queued"_s);
            }
        }
    }

    void notifyNeverFailsForBackendReasons()
    {
        QVERIFY(awaitFor(Api::notify(u"00000000-0000-0000-0000-000000000000"_s)));
        // Offline: nothing listens on this port.
        QTcpServer probe;
        // Listening without a port number takes any free one. The port has to be read before
        // close(), after which serverPort() returns 0.
        probe.listen(QHostAddress::LocalHost);
        const QString deadUrl = u"http://127.0.0.1:%1"_s.arg(probe.serverPort());
        probe.close();
        SupabaseClient offline(deadUrl, m_lb.publishableKey(), &m_http, u"parlevo.test.api.offline"_s);
        SupabaseClient::setInstance(&offline);
        QVERIFY(awaitFor(Api::notify(u"job"_s)));
    }

    void sendersAreOrderedByPositionDescendingNullsLast()
    {
        clearSenders();
        // Inserted out of order, so a list returned in insertion order fails. Postgres puts nulls
        // first in a descending sort unless told otherwise, which would bring None to the front.
        phoneInsertsSender(u"One"_s, 1);
        phoneInsertsSender(u"None"_s, nullptr);
        phoneInsertsSender(u"Three"_s, 3);
        phoneInsertsSender(u"Two"_s, 2);
        const auto senders = awaitFor(Api::sendersOnce());
        QVERIFY(senders);
        QCOMPARE(names(*senders), (QStringList{ u"Three"_s, u"Two"_s, u"One"_s, u"None"_s }));
    }

    void saveSenderTrimsAndInsertsOrUpdatesOnlyThatRow()
    {
        clearSenders();
        const QString other = phoneInsertsSender(u"Other"_s, 5);
        // No id means insert. Position 1 sorts below Other's 5, so the new row is senders[1].
        QVERIFY(awaitFor(
            Api::saveSender(u"  ann@example.com "_s, std::nullopt, u" Ann "_s, 1, u"\nBest,\nAnn  "_s, u" work "_s)));
        auto senders = *awaitFor(Api::sendersOnce());
        QCOMPARE(senders.size(), 2);
        const Sender ann = senders[1];
        QCOMPARE(ann.address, u"ann@example.com"_s);
        QCOMPARE(ann.name, u"Ann"_s);
        // Only the ends are trimmed; the line break inside the sign-off stays.
        QCOMPARE(ann.signOff, u"Best,\nAnn"_s);
        QCOMPARE(ann.useFor, u"work"_s);
        QCOMPARE(ann.position, 1);

        // With an id the same row is changed, even though the address differs: still two rows, and
        // Ann's id is unchanged.
        QVERIFY(awaitFor(Api::saveSender(u"ann@work.example"_s, ann.id, u"Ann Lee"_s, 1, {}, {})));
        senders = *awaitFor(Api::sendersOnce());
        QCOMPARE(senders.size(), 2);
        QCOMPARE(senders[0].id, other);
        QCOMPARE(senders[0].name, u"Other"_s);
        QCOMPARE(senders[1].id, ann.id);
        QCOMPARE(senders[1].display(), u"Ann Lee <ann@work.example>"_s);

        QVERIFY(awaitFor(Api::deleteSender(ann.id)));
        QCOMPARE(names(*awaitFor(Api::sendersOnce())), QStringList{ u"Other"_s });
    }

    void liveSendersFollowAnotherClientWithinASecond()
    {
        clearSenders();
        std::unique_ptr<Live> live(Api::senders());
        // The spies are attached before listen() so that they cannot miss the first emission.
        QSignalSpy data(live.get(), &Live::data);
        QSignalSpy failed(live.get(), &Live::failed);
        live->listen();
        QTRY_VERIFY_WITH_TIMEOUT(data.size() >= 1, 5000);
        QTest::qWait(300); // let the channel join settle

        const QString id = phoneInsertsSender(u"Bea"_s, 1);
        QTRY_COMPARE_WITH_TIMEOUT(names(listOf(data)), QStringList{ u"Bea"_s }, 1000);
        Query update = m_phone->from(u"senders"_s).update(json{ { "name", "Bea Ray" } }).eq(u"id"_s, id.toStdString());
        awaitFor(update.execute());
        QTRY_COMPARE_WITH_TIMEOUT(names(listOf(data)), QStringList{ u"Bea Ray"_s }, 1000);
        Query remove = m_phone->from(u"senders"_s).remove().eq(u"id"_s, id.toStdString());
        awaitFor(remove.execute());
        QTRY_VERIFY_WITH_TIMEOUT(listOf(data).isEmpty(), 1000);
        QCOMPARE(failed.size(), 0);

        // A token refresh opens a fresh feed at once, whose first emission is the whole list again.
        const int before = data.size();
        QVERIFY(awaitFor(m_mac->auth()->refreshSession()));
        QTRY_VERIFY_WITH_TIMEOUT(data.size() > before, 2000);
        // The fresh feed's first list is read beside its join: let the join settle, as above.
        QTest::qWait(300);
        // The table is empty again after Bea's removal, so the list must be exactly Cy. Seeing it
        // shows that the fresh feed follows changes and does not stop at its first list.
        phoneInsertsSender(u"Cy"_s, 2);
        QTRY_COMPARE_WITH_TIMEOUT(names(listOf(data)), QStringList{ u"Cy"_s }, 1000);
    }
};

PARLEVO_TEST_MAIN(TestApi)
#include "tst_api.moc"
