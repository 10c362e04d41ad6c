# The Debian packages: kolm-bench-tools with stripped programs and library, python3-kolm with the
# Python package, kolm-bench-tools-dev with the device library's header and link-time name, and
# the debug symbols of the first two in their -dbgsym packages. Included from the top of the
# project after every room has set up its installation; what a room installs without naming a
# component goes into kolm-bench-tools.
set(CPACK_PACKAGE_NAME "kolm-bench-tools")
set(CPACK_PACKAGE_VENDOR "Kolm bench tools team")
# Each package's description begins with its own synopsis line; with no summary of the project
# set, CPack puts none in front of them.
set(kolm_summary "bench tools for Kolm data-acquisition and digital I/O devices")
set(CPACK_PACKAGE_CONTACT "Kolm bench tools team <bench-tools@kolm-bench.org>")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KOLM_DEBIAN_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols apart, so that a crash report from a user can still be read.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RepackDbgsym.cmake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified)
set(kolm_deb_exact "${CPACK_PACKAGE_NAME} (= ${kolm_deb_version})")

# The tools. Not found by the shared-library scan: Qt's X11 platform plugin, which the windows
# need to open. Noto's fonts give the windows their intended look, any font will do; tshark reads
# the device's conversations with the dissector the package installs.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME "${CPACK_PACKAGE_NAME}")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "fonts-noto-core")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SUGGESTS "tshark")
file(READ "${CMAKE_CURRENT_LIST_DIR}/debian/description" kolm_description)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${kolm_summary}\n${kolm_description}")

# The Python package: the module links the tools' device library, which kolm-bench-tools holds
# in its private folder, so the scan of shared libraries is told where to find it.
if(TARGET kolm_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-kolm")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "${kolm_deb_exact}, python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 module for Kolm data-acquisition devices
The module kolm reads and writes the registers and port A of a Kolm
data-acquisition and digital I/O device, runs captures that write the same
files as the bench tools, opens captures as numpy arrays mapped from the file
and hands over the ADC stream block by block. It is built on the bench tools'
own code: errors carry their sentences, waits release the interpreter and end
on Ctrl+C.")
  get_target_property(kolm_varnkolm_dir VarnKolm BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${kolm_varnkolm_dir}")
endif()

# Building against the device library: its header and its link-time name beside the library,
# and a pkg-config file that names the private folder.
if(TARGET VarnKolm)
  list(APPEND CPACK_COMPONENTS_ALL dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${CPACK_PACKAGE_NAME}-dev")
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${kolm_deb_exact}")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "device library of the Kolm bench tools - development files
The header VarnKolm.h and the link-time name of libVarnKolm, the device
library the bench tools capture through (connect, configure the ADC, acquire
sample blocks), and a pkg-config file (varnkolm) giving the compiler and
linker flags, so that other programs can be built against it.")
endif()
include(CPack)
