# The transmit side of radiod-brevan that needs no board and no running daemon: its just-in-time
# queue, the beacon, the downlink conversion and the commit's rewrite of the boards. Included from radiod/CMakeLists.txt; the daemon links radiod_brevan_tx.
set(BREVAN_TX ${CMAKE_CURRENT_LIST_DIR})
add_library(radiod_brevan_tx STATIC ${BREVAN_TX}/jit.cpp ${BREVAN_TX}/beacon_packet.cpp
  ${BREVAN_TX}/downlink_packet.cpp ${BREVAN_TX}/brevan_write.cpp ${BREVAN_TX}/brevan_plan.cpp)
gw_warnings(radiod_brevan_tx)
target_include_directories(radiod_brevan_tx PUBLIC ${BREVAN_TX})
target_link_libraries(radiod_brevan_tx PUBLIC radiod_brevan_conf radiod_core multiboard)

if(BUILD_TESTING)
  foreach(area jit beacon_packet downlink_packet brevan_write brevan_plan)
    gw_add_test(NAME test_brevan_${area} SOURCES ${BREVAN_TX}/tests/test_${area}.cpp LIBS radiod_brevan_tx
      INCLUDES ${PROJECT_SOURCE_DIR}/radiod/lib/multiboard/tests ${PROJECT_SOURCE_DIR}/radiod/core/tests
      LABELS multiboard)
  endforeach()
endif()
