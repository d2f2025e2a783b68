import QtQuick

// The pairing screen without a session, the dashboard with one. A change of choice replaces the
// screen (discarding its state); an event that keeps the choice keeps the screen as it is.
Item {
    id: macHome
    required property var home
    required property var theme

    objectName: "macHome"

    Loader {
        id: screenLoader
        objectName: "homeScreen"
        anchors.fill: parent
        sourceComponent: macHome.home.screen === "dashboard" ? dashboard : pairScreen
    }
    Component {
        id: pairScreen
        PairScreen { theme: macHome.theme }
    }
    Component {
        id: dashboard
        Dashboard { theme: macHome.theme }
    }
}
