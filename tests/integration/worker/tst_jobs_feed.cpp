// The jobs feed wakes the worker: with the slow pace the lanes' pause and the question's poll keep
// while the feed is healthy stretched to an hour, only a wake can take a job up or pass the phone's
// answer on, even one that lands while the phone is being notified of the question; with the feed
// refused, cut or gone silent the polls return to their fast pace and still do; and two Macs woken by
// one row claim it once.
#include "core/timing.h"
#include "mac/worker/worker.h"
#include "relay.h"
#include "worker_harness.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr double testScale = 0.05;
constexpr double hourLong = 60; // the 60 s lane pause and the 30 s question poll: half an hour or more
constexpr std::chrono::seconds limit(60); // far beyond any step here, far below an hour

QString text(const json &row, const char *column)
{
    return row.contains(column) && row[column].is_string() ? QString::fromStdString(row[column].get<std::string>())
                                                           : QString();
}

std::function<bool(const json &)> reached(const QString &status)
{
    return [status](const json &row) {
        return text(row, "status") == status;
    };
}

bool asking(const json &row)
{
    return row["ask"].is_object() && row["ask_reply"].is_null();
}

const json askThenAnswer = { { "steps",
                                 json::array({ { { "permission",
                                     { { "tool", "Bash" }, { "input", { { "command", "touch hello.txt" } } } } } } }) },
    { "answer", "Made it." } };

// How many claude runs in `home` took `transcript`.
int runsTaking(const QString &home, const QString &transcript)
{
    int n = 0;
    for (const auto &run : standins::claudeRuns(home))
        for (const auto &entry : run)
            if (entry.contains("stdin")
                && QString::fromStdString(entry["stdin"].get<std::string>()).contains(transcript)) {
                ++n;
                break;
            }
    return n;
}

} // namespace

class TestJobsFeed : public QObject
{
    Q_OBJECT
private:
    WorkerHarness m_h;
    Worker *worker() { return Worker::instance(); }

    void startWorker(bool mailOk = false)
    {
        worker()->claudePath = m_h.claudePath();
        worker()->claudeOk = true;
        worker()->mailOk = mailOk;
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(60)));
        QVERIFY(worker()->running());
    }

    // Posts a job that asks a permission question, answers it as the phone does once it is asked, and
    // checks that Claude heard the answer.
    void askedAndAnswered(const QString &transcript)
    {
        QVERIFY(standins::setClaudeScenario(m_h.home(), askThenAnswer));
        const QString id = m_h.post({ { "transcript", transcript.toStdString() } });
        const json asked = m_h.waitForJob(id, asking, limit);
        QVERIFY2(asking(asked), asked.dump().c_str());
        m_h.update(id, { { "ask_reply", { { "id", asked["ask"]["id"] }, { "allow", true } } } });
        const json row = m_h.waitForJob(id, reached(u"answered"_s), limit);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        const json answer = WorkerHarness::permissionAnswer(m_h.claudeRun(transcript));
        QVERIFY2(answer["response"]["behavior"] == "allow", answer.dump().c_str());
    }

