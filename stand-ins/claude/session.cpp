/*
 * Plays scripted conversations on standard output, one turn per user message. run takes messages
 * from a queue, runTurn picks a scenario for the prompt and carries out its steps, and finish or
 * interruptedResult closes the turn with a result line. Input is delivered through callbacks while
 * m_input is pumped, so handle can run in the middle of a turn; it leaves its news in m_queued,
 * m_responses and m_interrupted for the turn to pick up. m_sessionId has to be settled before a
 * turn writes anything, since it goes into the lines and names the transcript. That transcript is
 * what a later resume looks for.
 */
#include "session.h"

#include "shapes.h"

#include <cstdlib>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

namespace {

    std::string currentDir()
    {
        // A path that does not fit in the buffer makes getcwd fail, and "." is used instead.
        char buf[4096];
        return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
    }

    std::string home()
    {
        const char *h = std::getenv("HOME");
        // Without HOME the paths built from this start at the root, as in "/.claude/projects".
        return h ? h : "";
    }

    // The real tool's folder name for a working folder: every character other than a letter or digit
    // becomes "-".
    std::string projectName(const std::string &cwd)
    {
        // For example "/home/me/my_app" becomes "-home-me-my-app". The mapping cannot be undone:
        // "a.b" and "a-b" share one folder name.
        std::string out = cwd;
        for (char &c : out) {
            // The cast matters because isalnum is undefined for negative char values, which bytes
            // above 127 have where char is signed.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '-';
        }
        return out;
    }

    bool isUuid(const std::string &s)
    {
        // Static, so the pattern is compiled on the first call and reused afterwards.
        static const std::regex pattern(
            "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
        return std::regex_match(s, pattern);
    }

    // A conversation is known when any project folder holds its transcript: a resume works from any
    // working folder.
    bool sessionExists(const std::string &id)
    {
        const std::string projects = home() + "/.claude/projects";
        DIR *dir = opendir(projects.c_str());
        // No projects folder simply means that no conversation is known.
        if (!dir)
            return false;
        bool found = false;
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st { };
            // Entries are not checked for being folders: a plain file here makes stat fail and is
            // passed over.
            if (stat((projects + "/" + name + "/" + id + ".jsonl").c_str(), &st) == 0) {
                found = true;
                // Leaves the loop rather than the function, so that closedir below still runs.
                break;
            }
        }
        closedir(dir);
        return found;
    }

    std::string promptText(const json &message)
    {
        // A missing or malformed message gives a null value, which fails both type tests below and
        // ends as an empty prompt.
        const json content = message.contains("message") && message["message"].is_object()
            ? message["message"].value("content", json())
            : json();
        if (content.is_string())
            return content.get<std::string>();
        std::string out;
        if (content.is_array()) {
            // Text blocks are joined with nothing between them, so "ab" and "cd" give "abcd".
            // Blocks of another type are skipped.
            for (const auto &block : content) {
                if (block.is_object() && block.value("type", "") == "text" && block.contains("text")
                    && block["text"].is_string())
                    out += block["text"].get<std::string>();
            }
        }
        return out;
    }

    // Rewrites the value in place, going down through arrays and objects. Object keys are left as
    // they are; only string values change.
    void quoteAnswers(json &value, const std::string &answers)
    {
        if (value.is_string()) {
            std::string text = value.get<std::string>();
            const std::string mark = "{answer}";
            // The search goes on after the inserted text. Otherwise an answer that itself contains
            // "{answer}" would be replaced again without end. With "{answer}!" and the answer
            // "ok", the match at 0 gives "ok!" and the next search starts at 2.
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + answers.size()))
                text.replace(at, mark.size(), answers);
            value = text;
        } else if (value.is_structured()) {
            for (auto &member : value)
                quoteAnswers(member, answers);
        }
    }

    // Builds the structured output from a scenario. A literal "output" wins and is returned
    // untouched; then comes "email" or "text", and last a plain answer, which is "Done." when the
    // scenario gives none.
    json outputFor(const json &sc)
    {
        // Fills in the full set of keys, so that a scenario needs to name only those that differ
        // from the defaults.
        auto base = [](const std::string &kind) {
            json o;
            o["kind"] = kind;
            o["answer"] = "";
            o["hold"] = false;
            o["from"] = "";
            o["to"] = json::array();
            o["cc"] = json::array();
            o["subject"] = "";
            o["body"] = "";
            return o;
        };
        if (sc.contains("output"))
            return sc["output"];
        if (sc.contains("email") || sc.contains("text")) {
            // When both keys are present, "email" is used and "text" is ignored.
            const bool email = sc.contains("email");
            const json &d = email ? sc["email"] : sc["text"];
            json o = base(email ? "email" : "text");
            // Copies just these keys, so others in the scenario's object are dropped. If the value
            // is not an object, the defaults stand.
            for (const char *key : { "answer", "hold", "from", "to", "cc", "subject", "body" }) {
                if (d.is_object() && d.contains(key))
                    o[key] = d[key];
            }
            return o;
        }
        json o = base("answer");
        o["answer"] = sc.contains("answer") ? sc["answer"] : json("Done.");
        return o;
    }

} // namespace

