# vorn_redis_bench: the plug-in's Redis upstream store (push, fault-in) against
# raw pipelined SET/GET of the same values; starts its own redis-server.
add_executable(vorn_redis_bench ${CMAKE_CURRENT_LIST_DIR}/redis_bench.cpp)
target_link_libraries(vorn_redis_bench PRIVATE
  vorn_cas vorn_support vorn_test_redis PkgConfig::Hiredis benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(vorn_redis_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../bridge/include)
target_compile_definitions(vorn_redis_bench PRIVATE
  VORN_BENCH_LIB_DIR="${CMAKE_BINARY_DIR}/lib" VORN_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(vorn_redis_bench vornbridge vorn-ingest)

# The second machine's all-hits build: bench/redis_cc_bench.sh (run by
# scripts/run-bench.sh), or alone with `cmake --build build-bench --target redis_cc_bench`.
vorn_bench_script(redis_cc_bench vorn-cc)
