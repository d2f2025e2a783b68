import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A box tinted with the given colour at 10 %, holding the icon in that colour and a message that wraps
// beside it. The caller gives the colour its meaning.
Item {
    id: notice
    property string message
    property string icon: "error_outline" // "error_outline", "warning" or "check_circle"
    property color color

    objectName: "notice"
    implicitHeight: content.implicitHeight + 2 * content.anchors.margins

    Rectangle {
        objectName: "noticeBox"
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(notice.color.r, notice.color.g, notice.color.b, 0.1)
    }
    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Icon {
            // The symbols: error outline, warning (filled), check in a circle (outline).
            name: notice.icon === "warning" ? "warning-fill" : notice.icon === "check_circle" ? "check_circle" : "error"
            color: notice.color
            size: 20
            Layout.alignment: Qt.AlignTop
        }
        Label {
            objectName: "noticeMessage"
            text: notice.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