// The initialisers read m_options and not the parameter, which has been moved from by then. This
// relies on m_options being declared ahead of m_mode in the class. The mode "manual" is reported
// as "default"; other modes pass through unchanged.
Session::Session(Options options, std::vector<std::string> argv)
    : m_options(std::move(options))
    , m_argv(std::move(argv))
    , m_cwd(currentDir())
    , m_mode(m_options.permissionMode == "manual" ? "default" : m_options.permissionMode)
    , m_input(
          [this](const std::string &line) {
              record(json{ { "stdin", line } });
          },
          [this](const json &message) {
              handle(message);
          },
          [this](int code) {
              die(code);
          })
{
    const std::string dir = stateDir() + "/claude/runs";
    makeDirs(dir);
    // The time and process id together keep the records of parallel runs in separate files.
    const std::string path = dir + "/" + std::to_string(nowMicros()) + "-" + std::to_string(getpid()) + ".jsonl";
    // A failed open leaves a null pointer, which record takes as a sign to do nothing, so the run
    // goes on without a record.
    m_record = std::fopen(path.c_str(), "a");
    json start;
    start["argv"] = m_argv;
    start["cwd"] = m_cwd;
    start["pid"] = static_cast<int>(getpid());
    const char *pathVar = std::getenv("PATH");
    start["path"] = pathVar ? pathVar : "";
    record(start);
    if (m_options.sessionId)
        m_sessionId = *m_options.sessionId;
    // Comes after the sessionId option, so the resumed id wins when both are given.
    if (m_options.resume)
        m_sessionId = *m_options.resume;
}

Session::~Session()
{
    // fclose must not be given a null pointer, which is what a failed open leaves here.
    if (m_record)
        std::fclose(m_record);
}

// Appends one JSON line. Invalid UTF-8 is replaced because dump would throw on it by default, and
// the flush puts the entry in the file even if the process is killed later.
void Session::record(const json &entry)
{
    if (!m_record)
        return;
    const std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), m_record);
    std::fflush(m_record);
}

