/*
 * Checks the texts JobTexts produces for a job and how it reads two kinds of input, a spoken or
 * typed "go" and a line of progress in JSON. The tests share no state and can run in any order.
 * Three take rows from their data function and compare the result of one call, while the schema is
 * compared with a fixture file. Texts are compared whole, so even a changed blank or line feed
 * fails.
 */
#include "mac/worker/job_texts.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

class TestJobTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outputSchemaIsTheCompactTextByteForByte();
    void bareGo_data();
    void bareGo();
    void progressLine_data();
    void progressLine();
    void revisionPrompt_data();
    void revisionPrompt();
};

// The file is opened without text mode, so line endings are not converted and a line feed added at
// its end would count as a difference. The path starts from a source directory fixed at compile
// time, so the working directory does not matter.
void TestJobTexts::outputSchemaIsTheCompactTextByteForByte()
{
    QFile expected(QStringLiteral(PARLEVO_SOURCE_DIR "/tests/fixtures/mac/output_schema.json"));
    QVERIFY(expected.open(QIODevice::ReadOnly));
    QCOMPARE(JobTexts::outputSchema().toUtf8(), expected.readAll());
}

// Non-word characters are ignored at both ends, and what is left must be "go" in any letter case:
// "  ...GO!!! " leaves GO. Word characters are the ASCII letters, the digits and the underscore.
void TestJobTexts::bareGo_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("go");
    QTest::newRow("go") << u"go"_s << true;
    QTest::newRow("Go with a full stop") << u"Go."_s << true;
    QTest::newRow("capitals, blanks and punctuation around") << u"  ...GO!!! "_s << true;
    QTest::newRow("quotes and a line feed") << u"\"go\"\n"_s << true;
    QTest::newRow("non-ASCII punctuation counts as non-word") << u"\u00bfgo\u2026"_s << true;
    QTest::newRow("non-ASCII letters count as non-word") << u"\u00e9go\u00e9"_s << true;
    // Unicode case folding maps the Kelvin sign to k, and the long s in the last row to s. A
    // case-insensitive match with Unicode rules could take them for letters, and both rows would
    // turn false.
    QTest::newRow("Kelvin sign is not a k") << u"\u212ago"_s << true;
    // Only the ends are stripped, so a second word remains and the text is more than a go.
    QTest::newRow("go on") << u"go on"_s << false;
    QTest::newRow("gone") << u"gone"_s << false;
    QTest::newRow("underscore is a word character") << u"_go"_s << false;
    QTest::newRow("digit is a word character") << u"go2"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("long s is not an s and not a g") << u"\u017fgo"_s << true;
}

void TestJobTexts::bareGo()
{
    QFETCH(QString, text);
    QFETCH(bool, go);
    QCOMPARE(JobTexts::isGo(text), go);
}

// Content blocks are tried from the last to the first, and the first one that yields a line
// decides.
void TestJobTexts::progressLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected"); // "(none)" for no line

    const QString longCommand = QString(200, u'x');
    // This tool has a fixed line of its own and, being last, wins over the text before it.
    QTest::newRow("last block is the structured output")
        << uR"({"type":"assistant","message":{"content":[{"type":"text","text":"Done"},{"type":"tool_use","name":"StructuredOutput","input":{}}]}})"_s
        << u"Finishing"_s;
    // The detail is held to 90 characters, 89 and the ellipsis; the "Bash: " in front is not
    // counted.
    QTest::newRow("only a command, cut to 89 characters and an ellipsis")
        << (uR"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")"_s
               + longCommand + uR"("}}]}})"_s)
        << u"Bash: "_s + QString(89, u'x') + u"\u2026"_s;
    // The description wins although the command comes first in the JSON, so the choice does not
    // follow member order.
    QTest::newRow("description wins over the command")
        << uR"({"message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls","description":"List files"}}]}})"_s
        << u"Bash: List files"_s;
    QTest::newRow("a null detail is passed over")
        << uR"({"message":{"content":[{"type":"tool_use","name":"Read","input":{"description":null,"file_path":"/Users/sam/notes.txt"}}]}})"_s
        << u"Read: /Users/sam/notes.txt"_s;
    QTest::newRow("a number as detail in its text form")
        << uR"({"message":{"content":[{"type":"tool_use","name":"Wait","input":{"url":12}}]}})"_s << u"Wait: 12"_s;
    // A member that is not among the known details is not shown; the line falls back to the tool's
    // name.
    QTest::newRow("no detail")
        << uR"({"message":{"content":[{"type":"tool_use","name":"Grep","input":{"other":1}}]}})"_s << u"Using Grep"_s;
    QTest::newRow("no name") << uR"({"message":{"content":[{"type":"tool_use"}]}})"_s << u"Using a tool"_s;
    QTest::newRow("blank text passed over for an earlier block")
        << uR"({"message":{"content":[{"type":"text","text":"  Checking the calendar \n"},{"type":"text","text":" \n\t"}]}})"_s
        << u"Checking the calendar"_s;
    // Plain text has a limit of 120 characters, ellipsis included, against 90 for a tool's detail.
    QTest::newRow("long text cut to 120")
        << (uR"({"message":{"content":[{"type":"text","text":")"_s + QString(150, u'a') + uR"("}]}})"_s)
        << QString(119, u'a') + u"\u2026"_s;
    // Going backwards, the text "s", the number 7 and the thinking block are passed over without
    // an error until the first block gives a line.
    QTest::newRow("other blocks and non-objects skipped")
        << uR"({"message":{"content":[{"type":"text","text":"Earlier"},{"type":"thinking","thinking":"x"},7,"s"]}})"_s
        << u"Earlier"_s;
    QTest::newRow("content not a list") << uR"({"message":{"content":"hello"}})"_s << u"(none)"_s;
    QTest::newRow("no message") << uR"({"type":"assistant"})"_s << u"(none)"_s;
    QTest::newRow("nothing gives a line") << uR"({"message":{"content":[{"type":"text","text":""}]}})"_s << u"(none)"_s;
}

