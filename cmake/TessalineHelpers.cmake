# tessaline_test(NAME SOURCES... LIBS libs... [LABEL unit|job] [MAIN source])
# One GoogleTest executable per test area; every test case is registered with CTest.
# MAIN replaces GoogleTest's own main function.
# Label "unit" (the default) marks tests that the sanitizer build runs too; "job"
# marks tests that run whole programs on generated media.
function(tessaline_test name)
  cmake_parse_arguments(T "" "LABEL;MAIN" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(T_MAIN)
    add_executable(${name} ${T_SOURCES} ${T_MAIN})
  else()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  # Compiled in batches, a test source is an included file to gcc, which then warns of
  # every fixture of an anonymous namespace that a test derives from.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # The tests' own code runs little: at -O0 it compiles a third faster than at -O1, and
  # checked, more than twice as fast. The engine they test keeps the build's optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  # Coverage guides only the fuzzer, which never runs the tests' own code: without it a
  # checked test source compiles a fifth faster.
  if(TESSALINE_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  # Tests run the hardware video code on the stand-ins of lib/standin.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    TESSALINE_HW_STANDIN ON)
  target_compile_definitions(${name} PRIVATE
    TESSALINE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TESSALINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # A CTest name is the GoogleTest name: CTest's record of each test's time (which sets
  # the order of the next run) cannot hold a name with spaces, nor one that changes from
  # build to build, as the printed values of parameters do.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600 LABELS ${T_LABEL})
  if(T_LABEL STREQUAL "job")
    tessaline_job_slots()
  endif()
  if(T_LABEL STREQUAL "unit")
    add_dependencies(unit_tests ${name})
    set_property(GLOBAL APPEND PROPERTY TESSALINE_UNIT_TEST_FILES $<TARGET_FILE:${name}>)
  endif()
endfunction()

# The whole-job tests' share of the cores. CTest runs as many tests at once as their
# slots (the PROCESSORS property) fit in its -j, and scripts/test gives it a quarter-core
# slot for each of three quarters of the cores (-j three times the cores): a test takes
# one slot, or as many quarter cores as it keeps busy, which tests/job-costs.txt gives
# after its time for the tests that keep more than a quarter core busy: the CPU seconds of
# the test and of every process it runs over its seconds, as
#   /usr/bin/time -f '%e s, %U+%S CPU s' build/tests/job_tests --gtest_filter=NAME
# tells them. So the heavy real-time tests find the CPU they need, and the tests that
# mostly wait still run side by side.
# The slots are set by a file CTest reads after the discovered tests of the directory.
function(tessaline_job_slots)
  set(table ${CMAKE_SOURCE_DIR}/tests/job-costs.txt)
  set(slots_file ${CMAKE_CURRENT_BINARY_DIR}/job_slots.cmake)
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(slots_file IN_LIST included)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines)
  set(script "")
  foreach(line ${lines})
    # "NAME RUNS SECONDS CORES", cores with up to two decimals.
    if(line MATCHES "^([^ ]+) [0-9]+ [0-9.]+ ([0-9]+)(\\.([0-9]?[0-9]?))?$")
      set(test ${CMAKE_MATCH_1})
      string(SUBSTRING "${CMAKE_MATCH_4}00" 0 2 hundredths)
      math(EXPR slots "(${CMAKE_MATCH_2} * 100 + ${hundredths} + 24) / 25")
      string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES PROCESSORS ${slots})\n")
    endif()
  endforeach()
  file(WRITE ${slots_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${slots_file})
endfunction()

# tessaline_fuzz(NAME SOURCES... LIBS libs...): a libFuzzer target, built only in fuzz builds.
function(tessaline_fuzz name)
  if(NOT TESSALINE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz ${name})
endfunction()
