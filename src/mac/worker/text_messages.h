#pragma once

#include "core/errors.h"

#include <QString>
#include <QStringList>

#include <chrono>

// Sending a text through Messages: the errors a run over several recipients stops with, and the
// pure pieces of the delivery check (the Worker's text, textOne, serviceFor and outcome use them).

// A send that stopped part way: `message` is the sentence for the phone, `remaining` the recipients
// still owed the message.
class StoppedSend : public UserError
{
public:
    StoppedSend(const QString &message, QStringList remaining)
        : UserError(message)
        , m_remaining(std::move(remaining))
    { }
    const QStringList &remaining() const { return m_remaining; }

private:
    QStringList m_remaining;
};

// Raised when a recipient of a text could not be reached: the message says who got it, who did not
// and why; `remaining` runs from the one that failed to the end of the list.
class PartialSend : public StoppedSend
{
public:
    using StoppedSend::StoppedSend;
};

// Raised when a message may have gone but that could not be confirmed: a Mail or Messages script that
// outlasted its limit, or a text that a readable Messages database never showed as sent. Such a
// recipient is never owed the message again: sending it once more could send it twice. The message
// says who got it, whom it may have reached and who was never tried; `remaining` holds only those
// never tried, after the unconfirmed one.
class UnconfirmedSend : public StoppedSend
{
public:
    using StoppedSend::StoppedSend;
};

namespace TextMessages {

inline const QString iMessage = QStringLiteral("iMessage");
inline const QString sms = QStringLiteral("SMS");
inline const QString sent = QStringLiteral("sent");
inline const QString pending = QStringLiteral("pending");
// Messages took the text (osascript succeeded) and the database cannot be read to confirm it: it
// counts as sent.
inline const QString accepted = QStringLiteral("accepted");
// Why a text counts as unconfirmed when the checks end without a row that decides.
inline const QString notConfirmed = QStringLiteral("Messages took it but has not shown it as sent");
// Where the person looks to see whether an unconfirmed message went.
inline const QString checkMessages = QStringLiteral("Messages");
inline const QString checkSentMail = QStringLiteral("Sent in Apple Mail");

// How often the database is read for a confirmation, timing::deliveryPoll apart.
inline constexpr int deliveryChecks = 20;

//! The Messages database's form of `t`: whole nanoseconds since 2001-01-01 00:00:00 UTC, counted in
//! whole microseconds (the precision the clock is read with) times 1000, as decimal text.
QString appleTime(std::chrono::system_clock::time_point t);

//! The query that finds the newest message this Mac sent to `recipient` after `appleTime`.
QString latestMessageQuery(const QString &recipient, const QString &appleTime);
//! The query that counts `recipient`'s iMessage handles.
QString iMessageHandleQuery(const QString &recipient);

//! What one row of latestMessageQuery ("is_sent|is_delivered|error") says: "failed N" for a non-zero
//! error, "sent" when sent or delivered; empty text when it decides nothing (no row yet, or not
//! three fields).
QString decide(const QString &row);

//! Whether a number whose attempt on `service` ended in `outcome` is tried again as SMS: only after a
//! failure that Messages itself reported (a row with an error) or an iMessage that is not set up. An
//! unconfirmed iMessage may still arrive, and an SMS after it would be a second copy.
bool fallsBackToSms(const QString &service, const QString &outcome, const QString &recipient);

//! The sentence for a send that stopped at `unconfirmed`, which it may or may not have reached
//! (`why`), after `sentTo` got it and before `notTried` was tried; `where` is where to look.
QString unconfirmedMessage(const QStringList &sentTo,
    const QString &unconfirmed,
    const QString &why,
    const QString &where,
    const QStringList &notTried);

//! Why `recipient` could not be reached after its last attempt on `service` ended in `outcome`.
QString reason(const QString &service, const QString &outcome);

//! The sentence for the phone when `failed` could not be reached after `sentTo` got the text.
QString partialMessage(const QStringList &sentTo, const QString &failed, const QString &reason);

} // namespace TextMessages
