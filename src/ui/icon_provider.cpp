#include "ui/icon_provider.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

using namespace Qt::StringLiterals;

IconProvider::IconProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{ }

QImage IconProvider::render(const QString &name, const QColor &colour, int side)
{
    QFile file(u":/parlevo/icons/"_s + name + u".svg"_s);
    if (name.contains(u'/') || !file.open(QIODevice::ReadOnly))
        return {};
    // The symbols draw their paths in the inherited fill, black by default: setting it on the root
    // element colours the whole symbol.
    QByteArray svg = file.readAll();
    const QByteArray fill = "<svg fill=\"" + colour.name(QColor::HexRgb).toLatin1() + "\" fill-opacity=\""
        + QByteArray::number(colour.alphaF()) + "\" ";
    svg.replace(0, 5, fill);
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    if (side > 0)
        reader.setScaledSize(QSize(side, side)); // drawn at this size, not scaled from the document's
    return reader.read();
}

QImage IconProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const qsizetype slash = id.lastIndexOf(u'/');
    const QString name = slash < 0 ? id : id.left(slash);
    const QColor colour = slash < 0 ? QColor(Qt::black) : QColor(u'#' + id.mid(slash + 1));
    const int side = requestedSize.isValid() ? qMax(requestedSize.width(), requestedSize.height()) : 48;
    const QImage image = render(name, colour.isValid() ? colour : QColor(Qt::black), side);
    if (size)
        *size = image.size();
    return image;
}