void TestJobTexts::progressLine()
{
    QFETCH(QString, line);
    QFETCH(QString, expected);
    const std::optional<QString> described = JobTexts::describe(Json::parse(line.toStdString()));
    QCOMPARE(described.value_or(u"(none)"_s), expected);
}

void TestJobTexts::revisionPrompt_data()
{
    QTest::addColumn<std::optional<Job>>("revised");
    QTest::addColumn<QString>("expected");

    const QString transcript = u"make it friendlier"_s;
    QTest::newRow("no revised job: the transcript") << std::optional<Job>() << transcript;

    // The session id decides: with it set, the draft is left out of the prompt even though the job
    // has a sender.
    Job continued;
    continued.sessionId = u"5d1c"_s;
    continued.draftFrom = u"sam@example.co.uk"_s;
    QTest::newRow("revised conversation continued: the transcript") << std::optional<Job>(continued) << transcript;

    // No session id, so the prompt has to carry the draft itself. Addresses are joined by a comma
    // and a blank, and the change stands between triple quotes at the end.
    Job full;
    full.draftFrom = u"sam@example.co.uk"_s;
    full.draftTo = QStringList{ u"jo@example.org"_s, u"ann@example.org"_s };
    full.draftCc = QStringList{ u"kim@example.org"_s };
    full.draftSubject = u"Lunch"_s;
    full.draftBody = u"Hi Jo,\n\nLunch on Friday?\n\nSam"_s;
    QTest::newRow("fresh conversation: the whole draft and the change")
        << std::optional<Job>(full)
        << u"Revise this email draft as asked, and return the whole revised email.\n\n"
           u"From: sam@example.co.uk\n"
           u"To: jo@example.org, ann@example.org\n"
           u"Cc: kim@example.org\n"
           u"Subject: Lunch\n\n"
           u"Hi Jo,\n\nLunch on Friday?\n\nSam\n\n"
           u"The change:\n\"\"\"\nmake it friendlier\n\"\"\""_s;

    // An unset sender or subject is written as the word null, while an empty Cc list leaves
    // nothing after "Cc: ".
    Job text;
    text.draftTo = QStringList{ u"+447700900123"_s };
    text.draftBody = u"On my way"_s;
    QTest::newRow("absent values written as null")
        << std::optional<Job>(text)
        << u"Revise this email draft as asked, and return the whole revised email.\n\n"
           u"From: null\nTo: +447700900123\nCc: \nSubject: null\n\nOn my way\n\n"
           u"The change:\n\"\"\"\nmake it friendlier\n\"\"\""_s;
}

// The new job holds only the transcript, so everything else in the prompt must come from the
// revised job.
void TestJobTexts::revisionPrompt()
{
    QFETCH(std::optional<Job>, revised);
    QFETCH(QString, expected);
    Job job;
    job.transcript = u"make it friendlier"_s;
    QCOMPARE(JobTexts::prompt(job, revised), expected);
}

QTEST_GUILESS_MAIN(TestJobTexts)
#include "tst_job_texts.moc"
