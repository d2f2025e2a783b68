#include "main.h"

#include "data/timeout_client.h"
#include "mac/mac_app.h"

#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace parlevo {

namespace {
    Messenger *g_messenger = nullptr;
    TimeoutClient *g_http = nullptr;
} // namespace

Messenger *messenger()
{
    return g_messenger;
}

TimeoutClient *httpClient()
{
    return g_http;
}

void start(QQuickView *view, Messenger *messenger)
{
    // 1. The engine's bindings: style, locale, the types the screens use, the channel to the host.
    g_messenger = messenger;
    QQuickStyle::setStyle(u"Material"_s);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qRegisterMetaType<Theme>();
    qmlRegisterUncreatableType<MacHome>("Parlevo", 1, 0, "MacHome", u"MacHome is made by the app"_s);
    qmlRegisterUncreatableType<ParlevoApp>("Parlevo", 1, 0, "ParlevoApp", u"ParlevoApp is made by the app"_s);

    // 2. The HTTP client every backend request goes through; it lives for the whole process.
    g_http = new TimeoutClient(timing::httpHead);

    // 6. The app root. Its home screen chooses from the current session (none until the backend
    // client restores one).
    auto *home = new MacHome([] {
        return false;
    });
    auto *root = new ParlevoApp(home);
    QQmlEngine::setObjectOwnership(home, QQmlEngine::CppOwnership);
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    view->setInitialProperties({ { u"app"_s, QVariant::fromValue(root) } });
    view->setSource(QUrl(u"qrc:/parlevo/Main.qml"_s));
}

} // namespace parlevo
