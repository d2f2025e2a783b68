#pragma once

#include "data/models.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

// What check() gives for an email that passed: the matching send-from address, the cleaned lists, and
// the subject and text with every line break a line feed.
struct EmailParties {
    Sender sender;
    QStringList to;
    QStringList cc;
    QString subject;
    QString body;
};

// The checks an email or a text passes before it is stored as a draft and again before it is sent
// or saved. Pure: they read only their arguments. A failure is a UserError whose text is the
// sentence for the phone.
class DraftChecks
{
public:
    DraftChecks() = delete;

    //! Checks an email. An absent value is passed as an empty text or list. Raises UserError with the
    //! first failure, in this order: a character that cannot be sent (from, to, cc, subject, text),
    //! sender (its name and address too), recipient, addresses (to, then cc), subject, text. The
    //! send-from address is dropped from cc (it is blind-copied anyway); to is kept as it is.
    static EmailParties check(const QList<Sender> &senders,
        const QString &from,
        const QStringList &to,
        const QStringList &cc,
        const QString &subject,
        const QString &body);

    //! Checks a text and gives its recipients normalised (separators stripped from numbers, a UK
    //! mobile number written from 07 turned to +44), each once: a repeat in any form is dropped, the
    //! first kept in its place (addresses compared without letter case). Raises UserError: characters that cannot be sent
    //! (recipients, then the message), recipients, then the message. The message to send is
    //! lineFeeds() of the body.
    static QStringList checkText(const QStringList &to, const QString &body);

    //! A value of Claude's output or of a row as text: a string as it is, null as empty text, any
    //! other value in its JSON form (so the number 447700900123 gives "447700900123").
    static QString jsonText(const nlohmann::ordered_json &value);
    //! A list of Claude's output or of a row: null gives an empty list, each element its text form.
    //! A lone value that is not a list counts as a list of that one value.
    static QStringList jsonTextList(const nlohmann::ordered_json &value);

    //! A list as a JSON array of strings, the form the job's list columns are written in.
    static nlohmann::ordered_json jsonArray(const QStringList &list);

    //! `text` with each carriage return, alone or before a line feed, made one line feed.
    static QString lineFeeds(const QString &text);

    //! `text` without the white space (as ECMAScript counts it) at either end.
    static QString trimmed(const QString &text);
};
