#include "await.h"
#include "mac/system.h"
#include "stand_ins.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

namespace {

// An exit code of -1 means there was no normal exit: the program did not start, ran out of time or
// crashed. It can never equal the 0 or 2 that the tests expect.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks until the program ends, for at most 10 seconds to start and 30 to finish. On a timeout
// the QProcess destructor kills the child, so none is left running.
Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Marks the end of the input. Without it sqlite3 would wait for more SQL until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return {};
    // exitCode() means nothing after a crash, so the exit status is asked first. Both outputs were
    // buffered while waiting and can still be read.
    return Run{ process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError()) };
}

} // namespace

class TestLookupTools : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void toolsWithoutAnArgumentPrintTheirUsage_data();
    void toolsWithoutAnArgumentPrintTheirUsage();
    void findContact_data();
    void findContact();
    void findContactStopsAtFifteenPeople();
    void mailSearch_data();
    void mailSearch();
    void mailSearchKeepsTwelveNewestOfEach();
    void mailSearchReportsAnUnreadableIndex();

private:
    QProcessEnvironment toolEnv() const;
    // A full path, so that the installed tool runs and not a command of the same name elsewhere.
    QString tool(const QString &name) const { return MacSystem::toolsDir() + u'/' + name; }

    // Deleted with all its contents when the test object goes, so it has to be a member: every
    // test runs tools that read from it.
    QTemporaryDir m_home;
};

void TestLookupTools::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8()); // before MacSystem reads it
    // The tests start the installed files directly, so the installation must be complete before
    // going on.
    QVERIFY(awaitFor(MacSystem::installScripts()));
    QVERIFY(!standins::install(m_home.path(), false).isEmpty()); // osascript in the tool path

    // Contacts in their own order: Priya, Jo, the plumbers, then twenty customers of the bakery.
    Json people = Json::parse(R"([
      {"name": "Priya Shah", "organization": "Example Ltd", "jobTitle": "CFO",
       "emails": [{"value": "priya.shah@example.com", "label": "_$!<Work>!$_"}],
       "phones": [{"value": "+44 7700 900123", "label": "_$!<Mobile>!$_"},
                  {"value": "020 7946 0000", "label": "Site office"}, {"value": "07700 900999"}]},
      {"name": "Jo Osei", "emails": [{"value": "Jo.Osei@Mail.example"}],
       "phones": [{"value": "07700 900456", "label": "_$!<Home>!$_"}]},
      {"name": "Example Plumbing", "organization": "Example Plumbing"}
    ])");
    // Twenty matches for one company, more than the fifteen find_contact prints. The leading zero
    // gives all names the same width, "Customer 01" to "Customer 20".
    for (int i = 1; i <= 20; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        people.push_back(Json{ { "name", "Customer " + n }, { "organization", "Crumb Bakery" } });
    }
    QVERIFY(standins::setContacts(m_home.path(), people));

    const QString mailData = m_home.path() + u"/Library/Mail/V10/MailData"_s;
    QVERIFY(QDir().mkpath(mailData));
    QFile fixture(QStringLiteral(PARLEVO_SOURCE_DIR "/tests/fixtures/mac/envelope_index.sql"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    // sqlite3 creates the database file and reads the SQL from its standard input. The path
    // contains a space but is passed as one argument, so it needs no quoting.
    const Run built = run(u"sqlite3"_s, { mailData + u"/Envelope Index"_s }, toolEnv(), fixture.readAll());
    // Compared before the exit code, so that a failure shows sqlite3's own message.
    QCOMPARE(built.err, QString());
    QCOMPARE(built.exitCode, 0);
}

QProcessEnvironment TestLookupTools::toolEnv() const
{
    // A copy for each call: a test may change it, as the one with the unreadable index does with
    // HOME, without affecting the others.
    QProcessEnvironment env = MacSystem::env();
    // Dates must come out in UTC: a zone east of Greenwich would show 23:59:59 UTC as the next day.
    env.insert(u"TZ"_s, u"Asia/Tokyo"_s);
    return env;
}

void TestLookupTools::toolsWithoutAnArgumentPrintTheirUsage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("usage");
    const QString contact = u"usage: find_contact <name, company or email fragment>\n"_s;
    const QString mail = u"usage: mail_search <name, address or subject fragment>\n"_s;
    QTest::newRow("find_contact, no argument") << u"find_contact"_s << QStringList() << contact;
    // The list holds one empty string, so the tool does receive an argument. It must treat that
    // like none, since an empty fragment would match everything.
    QTest::newRow("find_contact, empty argument") << u"find_contact"_s << QStringList{ QString() } << contact;
    QTest::newRow("mail_search, no argument") << u"mail_search"_s << QStringList() << mail;
    QTest::newRow("mail_search, empty argument") << u"mail_search"_s << QStringList{ QString() } << mail;
}

