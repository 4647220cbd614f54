# The Debian package, made by CPack from the install rules (./run package builds the shipped
# targets in a build of their own, then runs cpack there). The libraries it needs come from
# dpkg-shlibdeps; the programs it starts are named here.
set(TW_MAINTAINER "Tarn Wick developers <tarnwick@velmora.com>" CACHE STRING "The package's maintainer")

# A native package's change log: one entry, for the version being built.
set(TW_CHANGELOG ${gen}/changelog)
set(TW_COMMIT "")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h%x20%cD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE TW_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(TW_COMMIT MATCHES "^([0-9a-f]+) (.+)$")
  set(hash ${CMAKE_MATCH_1})
  set(date ${CMAKE_MATCH_2})
else()
  set(hash "no Git history")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE ${TW_CHANGELOG} "tarnwick (${TW_VERSION}) unstable; urgency=medium\n\n"
  "  * Built from ${hash}.\n\n -- ${TW_MAINTAINER}  ${date}\n")
add_custom_command(OUTPUT ${TW_CHANGELOG}.gz
  COMMAND gzip -9nc ${TW_CHANGELOG} > ${TW_CHANGELOG}.gz
  DEPENDS ${TW_CHANGELOG})
add_custom_target(tarnwick-changelog ALL DEPENDS ${TW_CHANGELOG}.gz)
# The copyright notice's years: those of the first and the last commit.
string(SUBSTRING "${TW_RELEASE_DATE}" 0 4 last_year)
set(first_year ${last_year})
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log --reverse --format=%cs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE dates OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dates MATCHES "^([0-9][0-9][0-9][0-9])-")
    set(first_year ${CMAKE_MATCH_1})
  endif()
endif()
if(first_year STREQUAL last_year)
  set(TW_COPYRIGHT_YEARS ${last_year})
else()
  set(TW_COPYRIGHT_YEARS "${first_year}-${last_year}")
endif()
configure_file(${dist}/copyright.in ${gen}/copyright @ONLY)
install(FILES ${TW_CHANGELOG}.gz ${gen}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The demo: the simulator and the demo script, run against the installed program by the
# tarnwick-demo command (its own package; nothing of it is in the program's).
configure_file(${dist}/demo/tarnwick-demo.in ${gen}/tarnwick-demo @ONLY)
configure_file(${dist}/demo/tarnwick-demo.1.in ${gen}/man/demo/tarnwick-demo.1 @ONLY)
add_custom_command(OUTPUT ${gen}/man/demo/tarnwick-demo.1.gz
  COMMAND gzip -9nc ${gen}/man/demo/tarnwick-demo.1 > ${gen}/man/demo/tarnwick-demo.1.gz
  DEPENDS ${gen}/man/demo/tarnwick-demo.1)
add_custom_target(tarnwick-demo-man ALL DEPENDS ${gen}/man/demo/tarnwick-demo.1.gz)
install(TARGETS tarnwick-gatesim RUNTIME DESTINATION ${TW_INSTALL_PRIVATEDIR} COMPONENT demo EXCLUDE_FROM_ALL)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/demo.sh DESTINATION ${TW_INSTALL_PRIVATEDIR} RENAME demo
  COMPONENT demo EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/tools/script-lib.sh DESTINATION ${TW_INSTALL_PRIVATEDIR}
  COMPONENT demo EXCLUDE_FROM_ALL)
install(PROGRAMS ${gen}/tarnwick-demo DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo EXCLUDE_FROM_ALL)
install(FILES ${gen}/man/demo/tarnwick-demo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT demo EXCLUDE_FROM_ALL)
install(FILES ${TW_CHANGELOG}.gz ${gen}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick-demo
  COMPONENT demo EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${TW_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarn Wick")
set(CPACK_PACKAGE_CONTACT ${TW_MAINTAINER})
# Each package's description: its summary line, then the long text. (The common summary is
# left unset: CPack would put it before both.)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "client for DPTech, H3C and TopSec VONE SSL VPN gateways
Tarn Wick connects to corporate SSL VPN gateways of three families:
DPTech SSL VPN, H3C iNode SSL VPN and TopSec VONE. Profiles are kept by
name; a window, in English or Chinese, or a headless command line
connects one.

A session reaches the remote network through local SOCKS5 and HTTP
proxies served by an in-process TCP/IP stack, without administrator
rights, or through a TUN interface with the gateway's routes and DNS
servers.")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main demo)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME tarnwick-demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TW_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs the program starts: ip sets up TUN mode; the keyring remembers passwords,
# gsettings points the desktop's proxy at the session, pkexec restarts the window as
# administrator; resolvectl or resolvconf give a TUN session the gateway's DNS servers. The
# window's toolkit draws through a platform plugin that no library links to.
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "iproute2, qt6-qpa-plugins")
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "gnome-keyring, libglib2.0-bin, pkexec, qt6-wayland")
set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS "systemd-resolved | resolvconf, tarnwick-demo")
# The demo drives the program of the same build and fetches its pages with curl.
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "tarnwick (= ${TW_VERSION}), curl")
set(CPACK_DEBIAN_DEMO_DESCRIPTION "demo of Tarn Wick against a simulated SSL VPN gateway
The tarnwick-demo command starts a simulated gateway (DPTech, H3C or TopSec
VONE) with an intranet of its own on 127.0.0.1, connects the installed
tarnwick to it headless and fetches a page through its local proxies. No
real gateway or outside network is contacted.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
