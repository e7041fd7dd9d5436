# vorn_stress_bench: vorn-stress --gen-data against a plain single-thread loop
# over the core store, and the lock-file check on a full store against an
# empty one.
add_executable(vorn_stress_bench ${CMAKE_CURRENT_LIST_DIR}/stress_bench.cpp)
target_link_libraries(vorn_stress_bench PRIVATE
  vorn_stress_core vorn_cas vorn_support benchmark::benchmark Threads::Threads)
target_compile_definitions(vorn_stress_bench PRIVATE
  VORN_STRESS_PROGRAM="$<TARGET_FILE:vorn-stress>")
add_dependencies(vorn_stress_bench vorn-stress)
