// The worker end to end: jobs posted through localbase are claimed by the drafting lanes, run by the
// claude stand-in through the real zsh runner in its "Terminal window", and end answered, drafted,
// send_requested or failed, with permission questions answered as the phone would.
#include "core/timing.h"
#include "mac/system.h"
#include "mac/terminal_claude.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"
#include "worker_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

constexpr double testScale = 0.05;
const char *sessionA = "0b5a2f3e-6a1d-4c2e-9f7a-1a2b3c4d5e6f";
const char *sessionB = "1c6b3f4e-7b2e-4d3f-8a8b-2b3c4d5e6f70";

// What the jobs table holds before the row's own job is posted; the switch in jobReachesItsOutcome
// turns each value into rows. For the revisions it also decides what the new job's "revises"
// points at, while the Go values add older answers and leave the new job to find them by itself.
enum class Setup { None, RevisesWithSession, RevisesWithoutSession, RevisesMissing, GoRecent, GoOld, GoPastGos };
// Pick: Claude's own question answered with each question's second option, after a reply that is
// not an answer.
enum class Phone { Nothing, Allow, AllowAlways, Deny, Pick };

// What a row's check gets to look at. `job` is a snapshot taken when the expected status was seen,
// so a check on something that happens later has to read the row again through `h`. `ids[0]` is
// the old job the setup made; the bare "go" rows of GoPastGos are not listed in `ids`.
struct Context {
    WorkerHarness &h;
    json job;
    std::vector<json> run;
    QStringList ids; // ids of jobs the setup made
    QStringList progress; // every progress text seen while following the job
    json ask; // the last question seen on the row
};

// One case of the table. Cases are written as aggregates, so the order of the fields matters and a
// new one belongs at the end with a default. `status` is what follow() waits for: if the job ends
// in another state, the case runs into its 90 s limit and fails with the last row in the message.
struct Row {
    const char *name;
    json scenario;
    QString transcript;
    Setup setup = Setup::None;
    Phone phone = Phone::Nothing;
    QString status;
    std::function<void(Context &)> check;
    double scale = testScale;
};

// Gives an empty string for a missing column, for null and for a value that is not a string. An
// empty result therefore does not show that a column is null; the checks that care ask is_null()
// themselves. contains() goes first because operator[] on a const json needs the key to exist.
QString text(const json &row, const char *column)
{
    return row.contains(column) && row[column].is_string() ? QString::fromStdString(row[column].get<std::string>())
                                                           : QString();
}

json permission(json extra = json::object())
{
    json p = { { "tool", "Bash" },
        { "input", { { "command", "touch hello.txt" }, { "description", "Create hello.txt" } } } };
    for (auto &[k, v] : extra.items())
        p[k] = v;
    return p;
}

// The reply the run received to its control request. A decision sits under "response", with
// "behavior" and either "updatedInput" or "message"; a refused kind of request has "subtype" set
// to "error" and its text in "error" instead.
json permissionAnswer(const std::vector<json> &run)
{
    return WorkerHarness::permissionAnswer(run);
}

const json email = { { "from", "me@example.com" },
    { "to", json::array({ "sam@example.com" }) },
    { "subject", "  Invoice  " },
    { "body", "Hi Sam,\n\nAttached.\n\nJo\n\n" } };

