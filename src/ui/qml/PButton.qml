import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button in one of the app's four kinds: "filled", "tonal" (filled in a light tint of the primary
// colour), "outlined" and "text". Filled and outlined buttons have the theme's rounder corners, and
// outlined ones its taller minimum height.
Button {
    id: button
    required property var theme
    property string kind: "filled"
    property string iconName: ""

    readonly property color ink: kind === "filled" ? theme.onPrimary : theme.primary
    flat: true
    font.capitalization: Font.MixedCase
    font.weight: Font.DemiBold
    icon.source: iconName ? "qrc:/parlevo/icons/" + iconName + ".svg" : ""
    icon.color: ink
    icon.width: 18
    icon.height: 18
    Material.foreground: ink
    implicitHeight: kind === "outlined" ? Math.max(theme.outlinedButtonMinHeight, implicitContentHeight + 16)
                                        : implicitContentHeight + 20
    leftPadding: kind === "text" ? 10 : 18
    rightPadding: leftPadding
    opacity: enabled ? 1 : 0.45

    background: Rectangle {
        radius: button.theme.buttonRadius
        color: button.kind === "filled" ? button.theme.primary
             : button.kind === "tonal" ? Qt.rgba(button.theme.primary.r, button.theme.primary.g,
                                                 button.theme.primary.b, button.theme.dark ? 0.22 : 0.14)
             : button.down || button.hovered ? Qt.rgba(button.theme.primary.r, button.theme.primary.g,
                                                        button.theme.primary.b, 0.08)
             : "transparent"
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: button.theme.outline
    }
}
