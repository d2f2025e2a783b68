#include "core/errors.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/terminal_claude.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/job_texts.h"
#include "mac/worker/session_instructions.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

#include <QPointer>

#include <chrono>
#include <utility>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QByteArray lineOf(const json &message)
{
    return QByteArray::fromStdString(message.dump()) + '\n';
}

// A progress write is not waited for and its failure does not matter.
QCoro::Task<> writeProgress(QString jobId, QString line)
{
    try {
        json changes = json::object();
        changes["progress"] = line.toStdString();
        co_await Api::updateJob(jobId, changes);
    } catch (...) { }
}

QStringList claudeArguments(
    const QString &claudePath, const QList<Sender> &senders, const std::optional<QString> &session)
{
    QStringList args{
        claudePath, u"-p"_s, u"--input-format"_s, u"stream-json"_s, u"--permission-prompt-tool"_s, u"stdio"_s
    };
    if (session)
        args << u"--resume"_s << *session;
    args << u"--append-system-prompt"_s << SessionInstructions::context(senders);
    args << u"--output-format"_s << u"stream-json"_s << u"--verbose"_s;
    args << u"--json-schema"_s << JobTexts::outputSchema();
    args << u"--permission-mode"_s << u"auto"_s;
    return args;
}

// What one run reads and remembers while Claude Code works.
struct RunState {
    std::optional<json> result;
    std::chrono::steady_clock::time_point lastProgress{}; // long ago: the first line goes at once
    bool sessionSaved = false;
    bool progressEver = false;
    // Progress writes still on their way; the job's final update must not be overtaken by one.
    std::vector<QCoro::Task<>> progressWrites;
};

// Waits for the run's progress writes (each bounded by its request's time limit; they never fail).
QCoro::Task<> progressWritten(std::vector<QCoro::Task<>> writes)
{
    for (const QCoro::Task<> &write : writes)
        co_await write;
}

} // namespace

QCoro::Task<json> Worker::runClaude(
    Job job, std::optional<Job> revised, QList<Sender> senders, std::optional<QString> session)
{
    if (!claudePath)
        throw UserError(texts::stoppedWithoutReply + u"Claude Code was not found on this Mac"_s);
    if (m_interrupting)
        throw UserError(texts::unpairedWhileWorking);
    const QStringList args = claudeArguments(*claudePath, senders, session);
    std::unique_ptr<TerminalProcess> process = co_await TerminalClaude::start(args, shortText(job.transcript, 100));
    TerminalProcess *proc = process.get();
    // Unpairing ends the command at once (the signal goes as soon as its process id is known); its
    // output then ends and the loop below with it. The connection goes with the process object.
    connect(this, &Worker::stopRequested, proc, [this, proc] {
        if (m_interrupting)
            proc->kill();
    });
    if (m_interrupting)
        proc->kill();

    json init = json::object();
    init["type"] = "control_request";
    init["request_id"] = "init";
    init["request"] = { { "subtype", "initialize" }, { "hooks", nullptr } };
    json user = json::object();
    user["type"] = "user";
    user["session_id"] = "";
    user["message"] = { { "role", "user" }, { "content", JobTexts::prompt(job, revised).toStdString() } };
    user["parent_tool_use_id"] = nullptr;
    proc->write(lineOf(init));
    proc->write(lineOf(user));
    proc->startReading();

    RunState state;
    std::exception_ptr readError;
    try {
        for (;;) {
            const std::optional<QByteArray> raw = co_await proc->readLine();
            if (!raw)
                break;
            json message;
            try {
                message = json::parse(raw->toStdString());
            } catch (const std::exception &) {
                continue; // not JSON: plain text on standard output
            }
            if (!message.is_object())
                continue;

            if (!state.sessionSaved && message.contains("session_id") && !message["session_id"].is_null()) {
                state.sessionSaved = true;
                json changes = json::object();
                changes["session_id"] = DraftChecks::jsonText(message["session_id"]).toStdString();
                co_await Api::updateJob(job.id, changes);
            }

            const std::string type = message.contains("type") && message["type"].is_string()
                ? message["type"].get<std::string>()
                : std::string();
            if (type == "assistant") {
                const std::optional<QString> line = JobTexts::describe(message);
                if (!line)
                    continue;
                const auto at = std::chrono::steady_clock::now();
                if (state.progressEver && at - state.lastProgress < timing::scaled(timing::progressEvery))
                    continue;
                state.progressEver = true;
                state.lastProgress = at;
                state.progressWrites.push_back(writeProgress(job.id, *line));
            } else if (type == "control_request") {
                const json request =
                    message.contains("request") && message["request"].is_object() ? message["request"] : json::object();
                const json requestId = message.contains("request_id") ? message["request_id"] : json(nullptr);
                const bool canUseTool = request.contains("subtype") && request["subtype"] == "can_use_tool";
                json reply = json::object();
                reply["type"] = "control_response";
                if (canUseTool) {
                    // A progress line still on its way would overwrite the one that says what waits.
                    std::vector<QCoro::Task<>> pending = std::exchange(state.progressWrites, {});
                    co_await progressWritten(std::move(pending));
                    const json decision = co_await ask(job, request);
                    json response = json::object();
                    response["subtype"] = "success";
                    response["request_id"] = requestId;
                    response["response"] = decision;
                    reply["response"] = response;
                } else {
                    const QString subtype =
                        request.contains("subtype") ? DraftChecks::jsonText(request["subtype"]) : QString();
                    json response = json::object();
                    response["subtype"] = "error";
                    response["request_id"] = requestId;
                    response["error"] = (texts::notHandled + subtype).toStdString();
                    reply["response"] = response;
                }
                proc->write(lineOf(reply));
            } else if (type == "result") {
                state.result = message;
                co_await proc->closeStdin();
            }
        }
    } catch (...) {
        readError = std::current_exception();
    }
    if (readError) {
        // The run cannot go on: end Claude Code and let the window's job finish, so nothing is left
        // waiting on a pipe. The process object goes once the runner has reported the exit.
        co_await proc->closeStdin();
        proc->kill();
        process.release()->deleteWhenEnded();
        co_await progressWritten(std::move(state.progressWrites));
        std::rethrow_exception(readError);
    }

    co_await proc->closeStdin();
    co_await proc->exitCode();
    co_await progressWritten(std::move(state.progressWrites));
    const QString stderrText = QString::fromUtf8(co_await proc->readAllStderr());
    const QString failure = proc->failure();

    if (!state.result && m_interrupting)
        throw UserError(texts::unpairedWhileWorking);
    if (!state.result) {
        if (!failure.isEmpty())
            throw UserError(failure);
        throw UserError(texts::stoppedWithoutReply + DraftChecks::trimmed(stderrText));
    }
    const json &result = *state.result;
    const bool isError = result.contains("is_error") && result["is_error"] == true;
    if (!isError && result.contains("structured_output") && result["structured_output"].is_object())
        co_return result["structured_output"];
    QString text;
    if (result.contains("result") && !result["result"].is_null())
        text = DraftChecks::jsonText(result["result"]);
    else if (result.contains("subtype"))
        text = DraftChecks::jsonText(result["subtype"]);
    throw UserError(texts::didNotFinish + shortText(text, 300));
}
