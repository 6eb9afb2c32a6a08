# Shared build rules of the gateway tree.

if(GW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::regex, std::function)
  # once the sanitizers instrument it; the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  # The instrumented build runs the functional tests only: -O1 (the sanitizers' own advice) and
  # line tables, enough for their reports, compile in half the time of -O2 -g.
  add_compile_options(-O1 -g1)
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

# The tests start Python many times (their scripts, the stand-ins, one-line helpers). python3 on
# a developer's PATH may be a version manager's launcher, itself a script that costs more than
# the interpreter's own start: the tests get the interpreter it names, found once here, first on
# their PATH (GW_TEST_BIN) and in place of a test command's python3.
find_program(GW_PYTHON_LAUNCHER python3 REQUIRED)
execute_process(COMMAND ${GW_PYTHON_LAUNCHER} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE GW_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${GW_PYTHON}")
  set(GW_PYTHON ${GW_PYTHON_LAUNCHER})
endif()
set(GW_TEST_BIN ${PROJECT_BINARY_DIR}/testing/bin)
file(MAKE_DIRECTORY ${GW_TEST_BIN})
file(CREATE_LINK ${GW_PYTHON} ${GW_TEST_BIN}/python3 SYMBOLIC)

# The shared test support of every test program (#include "gwtest/log_capture.h").
add_library(gw_test_support INTERFACE)
target_include_directories(gw_test_support INTERFACE ${GW_TESTING_DIR}/include)

# gw_add_test: the one registration of a test, for a GoogleTest program or a script.
#
#   gw_add_test(NAME name (SOURCES src... | COMMAND cmd...) LABELS component [e2e]
#               [LIBS lib...] [INCLUDES dir...] [ENVIRONMENT VAR=value...] [TIMEOUT s] [NEEDS target...]
#               [INNS [INNS_ARGS arg...]] [VBOARD [VBOARD_ARGS arg...]]
#               [TIMING | TIMING_CASES filter] [RUN_SERIAL] [PROCESSORS n])
#
# SOURCES builds an executable of that name linked with GoogleTest; COMMAND runs a script.
# INNS runs the test inside testing/inns (private /tmp, /var/run, network), INNS_ARGS adds inns
# options (--pid, --user-dir, --etc, --dbus, --stubs, --stub NAME: see the head of testing/inns); VBOARD on a fresh
# virtual board inside testing/inns, the program linked with vboard_testing. TIMING labels a test
# whose figures depend on the speed of the machine (label timing): it runs once, in the optimised
# build, and gets the machine to itself. TIMING_CASES (a GoogleTest filter) splits a program: the
# cases it names form the timing test name_timing, the others the test name. Every test gets
# GW_BUILD_DIR and GW_SOURCE_DIR. PROCESSORS tells ctest how many of its -j slots a test that runs
# several daemons at once takes, so that a loaded two-core run does not stack such tests. NEEDS
# names the programs and libraries the test runs (found by path, so no link makes them a
# dependency): the optimised CI build builds the timing tests and what they need, nothing else.
function(gw_add_test)
  cmake_parse_arguments(T "INNS;VBOARD;TIMING;RUN_SERIAL" "NAME;TIMEOUT;TIMING_CASES;PROCESSORS"
    "SOURCES;COMMAND;LIBS;INCLUDES;LABELS;ENVIRONMENT;VBOARD_ARGS;INNS_ARGS;NEEDS" ${ARGN})
  if(T_SOURCES)
    add_executable(${T_NAME} ${T_SOURCES})
    gw_warnings(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gw_test_support GTest::gtest GTest::gtest_main
      Threads::Threads)
    if(GW_SANITIZE)
      # A test's own source is mostly GoogleTest macro expansion, which the sanitizers make slow
      # to optimise; the code under test keeps -O1. Halves the compile time of a test program.
      target_compile_options(${T_NAME} PRIVATE -O0)
    endif()
    set(command $<TARGET_FILE:${T_NAME}>)
  else()
    set(command ${T_COMMAND})
    list(GET command 0 first)
    if(first STREQUAL "python3")
      list(REMOVE_AT command 0)
      list(INSERT command 0 ${GW_TEST_BIN}/python3)
    endif()
  endif()
  if(T_VBOARD)
    list(APPEND T_NEEDS vboard vboardctl vboard-sysfs)
    if(T_SOURCES)
      target_link_libraries(${T_NAME} PRIVATE vboard_testing)
      add_dependencies(${T_NAME} vboard vboardctl vboard-sysfs)
    endif()
    set(command ${GW_TESTING_DIR}/inns ${T_INNS_ARGS} -- $<TARGET_FILE:vboard> --state-dir /tmp/vboard-state ${T_VBOARD_ARGS}
      -- ${command})
  elseif(T_INNS OR T_INNS_ARGS)
    set(command ${GW_TESTING_DIR}/inns ${T_INNS_ARGS} -- ${command})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "GW_BUILD_DIR=${PROJECT_BINARY_DIR};GW_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENVIRONMENT}")
  if(T_TIMING_CASES)
    add_test(NAME ${T_NAME} COMMAND ${command} --gtest_filter=-${T_TIMING_CASES})
    add_test(NAME ${T_NAME}_timing COMMAND ${command} --gtest_filter=${T_TIMING_CASES})
    set_tests_properties(${T_NAME} ${T_NAME}_timing PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}"
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${GW_TEST_BIN}")
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    set_tests_properties(${T_NAME}_timing PROPERTIES LABELS "${T_LABELS};timing" RUN_SERIAL TRUE)
    set(kind both)
    gw_timing_needs(${T_NAME} ${T_NEEDS})
  else()
    add_test(NAME ${T_NAME} COMMAND ${command})
    set(labels ${T_LABELS})
    set(kind functional)
    if(T_TIMING)
      list(APPEND labels timing)
      set(T_RUN_SERIAL TRUE)
      set(kind timing)
      if(T_SOURCES)
        gw_timing_needs(${T_NAME})
      endif()
      gw_timing_needs(${T_NEEDS})
    endif()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}"
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${GW_TEST_BIN}")
    if(T_RUN_SERIAL)
      set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endif()
  if(T_PROCESSORS)
    set_tests_properties(${T_NAME} PROPERTIES PROCESSORS ${T_PROCESSORS})
  endif()
  if(T_SOURCES)
    set_target_properties(${T_NAME} PROPERTIES GW_TEST_KIND ${kind})
  endif()
