/*
 * Takes one queued job through a Claude Code run and stores what came of it. draftOne claims the
 * job, picks an earlier job whose session the run resumes, checks the output and gathers every
 * column to change in one outcome. An error on the way replaces that outcome with a failed one, so
 * both paths end in the same final write. Only once that write has applied is a replaced draft
 * discarded and the phone notified.
 */
#include "backend/client.h"
#include "core/errors.h"
#include "core/text.h"
#include "data/api.h"
#include "mac/terminal_claude.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/job_texts.h"
#include "mac/worker/recipient_check.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

#include <QTimeZone>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

json textOrNull(const QString &text)
{
    return text.isEmpty() ? json(nullptr) : json(text.toStdString());
}

QString utcText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Gives nothing when no row has the id. The id is taken by value so that it outlives the
// suspension at execute().
QCoro::Task<std::optional<Job>> jobById(QString id)
{
    Query query = Api::db()->from(u"jobs"_s).select();
    query.eq(u"id"_s, id.toStdString());
    const json rows = co_await query.execute();
    if (!rows.is_array() || rows.empty())
        co_return std::nullopt;
    co_return Job::fromRow(rows[0]);
}

// The match on `drafted` leaves the old job alone if it has moved on since it was read. The
// argument is a reference, so the caller must keep it alive until the task ends.
QCoro::Task<> discardRevised(const std::optional<Job> &revised)
{
    if (!revised)
        co_return;
    json changes = json::object();
    changes["status"] = "discarded";
    Query query = Api::db()->from(u"jobs"_s).update(changes);
    query.eq(u"id"_s, revised->id.toStdString()).eq(u"status"_s, "drafted");
    co_await query.execute();
}

} // namespace

// True means a job was claimed, even if it then failed or its result could not be written; false
// means nothing was taken up.
QCoro::Task<bool> Worker::draftOne()
{
    // Tested before the claim, so a job stays queued while Claude Code cannot run.
    if (!claudeOk || !claudePath)
        co_return false;
    const qint64 claimAskedMs = QDateTime::currentMSecsSinceEpoch(); // for benchmarks' stage marks
    const std::optional<Job> claimed = co_await claim(u"queued"_s, u"working"_s);
    if (!claimed)
        co_return false;
    const Job job = *claimed;
    const QString runTitle = shortText(job.transcript, 100); // as the run is titled
    TerminalClaude::markStage(runTitle, "claim asked", {}, claimAskedMs);
    const HeldJob held(this, job.id);
    log(texts::workingOn + shortText(job.transcript));

    // The outcome is worked out first and written once, as the job's final write.
    json outcome = json::object();
    QString doneLine;
    // Also decides the discard at the end: it is reset when the result is an answer or a failure,
    // which keeps the old draft.
    std::optional<Job> revised;
    std::optional<QString> failure;
    std::optional<QString> heldFor; // why a draft that would go at once waits on the phone
    try {
        const QList<Sender> senders = co_await Api::sendersOnce();
        if (job.revises)
            revised = co_await jobById(*job.revises);
        std::optional<Job> followed;
        if (job.follows) {
            followed = co_await jobById(*job.follows);
        } else if (!job.revises && JobTexts::isGo(job.transcript)) {
            followed = co_await waitingForGo(job);
            if (followed) {
                // Stored before the run, because the outcome does not carry the link; it stands
                // even if the run fails.
                json changes = json::object();
                changes["follows"] = followed->id.toStdString();
                co_await Api::updateJob(job.id, changes);
            }
        }
        std::optional<QString> session;
        if (revised)
            session = revised->sessionId;
        else if (followed)
            session = followed->sessionId;

        const json output = co_await runClaude(job, revised, senders, session);
        const QString kind = output.contains("kind") ? DraftChecks::jsonText(output["kind"]) : QString();
        // Reads a missing member as null, since operator[] on a const object needs an existing
        // key.
        const auto member = [&output](const char *name) {
            return output.contains(name) ? output[name] : json(nullptr);
        };
        const QString note = DraftChecks::trimmed(DraftChecks::jsonText(member("answer")));

        if (kind == u"text") {
            // The normalised recipients are what gets stored and checked: 07700 900123 loses its
            // space, then its leading 0 for +44, giving +447700900123.
            const QStringList to =
                DraftChecks::checkText(DraftChecks::jsonTextList(member("to")), DraftChecks::jsonText(member("body")));
            const QString release = sendUnlessHeld(output, revised);
            heldFor = co_await holdUnknown(release, to);
            outcome["status"] = heldFor ? "drafted" : release.toStdString();
            outcome["kind"] = "text";
            outcome["draft_to"] = DraftChecks::jsonArray(to);
            outcome["draft_body"] =
                DraftChecks::trimmed(DraftChecks::lineFeeds(DraftChecks::jsonText(member("body")))).toStdString();
            outcome["answer"] = textOrNull(note);
            outcome["progress"] = nullptr;
            outcome["finished_at"] = now().toStdString();
            doneLine = texts::textReady + to.join(u", "_s);
        } else if (kind == u"email") {
            // Tested first, as check() would otherwise blame the send-from address for matching no
            // sender.
            if (senders.isEmpty())
                throw UserError(texts::noSender);
            const EmailParties parties = DraftChecks::check(senders,
                DraftChecks::jsonText(member("from")),
                DraftChecks::jsonTextList(member("to")),
                DraftChecks::jsonTextList(member("cc")),
                DraftChecks::jsonText(member("subject")),
                DraftChecks::jsonText(member("body")));
            const QString release = sendUnlessHeld(output, revised);
            const QStringList everyone = parties.to + parties.cc;
            heldFor = co_await holdUnknown(release, everyone);
            outcome["status"] = heldFor ? "drafted" : release.toStdString();
            outcome["kind"] = "email";
            outcome["draft_from"] = parties.sender.address.toStdString();
            outcome["draft_to"] = DraftChecks::jsonArray(parties.to);
            outcome["draft_cc"] = DraftChecks::jsonArray(parties.cc);
            // check() tests the trimmed subject but returns it with its edge blanks, so they are
            // removed here.
            outcome["draft_subject"] = DraftChecks::trimmed(parties.subject).toStdString();
            outcome["draft_body"] = parties.body.toStdString();
            outcome["answer"] = textOrNull(note);
            outcome["progress"] = nullptr;
            outcome["finished_at"] = now().toStdString();
            doneLine = texts::draftReady + parties.to.join(u", "_s);
        } else {
            revised.reset(); // an answer replaces no draft
            // A missing kind, or one that is neither text nor email, lands here too.
            outcome["status"] = "answered";
            outcome["kind"] = "answer";
            outcome["answer"] = member("answer");
            outcome["progress"] = nullptr;
            outcome["finished_at"] = now().toStdString();
            doneLine = texts::done;
        }
        // The reason for holding goes in `error` although the job is drafted, not failed.
        if (heldFor)
            outcome["error"] = heldFor->toStdString();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        heldFor.reset();
        log(texts::couldNotFinish + *failure);
        revised.reset();
        // Started afresh, because the error may have come after some draft columns were filled in.
        outcome = json::object();
        outcome["status"] = "failed";
        outcome["error"] = failure->toStdString();
        outcome["progress"] = nullptr;
        outcome["ask"] = nullptr;
        outcome["ask_reply"] = nullptr;
        outcome["finished_at"] = now().toStdString();
        doneLine.clear();
    }

    PendingWrite write;
    write.jobId = job.id;
    write.match = heldAs(job, u"working"_s);
    write.changes = outcome;
    write.doneLine = doneLine;
    const Written written = co_await finalWrite(write);
    TerminalClaude::markStage(runTitle, "written");
    if (written.error) {
        log(texts::problem + texts::resultKept + *written.error);
        co_return true; // the phone hears of it once the result is written
    }
    if (!written.applied)
        co_return true; // the phone or another Mac moved the job meanwhile: theirs stands
    // Done after the new draft is stored, so a failure in between leaves two drafts rather than
    // none. A failed discard is only logged and the phone is still notified.
    if (revised) {
        try {
            co_await discardRevised(revised);
        } catch (const std::exception &e) {
            log(texts::problem + errorText(e));
        }
    }
    if (!doneLine.isEmpty())
        log(doneLine);
    if (heldFor)
        log(*heldFor);
    co_await Api::notify(job.id);
    TerminalClaude::markStage(runTitle, "notified");
    co_return true;
}

