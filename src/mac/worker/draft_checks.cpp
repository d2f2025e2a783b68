#include "mac/worker/draft_checks.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// ECMAScript's \s, spelled out: QRegularExpression's own \s is a different set with and without
// Unicode properties. The vertical tab is \x{0b}, since \v in these patterns means every vertical
// space, U+0085 included. Patterns end in \z, because their $ would also accept a final line feed.
#define JS_SPACE                                                                                                       \
    u"\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}"

const QRegularExpression &emailPattern()
{
    static const QRegularExpression pattern(
        u"^[^" JS_SPACE u"@<>,;\"]+@[^" JS_SPACE u"@<>,;\"]+\\.[^" JS_SPACE u"@<>,;\"]+\\z"_s);
    return pattern;
}

const QRegularExpression &phonePattern()
{
    static const QRegularExpression pattern(u"^\\+?[0-9]{7,15}\\z"_s);
    return pattern;
}

const QRegularExpression &numberSeparators()
{
    static const QRegularExpression pattern(u"[" JS_SPACE u"().-]"_s);
    return pattern;
}

const QRegularExpression &edgeSpace()
{
    static const QRegularExpression pattern(u"^[" JS_SPACE u"]+|[" JS_SPACE u"]+\\z"_s);
    return pattern;
}

#undef JS_SPACE

bool isEmail(const QString &text)
{
    return emailPattern().match(text).hasMatch();
}

bool isPhone(const QString &text)
{
    return phonePattern().match(text).hasMatch();
}

// Trimmed, blanks dropped; order and duplicates kept.
QStringList cleaned(const QStringList &list)
{
    QStringList out;
    for (const QString &item : list) {
        const QString text = DraftChecks::trimmed(item);
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

// NUL, the other C0 controls but tab and line feed, and DEL never reach Mail or Messages: osascript
// takes its arguments as C strings, which end at a NUL, so the rest of the text would be lost while
// the job says it went whole. `field` names where the character is, for the sentence.
void refuseUnsendable(const QString &text, const QString &field)
{
    for (const QChar c : DraftChecks::lineFeeds(text)) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n') || u == 0x7f)
            throw UserError(field + u" has a character that cannot be sent (U+"_s
                + QString::number(u, 16).toUpper().rightJustified(4, u'0') + u")"_s);
    }
}

} // namespace

QString DraftChecks::lineFeeds(const QString &text)
{
    QString out = text;
    out.replace(u"\r\n"_s, u"\n"_s);
    out.replace(u'\r', u'\n');
    return out;
}

QString DraftChecks::trimmed(const QString &text)
{
    QString out = text;
    out.remove(edgeSpace());
    return out;
}

EmailParties DraftChecks::check(const QList<Sender> &senders,
    const QString &from,
    const QStringList &to,
    const QStringList &cc,
    const QString &subject,
    const QString &body)
{
    refuseUnsendable(from, u"The send-from address"_s);
    for (const QString &address : to)
        refuseUnsendable(address, u"An address in To"_s);
    for (const QString &address : cc)
        refuseUnsendable(address, u"An address in Cc"_s);
    refuseUnsendable(subject, u"The subject"_s);
    refuseUnsendable(body, u"The text"_s);

    // `from` is compared as given: a trailing blank matches no sender.
    const QString wanted = from.toLower();
    const Sender *sender = nullptr;
    for (const Sender &candidate : senders) {
        if (candidate.address.toLower() == wanted) {
            sender = &candidate;
            break;
        }
    }
    if (!sender)
        throw UserError(u"Not one of your send-from addresses: "_s + (from.isEmpty() ? u"(none)"_s : from));
    // Mail gets the sender as "name <address>", from the stored send-from address.
    refuseUnsendable(sender->name + sender->address, u"The send-from address"_s);

    const QStringList toList = cleaned(to);
    QStringList ccList = cleaned(cc);
    if (toList.isEmpty())
        throw UserError(u"The draft has no recipient"_s);
    const QStringList addresses = toList + ccList; // to first, then cc
    for (const QString &address : addresses) {
        if (!isEmail(address))
            throw UserError(u"Not an email address: "_s + address);
    }
    if (trimmed(subject).isEmpty())
        throw UserError(u"The draft has no subject"_s);
    if (trimmed(body).isEmpty())
        throw UserError(u"The draft has no text"_s);

    const QString own = sender->address.toLower();
    ccList.removeIf([&own](const QString &address) {
        return address.toLower() == own;
    });
    return EmailParties{ *sender, toList, ccList, lineFeeds(subject), lineFeeds(body) };
}

QStringList DraftChecks::checkText(const QStringList &to, const QString &body)
{
    for (const QString &item : to)
        refuseUnsendable(item, u"A recipient"_s);
    refuseUnsendable(body, u"The message"_s);

    // One person is texted once however often, and in whatever form, they are named: repeats go after
    // normalising (addresses compared without letter case), the first kept where it stood.
    QStringList recipients;
    QSet<QString> seen;
    for (const QString &item : to) {
        QString entry = trimmed(item);
        if (entry.isEmpty())
            continue;
        if (!entry.contains(u'@')) {
            entry.remove(numberSeparators());
            if (entry.startsWith(u"07"_s))
                entry = u"+44"_s + entry.mid(1);
        }
        const QString same = entry.contains(u'@') ? entry.toLower() : entry;
        if (seen.contains(same))
            continue;
        seen.insert(same);
        recipients.append(entry);
    }
    if (recipients.isEmpty())
        throw UserError(u"The text has no recipient"_s);
    for (const QString &entry : recipients) {
        if (!isPhone(entry) && !isEmail(entry))
            throw UserError(u"Not a phone number or iMessage address: "_s + entry);
    }
    if (trimmed(body).isEmpty())
        throw UserError(u"The text has no message"_s);
    return recipients;
}

QString DraftChecks::jsonText(const nlohmann::ordered_json &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QStringList DraftChecks::jsonTextList(const nlohmann::ordered_json &value)
{
    QStringList out;
    if (value.is_null())
        return out;
    if (!value.is_array()) {
        out.append(jsonText(value));
        return out;
    }
    for (const auto &element : value)
        out.append(jsonText(element));
    return out;
}

nlohmann::ordered_json DraftChecks::jsonArray(const QStringList &list)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const QString &item : list)
        out.push_back(item.toStdString());
    return out;
}
