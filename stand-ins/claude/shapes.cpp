/*
 * Builds the JSON lines and blocks that make up the stream, without writing any of them. The
 * functions keep no state: ids that tie lines together, such as the session, message, tool and
 * request ids, come from the caller, while uuids and times are made fresh on each call. toolUse
 * returns a bare block that has to be wrapped by assistant, whereas the other public functions
 * return complete lines. Token counts, costs and durations are fixed numbers, not measurements.
 */
#include "shapes.h"

#include <unistd.h>

namespace standin::shapes {

namespace {

    // Cache counts stay at zero, so input and output are the whole usage.
    json usage(int input, int output)
    {
        json u;
        u["input_tokens"] = input;
        u["cache_creation_input_tokens"] = 0;
        u["cache_read_input_tokens"] = 0;
        u["output_tokens"] = output;
        u["service_tier"] = "standard";
        return u;
    }

    // The figures sit under the model's name, so the key changes with the model constant.
    json modelUsage(int input, int output)
    {
        json m;
        // The cost here equals total_cost_usd in the success form of result; change both together
        // to keep the totals in agreement.
        m[model] = { { "inputTokens", input },
            { "outputTokens", output },
            { "cacheReadInputTokens", 0 },
            { "cacheCreationInputTokens", 0 },
            { "webSearchRequests", 0 },
            { "costUSD", 0.0016 },
            { "contextWindow", 1000000 },
            { "maxOutputTokens", 128000 } };
        return m;
    }

} // namespace

// Describes the available commands, agents and models to the host. The description sits two levels
// down, since the line has a "response" that holds the status and request id, and that one has a
// "response" with the payload.
json initializeResponse(const std::string &requestId, const std::string &permissionMode)
{
    json payload;
    payload["commands"] = json::array({ json{ { "name", "compact" },
        { "description", "Free up context by summarizing the conversation so far" },
        { "argumentHint", "<optional custom summarization instructions>" },
        { "builtin", true } } });
    payload["agents"] = json::array({ json{ { "name", "claude" }, { "description", "Catch-all agent." } } });
    payload["output_style"] = "default";
    payload["available_output_styles"] = json::array({ "default", "Concise", "Explanatory" });
    payload["models"] = json::array({ json{ { "value", "default" },
        { "resolvedModel", model },
        { "displayName", "Default (recommended)" },
        { "supportsAutoMode", true } } });
    payload["account"] = { { "tokenSource", "none" }, { "apiKeySource", "none" }, { "apiProvider", "firstParty" } };
    // The id of this very process, the same one the run record stores.
    payload["pid"] = static_cast<int>(getpid());
    payload["claude_code_version"] = version;
    // The caller's mode, so the host sees the same value here and in the init line of each turn.
    payload["current_permission_mode"] = permissionMode;
    payload["session_state"] = "idle";
    json response;
    response["subtype"] = "success";
    response["request_id"] = requestId;
    response["response"] = payload;
    // Sent as empty lists, not left out, so a reader finds the keys in place.
    response["pending_permission_requests"] = json::array();
    response["pending_user_dialog_requests"] = json::array();
    json line;
    line["type"] = "control_response";
    line["response"] = response;
    return line;
}

// Uses the same envelope as the initialize reply, with the caller's payload inside. The request id
// is echoed so that the host can match the reply to its request.
json controlSuccess(const std::string &requestId, const json &payload)
{
    json response;
    response["subtype"] = "success";
    response["request_id"] = requestId;
    response["response"] = payload;
    json line;
    line["type"] = "control_response";
    line["response"] = response;
    return line;
}

// Puts a message where a success has its payload. The error code appears only for unsupported
// requests; in other cases the key is absent, not null.
json controlError(const std::string &requestId, const std::string &error, bool unsupported)
{
    json response;
    response["subtype"] = "error";
    response["request_id"] = requestId;
    response["error"] = error;
    if (unsupported)
        response["error_code"] = "unsupported_request";
    json line;
    line["type"] = "control_response";
    line["response"] = response;
    return line;
}

// Opens a turn by announcing the session, its folder, mode and tools. It is built again for each
// turn, so a changed mode or session id shows up in the next one.
json systemInit(const std::string &sessionId,
    const std::string &cwd,
    const std::string &permissionMode,
    bool askTool,
    bool structuredOutput)
{
    json line;
    line["type"] = "system";
    line["subtype"] = "init";
    line["cwd"] = cwd;
    line["session_id"] = sessionId;
    // The question tool is offered only with a host to ask, the output tool only with a schema.
    json tools = json::array({ "Task" });
    if (askTool)
        tools.push_back("AskUserQuestion");
    // The list is put together in pieces so that the optional names land in their places. With
    // neither flag it has seven names; with both, nine: Task, AskUserQuestion, Bash, Edit, Read,
    // StructuredOutput, WebFetch, WebSearch and Write.
    for (const char *name : { "Bash", "Edit", "Read" })
        tools.push_back(name);
    if (structuredOutput)
        tools.push_back("StructuredOutput");
    for (const char *name : { "WebFetch", "WebSearch", "Write" })
        tools.push_back(name);
    line["tools"] = tools;
    line["mcp_servers"] = json::array();
    line["model"] = model;
    line["permissionMode"] = permissionMode;
    line["slash_commands"] = json::array({ "compact", "clear" });
    line["apiKeySource"] = "none";
    line["claude_code_version"] = version;
    line["output_style"] = "default";
    line["agents"] = json::array({ "claude", "Explore", "general-purpose", "Plan" });
    line["skills"] = json::array();
    line["plugins"] = json::array();
    line["uuid"] = uuid4();
    line["written_at"] = isoNow();
    return line;
}

// Carries the permission mode alone, without the tool lists of the init line.
json systemStatus(const std::string &sessionId, const std::string &permissionMode)
{
    json line;
    line["type"] = "system";
    line["subtype"] = "status";
    // An explicit null keeps the key in the line.
    line["status"] = nullptr;
    line["permissionMode"] = permissionMode;
    line["uuid"] = uuid4();
    line["session_id"] = sessionId;
    line["written_at"] = isoNow();
    return line;
}

// Wraps a single content block as a message. Calls with the same messageId give lines that belong
// to one message, told apart by their uuid.
json assistant(const std::string &sessionId, const std::string &messageId, const json &block)
{
    json message;
    message["id"] = messageId;
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model;
    // json::array makes the one-element list explicit; plain braces around a json value can be
    // taken as a copy of it.
    message["content"] = json::array({ block });
    // Null because the line stands for a message still in progress; the stop reason of the turn
    // goes into the result line.
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["usage"] = { { "input_tokens", 100 },
        { "output_tokens", 1 },
        { "cache_creation_input_tokens", 0 },
        { "cache_read_input_tokens", 0 } };
    message["context_management"] = nullptr;
    json line;
    line["type"] = "assistant";
    line["message"] = message;
    line["parent_tool_use_id"] = nullptr;
    line["session_id"] = sessionId;
    line["uuid"] = uuid4();
    line["timestamp"] = isoNow();
    // Made new for each line, even when several lines share a message id.
    line["request_id"] = shortId("req_");
    return line;
}

// Reports a failure in the guise of an assistant message. It makes its own message id, so
// Session's count of model calls is not touched, and its usage is zero.
json apiErrorAssistant(const std::string &sessionId, const std::string &text)
{
    json message;
    message["id"] = uuid4();
    message["container"] = nullptr;
    // A marker in place of the model constant, since no model wrote this text.
    message["model"] = "<synthetic>";
    message["role"] = "assistant";
    message["stop_reason"] = "stop_sequence";
    message["stop_sequence"] = "";
    message["type"] = "message";
    message["usage"] = { { "input_tokens", 0 }, { "output_tokens", 0 } };
    message["content"] = json::array({ json{ { "type", "text" }, { "text", text } } });
    message["context_management"] = nullptr;
    json line;
    line["type"] = "assistant";
    line["message"] = message;
    line["parent_tool_use_id"] = nullptr;
    line["session_id"] = sessionId;
    line["uuid"] = uuid4();
    line["timestamp"] = isoNow();
    line["error"] = "unknown";
    // Together with "error" this sets the line apart from an ordinary reply with the same text.
    line["is_api_error_message"] = true;
    return line;
}

// The id must be given again to toolResult, or the result cannot be matched to this call.
json toolUse(const std::string &id, const std::string &name, const json &input)
{
    json block;
    block["type"] = "tool_use";
    block["id"] = id;
    block["name"] = name;
    block["input"] = input;
    return block;
}

// Tool results travel in a line of type "user", because in the conversation they are input to the
// model. The same tool id is written in the block and in the meta entry.
json toolResult(const std::string &sessionId,
    const std::string &toolUseId,
    const std::string &content,
    bool isError,
    const json &toolUseResult,
    const json &meta)
{
    json block;
    block["tool_use_id"] = toolUseId;
    block["type"] = "tool_result";
    block["content"] = content;
    // Success is shown by the absence of the key, not by false.
    if (isError)
        block["is_error"] = true;
    json message;
    message["role"] = "user";
    message["content"] = json::array({ block });
    json line;
    line["type"] = "user";
    line["message"] = message;
    line["parent_tool_use_id"] = nullptr;
    line["session_id"] = sessionId;
    line["uuid"] = uuid4();
    line["timestamp"] = isoNow();
    // Takes JSON of any kind: a tool step passes an object with stdout and stderr, the structured
    // output a plain string.
    line["tool_use_result"] = toolUseResult;
    json ordered;
    ordered["id"] = toolUseId;
    // The id is set first and the caller's fields are added beside it, giving {"id": ...,
    // "permission_decision": ...}. An "id" within meta would replace the tool id.
    for (const auto &[k, v] : meta.items())
        ordered[k] = v;
    line["tool_result_meta"] = json::array({ ordered });
    return line;
}

// A text line in the user's role. Session sends one to note that a turn was interrupted.
json userText(const std::string &sessionId, const std::string &text)
{
    json message;
    message["role"] = "user";
    message["content"] = json::array({ json{ { "type", "text" }, { "text", text } } });
    json line;
    line["type"] = "user";
    line["message"] = message;
    line["parent_tool_use_id"] = nullptr;
    line["session_id"] = sessionId;
    line["uuid"] = uuid4();
    line["timestamp"] = isoNow();
    return line;
}

// A question from this side to the host. The request id is at the top level here, while in a
// control response it is inside "response".
json controlRequest(const std::string &requestId, const json &request)
{
    json line;
    line["type"] = "control_request";
    line["request_id"] = requestId;
    line["request"] = request;
    return line;
}

// Withdraws an earlier request and so must carry that request's id; it has no body of its own.
json cancelRequest(const std::string &requestId)
{
    json line;
    line["type"] = "control_cancel_request";
    line["request_id"] = requestId;
    return line;
}

// Builds the line that ends a turn, in one of two forms. Subtype "success" gives fixed usage and
// cost and may carry a result; other subtypes give zeros and a list of errors.
json result(const std::string &sessionId, const ResultFields &f)
{
    json line;
    if (f.subtype == "success") {
        line["duration_api_ms"] = 68;
        line["stop_reason"] = f.stopReason;
        line["session_id"] = sessionId;
        line["total_cost_usd"] = 0.0016;
        line["usage"] = usage(200, 40);
        line["modelUsage"] = modelUsage(200, 40);
        line["permission_denials"] = f.permissionDenials;
        line["terminal_reason"] = f.terminalReason;
        // Taken from f, so a line of subtype "success" can still report an error.
        line["is_error"] = f.isError;
        line["num_turns"] = f.numTurns;
        line["subtype"] = f.subtype;
        line["api_error_status"] = nullptr;
        // Unset optional fields leave their keys out instead of writing null.
        if (f.result)
            line["result"] = *f.result;
        if (f.structuredOutput)
            line["structured_output"] = *f.structuredOutput;
        if (!f.errors.empty())
            line["errors"] = f.errors;
        line["type"] = "result";
        line["duration_ms"] = 260;
        line["uuid"] = uuid4();
        line["result_index"] = 0;
        line["written_at"] = isoNow();
        return line;
    }
    line["type"] = "result";
    line["subtype"] = f.subtype;
    line["duration_ms"] = 0;
    line["duration_api_ms"] = 0;
    // Set regardless of f.isError: a subtype other than "success" is reported as an error.
    line["is_error"] = true;
    line["num_turns"] = f.numTurns;
    line["stop_reason"] = f.stopReason;
    line["session_id"] = sessionId;
    line["total_cost_usd"] = 0;
    line["usage"] = usage(0, 0);
    // Left empty, as no model use is reported in this form.
    line["modelUsage"] = json::object();
    line["permission_denials"] = f.permissionDenials;
    // An empty reason drops the key, which is how a failed resume leaves it out.
    if (!f.terminalReason.empty())
        line["terminal_reason"] = f.terminalReason;
    line["uuid"] = uuid4();
    // Written even when the list is empty, unlike in the success form.
    line["errors"] = f.errors;
    if (f.startupFailureReason)
        line["startup_failure_reason"] = *f.startupFailureReason;
    line["result_index"] = 0;
    return line;
}

} // namespace standin::shapes
