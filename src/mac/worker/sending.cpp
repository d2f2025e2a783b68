#include "backend/client.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/text_messages.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

// The sending lane's steps: send one approved email or text, or save one email to Mail's Drafts.
// What went is never reported as not sent: once Mail or Messages has taken a message, the write
// that records it is retried, and a job whose write still fails stays "sending" (the next start
// reports it as interrupted) or, for a saved draft, is remembered so that it is not saved twice.

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// Tries of the write that records a message that went, timing::recordRetry apart.
constexpr int recordAttempts = 3;

// A job that failed to go or to be saved returns to the phone as a draft, with the reason.
json backToDrafted(const QString &error)
{
    json changes = json::object();
    changes["status"] = "drafted";
    changes["error"] = error.toStdString();
    return changes;
}

// The draft as the phone last approved it: a remembered save counts only while this is unchanged.
QString draftShape(const Job &job)
{
    const QStringList parts{ job.draftFrom.value_or(QString()),
        job.draftTo.join(u'\n'),
        job.draftCc.join(u'\n'),
        job.draftSubject.value_or(QString()),
        job.draftBody.value_or(QString()) };
    return parts.join(QChar(0));
}

json savedChanges(const QStringList &cc)
{
    json changes = json::object();
    changes["status"] = "in_mail_drafts";
    changes["draft_cc"] = DraftChecks::jsonArray(cc);
    changes["error"] = nullptr;
    return changes;
}

} // namespace

QCoro::Task<EmailParties> Worker::checkedEmail(Job job)
{
    const QList<Sender> senders = co_await Api::sendersOnce();
    co_return DraftChecks::check(senders,
        job.draftFrom.value_or(QString()),
        job.draftTo,
        job.draftCc,
        job.draftSubject.value_or(QString()),
        job.draftBody.value_or(QString()));
}

QCoro::Task<std::optional<QString>> Worker::recordDone(QString jobId, json changes)
{
    QString lastError;
    for (int attempt = 1; attempt <= recordAttempts; ++attempt) {
        if (attempt > 1)
            co_await pause(timing::scaled(timing::recordRetry));
        try {
            co_await Api::updateJob(jobId, changes);
            co_return std::nullopt;
        } catch (const std::exception &e) {
            lastError = errorText(e);
        }
    }
    co_return lastError;
}

QCoro::Task<bool> Worker::sendOne()
{
    if (!mailOk)
        co_return false;
    const std::optional<Job> claimed = co_await claim(u"send_requested"_s, u"sending"_s);
    if (!claimed)
        co_return false;
    const Job job = *claimed;
    log(texts::sending + job.draftSubject.value_or(shortText(job.draftBody.value_or(QString()))));

    json done = json::object();
    QString doneLine;
    std::optional<QString> failure;
    QStringList remaining;
    bool partial = false;
    try {
        if (job.kind == u"text"_s) {
            const QStringList recipients = DraftChecks::checkText(job.draftTo, job.draftBody.value_or(QString()));
            co_await text(job, recipients);
            done["status"] = "sent";
            done["draft_to"] = DraftChecks::jsonArray(recipients);
            doneLine = texts::texted + recipients.join(u", "_s);
        } else {
            const EmailParties parties = co_await checkedEmail(job);
            co_await mail(u"send"_s, job, parties.sender, parties.to, parties.cc);
            done["status"] = "sent";
            done["draft_cc"] = DraftChecks::jsonArray(parties.cc);
            doneLine = texts::sentTo + parties.to.join(u", "_s);
        }
        done["error"] = nullptr;
        done["sent_at"] = now().toStdString();
    } catch (const PartialSend &e) {
        failure = e.message();
        remaining = e.remaining();
        partial = true;
    } catch (const std::exception &e) {
        failure = errorText(e);
    }

    if (failure) {
        log(texts::notSent + *failure);
        json changes = backToDrafted(texts::notSent + *failure);
        if (partial)
            changes["draft_to"] = DraftChecks::jsonArray(remaining);
        co_await Api::updateJob(job.id, changes);
    } else {
        // Left "sending" when this fails: the next start turns it to failed with the advice to look
        // in Sent, which is true, where "Not sent" would invite a second send.
        const std::optional<QString> unrecorded = co_await recordDone(job.id, done);
        log(doneLine);
        if (unrecorded)
            log(texts::problem + texts::sentNotRecorded + *unrecorded);
    }
    co_await Api::notify(job.id);
    co_return true;
}

QCoro::Task<bool> Worker::parkOne()
{
    if (!mailOk)
        co_return false;
    Query query = Api::db()->from(u"jobs"_s).select();
    query.eq(u"status"_s, "draft_requested").order(u"created_at"_s, true, true).limit(1);
    const json rows = co_await query.execute();
    if (!rows.is_array() || rows.empty())
        co_return false;
    const Job job = Job::fromRow(rows[0]);

    const std::optional<SavedDraft> saved =
        m_savedDrafts.contains(job.id) ? std::optional(m_savedDrafts.value(job.id)) : std::nullopt;
    if (saved && saved->shape == draftShape(job)) {
        // Mail holds this draft already: only its status is still owed. A failure here reaches the
        // lane, and the next pass tries the write again.
        const json changes = savedChanges(saved->cc);
        co_await Api::updateJob(job.id, changes);
        m_savedDrafts.remove(job.id);
        co_await Api::notify(job.id);
        co_return true;
    }
    m_savedDrafts.remove(job.id);

    log(texts::savingToDrafts + job.draftSubject.value_or(QString()));
    std::optional<QString> failure;
    QStringList cc;
    try {
        const EmailParties parties = co_await checkedEmail(job);
        co_await mail(u"draft"_s, job, parties.sender, parties.to, parties.cc);
        cc = parties.cc;
    } catch (const std::exception &e) {
        failure = errorText(e);
    }

    if (failure) {
        log(texts::notSavedToDrafts + *failure);
        const json changes = backToDrafted(texts::notSavedToDrafts + *failure);
        co_await Api::updateJob(job.id, changes);
    } else {
        const json changes = savedChanges(cc);
        const std::optional<QString> unrecorded = co_await recordDone(job.id, changes);
        if (unrecorded) {
            log(texts::problem + texts::savedNotRecorded + *unrecorded);
            m_savedDrafts.insert(job.id, SavedDraft{ draftShape(job), cc });
        }
    }
    co_await Api::notify(job.id);
    co_return true;
}
