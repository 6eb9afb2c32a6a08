# Throughput of the uplink backlog against a raw SQLite loop (run bench/bench_database.sh).
add_executable(bench_database ${CMAKE_CURRENT_LIST_DIR}/bench_database.cpp)
target_link_libraries(bench_database PRIVATE skyrelay_lib)
gw_warnings(bench_database)
