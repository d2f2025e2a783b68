import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One status row of the dashboard: the indicator for its state, the title with its selectable detail,
// and its control at the right end.
Card {
    id: statusRow
    required property var row // {title, state, detail, control, action, optional}
    signal activated(string action)

    objectName: "statusRow"
    implicitHeight: content.implicitHeight + 28

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14

        Item {
            implicitWidth: 22
            implicitHeight: 22
            Layout.alignment: Qt.AlignVCenter
            Spinner {
                objectName: "indicatorSpinner"
                anchors.centerIn: parent
                visible: statusRow.row.state === "unknown"
                color: statusRow.theme.primary
            }
            Icon {
                objectName: "indicatorIcon"
                anchors.centerIn: parent
                visible: statusRow.row.state !== "unknown"
                size: 22
                name: statusRow.row.state === "true" ? "check_circle-fill"
                    : statusRow.row.optional ? "circle" : "cancel-fill"
                color: statusRow.row.state === "true" ? "#2E8B57"
                     : statusRow.row.optional ? "#2F3E52" : "#E2603E"
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: statusRow.row.title
                font.weight: Font.DemiBold
                color: statusRow.theme.onSurface
                Layout.fillWidth: true
            }
            TextEdit {
                objectName: "rowDetail"
                text: statusRow.row.detail
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: statusRow.theme.onSurfaceVariant
                selectionColor: statusRow.theme.primary
                selectedTextColor: statusRow.theme.onPrimary
                Layout.fillWidth: true
            }
        }
        PButton {
            objectName: "rowControl"
            theme: statusRow.theme
            visible: statusRow.row.control !== ""
            text: statusRow.row.control
            kind: statusRow.row.action === "copyCommand" ? "text" : "tonal"
            onClicked: statusRow.activated(statusRow.row.action)
        }
    }
}
