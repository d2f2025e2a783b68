#pragma once

#include <QColor>
#include <QObject>

// The app's look for one brightness: the colours and shapes the screens use.
struct Theme {
    Q_GADGET
    Q_PROPERTY(bool dark MEMBER dark CONSTANT)
    Q_PROPERTY(QColor seed MEMBER seed CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary MEMBER onSecondary CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline MEMBER outline CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor card MEMBER card CONSTANT)
    Q_PROPERTY(int cardRadius MEMBER cardRadius CONSTANT)
    Q_PROPERTY(int fieldRadius MEMBER fieldRadius CONSTANT)
    Q_PROPERTY(int buttonRadius MEMBER buttonRadius CONSTANT)
    Q_PROPERTY(int outlinedButtonMinHeight MEMBER outlinedButtonMinHeight CONSTANT)
    Q_PROPERTY(int titleWeight MEMBER titleWeight CONSTANT)
public:
    bool dark = false;
    QColor seed;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor onSecondary;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor error;
    QColor background;
    QColor card;
    int cardRadius = 16;
    int fieldRadius = 12;
    int buttonRadius = 14;
    int outlinedButtonMinHeight = 50;
    int titleWeight = 700;
};

enum class Brightness { Light, Dark };

// The theme for a brightness: a scheme generated from the seed colour #E2603E, primary #E2603E,
// secondary #2F3E52, and the app's backgrounds, cards, fields, title bars and buttons.
Theme buildTheme(Brightness brightness);
