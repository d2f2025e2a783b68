import QtQuick
import QtQuick.Controls

// The pairing screen (its code entry and setup guide come with pairing).
Item {
    id: pairScreen
    required property var theme
    objectName: "pairScreen"

    Label {
        anchors.centerIn: parent
        text: "Pair this Mac"
        font.pixelSize: 22
        font.weight: pairScreen.theme.titleWeight
        color: pairScreen.theme.onSurface
    }
}
