# vorn_inspect_bench: statistics over a graph of a million objects against a
# plain traversal (time and peak memory per object), and the block listing of a
# large object against writing the same lines without the store.
add_executable(vorn_inspect_bench ${CMAKE_CURRENT_LIST_DIR}/inspect_bench.cpp)
target_link_libraries(vorn_inspect_bench PRIVATE
  vorn_inspect_core benchmark::benchmark Threads::Threads)
# The traversal floor uses the collector's own visited table.
target_include_directories(vorn_inspect_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/inspect/src)
