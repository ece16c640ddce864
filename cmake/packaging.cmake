# Installing the program (bin/, the desktop entry, hicolor icons) and the .deb built by CPack.
# The page is inside the program, so these are all its files; the .deb adds the documents a
# Debian package carries (copyright, changelog).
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
# The package's own revision: the documents below are the packaging's, so it is not native.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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
# The synopsis is the summary above; this is the extended description only.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "It pairs this computer with a Homvale space, lives in the tray and keeps a\nremote zone and a local folder in two-way sync.")

# /usr/share/doc/homvale-desktop of the .deb only: a user install (cmake --install, the update
# archive) keeps bin/ and share/ of the program alone.
set(HOMVALE_DEB_DOC ${PROJECT_BINARY_DIR}/deb-doc)
add_custom_command(
  OUTPUT ${HOMVALE_DEB_DOC}/copyright ${HOMVALE_DEB_DOC}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HOMVALE_DEB_DOC}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/config/debian/copyright ${HOMVALE_DEB_DOC}/copyright
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/config/debian/changelog ${HOMVALE_DEB_DOC}/changelog.Debian
  COMMAND gzip -9nf ${HOMVALE_DEB_DOC}/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/config/debian/copyright ${PROJECT_SOURCE_DIR}/config/debian/changelog
  COMMENT "Preparing the package's documents"
  VERBATIM)
add_custom_target(deb_doc ALL DEPENDS ${HOMVALE_DEB_DOC}/copyright ${HOMVALE_DEB_DOC}/changelog.Debian.gz)
# (The destination is relative to the package's root, not to its install prefix.)
string(REGEX REPLACE "^/" "" HOMVALE_DEB_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_INSTALLED_DIRECTORIES ${HOMVALE_DEB_DOC} ${HOMVALE_DEB_PREFIX}/share/doc/${CPACK_PACKAGE_NAME})
include(CPack)
