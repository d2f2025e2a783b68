#pragma once

#include "core/errors.h"

#include <QString>
#include <QStringList>

#include <chrono>

// Sending a text through Messages: the error a run over several recipients stops with, and the
// pure pieces of the delivery check (the Worker's text, textOne, serviceFor and outcome use them).

// Raised when a recipient of a text could not be reached. `message` is the sentence for the phone
// (who got it, who did not and why); `remaining` the recipients still owed the message, from the
// one that failed to the end of the list.
class PartialSend : public UserError
{
public:
    PartialSend(const QString &message, QStringList remaining)
        : UserError(message)
        , m_remaining(std::move(remaining))
    { }
    const QStringList &remaining() const { return m_remaining; }

private:
    QStringList m_remaining;
};

namespace TextMessages {

inline const QString iMessage = QStringLiteral("iMessage");
inline const QString sms = QStringLiteral("SMS");
inline const QString sent = QStringLiteral("sent");
inline const QString pending = QStringLiteral("pending");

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

//! Why `recipient` could not be reached after its last attempt on `service` ended in `outcome`.
QString reason(const QString &service, const QString &outcome);

//! The sentence for the phone when `failed` could not be reached after `sentTo` got the text.
QString partialMessage(const QStringList &sentTo, const QString &failed, const QString &reason);

} // namespace TextMessages
