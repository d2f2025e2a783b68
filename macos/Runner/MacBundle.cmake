# The Mac app bundle Parlevo.app (macOS 13 or later, x86-64; both set before project()):
#
#   Contents/Info.plist          from Info.plist.in: identifier, version, build number, usage text
#   Contents/MacOS/Parlevo       the host executable; finds its libraries in ../Frameworks
#   Contents/Frameworks/         libparlevoapp.dylib, then Qt's frameworks and plug-ins (macdeployqt)
#   Contents/Resources/icon.icns when assets/icon.icns exists
#
# `cmake --build build --target mac_bundle` makes it self-contained and signs it with the
# entitlements in Parlevo.entitlements (hardened runtime).

set(PARLEVO_CODESIGN_IDENTITY "-" CACHE STRING "Signing identity for codesign (- signs ad hoc)")

set(icon "${PROJECT_SOURCE_DIR}/assets/icon.icns")
if(EXISTS "${icon}")
    target_sources(Parlevo PRIVATE "${icon}")
    set_source_files_properties("${icon}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_target_properties(Parlevo PROPERTIES MACOSX_BUNDLE_ICON_FILE icon)
endif()

set_target_properties(Parlevo PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST "${CMAKE_CURRENT_SOURCE_DIR}/Info.plist.in"
    MACOSX_BUNDLE_GUI_IDENTIFIER "uk.co.kestrune.parlevo"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PARLEVO_BUILD_NUMBER}"
    # Only the bundle's own Frameworks folder at run time; the build tree also keeps Qt's own folder.
    INSTALL_RPATH "@executable_path/../Frameworks"
    BUILD_RPATH "@executable_path/../Frameworks"
    XCODE_ATTRIBUTE_CODE_SIGN_ENTITLEMENTS "${CMAKE_CURRENT_SOURCE_DIR}/Parlevo.entitlements"
    XCODE_ATTRIBUTE_ENABLE_HARDENED_RUNTIME YES)
# The App library is found through the executable's rpath.
set_target_properties(App PROPERTIES INSTALL_NAME_DIR "@rpath")

# The App library goes into the bundle on every build.
add_custom_command(TARGET Parlevo POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_BUNDLE_CONTENT_DIR:Parlevo>/Frameworks"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:App>" "$<TARGET_BUNDLE_CONTENT_DIR:Parlevo>/Frameworks/"
    COMMENT "Copying the App library into Parlevo.app")

# Qt's frameworks and the QML modules the screens import, then the signature with the entitlements.
find_program(PARLEVO_MACDEPLOYQT macdeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" REQUIRED)
add_custom_target(mac_bundle
    COMMAND "${PARLEVO_MACDEPLOYQT}" "$<TARGET_BUNDLE_DIR:Parlevo>"
        "-qmldir=${PROJECT_SOURCE_DIR}/src/ui/qml" -always-overwrite
    COMMAND codesign --force --deep --options runtime --timestamp=none
        --entitlements "${CMAKE_CURRENT_SOURCE_DIR}/Parlevo.entitlements"
        --sign "${PARLEVO_CODESIGN_IDENTITY}" "$<TARGET_BUNDLE_DIR:Parlevo>"
    COMMAND codesign --verify --strict "$<TARGET_BUNDLE_DIR:Parlevo>"
    DEPENDS Parlevo
    COMMENT "Deploying Qt into Parlevo.app and signing it"
    VERBATIM)

install(TARGETS Parlevo BUNDLE DESTINATION .)