// Built afresh by the _data function and again for every case, which finds its row by index, so
// the order must be the same on each call. The checks run after this function has returned: a
// lambda that needs one of its locals must capture it by value. A failing QVERIFY or QCOMPARE
// inside a check leaves that lambda alone, not the test function.
std::vector<Row> rows()
{
    std::vector<Row> r;
    r.push_back({ "answer",
        { { "answer", "It is sunny." } },
        u"Weather today"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "answer"), u"It is sunny."_s);
            QVERIFY(c.job["progress"].is_null());
            QVERIFY(!text(c.job, "session_id").isEmpty());
            QCOMPARE(WorkerHarness::promptOf(c.run), u"Weather today"_s);
            const QStringList argv = WorkerHarness::argvOf(c.run);
            QVERIFY(!argv.contains(u"--resume"_s));
            // Skips entry 0 and pins the next five arguments, in this order. Adding an option in
            // front of them or between them breaks this check, adding one behind them does not.
            QCOMPARE(argv.mid(1, 5),
                (QStringList{
                    u"-p"_s, u"--input-format"_s, u"stream-json"_s, u"--permission-prompt-tool"_s, u"stdio"_s }));
        } });
    r.push_back({ "email sent at once",
        { { "email", email } },
        u"Email Sam the invoice"_s,
        Setup::None,
        Phone::Nothing,
        u"send_requested"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "kind"), u"email"_s);
            QCOMPARE(text(c.job, "draft_from"), u"me@example.com"_s);
            QCOMPARE(text(c.job, "draft_subject"), u"Invoice"_s);
            QCOMPARE(text(c.job, "draft_body"), u"Hi Sam,\n\nAttached.\n\nJo\n\n"_s); // as returned
            QVERIFY(c.job["answer"].is_null());
        } });
    // One unknown address is enough to hold the whole email, even in cc and with a known recipient
    // in "to". The job then ends drafted instead of send_requested, and the error column carries
    // the reason although nothing failed.
    json stranger = email;
    stranger["cc"] = json::array({ "eve@evil.example" });
    r.push_back({ "email that would go at once to someone they do not know",
        { { "email", stranger } },
        u"Email Sam and copy Eve"_s,
        Setup::None,
        Phone::Nothing,
        u"drafted"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "error"),
                u"Held for you to check: eve@evil.example is not in your Contacts or your sent mail."_s);
            QVERIFY(c.job["draft_cc"] == json::array({ "eve@evil.example" }));
        } });
    json controlled = email;
    // The length has to be given, since a string built from the bare literal would end at the NUL.
    // It counts 7 characters for "Hi Sam,", 1 for the NUL and 9 for " the rest", which makes 17.
    controlled["body"] = std::string("Hi Sam,\0 the rest", 17);
    r.push_back({ "email whose text holds a NUL",
        { { "email", controlled } },
        u"Email Sam a NUL"_s,
        Setup::None,
        Phone::Nothing,
        u"failed"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "error"), u"The text has a character that cannot be sent (U+0000)"_s);
        } });
    json held = email;
    // Sam is known, so `hold` alone is what turns send_requested into drafted here. The answer of
    // three blanks counts as no answer: the column must stay null, not hold an empty string.
    held["hold"] = true;
    held["answer"] = "   ";
    r.push_back({ "held email",
        { { "email", held } },
        u"Draft an email to Sam"_s,
        Setup::None,
        Phone::Nothing,
        u"drafted"_s,
        [](Context &c) {
            QVERIFY(c.job["answer"].is_null());
        } });
    // The number is stored in international form: the leading 0 of 07700 900123 gives way to +44
    // and the blank goes, leaving +447700900123. Contacts hold the same number in its national
    // form, and the text still goes at once. Unlike an email's body, the body of a text is
    // trimmed.
    r.push_back({ "text draft",
        { { "text", { { "to", json::array({ "07700 900123" }) }, { "body", "  On my way  " } } } },
        u"Text Sam I'm on my way"_s,
        Setup::None,
        Phone::Nothing,
        u"send_requested"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "kind"), u"text"_s);
            QVERIFY2(c.job["draft_to"] == json::array({ "+447700900123" }), c.job["draft_to"].dump().c_str());
            QCOMPARE(text(c.job, "draft_body"), u"On my way"_s);
        } });
    // The same email that goes at once when dictated afresh ends as drafted when it revises an
    // existing draft, so that the new version can be looked at first. With a conversation to
    // resume, the prompt is the bare transcript.
    r.push_back({ "revision continuing the draft's conversation",
        { { "email", email } },
        u"Make it shorter"_s,
        Setup::RevisesWithSession,
        Phone::Nothing,
        u"drafted"_s,
        [](Context &c) {
            QCOMPARE(WorkerHarness::promptOf(c.run), u"Make it shorter"_s);
            const QStringList argv = WorkerHarness::argvOf(c.run);
            // When --resume is absent, indexOf gives -1 and this reads entry 0, which is not the
            // session id. The case then fails on the comparison instead of reading out of range.
            QCOMPARE(argv.value(argv.indexOf(u"--resume"_s) + 1), QString::fromLatin1(sessionA));
            // The old draft is set aside just after the new one is written.
            QTRY_COMPARE_WITH_TIMEOUT(text(c.h.job(c.ids[0]), "status"), u"discarded"_s, 10000);
        } });
    // With no conversation to resume, the request cannot go out as it was spoken: it is fenced in
    // triple quotes inside a longer prompt that opens with an instruction to revise the email
    // draft. The result is held as drafted, as in the case above.
    r.push_back({ "revision of a draft without a conversation",
        { { "email", email } },
        u"Make it shorter"_s,
        Setup::RevisesWithoutSession,
        Phone::Nothing,
        u"drafted"_s,
        [](Context &c) {
            const QString prompt = WorkerHarness::promptOf(c.run);
            QVERIFY2(prompt.startsWith(u"Revise this email draft as asked"_s), qPrintable(prompt));
            QVERIFY(prompt.contains(u"\"\"\"\nMake it shorter\n\"\"\""_s));
            QVERIFY(!WorkerHarness::argvOf(c.run).contains(u"--resume"_s));
        } });
    // A dangling "revises" is treated as if it were not there. The transcript goes out bare,
    // without --resume, and the email ends send_requested like a fresh one, not drafted like a
    // revision.
    r.push_back({ "revised job that no longer exists",
        { { "email", email } },
        u"Make it shorter"_s,
        Setup::RevisesMissing,
        Phone::Nothing,
        u"send_requested"_s,
        [](Context &c) {
            QCOMPARE(WorkerHarness::promptOf(c.run), u"Make it shorter"_s);
            QVERIFY(!WorkerHarness::argvOf(c.run).contains(u"--resume"_s));
        } });
    // This case and the next bracket the age up to which a "go" picks up an older answer: 600 s is
    // followed and its session resumed, 90000 s (25 hours) is not and starts a conversation of its
    // own. The spoken form varies across the cases: "Go.", "go" and "GO!" all have to be
    // recognised.
    r.push_back({ "go 10 minutes after an answer asking for it",
        { { "answer", "Sent." } },
        u"Go."_s,
        Setup::GoRecent,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "follows"), c.ids[0]);
            const QStringList argv = WorkerHarness::argvOf(c.run);
            QCOMPARE(argv.value(argv.indexOf(u"--resume"_s) + 1), QString::fromLatin1(sessionB));
        } });
    r.push_back({ "go 25 hours after",
        { { "answer", "Go where?" } },
        u"go"_s,
        Setup::GoOld,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QVERIFY(c.job["follows"].is_null());
            QVERIFY(!WorkerHarness::argvOf(c.run).contains(u"--resume"_s));
        } });
    // The two newest rows, 600 s and 900 s old, are bare gos that were themselves answered. The
    // search has to step over both and settle on the answer of 1200 s ago that asked for a go;
    // stopping at the newest answered row would give another id in "follows".
    r.push_back({ "go past older bare gos",
        { { "answer", "Sent." } },
        u"GO!"_s,
        Setup::GoPastGos,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "follows"), c.ids[0]);
        } });
    // An allow hands the tool's own input back as updatedInput, so the command must come through
    // unchanged. updatedPermissions has to be absent for a plain allow, since it belongs to the
    // "always" reply of the next case. The question is cleared from the row by the time the job
    // ends.
    r.push_back({ "permission allowed",
        { { "steps", json::array({ { { "permission", permission() } } }) }, { "answer", "Made it." } },
        u"Make hello.txt"_s,
        Setup::None,
        Phone::Allow,
        u"answered"_s,
        [](Context &c) {
            const json answer = permissionAnswer(c.run);
            QVERIFY2(answer["response"]["behavior"] == "allow", answer.dump().c_str());
            QVERIFY(answer["response"]["updatedInput"]["command"] == "touch hello.txt");
            QVERIFY(!answer["response"].contains("updatedPermissions"));
            QVERIFY(c.job["ask"].is_null());
        } });
    r.push_back({ "permission allowed always with suggestions",
        { { "steps", json::array({ { { "permission", permission({ { "suggestions", true } }) } } }) },
            { "answer", "Made it." } },
        u"Make hello.txt always"_s,
        Setup::None,
        Phone::AllowAlways,
        u"answered"_s,
        [](Context &c) {
            const json answer = permissionAnswer(c.run);
            QVERIFY2(answer["response"]["behavior"] == "allow", answer.dump().c_str());
            QVERIFY(answer["response"]["updatedPermissions"].is_array());
            QVERIFY(!answer["response"]["updatedPermissions"].empty());
        } });
    // "Always" needs suggestions from Claude to be passed back. Without them the reply comes down
    // to a plain allow for this one use, and no empty updatedPermissions is sent.
    r.push_back({ "permission allowed always without suggestions",
        { { "steps", json::array({ { { "permission", permission() } } }) }, { "answer", "Made it." } },
        u"Make hello.txt once"_s,
        Setup::None,
        Phone::AllowAlways,
        u"answered"_s,
        [](Context &c) {
            QVERIFY(!permissionAnswer(c.run)["response"].contains("updatedPermissions"));
        } });
    // A refusal does not fail the job. Claude is told of it in the deny message and carries on,
    // and what it then says becomes the answer.
    r.push_back({ "permission refused",
        { { "steps", json::array({ { { "permission", permission() } } }) }, { "answer", "Could not." } },
        u"Make hello.txt please"_s,
        Setup::None,
        Phone::Deny,
        u"answered"_s,
        [](Context &c) {
            const json answer = permissionAnswer(c.run);
            QVERIFY2(answer["response"]["behavior"] == "deny", answer.dump().c_str());
            QVERIFY(QString::fromStdString(answer["response"]["message"].get<std::string>())
                        .startsWith(u"They said no to this on their phone."_s));
        } });
    // The row runs at its own scale of 0.01, which makes the 60 minutes 36 s and fits the 90 s
    // that follow() is given; at 0.05 they would be 180 s and the case would time out. The message
    // to Claude still speaks of 60 minutes.
    r.push_back({ "permission unanswered for 60 minutes",
        { { "steps", json::array({ { { "permission", permission() } } }) }, { "answer", "Could not." } },
        u"Make hello.txt later"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            const json answer = permissionAnswer(c.run);
            QVERIFY2(answer["response"]["behavior"] == "deny", answer.dump().c_str());
            QVERIFY(QString::fromStdString(answer["response"]["message"].get<std::string>())
                        .startsWith(u"No answer came from their phone within 60 minutes"_s));
        },
        0.01 });
    // Claude Code's own question, as the real tool sends it: the second option has a preview the
    // phone does not show.
    const json dayQuestion = { { "question", "Which day suits you?" },
        { "header", "Day" },
        { "options",
            json::array({ { { "label", "Monday" }, { "description", "Morning" } },
                { { "label", "Tuesday" }, { "description", "Afternoon" }, { "preview", "14:00" } } }) },
        { "multiSelect", false } };
    const auto asking = [](json questions) {
        return json{
            { "steps",
                json::array({ { { "permission",
                    { { "tool", "AskUserQuestion" },
                        { "input", { { "questions", questions } } },
                        { "if_denied", { { "answer", "Which day suits you, Monday or Tuesday?" } } } } } } }) },
            { "answer", "Booked for {answer}." }
        };
    };
    r.push_back({ "a question of Claude's own answered with a choice",
        asking(json::array({ dayQuestion })),
        u"Book the dentist"_s,
        Setup::None,
        Phone::Pick,
        u"answered"_s,
        [dayQuestion](Context &c) {
            QCOMPARE(text(c.job, "answer"), u"Booked for Tuesday."_s);
            // The question as the phone gets it, which differs from Claude's: multiSelect is
            // renamed multi_select, the preview is left out, the labels are joined with " / " into
            // "detail", and "Always" is not offered. Both sides are parsed again below as plain
            // json, which sorts members by key, because ordered_json also compares their order.
            const json shown = json::parse(R"({"tool":"AskUserQuestion","what":"Which day suits you?",
                "detail":"Monday / Tuesday","why":"","can_always":false,"questions":[{"question":"Which day suits you?",
                "header":"Day","multi_select":false,"options":[{"label":"Monday","description":"Morning"},
                {"label":"Tuesday","description":"Afternoon"}]}]})");
            // The id is checked and then taken out, as its value is not known beforehand. That is
            // done on a copy, so the failure messages can still show the question whole.
            json ask = c.ask;
            QVERIFY2(ask.contains("id") && ask["id"].is_string(), c.ask.dump().c_str());
            ask.erase("id");
            // The row comes back with its members in the database's order.
            QVERIFY2(nlohmann::json::parse(ask.dump()) == nlohmann::json::parse(shown.dump()), c.ask.dump().c_str());
            const json answer = permissionAnswer(c.run)["response"];
            // Claude must get its questions back as it sent them, preview included, with the
            // choices added under "answers" by the text of the question. These are ordered_json
            // values, so the comparison below holds the reply to this order of members as well.
            const json sent = { { "questions", json::array({ dayQuestion }) },
                { "answers", { { "Which day suits you?", "Tuesday" } } } };
            QVERIFY2(answer == json({ { "behavior", "allow" }, { "updatedInput", sent } }), answer.dump().c_str());
            QVERIFY2(c.progress.contains(u"Waiting for your answer: Which day suits you?"_s),
                qPrintable(c.progress.join(u'|')));
            // The replies that could not be taken were each told once, and the question stayed open.
            for (const QString &why : { texts::notTakenTooLong, texts::notTakenUnanswered })
                QVERIFY2(c.progress.contains(why), qPrintable(c.progress.join(u'|')));
            // Three replies are turned down in this case: two that are too long and one without
            // answers. Each time tellsWhy overwrites the progress line with "(seen)" and must find
            // it so after more polls, which makes three notes.
            QCOMPARE(c.progress.count(u"after polls: (seen)"_s), 3);
            QVERIFY(!Worker::instance()->activity().filter(u"Answered on the phone: Which day suits you?"_s).isEmpty());
        } });
    // follow() sends this reply without an "answers" member, and that ends the question with a
    // deny asking Claude to put it in words. The empty "answers" object sent in the Pick case is
    // handled differently: it is turned down and the question stays open.
    r.push_back({ "a question of Claude's own allowed by a phone that knows only allow and deny",
        asking(json::array({ dayQuestion })),
        u"Book the dentist soon"_s,
        Setup::None,
        Phone::Allow,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "answer"), u"Which day suits you, Monday or Tuesday?"_s);
            const json answer = permissionAnswer(c.run)["response"];
            QVERIFY2(answer["behavior"] == "deny", answer.dump().c_str());
            QVERIFY(answer["message"] == texts::couldNotPick.toStdString());
            QVERIFY(!Worker::instance()->activity().filter(u"Not allowed on the phone: AskUserQuestion"_s).isEmpty());
        } });
    json oneOption = dayQuestion;
    // Leaves Monday as the single option. Such a question is not offered as a choice: the ask on
    // the row has no "questions" and reads like any other permission request.
    oneOption["options"].erase(1);
    // Allowed, it is not answered: Claude is asked to put the question in words; "Always" is not
    // offered, whatever Claude suggests.
    json unshowable = asking(json::array({ oneOption }));
    // Without this, can_always would be false for want of suggestions, and the check below would
    // prove nothing.
    unshowable["steps"][0]["permission"]["suggestions"] = true;
    r.push_back({ "a question of Claude's own that the phone cannot show is asked as a permission",
        unshowable,
        u"Book the dentist whenever"_s,
        Setup::None,
        Phone::Allow,
        u"answered"_s,
        [](Context &c) {
            QVERIFY2(!c.ask.contains("questions"), c.ask.dump().c_str());
            QVERIFY2(c.ask["can_always"] == false, c.ask.dump().c_str());
            QVERIFY2(c.progress.contains(u"Waiting for your OK: AskUserQuestion"_s), qPrintable(c.progress.join(u'|')));
            QCOMPARE(text(c.job, "answer"), u"Which day suits you, Monday or Tuesday?"_s);
            const json answer = permissionAnswer(c.run)["response"];
            QVERIFY2(answer == json({ { "behavior", "deny" }, { "message", texts::couldNotPick.toStdString() } }),
                answer.dump().c_str());
        } });
    // A stray line on standard output must be passed over: the run goes on and the result that
    // follows still counts.
    r.push_back({ "a line that is not JSON",
        { { "steps", json::array({ { { "stdout", "hello there" } } }) }, { "answer", "Fine." } },
        u"Say hello"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "answer"), u"Fine."_s);
        } });
    // The run ends with no result line at all. What it wrote to standard error, trimmed from "
    // boom  " to "boom", is the one clue there is, so it goes into the error. A failed job gets
    // its finished_at too.
    r.push_back({ "claude exits without a result",
        { { "steps", json::array({ { { "stderr", "  boom  " } }, { { "exit", 3 } } }) } },
        u"Crash please"_s,
        Setup::None,
        Phone::Nothing,
        u"failed"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "error"), u"Claude stopped without a reply: boom"_s);
            QVERIFY(!text(c.job, "finished_at").isEmpty());
        } });
    // The error flag outweighs the output: "Half." looks like a usable answer, yet the job has to
    // fail and not end answered.
    r.push_back({ "is_error with a structured output",
        { { "answer", "Half." }, { "is_error", true } },
        u"Fail softly"_s,
        Setup::None,
        Phone::Nothing,
        u"failed"_s,
        [](Context &c) {
            QVERIFY2(text(c.job, "error").startsWith(u"Claude did not finish: "_s), qPrintable(text(c.job, "error")));
        } });
    // The request has to be refused with an error reply, as opposed to being left unanswered; the
    // run then goes on to its result.
    r.push_back({ "another kind of control request is refused and the run goes on",
        { { "steps", json::array({ { { "control_request", { { "subtype", "elicitation" } } } } }) },
            { "answer", "Ok." } },
        u"Elicit something"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            const json answer = permissionAnswer(c.run);
            QVERIFY2(answer["subtype"] == "error", answer.dump().c_str());
            QVERIFY(answer["error"] == "Parlevo does not handle elicitation");
        } });
    // The check comes before the draft is stored. A job that fails on a bad address must not keep
    // half a draft in its columns, hence the null draft_to.
    json badEmail = email;
    badEmail["to"] = json::array({ "not an address" });
    r.push_back({ "an email that fails its checks",
        { { "email", badEmail } },
        u"Email nobody"_s,
        Setup::None,
        Phone::Nothing,
        u"failed"_s,
        [](Context &c) {
            QVERIFY(!text(c.job, "error").isEmpty());
            QVERIFY(c.job["draft_to"].is_null());
        } });
    // The two texts come back to back, and the second must be dropped, not shown later. The sleep
    // keeps the job going for another 1200 ms, some twenty polls of follow(), which gives "First
    // look" time to be seen and would also reveal a late "Second look".
    r.push_back({ "several assistant messages within 4 seconds",
        { { "steps",
              json::array({ { { "text", "First look" } }, { { "text", "Second look" } }, { { "sleep", 1200 } } }) },
            { "answer", "Ok." } },
        u"Progress please"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QVERIFY2(c.progress.contains(u"First look"_s), qPrintable(c.progress.join(u'|')));
            QVERIFY2(!c.progress.contains(u"Second look"_s), qPrintable(c.progress.join(u'|')));
        } });
    r.push_back({ "only the first session_id is saved",
        { { "session_id", sessionA },
            { "steps", json::array({ { { "text", "one" } }, { { "session_id", sessionB } }, { { "text", "two" } } }) },
            { "answer", "Ok." } },
        u"Two sessions"_s,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [](Context &c) {
            QCOMPARE(text(c.job, "session_id"), QString::fromLatin1(sessionA));
        } });
    // The quote ends the marker the run is found by: the raw input line escapes control characters.
    const QString controls = u"Controls \"in\" it: \x1b]0;pwned\x07 now\x9b"
                             u"31m done\x7f"_s;
    // Claude gets the transcript unchanged, while the line shown in the window has a blank for
    // each control character: the two blanks before "]0;pwned" are the real one and the replaced
    // escape. The literal is split after \x9b because a hex escape runs on through the digits that
    // follow and would take in the 31.
    r.push_back({ "transcript with terminal control characters",
        { { "answer", "Read it." } },
        controls,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [controls](Context &c) {
            QVERIFY(WorkerHarness::promptOf(c.run) == controls);
            QVERIFY(
                standins::windowOutput(c.h.home()).contains("Working: Controls \"in\" it:  ]0;pwned  now 31m done \n"));
        } });
    // Everything a shell could expand or split on, including a backslash and line feeds, followed
    // by 204800 more characters. The prompt must come out equal to the last character, which shows
    // that it is neither evaluated nor cut short on its way through the zsh runner.
    QString hostile = u"Hostile: say \"hi\" and 'bye' $(touch ~/nope) `id` \\n\nnext line\n"_s;
    hostile += QString(200 * 1024, u'x');
    r.push_back({ "transcript with quotes, substitutions, newlines and 200 KB",
        { { "answer", "Read it." } },
        hostile,
        Setup::None,
        Phone::Nothing,
        u"answered"_s,
        [hostile](Context &c) {
            QVERIFY(WorkerHarness::promptOf(c.run) == hostile);
        } });
    return r;
}

} // namespace

