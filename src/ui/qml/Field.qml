import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A filled text field without a border line, its label floating above it while it is focused or holds
// text. One line, or several between `minLines` and `maxLines`.
ColumnLayout {
    id: field
    required property var theme
    required property string label
    property string hint: ""
    property int minLines: 1
    property int maxLines: 1
    property bool email: false
    property alias text: area.text
    readonly property bool raised: area.activeFocus || area.text.length > 0

    spacing: 2

    Label {
        text: field.label
        font.pixelSize: 12
        color: area.activeFocus ? field.theme.primary : field.theme.onSurfaceVariant
        opacity: field.raised ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 120 } }
    }
    Rectangle {
        radius: field.theme.fieldRadius
        color: field.theme.card
        Layout.fillWidth: true
        implicitHeight: Math.min(Math.max(area.contentHeight, lineHeight.height * field.minLines),
                                 lineHeight.height * field.maxLines) + 24
        TextMetrics { id: lineHeight; font: area.font; text: "Mg" }

        Flickable {
            id: scroller
            anchors.fill: parent
            anchors.margins: 12
            contentHeight: area.contentHeight
            clip: true
            TextEdit {
                id: area
                objectName: "fieldInput"
                width: scroller.width
                font.pixelSize: 14
                wrapMode: field.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
                color: field.theme.onSurface
                selectByMouse: true
                selectionColor: field.theme.primary
                selectedTextColor: field.theme.onPrimary
                inputMethodHints: field.email ? Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase : Qt.ImhNone
                // One-line fields take no line breaks; the others break lines as usual.
                Keys.onReturnPressed: event => event.accepted = field.maxLines <= 1
                Keys.onEnterPressed: event => event.accepted = field.maxLines <= 1
                onCursorRectangleChanged: {
                    if (cursorRectangle.y < scroller.contentY)
                        scroller.contentY = cursorRectangle.y;
                    else if (cursorRectangle.y + cursorRectangle.height > scroller.contentY + scroller.height)
                        scroller.contentY = cursorRectangle.y + cursorRectangle.height - scroller.height;
                }
            }
            // The label sits inside the empty field until it floats up; the hint shows while focused.
            Label {
                visible: area.text.length === 0
                text: area.activeFocus ? field.hint : (field.raised ? "" : field.label)
                font: area.font
                color: field.theme.onSurfaceVariant
                width: scroller.width
                wrapMode: Text.Wrap
            }
        }
    }
}
