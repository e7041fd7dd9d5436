# vorn-cas on large stores (stats on 1,000,000 objects, validate --deep
# throughput), timed through the program itself.
add_executable(vorn_cas_tool_bench ${CMAKE_CURRENT_LIST_DIR}/cas_tool_bench.cpp)
target_compile_definitions(vorn_cas_tool_bench PRIVATE
  VORN_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
target_link_libraries(vorn_cas_tool_bench PRIVATE vorn_cas vorn_support Threads::Threads)
add_dependencies(vorn_cas_tool_bench vorn-cas)
