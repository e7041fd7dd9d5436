# vorn_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [WHOLE])
#
# One GoogleTest binary; each test case becomes one ctest test, or with WHOLE
# the binary runs as one test (for suites whose fixture, such as a server
# cluster, costs more to start than the cases take). The label
# "concurrency" marks suites that the thread-sanitizer pass runs.
function(vorn_add_test name)
  cmake_parse_arguments(ARG "WHOLE" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VORN_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VORN_TEST_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    VORN_TEST_TESTS_DIR="${CMAKE_BINARY_DIR}/tests"
    VORN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One label per binary: discovered tests lose list-valued properties.
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 labels)
  else()
    set(labels unit)
  endif()
  if(labels STREQUAL "concurrency")
    set_property(GLOBAL APPEND PROPERTY VORN_CONCURRENCY_TESTS ${name})
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# vorn_add_tool(<name> SOURCES <files...> LIBS <targets...> [NO_INSTALL]): a
# program in bin/, installed by `make install` unless NO_INSTALL is given.
function(vorn_add_tool name)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
  set_property(GLOBAL APPEND PROPERTY VORN_TOOLS ${name})
endfunction()

# vorn_add_concurrency_suite(): target vorn_concurrency_suite builds what the
# tests labelled "concurrency" run (every binary vorn_add_test labels so, every
# program, the plug-in, the fixtures), so that the thread-sanitizer pass
# compiles none of the other test binaries. A helper program such a test
# starts is a dependency of its binary (add_dependencies) or a program.
function(vorn_add_concurrency_suite)
  get_property(tests GLOBAL PROPERTY VORN_CONCURRENCY_TESTS)
  get_property(tools GLOBAL PROPERTY VORN_TOOLS)
  add_custom_target(vorn_concurrency_suite)
  add_dependencies(vorn_concurrency_suite ${tests} ${tools} vornbridge vorn_fixtures)
endfunction()

# vorn_test_uses_fixtures(<test target>): the test finds the fixtures that
# testing/ makes (target vorn_fixtures, in VORN_FIXTURE_DIR) at
# VORN_TEST_FIXTURES_DIR, and the fixture lookups of tools/ingest/tests.
function(vorn_test_uses_fixtures name)
  target_compile_definitions(${name} PRIVATE VORN_TEST_FIXTURES_DIR="${VORN_FIXTURE_DIR}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/ingest/tests)
  add_dependencies(${name} vorn_fixtures)
endfunction()
