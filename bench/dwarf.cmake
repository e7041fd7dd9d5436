# DWARF reader benchmark: vorn_dwarf_bench, parsing all DIEs and line tables
# of a large gcc object against readelf on the same file. It reads the object
# with the DWARF tests' ELF reader.
add_executable(vorn_dwarf_bench ${CMAKE_CURRENT_LIST_DIR}/dwarf_bench.cpp
  ${CMAKE_SOURCE_DIR}/core-boundary/dwarf/tests/TestElf.cpp)
target_include_directories(vorn_dwarf_bench PRIVATE ${CMAKE_SOURCE_DIR}/core-boundary/dwarf/tests)
target_compile_definitions(vorn_dwarf_bench PRIVATE VORN_BENCH_CXX="${CMAKE_CXX_COMPILER}")
target_link_libraries(vorn_dwarf_bench PRIVATE vorn_dwarf benchmark::benchmark Threads::Threads)