void TestLookupTools::toolsWithoutAnArgumentPrintTheirUsage()
{
    QFETCH(QString, name);
    QFETCH(QStringList, args);
    QFETCH(QString, usage);
    const Run result = run(tool(name), args, toolEnv());
    // 2 is kept for wrong usage. The text goes to the error output only, so it cannot be taken for
    // a search result.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err, usage);
}

void TestLookupTools::findContact_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");

    // One line of JSON for each person, compared as text, so the order of the keys counts.
    // Contacts' built-in labels lose their wrapping, _$!<Mobile>!$_ becoming "Mobile"; a label of
    // the user's own stays as it is, and a missing one becomes an empty string.
    const QString priya =
        uR"({"name":"Priya Shah","company":"Example Ltd","jobTitle":"CFO",)"
        uR"("emails":["priya.shah@example.com"],"phones":[{"label":"Mobile","number":"+44 7700 900123"},)"
        uR"({"label":"Site office","number":"020 7946 0000"},{"label":"","number":"07700 900999"}]})"_s;
    const QString jo = uR"({"name":"Jo Osei","company":"","jobTitle":"","emails":["Jo.Osei@Mail.example"],)"
                       uR"("phones":[{"label":"Home","number":"07700 900456"}]})"_s;
    QTest::newRow("a name in any case") << u"PRIYA"_s << priya + u'\n';
    const QString plumbing =
        uR"({"name":"Example Plumbing","company":"Example Plumbing","jobTitle":"","emails":[],"phones":[]})"_s;
    QTest::newRow("a company, with empty members for what is missing") << u"plumbing"_s << plumbing + u'\n';
    // "mail" does occur in Jo's address, so a match here would mean that emails were searched for
    // a plain word.
    QTest::newRow("a plain word does not search emails") << u"mail"_s << u"no match in Contacts for \"mail\"\n"_s;
    QTest::newRow("a text with a full stop searches emails") << u"osei@mail.EXAMPLE"_s << jo + u'\n';
    // Matches "Example Ltd" and "Example Plumbing" by company. Jo's address also contains "ex",
    // but this query has no full stop, so Jo is left out.
    QTest::newRow("several people in Contacts' order") << u"Ex"_s << priya + u'\n' + plumbing + u'\n';
    QTest::newRow("no match: the argument as typed")
        << u"Zoë O'Neil \"Z\""_s << u"no match in Contacts for \"Zoë O'Neil \"Z\"\"\n"_s;
}

void TestLookupTools::findContact()
{
    QFETCH(QString, query);
    QFETCH(QString, expected);
    const Run result = run(tool(u"find_contact"_s), { query }, toolEnv());
    QCOMPARE(result.err, QString());
    // Finding nobody is not an error: the "no match" line comes on the normal output with exit
    // code 0.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, expected);
}

void TestLookupTools::findContactStopsAtFifteenPeople()
{
    const Run result = run(tool(u"find_contact"_s), { u"bakery"_s }, toolEnv());
    QCOMPARE(result.exitCode, 0);
    // The output ends with a newline, which would otherwise add an empty sixteenth entry.
    const QStringList lines = result.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 15);
    QVERIFY(lines.first().startsWith(uR"({"name":"Customer 01","company":"Crumb Bakery")"_s));
    // The first fifteen in Contacts' order are kept, so 16 to 20 are the ones cut off.
    QVERIFY(lines.last().startsWith(uR"({"name":"Customer 15","company":"Crumb Bakery")"_s));
}

