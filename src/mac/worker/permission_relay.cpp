#include "backend/client.h"
#include "core/coro.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/worker/ask_questions.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

#include <chrono>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QString textOf(const json &object, const char *name)
{
    return object.contains(name) && !object[name].is_null() ? DraftChecks::jsonText(object[name]) : QString();
}

bool present(const json &object, const char *name)
{
    return object.contains(name) && !object[name].is_null();
}

} // namespace

QCoro::Task<json> Worker::ask(Job job, json request)
{
    QString questionId;
    if (present(request, "tool_use_id")) {
        questionId = textOf(request, "tool_use_id");
    } else {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
        questionId = QString::number(micros.count());
    }
    const json input = request.contains("input") && request["input"].is_object() ? request["input"] : json::object();
    // Claude Code's own question to the person, when it is one the phone can show with its options;
    // any other form of it is asked as a plain permission, so that Claude always gets a decision.
    const bool ownQuestion = textOf(request, "tool_name") == AskQuestions::toolName;
    const std::optional<json> asked = ownQuestion ? AskQuestions::rowForm(input) : std::nullopt;

    QString tool = u"a tool"_s;
    if (asked)
        tool = AskQuestions::toolName;
    else if (present(request, "display_name"))
        tool = textOf(request, "display_name");
    else if (present(request, "tool_name"))
        tool = textOf(request, "tool_name");
    std::optional<json> target;
    for (const char *name : { "command", "file_path", "url", "path", "pattern" }) {
        if (present(input, name)) {
            target = input[name];
            break;
        }
    }
    const json suggestions =
        request.contains("permission_suggestions") ? request["permission_suggestions"] : json(nullptr);
    QString what = DraftChecks::trimmed(textOf(request, "description"));
    QString detail;
    if (asked) {
        const json &first = (*asked)[0];
        what = QString::fromStdString(first["question"].get<std::string>());
        QStringList labels;
        for (const json &option : first["options"])
            labels << QString::fromStdString(option["label"].get<std::string>());
        detail = shortText(labels.join(u" / "_s), 600);
    } else if (target) {
        detail = shortText(DraftChecks::jsonText(*target), 600);
    } else if (!input.empty()) {
        detail = shortText(QString::fromStdString(input.dump()), 600);
    }
    const QString why = DraftChecks::trimmed(textOf(request, "decision_reason"));
    // "Always" is never offered for Claude's own question, shown or not: it is answered in words.
    const bool canAlways = !ownQuestion && suggestions.is_array() && !suggestions.empty();

    json question = json::object();
    question["id"] = questionId.toStdString();
    question["tool"] = tool.toStdString();
    question["what"] = what.toStdString();
    question["detail"] = detail.toStdString();
    question["why"] = why.toStdString();
    question["can_always"] = canAlways;
    QString progress;
    if (asked) {
        question["questions"] = *asked;
        progress = texts::waitingForAnswer + shortText(what, 80);
    } else {
        progress = texts::waitingForOk + tool;
        if (!what.isEmpty())
            progress += u" — "_s + shortText(what, 80);
    }
    // Listening for the row's changes from before the question is on it: an answer that comes while
    // the phone is still being notified wakes the first poll instead of waiting for its pause.
    WakeUp replied;
    connect(this, &Worker::replyWake, &replied, [&replied, jobId = job.id](const QString &changed) {
        if (changed.isEmpty() || changed == jobId)
            replied.wake();
    });
    json opening = json::object();
    opening["ask"] = question;
    opening["ask_reply"] = nullptr;
    opening["progress"] = progress.toStdString();
    co_await Api::updateJob(job.id, opening);
    if (asked)
        log(texts::askingOnPhone + shortText(what));
    else
        log(texts::askingOnPhone + tool + u' '
            + shortText(what.isEmpty() ? (target ? DraftChecks::jsonText(*target) : QString()) : what));
    co_await Api::notify(job.id);

    // What a reply on the row makes of this question.
    auto decide = [&](const json &reply) -> AskQuestions::Verdict {
        if (asked)
            return AskQuestions::decide(questionId, *asked, input, reply);
        if (!reply.is_object() || !reply.contains("id") || DraftChecks::jsonText(reply["id"]) != questionId)
            return {};
        json decision = json::object();
        if (reply.contains("allow") && reply["allow"] == true && ownQuestion) {
            // Claude's own question that the phone could not show with its options: an allow would
            // tell Claude it was answered, so Claude is asked to put it in words, as an allow-only
            // phone's answer does.
            decision["behavior"] = "deny";
            decision["message"] = texts::couldNotPick.toStdString();
        } else if (reply.contains("allow") && reply["allow"] == true) {
            decision["behavior"] = "allow";
            decision["updatedInput"] = input;
            if (reply.contains("always") && reply["always"] == true && canAlways)
                decision["updatedPermissions"] = suggestions;
        } else {
            decision["behavior"] = "deny";
            decision["message"] = texts::saidNo.toStdString();
        }
        return { decision, {} };
    };

    std::optional<json> decision;
    const auto deadline = std::chrono::steady_clock::now() + timing::scaled(timing::askLimit);
    while (!decision && !m_stopping && std::chrono::steady_clock::now() < deadline) {
        // A change of the row seen on the jobs feed cuts the poll's pause short.
        co_await safetyPause(timing::askPoll, timing::askPollFeedHealthy, &replied);
        if (m_stopping)
            break;
        try {
            Query query = Api::db()->from(u"jobs"_s).select(u"ask_reply"_s);
            query.eq(u"id"_s, job.id.toStdString());
            const json rows = co_await query.execute();
            if (!rows.is_array() || rows.empty() || !rows[0].is_object() || !rows[0].contains("ask_reply"))
                continue;
            const json reply = rows[0]["ask_reply"];
            const AskQuestions::Verdict verdict = decide(reply);
            decision = verdict.decision;
            if (!verdict.notTaken.isEmpty()) {
                // Set aside with its reason, once: the question is open again for the next answer. An
                // answer that came meanwhile stays, and is read at the next poll.
                json args = json::object();
                args["job_id"] = job.id.toStdString();
                args["reply"] = reply;
                args["why"] = verdict.notTaken.toStdString();
                Query aside = Api::db()->rpc(u"set_reply_aside"_s, args);
                co_await aside.execute();
            }
        } catch (...) {
            // The phone's answer is read again at the next poll; a reply that could not be set aside
            // is judged again with it.
        }
    }
    if (!decision) {
        decision = json::object();
        (*decision)["behavior"] = "deny";
        (*decision)["message"] = texts::noAnswerIn60.toStdString();
    }

    const bool allowed = (*decision)["behavior"] == "allow";
    json closing = json::object();
    closing["ask"] = nullptr;
    closing["ask_reply"] = nullptr;
    if (asked && allowed)
        closing["progress"] = texts::answeredOnPhone.toStdString();
    else
        closing["progress"] = ((allowed ? texts::allowed : texts::notAllowed) + u": "_s + tool).toStdString();
    co_await Api::updateJob(job.id, closing);
    if (asked && allowed)
        log(texts::answeredOnPhone + u": "_s + shortText(what));
    else
        log((allowed ? texts::allowed : texts::notAllowed) + texts::onThePhone + tool);
    co_return *decision;
}
