/*
 * Checks the main window, the way closing and reopening treat it, the choice between the pairing
 * screen and the dashboard, and the theme values. The window tests build a Messenger and a
 * MainWindow and join them with parlevo::start, while the screen test loads MacHome.qml alone with
 * a MacHome whose session answer it controls. HOME is pointed at a temporary directory before any
 * of these objects exist.
 */
#include "app_delegate.h"
#include "await.h"
#include "channel/messenger.h"
#include "main.h"
#include "main_window.h"
#include "ui/dashboard.h"
#include "ui/home.h"
#include "ui/ui_types.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {
// A refusal that is ready at once, so the dashboard's check never waits for a host that cannot
// answer here.
QCoro::Task<bool> notAllowed()
{
    co_return false;
}
} // namespace

class TstMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Set before any window or service is created, so that code looking up the home directory
        // finds the empty temporary one.
        qputenv("HOME", m_home.path().toUtf8());
        ui::registerTypes(); // as start-up does
    }

    void windowHasItsTitleSizesAndChannels()
    {
        // Declared before the window that receives its address, so it is destroyed after it.
        Messenger messenger;
        MainWindow window(&messenger);
        parlevo::start(&window, &messenger);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.rootObject());
        QCOMPARE(window.title(), u"Parlevo"_s);
        QCOMPARE(window.minimumSize(), QSize(560, 640));
        QCOMPARE(window.size(), QSize(640, 760));
        QCOMPARE(window.status(), QQuickView::Ready);
        QVERIFY2(window.errors().isEmpty(), qPrintable(window.errors().value(0).toString()));
        // With no session stored under the temporary home, the pairing screen is the one to
        // expect.
        QVERIFY(window.rootObject()->findChild<QQuickItem *>(u"pairScreen"_s)); // no session yet

        // Both native channels are registered and answer (not implemented until they are built).
        for (const char *channel : { "uk.co.kestrune.parlevo/automation", "uk.co.kestrune.parlevo/login_item" }) {
            // "x" is no real method, so the reply must be "not implemented". An empty result would
            // mean that no reply came in time.
            const auto r = awaitFor(messenger.invokeMethod(QString::fromLatin1(channel), u"x"_s));
            QVERIFY(r && r->isNotImplemented());
        }
    }

    void closingHidesAndReopenBringsTheSameWindowBack()
    {
        AppDelegate delegate;
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        Messenger messenger;
        MainWindow window(&messenger);
        parlevo::start(&window, &messenger);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(window.rootObject());
        // Moves and resizes the window away from its starting 640 × 760, so a reopen that built a
        // new window or reset this one would show in the geometry.
        window.setPosition(40, 60);
        window.resize(700, 800);
        const QRect before = window.geometry();

        window.close();
        QTest::qWait(50);
        QVERIFY(!window.isVisible());
        // Hidden is not enough: the window object must still exist, because reopening shows this
        // same one.
        QVERIFY(QGuiApplication::topLevelWindows().contains(&window));

        // The window is hidden, so hasVisibleWindows() gives false here, and that is what makes
        // the delegate show it again.
        QVERIFY(delegate.handleReopen(AppDelegate::hasVisibleWindows()));
        QVERIFY(window.isVisible());
        QCOMPARE(window.geometry(), before);
        // A reopen while the window shows changes nothing and is still answered with true.
        QVERIFY(delegate.handleReopen(true));
        QCOMPARE(window.geometry(), before);
    }

    void homeKeepsItsScreenUntilTheChoiceChanges()
    {
        // The dashboard shown here checks the Mac; the messengers of the tests above are gone, so its
        // questions to the host are answered here at once.
        DashboardServices::install([] {
            DashboardServices s = DashboardServices::forThisMac();
            s.mailAllowed = s.contactsAllowed = s.messagesAllowed = [](bool) {
                return notAllowed();
            };
            s.mailIndexReadable = s.loginItem = [] {
                return notAllowed();
            };
            return s;
        });
        // The installed services are shared by the whole process, so they are cleared even when a
        // check fails part-way.
        auto restore = qScopeGuard([] {
            DashboardServices::install({});
        });
        bool session = false;
        // The callback reads the local flag by reference each time, so changing it has no effect
        // on the screen until choose() is called.
        MacHome home([&session] {
            return session;
        });
        QQmlEngine engine;
        QQmlComponent component(&engine, QUrl(u"qrc:/parlevo/MacHome.qml"_s));
        const ParlevoApp app(&home);
        std::unique_ptr<QObject> root(component.createWithInitialProperties(
            { { u"home"_s, QVariant::fromValue(&home) }, { u"theme"_s, QVariant::fromValue(app.theme()) } }));
        QVERIFY2(root, qPrintable(component.errorString()));
        // Looks the loaded item up afresh on each call, because the item is replaced when the
        // choice changes and a stored pointer would go stale.
        auto screen = [&] {
            return root->findChild<QQuickItem *>(u"homeScreen"_s)->property("item").value<QObject *>();
        };
        QCOMPARE(screen()->objectName(), u"pairScreen"_s);
        QObject *pair = screen();
        auto pairState = [&] {
            return root->findChild<QObject *>(u"pairState"_s);
        };
        pairState()->setProperty("code", u"ABCD"_s);

        home.choose(); // an event that keeps the choice (a token refresh, an error event)
        // Compares the object itself and not its name: a screen rebuilt with the same name would
        // have lost what was typed.
        QCOMPARE(screen(), pair);
        QCOMPARE(pairState()->property("code").toString(), u"ABCD"_s); // what was typed stays

        session = true;
        home.choose();
        QCOMPARE(screen()->objectName(), u"dashboard"_s);
        QObject *dashboard = screen();
        home.choose();
        QCOMPARE(screen(), dashboard);

        session = false;
        home.choose();
        QCOMPARE(screen()->objectName(), u"pairScreen"_s);
        // The replaced screen may be deleted a little later. Until just one pairState is left, the
        // lookup below could find the old one with its "ABCD".
        QTRY_COMPARE(root->findChildren<QObject *>(u"pairState"_s).size(), 1); // the old one has gone
        QCOMPARE(pairState()->property("code").toString(), QString()); // shown again, it starts afresh
    }

    void themesCarryTheirColours()
    {
        const Theme light = buildTheme(Brightness::Light);
        const Theme dark = buildTheme(Brightness::Dark);
        QCOMPARE(light.primary, QColor(u"#E2603E"_s));
        // The primary colour is the same in both themes, whereas background and card differ.
        QCOMPARE(dark.primary, QColor(u"#E2603E"_s));
        QCOMPARE(light.secondary, QColor(u"#2F3E52"_s));
        QCOMPARE(light.background, QColor(u"#F7F5F2"_s));
        QCOMPARE(dark.background, QColor(u"#14181E"_s));
        QCOMPARE(light.card, QColor(Qt::white));
        QCOMPARE(dark.card, QColor(u"#1E242C"_s));
        QCOMPARE(light.cardRadius, 16);
        QCOMPARE(light.fieldRadius, 12);
        QCOMPARE(light.buttonRadius, 14);
        QCOMPARE(light.outlinedButtonMinHeight, 50);
    }

private:
    // Deletes the directory when the test object goes, so HOME stays valid for each test in the
    // class.
    QTemporaryDir m_home;
};

QTEST_MAIN(TstMainWindow)
#include "tst_main_window.moc"
