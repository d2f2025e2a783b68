#pragma once

#include <QObject>

#include <functional>

class QWindow;

// How the app behaves when its window closes and when it is opened again: closing leaves everything
// running; a reopen with no visible window brings every window back to the front. A reopen is a click
// on the Dock icon or the app opened again while it runs (on macOS, AppKit's reopen message to the
// app delegate; elsewhere, a second launch handing over), never merely the app becoming active.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(QObject *parent = nullptr);
    ~AppDelegate() override;

    static bool shouldTerminateAfterLastWindowClosed() { return false; }
    static bool supportsSecureRestorableState() { return true; }

    //! Always true. Without a visible window, shows each of the app's windows and makes it key, in
    //! order; with one, does nothing.
    bool handleReopen(bool hasVisibleWindows);

    //! Whether any of the app's top-level windows is visible.
    static bool hasVisibleWindows();

    //! macOS: sets the native application delegate that answers AppKit's reopen, last-window and
    //! restorable-state questions. Must run before the QGuiApplication is made, which keeps it as the
    //! delegate it passes those messages to. Does nothing elsewhere.
    static void installNative();

private:
    // macOS: where the native delegate sends a reopen (with AppKit's hasVisibleWindows).
    static void onNativeReopen(std::function<void(bool hasVisibleWindows)> reopen);
};