// All tests share one worker and one harness, and the worker's lanes go on claiming jobs between
// tests. A test that stops the worker, swaps its Claude or closes its window has to undo that for
// the next; init() restores just the time scale. The worker lives in this process, so waits must
// run the event loop, as QTest::qWait does, or nothing moves.
class TestWorker : public QObject
{
    Q_OBJECT
private:
    WorkerHarness m_h;
    QStringList m_progress;
    // The row's ask is null again once the question is settled, so the last one seen is kept here
    // for the checks.
    json m_ask;
    Worker *worker() { return Worker::instance(); }

    // Waits until the job's progress line says `why`, with the reply set aside and the question still
    // open, then overwrites the line: the worker, polling on, must not write it again. Notes in
    // m_progress what the line then read.
    void tellsWhy(const QString &id, const QString &why)
    {
        const json told = m_h.waitForJob(
            id,
            [&why](const json &row) {
                return text(row, "progress") == why;
            },
            std::chrono::seconds(20));
        // These two conditions are what lets follow() try again: with the reply back to null and
        // the ask still there, the next one can be written to the same question.
        QVERIFY2(told["ask_reply"].is_null() && told["ask"].is_object(), told.dump().c_str());
        m_progress << text(told, "progress");
        // With another text in the line, the same reason told a second time can be told apart from
        // the first one still standing there.
        m_h.update(id, { { "progress", "(seen)" } });
        QTest::qWait(600); // a few polls, one of them woken by this very change
        m_progress << u"after polls: "_s + text(m_h.job(id), "progress");
    }

