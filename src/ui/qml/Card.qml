import QtQuick

// A flat card: no shadow, no outer margin, the theme's radius and fill.
Rectangle {
    required property var theme
    radius: theme.cardRadius
    color: theme.card
}
