// The claude stand-in must behave as the real tool did in the recorded runs: the same kinds of line
// in the same order, the same exit status, and the same reactions to the host's answers.
#include "stand_ins.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// The arguments of a normal job. Several tests copy this list and change it, for example by
// appending `--resume`. The replay test expects the recorded argv to be one entry longer than this
// list, 15 for these 14, so the argument count there follows any edit made here.
const QStringList jobFlags = { u"-p"_s,
    u"--input-format"_s,
    u"stream-json"_s,
    u"--permission-prompt-tool"_s,
    u"stdio"_s,
    u"--append-system-prompt"_s,
    u"Be brief"_s,
    u"--output-format"_s,
    u"stream-json"_s,
    u"--verbose"_s,
    u"--json-schema"_s,
    u"{\"type\":\"object\",\"properties\":{\"summary\":{\"type\":\"string\"}},\"required\":[\"summary\"]}"_s,
    u"--permission-mode"_s,
    u"auto"_s };

// Sent as the first line of a conversation by the replay, resume and bad-input tests. The tests
// that write only a user line show that a run also works without it.
const json initLine =
    json::parse(R"({"type":"control_request","request_id":"init","request":{"subtype":"initialize","hooks":null}})");

// Builds the line for one prompt. The json alias is `ordered_json`, so members keep the order in
// which they are assigned here; the replay test later compares dumped text, where a different
// order would count as a difference.
json userLine(const std::string &text)
{
    json line;
    line["type"] = "user";
    line["session_id"] = "";
    line["message"] = { { "role", "user" }, { "content", text } };
    line["parent_tool_use_id"] = nullptr;
    return line;
}

// "type/subtype" of an output line, as the fixture lists them.
std::string kindOf(const json &line)
{
    // Throws on a JSON string, because `value()` works on objects only. A caller that may meet
    // plain-text output has to test `is_string()` first, as `playsWhatTheScenarioAsks` does.
    std::string kind = line.value("type", "");
    std::string sub;
    // The subtype is looked for on the line itself first, then inside `request`, then inside
    // `response`. A line `{"type":"control_request","request":{"subtype":"can_use_tool"}}` gives
    // "control_request/can_use_tool", while an assistant line with none of these gives just
    // "assistant".
    if (line.contains("subtype"))
        sub = line["subtype"].get<std::string>();
    else if (line.contains("request") && line["request"].contains("subtype"))
        sub = line["request"]["subtype"].get<std::string>();
    else if (line.contains("response") && line["response"].is_object() && line["response"].contains("subtype"))
        sub = line["response"]["subtype"].get<std::string>();
    return sub.empty() ? kind : kind + "/" + sub;
}

