#pragma once

#include <QObject>

class QWindow;

// How the app behaves when its window closes and when it is opened again: closing leaves everything
// running; a reopen with no visible window brings every window back to the front.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(QObject *parent = nullptr);

    static bool shouldTerminateAfterLastWindowClosed() { return false; }
    static bool supportsSecureRestorableState() { return true; }

    //! Always true. Without a visible window, shows each of the app's windows and makes it key, in
    //! order; with one, does nothing.
    bool handleReopen(bool hasVisibleWindows);

    //! Whether any of the app's top-level windows is visible.
    static bool hasVisibleWindows();
};
