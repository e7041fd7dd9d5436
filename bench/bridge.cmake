# vorn_bridge_bench: the plug-in's exports (dlopen'd) against the core store
# called directly, storing and loading 1 KiB objects.
add_executable(vorn_bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
target_link_libraries(vorn_bridge_bench PRIVATE
  vorn_cas vorn_support benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(vorn_bridge_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../bridge/include)
target_compile_definitions(vorn_bridge_bench PRIVATE VORN_BENCH_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
add_dependencies(vorn_bridge_bench vornbridge)
