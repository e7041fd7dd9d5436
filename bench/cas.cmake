# Store engine benchmark: vorn_cas_bench, ours through the core and through
# the plug-in against LMDB, SQLite and the cost of hashing and copying the
# same bytes.
find_library(VORN_LMDB_LIBRARY lmdb REQUIRED)
find_path(VORN_LMDB_INCLUDE lmdb.h REQUIRED)
find_package(SQLite3 REQUIRED)
add_executable(vorn_cas_bench ${CMAKE_CURRENT_LIST_DIR}/cas_bench.cpp)
target_include_directories(vorn_cas_bench PRIVATE ${VORN_LMDB_INCLUDE}
  ${CMAKE_CURRENT_LIST_DIR}/../bridge/include)
target_compile_definitions(vorn_cas_bench PRIVATE VORN_BENCH_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
target_link_libraries(vorn_cas_bench PRIVATE vorn_cas vorn_support benchmark::benchmark
  ${VORN_LMDB_LIBRARY} SQLite::SQLite3 Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(vorn_cas_bench vornbridge)
