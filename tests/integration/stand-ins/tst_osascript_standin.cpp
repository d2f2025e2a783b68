// The osascript stand-in answers the app's Mail, Messages and Contacts scripts as a Mac would, and
// leaves what a test needs to check: the outbox, rows in the Messages database, recorded calls.
#include "stand_ins.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>
#include <optional>

using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// The -1 remains when the process did not finish in time, which no test expects as a result.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// Apple time (nanoseconds since 2001-01-01 UTC) of a moment, as the app's delivery check writes it.
qint64 appleTime(const QDateTime &t)
{
    // Milliseconds times 1,000,000 give nanoseconds: one second after the epoch is 1000 ms, hence
    // 1,000,000,000. The epoch has to be in UTC, or the result would shift by the local offset.
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return epoch.msecsTo(t) * 1000000;
}

} // namespace

class TestOsascriptStandin : public QObject
{
    Q_OBJECT

    Outcome osascript(const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home());
        p.setProcessEnvironment(env);
        p.start(home() + u"/.local/bin/osascript"_s, args);
        p.write(input);
        // A program given as "-" is read from standard input until it ends, so leaving the channel
        // open would hold the process until the timeout.
        p.closeWriteChannel();
        if (!p.waitForFinished(20000))
            return {};
        return {
            p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())
        };
    }

    // The app's own delivery query for one recipient, through the real sqlite3.
    QString deliveryRow(const QString &recipient, qint64 since)
    {
        // The query is plain text without bound parameters, so an apostrophe is doubled: o'brien
        // becomes o''brien.
        QString quoted = recipient;
        quoted.replace(u"'"_s, u"''"_s);
        const QString query = u"select m.is_sent, m.is_delivered, m.error from message m join handle h on h.ROWID = "
                              "m.handle_id where m.is_from_me = 1 and h.id = '"_s
            + quoted + u"' and m.date > "_s + QString::number(since) + u" order by m.date desc limit 1;"_s;
        QProcess p;
        // Opened read-only, so looking for a row can neither change the database nor create a
        // missing one. sqlite3 separates columns with a bar, giving "1|0|0", and prints nothing
        // when no row matches.
        p.start(u"sqlite3"_s, { u"-readonly"_s, u"file:"_s + home() + u"/Library/Messages/chat.db?mode=ro"_s, query });
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    QString home() const { return m_home->path(); }

private Q_SLOTS:
    void init()
    {
        // Replaces the previous test's folder, so settings, outbox and recorded calls start out
        // empty for each test and data row.
        m_home.emplace();
        QVERIFY(!standins::install(home()).isEmpty());
    }

    void runsJxaAgainstTheFakeContacts()
    {
        // The second and third person lack fields on purpose, to show how missing values come back
        // from bulk reads.
        QVERIFY(standins::setContacts(home(), json::parse(R"([
              {"name":"Priya Shah","organization":"Example Ltd","jobTitle":"CFO",
               "emails":[{"value":"priya.shah@example.com","label":"_$!<Work>!$_"}],
               "phones":[{"value":"+44 7700 900123","label":"_$!<Mobile>!$_"},{"value":"020 7946 0000","label":"Site office"}]},
              {"name":"Jo Osei","phones":[{"value":"07700 900456"}]},
              {"name":"Example Plumbing","organization":"Example Plumbing"}])")));
        // The calls a lookup program makes: bulk reads in Contacts' order, then per-person reads.
        const QByteArray program = R"JS(
function run(argv) {
  const c = Application("Contacts");
  const people = c.people(), names = c.people.name(), orgs = c.people.organization();
  console.log("looking for " + argv[0]);
  const hits = [];
  for (let i = 0; i < people.length; i++) {
    if (!((names[i] || "") + " " + (orgs[i] || "")).toLowerCase().includes(argv[0].toLowerCase())) continue;
    const p = people[i];
    hits.push(JSON.stringify({name: names[i], company: orgs[i] || "", jobTitle: p.jobTitle() || "",
      emails: p.emails.value(), phones: p.phones().map(x => ({label: x.label(), number: x.value()}))}));
  }
  return hits.join("\n");
})JS";
        // The arguments after "-" go to run(argv), so argv[0] is "shah". The search ignores case
        // and matches only Priya Shah.
        const Outcome found = osascript({ u"-l"_s, u"JavaScript"_s, u"-"_s, u"shah"_s }, program);
        QCOMPARE(found.exitCode, 0);
        QCOMPARE(found.out,
            uR"({"name":"Priya Shah","company":"Example Ltd","jobTitle":"CFO","emails":["priya.shah@example.com"],)"
            uR"("phones":[{"label":"_$!<Mobile>!$_","number":"+44 7700 900123"},{"label":"Site office","number":"020 7946 0000"}]})"
            "\n"_s);
        QCOMPARE(found.err, u"looking for shah\n"_s); // console.log goes to standard error

        // Without a run function, the value of the last expression is printed. Jo Osei has no
        // organization and yields null instead of being left out, which keeps the bulk lists
        // aligned by index.
        const Outcome bulk = osascript({ u"-l"_s, u"JavaScript"_s, u"-"_s },
            "JSON.stringify([Application('Contacts').people.organization(), "
            "Application('Contacts').people.whose({name: {_contains: 'Jo'}}).name()])");
        QCOMPARE(bulk.out,
            uR"([["Example Ltd",null,"Example Plumbing"],["Jo Osei"]])"
            "\n"_s);

        // An uncaught exception ends the program with exit code 1 and its message on standard
        // error.
        const Outcome thrown = osascript({ u"-l"_s, u"JavaScript"_s, u"-"_s }, "Application('Calendar')");
        QCOMPARE(thrown.exitCode, 1);
        QCOMPARE(thrown.err, u"execution error: Error: Application can't be found. (-2700)\n"_s);
    }

    void mailSendsAndDraftsLandInTheOutbox()
    {
        const QString script = home() + u"/.parlevo/mail.applescript"_s;
        // The arguments after the script are action, sender, subject, body, to, cc and bcc.
        // Recipients are separated by newlines, so the two addresses here become a list of two,
        // while an empty argument becomes an empty list and not a list with one empty address.
        const Outcome sent = osascript({ script,
            u"send"_s,
            u"Jo Bloggs <jo@example.com>"_s,
            u"Lunch"_s,
            u"Hi Ann,\n\nNoon?\n\nJo"_s,
            u"ann@example.com\nbob@example.com"_s,
            QString(),
            u"jo@example.com"_s });
        QCOMPARE(sent.exitCode, 0);
        QCOMPARE(sent.out, u"sent\n"_s);
        const Outcome saved = osascript({ script,
            u"draft"_s,
            u"Jo Bloggs <jo@example.com>"_s,
            QString(),
            u"Body"_s,
            u"ann@example.com"_s,
            u"cc@example.com"_s,
            QString() });
        QCOMPARE(saved.out, u"saved\n"_s);

        const auto box = standins::outbox(home());
        QCOMPARE(box.size(), size_t(2));
        // Comparing the dumped text checks the order of the fields as well as their values.
        QCOMPARE(box[0].dump(),
            std::string(
                R"({"action":"send","sender":"Jo Bloggs <jo@example.com>","subject":"Lunch","body":"Hi Ann,\n\nNoon?\n\nJo",)"
                R"("to":["ann@example.com","bob@example.com"],"cc":[],"bcc":["jo@example.com"]})"));
        QCOMPARE(box[1]["action"].get<std::string>(), std::string("draft"));
        QCOMPARE(box[1]["cc"].dump(), std::string(R"(["cc@example.com"])"));
        QCOMPARE(box[1]["bcc"].dump(), std::string("[]"));

        // Mail refusing: the script's error, and nothing in the outbox.
        QVERIFY(standins::setOsascript(home(), json{ { "mail", { { "send", "refuse" } } } }));
        const Outcome refused =
            osascript({ script, u"send"_s, u"a"_s, u"b"_s, u"c"_s, u"d@e.f"_s, QString(), QString() });
        QCOMPARE(refused.exitCode, 1);
        // Only the end is compared, which leaves room for a script position in front of the
        // message.
        QVERIFY(refused.err.trimmed().endsWith(u"execution error: Apple Mail refused to send the message (-2700)"_s));
        // Still the two messages from above.
        QCOMPARE(standins::outbox(home()).size(), size_t(2));
    }

    // The columns are is_sent, is_delivered and error. "pending" leaves a row with nothing set,
    // whereas "none" leaves no row at all, so the query prints nothing.
    void textsLeaveTheAskedOutcomeInTheMessagesDatabase_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("row"); // as the app's delivery query prints it
        QTest::newRow("sent") << u"sent"_s << u"1|0|0"_s;
        QTest::newRow("delivered") << u"delivered"_s << u"1|1|0"_s;
        QTest::newRow("error 22") << u"error 22"_s << u"0|0|22"_s;
        QTest::newRow("pending") << u"pending"_s << u"0|0|0"_s;
        QTest::newRow("nothing") << u"none"_s << QString();
    }

    void textsLeaveTheAskedOutcomeInTheMessagesDatabase()
    {
        QFETCH(QString, outcome);
        QFETCH(QString, row);
        const QString recipient = u"o'brien@example.com"_s; // quoted by doubling in every statement
        // The outcome is chosen by recipient, so the key must equal the address passed to the
        // script.
        QVERIFY(standins::setOsascript(home(),
            json{ { "messages", { { "outcomes", { { recipient.toStdString(), outcome.toStdString() } } } } } }));
        // The query wants dates strictly later than this, and two seconds of slack keep a date
        // rounded down to a whole second from being missed.
        const qint64 since = appleTime(QDateTime::currentDateTimeUtc().addSecs(-2));
        const Outcome o =
            osascript({ home() + u"/.parlevo/messages.applescript"_s, u"It's 5 o'clock"_s, u"iMessage"_s, recipient });
        QCOMPARE(o.exitCode, 0);
        // The script reports "sent" for every outcome, even an error or no row; only the database
        // tells them apart.
        QCOMPARE(o.out, u"sent\n"_s);
        QCOMPARE(deliveryRow(recipient, since), row);
        // A message sent before the attempt began does not count.
        QCOMPARE(deliveryRow(recipient, appleTime(QDateTime::currentDateTimeUtc().addSecs(5))), QString());
    }

    void aDelayedOutcomeArrivesAfterTheSendReturned()
    {
        // The default outcome applies to a recipient without one of its own.
        QVERIFY(
            standins::setOsascript(home(), json{ { "messages", { { "default", "error 22" }, { "delay_ms", 700 } } } }));
        const qint64 since = appleTime(QDateTime::currentDateTimeUtc().addSecs(-2));
        const Outcome o =
            osascript({ home() + u"/.parlevo/messages.applescript"_s, u"hi"_s, u"iMessage"_s, u"+447700900777"_s });
        QCOMPARE(o.exitCode, 0);
        // The delay holds back the row itself, not just its error, so right after the send there
        // is nothing to find.
        QCOMPARE(deliveryRow(u"+447700900777"_s, since), QString());
        // Queries again until the row appears, for at most five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(deliveryRow(u"+447700900777"_s, since), u"0|0|22"_s, 5000);
    }

    void aTextFailsWhenItsServiceIsNotSetUp()
    {
        QVERIFY(standins::setOsascript(home(), json{ { "messages", { { "accounts", { { "iMessage", false } } } } } }));
        const Outcome o =
            osascript({ home() + u"/.parlevo/messages.applescript"_s, u"hi"_s, u"iMessage"_s, u"a@b.com"_s });
        QCOMPARE(o.exitCode, 1);
        QVERIFY(o.err.contains(u"iMessage is not set up in Messages on this Mac"_s));
        // Only iMessage was switched off; a service that the settings don't mention counts as set
        // up.
        const Outcome sms =
            osascript({ home() + u"/.parlevo/messages.applescript"_s, u"hi"_s, u"SMS"_s, u"+447700900123"_s });
        QCOMPARE(sms.exitCode, 0);
    }

    void answersTheMailAccountsScript()
    {
        // The disabled account must be left out. The same address in two spellings belongs to two
        // accounts, and both must be listed with their case unchanged.
        QVERIFY(standins::setOsascript(home(), json::parse(R"({"mail_accounts":[
              {"name":"Jo Bloggs","addresses":["Jo@Example.com","jo@work.example"]},
              {"name":"Old","addresses":["old@example.com"],"enabled":false},
              {"name":"Other","addresses":["jo@example.com"]}]})")));
        const Outcome o = osascript({ u"-e"_s,
            u"set out to \"\"\ntell application \"Mail\"\nrepeat with a in (every account whose enabled is true)\n"
            "repeat with e in (email addresses of a)\nend repeat\nend repeat\nend tell\nreturn out"_s });
        QCOMPARE(o.exitCode, 0);
        // Each line is an address, a tab and the account's name. The last newline is the one
        // osascript adds after the result, which itself already ends in one.
        QCOMPARE(o.out, u"Jo@Example.com\tJo Bloggs\njo@work.example\tJo Bloggs\njo@example.com\tOther\n\n"_s);
    }

    void hangsOrFailsWhenAsked()
    {
        // The key "mail-accounts" with a hyphen names a kind of call and sets how it behaves,
        // unlike "mail_accounts" with an underscore, which lists the accounts to answer with.
        QVERIFY(standins::setOsascript(home(),
            json::parse(
                R"j({"mail-accounts":{"hang":true},"mail":{"fail":{"stderr":"Mail got an error: AppleEvent timed out. (-1712)","exit":1}}})j")));
        // The osascript() helper would wait its full 20 seconds and return nothing useful, so this
        // process is driven by hand.
        QProcess held;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home());
        held.setProcessEnvironment(env);
        held.start(home() + u"/.local/bin/osascript"_s, { u"-e"_s, u"tell application \"Mail\" to email addresses"_s });
        QVERIFY(held.waitForStarted());
        QVERIFY(!held.waitForFinished(1500)); // held, as by a consent prompt nobody answers
        // A held call must still end on a polite request, as a caller that gives up would send.
        held.terminate();
        QVERIFY(held.waitForFinished(5000));

        // The set failure comes before any use of the missing arguments, and its text is printed
        // with a newline added.
        const Outcome failed = osascript({ home() + u"/.parlevo/mail.applescript"_s, u"send"_s });
        QCOMPARE(failed.exitCode, 1);
        QCOMPARE(failed.err, u"Mail got an error: AppleEvent timed out. (-1712)\n"_s);

        const auto calls = standins::readJsonLines(standins::stateDir(home()) + u"/osascript/calls.jsonl"_s);
        // The call that was terminated and the one that failed are both recorded, in the order
        // they were made.
        QCOMPARE(calls.size(), size_t(2));
        QCOMPARE(calls[0]["kind"].get<std::string>(), std::string("mail-accounts"));
        QCOMPARE(calls[1]["kind"].get<std::string>(), std::string("mail"));
    }

private:
    std::optional<QTemporaryDir> m_home;
};

QTEST_GUILESS_MAIN(TestOsascriptStandin)
#include "tst_osascript_standin.moc"
