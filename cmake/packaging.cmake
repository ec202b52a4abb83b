# The Debian package: `cpack -G DEB` in the build folder. Only the
# executable is installed; its dependencies are worked out from the
# libraries it links (dpkg-shlibdeps, from dpkg-dev), not listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vespra-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vespra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Per-profile local HTTP proxy, WireGuard-to-SOCKS5 worker and MCP bridge of the Vespra browser")
set(CPACK_PACKAGE_CONTACT "Vespra developers <dev@vespra.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian ships binaries stripped (the debug information belongs in a
# separate -dbgsym package): the package holds a few megabytes instead of
# the build's 75 MB executable with its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY vespra-proxy)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