// Gives the reason to keep a draft back, which the caller turns into the status `drafted`, or
// nothing when `status` may stand.
QCoro::Task<std::optional<QString>> Worker::holdUnknown(QString status, QStringList recipients)
{
    if (status != u"send_requested"_s)
        co_return std::nullopt; // the person sees it on the phone before it goes anyway
    co_return co_await RecipientCheck::holdReason(recipients);
}

// A revision always waits as a draft, whatever `hold` says. The condition groups as (hold ||
// revised), and a missing `hold` does not hold.
QString Worker::sendUnlessHeld(const json &output, const std::optional<Job> &revised)
{
    const bool hold = output.contains("hold") && output["hold"] == true;
    return hold || revised ? u"drafted"_s : u"send_requested"_s;
}

// Finds the answered job that a bare go refers to, among at most five created in the 24 hours
// before this one. Rows that are themselves a go are skipped, and the first other row decides
// alone: if it does not offer "go", later rows are not tried.
QCoro::Task<std::optional<Job>> Worker::waitingForGo(Job job)
{
    Query query = Api::db()->from(u"jobs"_s).select();
    // Both bounds are strict, so the job itself is left out: one created at 10:00 looks at jobs
    // after 10:00 the day before and before 10:00 today.
    query.eq(u"status"_s, "answered")
        .lt(u"created_at"_s, utcText(job.createdAt).toStdString())
        .gt(u"created_at"_s, utcText(job.createdAt.addSecs(-24 * 60 * 60)).toStdString())
        .order(u"created_at"_s, true, true)
        .limit(5);
    const json rows = co_await query.execute();
    for (const auto &row : rows) {
        const Job candidate = Job::fromRow(row);
        if (JobTexts::isGo(candidate.transcript))
            continue;
        // The quotation marks are part of the match: an answer that says "GO" in quotes counts,
        // while ready to go without them does not. A missing answer is read as empty and never
        // matches.
        if (candidate.answer.value_or(QString()).contains(u"\"go\""_s, Qt::CaseInsensitive))
            co_return candidate;
        co_return std::nullopt;
    }
    co_return std::nullopt;
}