void Session::emit(const json &line)
{
    writeAll(STDOUT_FILENO, line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Ends the process from any depth, including from inside an input callback. _Exit runs no
// destructors and need not flush stdio buffers, so the record is written and closed by hand first.
void Session::die(int code)
{
    record(json{ { "exit", code } });
    if (m_record)
        std::fclose(m_record);
    m_record = nullptr;
    std::_Exit(code);
}

int Session::run()
{
    // resumeUnknown ends in die, so the loop below is reached only with a usable session.
    if (m_options.resume && !sessionExists(*m_options.resume))
        resumeUnknown();
    for (;;) {
        // The queue is emptied before the end of input is tested, so messages that came in just
        // before the end still get their turns.
        while (!m_queued.empty()) {
            // Copied before the pop because pop_front destroys the element, and runTurn may add to
            // the queue while it works.
            json next = m_queued.front();
            m_queued.pop_front();
            runTurn(next);
        }
        if (m_input.atEnd())
            break;
        m_input.pump(-1);
    }
    // The last result decides: an earlier failed turn followed by a good one gives 0.
    const int code = m_lastIsError ? 1 : 0;
    record(json{ { "exit", code } });
    return code;
}

// Reports the failed resume twice, as a result line on standard output and as plain text on
// standard error, then exits with 1.
void Session::resumeUnknown()
{
    const std::string id = *m_options.resume;
    shapes::ResultFields f;
    f.subtype = "error_during_execution";
    f.isError = true;
    f.numTurns = 0;
    f.stopReason = nullptr;
    f.terminalReason = "";
    std::string error;
    std::string sessionId = id;
    // Only an id of the right form gets the startup failure reason and keeps its id in the result.
    if (isUuid(id)) {
        error = "No conversation found with session ID: " + id;
        f.startupFailureReason = "resume_target_not_found";
    } else {
        // Not an id and no conversation of that title: the tool reports it under a fresh id that has
        // no transcript.
        error = "Error: --resume requires a valid session ID or session title when used with --print.";
        sessionId = uuid4();
    }
    f.errors = { error };
    emit(shapes::result(sessionId, f));
    writeAll(STDERR_FILENO, error + "\n");
    die(1);
}

// Sorts one incoming message. It may be called during a turn, so a user message is only queued;
// run starts it once the current turn is over.
void Session::handle(const json &message)
{
    const std::string type = message.value("type", "");
    if (type == "user") {
        m_queued.push_back(message);
        return;
    }
    if (type == "control_response") {
        const json response = message.value("response", json::object());
        // A second response with the same request id replaces the first.
        if (response.is_object() && response.contains("request_id") && response["request_id"].is_string())
            m_responses[response["request_id"].get<std::string>()] = response;
        return;
    }
    if (type != "control_request")
        return; // keep_alive and anything unknown are ignored
    const std::string id = message.contains("request_id") && message["request_id"].is_string()
        ? message["request_id"].get<std::string>()
        : std::string();
    const json request = message.value("request", json::object());
    const std::string subtype = request.is_object() ? request.value("subtype", "") : "";
    if (subtype == "initialize") {
        emit(shapes::initializeResponse(id, m_mode));
    } else if (subtype == "interrupt") {
        // The open question is withdrawn before the interrupt is confirmed, so the host sees the
        // cancellation first.
        if (m_pendingPermission)
            emit(shapes::cancelRequest(*m_pendingPermission));
        emit(shapes::controlSuccess(id, json{ { "still_queued", json::array() } }));
        // Between turns an interrupt is confirmed but has no further effect.
        if (m_inTurn)
            m_interrupted = true;
    } else {
        emit(shapes::controlError(id, "Unsupported control request subtype: " + subtype, true));
    }
}

// A new message id stands for a new model call, so the two change together. The count later
// becomes num_turns in the result.
std::string Session::newMessageId()
{
    m_messageId = shortId("msg_");
    ++m_modelCalls;
    return m_messageId;
}

// Reads the file anew for each turn, so edits between turns take effect. A file that cannot be
// read gives an empty scenario, which finish answers with "Done."; one that is not JSON ends the
// process with code 2.
json Session::chooseScenario(const std::string &prompt)
{
    const char *env = std::getenv("PARLEVO_CLAUDE_SCENARIO");
    // An empty variable counts as unset.
    const std::string path = env && *env ? std::string(env) : stateDir() + "/claude/scenario.json";
    std::string text;
    if (!readFile(path, text))
        return json::object();
    json file;
    try {
        file = json::parse(text);
    } catch (const std::exception &e) {
        writeAll(STDERR_FILENO, "claude stand-in: the scenario file " + path + " is not JSON: " + e.what() + "\n");
        die(2);
    }
    // A file without a "scenarios" list is treated as a single scenario.
    const json list = file.is_object() && file.contains("scenarios") ? file["scenarios"] : json::array({ file });
    for (const auto &sc : list) {
        if (!sc.is_object())
            continue;
        // The first match wins, and an entry without "when" matches every prompt, so a catch-all
        // belongs at the end of the list. "when" is a case-sensitive substring: "fix" matches
        // "please fix it" but not "Fix it".
        if (!sc.contains("when")
            || (sc["when"].is_string() && prompt.find(sc["when"].get<std::string>()) != std::string::npos))
            return sc;
    }
    return json::object();
}

// Follows m_sessionId, so after a "session_id" step the entries go to another file.
std::string Session::sessionFile() const
{
    return home() + "/.claude/projects/" + projectName(m_cwd) + "/" + m_sessionId + ".jsonl";
}

void Session::remember(const json &entry)
{
    // Must stay the same folder as in sessionFile, or the open below would look in a folder that
    // was not created.
    const std::string dir = home() + "/.claude/projects/" + projectName(m_cwd);
    makeDirs(dir);
    if (std::FILE *f = std::fopen(sessionFile().c_str(), "a")) {
        const std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Waits while still handling input, and stops early on an interrupt. The time left is worked out
// from a fixed end, so pumps that return early do not stretch or cut the wait. With 2500 ms the
// pumps are given at most 1000, 1000 and then about 500, which also keeps the value within an int.
void Session::sleepFor(long long ms)
{
    const long long end = nowMicros() / 1000 + ms;
    for (long long left = ms; left > 0 && !m_interrupted; left = end - nowMicros() / 1000)
        m_input.pump(static_cast<int>(std::min<long long>(left, 1000)));
}

void Session::runTurn(const json &userMessage)
{
    const std::string prompt = promptText(userMessage);
    const json scenario = chooseScenario(prompt);
    record(json{ { "scenario", scenario } });
    // Chosen once and then kept for later turns: an id from the options comes first, then the
    // scenario's, then a random one.
    if (m_sessionId.empty())
        m_sessionId = scenario.contains("session_id") && scenario["session_id"].is_string()
            ? scenario["session_id"].get<std::string>()
            : uuid4();
    // State of the previous turn is cleared before anything is emitted. A leftover interrupt would
    // otherwise stop this turn after its first step.
    m_inTurn = true;
    m_interrupted = false;
    m_modelCalls = 0;
    m_denials = json::array();
    m_endOverride.reset();
    m_answers.clear();
    // Creates the transcript on the first turn, which is what lets sessionExists find this
    // conversation in a later run.
    remember(json{ { "type", "user" }, { "prompt", prompt }, { "timestamp", isoNow() } });

    emit(shapes::systemInit(
        m_sessionId, m_cwd, m_mode, m_options.permissionPromptTool == "stdio", m_options.jsonSchema.has_value()));
    // Sets the count to 1, so a turn without tool steps reports one model call.
    newMessageId();
    bool going = true;
    if (scenario.contains("steps") && scenario["steps"].is_array()) {
        for (const auto &s : scenario["steps"]) {
            going = step(s);
            // An interrupt is noticed between steps. When step returned false the turn has already
            // ended, so no second result may be sent.
            if (going && m_interrupted) {
                emit(shapes::userText(m_sessionId, "[Request interrupted by user]"));
                interruptedResult("null");
                going = false;
            }
            if (!going)
                break;
        }
    }
    // An override set during the turn takes the place of the scenario's own ending.
    if (going)
        finish(m_endOverride ? *m_endOverride : scenario);
    m_inTurn = false;
}

// Performs one action, chosen by the first key that matches in the order below: a step with both
// "text" and "tool" emits only the text. Steps that are not objects or have no known key do
// nothing.
bool Session::step(const json &s)
{
    if (!s.is_object())
        return true;
    if (s.contains("text")) {
        emit(shapes::assistant(m_sessionId, m_messageId, json{ { "type", "text" }, { "text", s["text"] } }));
    } else if (s.contains("block")) {
        emit(shapes::assistant(m_sessionId, m_messageId, s["block"]));
    } else if (s.contains("tool")) {
        // The same id goes into the call and its result, which is how the host pairs them.
        const std::string id = shortId("toolu_");
        const json input = s.value("input", json::object());
        emit(shapes::assistant(m_sessionId, m_messageId, shapes::toolUse(id, s["tool"].get<std::string>(), input)));
        const std::string out = s.value("result", std::string("done"));
        json toolUseResult{ { "stdout", out }, { "stderr", "" }, { "interrupted", false }, { "isImage", false } };
        json meta{ { "permission_decision",
            { { "decision", "accept" }, { "source", "config" }, { "reason_type", "mode" } } } };
        emit(shapes::toolResult(m_sessionId, id, out, false, toolUseResult, meta));
        // What follows a tool result belongs to a new model call. Two tool steps thus bring the
        // count from 1 to 3.
        newMessageId();
    } else if (s.contains("permission")) {
        return permission(s["permission"]);
    } else if (s.contains("control_request")) {
        return controlRequest(s["control_request"]);
    } else if (s.contains("line")) {
        emit(s["line"]);
    } else if (s.contains("stdout")) {
        // Written as it stands, unlike "line", so it can put text that is not JSON on the output.
        writeAll(STDOUT_FILENO, s["stdout"].get<std::string>() + "\n");
    } else if (s.contains("stderr")) {
        writeAll(STDERR_FILENO, s["stderr"].get<std::string>() + "\n");
    } else if (s.contains("sleep")) {
        sleepFor(s["sleep"].get<long long>());
    } else if (s.contains("session_id")) {
        m_sessionId = s["session_id"].get<std::string>();
    } else if (s.contains("exit")) {
        die(s["exit"].get<int>());
    } else if (s.contains("hang")) {
        // Input is still pumped, so control requests get their replies, but an interrupt does not
        // end this loop.
        for (;;)
            m_input.pump(-1);
    }
    return true;
}

// The text "null" stands for a JSON null and marks an interrupt while streaming; another reason is
// passed on as a string and counts as one during tools.
void Session::interruptedResult(const std::string &stopReason)
{
    shapes::ResultFields f;
    f.subtype = "error_during_execution";
    f.isError = true;
    f.numTurns = m_modelCalls + 1;
    f.stopReason = stopReason == "null" ? json(nullptr) : json(stopReason);
    f.terminalReason = stopReason == "null" ? "aborted_streaming" : "aborted_tools";
    f.errors = { "[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=" + stopReason };
    f.permissionDenials = m_denials;
    const json line = shapes::result(m_sessionId, f);
    emit(line);
    remember(line);
    m_lastIsError = true;
}

// Closes the turn with its last message and the result line. The kinds are tried in order: API
// error, error, reply, then an answer as text or as structured output.
void Session::finish(const json &end)
{
    // An end may quote what the person answered: "{answer}" stands for the answers, joined by "; ".
    json sc = end;
    if (!m_answers.empty()) {
        std::string answers;
        // The answers "Yes" and "Blue" become "Yes; Blue".
        for (const std::string &a : m_answers)
            answers += (answers.empty() ? "" : "; ") + a;
        quoteAnswers(sc, answers);
    }
    shapes::ResultFields f;
    f.permissionDenials = m_denials;
    if (sc.contains("api_error")) {
        const std::string text = sc["api_error"].get<std::string>();
        emit(shapes::apiErrorAssistant(m_sessionId, text));
        f.isError = true;
        f.result = text;
        f.stopReason = "stop_sequence";
        f.terminalReason = "api_error";
        f.numTurns = 1;
    } else if (sc.contains("error")) {
        const json &e = sc["error"];
        // "error" may be just a subtype, or an object that also sets the messages and the terminal
        // reason.
        f.subtype = e.is_string() ? e.get<std::string>() : e.value("subtype", std::string("error_during_execution"));
        f.isError = true;
        f.numTurns = m_modelCalls;
        f.errors = e.is_object() && e.contains("errors")
            ? e["errors"].get<std::vector<std::string>>()
            : std::vector<std::string>{ "Reached maximum number of turns (2)" };
        f.terminalReason = e.is_object() ? e.value("terminal_reason", std::string("max_turns")) : "max_turns";
    } else if (sc.contains("reply")) {
        const std::string text = sc["reply"].get<std::string>();
        emit(shapes::assistant(m_sessionId, m_messageId, json{ { "type", "text" }, { "text", text } }));
        f.result = text;
        f.stopReason = "end_turn";
        f.numTurns = m_modelCalls;
    } else if (!m_options.jsonSchema) {
        // Without a schema there is no output tool: the answer comes back as text.
        const json output = outputFor(sc);
        // An empty or non-string answer, as in an email output that sets none, sends the whole
        // object as JSON text.
        const std::string text =
            output.contains("answer") && output["answer"].is_string() && !output["answer"].get<std::string>().empty()
            ? output["answer"].get<std::string>()
            : output.dump();
        emit(shapes::assistant(m_sessionId, m_messageId, json{ { "type", "text" }, { "text", text } }));
        f.result = text;
        f.stopReason = "end_turn";
        f.numTurns = m_modelCalls;
    } else {
        const json output = outputFor(sc);
        const std::string id = shortId("toolu_");
        emit(shapes::assistant(m_sessionId, m_messageId, shapes::toolUse(id, "StructuredOutput", output)));
        const std::string done = "Structured output provided successfully";
        emit(shapes::toolResult(m_sessionId,
            id,
            done,
            false,
            done,
            json{ { "permission_decision", { { "decision", "accept" }, { "source", "config" } } } }));
        f.result = output.dump();
        f.structuredOutput = output;
        // The output tool's result adds one turn: after one tool step the count is 2 and this
        // reports 3.
        f.numTurns = m_modelCalls + 1;
        if (sc.value("is_error", false)) {
            f.isError = true;
            f.errors = sc.contains("errors")
                ? sc["errors"].get<std::vector<std::string>>()
                : std::vector<std::string>{ "Auto mode could not check some actions Claude tried, so they did "
                                            "not run: Bash. To run them, try again or use another permission "
                                            "mode. [auto_mode_unchecked]" };
        }
    }
    json line = shapes::result(m_sessionId, f);
    // Applied last, so a scenario can force any field of the result line.
    if (sc.contains("result") && sc["result"].is_object()) {
        for (const auto &[k, v] : sc["result"].items())
            line[k] = v;
    }
    emit(line);
    remember(line);
    // Read from the finished line and not from f, so a forced is_error also reaches the exit code.
    m_lastIsError = line.value("is_error", false);
}

} // namespace standin
