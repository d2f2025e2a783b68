import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One status row of the dashboard: the indicator for its state, the title with its selectable detail,
// and its control at the right end.
Card {
    id: row
    required property var modelData // {title, state, detail, control, action, optional}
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
                visible: row.modelData.state === "unknown"
                color: row.theme.primary
            }
            Icon {
                objectName: "indicatorIcon"
                anchors.centerIn: parent
                visible: row.modelData.state !== "unknown"
                size: 22
                name: row.modelData.state === "true" ? "check_circle-fill"
                    : row.modelData.optional ? "circle" : "cancel-fill"
                color: row.modelData.state === "true" ? "#2E8B57"
                     : row.modelData.optional ? "#2F3E52" : "#E2603E"
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: row.modelData.title
                font.weight: Font.DemiBold
                color: row.theme.onSurface
                Layout.fillWidth: true
            }
            TextEdit {
                objectName: "rowDetail"
                text: row.modelData.detail
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 13
                color: row.theme.onSurfaceVariant
                selectionColor: row.theme.primary
                selectedTextColor: row.theme.onPrimary
                Layout.fillWidth: true
            }
        }
        PButton {
            objectName: "rowControl"
            theme: row.theme
            visible: row.modelData.control !== ""
            text: row.modelData.control
            kind: row.modelData.action === "copyCommand" ? "text" : "tonal"
            onClicked: row.activated(row.modelData.action)
        }
    }
}
