# Runs at install time with the install prefix. PAM reads only the system's /etc, so
# the prefix /usr puts its file there; any other prefix keeps it in <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tarvel_etc "/etc")
else()
  set(tarvel_etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TARVEL_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(TARVEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/brovik-tarvel")
# Each target tree gets its unit configured in a folder of its own, so that installs
# into different trees at the same time never read one another's half-written file.
string(MD5 tarvel_tree "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(tarvel_unit "${TARVEL_PACKAGING_BINARY}/${tarvel_tree}/brovik-tarvel-boot.service")
configure_file("${TARVEL_PACKAGING_SOURCE}/brovik-tarvel-boot.service.in" "${tarvel_unit}" @ONLY)

file(INSTALL "${TARVEL_PACKAGING_SOURCE}/pam/brovik-tarvel" DESTINATION "${tarvel_etc}/pam.d")
file(INSTALL "${tarvel_unit}"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
