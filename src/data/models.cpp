/*
 * Turns backend JSON into plain records and checks types on the way. The record readers fetch
 * columns through small helpers that share one lookup and differ in whether a column may be
 * absent. The first broken rule throws RowTypeError, so no half-filled record gets out. A job's
 * open question is read as part of the job, which means a malformed question rejects the whole
 * job. The messages name the record or column at fault because their text is meant for the user.
 */
#include "data/models.h"

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

QString name(const char *column)
{
    return QString::fromUtf8(column);
}

// Gives a pointer into `row`, valid only as long as the row is. An absent column gives nullptr,
// but a JSON null gives a pointer to that null, so callers that allow both test for both.
const json *member(const json &row, const char *column)
{
    if (!row.is_object())
        throw RowTypeError(u"The backend sent a row that is not an object."_s);
    // The lookup comes after contains() because operator[] on a const object must not be given a
    // missing key.
    return row.contains(column) ? &row[column] : nullptr;
}

QString requiredText(const json &row, const char *column, const char *record)
{
    const json *v = member(row, column);
    // JSON null fails this test just like a missing column, while an empty text passes.
    if (!v || !v->is_string())
        throw RowTypeError(u"The backend sent a %1 whose %2 is not text."_s.arg(name(record), name(column)));
    return QString::fromStdString(v->get<std::string>());
}

std::optional<QString> optionalText(const json &row, const char *column, const char *record)
{
    const json *v = member(row, column);
    // Absent and null mean the same to callers. Any other type is refused below rather than
    // converted, so a number in a text column is an error.
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string())
        throw RowTypeError(u"The backend sent a %1 whose %2 is not text."_s.arg(name(record), name(column)));
    return QString::fromStdString(v->get<std::string>());
}

// A JSON value's text form: a text as it is, anything else as JSON writes it (a number's decimal text).
QString textForm(const json &v)
{
    // dump() would put quotes and escapes around a text, so texts are taken directly; 42 becomes
    // "42".
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

QStringList list(const json &row, const char *column)
{
    const json *v = member(row, column);
    if (!v || v->is_null())
        return {};
    if (!v->is_array())
        throw RowTypeError(u"The backend sent a job whose %1 is not a list."_s.arg(name(column)));
    QStringList out;
    // Elements are converted, not checked: [1, "a", null] gives "1", "a" and "null".
    for (const auto &e : *v)
        out << textForm(e);
    return out;
}

QDateTime localTime(const QString &text, const char *column)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        throw RowTypeError(u"The backend sent a job whose %1 is not a date."_s.arg(name(column)));
    // The same instant on this Mac's clock: 12:00 with offset +00:00 becomes 13:00 where local
    // time is UTC+1.
    return t.toLocalTime();
}

} // namespace

Ask Ask::fromJson(const json &object)
{
    if (!object.is_object())
        throw RowTypeError(u"The backend sent a question that is not an object."_s);
    Ask a;
    // A missing id ends up the same as a JSON null one, whose text form is also "null".
    a.id = object.contains("id") ? textForm(object["id"]) : u"null"_s;
    a.tool = optionalText(object, "tool", "question");
    a.what = optionalText(object, "what", "question");
    a.detail = optionalText(object, "detail", "question");
    a.why = optionalText(object, "why", "question");
    // The type is tested before get<bool>(), which throws on anything that is not a boolean. The
    // text "true" or the number 1 therefore counts as false.
    a.canAlways =
        object.contains("can_always") && object["can_always"].is_boolean() && object["can_always"].get<bool>();
    const json *questions = member(object, "questions");
    // An ordinary permission question ends here, with an empty list of questions.
    if (!questions || questions->is_null())
        return a;
    if (!questions->is_array())
        throw RowTypeError(u"The backend sent a question whose questions are not a list."_s);
    for (const json &q : *questions) {
        // Checked for each entry before its options are read, so the loop below can index them
        // without a further test.
        if (!q.is_object() || !q.contains("options") || !q["options"].is_array())
            throw RowTypeError(u"The backend sent a question whose questions are not each a list of options."_s);
        AskQuestion asked;
        asked.question = optionalText(q, "question", "question").value_or(QString());
        asked.header = optionalText(q, "header", "question").value_or(QString());
        // Compares JSON values, so a number 1 or a text "true" does not match.
        asked.multiSelect = q.contains("multi_select") && q["multi_select"] == true;
        for (const json &o : q["options"]) {
            if (!o.is_object())
                throw RowTypeError(u"The backend sent a question whose options are not objects."_s);
            // An option without texts is still added, which keeps positions equal to those in the
            // backend's list.
            asked.options.append({ optionalText(o, "label", "question").value_or(QString()),
                optionalText(o, "description", "question").value_or(QString()) });
        }
        a.questions.append(asked);
    }
    return a;
}

Job Job::fromRow(const json &row)
{
    Job j;
    j.id = requiredText(row, "id", "job");
    // Two checks in turn: the column must be text, then that text must parse as a date.
    j.createdAt = localTime(requiredText(row, "created_at", "job"), "created_at");
    j.transcript = requiredText(row, "transcript", "job");
    // Any text is accepted, so code that switches on the status must cope with values it does not
    // know.
    j.status = requiredText(row, "status", "job");
    j.kind = optionalText(row, "kind", "job");
    j.draftFrom = optionalText(row, "draft_from", "job");
    j.draftTo = list(row, "draft_to");
    j.draftCc = list(row, "draft_cc");
    j.draftSubject = optionalText(row, "draft_subject", "job");
    j.draftBody = optionalText(row, "draft_body", "job");
    j.answer = optionalText(row, "answer", "job");
    j.error = optionalText(row, "error", "job");
    j.revises = optionalText(row, "revises", "job");
    j.follows = optionalText(row, "follows", "job");
    j.sessionId = optionalText(row, "session_id", "job");
    j.progress = optionalText(row, "progress", "job");
    if (const json *ask = member(row, "ask"); ask && !ask->is_null()) {
        // Checked here as well as in Ask::fromJson() so that the message speaks of the job's ask.
        if (!ask->is_object())
            throw RowTypeError(u"The backend sent a job whose ask is not an object."_s);
        j.ask = Ask::fromJson(*ask);
    }
    // Null leaves sentAt unset, but a text that is present must be a valid date, or the whole row
    // is refused.
    if (const auto sent = optionalText(row, "sent_at", "job"))
        j.sentAt = localTime(*sent, "sent_at");
    j.claimedBy = optionalText(row, "claimed_by", "job");
    return j;
}

Sender Sender::fromRow(const json &row)
{
    Sender s;
    s.id = requiredText(row, "id", "send-from address");
    s.address = requiredText(row, "address", "send-from address");
    s.name = requiredText(row, "name", "send-from address");
    s.useFor = optionalText(row, "use_for", "send-from address").value_or(QString());
    s.signOff = optionalText(row, "sign_off", "send-from address").value_or(QString());
    // When the column is absent or null, the struct's default of 0 stands.
    if (const json *p = member(row, "position"); p && !p->is_null()) {
        // Accepts 2 but refuses 2.0 and "2", since JSON keeps whole numbers, decimals and texts
        // apart.
        if (!p->is_number_integer())
            throw RowTypeError(u"The backend sent a send-from address whose position is not a whole number."_s);
        s.position = static_cast<int>(p->get<qint64>());
    }
    return s;
}

QString Sender::display() const
{
    return name + u" <"_s + address + u'>';
}
