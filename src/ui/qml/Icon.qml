import QtQuick

// One of the app's symbols, painted in one colour.
Image {
    id: icon
    required property string name
    property color color: "black"
    property real size: 20

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
    // The colour goes into the address without its "#", which would start a fragment.
    source: "image://icons/" + name + "/" + color.toString().substring(1)
}
