/*
 * Drives the real pairing screen in a window with key presses and mouse clicks, then checks what
 * it shows and which requests reach a local relay. The relay, the HTTP client and the backend
 * client are built once in initTestCase and shared by the tests. Before each test init puts the
 * relay back to its plain state and loads a new window, so neither typed text nor an error carries
 * over. A test first tells the relay how to behave, silent or with a set answer, and only then
 * presses the button or Return.
 */
#include "backend/client.h"
#include "backend/timeout_client.h"
#include "core/timing.h"
#include "relay.h"
#include "ui/home.h"
#include "ui/ui_types.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {
const QString pairFinishPath = u"/functions/v1/pair-finish"_s;
}

// The pairing screen as the user meets it: its texts, the code field, the button and the notice, over
// a backend played by a relay with nothing behind it (every request it does not answer itself fails).
class TestPairScreen : public QObject
{
    Q_OBJECT
private:
    // Members are destroyed from the last to the first: the view goes before the client, and the
    // client before the HTTP client whose raw pointer it was given. Keep this order when adding
    // one.
    std::unique_ptr<Relay> m_relay;
    std::unique_ptr<TimeoutClient> m_http;
    std::unique_ptr<SupabaseClient> m_client;
    std::unique_ptr<QQuickView> m_view;
    Theme m_theme = buildTheme(Brightness::Light);

    QQuickItem *item(const QString &name) const { return m_view->rootObject()->findChild<QQuickItem *>(name); }
    QObject *state() const { return m_view->rootObject()->findChild<QObject *>(u"pairState"_s); }
    // The checks in here return from this helper only, but the failure is recorded; as init calls
    // it, Qt Test then leaves out the test function itself.
    void showScreen()
    {
        m_view = std::make_unique<QQuickView>();
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->setColor(m_theme.background);
        ui::install(m_view->engine());
        // Initial properties are applied while the root object is being created, so they must be
        // set before setSource.
        m_view->setInitialProperties({ { u"theme"_s, QVariant::fromValue(m_theme) } });
        m_view->setSource(QUrl(u"qrc:/parlevo/PairScreen.qml"_s));
        QVERIFY2(m_view->errors().isEmpty(), qPrintable(m_view->errors().value(0).toString()));
        m_view->resize(640, 760);
        m_view->show();
        m_view->requestActivate();
        // An item gets active focus only in an active window; without this wait the first typed
        // keys could be lost.
        QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
    }
    void screenshot(const QString &name)
    {
        QDir().mkpath(QString::fromUtf8(PARLEVO_BINARY_DIR "/screenshots"));
        m_view->grabWindow().save(QString::fromUtf8(PARLEVO_BINARY_DIR "/screenshots/") + name + u".png"_s);
    }
    // Types `text` key by key into the focused item.
    void type(const QString &text)
    {
        // toLatin1 turns a character outside Latin-1 into 0, so `text` must stay within Latin-1.
        for (const QChar c : text)
            QTest::keyClick(m_view.get(), c.toLatin1());
    }
    QStringList texts() const
    {
        QStringList out;
        for (QObject *o : m_view->rootObject()->findChildren<QObject *>()) {
            const QVariant text = o->property("text");
            // An item's `visible` is false when a parent is hidden, so texts in a closed section
            // are left out. Types derived from QQuickText, such as labels, count; input fields do
            // not.
            if (o->inherits("QQuickText") && o->property("visible").toBool() && !text.toString().isEmpty())
                out << text.toString();
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ui::registerTypes(); // as start-up does
        // Behind the relay nothing listens.
        QTcpServer probe;
        // With no port given the system picks a free one. Closing the probe again leaves an
        // address where connections are refused.
        probe.listen(QHostAddress::LocalHost);
        // The port has to be read before close(), after which serverPort() returns 0.
        const QUrl dead(u"http://127.0.0.1:%1"_s.arg(probe.serverPort()));
        probe.close();
        m_relay = std::make_unique<Relay>(dead);
        m_http = std::make_unique<TimeoutClient>(timing::httpHead);
        m_client = std::make_unique<SupabaseClient>(
            m_relay->url(), u"sb_publishable_test"_s, m_http.get(), u"parlevo.test.pairscreen"_s);
        // The instance is registered as a raw pointer; m_client has to live as long as a screen
        // may send through it.
        SupabaseClient::setInstance(m_client.get());
    }
    void init()
    {
        // Tests may end with the relay still silent, so this has to be undone before the next one
        // starts.
        m_relay->setSilent(false);
        m_relay->clearAnswers();
        m_relay->resetCounts();
        showScreen();
    }

    void theScreenShowsItsTextsAndTakesNineCharacters()
    {
        const QStringList shown = texts();
        for (const QString &text : { u"Parlevo"_s,
                 u"Pair this Mac with your phone"_s,
                 u"On your phone, open Parlevo, go to Settings and press \"Pair a Mac\". Type the code it shows:"_s,
                 u"Pair"_s,
                 u"How to set up Parlevo"_s })
            QVERIFY2(shown.contains(text), qPrintable(text));
        QVERIFY(!item(u"pairNotice"_s)->isVisible());
        QVERIFY(!item(u"setupGuide"_s)->isVisible()); // the guide's section starts closed
        QCOMPARE(item(u"appIcon"_s)->property("status").toInt(), 1); // Image.Ready
        QTRY_VERIFY(item(u"codeField"_s)->hasActiveFocus());
        // The hint speaks to input methods only: the lower-case keys typed below arrive unchanged.
        QVERIFY(item(u"codeField"_s)->property("inputMethodHints").toInt() & Qt::ImhUppercaseOnly);
        screenshot(u"pair_screen"_s);

        // Ten characters go in and nine stay: the final "j" is dropped, in the field and in the
        // state alike.
        type(u"abcd-efghj"_s);
        QCOMPARE(state()->property("code").toString(), u"abcd-efgh"_s);
        QCOMPARE(item(u"codeField"_s)->property("text").toString(), u"abcd-efgh"_s);

        // mouseClick takes window coordinates, so a point 10 by 10 inside the header is mapped to
        // the scene first.
        QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, item(u"setupHeader"_s)->mapToScene({ 10, 10 }).toPoint());
        QTRY_VERIFY(item(u"setupGuide"_s)->isVisible());
    }