    // Waits for the job to reach `status`, answering its permission question as `phone` says.
    json follow(const QString &id, const QString &status, Phone phone, std::chrono::seconds limit)
    {
        QElapsedTimer clock;
        clock.start();
        json row;
        while (clock.elapsed() < std::chrono::milliseconds(limit).count()) {
            row = m_h.job(id);
            // Keeps each text once, in the order first seen. Polling every 50 ms can miss a text
            // that is replaced sooner, so a check may rely on a text being there only if it stays
            // up for longer than that.
            if (!text(row, "progress").isEmpty() && !m_progress.contains(text(row, "progress")))
                m_progress << text(row, "progress");
            if (row["ask"].is_object())
                m_ask = row["ask"];
            // Comes after the notes on progress and ask, so the final row is included in them, and
            // before the replies, so a finished job is not answered.
            if (text(row, "status") == status)
                return row;
            // The null check on ask_reply keeps a reply that the worker has not read yet from
            // being written again on every turn of the loop.
            if (row["ask"].is_object() && row["ask_reply"].is_null() && phone == Phone::Pick) {
                const json ask = row["ask"];
                // Builds an allowing reply for the question now open, with `answer` called for
                // each of its questions and the results keyed by the question's text. An ask
                // without "questions" gives an empty "answers" object.
                const auto reply = [&ask](const std::function<json(const json &)> &answer) {
                    json answers = json::object();
                    for (const json &question : ask.value("questions", json::array()))
                        answers[question["question"].get<std::string>()] = answer(question);
                    return json{ { "ask_reply", { { "id", ask["id"] }, { "allow", true }, { "answers", answers } } } };
                };
                // Replies the Mac cannot take, each told on the progress line (the same one twice told
                // twice), then the answer.
                const json tooLong = reply([](const json &) {
                    return json(std::string(2001, 'w'));
                });
                for (int i = 0; i < 2; ++i) {
                    m_h.update(id, tooLong);
                    tellsWhy(id, texts::notTakenTooLong);
                }
                m_h.update(
                    id, { { "ask_reply", { { "id", ask["id"] }, { "allow", true }, { "answers", json::object() } } } });
                tellsWhy(id, texts::notTakenUnanswered);
                // Picks by position, so a question used with Phone::Pick needs at least two
                // options. For dayQuestion, index 1 is "Tuesday".
                m_h.update(id, reply([](const json &question) {
                    return question["options"][1]["label"];
                }));
            } else if (row["ask"].is_object() && row["ask_reply"].is_null() && phone != Phone::Nothing) {
                // Deny gives allow false and always false, Allow gives true and false, AllowAlways
                // gives true for both. There is no "answers" member, as from a phone that knows
                // nothing of choices.
                json reply = { { "id", row["ask"]["id"] },
                    { "allow", phone != Phone::Deny },
                    { "always", phone == Phone::AllowAlways } };
                m_h.update(id, { { "ask_reply", reply } });
            }
            QTest::qWait(50);
        }
        // Reached when the limit runs out: the last row read is returned in whatever state it is,
        // so callers have to check its status themselves.
        return row;
    }

private Q_SLOTS:
    void initTestCase()
    {
        timing::setTestScale(testScale);
        QString why;
        QVERIFY2(m_h.setUp(&why), qPrintable(why));
        QVERIFY(standins::setClaudeAuth(m_h.home(), { { "loggedIn", true } }));
        Query sender = m_h.client()
                           ->from(u"senders"_s)
                           .insert({ { "address", "me@example.com" }, { "name", "Jo Bloggs" }, { "position", 1 } });
        m_h.run(sender);
        // Drafts go at once only to people in Contacts (or their sent mail).
        QVERIFY(
            standins::setContacts(m_h.home(), json::parse(R"([{"name": "Sam", "emails": [{"value": "sam@example.com"}],
                              "phones": [{"value": "07700 900123"}]}])")));
        standins::addClaudeSession(m_h.home(), QString::fromLatin1(sessionA));
        standins::addClaudeSession(m_h.home(), QString::fromLatin1(sessionB));
        // Set by hand before start(), because the lanes claim jobs only while claudeOk is true, as
        // queuedJobsWaitWhileClaudeIsSignedOut shows.
        worker()->claudePath = m_h.claudePath();
        worker()->claudeOk = true;
        worker()->mailOk = false;
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
        QVERIFY(worker()->running());
    }

