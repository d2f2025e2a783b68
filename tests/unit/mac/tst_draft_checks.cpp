/*
 * Pins down which email and text drafts DraftChecks accepts and which error sentence a refused
 * draft gets. Two helpers run a draft through the checks and flatten the result or the UserError
 * into one string, so a table row needs just one expected text to prove both the outcome and which
 * failure wins when several apply. The email rows share a fixed list of senders. What that string
 * leaves out, such as line break conversion and the reading of JSON values, is compared directly
 * in the last two tests.
 */
#include "core/errors.h"
#include "mac/worker/draft_checks.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

// A draft check's outcome as one comparable text: "ok: <result>" or "error: <sentence>".
namespace {

// The address is what from is matched against, and the id is what an ok row shows. The third
// sender has a clean address but a control character (U+0007) in the name, so a draft can fail on
// stored data although everything typed into it is fine.
QList<Sender> senders()
{
    return {
        Sender{ u"s1"_s, u"Sam.Taylor@example.co.uk"_s, u"Sam Taylor"_s, {}, {}, 2 },
        Sender{ u"s2"_s, u"help@example.com"_s, u"Example Help"_s, {}, {}, 1 },
        Sender{ u"s3"_s, u"odd@example.com"_s, u"Odd\u0007Name"_s, {}, {}, 0 },
    };
}

// The ok text holds the sender's id and both recipient lists but not the subject or body, so a row
// here cannot notice a change to those two. With an empty cc the text ends in "cc " and a blank,
// which the expected strings must repeat.
QString emailOutcome(
    const QString &from, const QStringList &to, const QStringList &cc, const QString &subject, const QString &body)
{
    // Only UserError is turned into text. Any other exception leaves the helper, so it cannot pass
    // for an expected refusal.
    try {
        const EmailParties parties = DraftChecks::check(senders(), from, to, cc, subject, body);
        return u"ok: "_s + parties.sender.id + u" to "_s + parties.to.join(u'|') + u" cc "_s + parties.cc.join(u'|');
    } catch (const UserError &e) {
        return u"error: "_s + e.message();
    }
}

// checkText returns the recipients after normalising, so an ok row shows the numbers in their
// rewritten form, not as they were typed.
QString textOutcome(const QStringList &to, const QString &body)
{
    try {
        return u"ok: "_s + DraftChecks::checkText(to, body).join(u'|');
    } catch (const UserError &e) {
        return u"error: "_s + e.message();
    }
}

} // namespace

// Qt Test runs the private slots in the order declared and takes a slot ending in _data as the row
// source for the slot of the same name without that ending. Renaming one of a pair means renaming
// the other.
class TestDraftChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emailCheck_data();
    void emailCheck();
    void textCheck_data();
    void textCheck();
    void lineBreaksBecomeLineFeeds();
    void jsonValuesAreTakenByTheirTextForm();
};

