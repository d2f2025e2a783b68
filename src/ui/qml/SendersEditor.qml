import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlevo

// The send-from addresses: one card per address, the Mail accounts not yet listed as chips, and
// "Add an address". Each opens the address dialog.
ColumnLayout {
    id: senders
    required property var theme
    property var mailAccounts: []

    objectName: "sendersEditor"
    spacing: 8

    SendersEditorState {
        id: editor
        objectName: "sendersEditorState"
        mailAccounts: senders.mailAccounts
    }

    function open(dialogState) {
        if (dialogState)
            dialog.createObject(senders, { dialogState: dialogState }).open();
    }

    Label {
        visible: editor.showEmpty
        text: "No send-from address yet. Claude cannot write an email until there is at least one."
        wrapMode: Text.Wrap
        color: senders.theme.onSurfaceVariant
        Layout.fillWidth: true
    }

    Repeater {
        model: editor.cards
        delegate: Card {
            id: card
            required property var modelData
            required property int index
            objectName: "senderCard"
            theme: senders.theme
            implicitHeight: cardContent.implicitHeight + 24
            Layout.fillWidth: true

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: senders.open(editor.edit(card.index))
            }
            RowLayout {
                id: cardContent
                anchors.fill: parent
                anchors.margins: 12
                anchors.leftMargin: 16
                spacing: 12
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        text: card.modelData.title
                        font.weight: Font.DemiBold
                        color: senders.theme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        visible: text !== ""
                        text: card.modelData.subtitle
                        font.pixelSize: 13
                        color: senders.theme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                Icon {
                    name: "edit"
                    color: senders.theme.onSurfaceVariant
                    size: 20
                }
            }
        }
    }

    Label {
        visible: editor.offers.length > 0
        text: "From your Mail accounts:"
        font.pixelSize: 12
        color: senders.theme.onSurfaceVariant
        Layout.topMargin: 4
    }
    Flow {
        visible: editor.offers.length > 0
        spacing: 8
        Layout.fillWidth: true
        Repeater {
            model: editor.offers
            delegate: PButton {
                required property var modelData
                required property int index
                objectName: "offerChip"
                theme: senders.theme
                kind: "outlined"
                iconName: "add"
                text: modelData.address
                implicitHeight: 36
                font.weight: Font.Normal
                onClicked: senders.open(editor.addOffer(index))
            }
        }
    }

    PButton {
        objectName: "addAddress"
        theme: senders.theme
        kind: "outlined"
        iconName: "add"
        text: "Add an address"
        onClicked: senders.open(editor.addNew())
        Layout.topMargin: 4
    }

    Component {
        id: dialog
        SenderDialog { theme: senders.theme }
    }
}
