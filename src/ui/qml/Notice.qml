import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A box tinted with the given colour, holding an icon in that colour and a message that wraps.
Rectangle {
    id: notice
    required property string message
    required property string icon
    required property color colour

    objectName: "notice"
    radius: 12
    color: Qt.rgba(colour.r, colour.g, colour.b, 0.1)
    implicitHeight: content.implicitHeight + 2 * content.anchors.margins

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Icon {
            name: notice.icon
            color: notice.colour
            size: 20
            Layout.alignment: Qt.AlignTop
        }
        Label {
            objectName: "noticeText"
            text: notice.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
