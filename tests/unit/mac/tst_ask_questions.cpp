// Claude Code's own questions: the form the phone sees, and what each shape of reply decides.
#include "mac/worker/ask_questions.h"
#include "mac/worker/worker_texts.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

namespace {

// Sentinel in both tables' text columns. In rowForm it means no form may be built, in replyDecides
// it means no decision and no word to the phone.
const QString none = u"(none)"_s;

Json parse(const QString &text)
{
    // Json is the ordered variant, so keys keep the order written here. That matters because the
    // tests compare dumped text, where a different key order would be a mismatch. Malformed text
    // throws.
    return Json::parse(text.toStdString());
}

// A question of `options` labelled A, B, …
Json question(const std::string &text, int options, bool multi = false)
{
    Json q = { { "question", text }, { "header", "H" }, { "options", Json::array() }, { "multiSelect", multi } };
    // Labels count up from A, so five options give A to E and no two labels in one question are
    // alike.
    for (int i = 0; i < options; ++i)
        q["options"].push_back({ { "label", std::string(1, char('A' + i)) }, { "description", "" } });
    return q;
}

// Numbers the question texts from 1 so that they differ. Identical texts would trip the rule
// against questions that look alike and hide the count being tested. A count of 0 still yields an
// empty list, not a missing one.
Json questions(int count, int options)
{
    Json input = { { "questions", Json::array() } };
    for (int i = 0; i < count; ++i)
        input["questions"].push_back(question("Question " + std::to_string(i + 1) + "?", options));
    return input;
}

// The fixture the replies answer: one plain question, and a multi-select whose text is longer than
// the row shows, so that the answer must go back under the full text.
const std::string longText = std::string(700, 'r') + "?";
// Built from longText, so it has to stay below it: globals in one file are initialised in order of
// definition.
const Json asking = { { "questions",
    Json::array({ { { "question", "Which day suits you?" },
                      { "header", "Day" },
                      { "options",
                          Json::array({ { { "label", "Monday" }, { "description", "Morning" } },
                              { { "label", "Tuesday" }, { "description", "Afternoon" } } }) },
                      { "multiSelect", false } },
        { { "question", longText },
            { "header", "Rooms" },
            { "options",
                Json::array({ { { "label", "Kitchen" }, { "description", "" } },
                    { { "label", "Hall" }, { "description", "" } } }) },
            { "multiSelect", true } } }) } };
// What the 701 characters of longText become on the row: 599 kept plus the ellipsis, 600 in all.
// Replies must use this text as their key.
const std::string shownLong = std::string(599, 'r') + "\u2026";

} // namespace

// Qt Test runs each test slot once per row of the slot with the same name plus _data. The first
// pair checks how a tool input becomes the row form, the second checks what a reply to such a form
// decides.
class TestAskQuestions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rowForm_data();
    void rowForm();
    void replyDecides_data();
    void replyDecides();
};

