# tw_library(<sources...> [DEPS <targets...>])
# The target is named after the folder: pkg/core -> tw_core, h3c/svpn/frame -> tw_h3c_svpn_frame.
function(tw_target_name out dir)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^pkg/" "" rel ${rel})
  string(REGEX REPLACE "^tests/(pkg/)?" "test_" rel ${rel})
  string(REPLACE "/" "_" rel ${rel})
  string(REPLACE "-" "_" rel ${rel})
  set(${out} tw_${rel} PARENT_SCOPE)
endfunction()

function(tw_library)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  tw_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tw_test(SOURCES <files...> DEPS <targets...> [LABELS <labels>])
# One GoogleTest binary per test folder; each TEST becomes its own ctest entry so ctest -j spreads them.
function(tw_test)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  tw_target_name(name ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "TW_BUILD_DIR=${CMAKE_BINARY_DIR};TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
