# Linux installation (`cmake --install`) and its Debian package (`cpack`): the program, a desktop
# entry and the icon. The program opens the panel through xdg-open.
include(GNUInstallDirs)
install(TARGETS pavenor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/linux/pavenor-optimizer.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/pavenor.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
        RENAME pavenor-optimizer.svg)

set(PAVENOR_PACKAGE_CONTACT "Pavenor Optimizer maintainers <maintainers@users.noreply.c-seed-fa6f10e7.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pavenor-optimizer)
set(CPACK_PACKAGE_VERSION "${PAVENOR_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PAVENOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local control panel for streaming with TikTok LIVE Studio")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves a control panel on 127.0.0.1 in the browser: CPU and memory of the system, of TikTok LIVE Studio and of Discord, and reversible tuning journaled before it is made.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian orders "1.2.0~beta" before "1.2.0"; a hyphen would read as a package revision.
string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION "${PAVENOR_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DEPENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
