import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The dialog that adds, changes or removes one send-from address. Clicking outside it closes it, as
// "Cancel" does; a save goes on after it closes.
Dialog {
    id: dialog
    required property var theme
    required property var dialogState

    objectName: "senderDialog"
    Material.theme: dialog.theme.dark ? Material.Dark : Material.Light
    Material.primary: dialog.theme.primary
    Material.accent: dialog.theme.primary
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    title: dialogState ? dialogState.title : ""
    contentWidth: 460
    contentHeight: Math.min(form.implicitHeight, (parent ? parent.height : 600) - 200)
    background: Rectangle { radius: 24; color: dialog.theme.dark ? "#262D36" : "#FBF8F5" }
    header: Label {
        text: dialog.title
        font.pixelSize: 20
        font.weight: Font.Bold
        color: dialog.theme.onSurface
        padding: 24
        bottomPadding: 8
    }

    Connections {
        target: dialog.dialogState
        function onClosed() { dialog.close(); }
    }
    onClosed: {
        if (dialogState)
            dialogState.close();
        destroy();
    }

    Flickable {
        anchors.fill: parent
        contentHeight: form.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: form
            width: parent.width
            spacing: 10
            Field {
                objectName: "address"
                theme: dialog.theme
                label: "Email address"
                email: true
                text: dialog.dialogState ? dialog.dialogState.address : ""
                onTextChanged: if (dialog.dialogState) dialog.dialogState.address = text
                Layout.fillWidth: true
            }
            Field {
                objectName: "name"
                theme: dialog.theme
                label: "Your name as it appears"
                text: dialog.dialogState ? dialog.dialogState.name : ""
                onTextChanged: if (dialog.dialogState) dialog.dialogState.name = text
                Layout.fillWidth: true
            }
            Field {
                objectName: "use"
                theme: dialog.theme
                label: "Use it for"
                hint: "e.g. My company: clients, contractors, suppliers"
                minLines: 2
                maxLines: 4
                text: dialog.dialogState ? dialog.dialogState.use : ""
                onTextChanged: if (dialog.dialogState) dialog.dialogState.use = text
                Layout.fillWidth: true
            }
            Field {
                objectName: "signOff"
                theme: dialog.theme
                label: "Sign-off"
                hint: "Name\nTitle\nCompany"
                minLines: 2
                maxLines: 5
                text: dialog.dialogState ? dialog.dialogState.signOff : ""
                onTextChanged: if (dialog.dialogState) dialog.dialogState.signOff = text
                Layout.fillWidth: true
            }
            Label {
                objectName: "dialogError"
                visible: dialog.dialogState && dialog.dialogState.error !== ""
                text: dialog.dialogState ? dialog.dialogState.error : ""
                color: dialog.theme.error
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        PButton {
            objectName: "remove"
            theme: dialog.theme
            kind: "text"
            text: "Remove"
            visible: dialog.dialogState && dialog.dialogState.editing
            enabled: dialog.dialogState && !dialog.dialogState.saving
            onClicked: dialog.dialogState.remove()
            Layout.bottomMargin: 16
        }
        PButton {
            objectName: "cancel"
            theme: dialog.theme
            kind: "text"
            text: "Cancel"
            onClicked: dialog.close()
            Layout.bottomMargin: 16
        }
        PButton {
            objectName: "save"
            theme: dialog.theme
            kind: "filled"
            text: "Save"
            enabled: dialog.dialogState && !dialog.dialogState.saving
            onClicked: dialog.dialogState.save()
            Layout.rightMargin: 20
            Layout.bottomMargin: 16
        }
    }
}
