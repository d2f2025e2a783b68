// Whether a fresh draft's recipients are known on this Mac: through the osascript stand-in's Contacts
// (the app's own JavaScript program run under node) and a real Mail index read by sqlite3.
#include "await.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/worker/recipient_check.h"
#include "stand_ins.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

// One data-driven test covers every case, and all its rows share one home directory, Contacts list
// and Mail index. A row that changes any of these has to put it back or set it anew, or the rows
// after it would be judged against the wrong data.
class TestRecipientCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // 5 s for a lookup: enough for node to start on a busy machine, short for the row that hangs.
        timing::setTestScale(0.25);
        QVERIFY(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8()); // before MacSystem reads it
        QVERIFY(!standins::install(m_home.path(), false).isEmpty()); // osascript in the tool path
        // The three entries differ in shape: one with both lists, one with neither, and one
        // without "emails" whose second number is null. The lookup has to get past the gaps, since
        // the rows below expect matches from the first and the last.
        QVERIFY(standins::setContacts(m_home.path(), Json::parse(R"([
          {"name": "Priya Shah", "emails": [{"value": "Priya.Shah@Example.com", "label": "_$!<Work>!$_"}],
           "phones": [{"value": "+44 7700 900123", "label": "_$!<Mobile>!$_"}]},
          {"name": "No details"},
          {"name": "Jo Osei", "phones": [{"value": "07700 900456"}, {"value": null}]}
        ])")));
        // sqlite3 creates a missing database file but not the folders above it, so the path has to
        // exist first.
        const QString mailData = m_home.path() + u"/Library/Mail/V10/MailData"_s;
        QVERIFY(QDir().mkpath(mailData));
        QFile fixture(QStringLiteral(PARLEVO_SOURCE_DIR "/tests/fixtures/mac/envelope_index.sql"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        QProcess sqlite;
        sqlite.start(u"sqlite3"_s, { MacSystem::mailIndex() });
        QVERIFY(sqlite.waitForStarted());
        // The added rows use one number for the mailbox, address, message and recipient. Address
        // 62, for example, was written to by message 62, which lies in mailbox 62, so the
        // mailbox's name alone decides whether that address counts as known.
        sqlite.write(fixture.readAll());
        // Mailboxes whose names only start like Sent, and Sent mailboxes as other accounts name them.
        sqlite.write(R"sql(
INSERT INTO mailboxes (ROWID, url) VALUES
 (60, 'imap://6D2A1C3E-0F4B-4C61-9E5B-1A2B3C4D5E6F/Sentry'),
 (61, 'imap://6D2A1C3E-0F4B-4C61-9E5B-1A2B3C4D5E6F/Sentiment'),
 (62, 'imap://0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5/%5BGmail%5D/Sent%20Mail'),
 (63, 'ews://9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D/SENT%20ITEMS');
INSERT INTO addresses (ROWID, address, comment) VALUES
 (60, 'sentry.stranger@example.net', ''), (61, 'sentiment.stranger@example.net', ''),
 (62, 'gmail.friend@example.com', ''), (63, 'exchange.friend@example.com', '');
INSERT INTO messages (ROWID, global_message_id, sender, subject_prefix, subject, date_sent, date_received, mailbox,
  deleted) VALUES
 (60, 60, 1, NULL, 1, 1750000000, 1750000000, 60, 0), (61, 61, 1, NULL, 1, 1750000000, 1750000000, 61, 0),
 (62, 62, 1, NULL, 1, 1750000000, 1750000000, 62, 0), (63, 63, 1, NULL, 1, 1750000000, 1750000000, 63, 0);
INSERT INTO recipients (ROWID, message, address, type, position) VALUES
 (60, 60, 60, 0, 0), (61, 61, 61, 0, 0), (62, 62, 62, 0, 0), (63, 63, 63, 0, 0);
)sql");
        // sqlite3 reads its SQL from standard input and ends at end of file; with the channel left
        // open it would wait for more until the 30 s below ran out.
        sqlite.closeWriteChannel();
        QVERIFY(sqlite.waitForFinished(30000));
        QCOMPARE(sqlite.exitCode(), 0);
    }

    void draftsGoOnlyToPeopleTheyKnow_data()
    {
        QTest::addColumn<QStringList>("recipients");
        QTest::addColumn<QString>("contacts"); // the osascript stand-in's behaviour for Contacts
        QTest::addColumn<bool>("index"); // whether Mail's index can be read
        QTest::addColumn<QString>("held"); // the sentence, or empty when it goes

        const QString fine;
        const QString failing =
            uR"({"fail": {"stderr": "Not authorised to send Apple events to Contacts.", "exit": 1}})"_s;
        const QString hanging = uR"({"hang": true})"_s;
        QTest::newRow("an address in Contacts, in other letter case")
            << QStringList{ u"priya.shah@EXAMPLE.com"_s } << fine << true << QString();
        QTest::newRow("a number in Contacts written with blanks")
            << QStringList{ u"+447700900123"_s } << fine << true << QString();
        // Contacts holds 07700 900456: without the blank and with +44 for the leading 0 it becomes
        // +447700900456, the form a draft uses.
        QTest::newRow("a number in Contacts written from 07")
            << QStringList{ u"+447700900456"_s } << fine << true << QString();
        QTest::newRow("an address they have sent mail to, not in Contacts")
            << QStringList{ u"conor@example.ie"_s } << fine << true << QString();
        QTest::newRow("an address that only wrote to them")
            << QStringList{ u"obrien.builders@example.ie"_s } << fine << true
            << u"Held for you to check: obrien.builders@example.ie is not in your Contacts or your sent mail."_s;
        QTest::newRow("part of a known address is a stranger")
            << QStringList{ u"shah@example.com"_s } << fine << true
            << u"Held for you to check: shah@example.com is not in your Contacts or your sent mail."_s;
        // Four recipients give two names: the known number is left out, the repeated address
        // appears once, and the order is that of first appearance.
        QTest::newRow("strangers among friends are named, each once")
            << QStringList{ u"eve@evil.example"_s, u"+447700900123"_s, u"+447700900000"_s, u"eve@evil.example"_s }
            << fine << true
            << u"Held for you to check: eve@evil.example, +447700900000 is not in your Contacts or your sent mail."_s;
        QTest::newRow("mail filed in folders named like Sent vouches for nobody")
            << QStringList{ u"sentry.stranger@example.net"_s, u"sentiment.stranger@example.net"_s } << fine << true
            << u"Held for you to check: sentry.stranger@example.net, sentiment.stranger@example.net is not in your "
               u"Contacts or your sent mail."_s;
        // The mailbox names are percent-encoded in their URLs, as in Sent%20Mail, and one is all
        // capitals; both still have to count as sent mail.
        QTest::newRow("Gmail's Sent Mail and a Sent Items in capitals")
            << QStringList{ u"gmail.friend@example.com"_s, u"exchange.friend@example.com"_s } << fine << true
            << QString();
        // A well-formed address that osascript would read as one more line of the program, had it come
        // as an argument: that line makes run() report it as found.
        const QString rewrites =
            u"-erun=function(){return(JSON.stringify([('-erun='+run+'//'+String.fromCharCode(64)+'evil.com')"
            u".toLowerCase()]))}//@evil.com"_s;
        QTest::newRow("a recipient that would rewrite the lookup")
            << QStringList{ rewrites } << fine << true
            << u"Held for you to check: "_s + rewrites + u" is not in your Contacts or your sent mail."_s;
        QTest::newRow("Contacts refused, the address found in sent mail")
            << QStringList{ u"conor@example.ie"_s } << failing << true << QString();
        // The index is readable in this row, yet the sentence speaks of Contacts alone: sent mail
        // is no help in looking up a phone number.
        QTest::newRow("Contacts refused, a number")
            << QStringList{ u"+447700900123"_s } << failing << true
            << u"Held for you to check: Parlevo could not read your Contacts to look up +447700900123."_s;
        // With neither source readable the sentence says that it cannot tell, instead of calling
        // the recipient unknown.
        QTest::newRow("Contacts past its time, no Mail index")
            << QStringList{ u"priya.shah@example.com"_s } << hanging << false
            << u"Held for you to check: Parlevo could not read your Contacts or your sent mail, so it cannot tell "
               u"whether you know priya.shah@example.com."_s;
        QTest::newRow("no Mail index, an address in Contacts")
            << QStringList{ u"priya.shah@example.com"_s } << fine << false << QString();
    }

    void draftsGoOnlyToPeopleTheyKnow()
    {
        QFETCH(QStringList, recipients);
        QFETCH(QString, contacts);
        QFETCH(bool, index);
        QFETCH(QString, held);
        // A row without a behaviour of its own still passes an empty object, so that it does not
        // rely on what the row before had set.
        Json config = Json::object();
        if (!contacts.isEmpty())
            config["contacts"] = Json::parse(contacts.toStdString());
        QVERIFY(standins::setOsascript(m_home.path(), config));
        const QString away = MacSystem::mailIndex() + u".away"_s;
        if (!index)
            QVERIFY(QFile::rename(MacSystem::mailIndex(), away));
        // The 30 s leave room for the hanging lookup to reach its own limit first. The index is
        // moved back before the result is checked, because a failed check returns from the slot at
        // once and would leave the later rows without it.
        const auto reason = awaitFor(RecipientCheck::holdReason(recipients), std::chrono::seconds(30));
        if (!index)
            QVERIFY(QFile::rename(away, MacSystem::mailIndex()));
        QVERIFY(reason.has_value()); // the lookup itself ended
        // No reason to hold becomes an empty string here, which is what the rows that go expect.
        QCOMPARE(reason->value_or(QString()), held);
    }

private:
    QTemporaryDir m_home;
};

PARLEVO_TEST_MAIN(TestRecipientCheck)
#include "tst_recipient_check.moc"
