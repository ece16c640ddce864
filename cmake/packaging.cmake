# Installing the program (bin/, the desktop entry, hicolor icons) and the .deb built by CPack.
# The page is inside the program, so these are all its files.
include(GNUInstallDirs)

install(TARGETS homvale-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config/com.homvale.desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME com.homvale.desktop.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME homvale-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Homvale)
set(CPACK_PACKAGE_CONTACT "Homvale <support@homvale.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Homvale — your household's document vault, on your desktop")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://homvale.app)
# The dependencies are those of the shared libraries the program actually links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Homvale — your household's document vault, on your desktop\nIt pairs this computer with a Homvale space, lives in the tray and keeps a\nremote zone and a local folder in two-way sync.")
include(CPack)