// Each row must stream its values in the order and with the exact types of the columns, which is
// why an empty list is written QStringList() and an empty text QString().
void TestDraftChecks::emailCheck_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QStringList>("cc");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    const QStringList jo{ u"jo@example.org"_s };
    const QString s = u"Lunch"_s;
    const QString b = u"Hi Jo"_s;

    QTest::newRow("a good email passes unchanged")
        << u"help@example.com"_s << jo << QStringList{ u"priya@example.com"_s } << s << b
        << u"ok: s2 to jo@example.org cc priya@example.com"_s;
    QTest::newRow("from in other letter case matches the first such sender")
        << u"SAM.TAYLOR@EXAMPLE.CO.UK"_s << jo << QStringList() << s << b << u"ok: s1 to jo@example.org cc "_s;
    // Unlike the recipients, from is not trimmed before the lookup, and the sentence quotes it
    // with its blank.
    QTest::newRow("from with a trailing blank matches no sender")
        << u"help@example.com "_s << jo << QStringList() << s << b
        << u"error: Not one of your send-from addresses: help@example.com "_s;
    QTest::newRow("empty from names none")
        << QString() << jo << QStringList() << s << b << u"error: Not one of your send-from addresses: (none)"_s;
    // Everything else in this draft is empty too, so the row fails if the recipient, subject or
    // text check ever moves ahead of the sender lookup.
    QTest::newRow("unknown sender comes before every other failure")
        << u"me@elsewhere.com"_s << QStringList() << QStringList() << QString() << QString()
        << u"error: Not one of your send-from addresses: me@elsewhere.com"_s;
    QTest::newRow("only blank recipients count as none")
        << u"help@example.com"_s << QStringList{ u"  "_s, u""_s, u"\u3000\t"_s } << QStringList() << s << b
        << u"error: The draft has no recipient"_s;
    QTest::newRow("recipients trimmed, blanks dropped, order and duplicates kept")
        << u"help@example.com"_s << QStringList{ u" b@x.io"_s, u""_s, u"a@x.io\u00a0"_s, u"\ufeffb@x.io"_s }
        << QStringList{ u" "_s } << s << b << u"ok: s2 to b@x.io|a@x.io|b@x.io cc "_s;
    QTest::newRow("no full stop after the @")
        << u"help@example.com"_s << QStringList{ u"jo@localhost"_s } << QStringList() << s << b
        << u"error: Not an email address: jo@localhost"_s;
    QTest::newRow("display name with angle brackets")
        << u"help@example.com"_s << QStringList{ u"Jo <jo@example.org>"_s } << QStringList() << s << b
        << u"error: Not an email address: Jo <jo@example.org>"_s;
    QTest::newRow("Unicode white space inside an address")
        << u"help@example.com"_s << QStringList{ u"jo\u2009smith@example.org"_s } << QStringList() << s << b
        << u"error: Not an email address: jo\u2009smith@example.org"_s;
    QTest::newRow("a zero-width space is not white space")
        << u"help@example.com"_s << QStringList{ u"jo\u200bsmith@example.org"_s } << QStringList() << s << b
        << u"ok: s2 to jo\u200bsmith@example.org cc "_s;
    // QChar::isSpace() does count U+0085 as a space, so a check built on it alone would refuse
    // this address.
    QTest::newRow("next line U+0085 is not white space either")
        << u"help@example.com"_s << QStringList{ u"jo\u0085smith@example.org"_s } << QStringList() << s << b
        << u"ok: s2 to jo\u0085smith@example.org cc "_s;
    QTest::newRow("a quote, a comma or a semicolon breaks an address")
        << u"help@example.com"_s << QStringList{ u"jo@example.org;ann@example.org"_s } << QStringList() << s << b
        << u"error: Not an email address: jo@example.org;ann@example.org"_s;
    QTest::newRow("two @ signs") << u"help@example.com"_s << QStringList{ u"jo@@example.org"_s } << QStringList() << s
                                 << b << u"error: Not an email address: jo@@example.org"_s;
    QTest::newRow("bad cc reported before an empty subject")
        << u"help@example.com"_s << jo << QStringList{ u"not-an-address"_s } << QString() << QString()
        << u"error: Not an email address: not-an-address"_s;
    QTest::newRow("bad to reported before bad cc")
        << u"help@example.com"_s << QStringList{ u"a@b.c"_s, u"x@y"_s } << QStringList{ u"z"_s } << s << b
        << u"error: Not an email address: x@y"_s;
    QTest::newRow("blank subject") << u"help@example.com"_s << jo << QStringList() << u" \n "_s << b
                                   << u"error: The draft has no subject"_s;
    QTest::newRow("blank subject before blank body") << u"help@example.com"_s << jo << QStringList() << QString()
                                                     << QString() << u"error: The draft has no subject"_s;
    QTest::newRow("body of only Unicode spaces")
        << u"help@example.com"_s << jo << QStringList() << s << u"\u2003\u2028"_s << u"error: The draft has no text"_s;
    // Text that osascript would cut short or garble never passes; the sentence names the field.
    const QString nul = QString(QChar(u'\0'));
    // The NUL is added as a one-character QString, which keeps its length of one; the text is
    // therefore five characters long and does not end after "Hi".
    QTest::newRow("a NUL in the text") << u"help@example.com"_s << jo << QStringList() << s << u"Hi"_s + nul + u"Jo"_s
                                       << u"error: The text has a character that cannot be sent (U+0000)"_s;
    // This address matches no sender either, so the row shows that from is searched for control
    // characters before it is looked up.
    QTest::newRow("a control character in from comes before every other failure")
        << u"help@example.com\u0001"_s << QStringList() << QStringList() << QString() << QString()
        << u"error: The send-from address has a character that cannot be sent (U+0001)"_s;
    QTest::newRow("an escape in an address in To")
        << u"help@example.com"_s << QStringList{ u"jo@example.org\u001b[0m"_s } << QStringList() << s << b
        << u"error: An address in To has a character that cannot be sent (U+001B)"_s;
    QTest::newRow("a DEL in an address in Cc")
        << u"help@example.com"_s << jo << QStringList{ u"ann\u007f@example.org"_s } << s << b
        << u"error: An address in Cc has a character that cannot be sent (U+007F)"_s;
    QTest::newRow("a vertical tab in the subject")
        << u"help@example.com"_s << jo << QStringList() << u"Lu\u000bnch"_s << b
        << u"error: The subject has a character that cannot be sent (U+000B)"_s;
    // The name is known only once the lookup has found the sender, so this check has to follow it.
    // The sentence still speaks of the send-from address, since that is the field the user can
    // change.
    QTest::newRow("a control character in the stored sender's name")
        << u"odd@example.com"_s << jo << QStringList() << s << b
        << u"error: The send-from address has a character that cannot be sent (U+0007)"_s;
    QTest::newRow("tabs, line feeds and carriage returns pass")
        << u"help@example.com"_s << jo << QStringList() << u"Lunch\r\n"_s << u"Hi\tJo\r\nBye\r"_s
        << u"ok: s2 to jo@example.org cc "_s;
    // Only cc is filtered against the sender, ignoring letter case; a sender who is named in to
    // still gets the email.
    QTest::newRow("sender's address in cc is dropped in any case, kept in to")
        << u"help@example.com"_s << QStringList{ u"help@example.com"_s, u"jo@example.org"_s }
        << QStringList{ u"HELP@EXAMPLE.COM"_s, u"ann@example.org"_s } << s << b
        << u"ok: s2 to help@example.com|jo@example.org cc ann@example.org"_s;
}

