// The sending lane end to end: jobs put in send_requested or draft_requested through localbase are
// sent or saved by the running Worker through the osascript stand-in (Mail's outbox, and rows in a
// real Messages database that the app reads back with sqlite3), and end sent, in_mail_drafts or back
// at drafted with the sentence for the phone.
#include "core/timing.h"
#include "mac/system.h"
#include "mac/worker/worker.h"
#include "worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <csignal>
#include <functional>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Passed to timing::setTestScale to shorten the app's waits. The 20 confirmation checks that take
// 10 s at 0.25 take 2 s at 0.05, and the 120 s limit on a script run shrinks enough to end well
// inside the 60 s that runCase waits.
constexpr double testScale = 0.05;
// Has no full stop of its own: the row that expects it adds one, because the app ends each
// recipient's reason that way.
const QString smsReason = u"it could not go as a text message. On your iPhone, turn on Settings, Apps, Messages, Text "
                          u"Message Forwarding, for this Mac"_s;

// Gives an empty string for a missing column, a null and a non-string alike, so a check that a
// column is null has to look at the row itself.
QString text(const json &row, const char *column)
{
    return row.contains(column) && row[column].is_string() ? QString::fromStdString(row[column].get<std::string>())
                                                           : QString();
}

// Where polling may stop. send_requested and sending are left out because the lane still has work
// to do there. drafted counts as an end only because the jobs here start further on; a job posted
// as drafted would look finished at once.
bool finished(const QString &status)
{
    return status == u"sent"_s || status == u"drafted"_s || status == u"in_mail_drafts"_s || status == u"failed"_s;
}

// Follows "Not confirmed for <recipient>: " when the script returned normally but the Messages
// database never showed the text as sent or delivered.
const QString notConfirmed =
    u"Messages took it but has not shown it as sent. Check Messages before sending it again."_s;
// Follows the same words when the script itself ran past its limit. The sentence names the
// unscaled 120 seconds, whatever the test scale.
const QString messagesOverdue =
    u"Messages did not finish within 120 seconds. Check Messages before sending it again."_s;

// The texts in the Messages database that went (rows without an error).
int textsThatWent()
{
    // Goes through the sqlite3 program and reads the count from its output. If the program fails
    // or prints nothing, toInt gives 0, which cannot pass for the 1 or 2 that the callers expect.
    QProcess sqlite;
    sqlite.start(u"sqlite3"_s, { Worker::chatDb(), u"select count(*) from message where error = 0;"_s });
    sqlite.waitForFinished(10000);
    return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toInt();
}

// What a row of a table sets up and what it expects.
struct Case {
    json job; // columns of the job, as the phone approved it
    // A row that writes {} here passes a JSON null, not this default object; resetStandIns turns
    // the null back into an empty object.
    json osascript = json::object(); // the stand-in's configuration
    // Recipients not listed here are texted by SMS, unless an earlier case already entered them. A
    // null from {} loops zero times, so it means no handles.
    json iMessageHandles = json::array(); // recipients the Messages database knows as iMessage
    QString status; // where the job ends
    QString error; // its error, or empty for none
    // Runs after the status and error have been compared. A failed QVERIFY inside it returns from
    // the lambda only, but Qt Test still marks the test as failed.
    std::function<void(const json &row, const QString &home)> check = {};
    // Raised only where a wait must be long enough to measure, as in aDatabaseErrorDecidesAtOnce.
    double scale = testScale;
};

} // namespace

// Lets a Case travel through QVariant from addColumn to QFETCH. The macro specialises a Qt
// template and so has to stand at global scope, which is why the unnamed namespace is closed
// before it and opened again after it.
Q_DECLARE_METATYPE(Case)

namespace {

// A complete email that would be sent as it stands, so that a row names only the columns it is
// about.
json email(json extra = json::object())
{
    json job = { { "transcript", "Email Sam" },
        { "status", "send_requested" },
        { "kind", "email" },
        { "draft_from", "me@example.com" },
        { "draft_to", json::array({ "sam@example.com" }) },
        { "draft_subject", "Invoice" },
        { "draft_body", "Hi Sam,\n\nAttached.\n\nJo\n" } };
    // Replaces a column already there and adds one that is not. A null stays in the job as a null:
    // { "draft_subject", nullptr } posts an email without a subject rather than falling back to
    // "Invoice".
    for (auto &[k, v] : extra.items())
        job[k] = v;
    return job;
}

json textJob(json to, json extra = json::object())
{
    json job = { { "transcript", "Text them" },
        { "status", "send_requested" },
        { "kind", "text" },
        { "draft_to", std::move(to) },
        { "draft_body", "On my way" } };
    for (auto &[k, v] : extra.items())
        job[k] = v;
    return job;
}

// The Messages script runs of the current case, as (service, recipient).
QList<QPair<QString, QString>> textAttempts(const QString &home)
{
    QList<QPair<QString, QString>> out;
    for (const json &call : standins::readJsonLines(standins::stateDir(home) + u"/osascript/calls.jsonl"_s)) {
        if (call.value("kind", "") != "messages")
            continue;
        const json &argv = call["argv"];
        // Service and recipient are the last two arguments, so they are counted from the end;
        // whatever comes before them does not matter.
        const auto n = argv.size();
        out.append({ QString::fromStdString(argv[n - 2].get<std::string>()),
            QString::fromStdString(argv[n - 1].get<std::string>()) });
    }
    return out;
}

using Attempts = QList<QPair<QString, QString>>;

// The osascript runs this test process started that are still going.
QList<int> ownOsascripts()
{
    // Finds the runs through /proc, as Linux provides it: a process is ours when its parent is
    // this test and its command line mentions osascript. Where there is no /proc the list is
    // empty.
    QList<int> out;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    const QDir proc(u"/proc"_s);
    for (const QString &pid : proc.entryList(QDir::Dirs)) {
        QFile stat(proc.filePath(pid) + u"/stat"_s);
        QFile cmdline(proc.filePath(pid) + u"/cmdline"_s);
        // Skips the directories that are not processes, and a process that ended between the
        // listing and the open.
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        // The line reads "812 (python3) S 700 ...", and the name in brackets may itself hold
        // spaces or brackets. Cutting after the last bracket leaves "S", "700", ..., so index 1 is
        // the parent's process id.
        const QList<QByteArray> afterName = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        if (afterName.size() > 1 && afterName[1] == self && cmdline.readAll().contains("osascript"))
            out.append(pid.toInt());
    }
    return out;
}

// Ends the runs the app left going after their limit.
void endOwnOsascripts()
{
    for (const int pid : ownOsascripts())
        ::kill(pid, SIGKILL);
}

} // namespace

