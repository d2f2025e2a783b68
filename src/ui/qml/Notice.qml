import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A message in a box tinted with its colour, behind an icon of the same colour.
Item {
    id: notice
    property string message
    property string icon: "error_outline" // "error_outline", "warning" or "check_circle"
    property color color
    implicitHeight: row.implicitHeight + 24

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Qt.rgba(notice.color.r, notice.color.g, notice.color.b, 0.1)
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Rectangle {
            // A ring with a mark inside: "!" (error outline, warning) or a tick (check in a circle).
            implicitWidth: 20
            implicitHeight: 20
            radius: 10
            color: "transparent"
            border.width: 2
            border.color: notice.color
            Layout.alignment: Qt.AlignTop
            Label {
                anchors.centerIn: parent
                text: notice.icon === "check_circle" ? "\u2713" : "!"
                font.pixelSize: 13
                font.bold: true
                color: notice.color
            }
        }
        Label {
            objectName: "noticeMessage"
            text: notice.message
            wrapMode: Text.Wrap
            color: notice.color
            Layout.fillWidth: true
        }
    }
}
