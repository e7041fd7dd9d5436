# vorn_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
#
# Builds <name> from a source defining vornFuzzOneInput() and the shared
# driver. In a normal build ctest replays the seed corpus and every saved
# crash input (<CORPUS>/../crashes/<name>/). `make fuzz` builds the same
# program with the fuzzer's compiler wrapper and fuzzes it for a bounded time.
set(VORN_FUZZ_DRIVER ${CMAKE_CURRENT_LIST_DIR}/../core-boundary/support/fuzz/FuzzDriver.cpp)
set_property(GLOBAL PROPERTY VORN_FUZZ_TARGETS "")

function(vorn_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${VORN_FUZZ_DRIVER})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  get_filename_component(crashes ${corpus}/../../crashes/${name} ABSOLUTE)
  add_test(NAME fuzz-replay.${name} COMMAND ${name} ${corpus} ${crashes})
  set_tests_properties(fuzz-replay.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 600)
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS "${name}|${corpus}|${crashes}")
endfunction()

# Writes build/fuzz-targets.txt (name|corpus|crashes per line) for scripts/fuzz.sh.
function(vorn_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY VORN_FUZZ_TARGETS)
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()
