/*
 * Compares the instruction text built for a mail session with stored fixtures, character for
 * character, once with an empty sender list and once with two senders. The layout of a single
 * sender entry is checked apart from the rest through `sendersBlock()`. The tools folder is part
 * of the text and follows from HOME, so `initTestCase()`, which Qt Test runs first, has to fix
 * HOME before any text is built.
 */
#include "mac/system.h"
#include "mac/worker/session_instructions.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// `qFatal` ends the whole run, because a comparison against an unread file would only report a
// misleading difference.
QString fixture(const QString &name)
{
    QFile file(QStringLiteral(PARLEVO_SOURCE_DIR "/tests/fixtures/mac/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture");
    return QString::fromUtf8(file.readAll());
}

} // namespace

class TestSessionInstructions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void wholeTextWithoutSenders();
    void wholeTextWithSenders();
    void senderEntries_data();
    void senderEntries();
    void toolsPathStandsTwiceBeforeEachTool();
};

void TestSessionInstructions::initTestCase()
{
    // The home folder is read once per process: set it before anything asks.
    qputenv("HOME", "/Users/sam");
    QCOMPARE(MacSystem::toolsDir(), u"/Users/sam/.parlevo/tools"_s);
}

void TestSessionInstructions::wholeTextWithoutSenders()
{
    QCOMPARE(SessionInstructions::context({}), fixture(u"instructions_no_senders.txt"_s));
}

void TestSessionInstructions::wholeTextWithSenders()
{
    const QList<Sender> senders{
        Sender{ u"1"_s, u"sam@example.co.uk"_s, u"Sam Taylor"_s, u"work and clients"_s, u"Best wishes,\nSam"_s, 2 },
        Sender{ u"2"_s, u"home@example.com"_s, u"Sam T"_s, {}, {}, 1 },
    };
    QCOMPARE(SessionInstructions::context(senders), fixture(u"instructions_two_senders.txt"_s));
}

void TestSessionInstructions::senderEntries_data()
{
    QTest::addColumn<QString>("useFor");
    QTest::addColumn<QString>("signOff");
    QTest::addColumn<QString>("entry");
    QTest::newRow("no use, no sign-off: the name signs")
        << QString() << QString() << u"- jo@example.org (Jo Osei)\n  Sign-off:\n    Jo Osei"_s;
    QTest::newRow("use after an em dash")
        << u"the charity"_s << u"Jo"_s << u"- jo@example.org (Jo Osei) \u2014 the charity\n  Sign-off:\n    Jo"_s;
    // The stored text splits at its three newlines into four lines, and each gets four spaces,
    // even the blank second one and the empty last one. The space after "Osei" stays too, so
    // nothing is trimmed.
    QTest::newRow("each sign-off line indented, as stored")
        << QString() << u"Kind regards,\n\nJo Osei \n"_s
        << u"- jo@example.org (Jo Osei)\n  Sign-off:\n    Kind regards,\n    \n    Jo Osei \n    "_s;
}

void TestSessionInstructions::senderEntries()
{
    QFETCH(QString, useFor);
    QFETCH(QString, signOff);
    QFETCH(QString, entry);
    const Sender jo{ u"1"_s, u"jo@example.org"_s, u"Jo Osei"_s, useFor, signOff, 0 };
    QCOMPARE(SessionInstructions::sendersBlock({ jo }), entry);
}

void TestSessionInstructions::toolsPathStandsTwiceBeforeEachTool()
{
    const QString text = SessionInstructions::context({});
    // Counts the folder over the whole text, so a further mention anywhere breaks this test as
    // well as a missing one.
    QCOMPARE(text.count(MacSystem::toolsDir()), 2);
    QVERIFY(text.contains(MacSystem::toolsDir() + u"/find_contact \""_s));
    QVERIFY(text.contains(MacSystem::toolsDir() + u"/mail_search \""_s));
}

QTEST_GUILESS_MAIN(TestSessionInstructions)
#include "tst_session_instructions.moc"
