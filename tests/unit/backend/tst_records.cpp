/*
 * Checks how JSON rows from the backend become Job, Ask and Sender values, and which rows are
 * refused. Most tests are tables: each row gives some JSON and either the expected fields or a
 * demand that RowTypeError is thrown. The pattern across them is that required fields must be
 * present with the right type, optional ones fall back to a default when null or missing, and a
 * wrong type is an error except where a conversion is spelled out, as with numeric ids.
 */
#include "data/models.h"

#include <QTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

// The smallest job the tests treat as valid; each table row changes it through jobWith, so a
// failure comes from the patch alone.
static const char *baseJob =
    R"({"id":"j1","created_at":"2025-03-01T10:20:30.123456+00:00","transcript":"hi","status":"queued"})";

// A merge patch removes a key whose value is null, so {"id":null} yields a row without an id.
// Other values replace the key or add it.
static json jobWith(const char *patch)
{
    json row = json::parse(baseJob);
    row.merge_patch(json::parse(patch));
    return row;
}

class TestRecords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jobTypeRules_data()
    {
        QTest::addColumn<QByteArray>("patch");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("draftTo");
        QTest::newRow("plain row") << QByteArray("{}") << false << QStringList();
        QTest::newRow("null lists are empty")
            << QByteArray(R"({"draft_to":null,"draft_cc":null})") << false << QStringList();
        // The first number does not fit in 32 bits and must come out with all its digits, without
        // an exponent; text entries stay as they are and 1.5 keeps its fraction.
        QTest::newRow("numbers in draft_to become decimal text")
            << QByteArray(R"({"draft_to":[447700900123,"+44 7700 900456",1.5]})") << false
            << QStringList{ u"447700900123"_s, u"+44 7700 900456"_s, u"1.5"_s };
        QTest::newRow("id missing") << QByteArray(R"({"id":null})") << true << QStringList();
        // A job's id must be text, while an ask's id may also be a number, as askRules shows.
        QTest::newRow("id a number") << QByteArray(R"({"id":5})") << true << QStringList();
        QTest::newRow("status missing") << QByteArray(R"({"status":null})") << true << QStringList();
        // Dates are parsed while the row is read, so bad text fails here and not at first use.
        QTest::newRow("created_at not a date") << QByteArray(R"({"created_at":"yesterday"})") << true << QStringList();
        QTest::newRow("draft_to not a list") << QByteArray(R"({"draft_to":"a@b.c"})") << true << QStringList();
        QTest::newRow("answer not text") << QByteArray(R"({"answer":42})") << true << QStringList();
        // A plain string cannot stand in for the ask object, though leaving `ask` out is allowed.
        QTest::newRow("ask not an object") << QByteArray(R"({"ask":"allow?"})") << true << QStringList();
        QTest::newRow("sent_at not a date") << QByteArray(R"({"sent_at":"soon"})") << true << QStringList();
    }
    void jobTypeRules()
    {
        QFETCH(QByteArray, patch);
        QFETCH(bool, fails);
        QFETCH(QStringList, draftTo);
        const json row = jobWith(patch.constData());
        // A refused row gives no Job to compare, so the test ends here and its `draftTo` column is
        // a filler.
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(RowTypeError, Job::fromRow(row));
            return;
        }
        const Job job = Job::fromRow(row);
        QCOMPARE(job.draftTo, draftTo);
        // No row in the table sets draft_cc to a value, so the list must be empty throughout.
        QVERIFY(job.draftCc.isEmpty());
    }

    void jobDatesAreLocalAndExact()
    {
        const Job job = Job::fromRow(
            jobWith(R"({"sent_at":"2025-03-01T10:21:00Z","ask":{"id":7,"tool":"Bash","can_always":true}})"));
        // The dates are kept in local time; the checks below convert to UTC, so they hold in
        // whatever time zone the test runs.
        QCOMPARE(job.createdAt.timeSpec(), Qt::LocalTime);
        // Of the microseconds .123456 only the milliseconds, 123, are kept, as QDateTime goes no
        // finer.
        QCOMPARE(job.createdAt.toUTC(), QDateTime(QDate(2025, 3, 1), QTime(10, 20, 30, 123), Qt::UTC));
        QVERIFY(job.sentAt);
        QCOMPARE(job.sentAt->toUTC(), QDateTime(QDate(2025, 3, 1), QTime(10, 21, 0), Qt::UTC));
        QVERIFY(job.ask);
        // The id arrived as the number 7 and is kept as text.
        QCOMPARE(job.ask->id, u"7"_s);
        QCOMPARE(job.ask->tool, u"Bash"_s);
        QVERIFY(job.ask->canAlways);
    }

    void askRules_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("canAlways");
        QTest::newRow("text id") << QByteArray(R"({"id":"q1","can_always":true})") << u"q1"_s << true;
        // This id is also too large for 32 bits. The missing can_always reads as false.
        QTest::newRow("number id") << QByteArray(R"({"id":1734000000123})") << u"1734000000123"_s << false;
        // Only a JSON true grants can_always. The text "true" and the number 1 read as false,
        // without an error.
        QTest::newRow("can_always as text") << QByteArray(R"({"id":"q","can_always":"true"})") << u"q"_s << false;
        QTest::newRow("can_always as 1") << QByteArray(R"({"id":"q","can_always":1})") << u"q"_s << false;
    }
    void askRules()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, id);
        QFETCH(bool, canAlways);
        const Ask a = Ask::fromJson(json::parse(object.toStdString()));
        QCOMPARE(a.id, id);
        QCOMPARE(a.canAlways, canAlways);
    }

    void askQuestions_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<bool>("fails");
        // Null questions mean an empty list; every other row here is malformed at one level deeper
        // than the row before it, and must be refused as a whole.
        QTest::newRow("a permission has none") << QByteArray(R"({"id":"q","questions":null})") << false;
        QTest::newRow("questions not a list") << QByteArray(R"({"id":"q","questions":{}})") << true;
        QTest::newRow("a question without options")
            << QByteArray(R"({"id":"q","questions":[{"question":"Q?"}]})") << true;
        QTest::newRow("an option not an object")
            << QByteArray(R"({"id":"q","questions":[{"question":"Q?","options":["A"]}]})") << true;
        QTest::newRow("a label not text")
            << QByteArray(R"({"id":"q","questions":[{"question":"Q?","options":[{"label":1}]}]})") << true;
    }
    void askQuestions()
    {
        QFETCH(QByteArray, object);
        QFETCH(bool, fails);
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(RowTypeError, Ask::fromJson(json::parse(object.toStdString())));
            return;
        }
        // Only the null row gets this far, so an empty list is the one right result.
        QVERIFY(Ask::fromJson(json::parse(object.toStdString())).questions.isEmpty());
    }

    void askQuestionsAsTheMacWritesThem()
    {
        // Covers both kinds of question: the first has a header and allows one choice, the second
        // has no header and allows several.
        const Ask a = Ask::fromJson(json::parse(R"({"id":"toolu_1","tool":"AskUserQuestion","questions":[
            {"question":"Which day?","header":"Day","multi_select":false,
             "options":[{"label":"Monday","description":"Morning"},{"label":"Friday","description":""}]},
            {"question":"Which rooms?","multi_select":true,"options":[{"label":"Hall"},{"label":"Kitchen"}]}]})"));
        QCOMPARE(a.questions.size(), 2);
        QCOMPARE(a.questions[0].question, u"Which day?"_s);
        QCOMPARE(a.questions[0].header, u"Day"_s);
        QVERIFY(!a.questions[0].multiSelect);
        // Questions and options are read by index here, so their order in the JSON has to be kept.
        QCOMPARE(a.questions[0].options[0].description, u"Morning"_s);
        QCOMPARE(a.questions[0].options[1].label, u"Friday"_s);
        QVERIFY(a.questions[1].multiSelect);
        // A missing header is no error and gives an empty string; the second question's options
        // lack a description and are accepted too.
        QCOMPARE(a.questions[1].header, QString());
        QCOMPARE(a.questions[1].options[1].label, u"Kitchen"_s);
    }

    void senderRules_data()
    {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("display");
        QTest::addColumn<int>("position");
        QTest::newRow("full") << QByteArray(
            R"({"id":"s","address":"a@b.c","name":"Ann Lee","use_for":"work","sign_off":"Best,\nAnn","position":4})")
                              << false << u"Ann Lee <a@b.c>"_s << 4;
        // Null in the optional columns is accepted, and a null position becomes 0.
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"id":"s","address":"a@b.c","name":"Ann","use_for":null,"sign_off":null,"position":null})")
            << false << u"Ann <a@b.c>"_s << 0;
        // Without a name there is no default to fall back on, so the row fails.
        QTest::newRow("name missing") << QByteArray(R"({"id":"s","address":"a@b.c"})") << true << QString() << 0;
        QTest::newRow("address a number")
            << QByteArray(R"({"id":"s","address":1,"name":"A"})") << true << QString() << 0;
        // Text is not converted to a number: "2" is refused, not read as 2.
        QTest::newRow("position text") << QByteArray(R"({"id":"s","address":"a","name":"A","position":"2"})") << true
                                       << QString() << 0;
    }
    void senderRules()
    {
        QFETCH(QByteArray, row);
        QFETCH(bool, fails);
        QFETCH(QString, display);
        QFETCH(int, position);
        const json j = json::parse(row.toStdString());
        // Failing rows stop at the exception; their display and position columns are fillers.
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(RowTypeError, Sender::fromRow(j));
            return;
        }
        const Sender s = Sender::fromRow(j);
        QCOMPARE(s.display(), display);
        QCOMPARE(s.position, position);
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