void TestAskQuestions::rowForm_data()
{
    QTest::addColumn<Json>("input");
    QTest::addColumn<QString>("expected"); // the row form's JSON text, or "(none)"

    // The expected text also fixes the form's shape: multiSelect becomes multi_select and moves
    // ahead of options, and the preview is dropped.
    QTest::newRow("one question as the real tool sends it, with a preview left out")
        << parse(uR"({"questions":[{"question":"Send to Bob or Alice?","header":"Recipient","options":[
                 {"label":"Bob","description":"Bob Smith","preview":"<b>Bob</b>"},
                 {"label":"Alice","description":"Alice Jones"}],"multiSelect":false}]})"_s)
        << uR"([{"question":"Send to Bob or Alice?","header":"Recipient","multi_select":false,"options":[{"label":"Bob","description":"Bob Smith"},{"label":"Alice","description":"Alice Jones"}]}])"_s;
    QTest::newRow("multi-select; header and descriptions absent")
        << parse(
               uR"({"questions":[{"question":"Which?","options":[{"label":"X"},{"label":"Y"}],"multiSelect":true}]})"_s)
        << uR"([{"question":"Which?","header":"","multi_select":true,"options":[{"label":"X","description":""},{"label":"Y","description":""}]}])"_s;
    QTest::newRow("multiSelect as the text true is not a multi-select")
        << parse(
               uR"({"questions":[{"question":"Which?","options":[{"label":"X"},{"label":"Y"}],"multiSelect":"true"}]})"_s)
        << uR"([{"question":"Which?","header":"","multi_select":false,"options":[{"label":"X","description":""},{"label":"Y","description":""}]}])"_s;
    // Both cuts in one row: the question goes from 701 characters to 600 and the first label from
    // 650 to 600, each ending in the ellipsis. The short label B stays whole.
    Json longOne = Json::object();
    longOne["questions"] = Json::array({ question(longText, 2) });
    longOne["questions"][0]["options"][0]["label"] = std::string(650, 'l');
    QTest::newRow("texts cut to 600") << longOne
                                      << QString::fromStdString(R"([{"question":")" + shownLong
                                             + R"(","header":"H","multi_select":false,)" + R"("options":[{"label":")"
                                             + std::string(599, 'l') + "\u2026"
                                             + R"(","description":""},{"label":"B","description":""}]}])");
    // The upper limit on both counts at once. The expected value is a marker, for which rowForm
    // checks sizes instead of the full text.
    QTest::newRow("four questions of four options") << questions(4, 4) << u"(4 questions)"_s;

    // From here on the input gives no form at all. These four rows sit just outside the limits of
    // one to four questions and two to four options.
    QTest::newRow("five questions") << questions(5, 2) << none;
    QTest::newRow("no questions") << questions(0, 2) << none;
    QTest::newRow("one option") << questions(1, 1) << none;
    QTest::newRow("five options") << questions(1, 5) << none;
    QTest::newRow("a question without options") << parse(uR"({"questions":[{"question":"Well?"}]})"_s) << none;
    QTest::newRow("a blank label") << parse(
        uR"({"questions":[{"question":"Which?","options":[{"label":" "},{"label":"Y"}]}]})"_s)
                                   << none;
    QTest::newRow("a label that is not text")
        << parse(uR"({"questions":[{"question":"Which?","options":[{"label":1},{"label":"Y"}]}]})"_s) << none;
    // The \n is inside a raw string, so the JSON parser turns it into a line break, leaving a
    // question of white space alone.
    QTest::newRow("a blank question") << parse(
        uR"({"questions":[{"question":"\n","options":[{"label":"X"},{"label":"Y"}]}]})"_s)
                                      << none;
    // The two texts differ only in their 701st character, ? against !, so both are shown as the
    // same 600 characters. Answers come back keyed by the shown text and could not be told apart.
    Json twins = Json::object();
    twins["questions"] = Json::array({ question(longText, 2), question(std::string(700, 'r') + "!", 2) });
    QTest::newRow("two questions alike once cut") << twins << none;
    QTest::newRow("questions not a list") << parse(uR"({"questions":{"question":"Which?"}})"_s) << none;
    QTest::newRow("no questions member") << parse(uR"({"command":"ls"})"_s) << none;
}

void TestAskQuestions::rowForm()
{
    QFETCH(Json, input);
    QFETCH(QString, expected);
    const std::optional<Json> form = AskQuestions::rowForm(input);
    if (expected == none) {
        // The ternary avoids reading an empty optional. The dump in the message shows what was
        // built when nothing should have been.
        QVERIFY2(!form, form ? form->dump().c_str() : "");
    } else if (expected == u"(4 questions)"_s) {
        // QVERIFY leaves the slot on failure, so the form can be dereferenced below.
        QVERIFY(form);
        QCOMPARE(form->size(), 4u);
        QCOMPARE((*form)[3]["options"].size(), 4u);
    } else {
        QVERIFY(form);
        QCOMPARE(QString::fromStdString(form->dump()), expected);
    }
}

