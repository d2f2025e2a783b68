#pragma once

#include <QQuickImageProvider>

// Paints the app's icons (the SVG symbols under :/parlevo/icons) in one colour, at the size asked for.
// QML asks for "image://icons/<name>/<colour>", the colour as six or eight hex digits without "#".
class IconProvider : public QQuickImageProvider
{
public:
    IconProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    //! The symbol `name` in `colour`, `side` pixels square; a null image for an unknown name.
    static QImage render(const QString &name, const QColor &colour, int side);
};
