import QtQuick
import QtQuick.Controls

// The setup guide: what Parlevo does and how to set it up.
Column {
    id: guide
    required property var theme

    Label {
        width: guide.width
        wrapMode: Text.Wrap
        color: guide.theme.onSurface
        text: "You speak an instruction into your phone, and Claude Code carries it out on your Mac, under your own Claude account, with your own settings. The answer comes back to your phone. Ask for an email or a text and it is sent for you, and you are told when it has gone."
    }
}
