#pragma once

#include "core/errors.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <optional>

// A backend row that breaks the records' type rules: a required column missing, or a value of the
// wrong type.
class RowTypeError : public UserError
{
public:
    using UserError::UserError;
};

// One of Claude Code's own questions to the person, as kept in `ask.questions`.
struct AskQuestion {
    struct Option {
        QString label;
        QString description;
    };
    QString question;
    QString header;
    bool multiSelect = false;
    QList<Option> options;
};

// An open permission question, as kept in a job's `ask` column.
struct Ask {
    QString id;
    std::optional<QString> tool;
    std::optional<QString> what;
    std::optional<QString> detail;
    std::optional<QString> why;
    bool canAlways = false;
    QList<AskQuestion> questions; // Claude Code's own questions, with their options; none for a permission

    //! Reads the `ask` object: `id` as text whatever its JSON type, `can_always` and each question's
    //! `multi_select` true only when they are the JSON value true, absent texts of a question empty.
    //! Throws RowTypeError when it is not an object, a text member is not text, or `questions` (when
    //! present) is not a list of objects whose `options` are lists of objects.
    static Ask fromJson(const nlohmann::ordered_json &object);
};

// One row of the `jobs` table, read as a plain value.
struct Job {
    QString id;
    QDateTime createdAt; // local time
    QString transcript;
    QString status;
    std::optional<QString> kind;
    std::optional<QString> draftFrom;
    QStringList draftTo;
    QStringList draftCc;
    std::optional<QString> draftSubject;
    std::optional<QString> draftBody;
    std::optional<QString> answer;
    std::optional<QString> error;
    std::optional<QString> revises;
    std::optional<QString> follows;
    std::optional<QString> sessionId;
    std::optional<QString> progress;
    std::optional<Ask> ask;
    std::optional<QDateTime> sentAt; // local time
    std::optional<QString> claimedBy; // the Mac that claimed it, by its check-in name

    //! Builds a Job from a row. `id`, `created_at`, `transcript` and `status` must be text (and the
    //! date a date); list columns take each element's text form, null giving an empty list. Throws
    //! RowTypeError otherwise.
    static Job fromRow(const nlohmann::ordered_json &row);
};

// A send-from address (a row of `senders`).
struct Sender {
    QString id;
    QString address;
    QString name;
    QString useFor;
    QString signOff;
    int position = 0;

    //! Builds a Sender from a row; `id`, `address` and `name` must be text. Null `use_for`, `sign_off`
    //! and `position` take "" and 0. Throws RowTypeError otherwise.
    static Sender fromRow(const nlohmann::ordered_json &row);

    //! "Name <address>", the sender form Mail takes.
    QString display() const;

    bool operator==(const Sender &other) const = default;
};

Q_DECLARE_METATYPE(Sender)
Q_DECLARE_METATYPE(QList<Sender>)
