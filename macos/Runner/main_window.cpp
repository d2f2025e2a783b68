#include "main_window.h"

#include "automation_plugin.h"
#include "login_item_plugin.h"
#include "plugins.h"

#include <QRect>

MainWindow::MainWindow(Messenger *messenger)
{
    // The window keeps the frame it was given while its content is set up.
    const QRect kept = geometry();
    setResizeMode(QQuickView::SizeRootObjectToView);
    setGeometry(kept);

    registerPlugins(messenger);
    LoginItemPlugin::registerWith(messenger);
    AutomationPlugin::registerWith(messenger);

    setTitle(QStringLiteral("Parlevo"));
    setMinimumSize(minimumContentSize);
    resize(initialContentSize);

    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        if (m_shownFrame)
            return;
        m_shownFrame = true;
        Q_EMIT firstFrameShown();
    });
}
