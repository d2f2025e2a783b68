import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A switch with its title and subtitle in a card. It shows `value`; turning it asks for the other value
// through `toggledTo`, and it goes on showing `value` until the owner changes it.
Card {
    id: row
    required property string title
    required property string subtitle
    required property bool value
    signal toggledTo(bool on)

    implicitHeight: content.implicitHeight + 24

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        anchors.leftMargin: 16
        spacing: 12
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: row.title
                font.weight: Font.DemiBold
                color: row.theme.onSurface
            }
            Label {
                text: row.subtitle
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: row.theme.onSurfaceVariant
                Layout.fillWidth: true
            }
        }
        Switch {
            id: toggle
            objectName: "switch"
            checked: row.value
            onToggled: {
                const on = checked;
                checked = Qt.binding(() => row.value);
                row.toggledTo(on);
            }
        }
    }
}
