# SPDX-License-Identifier: MIT
# A Debian package of what `cmake --install` puts in place: scripts/package.sh builds it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorbshutdown)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zorbshutdown developers <zorbshutdown@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "End a Korvane Wayland session gracefully")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program's own files: the test and benchmark libraries install nothing.
set(CPACK_STRIP_FILES ON)
include(CPack)