void TestAskQuestions::replyDecides_data()
{
    QTest::addColumn<Json>("reply");
    // answered, refused, could not pick; not taken, the phone told why: too long, unanswered; or "(none)":
    // not a reply to this question, and nothing said.
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<Json>("answers"); // for answered: what goes back to Claude Code

    // Answers as the phone sends them, keyed by the texts it was shown, hence shownLong for the
    // second question.
    const auto answers = [](const std::string &day, const std::string &rooms) {
        Json a = Json::object();
        a["Which day suits you?"] = day;
        a[shownLong] = rooms;
        return a;
    };
    // The id matches the one replyDecides passes to decide. allow is a Json so that rows can send
    // something other than a boolean.
    const auto reply = [](Json answers, Json allow = true) {
        Json r = { { "id", "toolu_1" }, { "allow", allow } };
        r["answers"] = std::move(answers);
        return r;
    };
    // The same answers as they must reach Claude Code, keyed by the full question text.
    const auto sentBack = [](const std::string &day, const std::string &rooms) {
        Json a = Json::object();
        a["Which day suits you?"] = day;
        a[longText] = rooms;
        return a;
    };

    QTest::newRow("one choice each, the long question under its full text")
        << reply(answers("Monday", "Kitchen")) << u"answered"_s << sentBack("Monday", "Kitchen");
    QTest::newRow("several choices of a multi-select, and always ignored") << [&] {
        Json r = reply(answers("Tuesday", "Kitchen, Hall"));
        r["always"] = true;
        return r;
    }() << u"answered"_s << sentBack("Tuesday", "Kitchen, Hall");
    // Words that match no option are accepted, for the single choice and the multi-select alike.
    // Only white space at the ends is removed.
    QTest::newRow("free words, trimmed") << reply(answers("  Thursday after five\n", "None of them")) << u"answered"_s
                                         << sentBack("Thursday after five", "None of them");
    // The limit is inclusive: 2000 characters pass here, and 2001 are turned down as too long
    // further below.
    QTest::newRow("an answer of 2000 characters")
        << reply(answers(std::string(2000, 'w'), "Hall")) << u"answered"_s << sentBack(std::string(2000, 'w'), "Hall");

    Json missed = answers("Monday", "Hall");
    missed.erase(shownLong);
    const QString unanswered = u"unanswered"_s; // not taken: the phone is told it did not answer
    QTest::newRow("a question missed") << reply(missed) << unanswered << Json();
    // Both real questions are answered, yet one unknown key is enough for the whole reply not to
    // be taken.
    Json extra = answers("Monday", "Hall");
    extra["Which colour?"] = "Red";
    QTest::newRow("a question that was not asked") << reply(extra) << unanswered << Json();
    Json fullKey = Json::object();
    fullKey["Which day suits you?"] = "Monday";
    fullKey[longText] = "Hall";
    QTest::newRow("a question under its full text, not as asked on the row")
        << reply(fullKey) << unanswered << Json();
    QTest::newRow("a blank answer") << reply(answers("Monday", " \t ")) << unanswered << Json();
    QTest::newRow("an answer over 2000 characters")
        << reply(answers(std::string(2001, 'w'), "Hall")) << u"too long"_s << Json();
    // Both faults at once fix the precedence: the missing answer is reported, not the length.
    Json longAndMissed = answers(std::string(2001, 'w'), "Hall");
    longAndMissed.erase(shownLong);
    QTest::newRow("an answer over 2000 characters beside a question missed")
        << reply(longAndMissed) << unanswered << Json();
    Json number = answers("Monday", "Hall");
    number["Which day suits you?"] = 1;
    QTest::newRow("an answer that is not text") << reply(number) << unanswered << Json();
    QTest::newRow("answers that are not an object")
        << reply(Json::array({ "Monday", "Hall" })) << unanswered << Json();
    // A complete, valid reply except for its id, so the id mismatch alone makes it ignored in
    // silence.
    Json other = reply(answers("Monday", "Hall"));
    other["id"] = "toolu_0";
    QTest::newRow("a reply to another question") << other << none << Json();
    QTest::newRow("not an object") << Json("Monday") << none << Json();
    QTest::newRow("null") << Json() << none << Json();

    QTest::newRow("allow false, whatever it answers")
        << reply(answers("Monday", "Hall"), false) << u"refused"_s << Json();
    // Only the boolean true allows. The text counts as a refusal, even with complete answers.
    QTest::newRow("allow as the text true") << reply(answers("Monday", "Hall"), "true") << u"refused"_s << Json();
    QTest::newRow("allow without answers, as a phone that knows only allow and deny")
        << Json{ { "id", "toolu_1" }, { "allow", true }, { "always", false } } << u"could not pick"_s << Json();
    // Null counts as absent, giving the same outcome as the row above. The array further up is
    // present but unusable, and so is unanswered instead.
    QTest::newRow("allow with null answers") << reply(Json()) << u"could not pick"_s << Json();
}

void TestAskQuestions::replyDecides()
{
    QFETCH(Json, reply);
    QFETCH(QString, outcome);
    QFETCH(Json, answers);
    // The form is built from the same input the decision gets, so its shortened keys are the ones
    // the replies use.
    const std::optional<Json> form = AskQuestions::rowForm(asking);
    QVERIFY(form);
    const AskQuestions::Verdict verdict = AskQuestions::decide(u"toolu_1"_s, *form, asking, reply);
    const std::optional<Json> &decision = verdict.decision;

    const bool notTaken = outcome == u"too long"_s || outcome == u"unanswered"_s;
    // Checked for every row, so an answered, refused or ignored reply must also leave this text
    // empty.
    QCOMPARE(verdict.notTaken,
        outcome == u"too long"_s ? texts::notTakenTooLong
            : outcome == u"unanswered"_s ? texts::notTakenUnanswered
                                         : QString());
    Json expected;
    if (outcome == u"answered"_s) {
        // The whole original input goes back with answers added as its last key, and the text
        // comparison below depends on that position.
        Json input = asking;
        input["answers"] = answers;
        expected = { { "behavior", "allow" }, { "updatedInput", input } };
    } else if (outcome != none && !notTaken) {
        // Only refused and could not pick get here. Both deny, and the message tells them apart.
        const QString message = outcome == u"refused"_s ? texts::saidNo : texts::couldNotPick;
        expected = { { "behavior", "deny" }, { "message", message.toStdString() } };
    }
    // A missing decision dumps as null, which equals no expected object, so that case fails the
    // comparison instead of reading an empty optional.
    if (outcome == none || notTaken)
        QVERIFY2(!decision, decision ? decision->dump().c_str() : "");
    else
        QCOMPARE(QString::fromStdString(decision.value_or(Json()).dump()), QString::fromStdString(expected.dump()));
}

QTEST_GUILESS_MAIN(TestAskQuestions)
#include "tst_ask_questions.moc"
