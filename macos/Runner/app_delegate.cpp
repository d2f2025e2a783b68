#include "app_delegate.h"

#include <QGuiApplication>
#include <QWindow>

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
{
    QGuiApplication::setQuitOnLastWindowClosed(shouldTerminateAfterLastWindowClosed());
#ifdef Q_OS_MACOS
    // A click on the Dock icon reaches Qt as the application becoming active again.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            handleReopen(hasVisibleWindows());
    });
#endif
}

bool AppDelegate::hasVisibleWindows()
{
    const auto windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](QWindow *w) {
        return w->isVisible();
    });
}

bool AppDelegate::handleReopen(bool visible)
{
    if (visible)
        return true;
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        if (w->flags().testFlag(Qt::Popup) || w->flags().testFlag(Qt::ToolTip))
            continue;
        w->show(); // a hidden window keeps its size and place
        w->raise();
        w->requestActivate();
    }
    return true;
}
