#include "backend/client.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timing.h"
#include "data/api.h"
#include "mac/worker/draft_checks.h"
#include "mac/worker/script_run.h"
#include "mac/worker/text_messages.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

// The sending lane's steps: send one approved email or text, or save one email to Mail's Drafts.
// What went is never reported as not sent: the write that records an outcome is a final write, kept
// on disk and retried until the backend takes it (at the latest by the next start). What may have
// gone (a script past its limit, a text never confirmed) is never sent again from here. A draft is
// claimed before Mail saves it, so that it is saved once.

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

// A send that may have gone to its last recipient tried: that recipient is never owed it again. The
// job goes back to the phone only with the recipients never tried; with none, it ends failed.
json unconfirmedChanges(const QString &message, const QStringList &notTried)
{
    if (notTried.isEmpty()) {
        json changes = json::object();
        changes["status"] = "failed";
        changes["error"] = message.toStdString();
        return changes;
    }
    json changes = backToDrafted(message);
    changes["draft_to"] = DraftChecks::jsonArray(notTried);
    return changes;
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
    bool unconfirmed = false;
    try {
        if (job.kind == u"text"_s) {
            const QString body = job.draftBody.value_or(QString());
            const QStringList recipients = DraftChecks::checkText(job.draftTo, body);
            Job checked = job;
            checked.draftBody = DraftChecks::lineFeeds(body);
            co_await text(checked, recipients);
            done["status"] = "sent";
            done["draft_to"] = DraftChecks::jsonArray(recipients);
            doneLine = texts::texted + recipients.join(u", "_s);
        } else {
            const EmailParties parties = co_await checkedEmail(job);
            Job checked = job;
            checked.draftSubject = parties.subject;
            checked.draftBody = parties.body;
            try {
                co_await mail(u"send"_s, checked, parties.sender, parties.to, parties.cc);
            } catch (const ScriptOverdue &e) {
                // Mail may still send it: the email is never sent again from here.
                const QString everyone = (parties.to + parties.cc).join(u", "_s);
                throw UnconfirmedSend(
                    TextMessages::unconfirmedMessage({}, everyone, e.message(), TextMessages::checkSentMail, {}), {});
            }
            done["status"] = "sent";
            done["draft_cc"] = DraftChecks::jsonArray(parties.cc);
            doneLine = texts::sentTo + parties.to.join(u", "_s);
        }
        done["error"] = nullptr;
        done["sent_at"] = now().toStdString();
    } catch (const UnconfirmedSend &e) {
        failure = e.message();
        remaining = e.remaining();
        unconfirmed = true;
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
    if (failure && unconfirmed) {
        log(*failure);
        write.changes = unconfirmedChanges(*failure, remaining);
    } else if (failure) {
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
    // Taken before Mail is asked, so that no other Mac, nor this one after a crash, saves it again.
    const std::optional<Job> claimed = co_await claimDraft();
    if (!claimed)
        co_return false;
    const Job job = *claimed;
    const HeldJob held(this, job.id);
    // A write kept from an earlier save belongs to a claim that has ended (the job left
    // draft_requested and came back): this save replaces it.
    PendingWrites::remove(job.id);

    log(texts::savingToDrafts + job.draftSubject.value_or(QString()));
    std::optional<QString> failure;
    QStringList cc;
    try {
        const EmailParties parties = co_await checkedEmail(job);
        Job checked = job;
        checked.draftSubject = parties.subject;
        checked.draftBody = parties.body;
        co_await mail(u"draft"_s, checked, parties.sender, parties.to, parties.cc);
        cc = parties.cc;
    } catch (const std::exception &e) {
        failure = errorText(e);
    }

    PendingWrite write;
    write.jobId = job.id;
    write.match["status"] = "draft_requested";
    write.match["saving_by"] = job.savingBy ? json(job.savingBy->toStdString()) : json(nullptr);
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
