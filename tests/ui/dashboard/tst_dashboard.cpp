#include "build_settings.h"
#include "core/coro.h"
#include "core/errors.h"
#include "core/timing.h"
#include "mac/keep_signed_in.h"
#include "mac/worker/worker.h"
#include "ui/dashboard.h"
#include "ui/senders_editor.h"
#include "ui_harness.h"
#include "worker_harness.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// The answers of the Mac's permission checks and switches, steered by the test. Claude Code, the Mail
// accounts and the rest come from the stand-ins through the real MacSystem.
struct FakeMac {
    // What the checks answer when they do not ask the user. The values are read at the time of the
    // call, so a test can change them between two checks.
    bool mail = true;
    bool contacts = true;
    bool messages = true;
    bool history = true;
    bool login = false;
    std::optional<bool> reopen; // the keep-open service: absent when nothing
    QString failing; // a check step that throws: "mail", ...
    // Affects both switches, login and reopen, and is also the text the user is expected to see.
    QString switchFailure; // the switches' actions throw this when set
    bool allowAnswer = false; // what an "Allow" gets when it asks
    // Counts questions for Claude Code's status. They are not in `calls`, which is why tests
    // compare the two separately.
    int statusRuns = 0;
    // The steps in the order they were begun, a failing one included; tests compare it to prove
    // order as well as presence.
    QStringList calls;
    // Starts as true so that a test expecting false passes only if the unpair really ran and saw a
    // stopped worker.
    bool workerRunningAtUnpair = true;
    QString unpairFailure; // the unpair throws this when set
    QString email;
};

// Takes its arguments by value, as the coroutines below do: a coroutine's frame copies them and so
// does not depend on the caller's variables.
QCoro::Task<bool> answer(std::shared_ptr<FakeMac> mac, QString step, bool value)
{
    mac->calls << step;
    // `step` carries " ask" when the user was asked, so failing = "mail" breaks the silent check
    // and not the question.
    if (mac->failing == step)
        throw UserError(u"The "_s + step + u" check failed"_s);
    co_return value;
}

QCoro::Task<bool> switchTo(std::shared_ptr<FakeMac> mac, QString name, bool on)
{
    mac->calls << name + (on ? u" on"_s : u" off"_s);
    // The pause makes the answer come back through the event loop, as a real switch's would,
    // instead of within the call.
    co_await pause(std::chrono::milliseconds(20));
    if (!mac->switchFailure.isEmpty())
        throw UserError(mac->switchFailure);
    co_return on;
}

QCoro::Task<ClaudeStatus> countedStatus(std::shared_ptr<FakeMac> mac, QString path)
{
    ++mac->statusRuns;
    co_return co_await MacSystem::claudeStatus(path);
}

QCoro::Task<> recordUnpair(std::shared_ptr<FakeMac> mac)
{
    // Recorded before the failure is thrown, so the order of stopping and unpairing can be checked
    // for a failed unpair too.
    mac->workerRunningAtUnpair = Worker::instance()->running();
    mac->calls << u"unpair"_s;
    if (!mac->unpairFailure.isEmpty())
        throw UserError(mac->unpairFailure);
    // Needed to make this function a coroutine: its other statements would leave it an ordinary
    // function, and the throw would leave the call directly instead of through the task.
    co_return;
}

QCoro::Task<> recordPrivacy(std::shared_ptr<FakeMac> mac, QString anchor)
{
    mac->calls << u"openPrivacy "_s + anchor;
    co_return;
}

// Starts from the real services and replaces those that would touch the Mac's permissions, login
// item or pairing. Each lambda shares ownership of the fake, so a check still running after its
// test's state has gone can go on using it.
DashboardServices servicesFor(std::shared_ptr<FakeMac> mac)
{
    DashboardServices s = DashboardServices::forThisMac();
    s.claudeStatus = [mac](QString path) {
        return countedStatus(mac, path);
    };
    // Holds a pointer to the member, not its value, so each call reads the fake as it is then. For
    // "mail", a silent call logs "mail" and answers mac->mail; an asking one logs "mail ask" and
    // answers allowAnswer.
    auto check = [mac](const char *step, bool FakeMac::*value) {
        return [mac, step = QString::fromLatin1(step), value](bool ask) {
            return answer(mac, step + (ask ? u" ask"_s : QString()), ask ? mac->allowAnswer : (*mac).*value);
        };
    };
    s.mailAllowed = check("mail", &FakeMac::mail);
    s.contactsAllowed = check("contacts", &FakeMac::contacts);
    s.messagesAllowed = check("messages", &FakeMac::messages);
    s.mailIndexReadable = [mac] {
        return answer(mac, u"history"_s, mac->history);
    };
    s.loginItem = [mac] {
        return answer(mac, u"login"_s, mac->login);
    };
    s.setLoginItem = [mac](bool on) {
        return switchTo(mac, u"login"_s, on);
    };
    s.openPrivacy = [mac](QString anchor) {
        return recordPrivacy(mac, anchor);
    };
    // Looked at once, while the services are built: a test that wants the keep-open switch must
    // set `reopen` before calling servicesFor(). The value itself is read later, at each check.
    if (mac->reopen) {
        s.keepOpen = DashboardServices::KeepOpenService{
            [mac] {
                return answer(mac, u"reopen"_s, *mac->reopen);
            },
            [mac] {
                return switchTo(mac, u"reopen"_s, true);
            },
            [mac] {
                return switchTo(mac, u"reopen"_s, false);
            },
        };
    }
    s.unpair = [mac] {
        return recordUnpair(mac);
    };
    s.accountEmail = [mac] {
        return mac->email;
    };
    return s;
}

