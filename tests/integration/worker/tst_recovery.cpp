// No job lost, stranded or sent twice: what the worker recovers at start and in its periodic sweep,
// against a throwaway localbase reached through a proxy that can lose a reply or go down, with the
// real zsh runner and the claude stand-in.
#include "core/timing.h"
#include "mac/system.h"
#include "mac/worker/pending_writes.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"
#include "relay.h"
#include "worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <functional>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr double testScale = 0.05; // the check-in (and sweep) every 1.5 s, final writes tried for 6 s

QString text(const json &row, const char *column)
{
    return row.contains(column) && row[column].is_string() ? QString::fromStdString(row[column].get<std::string>())
                                                           : QString();
}

const QString stoppedDictateAgain = texts::stoppedWhileWorking + texts::dictateAgain;

} // namespace

class TestRecovery : public QObject
{
    Q_OBJECT
private:
    WorkerHarness m_h;
    std::unique_ptr<Relay> m_proxy;
    QStringList m_log; // activity lines without their time, oldest first
    Worker *worker() { return Worker::instance(); }

    // Polls until `done` holds or `ms` pass; the last row read.
    json waitFor(const QString &id, const std::function<bool(const json &)> &done, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        json row = m_h.job(id);
        while (!done(row) && clock.elapsed() < ms) {
            QTest::qWait(50);
            row = m_h.job(id);
        }
        return row;
    }

    json waitForStatus(const QString &id, const QString &status, int ms)
    {
        return waitFor(
            id,
            [&status](const json &row) {
                return text(row, "status") == status;
            },
            ms);
    }

    bool waitUntil(const std::function<bool()> &done, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < ms)
            QTest::qWait(20);
        return done();
    }

    bool loggedStart(const QString &start) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&start](const QString &line) {
            return line.startsWith(start);
        });
    }

    // A check-in by name only, as an older Parlevo makes it.
    void checkIn(const QString &name, qint64 secondsAgo)
    {
        Query q = m_h.client()->from(u"macs"_s).upsert(
            { { "name", name.toStdString() }, { "last_seen", WorkerHarness::ago(secondsAgo) } });
        m_h.run(q);
    }

    // Another install's check-in, as the backend's mac_check_in records it.
    void installCheckIn(const QString &install, const QString &name, qint64 secondsAgo)
    {
        Query q = m_h.client()->rpc(u"mac_check_in"_s,
            { { "install", install.toStdString() },
                { "name", name.toStdString() },
                { "last_seen", WorkerHarness::ago(secondsAgo) },
                { "claude_ok", true },
                { "mail_ok", true } });
        m_h.run(q);
    }

