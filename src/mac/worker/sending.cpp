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
// What went is never reported as not sent: the write that records an outcome is a final write, kept
// on disk and retried until the backend takes it (at the latest by the next start), and a saved
// draft whose write is still owed is not saved again.

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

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

QCoro::Task<bool> Worker::sendOne()
{
    if (!mailOk)
        co_return false;
    const std::optional<Job> claimed = co_await claim(u"send_requested"_s, u"sending"_s);
    if (!claimed)
        co_return false;
    const Job job = *claimed;
    const HeldJob held(this, job.id);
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

    PendingWrite write;
    write.jobId = job.id;
    write.match = heldAs(job, u"sending"_s);
    if (failure) {
        log(texts::notSent + *failure);
        write.changes = backToDrafted(texts::notSent + *failure);
        if (partial)
            write.changes["draft_to"] = DraftChecks::jsonArray(remaining);
    } else {
        log(doneLine);
        write.changes = done;
    }
    // Left "sending" while this is owed: the sweep, or the next start, writes it from disk.
    const Written written = co_await finalWrite(write);
    if (written.error)
        log(texts::problem + (failure ? texts::resultKept : texts::sentNotRecorded) + *written.error);
    else if (written.applied)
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

    if (const auto owed = PendingWrites::load(job.id)) {
        if (owed->shape == draftShape(job)) {
            // Mail holds this draft already: only its status is still owed.
            const Written written = co_await finalWrite(*owed);
            if (written.error)
                log(texts::problem + texts::savedNotRecorded + *written.error);
            else if (written.applied)
                co_await Api::notify(job.id);
            co_return true;
        }
        PendingWrites::remove(job.id); // the phone changed the draft: it is saved afresh
    }
    const HeldJob held(this, job.id);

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

    PendingWrite write;
    write.jobId = job.id;
    write.match["status"] = "draft_requested";
    write.shape = draftShape(job);
    if (failure) {
        log(texts::notSavedToDrafts + *failure);
        write.changes = backToDrafted(texts::notSavedToDrafts + *failure);
    } else {
        write.changes = savedChanges(cc);
    }
    const Written written = co_await finalWrite(write);
    if (written.error)
        log(texts::problem + (failure ? texts::resultKept : texts::savedNotRecorded) + *written.error);
    else if (written.applied)
        co_await Api::notify(job.id);
    co_return true;
}
