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

# tandrel_test(<name> SOURCES <files...> DEPS <targets...> [LABELS ...])
# one GoogleTest program registered with CTest.
function(tandrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
