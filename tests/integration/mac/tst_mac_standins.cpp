// MacSystem against the stand-ins that the end-to-end tests use in place of claude, osascript, open
// and scutil: the texts and calls of MacSystem must be the ones they recognise.
#include "await.h"
#include "core/timing.h"
#include "mac/system.h"
#include "stand_ins.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

class TestMacStandIns : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void claudeStatus_data();
    void claudeStatus();
    void claudeStatusGivesUpOnAHungClaude();
    void signInFromTheTerminalScript();
    void mailAccounts();
    void osaStopsAtAConsentPrompt();
    void macName();

private:
    QString claude() const;
    QTemporaryDir m_home;
};

void TestMacStandIns::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8()); // before MacSystem reads it
    const QString appPath = standins::install(m_home.path(), false);
    QVERIFY(!appPath.isEmpty());
    qputenv("PATH", appPath.toUtf8() + ':' + qgetenv("PATH"));
    QCOMPARE(claude(), m_home.path() + u"/.local/bin/claude"_s);
}

void TestMacStandIns::cleanupTestCase()
{
    standins::closeWindows(m_home.path());
}

QString TestMacStandIns::claude() const
{
    // The outer optional comes from the wait, the inner one from the search. Both empty cases
    // become an empty path here, which the comparison in initTestCase turns into a failure.
    const std::optional<std::optional<QString>> found = awaitFor(MacSystem::findClaude());
    return found && *found ? **found : QString();
}

void TestMacStandIns::claudeStatus_data()
{
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed in with a plan")
        << uR"({"loggedIn":true})"_s << u"test.user@example.com \u00b7 Max plan"_s << true;
    QTest::newRow("not signed in") << uR"({"loggedIn":false})"_s << u"Not signed in"_s << false;
    QTest::newRow("API key: neither member") << uR"({"loggedIn":true,"authMethod":"api_key"})"_s << QString() << true;
    QTest::newRow("a notice ahead, pro plan, no email")
        << uR"({"loggedIn":true,"email":null,"subscriptionType":"pro","before":"Update available\n"})"_s
        << u"Pro plan"_s << true;
    // Only the JSON boolean counts as signed in; the text "true" does not.
    QTest::newRow("loggedIn as text") << uR"({"loggedIn":"true"})"_s << u"Not signed in"_s << false;
}

void TestMacStandIns::claudeStatus()
{
    QFETCH(QString, auth);
    QFETCH(QString, detail);
    QFETCH(bool, signedIn);
    QVERIFY(standins::setClaudeAuth(m_home.path(), Json::parse(auth.toStdString())));
    const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(claude()));
    QVERIFY(status.has_value());
    QCOMPARE(status->detail, detail);
    QCOMPARE(status->signedIn, signedIn);
}

void TestMacStandIns::claudeStatusGivesUpOnAHungClaude()
{
    timing::setTestScale(0.02); // 20 seconds become 400 ms; the stand-in waits 3 s
    QVERIFY(standins::setClaudeAuth(m_home.path(), Json{ { "loggedIn", true }, { "delay_ms", 3000 } }));
    const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(claude()));
    // The scale goes back before the checks, because a failed QVERIFY or QCOMPARE returns at once
    // and would leave the later tests on the short times.
    timing::setTestScale(1.0);
    QVERIFY(status.has_value());
    QCOMPARE(status->detail, u"Could not ask Claude Code: it did not answer within 20 seconds"_s);
    QCOMPARE(status->signedIn, false);
}

void TestMacStandIns::signInFromTheTerminalScript()
{
    // Starting signed out means that a later true can come only from the script having run.
    QVERIFY(standins::setClaudeAuth(m_home.path(), Json{ { "loggedIn", false } }));
    QVERIFY(awaitFor(MacSystem::openClaudeSignIn(claude())));
    // The Terminal window runs the script on its own; the next status shows the outcome.
    bool signedIn = false;
    // At most 50 rounds with a pause of 100 ms each, so 5 s of pauses plus the time the status
    // calls take; the loop ends early on the first signed-in answer.
    for (int i = 0; i < 50 && !signedIn; ++i) {
        QTest::qWait(100);
        const std::optional<ClaudeStatus> status = awaitFor(MacSystem::claudeStatus(claude()));
        signedIn = status && status->signedIn;
    }
    QVERIFY(signedIn);
}

void TestMacStandIns::mailAccounts()
{
    const Json config = Json::parse(R"({"mail_accounts": [
        {"name": "Sam Taylor", "addresses": ["Sam@Example.com", "sam@work.example"], "enabled": true},
        {"name": "Sam at home", "addresses": ["sam@example.com", "sam@home.example"], "enabled": true},
        {"name": "Old", "addresses": ["old@example.com"], "enabled": false}]})");
    QVERIFY(standins::setOsascript(m_home.path(), config));
    const std::optional<QList<MailAccount>> accounts = awaitFor(MacSystem::mailAccounts());
    QVERIFY(accounts.has_value());
    QStringList seen;
    for (const MailAccount &account : *accounts)
        seen.append(account.address + u" / "_s + account.name);
    QCOMPARE(seen,
        (QStringList{ u"Sam@Example.com / Sam Taylor"_s,
            u"sam@work.example / Sam Taylor"_s,
            u"sam@home.example / Sam at home"_s }));
}

void TestMacStandIns::osaStopsAtAConsentPrompt()
{
    QVERIFY(standins::setOsascript(m_home.path(), Json{ { "all", { { "hang", true } } } }));
    timing::setTestScale(0.02);
    const std::optional<ScriptResult> result = awaitFor(MacSystem::osa(u"tell application \"Mail\" to quit"_s));
    const std::optional<QList<MailAccount>> accounts = awaitFor(MacSystem::mailAccounts());
    timing::setTestScale(1.0);
    QVERIFY(result.has_value());
    QCOMPARE(result->ok, false);
    QCOMPARE(result->out, u"macOS is waiting for a permission to be allowed on this Mac"_s);
    QVERIFY(accounts.has_value() && accounts->isEmpty()); // the permission wait gives no accounts
    // An empty configuration ends the hanging, which would otherwise carry over to later calls of
    // osascript.
    QVERIFY(standins::setOsascript(m_home.path(), Json::object()));
}

void TestMacStandIns::macName()
{
    QFile name(m_home.path() + u"/.stand-ins/computer-name"_s);
    QVERIFY(name.open(QIODevice::WriteOnly));
    name.write("Sam\xe2\x80\x99s MacBook Air\n");
    // Closing flushes the bytes to disk before the name is asked for. The bytes e2 80 99 are the
    // UTF-8 form of U+2019, and the trailing newline must be gone from the answer.
    name.close();
    QCOMPARE(MacSystem::macName(), u"Sam\u2019s MacBook Air"_s);
}

PARLEVO_TEST_MAIN(TestMacStandIns)
#include "tst_mac_standins.moc"
