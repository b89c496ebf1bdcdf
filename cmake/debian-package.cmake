# The Debian package: `cpack -G DEB` in a build folder gives
# kestrune_VERSION_ARCH.deb with both programs, the README as documentation,
# and its shared-library dependencies worked out by dpkg-shlibdeps.

include(GNUInstallDirs)
install(TARGETS kestrune kestrune-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(kestrune_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrune)
install(FILES README.md cmake/debian/copyright DESTINATION ${kestrune_doc})
# The package is its own source (a native package), so Debian wants its
# changelog as changelog.gz, compressed at the highest level and without a
# time stamp in the gzip header, so that the same sources give the same package.
set(kestrune_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${kestrune_changelog}
  COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog > ${kestrune_changelog}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog)
add_custom_target(kestrune_changelog ALL DEPENDS ${kestrune_changelog})
install(FILES ${kestrune_changelog} DESTINATION ${kestrune_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR "Kestrune developers")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <kestrune@custovel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended off-site backup uploader for a point-of-sale installation")
set(CPACK_PACKAGE_DESCRIPTION
  "kestrune packs the newest local backups of a point-of-sale installation
(7-Zip volumes, or a stored ZIP cut into parts) and uploads them to an S3
bucket in one unattended pass, then prunes old copies. kestrune-admin lists
and restores what arrived, and reports on many installations at once.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# 7-Zip is run as a program, so no library dependency names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "p7zip-full")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
