# TW_VERSION: the release this tree is, read from `git describe`. A tag vX.Y.Z on the commit
# gives X.Y.Z; N commits past it, X.Y.Z+N.gHASH; with no tag yet, 0.0.0+N.gHASH (N counts
# every commit). Outside a Git checkout (a source archive) it is 0.0.0. The text starts with a
# digit and orders as Debian versions do, so packages built later sort later.
set(TW_VERSION 0.0.0)
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match "v[0-9]*"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE described RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND described MATCHES "^v([0-9][0-9A-Za-z.~]*)-([0-9]+)-(g[0-9a-f]+)$")
    if(CMAKE_MATCH_2 EQUAL 0)
      set(TW_VERSION ${CMAKE_MATCH_1})
    else()
      set(TW_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    endif()
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(count MATCHES "^[0-9]+$" AND hash MATCHES "^[0-9a-f]+$")
      set(TW_VERSION "0.0.0+${count}.g${hash}")
    endif()
  endif()
endif()
