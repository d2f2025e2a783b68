// The host's channels as a caller sees them: which calls they take, what each raw status becomes,
// the launch-and-ask-again path, overlapping questions, and the login item's method table.
#include "await.h"
#include "core/timing.h"
#include "host_fixture.h"

#include <QCborArray>
#include <QCborMap>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// Sends one call and runs the event loop until its answer is there. Without an answer there is
// nothing to return, so qFatal ends the whole run instead of failing a single test.
MethodResult call(Messenger *messenger, const char *channel, const QString &method, const QCborValue &argument)
{
    const auto result = awaitFor(messenger->invokeMethod(QString::fromLatin1(channel), method, argument), 20s);
    if (!result)
        qFatal("the host did not answer");
    return *result;
}

// Builds a well-formed argument for the status method; by default the host may only look and not
// ask the user.
QCborMap question(const QString &bundleId, bool ask = false)
{
    return QCborMap{ { u"bundleId"_s, bundleId }, { u"ask"_s, ask } };
}

} // namespace

class TstHostChannels : public QObject
{
    Q_OBJECT

    HostFixture m_host;

    // Gives the answer as text. Anything else, including a call that is not implemented, becomes a
    // marker that matches no expected answer, so the comparison in the test fails and shows it.
    QString status(const QCborValue &argument)
    {
        const MethodResult r = call(&m_host.messenger, AutomationPlugin::channel, u"status"_s, argument);
        if (!r.isValue() || !r.value.isString())
            return u"(not a text answer)"_s;
        return r.value.toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Runs once and before any call, since it sets HOME and registers the channels; the init()
        // below only clears state between cases.
        QVERIFY(m_host.setUp());
        timing::setTestScale(0.01); // launch wait 150 ms, settle 15 ms
    }
    void init() { m_host.reset(); }

