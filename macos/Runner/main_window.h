#pragma once

#include <QQuickView>

class Messenger;

// The app's one window. Closing it only hides it; the app, its engine and all background work keep
// running, and a reopen brings this same window back where it was.
class MainWindow : public QQuickView
{
    Q_OBJECT
public:
    // Builds the window in the order the app relies on: the engine's view, the plug-ins and the two
    // native channels on `messenger`, then title and sizes.
    explicit MainWindow(Messenger *messenger);

    static constexpr QSize minimumContentSize{ 560, 640 };
    static constexpr QSize initialContentSize{ 640, 760 };

Q_SIGNALS:
    void firstFrameShown();

private:
    bool m_shownFrame = false;
};
