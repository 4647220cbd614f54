# What `cmake --install` puts where (GNUInstallDirs): the program in bin/, its companion
# libraries and quillgate in a private directory under lib/ (the program finds them there
# relative to its own path; pkg/rt/companion), and the desktop's files under share/. Nothing
# of the tests, the benchmarks or the simulator is installed. cmake/package.cmake makes the
# Debian package from the same rules.
set(TW_APP_ID com.velmora.tarnwick)
set(TW_HOMEPAGE "https://velmora.com/tarnwick" CACHE STRING "The project's web site (AppStream, polkit, package)")
set(TW_INSTALL_FULL_PRIVATEDIR ${CMAKE_INSTALL_PREFIX}/${TW_INSTALL_PRIVATEDIR})
# Debian's zsh reads vendor completions from their own folder; other systems from
# site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TW_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(TW_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(TW_SYSTEMD_USER_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)

# The date of the commit the tree is at, for the manual pages and the release entry.
set(TW_RELEASE_DATE "")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE TW_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT TW_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  string(TIMESTAMP TW_RELEASE_DATE "%Y-%m-%d" UTC)
endif()

# Installing (and cpack) needs only what is installed, not every program of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Two packages: the program ("main") and the demo against the simulator ("demo").
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)

set(dist ${CMAKE_SOURCE_DIR}/dist)
set(gen ${CMAKE_BINARY_DIR}/dist)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Loaded by the program, never linked against: plain files, not executables.
install(TARGETS tarnwick-window tarnwick-keyring tarnwick-web LIBRARY DESTINATION ${TW_INSTALL_PRIVATEDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS quillgate RUNTIME DESTINATION ${TW_INSTALL_PRIVATEDIR})

configure_file(${dist}/${TW_APP_ID}.desktop.in ${gen}/${TW_APP_ID}.desktop @ONLY)
configure_file(${dist}/${TW_APP_ID}.metainfo.xml.in ${gen}/${TW_APP_ID}.metainfo.xml @ONLY)
configure_file(${dist}/${TW_APP_ID}.policy.in ${gen}/${TW_APP_ID}.policy @ONLY)
configure_file(${dist}/tarnwick@.service.in ${gen}/tarnwick@.service @ONLY)
install(FILES ${gen}/${TW_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${gen}/${TW_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${gen}/${TW_APP_ID}.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
install(FILES ${gen}/tarnwick@.service DESTINATION ${TW_SYSTEMD_USER_UNIT_DIR})
install(FILES ${dist}/completion/tarnwick.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME tarnwick)
install(FILES ${dist}/completion/_tarnwick DESTINATION ${TW_ZSH_COMPLETION_DIR})

# Icons: the drawing, and the sizes menus and panels ask for, rendered from it when
# rsvg-convert is there (the package build always has it).
set(TW_ICON_SVG ${dist}/icons/${TW_APP_ID}.svg)
install(FILES ${TW_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(TW_RSVG_CONVERT rsvg-convert)
set(icons)
if(TW_RSVG_CONVERT)
  foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
    set(png ${gen}/icons/${size}/${TW_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/icons/${size}
      COMMAND ${TW_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${TW_ICON_SVG}
      DEPENDS ${TW_ICON_SVG} VERBATIM)
    list(APPEND icons ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(STATUS "rsvg-convert not found: only the scalable icon is installed")
endif()
add_custom_target(tarnwick-icons ALL DEPENDS ${icons})

# Manual pages, in English and in Chinese (the window's two languages), compressed as
# manual pages are installed.
set(TW_MAN_PAGES)
foreach(lang IN ITEMS en zh_CN)
  if(lang STREQUAL "en")
    set(src ${dist}/man/tarnwick.1.in)
    set(dest ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    set(src ${dist}/man/tarnwick.${lang}.1.in)
    set(dest ${CMAKE_INSTALL_MANDIR}/${lang}/man1)
  endif()
  configure_file(${src} ${gen}/man/${lang}/tarnwick.1 @ONLY)
  set(gz ${gen}/man/${lang}/tarnwick.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nc ${gen}/man/${lang}/tarnwick.1 > ${gz}
    DEPENDS ${gen}/man/${lang}/tarnwick.1)
  list(APPEND TW_MAN_PAGES ${gz})
  install(FILES ${gz} DESTINATION ${dest})
endforeach()
add_custom_target(tarnwick-man ALL DEPENDS ${TW_MAN_PAGES})

include(cmake/package.cmake)
