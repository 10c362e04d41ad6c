# The Debian package: kolm-bench-tools with stripped programs and library, their debug symbols in
# kolm-bench-tools-dbgsym. Included from the top of the project after every room has set up its
# installation.
set(CPACK_PACKAGE_NAME "kolm-bench-tools")
set(CPACK_PACKAGE_VENDOR "Kolm bench tools team")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bench tools for Kolm data-acquisition and digital I/O devices")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${CMAKE_CURRENT_LIST_DIR}/debian/description")
set(CPACK_PACKAGE_CONTACT "Kolm bench tools team <bench-tools@kolm-bench.org>")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KOLM_DEBIAN_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Not found by the shared-library scan: Qt's X11 platform plugin, which the windows need to open,
# and a font for their text.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols apart, so that a crash report from a user can still be read.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RepackDbgsym.cmake")
include(CPack)
