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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${TW_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarn Wick")
set(CPACK_PACKAGE_CONTACT ${TW_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for DPTech, H3C and TopSec VONE SSL VPN gateways")
set(CPACK_PACKAGE_DESCRIPTION "Tarn Wick connects to corporate SSL VPN gateways of three
families: DPTech SSL VPN, H3C iNode SSL VPN and TopSec VONE. Profiles are
kept by name; a window, in English or Chinese, or a headless command line
connects one.

A session reaches the remote network through local SOCKS5 and HTTP
proxies served by an in-process TCP/IP stack, without administrator
rights, or through a TUN interface with the gateway's routes and DNS
servers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TW_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ip sets up TUN mode (the one program every session may need); the keyring remembers passwords, gsettings points the desktop's proxy
# at the session, pkexec restarts the window as administrator; resolvectl or resolvconf
# give a TUN session the gateway's DNS servers.
# The window's toolkit draws through a platform plugin that no library links to.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, libglib2.0-bin, pkexec, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd-resolved | resolvconf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
