import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Parlevo

// Pairing: the code from the phone typed in and exchanged for a sign-in. Shown while the Mac has no
// session; each showing starts from a fresh state.
Item {
    id: pairScreen
    required property var theme
    objectName: "pairScreen"

    PairScreenState {
        id: pairing
        objectName: "pairState"
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            id: column
            width: Math.min(scroller.availableWidth - 48, 560)
            x: (scroller.availableWidth - width) / 2
            spacing: 16

            Item { Layout.preferredHeight: 24 }

            RowLayout {
                spacing: 16
                Image {
                    objectName: "appIcon"
                    source: "qrc:/parlevo/icon.png"
                    // The picture's own corners are rounded to a quarter of its side: 16 at 64.
                    Layout.preferredWidth: 64
                    Layout.preferredHeight: 64
                    sourceSize: Qt.size(128, 128)
                    smooth: true
                    mipmap: true
                }
                Label {
                    text: "Parlevo"
                    font.pixelSize: 34
                    font.weight: Font.ExtraBold
                    color: pairScreen.theme.onSurface
                }
            }

            Label {
                text: "Pair this Mac with your phone"
                font.pixelSize: 18
                font.bold: true
                color: pairScreen.theme.onSurface
                Layout.topMargin: 8
            }

            // Why the Mac is back here when nobody unpaired it: the phone took its key back.
            Notice {
                objectName: "keyTakenBackNotice"
                visible: pairing.keyNotice !== ""
                message: pairing.keyNotice
                icon: "warning"
                color: pairScreen.theme.error
                Layout.fillWidth: true
            }

            Label {
                text: "On your phone, open Parlevo, go to Settings and press \"Pair a Mac\". Type the code it shows:"
                wrapMode: Text.Wrap
                font.pixelSize: 15
                color: pairScreen.theme.onSurface
                Layout.fillWidth: true
            }

            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                placeholderText: "XXXX-XXXX"
                maximumLength: 9
                inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                font.pixelSize: 26
                font.weight: 700
                font.letterSpacing: 4
                leftPadding: 16
                rightPadding: 16
                focus: true
                color: pairScreen.theme.onSurface
                text: pairing.code
                onTextEdited: pairing.code = text
                // Not held back while busy: Return starts another attempt with the same text.
                onAccepted: pairing.pair()
                Component.onCompleted: forceActiveFocus()
                background: Rectangle {
                    implicitHeight: 64
                    radius: pairScreen.theme.fieldRadius
                    color: pairScreen.theme.card
                }
            }

            Notice {
                objectName: "pairNotice"
                visible: pairing.error !== ""
                message: pairing.error
                icon: "error_outline"
                color: pairScreen.theme.error
                Layout.fillWidth: true
            }

            Button {
                id: pairButton
                objectName: "pairButton"
                text: "Pair"
                highlighted: true // filled
                enabled: !pairing.busy
                focusPolicy: Qt.NoFocus // typing, and Return, stay with the code field
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                background: Rectangle {
                    radius: pairScreen.theme.buttonRadius
                    color: pairButton.enabled ? pairScreen.theme.primary
                                              : Qt.rgba(pairScreen.theme.onSurface.r, pairScreen.theme.onSurface.g,
                                                        pairScreen.theme.onSurface.b, 0.12)
                }
                contentItem: Label {
                    text: pairButton.text
                    font.pixelSize: 16
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: pairButton.enabled ? pairScreen.theme.onPrimary
                                              : Qt.rgba(pairScreen.theme.onSurface.r, pairScreen.theme.onSurface.g,
                                                        pairScreen.theme.onSurface.b, 0.38)
                }
                onClicked: pairing.pair()
            }

            // "How to set up Parlevo": closed at first.
            ColumnLayout {
                id: guideSection
                property bool expanded: false
                objectName: "setupSection"
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8

                ItemDelegate {
                    objectName: "setupHeader"
                    Layout.fillWidth: true
                    onClicked: guideSection.expanded = !guideSection.expanded
                    contentItem: RowLayout {
                        Label {
                            text: "How to set up Parlevo"
                            font.pixelSize: 16
                            font.bold: true
                            color: pairScreen.theme.onSurface
                            Layout.fillWidth: true
                        }
                        Label {
                            text: guideSection.expanded ? "\u25B4" : "\u25BE"
                            font.pixelSize: 18
                            color: pairScreen.theme.onSurfaceVariant
                        }
                    }
                }
                Loader {
                    objectName: "setupGuide"
                    active: guideSection.expanded
                    visible: active
                    Layout.fillWidth: true
                    sourceComponent: SetupGuide { theme: pairScreen.theme }
                }
            }

            Item { Layout.preferredHeight: 24 }
        }
    }
}
