import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The app root: theme, navigator and the home screen.
Rectangle {
    id: root
    required property var app

    objectName: "parlevoApp"
    color: app.theme.background
    Behavior on color { ColorAnimation { duration: root.app.themeAnimationMs } }

    Material.theme: app.dark ? Material.Dark : Material.Light
    Material.primary: app.theme.primary
    Material.accent: app.theme.primary
    Material.background: app.theme.background
    Material.foreground: app.theme.onSurface

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: MacHome {
            home: root.app.home
            theme: root.app.theme
        }
    }
}
