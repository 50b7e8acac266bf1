# Run by ctest after the suite (CTEST_CUSTOM_POST_TEST): when tests skipped
# for want of the real logs, one line saying so and where to point them, as
# the reason itself shows only with ctest -V.
#   cmake -DTEST_LOG_DIR=<build>/Testing/Temporary -DLOGS=<folder> -P SkippedForLogs.cmake
# ctest writes this run's log as LastTest.log.tmp until it is done.
set(log "${TEST_LOG_DIR}/LastTest.log.tmp")
if(NOT EXISTS "${log}")
  set(log "${TEST_LOG_DIR}/LastTest.log")
endif()
if(NOT EXISTS "${log}")
  return()
endif()
file(READ "${log}" output)
# The skip message of every such test (tests/support/SharedLogs.h).
string(REGEX MATCHALL "shared log [^\n]* not found \\(configure with" skips "${output}")
list(LENGTH skips count)
if(count EQUAL 0)
  return()
endif()
cmake_path(NORMAL_PATH LOGS)
if(count EQUAL 1)
  set(tests "1 test")
else()
  set(tests "${count} tests")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo
  "${tests} skipped: the real VGM logs are not in ${LOGS}; put them there, or configure with -DCHIPCRUSH_SHARED_VGM_DIR=<folder of the logs>")
