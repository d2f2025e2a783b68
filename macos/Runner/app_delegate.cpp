#include "app_delegate.h"

#include <QGuiApplication>
#include <QWindow>

AppDelegate::AppDelegate(QObject *parent)
    : QObject(parent)
{
    QGuiApplication::setQuitOnLastWindowClosed(shouldTerminateAfterLastWindowClosed());
    // Only AppKit's reopen message brings a closed window back: the app becoming active (Command-Tab,
    // a click on a notification) leaves it closed.
    onNativeReopen([this](bool visible) {
        handleReopen(visible);
    });
}

AppDelegate::~AppDelegate()
{
    onNativeReopen({});
}

#ifndef Q_OS_MACOS
void AppDelegate::installNative()
{ }

void AppDelegate::onNativeReopen(std::function<void(bool)>)
{ }
#endif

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
