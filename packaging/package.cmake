# The Debian package, made by CPack: `make package`, or in a configured build
# directory `cpack -G DEB`. Library dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fpga-komunikace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "fpga-komunikace developers")
set(CPACK_PACKAGE_CONTACT "fpga-komunikace developers <fpga-komunikace@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exchange data with an FPGA board over UDP")
set(CPACK_PACKAGE_DESCRIPTION "A desktop program for engineers who bring up FPGA boards on an IP
network: it sends files and text to the board, as plain UDP datagrams or in a
reliable mode with acknowledgements and resend, collects what the board sends
and tests the link with ICMP echo. The user interface is Czech.
.
The package also holds fpga-komunikace-cli (the same core for scripts and CI),
board-sim (a board emulator with fault injection) and a Wireshark dissector
for the reliable mode.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
include(CPack)
