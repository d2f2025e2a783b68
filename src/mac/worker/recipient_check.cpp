#include "mac/worker/recipient_check.h"

#include "core/coro.h"
#include "core/quoting.h"
#include "core/timing.h"
#include "mac/system.h"
#include "mac/system_process.h"

#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;

namespace RecipientCheck {

namespace {

    QString listed(const QStringList &recipients)
    {
        return recipients.join(u", "_s);
    }

} // namespace

QString key(const QString &recipient)
{
    // Recipients come here as the draft checks left them: numbers already normalised.
    return recipient.contains(u'@') ? recipient.toLower() : recipient;
}

QString contactsProgram(const QStringList &keys)
{
    // Two bulk reads (every person's addresses, every person's numbers) rather than a request per
    // person; the comparison is exact, after the normalisation the app's checks use. The recipients
    // travel inside the program: osascript would read an argument that starts with "-e" as one more
    // line of it, and a recipient could then rewrite the lookup.
    return u"function run() {\n    const recipients = "_s + MacSystem::jsLiteral(keys) + uR"(;
    const key = function (value) {
        let t = String(value).trim();
        if (t.indexOf('@') >= 0) return t.toLowerCase();
        t = t.replace(/[\s().-]/g, '');
        if (t.startsWith('07')) t = '+44' + t.slice(1);
        return t;
    };
    const wanted = {};
    recipients.forEach(function (r) { wanted[key(r)] = true; });
    const people = Application('Contacts').people;
    const found = {};
    [people.emails.value(), people.phones.value()].forEach(function (lists) {
        (lists || []).forEach(function (values) {
            (values || []).forEach(function (v) {
                if (v === null || v === undefined) return;
                const k = key(v);
                if (wanted[k]) found[k] = true;
            });
        });
    });
    return JSON.stringify(Object.keys(found));
})"_s;
}

QString sentMailQuery(const QStringList &addresses)
{
    QStringList literals;
    for (const QString &address : addresses)
        literals << sqlLiteral(address);
    // The mailbox's name is the last part of its URL, percent-encoded: rtrim() strips the characters
    // after the last "/". Mail escapes the blank in these names; a name escaped in any other way, or
    // named in another language, is not taken for Sent, and its recipients are not vouched for.
    return u"select distinct lower(a.address) from recipients r join addresses a on a.ROWID = r.address "
           u"join messages m on m.ROWID = r.message join mailboxes b on b.ROWID = m.mailbox "
           u"where m.deleted = 0 "
           u"and lower(replace(substr(b.url, length(rtrim(b.url, replace(b.url, '/', ''))) + 1), '%20', ' ')) "
           u"in ('sent', 'sent messages', 'sent items', 'sent mail') "
           u"and lower(a.address) in ("_s
        + literals.join(u", "_s) + u");"_s;
}

QCoro::Task<Found> inContacts(QStringList recipients)
{
    Found out;
    QStringList keys;
    for (const QString &recipient : recipients)
        keys << key(recipient);
    const QString program = contactsProgram(keys);
    const ScriptResult run = co_await MacSystem::jxa(program, timing::scaled(timing::recipientLookup));
    if (!run.ok)
        co_return out;
    const auto found = nlohmann::ordered_json::parse(run.out.toStdString(), nullptr, false);
    if (!found.is_array())
        co_return out;
    out.read = true;
    for (const auto &item : found)
        if (item.is_string())
            out.found.insert(QString::fromStdString(item.get<std::string>()));
    co_return out;
}

QCoro::Task<Found> inSentMail(QStringList recipients)
{
    Found out;
    QStringList addresses;
    for (const QString &recipient : recipients) {
        // Phone numbers are passed over, so a number can become known through Contacts only.
        if (recipient.contains(u'@'))
            addresses << key(recipient);
    }
    ProcessHandle process = newToolProcess();
    // With no addresses to look up, a trivial statement still runs, so that the read flag reflects
    // whether sqlite3 succeeded; its output is not used.
    const QStringList arguments{ u"-readonly"_s,
        u"file:"_s + MacSystem::mailIndex() + u"?mode=ro"_s,
        addresses.isEmpty() ? u"select 1;"_s : sentMailQuery(addresses) };
    if (!co_await startProcess(process.get(), u"sqlite3"_s, arguments))
        co_return out;
    if (!co_await processFinished(process.get(), timing::scaled(timing::recipientLookup))) {
        // Read-only: nothing is lost by stopping it.
        process->kill();
        // Ownership of the process moves away here, so it must not be touched afterwards.
        leaveRunning(std::move(process));
        co_return out;
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        co_return out;
    out.read = true;
    if (addresses.isEmpty())
        co_return out;
    const QString output = QString::fromUtf8(process->readAllStandardOutput());
    // sqlite3 prints one address a line, already in lower case, which is the form key() gives and
    // reasonFor searches for.
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts))
        out.found.insert(line.trimmed());
    co_return out;
}

std::optional<QString> reasonFor(const QStringList &recipients, const Found &contacts, const Found &sentMail)
{
    QStringList unknown;
    for (const QString &recipient : recipients) {
        const QString k = key(recipient);
        // One source is enough to be known. The last test keeps a recipient given twice from being
        // named twice; it compares the text as written, so spellings that differ in case are both
        // listed.
        if (!contacts.found.contains(k) && !sentMail.found.contains(k) && !unknown.contains(recipient))
            unknown << recipient;
    }
    if (unknown.isEmpty())
        return std::nullopt;
    // The read flags matter only once somebody is unknown: if Contacts failed but sent mail
    // accounts for everyone, the draft is not held.
    if (!contacts.read && !sentMail.read)
        return u"Held for you to check: Parlevo could not read your Contacts or your sent mail, so it cannot tell "
               u"whether you know "_s
            + listed(unknown) + u"."_s;
    if (!contacts.read)
        return u"Held for you to check: Parlevo could not read your Contacts to look up "_s + listed(unknown) + u"."_s;
    return u"Held for you to check: "_s + listed(unknown) + u" is not in your Contacts or your sent mail."_s;
}

QCoro::Task<std::optional<QString>> holdReason(QStringList recipients)
{
    const Found contacts = co_await inContacts(recipients);
    QStringList rest;
    for (const QString &recipient : recipients) {
        if (!contacts.found.contains(key(recipient)))
            rest << recipient;
    }
    // When Contacts knew everyone, this stays at its default, unread and empty. That does no harm,
    // because reasonFor then finds nobody unknown and returns before looking at the flags.
    Found sentMail;
    if (!rest.isEmpty())
        sentMail = co_await inSentMail(rest);
    co_return reasonFor(recipients, contacts, sentMail);
}

} // namespace RecipientCheck
