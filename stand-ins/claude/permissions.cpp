// The permission side of a run: questions to the host, their answers, and what an "always" answer
// changes, as the real tool handles them.
#include "session.h"
#include "shapes.h"

#include <cstdlib>
#include <unistd.h>

namespace standin {

namespace {

    const char *rejectedText =
        "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if "
        "it was a file edit, the new_string was NOT written to the file). STOP what you are doing "
        "and wait for the user to tell you how to proceed.";
    const char *streamClosedText =
        "Tool permission request failed: AbortError: Tool permission stream closed before response received";
    const char *invalidResultText =
        "The canUseTool callback returned an invalid permission result. Expected {behavior: "
        "'allow', updatedInput?: object} or {behavior: 'deny', message: string}.";

    const std::string askTool = "AskUserQuestion";

    // What the model reads once the host allowed a question of the person: each question and its
    // answer, or that none came.
    std::string answeredText(const json &input)
    {
        // Missing answers and answers of the wrong type both become null, and empty() is true for
        // null as well as for {}, so one test covers them all.
        const json answers = input.contains("answers") && input["answers"].is_object() ? input["answers"] : json();
        if (answers.empty())
            return "The user did not answer the questions.";
        std::string pairs;
        for (const auto &[question, answer] : answers.items()) {
            if (!pairs.empty())
                pairs += ", ";
            // A string answer is used without its JSON quotes and anything else is dumped:
            // {"Color?":"red","Count?":3} reads "Color?"="red", "Count?"="3".
            pairs +=
                "\"" + question + "\"=\"" + (answer.is_string() ? answer.get<std::string>() : answer.dump()) + "\"";
        }
        return "Your questions have been answered: " + pairs + ". You can now continue with these answers in mind.";
    }

    std::string home()
    {
        const char *h = std::getenv("HOME");
        return h ? h : "";
    }

    // Used when the scenario's question gives no input. Its command and description also feed the
    // suggested rule and the request's description.
    json defaultPermissionInput()
    {
        return json{ { "command", "touch hello.txt && echo created" }, { "description", "Create hello.txt" } };
    }