    void malformedCallsAreNotImplemented_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QCborValue>("argument");
        // A default-constructed QCborValue is undefined, which differs from the explicit null in
        // the next row; both must be turned away.
        QTest::newRow("no arguments") << u"status"_s << QCborValue();
        QTest::newRow("null arguments") << u"status"_s << QCborValue(nullptr);
        QTest::newRow("a list") << u"status"_s << QCborValue(QCborArray{ u"com.apple.mail"_s });
        QTest::newRow("no bundleId") << u"status"_s << QCborValue(QCborMap{ { u"ask"_s, true } });
        QTest::newRow("bundleId a number") << u"status"_s << QCborValue(QCborMap{ { u"bundleId"_s, 42 } });
        // The bundleId is valid here; the single integer key is enough to spoil the whole map.
        QTest::newRow("a key that is not text")
            << u"status"_s << QCborValue(QCborMap{ { u"bundleId"_s, u"com.apple.mail"_s }, { 1, true } });
        QTest::newRow("unknown method") << u"check"_s << QCborValue(question(u"com.apple.mail"_s));
    }
    void malformedCallsAreNotImplemented()
    {
        QFETCH(QString, method);
        QFETCH(QCborValue, argument);
        // The target is set to allowed, so a malformed call that slipped through would return a
        // value and fail the check.
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", { { "status", 0 } } } }));
        const MethodResult r = call(&m_host.messenger, AutomationPlugin::channel, method, argument);
        QVERIFY(r.isNotImplemented());
    }

    void everyStatusHasItsAnswer_data()
    {
        // Each entry is the JSON stored for Mail in the state file. The host maps four statuses to
        // words and puts any other number after "error", so -1712 gives "error -1712".
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("answer");
        QTest::newRow("0") << QByteArray(R"({"status": 0})") << u"allowed"_s;
        QTest::newRow("-1744") << QByteArray(R"({"status": -1744})") << u"notAsked"_s;
        QTest::newRow("-1743") << QByteArray(R"({"status": -1743})") << u"denied"_s;
        QTest::newRow("-600") << QByteArray(R"({"status": -600})") << u"notRunning"_s;
        QTest::newRow("other negative") << QByteArray(R"({"status": -1712})") << u"error -1712"_s;
        QTest::newRow("other positive") << QByteArray(R"({"status": 7})") << u"error 7"_s;
        // The identifier is listed but has no status, which counts as not running.
        QTest::newRow("nothing known") << QByteArray("{}") << u"notRunning"_s;
    }
    void everyStatusHasItsAnswer()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, answer);
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", json::parse(entry.toStdString()) } }));
        QCOMPARE(status(question(u"com.apple.mail"_s)), answer);
        // A non-boolean "ask" is no request to ask.
        QCOMPARE(status(QCborMap{ { u"bundleId"_s, u"com.apple.mail"_s }, { u"ask"_s, u"yes"_s } }), answer);
        QCOMPARE(m_host.prompts(), QStringList());
        QCOMPARE(m_host.launches(), QStringList());
    }

    void withoutAskingNothingIsLaunchedOrPrompted()
    {
        // Status -600 would lead to a launch if the question asked for one; here both targets must
        // merely be reported.
        QVERIFY(m_host.setAutomation(
            { { "com.apple.mail", { { "status", -600 } } }, { "com.apple.AddressBook", { { "status", -1744 } } } }));
        QCOMPARE(status(question(u"com.apple.mail"_s)), u"notRunning"_s);
        QCOMPARE(status(question(u"com.apple.AddressBook"_s)), u"notAsked"_s);
        QCOMPARE(m_host.launches(), QStringList());
        QCOMPARE(m_host.prompts(), QStringList());
    }

    void askingLaunchesATargetThatIsNotRunningAndAsksAgain_data()
    {
        // In an entry, "status" is what the first look finds, "launched_status" what holds after
        // the launch, and "prompt" what the user's reply gives. With -600 and then a prompt of
        // -1743, the host launches, asks and answers "denied".
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("prompted");
        QTest::newRow("user allows") << QByteArray(R"({"status": -600, "prompt": 0})") << u"allowed"_s << true;
        QTest::newRow("user refuses") << QByteArray(R"({"status": -600, "prompt": -1743})") << u"denied"_s << true;
        // Once launched, the target already has a decision, so the answer comes without a prompt.
        QTest::newRow("decided earlier") << QByteArray(R"({"status": -600, "launched_status": 0})") << u"allowed"_s
                                         << false;
        QTest::newRow("still not running")
            << QByteArray(R"({"status": -600, "launched_status": -600})") << u"notRunning"_s << false;
    }
    void askingLaunchesATargetThatIsNotRunningAndAsksAgain()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, answer);
        QFETCH(bool, prompted);
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", json::parse(entry.toStdString()) } }));
        QCOMPARE(status(question(u"com.apple.mail"_s, true)), answer);
        // The list must hold exactly one entry, so a target that still is not running after the
        // launch is not launched a second time.
        QCOMPARE(m_host.launches(), QStringList{ u"com.apple.mail"_s });
        QCOMPARE(m_host.prompts(), prompted ? QStringList{ u"com.apple.mail"_s } : QStringList());
    }

    void aSlowLaunchIsWaitedForAtMostTheLaunchWait()
    {
        // The launch takes 10 s; the host gives up waiting after 150 ms and asks again all the same.
        QVERIFY(m_host.setAutomation(
            { { "com.apple.mail", { { "status", -600 }, { "launch_ms", 10000 }, { "prompt", 0 } } } }));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(status(question(u"com.apple.mail"_s, true)), u"allowed"_s);
        // The upper bound lies well under the 10 s launch, which shows that the host gave up
        // waiting; the lower bound shows that it did wait its 150 ms.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(clock.elapsed() >= 150);
    }

    void askingForAnApplicationThatIsNotInstalledAnswersAtOnce_data()
    {
        QTest::addColumn<QByteArray>("state");
        // The state names only another application, so Mail is unknown to the host and counts as
        // not installed.
        QTest::newRow("no entry") << QByteArray(R"({"com.apple.other": {"status": 0}})");
        QTest::newRow("not installed") << QByteArray(R"({"com.apple.mail": {"status": -600, "installed": false}})");
    }
    void askingForAnApplicationThatIsNotInstalledAnswersAtOnce()
    {
        QFETCH(QByteArray, state);
        QVERIFY(m_host.setAutomation(json::parse(state.toStdString())));
        // At the usual scale of 0.01 a needless wait would last 150 ms and pass under the limit of
        // 1000 ms. At 0.1 it would last 1.5 s and be noticed.
        timing::setTestScale(0.1); // a launch wait would take 1.5 s
        QElapsedTimer clock;
        clock.start();
        const QString answer = status(question(u"com.apple.mail"_s, true));
        const qint64 took = clock.elapsed();
        // Put back before the first check, because a failing check leaves the function at once and
        // later tests would run with the wrong scale.
        timing::setTestScale(0.01);
        QCOMPARE(answer, u"notRunning"_s);
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        QCOMPARE(m_host.launches(), QStringList());
    }

    void overlappingQuestionsEachGetTheirOwnAnswerOnTheMainThread()
    {
        // Contacts answers slowly, Mail at once: Mail's answer must not wait for, or be mixed up with,
        // Contacts'.
        QVERIFY(m_host.setAutomation({ { "com.apple.mail", { { "status", 0 } } },
            { "com.apple.AddressBook", { { "status", -1743 }, { "delay_ms", 400 } } } }));
        // Filled by the coroutine when its answer arrives; an "at" of -1 means that none has come
        // yet.
        struct Seen {
            QString answer;
            bool onMainThread = false;
            qint64 at = -1;
        };
        QElapsedTimer clock;
        clock.start();
        // The lambda is a named local because a coroutine reaches its captures through the lambda
        // object, which must outlive the suspended call. The bundleId is taken by value for the
        // same reason: the copy lives in the coroutine's frame.
        auto ask = [&clock](Messenger *m, QString bundleId, Seen *seen) -> QCoro::Task<> {
            const QCborMap argument = question(bundleId);
            const MethodResult r =
                co_await m->invokeMethod(QString::fromLatin1(AutomationPlugin::channel), u"status"_s, argument);
            seen->answer = r.value.toString();
            // Checked after the co_await, so it tells on which thread the caller was resumed, not
            // where it started.
            seen->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            seen->at = clock.elapsed();
        };
        Seen contacts, mail;
        // A QCoro task runs on creation up to its first suspension, so both questions are out
        // before either is awaited, the slow one first.
        auto slow = ask(&m_host.messenger, u"com.apple.AddressBook"_s, &contacts);
        auto fast = ask(&m_host.messenger, u"com.apple.mail"_s, &mail);
        QVERIFY(awaitFor(std::move(fast), 5s));
        QVERIFY(awaitFor(std::move(slow), 5s));
        QCOMPARE(mail.answer, u"allowed"_s);
        QCOMPARE(contacts.answer, u"denied"_s);
        QVERIFY(mail.onMainThread && contacts.onMainThread);
        // Both times come from the same clock, so their order shows which answer arrived first,
        // whatever the order of the waits above.
        QVERIFY2(mail.at < contacts.at, "the quick answer waited for the slow one");
    }

    void loginItemAnswersItsThreeMethodsOnly()
    {
        // An unknown method must be refused and also leave no trace, hence the check that no
        // autostart entry appeared.
        const MethodResult other = call(&m_host.messenger, LoginItemPlugin::channel, u"toggle"_s, QCborValue());
        QVERIFY(other.isNotImplemented());
        QVERIFY(!QFile::exists(m_host.autostartEntry()));
        // Arguments are ignored.
        const MethodResult on = call(&m_host.messenger, LoginItemPlugin::channel, u"enable"_s, QCborValue(42));
        QVERIFY(on.isValue());
        QCOMPARE(on.value, QCborValue(true));
        // Asked in a separate call, so it shows that the state set by "enable" lasts beyond that
        // call's own answer.
        const MethodResult state = call(&m_host.messenger, LoginItemPlugin::channel, u"status"_s, QCborValue());
        QCOMPARE(state.value, QCborValue(true));
    }
};

// Creates a QCoreApplication without a GUI. The thread check above needs that instance, and the
// event loop delivers the answers.
QTEST_GUILESS_MAIN(TstHostChannels)
#include "tst_host_channels.moc"
