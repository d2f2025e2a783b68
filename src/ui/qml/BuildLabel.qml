import QtQuick
import QtQuick.Controls
import Parlevo

// "Build" and the app's build number, in a muted colour; empty until the number is known.
Label {
    property var theme: null
    objectName: "buildLabel"
    text: buildText.text
    color: theme ? theme.onSurfaceVariant : palette.placeholderText
    font.pixelSize: 12
    BuildLabelText { id: buildText }
}