class TestSending : public QObject
{
    Q_OBJECT
private:
    WorkerHarness m_h;
    // Filled by the activityChanged connection made in initTestCase and emptied by init, so a line
    // found here was written during the current test or data row.
    QStringList m_log; // the activity lines of the current test, without their time, oldest first
    Worker *worker() { return Worker::instance(); }

    void resetStandIns(const json &osascript)
    {
        QDir(standins::stateDir(m_h.home()) + u"/outbox"_s).removeRecursively();
        QFile::remove(standins::stateDir(m_h.home()) + u"/osascript/calls.jsonl"_s);
        QVERIFY(standins::setOsascript(m_h.home(), osascript.is_null() ? json::object() : osascript));
    }

    // Runs one statement on the Messages database as Messages itself would.
    void chatDb(const QString &statement)
    {
        QProcess sqlite;
        sqlite.start(u"sqlite3"_s, { Worker::chatDb(), statement });
        // The exit code means something only once the process has ended, hence the wait first. A
        // statement that SQLite refuses shows as a non-zero code.
        QVERIFY(sqlite.waitForFinished(10000));
        QCOMPARE(sqlite.exitCode(), 0);
    }

    // A command that runs SQL on the backend's database as its owner: how a test makes the backend fail.
    json psql(const QString &sql)
    {
        return json::array({ QStandardPaths::findExecutable(u"psql"_s).toStdString(),
            "-q",
            "-v",
            "ON_ERROR_STOP=1",
            m_h.backend().databaseUrl().toStdString(),
            "-c",
            sql.toStdString() });
    }

