# What `cmake --install` puts on a machine besides the program and its icons (gui/), and the
# Debian package CPack makes of it (make package). The package's version is the project's.
include(GNUInstallDirs)

# The installed program resolves every symbol at start and keeps its relocations read-only.
target_link_options(tallyvox-gui PRIVATE LINKER:-z,relro LINKER:-z,now)
target_link_options(tallyvox-page-channel PRIVATE LINKER:-z,relro LINKER:-z,now)

set(TALLYVOX_APP_ID com.lanternix.tallyvox)
set(TALLYVOX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})

install(FILES data/${TALLYVOX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/${TALLYVOX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian keeps manual pages and change logs compressed, with no time stamp in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(MAN_PAGE ${PROJECT_BINARY_DIR}/data/tallyvox-gui.1.gz)
add_custom_command(OUTPUT ${MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/data
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/data/tallyvox-gui.1 > ${MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/tallyvox-gui.1
  COMMENT "Compressing the manual page")
add_custom_target(tallyvox_man_page ALL DEPENDS ${MAN_PAGE})
install(FILES ${MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md data/debian/copyright DESTINATION ${TALLYVOX_DOC_DIR})
install(FILES config.example.toml DESTINATION ${TALLYVOX_DOC_DIR}/examples)
install(FILES data/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "tallyvox maintainers <maintainers@users.noreply.c-seed-39620179.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keyboard-driven desktop front end for stock trading")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"One window shows the account's metrics, its positions, the session's orders
with their realised P&L, and an order bar. Orders go out from configurable
hotkeys priced off the live quote; positions close whole or by half; short
locates can be requested, accepted or declined. tallyvox talks to a DXtrade
server or to Interactive Brokers' TWS / IB Gateway.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lanternix.com/tallyvox)
# Depends comes from the program's shared libraries, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program finds its login in the desktop's Secret Service keyring.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
# Only what is installed above and in gui/: the program, its icons and its data files.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