void TestDraftChecks::emailCheck()
{
    // QFETCH finds a column by the variable's name and needs the same type, so these declarations
    // must follow any change to addColumn.
    QFETCH(QString, from);
    QFETCH(QStringList, to);
    QFETCH(QStringList, cc);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    QCOMPARE(emailOutcome(from, to, cc, subject, body), expected);
}

void TestDraftChecks::textCheck_data()
{
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    const QString b = u"On my way"_s;
    // Blanks, brackets, hyphens and full stops go first, then a leading 07 becomes +447: "(07700)
    // 900-456" turns into 07700900456 and then +447700900456.
    QTest::newRow("UK mobile from 07 with separators becomes +44")
        << QStringList{ u"07700 900123"_s, u"(07700) 900-456"_s, u"07700.900.789"_s } << b
        << u"ok: +447700900123|+447700900456|+447700900789"_s;
    QTest::newRow("+44 with spaces loses the spaces")
        << QStringList{ u"+44 7700 900123"_s } << b << u"ok: +447700900123"_s;
    QTest::newRow("44 without a plus is left alone and passes")
        << QStringList{ u"447700900123"_s } << b << u"ok: 447700900123"_s;
    QTest::newRow("Unicode spaces between digits are stripped")
        << QStringList{ u"07700\u00a0900\u202f123"_s } << b << u"ok: +447700900123"_s;
    QTest::newRow("an iMessage address passes unstripped")
        << QStringList{ u" jo.smith@example.org "_s } << b << u"ok: jo.smith@example.org"_s;
    QTest::newRow("an address with a space inside keeps it and fails")
        << QStringList{ u"jo smith@example.org"_s } << b
        << u"error: Not a phone number or iMessage address: jo smith@example.org"_s;
    QTest::newRow("six digits fail") << QStringList{ u"123456"_s } << b
                                     << u"error: Not a phone number or iMessage address: 123456"_s;
    QTest::newRow("seven digits pass") << QStringList{ u"1234567"_s } << b << u"ok: 1234567"_s;
    // The plus does not count towards the length: 7 to 15 digits are accepted, with 6 and 16
    // refused in the neighbouring rows.
    QTest::newRow("plus and fifteen digits pass")
        << QStringList{ u"+123456789012345"_s } << b << u"ok: +123456789012345"_s;
    QTest::newRow("sixteen digits fail") << QStringList{ u"1234567890123456"_s } << b
                                         << u"error: Not a phone number or iMessage address: 1234567890123456"_s;
    // The rewriting runs before the validity check, so "07 ext 12" loses its blanks, becomes
    // +447ext12 and only then fails.
    QTest::newRow("the failing entry is shown normalised") << QStringList{ u"+447700900123"_s,
        u"07 ext 12"_s } << b << u"error: Not a phone number or iMessage address: +447ext12"_s;
    // There are eight digits, which is within the allowed length, so it is their script alone that
    // fails them. QChar::isDigit() would accept them, hence the digit test has to be limited to 0
    // to 9.
    QTest::newRow("Arabic-Indic digits are no digits")
        << QStringList{ u"\u0660\u0667\u0667\u0660\u0660\u0669\u0660\u0660"_s } << b
        << u"error: Not a phone number or iMessage address: \u0660\u0667\u0667\u0660\u0660\u0669\u0660\u0660"_s;
    // Repeats are found after normalising: the second, fourth and fifth entries all become
    // +447700900123, and the first of them keeps its place ahead of the address.
    QTest::newRow("blank entries dropped, one number in two forms texted once, the first kept in place")
        << QStringList{ u" "_s, u"07700900123"_s, u"jo@example.org"_s, u"+44 7700 900123"_s, u"07700 900123"_s }
        << b << u"ok: +447700900123|jo@example.org"_s;
    QTest::newRow("an address named twice in other letter cases is texted once")
        << QStringList{ u"Jo@Example.org"_s, u"07700900123"_s, u"jo@example.ORG"_s } << b
        << u"ok: Jo@Example.org|+447700900123"_s;
    // The @ makes it an address, so the 07 rule must not touch it; otherwise it would begin with
    // +447.
    QTest::newRow("an address that starts with 07 stays as written")
        << QStringList{ u"07kate@icloud.com"_s } << b << u"ok: 07kate@icloud.com"_s;
    QTest::newRow("no recipient") << QStringList{ u"\t"_s } << b << u"error: The text has no recipient"_s;
    QTest::newRow("no recipient comes before an empty message")
        << QStringList() << QString() << u"error: The text has no recipient"_s;
    QTest::newRow("a blank message fails after the recipients passed")
        << QStringList{ u"07700900123"_s } << u"   "_s << u"error: The text has no message"_s;
    QTest::newRow("a NUL in the message") << QStringList{ u"07700900123"_s } << u"On my\0way"_s
                                          << u"error: The message has a character that cannot be sent (U+0000)"_s;
    // The first entry is too short to be a number, yet the escape in the second is reported, so
    // all recipients are searched for control characters before any is judged as a number. The bad
    // character in the message comes later still.
    QTest::newRow("a control character in a recipient comes first")
        << QStringList{ u"12"_s, u"07700900123\u001b"_s } << u"a\u0001"_s
        << u"error: A recipient has a character that cannot be sent (U+001B)"_s;
    QTest::newRow("a carriage return passes")
        << QStringList{ u"07700900123"_s } << u"On my\r\nway\r"_s << u"ok: +447700900123"_s;
    QTest::newRow("a bad recipient is reported before a blank message")
        << QStringList{ u"12"_s } << u"   "_s << u"error: Not a phone number or iMessage address: 12"_s;
}

