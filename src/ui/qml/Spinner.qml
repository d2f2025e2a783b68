import QtQuick

// A small circular progress indicator: an open ring turning.
Item {
    id: spinner
    property color color: "black"
    property real lineWidth: 2
    implicitWidth: 20
    implicitHeight: 20

    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.lineWidth = spinner.lineWidth;
            ctx.strokeStyle = spinner.color;
            ctx.lineCap = "round";
            ctx.beginPath();
            const r = (Math.min(width, height) - spinner.lineWidth) / 2;
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5);
            ctx.stroke();
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
    onColorChanged: ring.requestPaint()
}
