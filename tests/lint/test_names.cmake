# ctest pads every line of its report to the longest test name: one long name (a parameter's
# bytes in it, a generated case) makes the whole run's output hard to read. Every test's
# name stays within LIMIT characters.
#
# The listing runs from a directory of its own that takes in the build's tests: ctest run in
# the build itself would write over the LastTest.log of the run this test is part of, where
# its user reads each failure and skip.
file(MAKE_DIRECTORY ${LISTING})
file(WRITE ${LISTING}/CTestTestfile.cmake "subdirs(\"${BIN}\")\n")
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${LISTING} -N
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${rc})")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${listing}")
list(LENGTH tests count)
if(count LESS 10)
  message(FATAL_ERROR "ctest -N listed ${count} tests:\n${listing}")
endif()
set(longest "")
foreach(line ${tests})
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  string(LENGTH "${name}" n)
  string(LENGTH "${longest}" m)
  if(n GREATER m)
    set(longest "${name}")
  endif()
endforeach()
string(LENGTH "${longest}" m)
if(m GREATER LIMIT)
  message(FATAL_ERROR "a test name of ${m} characters (at most ${LIMIT}): ${longest}")
endif()
message("ok ${count} test names, the longest ${m} characters: ${longest}")
