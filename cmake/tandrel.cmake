# tandrel_module(<name> SOURCES <files...> [DEPS <targets...>] [PUBLIC_DEPS ...])
# defines the static library tandrel_<name>; headers are included as
# "<module>/<file>.h" from src/.
function(tandrel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tandrel_${name} STATIC ${M_SOURCES})
  target_include_directories(tandrel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tandrel_${name} PUBLIC ${M_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  if(TANDREL_TEST_BUILD)
    target_compile_definitions(tandrel_${name} PUBLIC TANDREL_TEST_BUILD=1)
  endif()
endfunction()

# tandrel_test(<name> [TEST_BUILD_ONLY] SOURCES <files...> DEPS <targets...> [LABELS ...])
# one GoogleTest program registered with CTest. TEST_BUILD_ONLY: it uses a
# hook that only a test build has (TANDREL_TEST_BUILD), so other builds
# leave it out. Every build records which sources are built only there
# (tests/test_hooks checks that no other source uses such a hook).
function(tandrel_test name)
  cmake_parse_arguments(T "TEST_BUILD_ONLY" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(T_TEST_BUILD_ONLY)
    tandrel_test_build_only_sources(${T_SOURCES})
    if(NOT TANDREL_TEST_BUILD)
      return()
    endif()
  else()
    foreach(_s IN LISTS T_SOURCES)
      get_filename_component(_abs ${_s} ABSOLUTE)
      set_property(GLOBAL APPEND PROPERTY TANDREL_EVERY_BUILD_TEST_SOURCES ${_abs})
    endforeach()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TANDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# tandrel_test_build_only_sources(<files...>): sources that only test builds
# compile, also where a build leaves their test out for another reason.
function(tandrel_test_build_only_sources)
  foreach(_s IN LISTS ARGN)
    get_filename_component(_abs ${_s} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY TANDREL_TEST_BUILD_ONLY_SOURCES ${_abs})
  endforeach()
endfunction()

# Writes the sources that only test builds compile (those of TEST_BUILD_ONLY
# tests that no other test shares) for the test-hook check; call it last.
function(tandrel_write_test_build_only_sources)
  get_property(_only GLOBAL PROPERTY TANDREL_TEST_BUILD_ONLY_SOURCES)
  get_property(_every GLOBAL PROPERTY TANDREL_EVERY_BUILD_TEST_SOURCES)
  if(_only AND _every)
    list(REMOVE_ITEM _only ${_every})
  endif()
  if(_only)
    list(REMOVE_DUPLICATES _only)
  endif()
  string(REPLACE ";" "\n" _text "${_only}")
  file(WRITE ${CMAKE_BINARY_DIR}/test_build_only_sources.txt "${_text}\n")
endfunction()
