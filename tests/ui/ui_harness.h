#pragma once

// Loading the real QML screens offscreen for the ui tests, and writing their screenshots into the
// build folder (build/screenshots/<name>-light.png and -dark.png) for review.

#include "ui/theme.h"
#include "ui/ui_types.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTest>

#include <memory>

namespace uitest {

//! Call once before any engine exists: the app's style and types.
inline void setUp()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ui::registerTypes();
}

//! A window showing the screen `qml` (a file under qrc:/parlevo/) with `properties` and, unless
//! `withTheme` is false, the theme for `brightness`.
inline std::unique_ptr<QQuickView> show(const QString &qml,
    Brightness brightness,
    QVariantMap properties = {},
    QSize size = QSize(640, 760),
    bool withTheme = true)
{
    auto view = std::make_unique<QQuickView>();
    ui::install(view->engine());
    const Theme theme = buildTheme(brightness);
    view->setColor(theme.background);
    if (withTheme)
        properties.insert(QStringLiteral("theme"), QVariant::fromValue(theme));
    view->setInitialProperties(properties);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setSource(QUrl(QStringLiteral("qrc:/parlevo/") + qml));
    view->resize(size);
    view->show();
    return view;
}

//! Every item in the visual tree under `root` with `objectName` (Repeater's items included).
inline QList<QQuickItem *> items(QQuickItem *root, const QString &objectName)
{
    QList<QQuickItem *> out;
    for (QQuickItem *child : root->childItems()) {
        if (child->objectName() == objectName)
            out << child;
        out << items(child, objectName);
    }
    return out;
}

//! Writes the window's picture to build/screenshots/<name>.png; false when it could not.
inline bool screenshot(QQuickWindow *window, const QString &name)
{
    const QString dir = QStringLiteral(PARLEVO_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    const QImage image = window->grabWindow();
    return !image.isNull() && image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

inline QString brightnessName(Brightness b)
{
    return b == Brightness::Dark ? QStringLiteral("dark") : QStringLiteral("light");
}

} // namespace uitest
