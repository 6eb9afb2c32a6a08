# Tests of the uplink backlog (label database besides skyrelay).
add_library(database_testing STATIC database_testing.cpp crash_vfs.cpp)
gw_warnings(database_testing)
target_link_libraries(database_testing PUBLIC skyrelay_lib GTest::gtest)
target_compile_definitions(database_testing PRIVATE DATABASE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")

foreach(area file rows service crash)
  skyrelay_test(NAME skyrelay_database_${area} SOURCES test_database_${area}.cpp LIBS database_testing)
  set_property(TEST skyrelay_database_${area} APPEND PROPERTY LABELS database)
endforeach()
