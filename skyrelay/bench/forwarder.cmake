# The forwarder benchmarks: the cost of cutting uplink batches into datagrams, and the radiod
# publisher that forwarder.sh drives skyrelay with.
add_executable(skyrelay_bench_gwmp ${CMAKE_CURRENT_LIST_DIR}/bench_gwmp.cpp)
target_include_directories(skyrelay_bench_gwmp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
target_link_libraries(skyrelay_bench_gwmp PRIVATE skyrelay_lib benchmark::benchmark)
gw_warnings(skyrelay_bench_gwmp)
add_executable(skyrelay_bench_radiod ${CMAKE_CURRENT_LIST_DIR}/bench_radiod.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/fake_radiod.cpp)
target_include_directories(skyrelay_bench_radiod PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
target_link_libraries(skyrelay_bench_radiod PRIVATE radiomsg++ PkgConfig::ZMQ Threads::Threads)
gw_warnings(skyrelay_bench_radiod)