    void runPsql(const QString &sql)
    {
        // Element 0 is the program and the rest are its arguments, so the loop below starts at 1.
        const json command = psql(sql);
        QStringList args;
        for (size_t i = 1; i < command.size(); ++i)
            args << QString::fromStdString(command[i].get<std::string>());
        QProcess p;
        p.start(QString::fromStdString(command[0].get<std::string>()), args);
        QVERIFY(p.waitForFinished(20000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    }

    // From the next update on, the first `failures` updates of jobs fail.
    static QString failJobUpdates(int failures)
    {
        // A sequence suits the count because nextval is not undone when the raised exception rolls
        // the update back. With %1 = 1 the first update draws 1 and fails, the second draws 2 and
        // goes through; a counter in a table would be rolled back each time and fail for ever.
        // Security definer lets the function use the sequence whichever role updates the job.
        return uR"(create sequence public.test_fail_seq;
create function public.test_fail_update() returns trigger language plpgsql security definer as $f$
begin
    if nextval('public.test_fail_seq') <= %1 then
        raise exception 'the backend is not answering';
    end if;
    return new;
end
$f$;
create trigger test_fail_update before update on public.jobs for each row execute function public.test_fail_update();)"_s
            .arg(failures);
    }
    void backendBack()
    {
        // The trigger goes first, since PostgreSQL will not drop a function that a trigger still
        // uses. "if exists" allows the call when the failure was never set up, and dropping the
        // sequence makes the next count start from 1.
        runPsql(u"drop trigger if exists test_fail_update on public.jobs; drop function if exists "
                u"public.test_fail_update(); drop sequence if exists public.test_fail_seq;"_s);
    }

    // Puts the job in through localbase and waits for the sending lane to finish with it.
    json runCase(const Case &c, qint64 *elapsed = nullptr)
    {
        // Stays in force after the case; init puts the usual scale back before the next test or
        // row.
        timing::setTestScale(c.scale);
        m_h.clearJobs();
        resetStandIns(c.osascript);
        // The database may have been moved away by the test. sqlite3 would then create an empty
        // file in its place, and the statement would fail for want of the table.
        if (QFile::exists(Worker::chatDb()))
            chatDb(u"delete from message;"_s);
        // Only messages are deleted above, not handles, so an address entered here stays known as
        // iMessage in later cases. That makes the order of the rows count: the first text row
        // expects SMS for +447700900001 and comes before the rows that list it here. An apostrophe
        // is doubled, as SQL wants it.
        for (const auto &handle : c.iMessageHandles)
            chatDb(u"insert or ignore into handle (id, service) values ('%1', 'iMessage');"_s.arg(
                QString::fromStdString(handle.get<std::string>()).replace(u"'"_s, u"''"_s)));
        QElapsedTimer clock;
        clock.start();
        const QString id = m_h.post(c.job);
        json row;
        // After 60 s the last row read is returned as it is, so the caller's comparison fails and
        // can show where the job got stuck.
        while (clock.elapsed() < 60000) {
            row = m_h.job(id);
            if (finished(text(row, "status")))
                break;
            QTest::qWait(20);
        }
        // Counts from just before the post, so it includes the lane's wait before claiming the job
        // and up to one 20 ms poll.
        if (elapsed)
            *elapsed = clock.elapsed();
        return row;
    }

    // Runs one row of a table: the status first, then the error, then the row's own check, and
    // last the rule that holds for all of them, that nothing arrives twice.
    void checkCase(const Case &c)
    {
        const json row = runCase(c);
        QVERIFY2(text(row, "status") == c.status, row.dump().c_str());
        // Asks for a real null, because text() would give an empty string for an empty error as
        // well.
        if (c.error.isEmpty())
            QVERIFY2(row["error"].is_null(), row.dump().c_str());
        else
            QCOMPARE(text(row, "error"), c.error);
        if (c.check)
            c.check(row, m_h.home());
        // Nothing arrives twice: one email at most, one text at most for each recipient.
        QVERIFY(standins::outbox(m_h.home()).size() <= 1);
        QProcess sqlite;
        // Lists each recipient who has the same text more than once among the rows without an
        // error; no output means no duplicate. An iMessage that failed and then went as SMS counts
        // once, since the failed row carries an error.
        sqlite.start(u"sqlite3"_s,
            { Worker::chatDb(),
                u"select h.id from message m join handle h on h.ROWID = m.handle_id where m.error = 0 "
                u"group by h.id, m.text having count(*) > 1;"_s });
        QVERIFY(sqlite.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(sqlite.readAllStandardOutput()), QString());
    }

    bool logged(const QString &line) const { return m_log.contains(line); }

    // For lines that end in words the test cannot know beforehand, such as the backend's own
    // message after "could not be marked sent: ".
    bool loggedStart(const QString &start) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&start](const QString &line) {
            return line.startsWith(start);
        });
    }

    // qWait keeps the event loop turning, which the worker needs to go on and to report its lines.
    // The last look after the loop catches a line that came in during the final wait.
    bool waitForLogStart(const QString &start, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!loggedStart(start) && clock.elapsed() < ms)
            QTest::qWait(20);
        return loggedStart(start);
    }