    void cleanupTestCase()
    {
        // The worker stops first, so that no lane is still using the backend or the home folder
        // when the harness takes them down.
        awaitFor(worker()->stop(), std::chrono::seconds(30));
        m_h.tearDown();
    }

    void init() { timing::setTestScale(testScale); }

    void jobReachesItsOutcome_data()
    {
        // The table carries just an index, as a Row holds a function and JSON that are not
        // declared to Qt's meta-type system. The test function fetches its row by calling rows()
        // again.
        QTest::addColumn<int>("index");
        const auto all = rows();
        for (int i = 0; i < int(all.size()); ++i)
            QTest::newRow(all[i].name) << i;
    }

    void jobReachesItsOutcome()
    {
        QFETCH(int, index);
        const Row row = rows()[index];
        // Old rows would reach into this case: an answer that asks for a "go" could be taken up by
        // a later "go", and a job left working would fail the last check.
        m_h.clearJobs();
        timing::setTestScale(row.scale);
        // The scale, the scenario and the older rows must all be in place before the job is
        // posted, since a lane may claim it at once.
        QVERIFY(standins::setClaudeScenario(m_h.home(), row.scenario));

        Context c{ m_h, json(), {}, {}, {} };
        json posted = { { "transcript", row.transcript.toStdString() } };
        json old = { { "transcript", "Email Sam" },
            { "status", "drafted" },
            { "kind", "email" },
            { "draft_from", "me@example.com" },
            { "draft_to", json::array({ "sam@example.com" }) },
            { "draft_cc", json::array() },
            { "draft_subject", "Invoice" },
            { "draft_body", "Hi Sam" } };
        switch (row.setup) {
        case Setup::None:
            break;
        case Setup::RevisesWithSession:
            old["session_id"] = sessionA;
            // The two revision setups differ by the session id alone, so everything else about the
            // old draft is shared.
            [[fallthrough]];
        case Setup::RevisesWithoutSession:
            c.ids << m_h.post(old);
            posted["revises"] = c.ids[0].toStdString();
            break;
        case Setup::RevisesMissing:
            // A well-formed id that no row has: the table was cleared above and this setup adds
            // nothing to it.
            posted["revises"] = "00000000-0000-4000-8000-000000000000";
            break;
        case Setup::GoRecent:
        case Setup::GoOld:
            // created_at is given, as the age of this answer decides whether a "go" may follow it:
            // 600 s for GoRecent, 90000 s for GoOld. The answer asks for the word "go" in so many
            // words, which makes it a candidate.
            c.ids << m_h.post({ { "transcript", "Email Sam" },
                { "status", "answered" },
                { "answer", "Shall I send it? Reply \"go\" to send." },
                { "session_id", sessionB },
                { "created_at", WorkerHarness::ago(row.setup == Setup::GoRecent ? 600 : 25 * 3600) } });
            break;
        case Setup::GoPastGos:
            c.ids << m_h.post({ { "transcript", "Email Sam" },
                { "status", "answered" },
                { "answer", "Say \"GO\" and it goes." },
                { "session_id", sessionB },
                { "created_at", WorkerHarness::ago(1200) } });
            m_h.post({ { "transcript", "go" },
                { "status", "answered" },
                { "answer", "Sent." },
                { "created_at", WorkerHarness::ago(900) } });
            m_h.post({ { "transcript", "Go." },
                { "status", "answered" },
                { "answer", "Sent." },
                { "created_at", WorkerHarness::ago(600) } });
            break;
        }
        const QString id = m_h.post(posted);
        QVERIFY(!id.isEmpty());
        m_progress.clear();
        m_ask = json();
        c.job = follow(id, row.status, row.phone, std::chrono::seconds(90));
        c.progress = m_progress;
        c.ask = m_ask;
        QVERIFY2(text(c.job, "status") == row.status, c.job.dump().c_str());
        // A marker that the raw input line holds unescaped.
        const qsizetype quote = row.transcript.indexOf(u'"');
        // Takes up to 60 characters, or fewer if a quote comes sooner, since the raw line holds
        // quotes escaped and would not match. "Controls \"in\" it" gives the 9 characters
        // "Controls ". Without a quote, indexOf gives -1 and the limit of 60 applies.
        c.run = m_h.claudeRun(row.transcript.left(quote > 0 ? std::min<qsizetype>(quote, 60) : 60));
        QVERIFY2(!c.run.empty(), "no claude run took the transcript");
        row.check(c);
        // Reached even when a check has failed, as that returns from the lambda alone. It looks at
        // the whole table, so an older row left working by the case is caught as well.
        QVERIFY2(m_h.jobs(u"working"_s).empty(), m_h.jobs(u"working"_s).dump().c_str());
    }

private:
    // Runs one answer job to its end; gives its row.
    json answerJob(const QString &transcript)
    {
        // Replaces the scenario in force. A test that needs one of its own has to set it after
        // calling this.
        standins::setClaudeScenario(m_h.home(), { { "answer", "Ok." } });
        const QString id = m_h.post({ { "transcript", transcript.toStdString() } });
        return follow(id, u"answered"_s, Phone::Nothing, std::chrono::seconds(60));
    }

private Q_SLOTS:
    void aStaleRunnerPidOrAPlainCtlOpensANewWindow()
    {
        for (const int variant : { 0, 1 }) {
            QDir().mkpath(TerminalClaude::runDir());
            if (variant == 0) {
                standins::closeWindows(m_h.home());
                QFile pid(TerminalClaude::pidPath());
                // The file is not closed by hand: its destructor at the end of this block writes
                // it out, before answerJob posts the job. The number is above any process id macOS
                // gives out, so no running process can match it.
                QVERIFY(pid.open(QIODevice::WriteOnly | QIODevice::Truncate));
                pid.write("999999\n");
            } else {
                // The window lives on, but its pipe is gone.
                QFile::remove(TerminalClaude::ctlPath());
                // Leaves an empty ordinary file where the pipe should be. Opening and writing to
                // it would succeed with nobody reading, so the worker has to notice what kind of
                // file it is, not just that it exists.
                QFile ctl(TerminalClaude::ctlPath());
                QVERIFY(ctl.open(QIODevice::WriteOnly));
            }
            const json row = answerJob(u"Window check %1"_s.arg(variant));
            QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        }
    }

