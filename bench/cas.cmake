# Store engine benchmark: vorn_cas_bench, against LMDB, SQLite and the cost
# of hashing and copying the same bytes.
find_library(VORN_LMDB_LIBRARY lmdb REQUIRED)
find_path(VORN_LMDB_INCLUDE lmdb.h REQUIRED)
find_package(SQLite3 REQUIRED)
add_executable(vorn_cas_bench ${CMAKE_CURRENT_LIST_DIR}/cas_bench.cpp)
target_include_directories(vorn_cas_bench PRIVATE ${VORN_LMDB_INCLUDE})
target_link_libraries(vorn_cas_bench PRIVATE vorn_cas ${VORN_LMDB_LIBRARY} SQLite::SQLite3
  OpenSSL::Crypto Threads::Threads)
