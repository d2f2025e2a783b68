# `cmake --install` on Linux: the host in bin/, the App library in lib/ (found through the host's
# rpath, relative to it), and a desktop entry so the app appears among the desktop's applications.
# The entry names the program, not its path: the prefix may be chosen only at install time.
include(GNUInstallDirs)

set_target_properties(Parlevo PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS Parlevo App
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")

configure_file(parlevo.desktop.in "${CMAKE_CURRENT_BINARY_DIR}/uk.co.kestrune.parlevo.desktop" COPYONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/uk.co.kestrune.parlevo.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
if(EXISTS "${PROJECT_SOURCE_DIR}/assets/icon.png")
    install(FILES "${PROJECT_SOURCE_DIR}/assets/icon.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps" RENAME parlevo.png)
endif()