    void anOutdatedRunnerReloadsBeforeTheJob()
    {
        // Makes sure that a window is open and its pid file written, so there is something to
        // compare with after the reload.
        QVERIFY(text(answerJob(u"Before reload"_s), "status") == u"answered"_s);
        bool ok = false;
        const QByteArray pidBefore = [] {
            QFile f(TerminalClaude::pidPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QFile version(TerminalClaude::versionPath());
        QVERIFY(version.open(QIODevice::WriteOnly | QIODevice::Truncate));
        version.write("outdated\n");
        // Closing writes the text to disk. Without it the line could still sit in the buffer while
        // the next job runs, as the object lives to the end of the test.
        version.close();
        QVERIFY(text(answerJob(u"After reload"_s), "status") == u"answered"_s);
        QFile after(TerminalClaude::versionPath());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(after.readAll()).trimmed(), MacSystem::terminalWindowVersion());
        QFile pidAfter(TerminalClaude::pidPath());
        QVERIFY(pidAfter.open(QIODevice::ReadOnly));
        QCOMPARE(pidAfter.readAll(), pidBefore); // the same window, reloaded in place
        Q_UNUSED(ok)
    }

    void twoJobsRunSideBySide()
    {
        m_h.clearJobs();
        standins::setClaudeScenario(
            m_h.home(), { { "steps", json::array({ { { "sleep", 1500 } } }) }, { "answer", "Ok." } });
        QElapsedTimer clock;
        clock.start();
        // Both jobs are posted before either is waited for, so that two lanes can take one each.
        // Waiting for the first and then for the second costs nothing extra: the second goes on
        // meanwhile.
        const QString a = m_h.post({ { "transcript", "Side one" } });
        const QString b = m_h.post({ { "transcript", "Side two" } });
        QVERIFY(text(follow(a, u"answered"_s, Phone::Nothing, std::chrono::seconds(60)), "status") == u"answered"_s);
        QVERIFY(text(follow(b, u"answered"_s, Phone::Nothing, std::chrono::seconds(60)), "status") == u"answered"_s);
        QVERIFY2(clock.elapsed() < 2950, // one after the other takes 3000 ms of sleep alone
            qPrintable(QString::number(clock.elapsed())));
    }

    void twoLanesFindingNoWindowOpenOnlyOne()
    {
        standins::closeWindows(m_h.home());
        QFile::remove(TerminalClaude::pidPath());
        const QString windows = standins::stateDir(m_h.home()) + u"/terminal/windows"_s;
        auto opened = [&windows] {
            QFile f(windows);
            return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
        };
        const auto before = opened();
        // Both calls are made before either is awaited. A QCoro task starts running when it is
        // called, so the second meets the first still under way; awaiting the first before making
        // the second would test nothing but a window that is already open.
        auto both = []() -> QCoro::Task<> {
            auto first = TerminalClaude::ensureWindow();
            auto second = TerminalClaude::ensureWindow();
            co_await first;
            co_await second;
        };
        QVERIFY(awaitFor(both(), std::chrono::seconds(60)));
        QCOMPARE(opened(), before + 1);
    }

    void queuedJobsWaitWhileClaudeIsSignedOut()
    {
        m_h.clearJobs();
        worker()->claudeOk = false;
        // A claim a lane sent before Claude went away may still be on its way: let it come back empty
        // before the job exists.
        QTest::qWait(500);
        const QString id = m_h.post({ { "transcript", "Wait for Claude" } });
        QTest::qWait(1000); // several lane pauses
        // The status is read first, then Claude is signed in again, and the comparison comes last.
        // A failed check returns at once and would otherwise leave the worker without Claude for
        // the tests that follow.
        const QString status = text(m_h.job(id), "status");
        worker()->claudeOk = true;
        QCOMPARE(status, u"queued"_s);
        QVERIFY(text(answerJob(u"Claude is back"_s), "status") == u"answered"_s);
    }

    void aJobTheWindowNeverTakesUpFailsAndIsCleanedUp()
    {
        // A "window" that listens on ctl but never starts anything: this process, holding the pipe.
        standins::closeWindows(m_h.home());
        QDir().mkpath(TerminalClaude::runDir());
        QFile::remove(TerminalClaude::ctlPath());
        QVERIFY(::mkfifo(QFile::encodeName(TerminalClaude::ctlPath()).constData(), 0600) == 0);
        // Opened for both reading and writing, the pipe has a reader as long as this descriptor is
        // open, so the worker's message is accepted although nobody acts on it.
        const int ctl = ::open(QFile::encodeName(TerminalClaude::ctlPath()).constData(), O_RDWR | O_NONBLOCK);
        QVERIFY(ctl >= 0);
        QFile pid(TerminalClaude::pidPath());
        QVERIFY(pid.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // This process's own id, which is sure to belong to a running process. With the current
        // version written below, the worker sees a window that is alive and up to date and hands
        // it the job, neither opening nor reloading one.
        pid.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        pid.close();
        QFile version(TerminalClaude::versionPath());
        QVERIFY(version.open(QIODevice::WriteOnly | QIODevice::Truncate));
        version.write(MacSystem::terminalWindowVersion().toUtf8() + '\n');
        version.close();

        m_h.clearJobs();
        const QString id = m_h.post({ { "transcript", "Nobody takes this" } });
        const json row = follow(id, u"failed"_s, Phone::Nothing, std::chrono::seconds(30));
        ::close(ctl);
        QFile::remove(TerminalClaude::pidPath()); // the next job opens a real window
        QCOMPARE(text(row, "error"), u"The Parlevo window in Terminal did not take up the job"_s);
        // A job that was not taken up must not leave its folder behind in the run directory.
        QCOMPARE(QDir(TerminalClaude::runDir()).entryList({ u"job-*"_s }, QDir::Dirs), QStringList());
        QVERIFY(text(answerJob(u"A real window again"_s), "status") == u"answered"_s);
    }

    void aLineThatNeverEndsFailsTheJobAndTheWindowTakesTheNext()
    {
        // A "Claude Code" that writes one line and then 100 MB without a line feed.
        const QString endless = m_h.home() + u"/endless-claude"_s;
        QFile script(endless);
        QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The first line is valid JSON, then come 104857600 characters without a line feed. The
        // closing cat reads on until its input ends, so the script does not exit by itself and the
        // job has to fail on the length of the line, not on a missing result.
        script.write("#!/bin/zsh\nprint -r -- '{\"type\":\"system\"}'\n"
                     "head -c 104857600 /dev/zero | tr '\\0' x\ncat >/dev/null\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        m_h.clearJobs();
        worker()->claudePath = endless;
        const QString id = m_h.post({ { "transcript", "Endless line" } });
        const json row = follow(id, u"failed"_s, Phone::Nothing, std::chrono::seconds(60));
        // Restored ahead of the checks, so that a failure here does not leave later tests running
        // the endless script.
        worker()->claudePath = m_h.claudePath();
        QCOMPARE(text(row, "error"), texts::lineTooLong);
        QVERIFY(text(answerJob(u"After the endless line"_s), "status") == u"answered"_s);
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(TerminalClaude::runDir()).entryList({ u"job-*"_s }, QDir::Dirs), QStringList(), 10000);
    }

    void theLogKeepsTheNewest40Lines()
    {
        for (int i = 1; i <= 41; ++i)
            worker()->log(u"line %1"_s.arg(i));
        const QStringList lines = worker()->activity();
        QCOMPARE(lines.size(), 40);
        QVERIFY(lines.first().endsWith(u"  line 41"_s));
        QVERIFY(lines.last().endsWith(u"  line 2"_s));
        QVERIFY(QRegularExpression(u"^\\d\\d:\\d\\d  line 41$"_s).match(lines.first()).hasMatch());
    }

    void theHeartbeatIsWrittenOnlyAfterACheckIn()
    {
        QFile::remove(MacSystem::heartbeatFile());
        QVERIFY(awaitFor(worker()->report()));
        QVERIFY(QFile::exists(MacSystem::heartbeatFile()));
        // Kept to the end of the process: a lane may still be waiting on a request through them.
        auto *http = new TimeoutClient(std::chrono::seconds(2));
        auto *offline = new SupabaseClient(u"http://127.0.0.1:9"_s, u"key"_s, http, u"parlevo.test.worker.offline"_s);
        // Swaps the client for the whole process: until it is put back, the lanes' requests fail
        // as well as this check-in.
        SupabaseClient::setInstance(offline);
        QTest::qWait(500); // a check-in the timer started on the other client ends first
        // Removed after the wait, because a check-in still ending on the real client could have
        // written the file again.
        QFile::remove(MacSystem::heartbeatFile());
        // Says that report() came to its end, not that the check-in got through. The result is
        // kept and checked once the real client is back. From there to the last check the event
        // loop does not run, so no timed check-in can write the file in between.
        const bool reported = awaitFor(worker()->report(), std::chrono::seconds(20));
        SupabaseClient::setInstance(m_h.client());
        QVERIFY(reported);
        QVERIFY(!QFile::exists(MacSystem::heartbeatFile()));
    }

    void stopWhileIdleEndsWithinThreeSecondsAndStartRecovers()
    {
        // The three seconds are a limit in real time, so the lanes must pause at full length here;
        // a scaled pause would end quickly whatever stop() did.
        timing::setTestScale(1.0);
        QTest::qWait(500); // the lanes are in their pause
        QElapsedTimer clock;
        clock.start();
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(10)));
        QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!worker()->running());
        timing::setTestScale(testScale);

