# vorn-ingest / vorn-materialize benchmarks: bench/ingest_bench.sh, run by
# scripts/run-bench.sh after the build. The target builds the tools it times
# and runs the script on its own: `cmake --build build-bench --target ingest_bench`.
add_custom_target(ingest_bench
  COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_BINARY_DIR} SRC_DIR=${PROJECT_SOURCE_DIR}
          bash ${CMAKE_CURRENT_LIST_DIR}/ingest_bench.sh
  DEPENDS vorn-ingest vorn-materialize
  USES_TERMINAL
  VERBATIM)
