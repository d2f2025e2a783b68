// MacSystem's permission checks over the host's real channels: what is remembered, what a slow or
// silent host gives, Full Disk Access, the privacy panes, and the open-at-login switch.
#include "await.h"
#include "channel/channel_error.h"
#include "channel/method_channel.h"
#include "core/timing.h"
#include "host_fixture.h"
#include "mac/system.h"
#include "platform/preferences.h"

#include <QElapsedTimer>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

const QString mail = u"com.apple.mail"_s;

template<typename T>
T await(QCoro::Task<T> task)
{
    auto value = awaitFor(std::move(task), 20s);
    if (!value)
        qFatal("a permission check did not finish");
    return *value;
}

// The remembered answer for an application: "true", "false" or "none".
QString remembered(const QString &bundleId)
{
    const std::optional<bool> flag = Preferences().flag(u"automation."_s + bundleId);
    return flag ? (*flag ? u"true"_s : u"false"_s) : u"none"_s;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TstMacPermissions : public QObject
{
    Q_OBJECT

    HostFixture m_host;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_host.setUp());
        QCOMPARE(MacSystem::home(), m_host.home.path());
        parlevo::setMessenger(&m_host.messenger);
        // The open stand-in first on the app's own PATH.
        const QString path = standins::install(m_host.home.path(), false);
        QVERIFY(!path.isEmpty());
        qputenv("PATH", path.toUtf8() + ':' + qgetenv("PATH"));
        timing::setTestScale(0.01); // 100 ms for an answer without asking
    }
    void init() { m_host.reset(); }
    void cleanupTestCase() { parlevo::setMessenger(nullptr); }

    // --- Apple Events

    void mailNotRunningOnFirstUseIsFalseWithoutAPrompt()
    {
        QCOMPARE(await(MacSystem::mailAllowed()), false);
        QCOMPARE(remembered(mail), u"none"_s); // nothing new is known
        QCOMPARE(m_host.prompts(), QStringList());
        QCOMPARE(m_host.launches(), QStringList());
    }

    void aDefiniteAnswerIsRememberedAndAnUnknownOneGivesTheLastOne()
    {
        // Mail runs and is allowed.
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", { { "status", 0 } } } }));
        QCOMPARE(await(MacSystem::mailAllowed()), true);
        QCOMPARE(remembered(mail), u"true"_s);

        // Mail quits: still allowed.
        QVERIFY(m_host.setAutomation(json::object()));
        QCOMPARE(await(MacSystem::mailAllowed()), true);

        // The host takes longer than the limit without asking: the remembered answer, in about the limit.
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", { { "status", -1743 }, { "delay_ms", 3000 } } } }));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(await(MacSystem::automation(mail, false)), u"noAnswer"_s);
        QCOMPARE(await(MacSystem::mailAllowed()), true);
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(remembered(mail), u"true"_s);

        // The user switches Mail off under Automation: false at once, and remembered.
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", { { "status", -1743 } } } }));
        QCOMPARE(await(MacSystem::mailAllowed()), false);
        QCOMPARE(remembered(mail), u"false"_s);
        QVERIFY(m_host.setAutomation(json::object()));
        QCOMPARE(await(MacSystem::mailAllowed()), false);
    }

    void everyOtherAnswerIsRememberedAsNotAllowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("notAsked") << -1744;
        QTest::newRow("error status") << -1712;
    }
    void everyOtherAnswerIsRememberedAsNotAllowed()
    {
        QFETCH(int, status);
        Preferences().setFlag(u"automation.com.apple.MobileSMS"_s, true);
        QVERIFY(m_host.setAutomation({ { "com.apple.MobileSMS", { { "status", status } } } }));
        QCOMPARE(await(MacSystem::messagesAllowed()), false);
        QCOMPARE(remembered(u"com.apple.MobileSMS"_s), u"false"_s);
        QCOMPARE(m_host.prompts(), QStringList());
    }

    void askingWaitsForTheUserHoweverLongTheyTake()
    {
        // Contacts is not running: it is launched, the prompt shows, and the user takes a while.
        QVERIFY(m_host.setAutomation(
            { { "com.apple.AddressBook", { { "status", -600 }, { "prompt", 0 }, { "delay_ms", 300 } } } }));
        QCOMPARE(await(MacSystem::contactsAllowed(true)), true);
        QCOMPARE(m_host.launches(), QStringList{ u"com.apple.AddressBook"_s });
        QCOMPARE(m_host.prompts(), QStringList{ u"com.apple.AddressBook"_s });
        QCOMPARE(remembered(u"com.apple.AddressBook"_s), u"true"_s);
        // The other applications' answers are their own.
        QCOMPARE(remembered(mail), u"none"_s);
    }

    void aHostThatAnswersNoTextGivesError()
    {
        Messenger silent;
        MethodChannel(&silent, QString::fromLatin1(hostChannel::automation))
            .setMethodCallHandler([](const MethodCall &, MethodChannel::Result result) {
                result.success(QCborValue(nullptr));
            });
        parlevo::setMessenger(&silent);
        const QString answer = await(MacSystem::automation(mail, false));
        const bool allowed = await(MacSystem::mailAllowed());
        parlevo::setMessenger(&m_host.messenger);
        QCOMPARE(answer, u"error"_s);
        QCOMPARE(allowed, false);
        QCOMPARE(remembered(mail), u"false"_s);
    }

    void aChannelFailureReachesTheCaller()
    {
        // The host's own error answer, unchanged.
        Messenger failing;
        MethodChannel(&failing, QString::fromLatin1(hostChannel::automation))
            .setMethodCallHandler([](const MethodCall &, MethodChannel::Result result) {
                result.error(u"E1"_s, u"It broke."_s);
            });
        parlevo::setMessenger(&failing);
        try {
            await(MacSystem::mailAllowed());
            QFAIL("no failure raised");
        } catch (const ChannelError &e) {
            QCOMPARE(e.code(), u"E1"_s);
            QCOMPARE(e.message(), u"It broke."_s);
        }
        // No host answers the channel at all.
        Messenger empty;
        parlevo::setMessenger(&empty);
        QVERIFY_THROWS_EXCEPTION(ChannelError, await(MacSystem::loginItem()));
        parlevo::setMessenger(&m_host.messenger);
        QCOMPARE(remembered(mail), u"none"_s);
    }

    // --- Full Disk Access and System Settings

    void mailIndexReadable()
    {
        QVERIFY(MacSystem::mailIndex().startsWith(m_host.home.path() + u"/Library/Mail/V10/MailData/"_s));
        QCOMPARE(await(MacSystem::mailIndexReadable()), false); // Mail never set up

        QVERIFY(QDir().mkpath(QFileInfo(MacSystem::mailIndex()).absolutePath()));
        QFile index(MacSystem::mailIndex());
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.close();
        QCOMPARE(await(MacSystem::mailIndexReadable()), true);

        if (::geteuid() != 0) { // root reads it whatever its mode
            QVERIFY(QFile::setPermissions(MacSystem::mailIndex(), QFile::WriteOwner));
            QCOMPARE(await(MacSystem::mailIndexReadable()), false);
        }
        QFile::remove(MacSystem::mailIndex());
    }

    void openPrivacyOpensThePane()
    {
        QVERIFY(awaitFor(MacSystem::openPrivacy(QString::fromLatin1(MacSystem::automationPane))));
        QVERIFY(awaitFor(MacSystem::openPrivacy(QString::fromLatin1(MacSystem::fullDiskAccessPane))));
        // open may outlast the scaled wait for it (its result is not looked at), so the two runs may end
        // in either order.
        const QString urls = standins::stateDir(m_host.home.path()) + u"/open/urls"_s;
        const auto opened = [&urls] {
            QStringList lines = QString::fromUtf8(readAll(urls)).split(u'\n', Qt::SkipEmptyParts);
            lines.sort();
            return lines;
        };
        const QStringList expected{ u"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"_s,
            u"x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"_s };
        QTRY_COMPARE_WITH_TIMEOUT(opened(), expected, 10000);
    }

    // --- Open at login

    void loginItemOnAndOff()
    {
        QCOMPARE(await(MacSystem::loginItem()), false);
        QCOMPARE(await(MacSystem::setLoginItem(false)), false); // nothing to do

        QCOMPARE(await(MacSystem::setLoginItem(true)), true);
        QCOMPARE(await(MacSystem::loginItem()), true);
        const QByteArray entry = readAll(m_host.autostartEntry());
        QVERIFY2(entry.startsWith("[Desktop Entry]\n"), entry.constData());
        QVERIFY2(
            entry.contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"), entry.constData());

        // Already on: not written again.
        QFile written(m_host.autostartEntry());
        QVERIFY(written.open(QIODevice::ReadWrite));
        QVERIFY(written.setFileTime(QDateTime::fromSecsSinceEpoch(0), QFileDevice::FileModificationTime));
        written.close();
        QCOMPARE(await(MacSystem::setLoginItem(true)), true);
        QCOMPARE(QFileInfo(m_host.autostartEntry()).lastModified().toSecsSinceEpoch(), 0);

        QCOMPARE(await(MacSystem::setLoginItem(false)), false);
        QVERIFY(!QFile::exists(m_host.autostartEntry()));
        QCOMPARE(await(MacSystem::loginItem()), false);
    }

    void loginItemWaitingForApprovalStaysOff()
    {
        // The user switched Parlevo off among the programs that start at login.
        const QByteArray userEntry = "[Desktop Entry]\nType=Application\nName=Parlevo\nExec=Parlevo\n"
                                     "X-GNOME-Autostart-enabled=false\n";
        QVERIFY(standins::writeJson(m_host.autostartEntry(), json::object())); // makes the folder
        QFile file(m_host.autostartEntry());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(userEntry);
        file.close();

        QCOMPARE(await(MacSystem::setLoginItem(true)), false);
        QCOMPARE(await(MacSystem::loginItem()), false);
        QCOMPARE(await(MacSystem::setLoginItem(false)), false);
        QCOMPARE(readAll(m_host.autostartEntry()), userEntry); // the user's choice is left alone
    }

    void aLoginItemFailureReachesTheCaller()
    {
        // The autostart folder cannot be made: a file is in its place.
        QVERIFY(standins::writeJson(m_host.home.path() + u"/.config/autostart"_s, json::object()));
        try {
            await(MacSystem::setLoginItem(true));
            QFAIL("no failure raised");
        } catch (const ChannelError &e) {
            QCOMPARE(e.code(), u"login_item"_s);
            QVERIFY2(e.message().startsWith(u"Parlevo could not be added to the programs that start at login"_s),
                qPrintable(e.message()));
            QVERIFY(e.details().isNull());
        }
        QCOMPARE(await(MacSystem::loginItem()), false);
    }
};

PARLEVO_TEST_MAIN(TstMacPermissions)
#include "tst_mac_permissions.moc"