private Q_SLOTS:
    void initTestCase()
    {
        timing::setTestScale(testScale);
        qputenv("PARLEVO_COMPUTER_NAME", "First Mac");
        qputenv("PARLEVO_TEST_INSTALL_ID", "install-first");
        QString why;
        const bool ready = m_h.setUp(&why, [this](const QString &url) {
            m_proxy = std::make_unique<Relay>(QUrl(url));
            return m_proxy->url();
        });
        QVERIFY2(ready, qPrintable(why));
        QVERIFY(standins::setClaudeAuth(m_h.home(), { { "loggedIn", true } }));
        connect(worker(), &Worker::activityChanged, this, [this](const QStringList &lines) {
            m_log.append(lines.first().mid(7));
        });
        worker()->claudePath = m_h.claudePath();
        worker()->claudeOk = true;
        worker()->mailOk = false;
    }

    void cleanupTestCase()
    {
        awaitFor(worker()->stop(), std::chrono::seconds(30));
        m_h.tearDown();
    }

    void init()
    {
        timing::setTestScale(testScale);
        m_log.clear();
    }

    // At start: what this install, no Mac, an install gone quiet or a name gone quiet left is failed;
    // what an install or a name that checked in lately holds is left to it; a row that would not make
    // a job is failed all the same.
    void startFailsWhatNoLiveMacHolds()
    {
        checkIn(u"Quiet Mac"_s, 11 * 60);
        checkIn(u"Busy Mac"_s, 60);
        installCheckIn(u"install-quiet"_s, u"First Mac"_s, 11 * 60);
        installCheckIn(u"install-busy"_s, u"First Mac"_s, 60);
        struct Case {
            const char *name;
            json row;
            QString status;
            QString error;
        };
        const std::vector<Case> cases = {
            { "claimed by this install",
                { { "status", "working" }, { "claimed_by", "install-first" }, { "session_id", "s-1" } },
                u"failed"_s,
                texts::stoppedWhileWorking + texts::carryOn },
            { "claimed by an install of the same name gone quiet",
                { { "status", "sending" }, { "claimed_by", "install-quiet" } },
                u"failed"_s,
                texts::stoppedWhileSending },
            { "claimed by an install of the same name that checked in lately",
                { { "status", "working" }, { "claimed_by", "install-busy" } },
                u"working"_s,
                QString() },
            { "claimed by no Mac", { { "status", "sending" } }, u"failed"_s, texts::stoppedWhileSending },
            { "claimed by a Mac gone quiet",
                { { "status", "working" }, { "claimed_by", "Quiet Mac" } },
                u"failed"_s,
                stoppedDictateAgain },
            { "claimed by a Mac never seen",
                { { "status", "sending" }, { "claimed_by", "Unpaired Mac" } },
                u"failed"_s,
                texts::stoppedWhileSending },
            { "claimed by name, by a Mac that checked in lately",
                { { "status", "working" }, { "claimed_by", "Busy Mac" } },
                u"working"_s,
                QString() },
            { "malformed",
                { { "status", "working" }, { "draft_to", "not a list" } },
                u"failed"_s,
                stoppedDictateAgain },
        };
        QStringList ids;
        for (const Case &c : cases) {
            json row = c.row;
            row["transcript"] = c.name;
            ids << m_h.post(row);
            QVERIFY(!ids.last().isEmpty());
        }
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
        QVERIFY(worker()->running());
        for (size_t i = 0; i < cases.size(); ++i) {
            const json row = m_h.job(ids[int(i)]);
            QVERIFY2(text(row, "status") == cases[i].status, cases[i].name);
            QVERIFY2(text(row, "error") == cases[i].error, cases[i].name);
        }
        m_h.clearJobs();
    }

    // A claim by this Mac's own name, made by the version before this one, is this install's at start
    // unless another Mac has checked in under that name since this install last did: then it is judged
    // by the name's check-in, as before. Before this install has a check-in row of its own (the first
    // start after the upgrade), its last check-in is the heartbeat's.
    void aClaimUnderThisMacsNameFromTheVersionBeforeIsRecovered()
    {
        struct Case {
            const char *name;
            std::function<void()> arrange;
            QString status;
            QString error;
            bool sameProcess = false;
        };
        const QString heartbeat = MacSystem::heartbeatFile();
        const auto writeHeartbeat = [&heartbeat](qint64 secondsAgo) {
            QFile file(heartbeat);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray::fromStdString(WorkerHarness::ago(secondsAgo)));
        };
        const auto noOwnRow = [this] {
            Query q = m_h.client()->from(u"mac_installs"_s).remove();
            q.eq(u"install"_s, "install-first");
            m_h.run(q);
        };
        const std::vector<Case> cases = {
            { "this install checked in last under its name",
                [&] {
                    installCheckIn(u"install-first"_s, u"First Mac"_s, 30);
                },
                u"failed"_s,
                texts::stoppedWhileWorking + texts::carryOn },
            { "another Mac checked in under the name since",
                [&] {
                    installCheckIn(u"install-first"_s, u"First Mac"_s, 30);
                    checkIn(u"First Mac"_s, 10);
                },
                u"working"_s,
                QString() },
            { "no row of its own yet, the heartbeat after the name's last check-in",
                [&] {
                    noOwnRow();
                    checkIn(u"First Mac"_s, 20);
                    writeHeartbeat(19);
                },
                u"failed"_s,
                texts::stoppedWhileWorking + texts::carryOn },
            { "no row of its own yet, the heartbeat before another Mac's check-in",
                [&] {
                    noOwnRow();
                    checkIn(u"First Mac"_s, 10);
                    writeHeartbeat(20);
                },
                u"working"_s,
                QString() },
            { "no check-in of its own on record",
                [&] {
                    noOwnRow();
                    checkIn(u"First Mac"_s, 10);
                    QFile::remove(heartbeat);
                },
                u"working"_s,
                QString() },
            // Once this process has checked in, its check-ins say nothing of the name's: a claim by
            // name then is another Mac's of the version before, however recent this install's row.
            { "a later start of the same process",
                [&] {
                    installCheckIn(u"install-first"_s, u"First Mac"_s, 30);
                },
                u"working"_s,
                QString(),
                true },
        };
        for (const Case &c : cases) {
            QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(30)));
            if (!c.sameProcess)
                worker()->judgeOwnNameAgain();
            m_h.clearJobs();
            c.arrange();
            const QString id = m_h.post({ { "transcript", c.name },
                { "status", "working" },
                { "claimed_by", "First Mac" },
                { "session_id", "s-1" } });
            QVERIFY(!id.isEmpty());
            QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
            const json row = m_h.job(id);
            QVERIFY2(text(row, "status") == c.status, c.name);
            QVERIFY2(text(row, "error") == c.error, c.name);
        }
        m_h.clearJobs();
    }

    // A second Mac of the same user and of the same name starts while this one runs a job: the job
    // stays this install's and ends answered, never failed.
    void aSecondMacStartingLeavesThisMacsJobAlone()
    {
        json scenario = { { "steps", json::array({ { { "permission", json::object() } } }) },
            { "answer", "Both Macs agree." } };
        standins::setClaudeScenario(m_h.home(), scenario);
        const QString id = m_h.post({ { "transcript", "Two Macs" } });
        // And a claim by name from an older Parlevo of that name, which this one's check-ins keep alive:
        // the second Mac has no check-in of its own on record, so the claim is not taken for its own.
        const QString byName = m_h.post(
            { { "transcript", "An older version's" }, { "status", "working" }, { "claimed_by", "First Mac" } });
        const json asking = waitFor(
            id,
            [](const json &row) {
                return row["ask"].is_object();
            },
            30000);
        QVERIFY2(asking["ask"].is_object(), asking.dump().c_str());
        QCOMPARE(text(asking, "claimed_by"), u"install-first"_s);

        QTemporaryDir secondHome;
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, secondHome.path());
        env.insert(u"PARLEVO_COMPUTER_NAME"_s, u"First Mac"_s); // a new Mac set up beside this one
        env.insert(u"PARLEVO_TEST_INSTALL_ID"_s, u"install-second"_s);
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start(QString::fromUtf8(SECOND_MAC),
            { m_h.backend().url(), QString::fromUtf8(m_h.backend().publishableKey()), m_h.email(), m_h.password() });
        QVERIFY(second.waitForStarted(10000));
        QVERIFY(waitUntil(
            [&second] {
                return second.state() == QProcess::NotRunning;
            },
            60000));
        QCOMPARE(second.exitCode(), 0);

        QCOMPARE(text(m_h.job(id), "status"), u"working"_s);
        QCOMPARE(text(m_h.job(byName), "status"), u"working"_s);
        const json ask = m_h.job(id)["ask"];
        m_h.update(id, { { "ask_reply", { { "id", ask["id"] }, { "allow", true } } } });
        const json row = waitForStatus(id, u"answered"_s, 30000);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        QCOMPARE(text(row, "answer"), u"Both Macs agree."_s);
    }

    // Another install of the same name holds a job: this one's sweeps leave it alone while that install
    // checks in, and fail it once it has been quiet for longer than the owner-silence limit. A claim by
    // name is never the sweep's to judge.
    void theSweepFailsOnlyWhatAnInstallGoneQuietHeld()
    {
        m_h.clearJobs();
        installCheckIn(u"install-other"_s, u"First Mac"_s, 0);
        const QString theirs = m_h.post(
            { { "transcript", "The other install's" }, { "status", "working" }, { "claimed_by", "install-other" } });
        const QString byName =
            m_h.post({ { "transcript", "An older version's" }, { "status", "working" }, { "claimed_by", "Gone Mac" } });
        QVERIFY(!theirs.isEmpty() && !byName.isEmpty());
        // Four check-ins of 1.5 s, each with its sweep, while the other install checks in too.
        for (int i = 0; i < 4; ++i) {
            installCheckIn(u"install-other"_s, u"First Mac"_s, 0);
            QTest::qWait(1500);
        }
        QCOMPARE(text(m_h.job(theirs), "status"), u"working"_s);

        installCheckIn(u"install-other"_s, u"First Mac"_s, 11 * 60);
        const json row = waitForStatus(theirs, u"failed"_s, 20000);
        QVERIFY2(text(row, "status") == u"failed"_s, row.dump().c_str());
        QCOMPARE(text(row, "error"), stoppedDictateAgain);
        QCOMPARE(text(m_h.job(byName), "status"), u"working"_s);
        m_h.clearJobs();
    }

    // The backend claims a job but its reply is lost: the sweep fails it within two check-ins.
    void aClaimWhoseReplyWasLostIsFailedBySweep()
    {
        standins::setClaudeScenario(m_h.home(), { { "answer", "Never asked." } });
        m_proxy->dropNextReply(u"/rest/v1/rpc/claim_next"_s, "\"transcript\"");
        const QString id = m_h.post({ { "transcript", "Lost reply" } });
        QVERIFY(waitUntil(
            [this] {
                return m_proxy->replyDropped();
            },
            30000));
        QElapsedTimer clock;
        clock.start();
        const json row = waitForStatus(id, u"failed"_s, 20000);
        QVERIFY2(text(row, "status") == u"failed"_s, row.dump().c_str());
        QCOMPARE(text(row, "error"), stoppedDictateAgain);
        // Two check-ins of 1.5 s, with room for a loaded machine.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(standins::claudeRuns(m_h.home()).size() == 1); // only the first test's run
    }

    // The backend is unreachable for a (scaled) minute from the moment Claude's answer is written:
    // the answer waits on disk, owner-only, and lands once the backend is back.
    void anAnswerOutlastsAnOutage()
    {
        standins::setClaudeScenario(m_h.home(), { { "answer", "Kept through the outage." } });
        m_proxy->downFrom("\"answered\"", timing::scaled(std::chrono::seconds(60)));
        const QString id = m_h.post({ { "transcript", "Outage" } });
        QVERIFY(waitUntil(
            [this] {
                return m_proxy->downStarted();
            },
            30000));
        QString kept;
        QVERIFY(waitUntil(
            [&kept] {
                const QStringList files = QDir(PendingWrites::dir()).entryList(QDir::Files);
                if (!files.isEmpty())
                    kept = PendingWrites::dir() + u'/' + files.first();
                return !kept.isEmpty();
            },
            2000));
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(kept).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(m_proxy->isDown());

        const json row = waitForStatus(id, u"answered"_s, 30000);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        QCOMPARE(text(row, "answer"), u"Kept through the outage."_s);
        QVERIFY(row["error"].is_null());
        QVERIFY(waitUntil(
            [] {
                return QDir(PendingWrites::dir()).isEmpty();
            },
            5000));
    }

    // An outage longer than the lane keeps trying: the app stops meanwhile, and its next start
    // writes the kept answer instead of failing the job.
    void theNextStartWritesAKeptAnswer()
    {
        standins::setClaudeScenario(m_h.home(), { { "answer", "Written at the next start." } });
        m_proxy->downFrom("\"answered\"", timing::scaled(std::chrono::seconds(240)));
        const QString id = m_h.post({ { "transcript", "Long outage" } });
        QVERIFY(waitUntil(
            [this] {
                return loggedStart(texts::problem + texts::resultKept);
            },
            60000));
        QVERIFY(m_proxy->isDown());
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(30)));
        QVERIFY(waitUntil(
            [this] {
                return !m_proxy->isDown();
            },
            30000));
        QCOMPARE(text(m_h.job(id), "status"), u"working"_s);
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
        const json row = m_h.job(id);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        QCOMPARE(text(row, "answer"), u"Written at the next start."_s);
    }
};

PARLEVO_TEST_MAIN(TestRecovery)
#include "tst_recovery.moc"
