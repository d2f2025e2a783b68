#include "main.h"

#include "backend/client.h"
#include "backend/session_store.h"
#include "backend/timeout_client.h"
#include "build_settings.h"
#include "channel/messenger.h"
#include "mac/keep_open.h"
#include "mac/keep_signed_in.h"
#include "mac/system.h"
#include "mac/worker/worker.h"
#include "platform/package_info.h"
#include "ui/home.h"
#include "ui/ui_types.h"

#include <QLocale>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace parlevo {

namespace {
    TimeoutClient *g_http = nullptr;
} // namespace

TimeoutClient *httpClient()
{
    return g_http;
}

namespace {

    // Start-up does not wait for the watchdog, and the app runs without it when it cannot be started:
    // nothing is shown.
    QCoro::Task<> startKeepOpen(KeepOpen keepOpen)
    {
        try {
            co_await keepOpen.start();
        } catch (const std::exception &e) {
            qWarning("Parlevo: the keep-open watchdog was not started: %s", e.what());
        } catch (...) {
            qWarning("Parlevo: the keep-open watchdog was not started");
        }
    }

    // Steps 2 to 6 of start-up. Only local state is read before the root is handed over: restoring the
    // stored session reads the Keychain, never the network.
    QCoro::Task<> startUp(QPointer<QQuickView> view)
    {
        // 2. The HTTP client every backend request goes through; it lives for the whole process.
        g_http = new TimeoutClient(timing::httpHead);

        // 3. The one backend client, with the session it stored itself.
        auto *db =
            new SupabaseClient(QString::fromUtf8(build::backendUrl), QString::fromUtf8(build::publishableKey), g_http);
        SupabaseClient::setInstance(db);
        // A bundle with another identifier than the one earlier versions used keeps its pairing: the
        // stored session and the session copy move to its own Keychain service once (the preferences
        // move with the store itself).
        const QString service = SupabaseClient::defaultKeychainService();
        const QString fixedService = QString::fromLatin1(packageInfo::fallbackIdentifier);
        co_await db->sessionStore()->moveFrom(fixedService); // before initialise() reads it
        SessionStore copy(service, QString::fromLatin1(KeepSignedIn::copyKey));
        co_await copy.moveFrom(fixedService);
        try {
            co_await db->initialise();
        } catch (const std::exception &e) {
            // Without a readable stored session the Mac starts unpaired; pairing or the key sign-in follow.
            qWarning("Parlevo: the stored session could not be read: %s", e.what());
        }

        // 4. The sign-in keeper; a restore it starts runs in the background.
        auto server = std::make_shared<SupabaseMacKeyServer>(db, MacSystem::installId());
        setKeepSignedIn(co_await KeepSignedIn::start(db->auth(), server, service, db));
        if (KeepSignedIn *keeper = keepSignedIn()) {
            // A Mac whose key was taken back takes no further job; pairing again starts the worker anew.
            QObject::connect(keeper, &KeepSignedIn::keyTakenBackChanged, keeper, [](bool taken) {
                if (!taken)
                    return;
                qInfo("Parlevo: back to pairing: %s", qPrintable(PairScreenState::keyTakenBackText()));
                Worker::instance()->stop();
            });
        }
        if (!view)
            co_return;

        // 5. The keep-open watchdog, only for an app installed in an Applications folder.
        if (std::optional<KeepOpen> keepOpen = KeepOpen::forThisApp())
            startKeepOpen(*keepOpen);

        // 6. The app root. Its home screen chooses again on every auth state event, errors included.
        auto *home = new MacHome([db] {
            return db->auth()->currentSession().has_value();
        });
        QObject::connect(db->auth(), &Auth::stateChanged, home, &MacHome::choose);
        QObject::connect(db->auth(), &Auth::stateError, home, &MacHome::choose);
        auto *root = new ParlevoApp(home);
        QQmlEngine::setObjectOwnership(home, QQmlEngine::CppOwnership);
        QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
        ui::install(view->engine());
        view->setInitialProperties({ { u"app"_s, QVariant::fromValue(root) } });
        view->setSource(QUrl(u"qrc:/parlevo/Main.qml"_s));
    }

} // namespace

void start(QQuickView *view, Messenger *messenger)
{
    // 1. The engine's bindings: style, locale, the types the screens use, the channel to the host.
    setMessenger(messenger);
    QQuickStyle::setStyle(u"Material"_s);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ui::registerTypes();

    startUp(QPointer<QQuickView>(view));
}

} // namespace parlevo
