#include "ui/theme.h"

namespace {

// A tone of `hue`'s colour at a lightness between 0 (black) and 100 (white), keeping its hue and
// most of its colourfulness: the tonal palette a seed-generated scheme is built from.
QColor tone(const QColor &hue, int lightness, double chroma = 1.0)
{
    float h = 0, s = 0, l = 0, a = 0;
    hue.toHsl().getHslF(&h, &s, &l, &a);
    return QColor::fromHslF(h, static_cast<float>(s * chroma), static_cast<float>(lightness / 100.0));
}

} // namespace

Theme buildTheme(Brightness brightness)
{
    const QColor seed(0xE2, 0x60, 0x3E);
    const QColor secondary(0x2F, 0x3E, 0x52);
    Theme t;
    t.dark = brightness == Brightness::Dark;
    t.seed = seed;
    t.primary = seed;
    t.onPrimary = Qt::white;
    t.secondary = secondary;
    t.onSecondary = Qt::white;
    t.error = t.dark ? QColor(0xFF, 0xB4, 0xAB) : QColor(0xBA, 0x1A, 0x1A);
    if (t.dark) {
        t.surface = tone(seed, 6, 0.08);
        t.onSurface = tone(seed, 90, 0.08);
        t.onSurfaceVariant = tone(seed, 80, 0.16);
        t.outline = tone(seed, 60, 0.16);
        t.background = QColor(0x14, 0x18, 0x1E);
        t.card = QColor(0x1E, 0x24, 0x2C);
    } else {
        t.surface = tone(seed, 98, 0.08);
        t.onSurface = tone(seed, 10, 0.08);
        t.onSurfaceVariant = tone(seed, 30, 0.16);
        t.outline = tone(seed, 50, 0.16);
        t.background = QColor(0xF7, 0xF5, 0xF2);
        t.card = Qt::white;
    }
    return t;
}
