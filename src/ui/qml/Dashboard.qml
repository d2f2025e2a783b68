import QtQuick
import QtQuick.Controls

// The dashboard (its checks, switches, addresses and activity come with the dashboard).
Item {
    id: dashboard
    required property var theme
    objectName: "dashboard"

    Label {
        anchors.centerIn: parent
        text: "Parlevo"
        font.pixelSize: 22
        font.weight: dashboard.theme.titleWeight
        color: dashboard.theme.onSurface
    }
}