    void busyDisablesOnlyTheButtonAndReturnStillPairs()
    {
        // A silent relay counts the request but leaves it open, which holds the screen in its busy
        // state long enough to look at.
        m_relay->setSilent(true);
        type(u"ABCD-EFGH"_s);
        QQuickItem *button = item(u"pairButton"_s);
        QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, button->mapToScene({ 10, 10 }).toPoint());
        QTRY_COMPARE(m_relay->count("POST", pairFinishPath), 1);
        QVERIFY(state()->property("busy").toBool());
        QVERIFY(!button->isEnabled());
        QVERIFY(item(u"codeField"_s)->isEnabled());
        QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, button->mapToScene({ 10, 10 }).toPoint());
        // Proving that nothing was sent needs some time to pass: a request wrongly started by the
        // click would be counted by then.
        QTest::qWait(100);
        QCOMPARE(m_relay->count("POST", pairFinishPath), 1); // the disabled button does nothing
        screenshot(u"pair_screen_busy"_s);

        QTest::keyClick(m_view.get(), Qt::Key_Return);
        // Return does not look at the busy state, so a second request goes out beside the open
        // first one.
        QTRY_COMPARE(m_relay->count("POST", pairFinishPath), 2);

        // Neither gets an answer: both fail after the time-out, and the button comes back.
        QTRY_VERIFY_WITH_TIMEOUT(!state()->property("busy").toBool(), 10000);
        QVERIFY(button->isEnabled());
        // With no reply there is no backend message to show, hence the general sentence.
        QCOMPARE(state()->property("error").toString(), u"Pairing failed"_s);
        QVERIFY(item(u"pairNotice"_s)->isVisible());
    }

    void aRefusalShowsTheBackendsMessageAndKeepsTheCode()
    {
        m_relay->answer(pairFinishPath, 400, R"({"error":"Exception: That code is not right."})");
        type(u"WXYZ-2345"_s);
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTRY_VERIFY(item(u"pairNotice"_s)->isVisible());
        // The leading "Exception: " of the backend's text is cut off before it is shown.
        QCOMPARE(state()->property("error").toString(), u"That code is not right."_s);
        QVERIFY(texts().contains(u"That code is not right."_s));
        QCOMPARE(item(u"codeField"_s)->property("text").toString(), u"WXYZ-2345"_s);
        QVERIFY(item(u"pairButton"_s)->isEnabled());
        screenshot(u"pair_screen_error"_s);

        // The next attempt clears the message while it runs.
        m_relay->setSilent(true);
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        // Checked without a retry: the notice must be gone by the time the key press has been
        // handled.
        QVERIFY(!item(u"pairNotice"_s)->isVisible());
    }
};

QTEST_MAIN(TestPairScreen)
#include "tst_pair_screen.moc"
