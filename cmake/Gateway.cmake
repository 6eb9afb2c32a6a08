# Shared build rules of the gateway tree.

if(GW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex, std::function)
  # once the sanitizers instrument it; the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(GW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GW_FUZZ needs clang's libFuzzer: configure with CC=clang-14 CXX=clang++-14")
  endif()
  # Coverage feedback in every library a fuzz target links; only the targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Our own targets build warning-clean; generated code is exempt.
function(gw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=return-type)
endfunction()

set(GW_TESTING_DIR ${PROJECT_SOURCE_DIR}/testing)

# gw_add_gtest(NAME name SOURCES ... [LIBS ...] LABELS component [e2e] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test with its component label.
function(gw_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  gw_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# gw_add_script_test(NAME name COMMAND ... LABELS component e2e [TIMEOUT s])
# An end-to-end script; it gets GW_BUILD_DIR and GW_SOURCE_DIR in its environment.
function(gw_add_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "GW_BUILD_DIR=${PROJECT_BINARY_DIR};GW_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENVIRONMENT}")
endfunction()

# gw_add_fuzzer(NAME fuzz_name SOURCES ... [LIBS ...] [INPUTS dir])
# One libFuzzer target; only with GW_FUZZ. Its inputs live beside the source in the directory
# named like the target without "fuzz_" (or INPUTS, for a target that shares another's):
# seeds/ (hand-made valid inputs, the start corpus) and regressions/ (every input that once found
# a fault, replayed on each run). scripts/fuzz reads the manifest written by
# gw_write_fuzz_manifest to find them.
function(gw_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;INPUTS" "SOURCES;LIBS" ${ARGN})
  if(NOT GW_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  gw_warnings(${F_NAME})
  target_include_directories(${F_NAME} PRIVATE ${GW_TESTING_DIR}/fuzz)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  if(NOT F_INPUTS)
    string(REGEX REPLACE "^fuzz_" "" inputs ${F_NAME})
    set(F_INPUTS ${CMAKE_CURRENT_SOURCE_DIR}/${inputs})
  endif()
  set_property(GLOBAL APPEND PROPERTY GW_FUZZERS "${F_NAME} $<TARGET_FILE:${F_NAME}> ${F_INPUTS}")
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${F_NAME})
endfunction()

# Writes <build>/fuzzers.txt: one line per fuzz target, "name binary inputs-directory".
function(gw_write_fuzz_manifest)
  if(NOT GW_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY GW_FUZZERS)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzzers.txt CONTENT "${content}\n")
endfunction()