endfunction()

# Older names of gw_add_test, kept for the tests registered with them.
function(gw_add_gtest)
  gw_add_test(${ARGN})
endfunction()

function(gw_add_script_test)
  gw_add_test(${ARGN})
endfunction()

# gw_timing_needs(target...): targets the timing tests run, built by gw_timing.
function(gw_timing_needs)
  set_property(GLOBAL APPEND PROPERTY GW_TIMING_NEEDS ${ARGN})
endfunction()

# gw_mark_timing(test...): tests already registered whose figures depend on the machine's speed.
function(gw_mark_timing)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY LABELS timing)
    set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES GW_TEST_KIND timing)
      gw_timing_needs(${t})
    endif()
  endforeach()
endfunction()

# The two builds of CI build only what they run: gw_timing (the optimised build) the timing test
# programs and what the timing tests need (NEEDS), gw_benchmarks the benchmarks; gw_functional (the
# sanitizer build) everything but the timing test programs and the benchmarks.
function(gw_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    gw_collect_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(gw_build_sets)
  gw_collect_targets(targets ${PROJECT_SOURCE_DIR})
  add_custom_target(gw_timing)
  add_custom_target(gw_functional)
  add_custom_target(gw_benchmarks)
  get_property(needs GLOBAL PROPERTY GW_TIMING_NEEDS)
  list(REMOVE_DUPLICATES needs)
  foreach(t ${needs})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "a timing test needs ${t}, which is no target")
    endif()
    add_dependencies(gw_timing ${t})
  endforeach()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "EXECUTABLE|LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(excluded)
      continue()
    endif()
    get_target_property(kind ${t} GW_TEST_KIND)
    if(t MATCHES "bench")
      add_dependencies(gw_benchmarks ${t})
    elseif(NOT kind STREQUAL "timing")
      add_dependencies(gw_functional ${t})
    endif()
  endforeach()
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
    # Seeds and regressions lie beside the target's source, in a directory named after the target.
    string(REGEX REPLACE "^fuzz_" "" inputs ${F_NAME})
    list(GET F_SOURCES 0 first)
    get_filename_component(source_dir ${first} DIRECTORY)
    get_filename_component(source_dir "${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}" ABSOLUTE)
    set(F_INPUTS ${source_dir}/${inputs})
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
