# Runs at install time with the install prefix. PAM reads only the system's /etc, so
# the prefix /usr puts its file there; any other prefix keeps it in <prefix>/etc.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tarvel_etc "/etc")
else()
  set(tarvel_etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(TARVEL_BIN_DIR "${CMAKE_INSTALL_PREFIX}/bin")
set(TARVEL_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/brovik-tarvel")
configure_file("${TARVEL_PACKAGING_SOURCE}/brovik-tarvel-boot.service.in"
               "${TARVEL_PACKAGING_BINARY}/brovik-tarvel-boot.service" @ONLY)

file(INSTALL "${TARVEL_PACKAGING_SOURCE}/pam/brovik-tarvel" DESTINATION "${tarvel_etc}/pam.d")
file(INSTALL "${TARVEL_PACKAGING_BINARY}/brovik-tarvel-boot.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
