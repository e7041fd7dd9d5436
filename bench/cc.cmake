# vorn-cc against the Debian compile cache package: bench/cc_bench.sh, run by
# scripts/run-bench.sh after the build, or alone with
# `cmake --build build-bench --target cc_bench`.
add_custom_target(cc_bench
  COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${CMAKE_BINARY_DIR} SRC_DIR=${PROJECT_SOURCE_DIR}
          bash ${CMAKE_CURRENT_LIST_DIR}/cc_bench.sh
  DEPENDS vorn-cc
  USES_TERMINAL
  VERBATIM)
