import QtQuick
import QtQuick.Controls

// A section heading: medium title size, bold.
Label {
    required property var theme
    font.pixelSize: 16
    font.weight: Font.Bold
    color: theme.onSurface
    topPadding: 18
    bottomPadding: 4
}
