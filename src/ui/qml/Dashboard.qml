import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Parlevo

// The main screen while the Mac is signed in: whether this Mac is ready, the switches, the send-from
// addresses, the worker's activity and the account. Its state checks the Mac now and every 20 seconds
// and starts the worker; destroying the screen stops the checks, not the worker.
Item {
    id: dashboard
    required property var theme
    objectName: "dashboard"
    Material.theme: dashboard.theme.dark ? Material.Dark : Material.Light
    Material.primary: dashboard.theme.primary
    Material.accent: dashboard.theme.primary

    DashboardState {
        id: dash
        objectName: "dashboardState"
        onMessage: text => footMessage.show(text)
    }

    // Title bar: transparent, left-aligned bold title.
    RowLayout {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        anchors.leftMargin: 20
        anchors.rightMargin: 12
        height: 56
        spacing: 10
        Rectangle {
            width: 28
            height: 28
            radius: 8
            clip: true
            color: "transparent"
            Image {
                anchors.fill: parent
                source: "qrc:/parlevo/icon.png"
                sourceSize: Qt.size(56, 56)
                fillMode: Image.PreserveAspectCrop
                smooth: true
                layer.enabled: true
            }
        }
        Label {
            text: "Parlevo"
            font.pixelSize: 20
            font.weight: dashboard.theme.titleWeight
            color: dashboard.theme.onSurface
            Layout.fillWidth: true
        }
        ToolButton {
            objectName: "checkAgain"
            icon.source: "qrc:/parlevo/icons/refresh.svg"
            icon.color: dashboard.theme.onSurface
            ToolTip.text: "Check again"
            ToolTip.visible: hovered
            onClicked: dash.requestCheck()
        }
    }

    Flickable {
        id: list
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 20
            y: 8
            width: list.width - 40
            spacing: 8

            Notice {
                message: dash.notice.text
                icon: dash.notice.icon
                color: dash.notice.colour
                Layout.fillWidth: true
            }

            Heading { theme: dashboard.theme; text: "This Mac" }
            // Six rows that stay in place: each check changes their bindings, never the items.
            Repeater {
                model: 6
                delegate: StatusRow {
                    required property int index
                    theme: dashboard.theme
                    row: dash.rows[index]
                    Layout.fillWidth: true
                    onActivated: action => dash.act(action)
                }
            }

            SwitchRow {
                objectName: "openAtLogin"
                theme: dashboard.theme
                title: "Open at login"
                subtitle: "Starts Parlevo whenever this Mac restarts."
                value: dash.openAtLogin
                onToggledTo: on => dash.setOpenAtLogin(on)
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
            SwitchRow {
                objectName: "reopen"
                visible: dash.hasKeepOpen
                theme: dashboard.theme
                title: "Reopen if it stops"
                subtitle: "Opens Parlevo again within a minute if it is quit or crashes, so dictations never wait."
                value: dash.reopen
                onToggledTo: on => dash.setReopen(on)
                Layout.fillWidth: true
            }

            Heading { theme: dashboard.theme; text: "Send-from addresses" }
            SendersEditor {
                theme: dashboard.theme
                mailAccounts: dash.mailAccounts
                Layout.fillWidth: true
            }

            Heading { theme: dashboard.theme; text: "Activity" }
            Card {
                theme: dashboard.theme
                implicitHeight: activity.implicitHeight + 28
                Layout.fillWidth: true
                TextEdit {
                    id: activity
                    objectName: "activity"
                    anchors.fill: parent
                    anchors.margins: 14
                    text: dash.activity
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.family: "Menlo"
                    font.pixelSize: 12
                    color: dashboard.theme.onSurface
                    selectionColor: dashboard.theme.primary
                    selectedTextColor: dashboard.theme.onPrimary
                }
            }

            Heading { theme: dashboard.theme; text: "Account" }
            Label {
                objectName: "account"
                text: dash.account
                color: dashboard.theme.onSurface
                Layout.fillWidth: true
            }
            PButton {
                objectName: "unpair"
                theme: dashboard.theme
                kind: "outlined"
                text: dash.unpairing ? "Unpairing…" : "Unpair this Mac"
                enabled: !dash.unpairing
                onClicked: dash.unpair()
                Layout.alignment: Qt.AlignLeft
            }

            BuildLabel {
                theme: dashboard.theme
                Layout.topMargin: 12
            }
        }
    }

    // A transient message at the foot of the window.
    Rectangle {
        id: footMessage
        objectName: "footMessage"
        property alias text: footText.text
        function show(message) {
            footText.text = message;
            visible = true;
            hideTimer.restart();
        }
        visible: false
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 16 }
        height: footText.implicitHeight + 24
        radius: 8
        color: dashboard.theme.dark ? "#E6E1DC" : "#2F3E52"
        Label {
            id: footText
            anchors.fill: parent
            anchors.margins: 12
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
            color: dashboard.theme.dark ? "#1E242C" : "white"
        }
        Timer {
            id: hideTimer
            interval: 4000
            onTriggered: footMessage.visible = false
        }
    }
}
