#pragma once

#include "common.h"
#include "input.h"
#include "options.h"

#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// One print-mode run in stream-json: answers `initialize`, plays the scenario chosen for each user
// line (see stand-ins/README.md), relays permission questions and waits for their answers, and
// keeps reading its input after a result until the input ends, as the real tool does.
class Session
{
public:
    Session(Options options, std::vector<std::string> argv);
    ~Session();

    // Runs until the input ends; returns the exit code.
    int run();

private:
    void emit(const json &line);
    void record(const json &entry);
    [[noreturn]] void die(int code);
    void handle(const json &message);

    void resumeUnknown();
    void runTurn(const json &userMessage);
    bool step(const json &step); // false when the turn ended early
    bool permission(const json &question);
    bool controlRequest(const json &request);
    void finish(const json &scenario);
    void interruptedResult(const std::string &stopReason);
    void applyPermissions(const json &updates);
    void remember(const json &entry);
    void sleepFor(long long ms);

    json chooseScenario(const std::string &prompt);
    std::string sessionFile() const;
    std::string newMessageId();

    Options m_options;
    std::vector<std::string> m_argv;
    std::string m_cwd;
    std::string m_sessionId;
    std::string m_mode;
    std::FILE *m_record = nullptr;
    Input m_input;

    std::deque<json> m_queued; // user lines that arrived while a turn ran
    std::map<std::string, json> m_responses; // control responses by request id
    std::optional<std::string> m_pendingPermission;
    bool m_inTurn = false;
    bool m_interrupted = false;
    bool m_lastIsError = false;
    int m_modelCalls = 0;
    std::string m_messageId;
    json m_denials = json::array();
    std::optional<json> m_endOverride;
    std::vector<std::string> m_answers; // what the host answered to this turn's questions, in order
};

} // namespace standin