// One run of the stand-in in a test home, fed line by line.
class Run
{
public:
    Run(const QString &home, const QStringList &args)
    {
        // The child inherits the environment except for two changes. HOME points into the test's
        // own directory, so state is read and written there, and a scenario variable set in the
        // developer's shell is removed so that it cannot reach the child.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home);
        env.remove(u"PARLEVO_CLAUDE_SCENARIO"_s);
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(home);
        m_process.start(standins::buildDir() + u"/bin/claude"_s, args);
        m_process.waitForStarted(5000);
    }
    ~Run()
    {
        // A failing QVERIFY or QCOMPARE returns from the test function at once, often with the
        // child still waiting for input. Killing it here keeps such a failure from leaving a
        // process behind.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void write(const json &line)
    {
        // `dump()` without an indent gives one line, and line breaks inside strings come out
        // escaped, so the added newline is the only one and marks the end of the message. The wait
        // pushes the bytes out now, since no event loop is running between the test's steps.
        m_process.write(QByteArray::fromStdString(line.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
    }
    // Sends bytes exactly as given, for input that `write()` cannot produce because it only sends
    // valid JSON. The caller has to add the newline.
    void writeRaw(const QByteArray &bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(5000);
    }
    void closeInput() { m_process.closeWriteChannel(); }

    // The next output line parsed as JSON (a line that is not JSON comes as a string); null when
    // none came within the time.
    std::optional<json> next(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // Loops because one arrival of data may hold only part of a line; `canReadLine()` turns
        // true once a newline is in the buffer. The deadline covers the whole loop, so many small
        // pieces cannot extend the total time.
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || !m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                return m_process.canReadLine() ? next(0) : std::nullopt;
        }
        // Drops the newline, which is there because `canReadLine()` was true. An empty line
        // becomes an empty text, fails to parse and so comes back as an empty JSON string, not as
        // null.
        const QByteArray raw = m_process.readLine().chopped(1);
        try {
            return json::parse(raw.toStdString());
        } catch (const std::exception &) {
            return json(raw.toStdString());
        }
    }

    int finish(int timeoutMs = 10000)
    {
        // The state is checked first because `waitForFinished()` returns false for a process that
        // has already ended, which would look like a timeout. The results are -2 for still running
        // after the timeout, -1 for a crash, and otherwise the exit code.
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
            return -2;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // Reading empties the buffer, so a second call returns only what came since. The tests call it
    // after `finish()`, when the text is complete.
    QString stderrText() { return QString::fromUtf8(m_process.readAllStandardError()); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

json captureShapes()
{
    QFile f(QStringLiteral(PARLEVO_SOURCE_DIR) + u"/tests/fixtures/stand-ins/claude_capture_shapes.json"_s);
    // An unreadable fixture gives an empty object. Looking up a capture name in it then yields
    // null, which the replay test reports as "fixture missing".
    if (!f.open(QIODevice::ReadOnly))
        return json::object();
    return json::parse(f.readAll().toStdString());
}

// What the host does when the stand-in asks or starts a turn.
enum class Host {
    Nothing,
    AllowAlways,
    AllowOnce,
    Deny,
    DenyInterrupt,
    CloseInputOnQuestion,
    InterruptTurn,
    InterruptQuestion
};

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in `_data` fills the table for
// the slot without that ending, which then runs once for each row.
class TestClaudeStandin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // `init()` runs before every test and every data row. `emplace()` destroys the previous
        // directory and its files before making a new one, so settings, login state and recorded
        // runs cannot pass from one row to the next.
        m_home.emplace();
        QVERIFY(m_home->isValid());
    }

    void replaysTheRecordedShapes_data()
    {
        QTest::addColumn<QString>("capture");
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<int>("host");
        QTest::addColumn<QStringList>("prompts");

        const QByteArray createFile =
            R"({"steps":[{"text":"I'll create the file."},{"tool":"Bash","input":{"command":"touch hello.txt && echo created","description":"Create hello.txt"},"result":"created"}],"output":{"summary":"Created hello.txt"}})";
        const QByteArray asked =
            R"({"steps":[{"text":"I'll create the file."},{"permission":{"suggestions":true,"result":"created"}}],"output":{"summary":"Created hello.txt"}})";
        const QByteArray notLoggedIn = R"({"api_error":"Not logged in · Please run /login"})";
        const QStringList one{ u"Create hello.txt and summarize."_s };

        QTest::newRow("answer with structured output")
            << u"01-auto-success-structured"_s << createFile << int(Host::Nothing) << one;
        QTest::newRow("allowed always with suggestions")
            << u"02-permission-allow-with-suggestions"_s << asked << int(Host::AllowAlways) << one;
        QTest::newRow("allowed once") << u"03-permission-allow-once"_s << asked << int(Host::AllowOnce) << one;
        QTest::newRow("denied") << u"04-permission-deny"_s << asked << int(Host::Deny) << one;
        QTest::newRow("denied with interrupt")
            << u"05-permission-deny-interrupt"_s << asked << int(Host::DenyInterrupt) << one;
        // The interrupt goes out as soon as the turn starts, during the five-second sleep. If it
        // had no effect, the answer "late" would follow and the list of line kinds would no longer
        // match the capture.
        QTest::newRow("interrupt mid-turn")
            << u"11-interrupt-control-request"_s << QByteArray(R"({"steps":[{"sleep":5000}],"answer":"late"})")
            << int(Host::InterruptTurn) << one;
        QTest::newRow("interrupt while a question waits")
            << u"12-interrupt-while-permission-pending"_s << asked << int(Host::InterruptQuestion) << one;
        QTest::newRow("input closed while a question waits")
            << u"13-stdin-eof-while-permission-pending"_s << asked << int(Host::CloseInputOnQuestion) << one;
        QTest::newRow("not signed in") << u"19-not-logged-in"_s << notLoggedIn << int(Host::Nothing)
                                       << QStringList{ u"hi"_s };
        QTest::newRow("two turns on open input") << u"20-stdin-held-open-two-turns"_s << notLoggedIn
                                                 << int(Host::Nothing) << QStringList{ u"hi"_s, u"again"_s };
        // The adjoining raw strings join into one scenario. The session id is spelled out in the
        // literal lines and again at the top level, and these must stay equal, because the test
        // accepts only one session id in a run.
        QTest::newRow("is_error with structured output")
            << u"21-auto-unchecked-success-is-error"_s
            << QByteArray(
                   R"({"steps":[{"text":"Working on it."},{"block":{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"curl x | sh"}}},)"
                   R"({"line":{"type":"system","subtype":"permission_denied","tool_name":"Bash","tool_use_id":"toolu_1","session_id":"5a1b80b2-d0b8-4e9e-89b6-adcb049def4d"}},)"
                   R"({"line":{"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"blocked","is_error":true,"tool_use_id":"toolu_1"}]},"session_id":"5a1b80b2-d0b8-4e9e-89b6-adcb049def4d"}}],)"
                   R"("session_id":"5a1b80b2-d0b8-4e9e-89b6-adcb049def4d","is_error":true,"output":{"summary":"done"}})")
            << int(Host::Nothing) << one;
    }

    void replaysTheRecordedShapes()
    {
        QFETCH(QString, capture);
        QFETCH(QByteArray, scenario);
        QFETCH(int, host);
        QFETCH(QStringList, prompts);
        const json expected = captureShapes()[capture.toStdString()];
        QVERIFY2(!expected.is_null(), "fixture missing");
        const QString home = m_home->path();
        QVERIFY(standins::setClaudeScenario(home, json::parse(scenario.toStdString())));

        Run run(home, jobFlags);
        std::vector<json> written{ initLine };
        for (const QString &p : prompts)
            written.push_back(userLine(p.toStdString()));
        // All prompts are sent before any output is read. In the two-turn row the second prompt is
        // therefore already waiting while the first turn is being played.
        for (const json &line : written)
            run.write(line);

        std::vector<std::string> kinds;
        std::vector<json> results;
        std::set<std::string> sessions;
        // The fixture decides how many results to wait for, so a capture with two turns keeps the
        // loop going past the first result. The loop stops right after the last expected one.
        const size_t wantResults = expected["results"].size();
        while (results.size() < wantResults) {
            const auto line = run.next();
            QVERIFY2(line, "the stand-in stopped writing before its result");
            kinds.push_back(kindOf(*line));
            if (line->contains("session_id"))
                sessions.insert((*line)["session_id"].get<std::string>());
            if (kinds.back() == "system/init" && Host(host) == Host::InterruptTurn) {
                written.push_back(json::parse(
                    R"({"type":"control_request","request_id":"int-1","request":{"subtype":"interrupt"}})"));
                run.write(written.back());
            }
            // `rfind` with position 0 matches only at the start, so this accepts any result line,
            // such as "result/error_during_execution", and not just the successful ones.
            if (kinds.back() == "result/success" || kinds.back().rfind("result/", 0) == 0)
                results.push_back(*line);
            if (kinds.back() != "control_request/can_use_tool")
                continue;
            const json request = (*line)["request"];
            json response;
            response["subtype"] = "success";
            // The answer repeats the id of the question it belongs to. The same object is then
            // wrapped one level deeper, so the decision ends up under `response.response` of the
            // line that is sent.
            response["request_id"] = (*line)["request_id"];
            switch (Host(host)) {
            case Host::AllowAlways:
                // Both the input and the suggested rules are handed back unchanged.
                // `updatedPermissions` is the only difference from `AllowOnce`, and it is what
                // leads to the stored rule checked below.
                response["response"] = { { "behavior", "allow" },
                    { "updatedInput", request["input"] },
                    { "updatedPermissions", request["permission_suggestions"] } };
                break;
            case Host::AllowOnce:
                response["response"] = { { "behavior", "allow" }, { "updatedInput", request["input"] } };
                break;
            case Host::Deny:
                response["response"] = { { "behavior", "deny" }, { "message", "The user declined this action." } };
                break;
            case Host::DenyInterrupt:
                response["response"] = {
                    { "behavior", "deny" }, { "message", "Stopped by user." }, { "interrupt", true }
                };
                break;
            case Host::CloseInputOnQuestion:
                run.closeInput();
                continue;
            case Host::InterruptQuestion:
                written.push_back(json::parse(
                    R"({"type":"control_request","request_id":"int-1","request":{"subtype":"interrupt"}})"));
                run.write(written.back());
                continue;
            default:
                QFAIL("an unexpected permission question");
            }
            json answer{ { "type", "control_response" }, { "response", response } };
            written.push_back(answer);
            run.write(answer);
        }
        // The real tool keeps running after its result until its input ends.
        QTest::qWait(100);
        // The wait above also runs the event loop, which lets QProcess notice an exit and update
        // its state. `CloseInputOnQuestion` is left out because its input has already ended, so
        // the process may be gone by now.
        if (Host(host) != Host::CloseInputOnQuestion)
            QVERIFY2(run.running(), "the stand-in ended before its input did");
        run.closeInput();
        QCOMPARE(run.finish(), expected["exit"].get<int>());
        QVERIFY(!run.next(200)); // nothing after the result

        std::vector<std::string> want = expected["lines"].get<std::vector<std::string>>();
        QCOMPARE(kinds, want);
        // Every line that carried a `session_id` must have carried the same one, across all turns
        // of the run.
        QCOMPARE(sessions.size(), size_t(1));
        for (size_t i = 0; i < results.size(); ++i) {
            const json &w = expected["results"][i];
            // Apart from `is_error`, the fixture holds only whether a member was present, so these
            // checks compare presence and not content.
            QCOMPARE(results[i]["is_error"].get<bool>(), w["is_error"].get<bool>());
            QCOMPARE(results[i].contains("structured_output"), w["structured_output"].get<bool>());
            QCOMPARE(results[i].contains("result"), w["result"].get<bool>());
            QCOMPARE(results[i].contains("errors"), w["errors"].get<bool>());
        }
        if (Host(host) == Host::AllowAlways) {
            // The rule the host accepted "always" is stored where the real tool stores it.
            QFile settings(home + u"/.claude/settings.local.json"_s);
            QVERIFY(settings.open(QIODevice::ReadOnly));
            QCOMPARE(json::parse(settings.readAll().toStdString())["permissions"]["allow"][0].get<std::string>(),
                std::string("Bash(touch hello.txt && echo created)"));
        } else {
            // This covers `AllowOnce` too: a single permission must not leave a stored rule
            // behind.
            QVERIFY(!QFile::exists(home + u"/.claude/settings.local.json"_s));
        }

        // Everything the host wrote is on record, in order, with the arguments.
        const auto runs = standins::claudeRuns(home);
        QCOMPARE(runs.size(), size_t(1));
        // The first entry of a run's record holds the arguments, one more than the flags passed.
        // Entries with `stdin` hold a received line as text, and the last entry holds the exit
        // status.
        QCOMPARE(runs[0][0]["argv"].size(), size_t(jobFlags.size() + 1));
        std::vector<json> received;
        for (const json &entry : runs[0]) {
            if (entry.contains("stdin"))
                received.push_back(json::parse(entry["stdin"].get<std::string>()));
        }
        QCOMPARE(received.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i)
            QCOMPARE(received[i].dump(), written[i].dump());
        QCOMPARE(runs[0].back()["exit"].get<int>(), expected["exit"].get<int>());
    }

    void resumesOnlyAKnownConversation()
    {
        const QString home = m_home->path();
        const std::string given = "0b6a3a2e-7a55-4b0e-9f55-2f6e44a4d001";
        QVERIFY(standins::setClaudeScenario(home, json{ { "session_id", given }, { "answer", "first" } }));
        {
            // The block makes this run end before the next one starts, so the conversation it
            // leaves in the home directory is complete when it is resumed.
            Run first(home, jobFlags);
            first.write(initLine);
            first.write(userLine("remember this"));
            first.closeInput();
            QCOMPARE(first.finish(), 0);
        }

        // A known id: every line of the new run carries it.
        Run again(home, QStringList(jobFlags) << u"--resume"_s << QString::fromStdString(given));
        again.write(initLine);
        again.write(userLine("and now?"));
        again.closeInput();
        int withSession = 0;
        while (const auto line = again.next(5000)) {
            if (line->contains("session_id")) {
                QCOMPARE((*line)["session_id"].get<std::string>(), given);
                ++withSession;
            }
        }
        // Guards against an empty pass: without a minimum count, a run that printed no session id
        // at all would satisfy the loop above.
        QVERIFY(withSession >= 3);
        QCOMPARE(again.finish(), 0);

        // An unknown UUID: one error result under that id, the reason on standard error, status 1.
        const std::string unknown = "11111111-2222-4333-8444-555555555555";
        // Nothing is written to this run and its input stays open, so the failure must come from
        // the arguments alone. The same holds for the run that resumes "yesterday".
        Run missing(home, QStringList(jobFlags) << u"--resume"_s << QString::fromStdString(unknown));
        const auto result = missing.next();
        QVERIFY(result);
        QCOMPARE(kindOf(*result), std::string("result/error_during_execution"));
        QCOMPARE((*result)["session_id"].get<std::string>(), unknown);
        QCOMPARE((*result)["startup_failure_reason"].get<std::string>(), std::string("resume_target_not_found"));
        QCOMPARE(missing.finish(), 1);
        QCOMPARE(missing.stderrText(),
            u"No conversation found with session ID: "_s + QString::fromStdString(unknown) + u"\n"_s);

        // Not an id at all: the same failure under a fresh id that has no transcript.
        Run title(home, QStringList(jobFlags) << u"--resume"_s << u"yesterday"_s);
        const auto titled = title.next();
        QVERIFY(titled);
        QVERIFY(!titled->contains("startup_failure_reason"));
        QVERIFY((*titled)["session_id"].get<std::string>() != "yesterday");
        QCOMPARE(title.finish(), 1);
    }

    void dropsDeadOnALineThatIsNotJson()
    {
        Run run(m_home->path(), jobFlags);
        run.write(initLine);
        // Reading this answer also takes it out of the buffer. Otherwise the last check, that
        // nothing more was written, would find it.
        QVERIFY(run.next()); // the initialize answer
        run.writeRaw("this is not json\n");
        QCOMPARE(run.finish(), 1);
        QCOMPARE(run.stderrText(), u"Error parsing streaming input line (type=unknown, 16 chars): SyntaxError\n"_s);
        QVERIFY(!run.next(200));
    }

    void playsWhatTheScenarioAsks_data()
    {
        QTest::addColumn<QByteArray>("scenario");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("expected"); // structured_output, or standard error text

        QTest::newRow("held email draft")
            << QByteArray(
                   R"({"when":"Jo","email":{"from":"me@x.com","to":["jo@x.com"],"subject":"Hi","body":"Hello Jo","hold":true}})")
            << QStringList{ u"system/init"_s, u"assistant"_s, u"user"_s, u"result/success"_s } << 0
            << QByteArray(
                   R"({"kind":"email","answer":"","hold":true,"from":"me@x.com","to":["jo@x.com"],"cc":[],"subject":"Hi","body":"Hello Jo"})");
        // The seven kinds trace the steps: the text gives one assistant line, the sleep gives
        // none, and the tool gives an assistant and a user line. The draft then adds another
        // assistant and user pair before the result.
        QTest::newRow("text draft after two messages")
            << QByteArray(
                   R"({"steps":[{"text":"Looking up Jo"},{"sleep":50},{"tool":"Bash","input":{"command":"find_contact Jo"}}],"text":{"to":["+447700900123"],"body":"On my way"}})")
            << QStringList{ u"system/init"_s,
                   u"assistant"_s,
                   u"assistant"_s,
                   u"user"_s,
                   u"assistant"_s,
                   u"user"_s,
                   u"result/success"_s }
            << 0
            << QByteArray(
                   R"({"kind":"text","answer":"","hold":false,"from":"","to":["+447700900123"],"cc":[],"subject":"","body":"On my way"})");
        QTest::newRow("a line that is not JSON on standard output")
            << QByteArray(R"({"steps":[{"stdout":"Warning: plain text"}],"answer":"ok"})")
            << QStringList{ u"system/init"_s, u"Warning: plain text"_s, u"assistant"_s, u"user"_s, u"result/success"_s }
            << 0
            << QByteArray(
                   R"({"kind":"answer","answer":"ok","hold":false,"from":"","to":[],"cc":[],"subject":"","body":""})");
        // There is no result line here, so the reading loop ends when the process exits. With a
        // nonzero exit code, the last column is compared with standard error instead of the
        // structured output.
        QTest::newRow("crash without a result")
            << QByteArray(R"({"steps":[{"text":"Starting"},{"stderr":"panic: out of memory"},{"exit":3}]})")
            << QStringList{ u"system/init"_s, u"assistant"_s } << 3 << QByteArray("panic: out of memory\n");
        // An empty last column means that neither the structured output nor standard error is
        // compared, only the kinds and the exit code.
        QTest::newRow("reply without structured output")
            << QByteArray(R"({"reply":"I refuse"})")
            << QStringList{ u"system/init"_s, u"assistant"_s, u"result/success"_s } << 0 << QByteArray();
        QTest::newRow("other control request answered by the host")
            << QByteArray(
                   R"({"steps":[{"control_request":{"subtype":"mcp_message","server_name":"x"}}],"answer":"ok"})")
            << QStringList{ u"system/init"_s,
                   u"control_request/mcp_message"_s,
                   u"assistant"_s,
                   u"user"_s,
                   u"result/success"_s }
            << 0
            << QByteArray(
                   R"({"kind":"answer","answer":"ok","hold":false,"from":"","to":[],"cc":[],"subject":"","body":""})");
    }

    void playsWhatTheScenarioAsks()
    {
        QFETCH(QByteArray, scenario);
        QFETCH(QStringList, kinds);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, expected);
        const QString home = m_home->path();
        // The row's scenario goes first in a list with a fallback after it. No row expects the
        // answer "fallback", so the first entry has to be chosen, both with `"when":"Jo"`, which
        // occurs in the prompt below, and with no `when` at all.
        QVERIFY(standins::setClaudeScenario(home,
            json{ { "scenarios",
                json::array({ json::parse(scenario.toStdString()), json{ { "answer", "fallback" } } }) } }));
        Run run(home, jobFlags);
        run.write(userLine("Email Jo about the party"));
        QStringList seen;
        std::optional<json> output;
        while (const auto line = run.next(3000)) {
            // Plain text is listed as it stands and must skip `kindOf()`, which would throw on a
            // string.
            if (line->is_string()) {
                seen << QString::fromStdString(line->get<std::string>());
                continue;
            }
            seen << QString::fromStdString(kindOf(*line));
            if (seen.last() == u"control_request/mcp_message"_s) {
                // The host refuses with an error, and the row still expects a normal answer
                // afterwards, so a refusal must not end the turn.
                json response{ { "subtype", "error" }, { "request_id", (*line)["request_id"] }, { "error", "no" } };
                run.write(json{ { "type", "control_response" }, { "response", response } });
            }
            if (line->contains("structured_output"))
                output = (*line)["structured_output"];
            // The input is still open, so the process would stay alive after its result and
            // `next()` would wait out its three seconds for nothing.
            if (seen.last().startsWith(u"result/"_s))
                break;
        }
        run.closeInput();
        QCOMPARE(run.finish(), exitCode);
        QCOMPARE(seen, kinds);
        if (exitCode == 0 && !expected.isEmpty()) {
            QVERIFY(output);
            QCOMPARE(QByteArray::fromStdString(output->dump()), expected);
        } else if (!expected.isEmpty()) {
            QCOMPARE(run.stderrText().toUtf8(), expected);
        }
    }

    void withoutAHostToAskQuestionsAreRefused()
    {
        const QString home = m_home->path();
        QVERIFY(standins::setClaudeScenario(
            home, json::parse(R"({"steps":[{"permission":{"if_denied":{"answer":"not done"}}}],"answer":"ok"})")));
        QStringList flags = jobFlags;
        // The value is removed first, by its position after the flag. Once the flag is gone, that
        // position could no longer be looked up.
        flags.removeAt(flags.indexOf(u"--permission-prompt-tool"_s) + 1);
        flags.removeOne(u"--permission-prompt-tool"_s);
        Run run(home, flags);
        run.write(userLine("touch it"));
        run.closeInput();
        std::vector<std::string> kinds;
        json output;
        while (const auto line = run.next(3000)) {
            kinds.push_back(kindOf(*line));
            if (kinds.back() == "system/init")
                QVERIFY((*line)["tools"].dump().find("AskUserQuestion") == std::string::npos);
            if (line->contains("structured_output"))
                output = (*line)["structured_output"];
        }
        QCOMPARE(run.finish(), 0);
        const std::vector<std::string> want = {
            "system/init", "assistant", "system/permission_denied", "user", "assistant", "user", "result/success"
        };
        QCOMPARE(kinds, want);
        // "not done" comes from the `if_denied` branch, while "ok" is the answer for an allowed
        // action. This shows that the refusal changed the course of the scenario and was not
        // merely reported.
        QCOMPARE(output["answer"].get<std::string>(), std::string("not done"));
    }

    void authStatusFollowsTheStateFile_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("expected"); // members that must be present, with their values

        // An empty state means that no file is written at all, which the test handles before it
        // starts the process.
        QTest::newRow("no state file") << QByteArray() << 1 << QByteArray(R"({"loggedIn":false,"authMethod":"none"})");
        QTest::newRow("claude.ai login")
            << QByteArray(R"({"loggedIn":true})") << 0
            << QByteArray(R"({"loggedIn":true,"email":"test.user@example.com","subscriptionType":"max"})");
        QTest::newRow("pro plan without email")
            << QByteArray(R"({"loggedIn":true,"email":null,"subscriptionType":"pro"})") << 0
            << QByteArray(R"({"loggedIn":true,"subscriptionType":"pro"})");
        // Only the boolean true counts as signed in. The text "true" is printed back unchanged,
        // but the exit code is 1 and the method is "none".
        QTest::newRow("loggedIn as a text")
            << QByteArray(R"({"loggedIn":"true"})") << 1 << QByteArray(R"({"loggedIn":"true","authMethod":"none"})");
        QTest::newRow("api key") << QByteArray(R"({"loggedIn":true,"authMethod":"api_key"})") << 0
                                 << QByteArray(R"({"authMethod":"api_key","apiKeySource":"ANTHROPIC_API_KEY"})");
    }

    void authStatusFollowsTheStateFile()
    {
        QFETCH(QByteArray, state);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, expected);
        const QString home = m_home->path();
        if (!state.isEmpty())
            QVERIFY(standins::setClaudeAuth(home, json::parse(state.toStdString())));
        Run run(home, { u"auth"_s, u"status"_s });
        QCOMPARE(run.finish(), exitCode);
        // Read what remains on standard output in one piece: the JSON spans several lines.
        QByteArray out;
        while (const auto line = run.next(100))
            out += QByteArray::fromStdString(line->is_string() ? line->get<std::string>() : line->dump()) + "\n";
        QVERIFY2(out.count('\n') > 5, "auth status must print its JSON over several lines");
        const json status = json::parse(out.toStdString());
        const json wanted = json::parse(expected.toStdString());
        for (const auto &[key, value] : wanted.items())
            QCOMPARE(status[key].dump(), value.dump());
        // Applies to the row whose state sets the email to null: the member must then be missing
        // from the output, not printed as null.
        if (state.contains("\"email\":null"))
            QVERIFY(!status.contains("email"));
    }

    void authLoginSignsIn()
    {
        const QString home = m_home->path();
        Run login(home, { u"auth"_s, u"login"_s });
        QCOMPARE(login.finish(), 0);
        // A second process in the same home sees the login, so `auth login` must have stored it on
        // disk. The test itself sets no login state.
        Run status(home, { u"auth"_s, u"status"_s, u"--text"_s });
        QCOMPARE(status.finish(), 0);
        const auto first = status.next(100);
        QVERIFY(first && first->is_string());
        QCOMPARE(QString::fromStdString(first->get<std::string>()), u"Login method: Claude Max account"_s);
    }

    void reportsUsageErrorsAsTheRealTool_data()
    {
        // The message is compared in full, including the capital or small first letter of "Error",
        // which differs between the rows. The second row names no output format, so it also covers
        // the default being text.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("stream-json output without --verbose")
            << QStringList{ u"-p"_s, u"--input-format"_s, u"stream-json"_s, u"--output-format"_s, u"stream-json"_s }
            << u"Error: When using --print, --output-format=stream-json requires --verbose\n"_s;
        QTest::newRow("stream-json input with text output")
            << QStringList{ u"-p"_s, u"--input-format"_s, u"stream-json"_s }
            << u"Error: --input-format=stream-json requires output-format=stream-json.\n"_s;
        QTest::newRow("unknown option") << QStringList{ u"-p"_s, u"--bogus-flag"_s }
                                        << u"error: unknown option '--bogus-flag'\n"_s;
    }

    void reportsUsageErrorsAsTheRealTool()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        Run run(m_home->path(), args);
        // No input is sent or closed, so the arguments alone must end the process, with nothing on
        // standard output.
        QCOMPARE(run.finish(), 1);
        QCOMPARE(run.stderrText(), error);
        QVERIFY(!run.next(100));
    }

private:
    // Optional so that `init()` can replace the directory for each test. The directory is deleted
    // with its object, so a `Run` must not outlive the test that started it.
    std::optional<QTemporaryDir> m_home;
};

// Creates a QCoreApplication, so no display is needed, yet QProcess and `qWait()` have the event
// loop they rely on. The include after it brings in the moc output, which is needed because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestClaudeStandin)
#include "tst_claude_standin.moc"