// The output has up to two tables, addresses and then subjects. A heading appears only if its
// table has rows, so a search that finds nothing prints nothing at all.
void TestLookupTools::mailSearch_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a quote is searched for as typed; deleted mail counts for addresses only")
        << u"O'Brien"_s
        << u"kind | address | name | messages | latest\n"
           u"ADDRESS | conor@example.ie | Conor O'Brien | 3 | 2025-06-11\n"
           u"kind | date | subject | sender | recipients\n"
           u"SUBJECT | 2025-06-05 | O'Brien contract | sam.taylor@example.co.uk | conor@example.ie, "
           u"priya.shah@example.com\n"
           u"SUBJECT | 2025-06-04 | O'Brien contract | conor@example.ie | sam.taylor@example.co.uk\n"_s;
    // The search ignores case but the grouping does not: the two spellings are separate rows with
    // their own counts, 3 and 1.
    QTest::newRow("letter case ignored; every form of an address listed")
        << u"PRIYA"_s
        << u"kind | address | name | messages | latest\n"
           u"ADDRESS | priya.shah@example.com | Priya Shah | 3 | 2025-06-05\n"
           u"ADDRESS | PRIYA.SHAH@EXAMPLE.COM |  | 1 | 2025-06-03\n"_s;
    QTest::newRow("dates in UTC, recipients To then Cc then Bcc")
        << u"quarterly"_s
        << u"kind | date | subject | sender | recipients\n"
           u"SUBJECT | 2025-06-03 | Quarterly figures | sam.taylor@example.co.uk | priya.shah@example.com, "
           u"jo.osei@example.org, PRIYA.SHAH@EXAMPLE.COM\n"
           u"SUBJECT | 2025-06-01 | Quarterly figures | priya.shah@example.com | sam.taylor@example.co.uk, "
           u"jo.osei@example.org\n"_s;
    // The query becomes part of a LIKE pattern, so its % matches any text and "Save 50 pounds" is
    // found too. In the next case _ stands for any one character, which lets in "fileXname". With
    // no recipients, the line ends in a space after the last bar.
    QTest::newRow("% keeps its LIKE meaning")
        << u"50%"_s
        << u"kind | date | subject | sender | recipients\n"
           u"SUBJECT | 2025-06-07 | Save 50 pounds | obrien.builders@example.ie | \n"
           u"SUBJECT | 2025-06-06 | Save 50% today | obrien.builders@example.ie | \n"_s;
    QTest::newRow("_ keeps its LIKE meaning")
        << u"file_name"_s
        << u"kind | date | subject | sender | recipients\n"
           u"SUBJECT | 2025-06-09 | fileXname draft | jo.osei@example.org | \n"
           u"SUBJECT | 2025-06-08 | file_name.txt attached | jo.osei@example.org | \n"_s;
    // If the quote ended the SQL string, "or 1=1" would list rows; if a shell expanded the text, a
    // file named PWNED would appear. Empty output and no such file rule out both.
    QTest::newRow("shell and SQL text in the query stays text") << u"x' or 1=1; select '$(touch PWNED)"_s << QString();
}

void TestLookupTools::mailSearch()
{
    QFETCH(QString, query);
    QFETCH(QString, expected);
    const Run result = run(tool(u"mail_search"_s), { query }, toolEnv());
    QCOMPARE(result.err, QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, expected);
    // A relative path works because run() sets no working directory: the tool shares the test's
    // own, where touch would create the file.
    QVERIFY(!QFileInfo::exists(u"PWNED"_s));
}

void TestLookupTools::mailSearchKeepsTwelveNewestOfEach()
{
    const Run result = run(tool(u"mail_search"_s), { u"news"_s }, toolEnv());
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.out.split(u'\n', Qt::SkipEmptyParts);
    // Two headings and twelve rows for each table: 2 + 2 * 12 = 26. The rows run from issue 14 on
    // 29 June down to issue 03 on 18 June, one a day, so the limit drops the oldest.
    QCOMPARE(lines.size(), 26);
    QCOMPARE(lines[0], u"kind | address | name | messages | latest"_s);
    QCOMPARE(lines[1], u"ADDRESS | news14@list.example | Weekly News 14 | 1 | 2025-06-29"_s);
    QCOMPARE(lines[12], u"ADDRESS | news03@list.example | Weekly News 03 | 1 | 2025-06-18"_s);
    QCOMPARE(lines[13], u"kind | date | subject | sender | recipients"_s);
    QCOMPARE(
        lines[14], u"SUBJECT | 2025-06-29 | Weekly news issue 14 | news14@list.example | sam.taylor@example.co.uk"_s);
    QCOMPARE(
        lines[25], u"SUBJECT | 2025-06-18 | Weekly news issue 03 | news03@list.example | sam.taylor@example.co.uk"_s);
}

void TestLookupTools::mailSearchReportsAnUnreadableIndex()
{
    QProcessEnvironment env = toolEnv();
    // Changes only where the tool looks for the index; the tool itself still runs from the folder
    // installed during setup.
    env.insert(u"HOME"_s, m_home.path() + u"/nowhere"_s);
    const Run result = run(tool(u"mail_search"_s), { u"sam"_s }, env);
    // A failed search must differ from both success and wrong usage. The -1 of a tool that never
    // started would pass here, but its error text is empty and fails the next check.
    QVERIFY(result.exitCode != 0 && result.exitCode != 2);
    QVERIFY2(result.err.contains(u"unable to open database"_s), qPrintable(result.err));
}

PARLEVO_TEST_MAIN(TestLookupTools)
#include "tst_lookup_tools.moc"