private Q_SLOTS:
    void initTestCase()
    {
        timing::setTestScale(testScale);
        QString why;
        QVERIFY2(m_h.setUp(&why), qPrintable(why));
        Query sender = m_h.client()
                           ->from(u"senders"_s)
                           .insert({ { "address", "me@example.com" }, { "name", "Jo Bloggs" }, { "position", 1 } });
        m_h.run(sender);
        // Connected before the worker starts, so its first lines are caught too. The newest line
        // is first in the list, and mid(7) takes off the time and the two spaces after it.
        connect(worker(), &Worker::activityChanged, this, [this](const QStringList &lines) {
            m_log.append(lines.first().mid(7));
        });
        worker()->claudeOk = false; // the drafting lanes stay idle
        worker()->mailOk = true;
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
    }

    void cleanupTestCase()
    {
        // The worker stops before the rest, so that it starts no new script run after the old ones
        // are ended and does not lose its backend while a lane is still using it.
        awaitFor(worker()->stop(), std::chrono::seconds(30));
        endOwnOsascripts();
        m_h.tearDown();
    }

    // Qt Test calls this before each data row as well as each plain test, so rows share neither
    // log lines nor a changed scale.
    void init()
    {
        timing::setTestScale(testScale);
        m_log.clear();
    }

    void cleanup()
    {
        // Put back here and not at the end of withoutMailPermissionNothingIsTouched, because
        // cleanup runs even when a check there fails; otherwise the lane would stay idle for all
        // the tests after it.
        worker()->mailOk = true;
        endOwnOsascripts();
    }

    void emailEndsAsThePartsSay_data()
    {
        // The name and type have to match the QFETCH in the test function.
        QTest::addColumn<Case>("c");
        QTest::newRow("sent with a blind copy, the own address dropped from cc but not to")
            << Case{ email({ { "draft_to", json::array({ "sam@example.com", "me@example.com" }) },
                         { "draft_cc", json::array({ "ME@Example.com", "kim@example.com" }) } }),
                   {},
                   {},
                   u"sent"_s,
                   {},
                   [](const json &row, const QString &home) {
                       QVERIFY(row["draft_cc"] == json::array({ "kim@example.com" }));
                       QVERIFY(!text(row, "sent_at").isEmpty());
                       const auto out = standins::outbox(home);
                       QCOMPARE(out.size(), size_t(1));
                       const json expected = { { "action", "send" },
                           { "sender", "Jo Bloggs <me@example.com>" },
                           { "subject", "Invoice" },
                           { "body", "Hi Sam,\n\nAttached.\n\nJo\n" },
                           { "to", json::array({ "sam@example.com", "me@example.com" }) },
                           { "cc", json::array({ "kim@example.com" }) },
                           { "bcc", json::array({ "me@example.com" }) } };
                       QVERIFY2(out[0] == expected, out[0].dump().c_str());
                       QVERIFY(Worker::instance()->activity().first().endsWith(
                           u"  Sent to sam@example.com, me@example.com"_s));
                   } };
        // Refused before Mail is asked, so the outbox stays empty and the job can go back to
        // drafted for another try.
        QTest::newRow("from no longer a send-from address") << Case{ email({ { "draft_from", "old@example.com" } }),
            {},
            {},
            u"drafted"_s,
            u"Not sent: Not one of your send-from addresses: old@example.com"_s,
            [](const json &row, const QString &home) {
                QVERIFY(standins::outbox(home).empty());
                QVERIFY(row["sent_at"].is_null());
            } };
        // A refusal is a definite answer that nothing went, hence drafted and "Not sent".
        // osascript begins its error with the path of the script, so the expected text does too.
        QTest::newRow("Mail refuses") << Case{ email(),
            { { "mail", { { "send", "refuse" } } } },
            {},
            u"drafted"_s,
            u"Not sent: "_s + MacSystem::mailScript()
                + u": execution error: Apple Mail refused to send the message (-2700)"_s };
        // Past the limit Mail may still send it: never "Not sent", never owed again.
        const QString mailUnconfirmed =
            u"Not confirmed for sam@example.com, kim@example.com: Apple Mail did not finish "
            u"within 120 seconds. Check Sent in Apple Mail before sending it again."_s;
        // This row and the next expect the same status and sentence, though here nothing went and
        // there one email did: from a run that never returned the app cannot tell the two apart.
        // It ends as failed and not drafted, so that the phone does not offer it as unsent.
        QTest::newRow("osascript hangs past 120 s before Mail sends")
            << Case{ email({ { "draft_cc", json::array({ "kim@example.com" }) } }),
                   { { "mail", { { "recipients", { { "sam@example.com", "hang" } } } } } },
                   {},
                   u"failed"_s,
                   mailUnconfirmed,
                   [](const json &, const QString &home) {
                       QVERIFY(standins::outbox(home).empty());
                   } };
        QTest::newRow("osascript hangs past 120 s after Mail sent")
            << Case{ email({ { "draft_cc", json::array({ "kim@example.com" }) } }),
                   { { "mail", { { "recipients", { { "kim@example.com", "hang after" } } } } } },
                   {},
                   u"failed"_s,
                   mailUnconfirmed,
                   [](const json &, const QString &home) {
                       QCOMPARE(standins::outbox(home).size(), size_t(1));
                   } };
        // A NUL never gets this far: the database refuses it, and drafting fails on it first.
        QTest::newRow("a control character in the subject reaches nothing")
            << Case{ email({ { "draft_subject", "Invo\u0001ice" } }),
                   {},
                   {},
                   u"drafted"_s,
                   u"Not sent: The subject has a character that cannot be sent (U+0001)"_s,
                   [](const json &, const QString &home) {
                       QVERIFY(standins::outbox(home).empty());
                   } };
        QTest::newRow("a control character in an address in cc")
            << Case{ email({ { "draft_cc", json::array({ "kim@example.com\u0007" }) } }),
                   {},
                   {},
                   u"drafted"_s,
                   u"Not sent: An address in Cc has a character that cannot be sent (U+0007)"_s };
        // DEL lies above the printable ASCII characters, so a check for codes below U+0020 alone
        // would let it through.
        QTest::newRow("a DEL in the body") << Case{ email({ { "draft_body", "Hi Sam\u007f" } }),
            {},
            {},
            u"drafted"_s,
            u"Not sent: The text has a character that cannot be sent (U+007F)"_s };
        // A carriage return with its line feed becomes one line feed, not two, and a lone one
        // becomes a line feed as well: "Hi\r\n\tSam\r" goes out as "Hi\n\tSam\n".
        QTest::newRow("carriage returns become line feeds, tabs stay")
            << Case{ email({ { "draft_subject", "Two\rlines" }, { "draft_body", "Hi\r\n\tSam\r" } }),
                   {},
                   {},
                   u"sent"_s,
                   {},
                   [](const json &, const QString &home) {
                       const auto out = standins::outbox(home);
                       QCOMPARE(out.size(), size_t(1));
                       QVERIFY2(
                           out[0]["subject"] == "Two\nlines" && out[0]["body"] == "Hi\n\tSam\n", out[0].dump().c_str());
                   } };
        QTest::newRow("no subject: the body cut to 60 characters in the log")
            << Case{ email({ { "draft_subject", nullptr }, { "draft_body", QString(100, u'b').toStdString() } }),
                   {},
                   {},
                   u"drafted"_s,
                   u"Not sent: The draft has no subject"_s,
                   [](const json &, const QString &) {
                       // The list is newest first: entry 0 is the refusal and entry 1 the
                       // "Sending" line before it. The 100 letters are cut to 59 and an ellipsis,
                       // 60 characters in all.
                       const QStringList log = Worker::instance()->activity();
                       QVERIFY(log.size() >= 2);
                       QCOMPARE(log[1].mid(7), u"Sending: "_s + QString(59, u'b') + u"…"_s);
                   } };
    }

    void emailEndsAsThePartsSay()
    {
        QFETCH(Case, c);
        checkCase(c);
    }

    void textEndsAsThePartsSay_data()
    {
        QTest::addColumn<Case>("c");
        // "07700 900001" loses its space and has its leading 0 replaced by +44. It has no iMessage
        // handle and goes as SMS. The second number fails on both services and ends the run, so
        // the third is never tried. draft_to keeps those two, and sending again does not reach the
        // first one twice.
        QTest::newRow("the second of three reached by neither service") << Case{
            textJob({ "07700 900001", "+447700900002", "+447700900003" }),
            { { "messages",
                { { "outcomes", { { "+447700900002", { { "iMessage", "error 22" }, { "SMS", "error 22" } } } } } } } },
            { "+447700900002" },
            u"drafted"_s,
            u"Not sent: Sent to +447700900001. Not sent to +447700900002: "_s + smsReason + u"."_s,
            [](const json &row, const QString &home) {
                QVERIFY2(row["draft_to"] == json::array({ "+447700900002", "+447700900003" }),
                    row["draft_to"].dump().c_str());
                QCOMPARE(textAttempts(home),
                    (Attempts{ { u"SMS"_s, u"+447700900001"_s },
                        { u"iMessage"_s, u"+447700900002"_s },
                        { u"SMS"_s, u"+447700900002"_s } }));
            }
        };
        // Nobody was reached, so draft_to stays whole. The reason quotes the error code from
        // Messages, without the advice about text forwarding that a phone number gets once SMS has
        // failed as well.
        QTest::newRow("the first unreachable") << Case{ textJob({ "ann@example.com", "+447700900003" }),
            { { "messages", { { "outcomes", { { "ann@example.com", "error 22" } } } } } },
            { "ann@example.com" },
            u"drafted"_s,
            u"Not sent: Not sent to ann@example.com: Messages could not send it (failed 22)."_s,
            [](const json &row, const QString &) {
                QVERIFY(row["draft_to"] == json::array({ "ann@example.com", "+447700900003" }));
            } };
        // "accepted" means that Messages took the text without ever showing it as sent. With no
        // other recipient left the job ends as failed; drafted would invite a second sending of
        // something that may have gone.
        QTest::newRow("an iMessage address never confirmed") << Case{ textJob({ "pat@example.com" }),
            { { "messages", { { "default", "accepted" } } } },
            { "pat@example.com" },
            u"failed"_s,
            u"Not confirmed for pat@example.com: "_s + notConfirmed,
            [](const json &, const QString &home) {
                QCOMPARE(textAttempts(home), (Attempts{ { u"iMessage"_s, u"pat@example.com"_s } }));
            } };
        // An unconfirmed iMessage may still arrive, so it is not followed by an SMS, and the run
        // stops there. The job is drafted because the third number is still owed its text, and
        // draft_to holds that one alone: neither the sent nor the unconfirmed number is to be
        // texted again.
        QTest::newRow("a number never confirmed gets no SMS; the rest wait")
            << Case{ textJob({ "+447700900001", "+447700900002", "+447700900003" }),
                   { { "messages", { { "outcomes", { { "+447700900002", "accepted" } } } } } },
                   { "+447700900001", "+447700900002", "+447700900003" },
                   u"drafted"_s,
                   u"Sent to +447700900001. Not confirmed for +447700900002: "_s + notConfirmed
                       + u" Not yet sent to +447700900003."_s,
                   [](const json &row, const QString &home) {
                       QVERIFY2(row["draft_to"] == json::array({ "+447700900003" }), row["draft_to"].dump().c_str());
                       QCOMPARE(textAttempts(home),
                           (Attempts{ { u"iMessage"_s, u"+447700900001"_s }, { u"iMessage"_s, u"+447700900002"_s } }));
                   } };
        // The database shows that only one text went, yet the second number is reported as not
        // confirmed and leaves draft_to, because the app knows no more than that the script did
        // not return.
        QTest::newRow("Messages past its limit before the second of three goes")
            << Case{ textJob({ "+447700900001", "+447700900002", "+447700900003" }),
                   { { "messages", { { "outcomes", { { "+447700900002", "hang" } } } } } },
                   { "+447700900001", "+447700900002", "+447700900003" },
                   u"drafted"_s,
                   u"Sent to +447700900001. Not confirmed for +447700900002: "_s + messagesOverdue
                       + u" Not yet sent to +447700900003."_s,
                   [](const json &row, const QString &) {
                       QVERIFY(row["draft_to"] == json::array({ "+447700900003" }));
                       QCOMPARE(textsThatWent(), 1);
                   } };
        // Both texts went and nobody is left to send to, so the job ends as failed, not drafted.
        QTest::newRow("Messages past its limit after the last one went")
            << Case{ textJob({ "+447700900001", "+447700900002" }),
                   { { "messages", { { "outcomes", { { "+447700900002", "sent then hang" } } } } } },
                   { "+447700900001", "+447700900002" },
                   u"failed"_s,
                   u"Sent to +447700900001. Not confirmed for +447700900002: "_s + messagesOverdue,
                   [](const json &, const QString &) {
                       QCOMPARE(textsThatWent(), 2);
                   } };
        QTest::newRow("a failure Messages reported falls back to SMS") << Case{ textJob({ "+447700900004" }),
            { { "messages", { { "outcomes", { { "+447700900004", { { "iMessage", "error 22" } } } } } } } },
            { "+447700900004" },
            u"sent"_s,
            {},
            [](const json &, const QString &home) {
                QCOMPARE(textAttempts(home),
                    (Attempts{ { u"iMessage"_s, u"+447700900004"_s }, { u"SMS"_s, u"+447700900004"_s } }));
            } };
        // Here the script itself fails for iMessage, instead of an error row appearing later; for
        // a phone number both lead on to SMS.
        QTest::newRow("a number without iMessage set up goes as SMS") << Case{ textJob({ "+447700900005" }),
            { { "messages", { { "accounts", { { "iMessage", false } } } } } },
            { "+447700900005" },
            u"sent"_s,
            {},
            [](const json &, const QString &home) {
                QCOMPARE(textAttempts(home),
                    (Attempts{ { u"iMessage"_s, u"+447700900005"_s }, { u"SMS"_s, u"+447700900005"_s } }));
            } };
        QTest::newRow("a control character in the message reaches nothing")
            << Case{ textJob({ "+447700900006" }, { { "draft_body", "On my\u0002way" } }),
                   {},
                   {},
                   u"drafted"_s,
                   u"Not sent: The message has a character that cannot be sent (U+0002)"_s,
                   [](const json &, const QString &home) {
                       QVERIFY(textAttempts(home).isEmpty());
                   } };
        QTest::newRow("a control character in a recipient") << Case{ textJob({ "+447700900006\u001b" }),
            {},
            {},
            u"drafted"_s,
            u"Not sent: A recipient has a character that cannot be sent (U+001B)"_s };
        QTest::newRow("a carriage return in the message becomes a line feed")
            << Case{ textJob({ "+447700900007" }, { { "draft_body", "On my\r\nway\rnow" } }),
                   {},
                   {},
                   u"sent"_s,
                   {},
                   [](const json &, const QString &) {
                       QProcess sqlite;
                       sqlite.start(u"sqlite3"_s, { Worker::chatDb(), u"select text from message;"_s });
                       QVERIFY(sqlite.waitForFinished(10000));
                       // sqlite3 ends its output with a line feed of its own, so the last one is
                       // not part of the message.
                       QCOMPARE(QString::fromUtf8(sqlite.readAllStandardOutput()), u"On my\nway\nnow\n"_s);
                   } };
        QTest::newRow("no iMessage account") << Case{ textJob({ "lee@example.com" }),
            { { "messages", { { "accounts", { { "iMessage", false } } } } } },
            { "lee@example.com" },
            u"drafted"_s,
            u"Not sent: Not sent to lee@example.com: Messages could not send it (failed: "_s
                + MacSystem::messagesScript()
                + u": execution error: iMessage is not set up in Messages on this Mac (-2700))."_s };
        // The database row carries the mark for delivered but not the one for sent, and either is
        // enough to confirm a text.
        QTest::newRow("delivered but not marked sent counts") << Case{ textJob({ "kim@example.com" }),
            { { "messages", { { "default", "delivered_only" } } } },
            { "kim@example.com" },
            u"sent"_s,
            {} };
        // The app asks the database twice: whether the address has an iMessage handle, and whether
        // the text went. When it cannot read the database it tries iMessage, as
        // anUnreadableMessagesDatabaseCountsWhatMessagesTook shows, so the SMS here tells that the
        // first query really answered; the status sent tells it of the second.
        QTest::newRow("an apostrophe quoted in both queries")
            << Case{ textJob({ "o'neil@example.com" }), {}, {}, u"sent"_s, {}, [](const json &, const QString &home) {
                        // No iMessage handle yet: a well-quoted count says 0, so it goes as SMS.
                        QCOMPARE(textAttempts(home), (Attempts{ { u"SMS"_s, u"o'neil@example.com"_s } }));
                    } };
        // With the next row this pins how far back a message may be dated and still confirm the
        // attempt: 1 s is accepted, 5 s is not. A wider margin could take an earlier text to the
        // same person for this one.
        QTest::newRow("a message 5 s before the attempt does not count") << Case{ textJob({ "max@example.com" }),
            { { "messages", { { "date_offset_ms", -5000 } } } },
            { "max@example.com" },
            u"failed"_s,
            u"Not confirmed for max@example.com: "_s + notConfirmed };
        QTest::newRow("a message 1 s before the attempt counts") << Case{ textJob({ "max@example.com" }),
            { { "messages", { { "date_offset_ms", -1000 } } } },
            { "max@example.com" },
            u"sent"_s,
            {} };
        // The number is stored as it was used, "07700 900123" as "+447700900123", even when
        // nothing is left to send.
        QTest::newRow("all sent: draft_to written normalised")
            << Case{ textJob({ "07700 900123" }), {}, {}, u"sent"_s, {}, [](const json &row, const QString &) {
                        QVERIFY(row["draft_to"] == json::array({ "+447700900123" }));
                        QVERIFY(!text(row, "sent_at").isEmpty());
                        QVERIFY(Worker::instance()->activity().first().endsWith(u"Texted +447700900123"_s));
                    } };
    }

    void textEndsAsThePartsSay()
    {
        QFETCH(Case, c);
        checkCase(c);
    }

    void aDatabaseErrorDecidesAtOnce()
    {
        // 20 checks would take 10 s at this scale; the error row ends the wait at the first.
        const Case c{ textJob({ "bo@example.com" }),
            { { "messages", { { "default", "error 22" } } } },
            { "bo@example.com" },
            u"drafted"_s,
            u"Not sent: Not sent to bo@example.com: Messages could not send it (failed 22)."_s,
            {},
            0.25 };
        qint64 elapsed = 0;
        const json row = runCase(c, &elapsed);
        QCOMPARE(text(row, "error"), c.error);
        // Half of the full 10 s wait. At the usual scale that wait would last only 2 s, and this
        // limit could not show that it had been cut short.
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));
    }

    // Without Full Disk Access nothing can be confirmed: what Messages took counts as sent, once.
    void anUnreadableMessagesDatabaseCountsWhatMessagesTook()
    {
        const QString db = Worker::chatDb();
        // Moved aside, not deleted, so that the tests that follow find their handles again.
        QVERIFY(QFile::rename(db, db + u".away"_s));
        const Case c{ textJob({ "+447700900009", "ann@example.com" }), {}, {}, u"sent"_s, {} };
        // Uses runCase and not checkCase, whose search for duplicates needs the database that has
        // just been moved away.
        const json row = runCase(c);
        // Put back before the first comparison: a failed check leaves the function at once, and
        // later tests would then have no database.
        QVERIFY(QFile::rename(db + u".away"_s, db));
        QCOMPARE(text(row, "status"), c.status);
        QVERIFY(row["error"].is_null());
        // Without the database the app cannot look up handles, so each recipient is tried by
        // iMessage, once and with no SMS after it.
        QCOMPARE(textAttempts(m_h.home()),
            (Attempts{ { u"iMessage"_s, u"+447700900009"_s }, { u"iMessage"_s, u"ann@example.com"_s } }));
    }

    void draftsAreSavedNewestFirst()
    {
        m_h.clearJobs();
        resetStandIns(json::object());
        // The newer one goes in first, so whichever the lane sees first, the newest is saved first.
        const QString newer = m_h.post(email({ { "status", "draft_requested" },
            { "draft_subject", "Newer" },
            { "created_at", WorkerHarness::ago(0) } }));
        const QString older = m_h.post(email({ { "status", "draft_requested" },
            { "draft_subject", "Older" },
            { "created_at", WorkerHarness::ago(60) } }));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000
            && (text(m_h.job(newer), "status") != u"in_mail_drafts"_s
                || text(m_h.job(older), "status") != u"in_mail_drafts"_s))
            QTest::qWait(20);
        for (const QString &id : { newer, older }) {
            const json row = m_h.job(id);
            QCOMPARE(text(row, "status"), u"in_mail_drafts"_s);
            // Saving to Drafts is not sending, so sent_at has to stay empty.
            QVERIFY(row["sent_at"].is_null());
            QVERIFY(row["error"].is_null());
        }
        const auto out = standins::outbox(m_h.home());
        QCOMPARE(out.size(), size_t(2));
        QVERIFY(out[0]["subject"] == "Newer" && out[1]["subject"] == "Older");
        QVERIFY(out[0]["action"] == "draft");
        QVERIFY(out[0]["bcc"] == json::array({ "me@example.com" }));
        QVERIFY(logged(u"Saving to Drafts: Newer"_s));
    }

    // A draft is saved by whoever took it first: one another Mac is saving is left alone, and one this
    // Mac was saving when it stopped (no result kept) goes back to the phone instead of being saved
    // a second time.
    void aDraftBeingSavedIsNotSavedAgain()
    {
        m_h.clearJobs();
        resetStandIns(json::object());
        // saving_by holds the claim on a draft while the status stays draft_requested, so the
        // status alone does not tell whether someone is already saving it.
        const QString theirs = m_h.post(
            email({ { "status", "draft_requested" }, { "draft_subject", "Theirs" }, { "saving_by", "Another Mac" } }));
        // Carries this install's own id with no saved result to go with it, which is how a row
        // looks after the app stopped halfway through saving.
        const QString interrupted = m_h.post(email({ { "status", "draft_requested" },
            { "draft_subject", "Interrupted" },
            { "saving_by", MacSystem::installId().toStdString() } }));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && text(m_h.job(interrupted), "status") != u"drafted"_s)
            QTest::qWait(50);
        const json row = m_h.job(interrupted);
        QCOMPARE(text(row, "status"), u"drafted"_s);
        QCOMPARE(text(row, "error"),
            u"The Mac stopped while saving this to Drafts. Check Drafts in Apple Mail before saving it again."_s);
        // The claim has to be released along with the status; otherwise the new request from the
        // phone below would again look like an interrupted save.
        QVERIFY(row["saving_by"].is_null());
        // Looked at only once the other draft has been dealt with, so the lane has had its turn
        // and left this one alone.
        QCOMPARE(text(m_h.job(theirs), "status"), u"draft_requested"_s);
        QVERIFY(standins::outbox(m_h.home()).empty());

        // Asked again from the phone, it is saved once.
        m_h.update(interrupted, { { "status", "draft_requested" } });
        clock.restart();
        while (clock.elapsed() < 20000 && text(m_h.job(interrupted), "status") != u"in_mail_drafts"_s)
            QTest::qWait(50);
        QCOMPARE(text(m_h.job(interrupted), "status"), u"in_mail_drafts"_s);
        QCOMPARE(standins::outbox(m_h.home()).size(), size_t(1));
        m_h.clearJobs();
    }

    void withoutMailPermissionNothingIsTouched()
    {
        m_h.clearJobs();
        resetStandIns(json::object());
        worker()->mailOk = false;
        QTest::qWait(500); // a lane step begun while Mail was allowed (its claim in flight) ends first
        // value_or(true) turns a call that gave no result in time into a failure: only a plain
        // "nothing done" passes, here and for parkOne.
        QVERIFY(!awaitFor(worker()->sendOne()).value_or(true));
        QVERIFY(!awaitFor(worker()->parkOne()).value_or(true));
        const QString mail = m_h.post(email());
        const QString draft = m_h.post(email({ { "status", "draft_requested" } }));
        const QString sms = m_h.post(textJob({ "+447700900123" }));
        QTest::qWait(1000); // several turns of the lane
        QCOMPARE(text(m_h.job(mail), "status"), u"send_requested"_s);
        QCOMPARE(text(m_h.job(draft), "status"), u"draft_requested"_s);
        // mailOk holds back the whole sending lane, texts included, although a text does not go
        // through Mail.
        QCOMPARE(text(m_h.job(sms), "status"), u"send_requested"_s);
        QVERIFY(standins::outbox(m_h.home()).empty());
        QVERIFY(textAttempts(m_h.home()).isEmpty());
        m_h.clearJobs();
    }

    // Mail has sent it, then the backend stops answering: never "Not sent", never sent twice. The
    // record waits on this Mac, and the next start writes it.
    void aSentEmailWhoseRecordFailsIsWrittenAtTheNextStart()
    {
        // Far more failures than the lane can use up by retrying, so no update of a job gets
        // through until backendBack.
        const json after = psql(failJobUpdates(1000000));
        const QString id = postWith(email(), { { "mail", { { "after", after } } } });
        // Kept and checked later: the trigger has to be removed before any check can leave the
        // function, or it would break the updates of the tests that follow.
        const bool problem = waitForLogStart(u"Problem: It went, but the job could not be marked sent: "_s, 30000);
        // Stopped while updates still fail, so the running worker cannot write the record itself
        // and it is left to the next start.
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(30)));
        json row = m_h.job(id);
        backendBack();
        QVERIFY2(problem, qPrintable(m_log.join(u'\n')));
        // The claim was written before the failures began and nothing after it, so the row still
        // says sending. That is the state in which the next start finds it, with the result kept
        // on this Mac.
        QCOMPARE(text(row, "status"), u"sending"_s);
        QVERIFY(row["error"].is_null());
        QVERIFY(!loggedStart(u"Not sent"_s));
        QVERIFY(logged(u"Sent to sam@example.com"_s));

        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
        row = m_h.job(id);
        QCOMPARE(text(row, "status"), u"sent"_s);
        QVERIFY(row["error"].is_null());
        // Still one email: the start wrote the kept result and did not send again.
        QCOMPARE(standins::outbox(m_h.home()).size(), size_t(1));
    }

    void aBriefDropOutIsRetried()
    {
        // One failure only: the first update after Messages took the text draws 1 and is refused,
        // the retry draws 2 and is written. The single attempt checked below shows that the record
        // was retried, not the text.
        const json after = psql(failJobUpdates(1));
        Case c;
        c.job = textJob({ "+447700900123" });
        c.osascript = { { "messages", { { "after", after } } } };
        const json row = runCase(c);
        backendBack();
        QCOMPARE(text(row, "status"), u"sent"_s);
        QVERIFY(row["error"].is_null());
        QCOMPARE(textAttempts(m_h.home()).size(), 1);
    }

    // Mail saved the draft, then the backend stops answering: the draft is neither reported unsaved
    // nor saved again; once the backend is back, its status is written.
    void aSavedDraftWhoseRecordFailsIsNotSavedAgain()
    {
        const json after = psql(failJobUpdates(1000));
        const QString id = postWith(email({ { "status", "draft_requested" } }), { { "mail", { { "after", after } } } });
        const bool problem = waitForLogStart(
            u"Problem: It is in Drafts in Apple Mail, but the job could not be marked saved: "_s, 20000);
        QTest::qWait(500); // the lane comes back to it while the backend is still down
        const json row = m_h.job(id);
        // Before the checks, for the same reason as with the sent email. The worker is not
        // restarted here: its own lane has to write the status once updates work again.
        backendBack();
        QVERIFY2(problem, qPrintable(m_log.join(u'\n')));
        // Taking a draft does not change its status, so with the record unwritten the row still
        // asks to be saved. Only what the worker remembers keeps it from saving a second copy.
        QCOMPARE(text(row, "status"), u"draft_requested"_s);
        QElapsedTimer clock;
        clock.start();
        while (text(m_h.job(id), "status") != u"in_mail_drafts"_s && clock.elapsed() < 10000)
            QTest::qWait(20);
        const json saved = m_h.job(id);
        QCOMPARE(text(saved, "status"), u"in_mail_drafts"_s);
        QVERIFY(saved["error"].is_null());
        QCOMPARE(standins::outbox(m_h.home()).size(), size_t(1));
        QVERIFY(!loggedStart(u"Not saved to Drafts"_s));
    }

private:
    // For tests that have to act while the job is unfinished: unlike runCase it returns at once,
    // and it leaves the Messages database as it is. It stands outside the private slots because Qt
    // Test would otherwise treat it as a test.
    QString postWith(const json &job, const json &osascript)
    {
        m_h.clearJobs();
        resetStandIns(osascript);
        return m_h.post(job);
    }
};

PARLEVO_TEST_MAIN(TestSending)
#include "tst_sending.moc"