        // Posted while the worker is stopped, so these rows stay as they are until the start finds
        // them. None names a Mac that claimed it, and each of the three must get a different
        // ending to its error.
        m_h.clearJobs();
        const QString withSession = m_h.post({ { "transcript", "Left working" },
            { "status", "working" },
            { "session_id", sessionA },
            { "progress", "Reading" } });
        const QString without = m_h.post({ { "transcript", "Left working too" }, { "status", "working" } });
        const QString sending = m_h.post({ { "transcript", "Left sending" }, { "status", "sending" } });
        const int watching = worker()->activity().filter(u"Watching for dictations"_s).size();
        auto first = worker()->start();
        auto second = worker()->start(); // a second call while the first runs does nothing
        QVERIFY(awaitFor(std::move(second)));
        QVERIFY(awaitFor(std::move(first), std::chrono::seconds(30)));
        // Exactly one more than before: the first start logged its line, the second added none.
        QCOMPARE(worker()->activity().filter(u"Watching for dictations"_s).size(), watching + 1);

        const json a = m_h.job(withSession);
        QCOMPARE(text(a, "status"), u"failed"_s);
        QCOMPARE(text(a, "error"),
            u"The Mac stopped while Claude was working on this, so it may be partly done. Reply to carry on from where it stopped."_s);
        QVERIFY(a["progress"].is_null());
        QVERIFY(text(m_h.job(without), "error").endsWith(u"Dictate it again."_s));
        QCOMPARE(text(m_h.job(sending), "error"),
            u"The Mac stopped while sending this. Check Sent in Apple Mail before dictating it again."_s);
    }

    void stopEndsAWaitingPermissionQuestion()
    {
        m_h.clearJobs();
        json scenario = { { "steps", json::array({ { { "permission", permission() } } }) },
            { "answer", "Could not." } };
        standins::setClaudeScenario(m_h.home(), scenario);
        timing::setTestScale(0.5); // a real-ish poll, and an hour's limit nobody reaches
        const QString id = m_h.post({ { "transcript", "Ask and stop" } });
        QElapsedTimer wait;
        wait.start();
        while (!m_h.job(id)["ask"].is_object() && wait.elapsed() < 30000)
            QTest::qWait(50);
        QVERIFY(m_h.job(id)["ask"].is_object());
        QElapsedTimer clock;
        clock.start();
        // This stop lets the run finish: the open question is answered with a deny, Claude gives
        // its last words and the job ends answered. The stop for unpairing, tested below, ends the
        // run and fails the job instead.
        QVERIFY(awaitFor(worker()->stop(), std::chrono::seconds(30)));
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        const json row = m_h.job(id);
        QVERIFY2(text(row, "status") == u"answered"_s, row.dump().c_str());
        const json answer = permissionAnswer(m_h.claudeRun(u"Ask and stop"_s));
        QVERIFY(answer["response"]["behavior"] == "deny");
        timing::setTestScale(testScale);
        QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
    }

    // The stop of unpairing ends a Claude Code run rather than waiting for it, in a long run and in a
    // permission question alike; the job fails with its sentence. While that stop is under way the
    // worker cannot be started again.
    void anUnpairingStopEndsTheRunAndHoldsOffStarts()
    {
        // The sleep is ten minutes, far beyond the 15 s the stop is allowed, so the first case can
        // pass only if the run is ended early.
        const std::vector<std::pair<const char *, json>> cases = {
            { "a long run",
                { { "steps", json::array({ { { "text", "Thinking" } }, { { "sleep", 600000 } } }) },
                    { "answer", "Too late." } } },
            { "a permission question",
                { { "steps", json::array({ { { "permission", permission() } } }) }, { "answer", "Too late." } } },
        };
        for (const auto &[name, scenario] : cases) {
            m_h.clearJobs();
            standins::setClaudeScenario(m_h.home(), scenario);
            timing::setTestScale(0.5); // an hour's question limit nobody reaches
            const QString id = m_h.post({ { "transcript", "Unpair meanwhile" } });
            QElapsedTimer wait;
            wait.start();
            // A session id on the row shows that Claude has really started. Stopping before that
            // would test a job that is still on its way to the window.
            while (text(m_h.job(id), "session_id").isEmpty() && wait.elapsed() < 60000)
                QTest::qWait(50);
            // Goes by the word in the case's name, so renaming a case can change what it waits
            // for.
            if (QString::fromLatin1(name).contains(u"permission"_s)) {
                while (!m_h.job(id)["ask"].is_object() && wait.elapsed() < 60000)
                    QTest::qWait(50);
            }
            QVERIFY2(!text(m_h.job(id), "session_id").isEmpty(), name);
            const int watching = worker()->activity().filter(texts::watching).size();

            QElapsedTimer clock;
            clock.start();
            // Not awaited yet: the task runs up to its first wait when called, so halting()
            // already holds on the next line and the start below falls within the stop.
            auto stopping = worker()->stop(true);
            QVERIFY(worker()->halting());
            QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(5))); // refused at once
            QVERIFY(!worker()->running());
            QVERIFY(awaitFor(std::move(stopping), std::chrono::seconds(30)));
            QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(!worker()->running() && !worker()->halting());
            // The refused start must not have logged that it is watching, neither at the time nor
            // after the stop has ended.
            QCOMPARE(worker()->activity().filter(texts::watching).size(), watching);

            const json row = m_h.job(id);
            QVERIFY2(text(row, "status") == u"failed"_s, row.dump().c_str());
            QCOMPARE(text(row, "error"), texts::unpairedWhileWorking);
            QVERIFY(row["ask"].is_null());
            timing::setTestScale(testScale);
            // Done inside the loop, as the next case needs a running worker to claim its job.
            QVERIFY(awaitFor(worker()->start(), std::chrono::seconds(30)));
        }
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so moc's output has
// to be included after it; without that its meta-object would be undefined at link time.
PARLEVO_TEST_MAIN(TestWorker)
#include "tst_worker.moc"