private Q_SLOTS:
    void initTestCase()
    {
        timing::setTestScale(testScale);
        QString why;
        QVERIFY2(m_h.setUp(&why), qPrintable(why));
        QVERIFY(standins::setClaudeAuth(m_h.home(), { { "loggedIn", true } }));
        Query sender = m_h.client()->from(u"senders"_s).insert({ { "address", "me@example.com" }, { "name", "Jo" } });
        m_h.run(sender);
    }

    void cleanup()
    {
        awaitFor(worker()->stop(), std::chrono::seconds(60));
        timing::setTestScale(testScale);
        timing::setTestPollScale(0);
        SupabaseClient::setInstance(m_h.client());
        m_h.clearJobs();
    }

    void cleanupTestCase() { m_h.tearDown(); }

    void wakesAloneTakeJobsUpAndPassTheAnswerOn()
    {
        timing::setTestPollScale(hourLong);
        startWorker(true);
        QTRY_VERIFY_WITH_TIMEOUT(worker()->feedHealthy(), 10000); // the slow pace, an hour long
        // The first job may be taken up by the wake of the feed's join; the ones after it can only be
        // taken up by the wakes of their own rows.
        QVERIFY(standins::setClaudeScenario(m_h.home(), { { "answer", "Noon." } }));
        const QString first = m_h.post({ { "transcript", "What time is it?" } });
        const json answered = m_h.waitForJob(first, reached(u"answered"_s), limit);
        QVERIFY2(text(answered, "status") == u"answered"_s, answered.dump().c_str());

        const QString email = m_h.post({ { "transcript", "Email Sam" },
            { "status", "send_requested" },
            { "kind", "email" },
            { "draft_from", "me@example.com" },
            { "draft_to", json::array({ "sam@example.com" }) },
            { "draft_subject", "Invoice" },
            { "draft_body", "Hi Sam" } });
        const json sent = m_h.waitForJob(email, reached(u"sent"_s), limit);
        QVERIFY2(text(sent, "status") == u"sent"_s, sent.dump().c_str());

        askedAndAnswered(u"Make hello.txt"_s);
    }

    static void refuseFeed(Relay &relay)
    {
        relay.answer(u"/realtime/v1/websocket"_s, 403, R"({"message":"realtime is off"})");
    }

    // Makes the process's backend client one that reaches the backend, the jobs feed's connection
    // included, through `relay`.
    void throughRelay(Relay &relay, const QString &name)
    {
        // Kept to the end of the process: a check-in may still be waiting on a request through them.
        auto *http = new TimeoutClient(std::chrono::seconds(30));
        auto *client = new SupabaseClient(relay.url(),
            QString::fromUtf8(m_h.backend().publishableKey()),
            http,
            u"parlevo.test.jobsfeed.%1.%2"_s.arg(name).arg(QCoreApplication::applicationPid()));
        QVERIFY(awaitFor(client->initialise()));
        QVERIFY(awaitFor(
            client->auth()->signInWithPassword(m_h.email(), WorkerHarness::password()), std::chrono::seconds(30)));
        SupabaseClient::setInstance(client);
    }

    void withTheFeedRefusedThePollsStillTakeJobsUp()
    {
        // A backend whose realtime service refuses every connection: the fast pace, which the
        // stretched slow one leaves as it is, takes the job up and passes the answer on.
        Relay relay{ QUrl(m_h.backend().url()) };
        refuseFeed(relay);
        throughRelay(relay, u"refused"_s);
        timing::setTestPollScale(hourLong);
        startWorker();

        askedAndAnswered(u"Make hello.txt without the feed"_s);
        QVERIFY(relay.count("GET", u"/realtime/v1/websocket"_s) > 0); // the feed was tried, and refused
        QVERIFY(!worker()->feedHealthy());
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(60))); // before the relay goes
    }

    void aFeedLostMidRunGivesThePollsTheirFastPaceBack_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("cut, and the rejoin refused") << false;
        QTest::newRow("its heartbeats unanswered") << true;
    }

    // The feed is healthy (the slow pace stretched to an hour), then lost: a job posted afterwards,
    // which no wake can reach, is taken up by the poll at the fast pace.
    void aFeedLostMidRunGivesThePollsTheirFastPaceBack()
    {
        QFETCH(bool, silent);
        Relay relay{ QUrl(m_h.backend().url()) };
        throughRelay(relay, silent ? u"silent"_s : u"cut"_s);
        timing::setTestPollScale(hourLong);
        startWorker();
        QTRY_VERIFY_WITH_TIMEOUT(worker()->feedHealthy(), 10000);
        QVERIFY(standins::setClaudeScenario(m_h.home(), { { "answer", "Taken up by its wake." } }));
        const QString woken = m_h.post({ { "transcript", "Before the feed is lost" } });
        const json answered = m_h.waitForJob(woken, reached(u"answered"_s), limit);
        QVERIFY2(text(answered, "status") == u"answered"_s, answered.dump().c_str());

        if (silent) {
            relay.setSocketsSilent(true); // the socket stays open: only the heartbeats can tell
        } else {
            refuseFeed(relay);
            relay.cutSockets();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!worker()->feedHealthy(), 10000);
        // A heartbeat's reply late is enough: the socket that carries it is still open.
        if (silent)
            QVERIFY(relay.openSockets() > 0);
        QVERIFY(standins::setClaudeScenario(m_h.home(), { { "answer", "Taken up by the poll." } }));
        const QString polled = m_h.post({ { "transcript", "After the feed is lost" } });
        const json row = m_h.waitForJob(polled, reached(u"answered"_s), limit);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        QVERIFY(!worker()->feedHealthy());
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(60))); // before the relay goes
    }

    // The phone answers while the Mac is still notifying it of the question: the wake of that answer
    // ends the first pause of the question's poll, with the feed healthy an hour long here.
    void anAnswerWhileThePhoneIsNotifiedWakesTheFirstPoll()
    {
        Relay relay{ QUrl(m_h.backend().url()) };
        throughRelay(relay, u"notified"_s);
        relay.hold(u"/functions/v1/notify"_s);
        QVERIFY(standins::setClaudeScenario(m_h.home(), askThenAnswer));
        const QString transcript = u"Make hello.txt while the phone hears of it"_s;
        timing::setTestPollScale(hourLong);
        startWorker();
        QTRY_VERIFY_WITH_TIMEOUT(worker()->feedHealthy(), 10000);
        const QString id = m_h.post({ { "transcript", transcript.toStdString() } }); // taken up by its wake

        const json asked = m_h.waitForJob(id, asking, limit);
        QVERIFY2(asking(asked), asked.dump().c_str());
        QTRY_VERIFY_WITH_TIMEOUT(relay.heldCount() > 0, 10000); // the phone is being notified
        m_h.update(id, { { "ask_reply", { { "id", asked["ask"]["id"] }, { "allow", true } } } });
        Q_EMIT worker()->replyWake(id); // as the jobs feed does when the answer lands
        relay.release();
        const json row = m_h.waitForJob(id, reached(u"answered"_s), limit);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        const json answer = WorkerHarness::permissionAnswer(m_h.claudeRun(transcript));
        QVERIFY2(answer["response"]["behavior"] == "allow", answer.dump().c_str());
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(60))); // before the relay goes
    }

    // A pass that fails as the one before it did (an outage, a session that has ended) is not logged
    // again: the activity log keeps one line of it for each lane that met it, however many passes.
    void aFailureThatRepeatsIsLoggedOnce()
    {
        Relay relay{ QUrl(m_h.backend().url()) };
        throughRelay(relay, u"failing"_s);
        relay.answer(u"/rest/v1/rpc/claim_next"_s, 503, R"({"message":"The backend is resting."})");
        startWorker();
        QTRY_VERIFY_WITH_TIMEOUT(relay.count("POST", u"/rest/v1/rpc/claim_next"_s) >= 12, 30000);
        const QStringList problems = worker()->activity().filter(u"The backend is resting."_s);
        QVERIFY2(!problems.isEmpty() && problems.size() <= 2, qPrintable(problems.join(u'|'))); // two drafting lanes
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(60))); // before the relay goes
    }

    void twoMacsWokenByOneRowClaimItOnce()
    {
        timing::setTestPollScale(hourLong);
        startWorker();
        QTRY_VERIFY_WITH_TIMEOUT(worker()->feedHealthy(), 10000); // this Mac's lanes wait for a wake
        QTemporaryDir secondHome;
        const QString path = standins::install(secondHome.path());
        QVERIFY(!path.isEmpty());
        QVERIFY(standins::setClaudeScenario(secondHome.path(), { { "answer", "From the second Mac." } }));
        QVERIFY(standins::setClaudeScenario(m_h.home(), { { "answer", "From the first Mac." } }));
        QProcess second;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, secondHome.path());
        env.insert(u"PATH"_s, path + u':' + qEnvironmentVariable("PATH"));
        env.insert(u"PARLEVO_COMPUTER_NAME"_s, u"Second Mac"_s);
        env.insert(u"PARLEVO_TEST_INSTALL_ID"_s, u"second-mac"_s); // one machine: two installs by name
        env.insert(u"PARLEVO_TEST_TIME_SCALE"_s, QString::number(testScale));
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QString::fromUtf8(LISTENING_MAC),
            { m_h.backend().url(), QString::fromUtf8(m_h.backend().publishableKey()), m_h.email(), m_h.password() });
        QVERIFY(second.waitForStarted(10000));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += second.readAllStandardOutput()).contains("started") || second.state() != QProcess::Running,
            120000);
        QCOMPARE(second.state(), QProcess::Running);

        // Posted together while all four drafting lanes of the two Macs wait for a wake.
        const QStringList transcripts{ u"Row one"_s, u"Row two"_s, u"Row three"_s };
        QStringList ids;
        for (const QString &transcript : transcripts)
            ids << m_h.post({ { "transcript", transcript.toStdString() } });
        QStringList answers;
        for (const QString &id : ids) {
            const json row = m_h.waitForJob(id, reached(u"answered"_s), limit);
            QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
            answers << text(row, "answer");
        }
        second.closeWriteChannel();
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitCode(), 0);
        standins::closeWindows(secondHome.path());
        for (const QString &transcript : transcripts)
            QCOMPARE(runsTaking(m_h.home(), transcript) + runsTaking(secondHome.path(), transcript), 1);
        qInfo("answers: %s", qPrintable(answers.join(u", "_s)));
    }
};

PARLEVO_TEST_MAIN(TestJobsFeed)
#include "tst_jobs_feed.moc"