void TestDraftChecks::textCheck()
{
    QFETCH(QStringList, to);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    QCOMPARE(textOutcome(to, body), expected);
}

// A CR LF pair must become one line feed and a lone CR also one. In "a\r\r\nb" the first CR stands
// alone and the second belongs to the pair, giving two line feeds; replacing every CR first would
// give three. The body's final line feed stays, so the body is not trimmed.
void TestDraftChecks::lineBreaksBecomeLineFeeds()
{
    const EmailParties parties = DraftChecks::check(
        senders(), u"help@example.com"_s, { u"jo@example.org"_s }, {}, u"Two\rlines"_s, u"Hi\r\n\r\nJo\r\tend\n"_s);
    QCOMPARE(parties.subject, u"Two\nlines"_s);
    QCOMPARE(parties.body, u"Hi\n\nJo\n\tend\n"_s);
    QCOMPARE(DraftChecks::lineFeeds(u"a\r\r\nb"_s), u"a\n\nb"_s);
}

void TestDraftChecks::jsonValuesAreTakenByTheirTextForm()
{
    // The second number is written without quotes and is too large for 32 bits, so it must be read
    // as a 64-bit integer to keep its digits.
    const Json to = Json::parse(R"(["07700 900123", 447700900456, null])");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. QString() also equals an empty string here, so null and empty are not told apart.
    QCOMPARE(DraftChecks::jsonTextList(to), (QStringList{ u"07700 900123"_s, u"447700900456"_s, QString() }));
    QCOMPARE(DraftChecks::jsonTextList(Json()), QStringList());
    QCOMPARE(DraftChecks::jsonText(Json()), QString());
    // The null entry has become an empty text, which checkText drops as blank, leaving two
    // recipients.
    QCOMPARE(textOutcome(DraftChecks::jsonTextList(to), u"Hi"_s), u"ok: +447700900123|447700900456"_s);
}

// Starts the tests with a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestDraftChecks)
#include "tst_draft_checks.moc"