// An unknown title gives an empty map, whose values compare unequal to the expected text, so a
// missing row fails the comparison instead of crashing.
QVariantMap rowNamed(const DashboardState &state, const QString &title)
{
    for (const QVariant &row : state.rows())
        if (row.toMap().value(u"title"_s) == title)
            return row.toMap();
    return {};
}

QString noticeText(const DashboardState &state)
{
    return state.notice().value(u"text"_s).toString();
}

// The two notices a finished check can lead to while the worker runs; the tests compare them word
// for word.
const QString readyText = u"Ready. Dictations from your phone are handled here, even with this window closed."_s;
const QString finishText = u"Finish the steps marked below. Dictations wait safely until they are done."_s;

} // namespace

class TstDashboard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Prepares the good case that tests depart from: Claude Code signed in and one enabled Mail
    // account with a single address.
    void initTestCase()
    {
        uitest::setUp();
        QString why;
        QVERIFY2(m_harness.setUp(&why), qPrintable(why));
        QVERIFY(standins::setClaudeAuth(m_harness.home(), { { "loggedIn", true } }));
        QVERIFY(standins::setOsascript(m_harness.home(),
            { { "mail_accounts",
                json::array(
                    { { { "name", "Jo Bloggs" }, { "addresses", { "jo@example.com" } }, { "enabled", true } } }) } }));
    }

    // A worker left running would make the next test's "the check started it" true without proof.
    // The empty factory then drops the fake that a QML test installed.
    void cleanup()
    {
        awaitFor(Worker::instance()->stop(), std::chrono::seconds(20));
        DashboardServices::install({});
    }

    void cleanupTestCase() { m_harness.tearDown(); }

    // Before the first check has finished: "Claude Code" reads as not installed with its command,
    // the five rows after it spin, and the switches show off.
    void firstFrameShowsUnknownRowsAndTheInstallCommand()
    {
        // No event loop runs between building the state and the comparisons, so what is read is
        // the state before the check's results, however fast the machine is.
        auto mac = std::make_shared<FakeMac>();
        DashboardState state(servicesFor(mac), Worker::instance());
        QVERIFY(state.checking());
        const QVariantList rows = state.rows();
        QCOMPARE(rows.size(), 6);
        const QVariantMap claude = rows[0].toMap();
        QCOMPARE(claude.value(u"state"_s), u"false"_s);
        QCOMPARE(claude.value(u"detail"_s),
            u"Not installed. Open Terminal and run: "_s + QString::fromUtf8(build::installCommand));
        QCOMPARE(claude.value(u"control"_s), u"Copy command"_s);
        for (int i = 1; i < 6; ++i)
            QCOMPARE(rows[i].toMap().value(u"state"_s), u"unknown"_s);
        QCOMPARE(rows[1].toMap().value(u"detail"_s), u"Install Claude Code first"_s);
        QCOMPARE(rows[1].toMap().value(u"control"_s), QString());
        QVERIFY(!state.openAtLogin());
        QCOMPARE(noticeText(state), finishText);

        // The clipboard must hold the bare command, without the sentence that the row shows around
        // it.
        state.copyCommand();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(build::installCommand));
    }

    // The whole check: every row, the notice, and the worker given its values and started.
    void checkFillsTheRowsAndStartsTheWorker_data()
    {
        QTest::addColumn<bool>("claudeInstalled");
        QTest::addColumn<bool>("mail");
        QTest::addColumn<bool>("optionalRefused");
        QTest::newRow("all allowed") << true << true << false;
        QTest::newRow("messages and history refused") << true << true << true;
        QTest::newRow("Claude Code missing") << false << true << false;
        QTest::newRow("Mail not allowed") << true << false << false;
    }
    void checkFillsTheRowsAndStartsTheWorker()
    {
        QFETCH(bool, claudeInstalled);
        QFETCH(bool, mail);
        QFETCH(bool, optionalRefused);
        const QString claude = m_harness.claudePath();
        if (!claudeInstalled)
            QVERIFY(QFile::rename(claude, claude + u".away"_s));
        // Runs on a failed check too. Otherwise the program would stay away and later tests would
        // fail for no reason of their own.
        auto restore = qScopeGuard([&] {
            if (!claudeInstalled)
                QFile::rename(claude + u".away"_s, claude);
        });
        auto mac = std::make_shared<FakeMac>();
        mac->mail = mail;
        // Both optional permissions are refused together; the expected notice below does not
        // depend on them.
        mac->messages = mac->history = !optionalRefused;
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);

        Worker *worker = Worker::instance();
        // With the program missing the worker runs as well, but with claudeOk false and no path.
        QVERIFY(worker->running()); // started whatever the results
        QCOMPARE(worker->claudePath.has_value(), claudeInstalled);
        QCOMPARE(worker->claudeOk, claudeInstalled);
        QCOMPARE(worker->mailOk, mail);

        const QVariantMap signedIn = rowNamed(state, u"Signed in to Claude"_s);
        if (claudeInstalled) {
            QCOMPARE(rowNamed(state, u"Claude Code"_s).value(u"detail"_s), claude);
            QCOMPARE(signedIn.value(u"state"_s), u"true"_s);
            QCOMPARE(mac->statusRuns, 1);
        } else {
            QCOMPARE(signedIn.value(u"state"_s), u"unknown"_s);
            QCOMPARE(signedIn.value(u"detail"_s), u"Install Claude Code first"_s);
            QCOMPARE(signedIn.value(u"control"_s), QString());
            // Without a program there is nothing to ask, so the status question is skipped and the
            // row stays unknown rather than false.
            QCOMPARE(mac->statusRuns, 0);
        }
        const QVariantMap mailRow = rowNamed(state, u"Apple Mail"_s);
        if (mail) {
            QCOMPARE(mailRow.value(u"detail"_s), u"1 addresses available"_s); // no singular form
            QCOMPARE(state.mailAccounts().size(), 1);
        } else {
            QCOMPARE(mailRow.value(u"detail"_s), u"Parlevo needs permission to control Mail"_s);
            QCOMPARE(mailRow.value(u"control"_s), u"Allow"_s);
            QVERIFY(state.mailAccounts().isEmpty()); // so the editor offers nothing
        }
        for (const QString &title : { u"Messages"_s, u"Mail history"_s }) {
            const QVariantMap row = rowNamed(state, title);
            QVERIFY(row.value(u"optional"_s).toBool());
            QCOMPARE(row.value(u"state"_s), optionalRefused ? u"false"_s : u"true"_s);
        }
        QCOMPARE(rowNamed(state, u"Mail history"_s).value(u"control"_s),
            optionalRefused ? u"Open Privacy settings"_s : QString());
        // Only the required steps decide the notice: with Messages and Mail history refused it
        // still reads as ready.
        QCOMPARE(noticeText(state), claudeInstalled && mail ? readyText : finishText);
        // The fake has no email address here, which gives the general wording; the next test sets
        // one.
        QCOMPARE(state.account(), u"Paired with your phone"_s);
        // The nine steps, one after another, in order.
        QCOMPARE(mac->calls, QStringList({ u"mail"_s, u"contacts"_s, u"messages"_s, u"history"_s, u"login"_s }));
    }

    // Shows that the notice depends on the running worker as well as on the rows: the same good
    // rows read as ready, and after a stop as starting.
    void noticeSaysStartingUntilTheWorkerRuns()
    {
        auto mac = std::make_shared<FakeMac>();
        mac->email = u"jo@example.com"_s;
        auto services = servicesFor(mac);
        DashboardState state(services, Worker::instance());
        // Made after the state, so it counts changes from here on. At least two are expected by
        // the end, since the text goes to ready and then to starting; more on the way are allowed.
        QSignalSpy notices(&state, &DashboardState::noticeChanged);
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);
        QCOMPARE(noticeText(state), readyText);
        QCOMPARE(state.account(), u"Paired with jo@example.com"_s);
        QVERIFY(!state.hasKeepOpen());

        awaitFor(Worker::instance()->stop(), std::chrono::seconds(20));
        QVERIFY(notices.size() >= 2);
        QCOMPARE(noticeText(state), u"Starting…"_s);
    }

    void quickRepeatedChecksRunOnce()
    {
        // The delay of 600 ms holds the first check open at Claude Code's status while the two
        // further requests are made.
        QVERIFY(standins::setClaudeAuth(m_harness.home(), { { "loggedIn", true }, { "delay_ms", 600 } }));
        auto restore = qScopeGuard([&] {
            standins::setClaudeAuth(m_harness.home(), { { "loggedIn", true } });
        });
        auto mac = std::make_shared<FakeMac>();
        DashboardState state(servicesFor(mac), Worker::instance());
        state.requestCheck(); // "Check again" twice while the first check runs
        state.requestCheck();
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);
        // Neither request started a second check beside the first nor left one queued behind it.
        QCOMPARE(mac->statusRuns, 1);
        // Once the first check is over a request counts again, so the total goes from 1 to 2.
        state.requestCheck();
        QTRY_COMPARE_WITH_TIMEOUT(mac->statusRuns, 2, 20000);
    }

    // Checks every 20 seconds (here scaled to 100 ms) while the state lives, and none after.
    void timerChecksUntilTheScreenGoes()
    {
        timing::setTestScale(0.005);
        auto restore = qScopeGuard([] {
            timing::setTestScale(1.0);
        });
        auto mac = std::make_shared<FakeMac>();
        auto state = std::make_unique<DashboardState>(servicesFor(mac), Worker::instance());
        // The first run comes from opening the state and the others from the timer, so three prove
        // that it repeats.
        QTRY_VERIFY_WITH_TIMEOUT(mac->statusRuns >= 3, 20000);
        // Lets a running check finish before the state goes, since one in flight could still raise
        // the count afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!state->checking(), 20000);
        state.reset();
        const int runs = mac->statusRuns;
        // About four intervals of 100 ms, long enough for a timer left behind to show itself.
        QTest::qWait(400);
        QCOMPARE(mac->statusRuns, runs);
        QVERIFY(Worker::instance()->running()); // the worker outlives the screen
    }

    // A check's results are stored together or not at all. Mail and Messages answer differently
    // the second time, but the history step after them throws, so both rows must still show the
    // first check's values.
    void failedCheckKeepsThePreviousValues()
    {
        auto mac = std::make_shared<FakeMac>();
        mac->messages = false;
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);
        // The first check started the worker; it is stopped so that a start by the failing check
        // would be seen.
        awaitFor(Worker::instance()->stop(), std::chrono::seconds(20));
        Worker::instance()->mailOk = false;

        mac->mail = false;
        mac->messages = true;
        mac->failing = u"history"_s;
        bool failed = false;
        try {
            // Called directly rather than through requestCheck(), because awaitFor() rethrows the
            // task's exception and the test wants to see it.
            awaitFor(state.check(), std::chrono::seconds(20));
        } catch (const UserError &e) {
            failed = e.message() == u"The history check failed"_s;
        }
        QVERIFY(failed);
        QVERIFY(!state.checking());
        QCOMPARE(rowNamed(state, u"Apple Mail"_s).value(u"state"_s), u"true"_s);
        QCOMPARE(rowNamed(state, u"Messages"_s).value(u"state"_s), u"false"_s);
        QVERIFY(!Worker::instance()->running()); // neither started
        QVERIFY(!Worker::instance()->mailOk); // nor given new values
    }

    void closedScreenStoresNothing()
    {
        QVERIFY(standins::setClaudeAuth(m_harness.home(), { { "loggedIn", true }, { "delay_ms", 500 } }));
        auto restore = qScopeGuard([&] {
            standins::setClaudeAuth(m_harness.home(), { { "loggedIn", true } });
        });
        auto mac = std::make_shared<FakeMac>();
        // An earlier test may have left this true. Cleared, it can become true only if the closed
        // screen's check stores its result.
        Worker::instance()->claudeOk = false;
        {
            DashboardState state(servicesFor(mac), Worker::instance());
            // Waits until the status question has begun; its 500 ms delay then leaves time to
            // destroy the state in the middle of it.
            QTRY_COMPARE(mac->statusRuns, 1);
        } // gone while Claude Code's status is being asked
        // The five are mail, contacts, messages, history and login, the steps after the status.
        // They run although the state is gone, which is why the fake has shared ownership.
        QTRY_COMPARE_WITH_TIMEOUT(mac->calls.size(), 5, 20000); // the gathering runs to its end
        // Leaves a moment for whatever follows the last step, so that a wrong store or start would
        // show below.
        QTest::qWait(100);
        QVERIFY(!Worker::instance()->running());
        QVERIFY(!Worker::instance()->claudeOk);
    }

    void allowOpensPrivacySettingsWhenRefusedThenChecks()
    {
        auto mac = std::make_shared<FakeMac>();
        mac->contacts = false;
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);
        // Drops the first check's steps, so that the list starts with what the button does.
        mac->calls.clear();

        mac->allowAnswer = false;
        QVERIFY(awaitFor(state.allowAndCheck(u"contacts"_s), std::chrono::seconds(20)));
        // The refused question opens the settings pane, and "mail" is the first step of the check
        // that follows. Only the start of the list is compared, as the rest of that check comes
        // after it.
        QCOMPARE(
            mac->calls.mid(0, 3), QStringList({ u"contacts ask"_s, u"openPrivacy Privacy_Automation"_s, u"mail"_s }));

        mac->calls.clear();
        mac->allowAnswer = true;
        QVERIFY(awaitFor(state.allowAndCheck(u"mail"_s), std::chrono::seconds(20)));
        // With the permission given, the check follows the question directly and no settings pane
        // opens.
        QCOMPARE(mac->calls.mid(0, 2), QStringList({ u"mail ask"_s, u"mail"_s }));

        mac->calls.clear();
        state.act(u"openFullDiskAccess"_s);
        // This button asks nothing. The whole list is compared right after the call, so the pane
        // must have been opened before act() returned.
        QCOMPARE(mac->calls, QStringList({ u"openPrivacy Privacy_AllFiles"_s }));
    }

    void switchesShowTheAnswerOrKeepTheirValueWithAMessage()
    {
        auto mac = std::make_shared<FakeMac>();
        // Set before servicesFor(), which offers the keep-open service only when there is a value.
        mac->reopen = false;
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking(), 20000);
        QVERIFY(state.hasKeepOpen());
        QSignalSpy messages(&state, &DashboardState::message);

        // True from awaitFor() means only that the task finished in time; the switch's value is
        // checked separately on the next line.
        QVERIFY(awaitFor(state.switchOpenAtLogin(true)));
        QVERIFY(state.openAtLogin());
        QVERIFY(awaitFor(state.switchReopen(true)));
        QVERIFY(state.reopen());

        mac->switchFailure = u"Could not start the reopen job: refused"_s;
        // The task still finishes normally when the service throws: the failure arrives as a
        // message and the switch keeps its value, here true although false was asked for.
        QVERIFY(awaitFor(state.switchReopen(false)));
        QVERIFY(state.reopen());
        QVERIFY(awaitFor(state.switchOpenAtLogin(false)));
        QVERIFY(state.openAtLogin());
        // One message for each failed switch and none for the two that worked.
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0][0].toString(), u"Could not start the reopen job: refused"_s);
    }

    // Through the real QML: a switch turned by the user shows the answer, or on failure keeps its
    // value while the failure's text shows at the foot of the window.
    void switchInTheWindowFollowsTheAnswer()
    {
        auto mac = std::make_shared<FakeMac>();
        // Must come before the window is shown, since the QML creates its DashboardState while
        // loading and takes its services from this factory.
        DashboardServices::install([mac] {
            return servicesFor(mac);
        });
        auto view = uitest::show(u"Dashboard.qml"_s, Brightness::Light);
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        auto *state = view->rootObject()->findChild<DashboardState *>(u"dashboardState"_s);
        // The first check reads the login item too. Waiting for it keeps its answer, false, from
        // arriving after the click.
        QTRY_VERIFY_WITH_TIMEOUT(!state->checking(), 20000);
        QQuickItem *row = uitest::items(view->rootObject(), u"openAtLogin"_s).value(0);
        QQuickItem *toggle = uitest::items(row, u"switch"_s).value(0);
        QQuickItem *foot = uitest::items(view->rootObject(), u"footMessage"_s).value(0);
        QVERIFY(toggle && foot);
        // Clicks the middle of the switch as it lies in the window, so the input passes through
        // the QML's own handling.
        auto click = [&] {
            QTest::mouseClick(view.get(),
                Qt::LeftButton,
                {},
                toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
        };

        click();
        QTRY_VERIFY(state->openAtLogin());
        QVERIFY(toggle->property("checked").toBool());
        QVERIFY(!foot->isVisible());

        mac->switchFailure = u"The login item could not be changed"_s;
        click();
        QTRY_VERIFY(foot->isVisible());
        QCOMPARE(foot->property("text").toString(), u"The login item could not be changed"_s);
        // The click asked for off. The control must go back to the state's value instead of
        // keeping what the user's click did to it.
        QVERIFY(toggle->property("checked").toBool()); // still on
        QVERIFY(state->openAtLogin());
    }

    void unpairStopsTheWorkerFirst()
    {
        auto mac = std::make_shared<FakeMac>();
        DashboardState state(servicesFor(mac), Worker::instance());
        // The worker must be running first, or finding it stopped at the unpair would prove
        // nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking() && Worker::instance()->running(), 20000);
        QVERIFY(awaitFor(state.unpairThisMac(), std::chrono::seconds(20)));
        QCOMPARE(mac->calls.last(), u"unpair"_s);
        // Seen from inside the unpair service, which shows the order; the next line shows that the
        // worker stays stopped afterwards.
        QVERIFY(!mac->workerRunningAtUnpair);
        QVERIFY(!Worker::instance()->running());
    }

    // An unpair that could not happen leaves the Mac paired: the screen says why, and the worker runs again.
    void anUnpairThatCannotHappenSaysWhy()
    {
        auto mac = std::make_shared<FakeMac>();
        // The failure uses the program's own text, while the comparison below spells the sentence
        // out, so a change of wording is noticed here.
        mac->unpairFailure = KeepSignedIn::couldNotUnpairText();
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking() && Worker::instance()->running(), 20000);
        QSignalSpy said(&state, &DashboardState::message);
        QVERIFY(awaitFor(state.unpairThisMac(), std::chrono::seconds(20)));
        QCOMPARE(said.size(), 1);
        QCOMPARE(said[0][0].toString(),
            u"Parlevo could not unpair this Mac: it could not reach your account nor save the request to try later. "
            u"Try again."_s);
        QVERIFY(!state.unpairing());
        // The unpair stopped the worker before it failed, so running again means that it was
        // started anew.
        QTRY_VERIFY_WITH_TIMEOUT(Worker::instance()->running(), 20000);
    }

    // Unpairing while Claude Code works: the run is ended rather than waited for, the job fails with
    // its sentence, the screen says it is unpairing, and no check, neither the timer's nor one asked
    // for meanwhile, starts the worker again.
    void unpairDuringARunEndsItAndNeverStartsTheWorkerAgain()
    {
        // The long sleep keeps the run from reaching its answer, so the job can end within this
        // test only by being stopped.
        const json longRun = { { "steps", json::array({ { { "text", "Thinking" } }, { { "sleep", 600000 } } }) },
            { "answer", "Too late." } };
        QVERIFY(standins::setClaudeScenario(m_harness.home(), longRun));
        auto mac = std::make_shared<FakeMac>();
        DashboardState state(servicesFor(mac), Worker::instance());
        QTRY_VERIFY_WITH_TIMEOUT(!state.checking() && Worker::instance()->running(), 20000);
        const QString id = m_harness.post({ { "transcript", "Unpair meanwhile" } });
        // A session id on the job shows that the run has begun; unpairing sooner would test a job
        // that was still waiting.
        QTRY_VERIFY_WITH_TIMEOUT(m_harness.job(id)["session_id"].is_string(), 60000);

        int starts = 0;
        // Adds 1 for each change to running and 0 for each stop. Counting catches a worker that
        // started and stopped again before the last check.
        const auto counting = connect(Worker::instance(), &Worker::runningChanged, this, [&starts](bool running) {
            starts += running;
        });
        // The task is kept, not awaited: it starts running at the call, so the state already says
        // it is unpairing and a check can be asked for in the middle.
        auto unpairing = state.unpairThisMac();
        QVERIFY(state.unpairing());
        state.requestCheck();
        QVERIFY(awaitFor(std::move(unpairing), std::chrono::seconds(30)));
        QCOMPARE(mac->calls.last(), u"unpair"_s);
        QVERIFY(!mac->workerRunningAtUnpair);
        // Two check intervals and half a second more, so a timer that was still alive would have
        // fired. At 20 s unscaled that is 2 × 20000 + 500 = 40500 ms.
        QTest::qWait(int(2 * timing::scaled(timing::dashboardCheck).count()) + 500);
        // The lambda refers to the local `starts`, so the connection must end before this function
        // does.
        disconnect(counting);
        QCOMPARE(starts, 0);
        QVERIFY(!Worker::instance()->running());
        const json job = m_harness.job(id);
        QCOMPARE(job.value("status", ""), "failed");
        QCOMPARE(job.value("error", ""), "This Mac was unpaired while Claude was working on this.");
    }

    // A job posted as the phone does is answered by the worker the dashboard started, and its lines
    // reach the activity card.
    void dashboardStartsTheWorkerThatAnswersAJob()
    {
        auto mac = std::make_shared<FakeMac>();
        DashboardServices::install([mac] {
            return servicesFor(mac);
        });
        QVERIFY(standins::setClaudeScenario(m_harness.home(), { { "answer", "Forty-two." } }));
        auto view = uitest::show(u"Dashboard.qml"_s, Brightness::Light);
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QVERIFY2(view->errors().isEmpty(), qPrintable(view->errors().value(0).toString()));
        auto *state = view->rootObject()->findChild<DashboardState *>(u"dashboardState"_s);
        QVERIFY(state);
        // Nothing here starts the worker; the dashboard's first check has to. Only then is the job
        // posted.
        QTRY_VERIFY_WITH_TIMEOUT(Worker::instance()->running(), 20000);

        const QString id = m_harness.post({ { "transcript", "What is six times seven?" } });
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_harness.job(id).value("status", "") == "answered", 90000);
        auto *activity = uitest::items(view->rootObject(), u"activity"_s).value(0);
        // The transcript in the card shows that the worker's log lines reach the window and not
        // only the database.
        QTRY_VERIFY(activity->property("text").toString().contains(u"What is six times seven?"_s));
        QCOMPARE(activity->property("font").value<QFont>().family(), u"Menlo"_s);
    }

    // Follows one list through offering, adding, editing and removing. Cards run from the highest
    // position down and the first is the default, so the address saved at position 1 is card 0 and
    // the one at 0 is card 1.
    void sendersEditorOffersAndPositions()
    {
        // Two listed addresses (positions 0 and 1); the Mail accounts hold one of them in other case.
        QVERIFY(awaitFor(Api::saveSender(u"old@example.com"_s, {}, u"Jo Old"_s, 0, u"Jo"_s, QString())));
        QVERIFY(awaitFor(Api::saveSender(u"Jo@Example.com"_s, {}, u"Jo Bloggs"_s, 1, u"Jo"_s, u"Work: clients"_s)));
        SendersEditorState editor;
        QTRY_VERIFY_WITH_TIMEOUT(editor.senders().has_value() && editor.senders()->size() == 2, 20000);
        editor.setMailAccounts(
            QList<MailAccount>{ { u"jo@EXAMPLE.com"_s, u"Jo Bloggs"_s }, { u"new@example.com"_s, u"Jo New"_s } });

        const QList<MailAccount> offers = editor.offers();
        QCOMPARE(offers.size(), 1);
        QCOMPARE(offers[0].address, u"new@example.com"_s);

        const QVariantList cards = editor.cards();
        QCOMPARE(cards[0].toMap().value(u"title"_s), u"Jo Bloggs <Jo@Example.com>"_s);
        QCOMPARE(cards[0].toMap().value(u"subtitle"_s), u"Default · Work: clients"_s);
        QCOMPARE(cards[1].toMap().value(u"subtitle"_s), QString());

        // An offer fills address and name, and the name again as the sign-off; new gets the count.
        std::unique_ptr<SenderDialogState> offer(editor.addOffer(0));
        QCOMPARE(offer->title(), u"Add a send-from address"_s);
        QCOMPARE(offer->address(), u"new@example.com"_s);
        QCOMPARE(offer->name(), u"Jo New"_s);
        QCOMPARE(offer->signOff(), u"Jo New"_s);
        QCOMPARE(offer->use(), QString());
        // Two addresses are listed at 0 and 1, so the count, 2, lies above both and would put the
        // new one first.
        QCOMPARE(offer->position(), 2);
        QVERIFY(!offer->editing());
        offer.reset();

        // Editing keeps the position; a save lists the new address first, as the default.
        std::unique_ptr<SenderDialogState> edit(editor.edit(1));
        QCOMPARE(edit->title(), u"Send-from address"_s);
        // Card 1 is the address at position 0, and the dialog takes over that position rather than
        // the card's index.
        QCOMPARE(edit->position(), 0);
        edit.reset();
        QPointer<SenderDialogState> added = editor.addNew();
        QCOMPARE(added->position(), 2);
        // The spaces around the address are deliberate: the saved one is expected without them.
        added->setFields(u" new@example.com "_s, u"Jo New"_s, u"Home"_s, u"Jo"_s);
        QSignalSpy closed(added.data(), &SenderDialogState::closed);
        QVERIFY(awaitFor(added->saveNow(), std::chrono::seconds(20)));
        QCOMPARE(closed.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(editor.senders()->size() == 3, 20000);
        // Saved at position 2, above 1 and 0, it comes first. It was also the only offer, so none
        // remain.
        QCOMPARE(editor.senders()->first().address, u"new@example.com"_s);
        QVERIFY(editor.offers().isEmpty());

        // Removing one leaves a count that may equal a remaining position.
        QPointer<SenderDialogState> remove = editor.edit(2);
        // Card 2 is the address at position 0. Removing it leaves positions 2 and 1, so the count
        // is 2 again and the next new address gets 2, the same as the present default.
        QVERIFY(awaitFor(remove->removeNow(), std::chrono::seconds(20)));
        QTRY_VERIFY_WITH_TIMEOUT(editor.senders()->size() == 2, 20000);
        std::unique_ptr<SenderDialogState> next(editor.addNew());
        QCOMPARE(next->position(), 2);
    }

    void failedSaveKeepsTheDialogWithTheSentence()
    {
        SendersEditorState editor;
        QPointer<SenderDialogState> dialog = editor.addNew();
        dialog->setFields(u"a@example.com"_s, u"A"_s, QString(), QString());
        // No connection: the backend client points at a port nobody listens on.
        TimeoutClient http(std::chrono::seconds(5));
        SupabaseClient offline(u"http://127.0.0.1:9"_s,
            QString::fromUtf8(m_harness.backend().publishableKey()),
            &http,
            u"parlevo.test.dashboard.offline"_s);
        SupabaseClient::setInstance(&offline);
        // Being the last of the three declared, the guard runs first and puts the harness's client
        // back while the offline one still exists.
        auto restore = qScopeGuard([&] {
            SupabaseClient::setInstance(m_harness.client());
        });
        QVERIFY(awaitFor(dialog->saveNow(), std::chrono::seconds(20)));
        // The pointer would be null had the dialog closed and been deleted. It must stay, with the
        // fields as typed, so that the user can try again.
        QVERIFY(dialog);
        QCOMPARE(dialog->error(), u"Could not save: check the address is a real email address."_s);
        QVERIFY(!dialog->saving());
        QCOMPARE(dialog->address(), u"a@example.com"_s);
    }

    // Screenshots for review: the dashboard with addresses and activity, and the address dialog.
    void screenshots_data()
    {
        QTest::addColumn<Brightness>("brightness");
        QTest::newRow("light") << Brightness::Light;
        QTest::newRow("dark") << Brightness::Dark;
    }
    void screenshots()
    {
        QFETCH(Brightness, brightness);
        auto mac = std::make_shared<FakeMac>();
        // One optional permission is refused and the keep-open switch is present, so the picture
        // shows a row with its button and both switches.
        mac->history = false;
        mac->reopen = true;
        mac->email = u"jo@example.com"_s;
        DashboardServices::install([mac] {
            return servicesFor(mac);
        });
        const auto listed = awaitFor(Api::sendersOnce());
        // The backend is shared, so addresses may remain from an earlier test or from the light
        // row; they are added only to an empty list, which saves repeated entries.
        if (listed && listed->isEmpty()) {
            QVERIFY(awaitFor(Api::saveSender(u"jo@example.com"_s, {}, u"Jo Bloggs"_s, 1, u"Jo"_s, u"Work: clients"_s)));
            QVERIFY(awaitFor(Api::saveSender(u"jo@home.example"_s, {}, u"Jo Bloggs"_s, 0, u"Jo"_s, QString())));
        }
        // Gives the activity card a line to show without running a job.
        Worker::instance()->log(u"Watching for dictations"_s);
        const QString suffix = uitest::brightnessName(brightness);
        {
            // In a block of its own, so that the pairing window is gone before the dashboard's is
            // shown.
            auto pairing = uitest::show(u"PairScreen.qml"_s, brightness);
            QVERIFY(QTest::qWaitForWindowExposed(pairing.get()));
            QVERIFY2(pairing->errors().isEmpty(), qPrintable(pairing->errors().value(0).toString()));
            QVERIFY(uitest::screenshot(pairing.get(), u"pairing-"_s + suffix));
        }
        auto view = uitest::show(u"Dashboard.qml"_s, brightness, {}, QSize(640, 1500));
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        QVERIFY2(view->errors().isEmpty(), qPrintable(view->errors().value(0).toString()));
        QTRY_VERIFY_WITH_TIMEOUT(Worker::instance()->running(), 20000);
        // The addresses come from the backend after the window is up; without this wait the
        // picture could show an empty list.
        QTRY_VERIFY_WITH_TIMEOUT(!uitest::items(view->rootObject(), u"senderCard"_s).isEmpty(), 20000);
        QTest::qWait(300);
        QVERIFY(uitest::screenshot(view.get(), u"dashboard-"_s + suffix));

        QQuickItem *editor = uitest::items(view->rootObject(), u"sendersEditor"_s).value(0);
        // Opens the dialog through the QML function itself. A QML function takes its arguments as
        // QVariant, so the dialog's state is passed as a QObject pointer wrapped in one.
        QVERIFY(QMetaObject::invokeMethod(editor,
            "open",
            Q_ARG(QVariant,
                QVariant::fromValue(static_cast<QObject *>(
                    editor->findChild<SendersEditorState *>(u"sendersEditorState"_s)->edit(0))))));
        QTest::qWait(400);
        QVERIFY(uitest::screenshot(view.get(), u"sender-dialog-"_s + suffix));
    }

private:
    // Made with the test object, so its constructor has already started the backend when
    // initTestCase() runs; setUp() then only checks that it is ready.
    WorkerHarness m_harness;
};

// The tests need a GUI application for the clipboard and the windows, which QTEST_MAIN provides
// here; PARLEVO_TEST_MAIN creates only a QCoreApplication.
QTEST_MAIN(TstDashboard)
#include "tst_dashboard.moc"
