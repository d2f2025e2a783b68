#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Whether the person already knows everyone a fresh draft would go to, before it is sent without
// their look: Claude may have been steered by something it read (a web page, an email, a file) into
// writing to a stranger. Known means in Contacts, or, when Mail's index can be read, someone the
// person has sent mail to. Mail received does not count: whoever planted the request wrote to them.
//
// The lookups are exact and bounded in time; a lookup that fails or runs out of time finds nobody,
// so the draft waits on the phone rather than going.
namespace RecipientCheck {

//! What one lookup found: `read` is false when its source could not be read (no permission, no
//! index, a time-out); `found` holds the keys (see key()) of the recipients it found.
struct Found {
    bool read = false;
    QSet<QString> found;
};

//! The form a recipient is compared in: an address in lower case; a number as it stands (the draft
//! checks have normalised it: separators stripped, a UK mobile from 07 written +44).
QString key(const QString &recipient);

//! The JavaScript for Automation program that reads every email address and phone number in Contacts
//! in two bulk requests and prints, as a JSON array, which of `keys` it found. The keys are written
//! into the program as a literal, never handed to osascript as arguments.
QString contactsProgram(const QStringList &keys);

//! The read-only query of Mail's index for which of `addresses` (keys) the person has sent mail to:
//! recipients of messages that are not deleted in a Sent mailbox, one whose URL ends in "Sent",
//! "Sent Messages", "Sent Items" or "Sent Mail", in any letter case.
QString sentMailQuery(const QStringList &addresses);

//! Looks `recipients` up in Contacts through osascript, at most timing::recipientLookup.
QCoro::Task<Found> inContacts(QStringList recipients);
//! Looks the email addresses among `recipients` up in Mail's index through sqlite3, at most
//! timing::recipientLookup.
QCoro::Task<Found> inSentMail(QStringList recipients);

//! The sentence a draft to `recipients` is held with, or nothing when every one of them is known.
QCoro::Task<std::optional<QString>> holdReason(QStringList recipients);

//! The sentence for what the two lookups found, or nothing when they found everyone.
std::optional<QString> reasonFor(const QStringList &recipients, const Found &contacts, const Found &sentMail);

} // namespace RecipientCheck
