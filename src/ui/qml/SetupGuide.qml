import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlevo

// How Parlevo works and how to set it up, in one left-aligned column. Only the numbered steps are
// selectable, so the install line can be copied.
ColumnLayout {
    id: guide
    property var theme: null
    readonly property color textColour: theme ? theme.onSurface : palette.text

    objectName: "setupGuide"
    spacing: 0

    SetupGuideText { id: content }

    Repeater {
        model: content.lines
        delegate: RowLayout {
            id: line
            required property var modelData
            readonly property bool isStep: modelData.kind === "step"
            readonly property bool isHeading: modelData.kind === "heading"
            objectName: "guideLine"
            spacing: 0
            Layout.fillWidth: true
            Layout.topMargin: isHeading ? 16 : 0
            Layout.bottomMargin: 6

            Label {
                visible: line.isStep
                text: line.modelData.number + "."
                font.weight: Font.Bold
                color: guide.textColour
                Layout.preferredWidth: 26
                Layout.alignment: Qt.AlignTop
            }
            Label {
                visible: !line.isStep
                text: line.modelData.text
                wrapMode: Text.Wrap
                font.pixelSize: line.isHeading ? 16 : 14
                font.weight: line.isHeading ? Font.Bold : Font.Normal
                color: guide.textColour
                Layout.fillWidth: true
            }
            TextEdit {
                id: stepText
                objectName: "guideStep"
                visible: line.isStep
                text: line.modelData.text
                readOnly: true
                font.pixelSize: 14
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: guide.textColour
                selectionColor: guide.theme ? guide.theme.primary : palette.highlight
                selectedTextColor: guide.theme ? guide.theme.onPrimary : palette.highlightedText
                Layout.fillWidth: true
            }
        }
    }
}