    // Builds the three offers sent when a scenario sets "suggestions" to true: a stored allow
    // rule, access to the working folder and a change of mode, the last two for the session only.
    json defaultSuggestions(const json &tool, const json &input, const std::string &cwd)
    {
        json rule;
        rule["toolName"] = tool;
        // With a command the rule names that command; without one it names the tool alone.
        if (input.contains("command"))
            rule["ruleContent"] = input["command"];
        json add;
        add["type"] = "addRules";
        add["rules"] = json::array({ rule });
        add["behavior"] = "allow";
        add["destination"] = "localSettings";
        json dirs;
        dirs["type"] = "addDirectories";
        dirs["directories"] = json::array({ cwd });
        dirs["destination"] = "session";
        json mode;
        mode["type"] = "setMode";
        mode["mode"] = "acceptEdits";
        mode["destination"] = "session";
        return json::array({ add, dirs, mode });
    }

} // namespace

// Plays one tool use that needs consent, from the tool use line through the host's answer to a
// tool result, which every path emits. Returns false after an interrupt, a cancelled question or a
// denial that asks to interrupt, once interruptedResult has been called. Every other path returns
// true, refusals included.
bool Session::permission(const json &question)
{
    const std::string tool = question.value("tool", std::string("Bash"));
    const json input = question.value("input", defaultPermissionInput());
    const std::string toolUseId = shortId("toolu_");
    // Goes out before the question, because the request and the result refer to this tool use by
    // its id.
    emit(shapes::assistant(m_sessionId, m_messageId, shapes::toolUse(toolUseId, tool, input)));

    if (m_options.permissionPromptTool != "stdio") {
        // Nobody to ask: the real tool refuses at once and tells the model so.
        const std::string text = "Permission to use " + tool + " has been denied because no host was asked.";
        json denied;
        denied["type"] = "system";
        denied["subtype"] = "permission_denied";
        denied["tool_name"] = tool;
        denied["tool_use_id"] = toolUseId;
        denied["decision_reason_type"] = "mode";
        denied["message"] = text;
        denied["uuid"] = uuid4();
        denied["session_id"] = m_sessionId;
        emit(denied);
        emit(shapes::toolResult(m_sessionId, toolUseId, text, true, "Error: " + text, json::object()));
        m_denials.push_back(json{ { "tool_name", tool }, { "tool_use_id", toolUseId }, { "tool_input", input } });
        // The scenario can script a different ending for a refusal; a later refused question with
        // its own "if_denied" replaces an earlier one.
        if (question.contains("if_denied"))
            m_endOverride = question["if_denied"];
        // The tool result closes this exchange, so whatever the assistant says next needs a new
        // message id.
        newMessageId();
        return true;
    }

    json request;
    request["subtype"] = "can_use_tool";
    request["tool_name"] = tool;
    // Three cases: a missing member falls back to the tool name, an explicit null leaves the field
    // out of the request, and any other value is sent as it is.
    if (!question.contains("display_name"))
        request["display_name"] = tool;
    else if (!question["display_name"].is_null())
        request["display_name"] = question["display_name"];
    request["input"] = input;
    // Here the fallback is the input's own description, and null again suppresses the field, even
    // when the input has one.
    if (question.contains("description")) {
        if (!question["description"].is_null())
            request["description"] = question["description"];
    } else if (input.contains("description")) {
        request["description"] = input["description"];
    }
    // An array is sent as given, true selects the default offers, and false or a missing member
    // sends no suggestions.
    const json suggestions = question.value("suggestions", json(false));
    if (suggestions.is_array())
        request["permission_suggestions"] = suggestions;
    else if (suggestions == json(true))
        request["permission_suggestions"] = defaultSuggestions(tool, input, m_cwd);
    if (question.contains("decision_reason"))
        request["decision_reason"] = question["decision_reason"];
    // Merged late so that a scenario can add or override the fields set above. The tool use id is
    // written afterwards and so cannot be replaced.
    if (question.contains("extra") && question["extra"].is_object()) {
        for (const auto &[k, v] : question["extra"].items())
            request[k] = v;
    }
    if (tool == askTool)
        request["requires_user_interaction"] = true;
    request["tool_use_id"] = toolUseId;
    const std::string requestId = uuid4();
    emit(shapes::controlRequest(requestId, request));
    m_pendingPermission = requestId;

    // A deadline in milliseconds, with -1 for no deadline. It is fixed once, so other input
    // arriving meanwhile does not extend the wait.
    const long long cancelAt =
        question.contains("cancel_after_ms") ? nowMicros() / 1000 + question["cancel_after_ms"].get<long long>() : -1;
    bool cancelled = false;
    // pump returns after any input, not just the awaited answer, so the conditions are tested
    // again on each turn. Answers are matched by request id; the end of input must stop the loop
    // because no answer could follow.
    while (!m_responses.count(requestId) && !m_interrupted && !m_input.atEnd()) {
        if (cancelAt >= 0) {
            const long long left = cancelAt - nowMicros() / 1000;
            if (left <= 0) {
                emit(shapes::cancelRequest(requestId));
                cancelled = true;
                break;
            }
            // Waits in slices of at most a second, which also keeps the cast within int: with 2500
            // ms left and no input, the waits are about 1000, 1000 and 500.
            m_input.pump(static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            m_input.pump(-1);
        }
    }
    m_pendingPermission.reset();

    // Shared by the refusals that follow a question: emits the result marked as an error, records
    // the denial for the run and takes over the scripted ending, if there is one.
    auto denied = [&](const std::string &content, const json &toolUseResult, const json &meta) {
        emit(shapes::toolResult(m_sessionId, toolUseId, content, true, toolUseResult, meta));
        m_denials.push_back(json{ { "tool_name", tool }, { "tool_use_id", toolUseId }, { "tool_input", input } });
        if (question.contains("if_denied"))
            m_endOverride = question["if_denied"];
    };
    const json rejectedMeta{ { "non_execution_kind", "user-rejected" } };
    // Tested before the answer is looked at, so an interrupt wins even when an answer has arrived
    // as well.
    if (m_interrupted || cancelled) {
        denied(rejectedText, "User rejected tool use", rejectedMeta);
        emit(shapes::userText(m_sessionId, "[Request interrupted by user for tool use]"));
        interruptedResult("tool_use");
        return false;
    }
    if (!m_responses.count(requestId)) { // the input ended first
        denied(streamClosedText, std::string("Error: ") + streamClosedText, json::object());
        newMessageId();
        return true;
    }
    // Copied, not referenced, because the erase on the next line destroys the stored element.
    const json answer = m_responses[requestId];
    m_responses.erase(requestId);
    if (answer.value("subtype", "") == "error") {
        const std::string text = "Tool permission request failed: Error: "
            + (answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "");
        denied(text, "Error: " + text, json::object());
        newMessageId();
        return true;
    }
    const json decision = answer.value("response", json::object());
    // A response that is not an object gives an empty behavior, which matches neither branch and
    // ends in the invalid-result refusal at the bottom.
    const std::string behavior = decision.is_object() ? decision.value("behavior", "") : "";
    if (behavior == "allow") {
        // An empty list of updates does not count as permanent; the flag also decides the source
        // reported in the result.
        const bool permanent = decision.contains("updatedPermissions") && decision["updatedPermissions"].is_array()
            && !decision["updatedPermissions"].empty();
        // Applied before the result is emitted, so a mode change is announced ahead of the tool
        // result.
        if (permanent)
            applyPermissions(decision["updatedPermissions"]);
        if (tool == askTool) {
            // The host sends the person's answers inside updatedInput. Without it the original
            // input is used, which reads as unanswered unless the scenario put answers there.
            const json given = decision.contains("updatedInput") && decision["updatedInput"].is_object()
                ? decision["updatedInput"]
                : input;
            emit(shapes::toolResult(m_sessionId,
                toolUseId,
                answeredText(given),
                false,
                given,
                json{ { "permission_decision", { { "decision", "accept" }, { "source", "user_temporary" } } } }));
            // Kept in the order given, and converted to text the same way as in answeredText.
            if (given.contains("answers") && given["answers"].is_object()) {
                for (const auto &[question, answer] : given["answers"].items())
                    m_answers.push_back(answer.is_string() ? answer.get<std::string>() : answer.dump());
            }
            newMessageId();
            return true;
        }
        // No command is run: the output is the scenario's "result" text, or "done".
        const std::string out = question.value("result", std::string("done"));
        json toolUseResult{ { "stdout", out }, { "stderr", "" }, { "interrupted", false }, { "isImage", false } };
        json meta{ { "permission_decision",
            { { "decision", "accept" }, { "source", permanent ? "user_permanent" : "user_temporary" } } } };
        emit(shapes::toolResult(m_sessionId, toolUseId, out, false, toolUseResult, meta));
        newMessageId();
        return true;
    }
    // A denial must carry a string message; one without it falls through to the invalid-result
    // refusal.
    if (behavior == "deny" && decision.contains("message") && decision["message"].is_string()) {
        if (decision.value("interrupt", false)) {
            denied(rejectedText, "User rejected tool use", rejectedMeta);
            emit(shapes::userText(m_sessionId, "[Request interrupted by user for tool use]"));
            interruptedResult("tool_use");
            return false;
        }
        const std::string message = decision["message"].get<std::string>();
        denied(message,
            "Error: " + message,
            json{ { "non_execution_kind", "permission-rule" },
                { "permission_decision", { { "decision", "reject" }, { "source", "user_reject" } } } });
        newMessageId();
        return true;
    }
    denied(invalidResultText, std::string("Error: ") + invalidResultText, json::object());
    newMessageId();
    return true;
}

// Sends a request and holds the run until its reply, an interrupt or the end of input. The reply's
// content is not examined, and the result is true in all three cases.
bool Session::controlRequest(const json &request)
{
    const std::string id = uuid4();
    emit(shapes::controlRequest(id, request));
    while (!m_responses.count(id) && !m_interrupted && !m_input.atEnd())
        m_input.pump(-1);
    // Removes the reply once it has served as the signal; erasing by key does nothing if none
    // came.
    m_responses.erase(id);
    return true;
}

void Session::applyPermissions(const json &updates)
{
    for (const auto &u : updates) {
        if (!u.is_object())
            continue;
        const std::string type = u.value("type", "");
        // Only setMode and addRules have an effect. Other updates, such as the addDirectories
        // offered by default, are accepted and skipped.
        if (type == "setMode" && u.contains("mode") && u["mode"].is_string()) {
            m_mode = u["mode"].get<std::string>();
            emit(shapes::systemStatus(m_sessionId, m_mode));
        } else if (type == "addRules" && u.contains("rules") && u["rules"].is_array()) {
            const std::string destination = u.value("destination", "");
            std::string file;
            if (destination == "localSettings")
                file = m_cwd + "/.claude/settings.local.json";
            else if (destination == "projectSettings")
                file = m_cwd + "/.claude/settings.json";
            else if (destination == "userSettings")
                file = home() + "/.claude/settings.json";
            if (file.empty())
                continue; // session and command-line rules are not stored
            // A missing file starts from an empty object, while a readable one keeps its other
            // settings, since rules are only appended to it.
            json settings = json::object();
            std::string text;
            if (readFile(file, text)) {
                try {
                    settings = json::parse(text);
                } catch (const std::exception &) {
                    settings = json::object();
                }
            }
            // The behavior names the list that receives the rules, so "deny" fills
            // permissions.deny. Indexing creates missing levels, and push_back turns a new null
            // into an array.
            const std::string list = u.value("behavior", std::string("allow"));
            for (const auto &rule : u["rules"]) {
                std::string entry = rule.value("toolName", "");
                // Tool "Bash" with content "ls" is stored as "Bash(ls)", and without content as
                // plain "Bash".
                if (rule.contains("ruleContent") && rule["ruleContent"].is_string())
                    entry += "(" + rule["ruleContent"].get<std::string>() + ")";
                settings["permissions"][list].push_back(entry);
            }
            // Every path built above contains "/.claude/", so rfind finds a slash and the cut
            // leaves the folder, which must exist before the file can be written.
            makeDirs(file.substr(0, file.rfind('/')));
            writeFile(file, settings.dump(2) + "\n");
        }
    }
}

} // namespace standin
