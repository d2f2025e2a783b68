#include "mac/worker/text_messages.h"

#include "core/coro.h"
#include "core/quoting.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/system_process.h"
#include "mac/worker/script_run.h"
#include "mac/worker/worker.h"
#include "mac/worker/worker_texts.h"

using namespace Qt::StringLiterals;

namespace TextMessages {

QString appleTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // 2001-01-01 00:00:00 UTC, where the Messages database starts counting.
    constexpr seconds appleEpoch{ 978307200 };
    const auto micros = duration_cast<microseconds>(t.time_since_epoch() - appleEpoch);
    return QString::number(static_cast<qint64>(micros.count()) * 1000);
}

QString latestMessageQuery(const QString &recipient, const QString &appleTime)
{
    return u"select m.is_sent, m.is_delivered, m.error from message m join handle h on h.ROWID = m.handle_id "
           u"where m.is_from_me = 1 and h.id = "_s
        + sqlLiteral(recipient) + u" and m.date > "_s + appleTime + u" order by m.date desc limit 1;"_s;
}

QString iMessageHandleQuery(const QString &recipient)
{
    return u"select count(*) from handle where id = "_s + sqlLiteral(recipient) + u" and service = 'iMessage';"_s;
}

QString decide(const QString &row)
{
    const QStringList fields = row.split(u'|');
    if (fields.size() != 3)
        return {};
    if (fields[2] != u"0"_s)
        return u"failed "_s + fields[2];
    if (fields[0] == u"1"_s || fields[1] == u"1"_s)
        return sent;
    return {};
}

QString reason(const QString &service, const QString &outcome)
{
    if (service == sms)
        return u"it could not go as a text message. On your iPhone, turn on Settings, Apps, Messages, Text Message "
               u"Forwarding, for this Mac"_s;
    return u"Messages could not send it ("_s + outcome + u")"_s;
}

bool fallsBackToSms(const QString &service, const QString &outcome, const QString &recipient)
{
    if (service != iMessage || recipient.contains(u'@'))
        return false;
    const bool reportedFailure = outcome.startsWith(u"failed "_s);
    const bool notSetUp =
        outcome.startsWith(u"failed: "_s) && outcome.contains(iMessage + u" is not set up in Messages on this Mac"_s);
    return reportedFailure || notSetUp;
}

QString unconfirmedMessage(const QStringList &sentTo,
    const QString &unconfirmed,
    const QString &why,
    const QString &where,
    const QStringList &notTried)
{
    QString message;
    if (!sentTo.isEmpty())
        message = u"Sent to "_s + sentTo.join(u", "_s) + u". "_s;
    message +=
        u"Not confirmed for "_s + unconfirmed + u": "_s + why + u". Check "_s + where + u" before sending it again."_s;
    if (!notTried.isEmpty())
        message += u" Not yet sent to "_s + notTried.join(u", "_s) + u"."_s;
    return message;
}

QString partialMessage(const QStringList &sentTo, const QString &failed, const QString &reason)
{
    QString message;
    if (!sentTo.isEmpty())
        message = u"Sent to "_s + sentTo.join(u", "_s) + u". "_s;
    return message + u"Not sent to "_s + failed + u": "_s + reason + u"."_s;
}

} // namespace TextMessages

using namespace TextMessages;

QString Worker::chatDb()
{
    return MacSystem::home() + u"/Library/Messages/chat.db"_s;
}

namespace {

// One read-only sqlite3 run over the Messages database: its trimmed output, or nothing when the run
// failed (no database, no Full Disk Access). No limit: sqlite3 does not wait on a locked database, it
// fails at once.
QCoro::Task<std::optional<QString>> readChatDb(QString query)
{
    // Read-only twice over: the flag, and the URI mode, so not even a journal is created.
    ProcessHandle process = newToolProcess();
    const QStringList arguments{ u"-readonly"_s, u"file:"_s + Worker::chatDb() + u"?mode=ro"_s, query };
    if (!co_await startProcess(process.get(), u"sqlite3"_s, arguments))
        co_return std::nullopt;
    co_await processFinished(process.get(), std::chrono::milliseconds(-1));
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        co_return std::nullopt;
    co_return QString::fromUtf8(process->readAllStandardOutput()).trimmed();
}

} // namespace

QCoro::Task<QString> Worker::sql(QString query)
{
    // A run that fails gives empty text, which every caller reads as "not known".
    const std::optional<QString> out = co_await readChatDb(query);
    co_return out.value_or(QString());
}

QCoro::Task<bool> Worker::chatDbReadable()
{
    const QString probe = u"select count(*) from message;"_s;
    const std::optional<QString> out = co_await readChatDb(probe);
    co_return out.has_value();
}

QCoro::Task<QString> Worker::serviceFor(QString recipient)
{
    const QString count = co_await sql(iMessageHandleQuery(recipient));
    co_return count == u"0"_s ? sms : iMessage;
}

QCoro::Task<QString> Worker::outcome(QString recipient, std::chrono::system_clock::time_point since)
{
    const QString query = latestMessageQuery(recipient, appleTime(since));
    for (int check = 0; check < deliveryChecks; ++check) {
        const QString decided = decide(co_await sql(query));
        if (!decided.isEmpty())
            co_return decided;
        co_await pause(timing::scaled(timing::deliveryPoll));
    }
    co_return pending;
}

QCoro::Task<QString> Worker::textOne(QString body, QString service, QString recipient, bool confirm)
{
    // Messages dates the row when it takes the message, which may be a moment before osascript
    // returns; two seconds of slack, and only rows after that count.
    const auto since = std::chrono::system_clock::now() - std::chrono::seconds(2);
    const QStringList arguments{ body, service, recipient };
    const ScriptResult run = co_await runScriptFile(MacSystem::messagesScript(), arguments, texts::messagesOverdue);
    if (!run.ok)
        co_return u"failed: "_s + run.out;
    if (!confirm)
        co_return accepted;
    co_return co_await outcome(recipient, since);
}

QCoro::Task<> Worker::text(Job job, QStringList recipients)
{
    const QString body = job.draftBody.value_or(QString());
    // Without Full Disk Access nothing can be confirmed: what Messages took counts as sent.
    const bool confirm = co_await chatDbReadable();
    QStringList sentTo;
    for (qsizetype i = 0; i < recipients.size(); ++i) {
        const QString recipient = recipients[i];
        const QStringList notTried = recipients.mid(i + 1);
        QString service = co_await serviceFor(recipient);
        QString result;
        try {
            result = co_await textOne(body, service, recipient, confirm);
            if (fallsBackToSms(service, result, recipient)) {
                // Messages said it failed: a plain text message may still reach the number.
                service = sms;
                result = co_await textOne(body, service, recipient, confirm);
            }
        } catch (const ScriptOverdue &e) {
            throw UnconfirmedSend(
                unconfirmedMessage(sentTo, recipient, e.message(), checkMessages, notTried), notTried);
        }
        if (result == pending)
            throw UnconfirmedSend(
                unconfirmedMessage(sentTo, recipient, notConfirmed, checkMessages, notTried), notTried);
        if (result != sent && result != accepted)
            throw PartialSend(partialMessage(sentTo, recipient, reason(service, result)), recipients.mid(i));
        sentTo.append(recipient);
    }
}
