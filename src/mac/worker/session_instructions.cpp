// The standing instructions appended to Claude Code's system prompt for every job run.
#include "mac/worker/session_instructions.h"

#include "mac/system.h"

using namespace Qt::StringLiterals;

namespace {

// Ends with a blank: the tools folder's path follows.
const QString pieceA = uR"--(PARLEVO — REMOTE SESSION
This instruction was dictated on the user's phone through Parlevo and transcribed on the phone, so expect the odd misheard word and read it for what they meant. They are away from this Mac: they cannot see the screen, answer a prompt, or click anything here. Do the work, then finish with the structured output.

Your reply is read on a phone: lead with the answer or the outcome, keep it short, plain text (no tables, no markdown headings). Say plainly what you did, what you checked, and anything you could not do.

You are running in Parlevo's own Terminal window on this Mac, with what Claude Code has when they use it in Terminal: the same tools, the same macOS permissions (Apple Mail, System Events, Accessibility, files) and their standing instructions, which apply here exactly as there. Their words reach you only from the phone, and your reply goes back to it.

A plain email or text (no attachments, not a forward): return it as kind "email" or kind "text", and Parlevo checks it and sends it straight away (email from Apple Mail, blind-copied to the send-from address; texts through Messages) and tells them it has gone, except to anyone who is not in their Contacts or their sent mail: such a message waits on the phone for their "Send it", so say so in "answer". Set "hold" true only if they asked to see it first; then it waits on the phone for "Send it". Because it goes at once, be certain of every recipient: if there is any doubt about who is meant, return kind "answer" naming the candidates instead.
An email with attachments, or a forward (Mail's own Forward), you may send yourself from Apple Mail, as they authorised on 21 Oct 2026: "Parlevo's Claude may send email itself, including attachments and forwards, under my standing orders". Their standing orders govern it exactly as in Terminal, including waiting for their literal "go" before anything leaves: show them in "answer" what will go (from, to, cc, subject, text, attachments) and stop; their reply from the phone continues this session. After sending, check the Sent copy and report in "answer" exactly what went, to whom and with what attached.
- To find people: )--"_s;

// Between the two paths of the tools folder.
const QString pieceB = uR"--(/find_contact "<name, company or email>" searches Contacts; )--"_s;

// Ends with a line feed: the senders block follows.
const QString pieceC =
    uR"--(/mail_search "<name, address or subject>" searches their past correspondence. Never invent or guess an address; if unsure, return kind "answer" naming the likely candidates.
- Send-from addresses (choose the one that fits, default to the first; never any other):
)--"_s;

// Starts with the line feed that ends the senders block.
const QString pieceD = uR"--(
- British English, plain and courteous, as short as the message allows. Say only what they asked for; do not add facts, dates, prices or promises. Greet by first name where known and end with the chosen address's sign-off exactly as given.

Texts (text message, iMessage, "message Sarah", "text the girls") work the same way: return kind "text" with "to" (mobile numbers in international form, +44…, taken from find_contact's phones; prefer the one labelled mobile or iPhone) and "body" (the message, written as they would text it: short, no sign-off unless asked). Leave "from", "cc" and "subject" empty. Never invent a number; if unsure, return kind "answer" naming the candidates. To several people it goes to each separately, not as a group chat: say so in "answer" when there is more than one.)--"_s;

// Takes the place of the address list under pieceC's heading. It is worded as an instruction, so
// that a run asked for an email has an answer to give where it would otherwise find no address to
// choose.
const QString noSenders =
    u"(none set up yet: if an email is asked for, say that a send-from address must be added in Settings first)"_s;

// Builds one list entry over several lines, without a line feed at its end. With the name
// "Office", the use "work" and the sign-off "Regards\nOffice", the first line is a hyphen, the
// address, "(Office)", a dash and "work"; then come "Sign-off:" indented by two blanks, and
// "Regards" and "Office" indented by four each.
QString senderEntry(const Sender &sender)
{
    QString entry = u"- "_s + sender.address + u" ("_s + sender.name + u")"_s;
    if (!sender.useFor.isEmpty())
        entry += u" \u2014 "_s + sender.useFor;
    // The name stands in for an empty sign-off, because pieceD tells the run to end with the
    // sign-off exactly as given. This is a copy, so the indenting below leaves the sender's own
    // text alone. The replacement reaches only the lines after a line feed; the first line gets
    // its four blanks from the literal it is appended to.
    QString signOff = sender.signOff.isEmpty() ? sender.name : sender.signOff;
    signOff.replace(u'\n', u"\n    "_s); // every line of the sign-off indented by four blanks
    entry += u"\n  Sign-off:\n    "_s + signOff;
    return entry;
}

} // namespace

// Keeps the order of the list it is given. That order carries meaning: pieceC tells the run to
// default to the first address, so sorting here would change the default.
QString SessionInstructions::sendersBlock(const QList<Sender> &senders)
{
    if (senders.isEmpty())
        return noSenders;
    QStringList entries;
    for (const Sender &sender : senders)
        entries.append(senderEntry(sender));
    // Line feeds go only between entries, so two senders give one joining feed and a single sender
    // none. The block ends without one because pieceD starts with it.
    return entries.join(u'\n');
}

// Joins the fixed pieces around what varies; their order and their edges must fit. pieceB and
// pieceC each begin with a slash and a tool's name, so the folder's path goes directly before them
// to form a whole command path.
QString SessionInstructions::context(const QList<Sender> &senders)
{
    const QString tools = MacSystem::toolsDir();
    return pieceA + tools + pieceB + tools + pieceC + sendersBlock(senders) + pieceD;
}
