# Lists a GoogleTest program's suites after it is built and writes one CTest test per suite.
#   cmake -DPROGRAM=<test program> -DRUNNER=<tests/run-suite.sh> -DOUT=<file> -DLABEL=<label>
#         -DWORKDIR=<dir> -DTIMEOUT=<seconds> -P gtest_suites.cmake
# A suite runs in one process: starting the program (the whole back end and WebKitGTK's libraries,
# a second under the sanitizers) costs more than most of its cases, so a process per case spent most
# of the test run loading libraries. A suite's cases are reported one by one through the runner.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}): ${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(text "# Generated after ${PROGRAM} was built: one test per GoogleTest suite.\n")
set(count 0)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot (typed suites add a comment).
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND text "add_test([=[${suite}]=] [=[${RUNNER}]=] [=[${PROGRAM}]=] [=[${suite}]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES LABELS ${LABEL} TIMEOUT ${TIMEOUT} "
      "WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no test suite")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
velmo_write_if_changed(${OUT} "${text}")
