# vboard refuses --gdb without --cpu emu, and --gdb-wait without --gdb, with exit 2 and a
# line that says what to add.
foreach(args "--gdb;0" "--cpu;emu;--gdb-wait")
  execute_process(COMMAND ${VBOARD} ${args} --for 1 --speed max
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "vboard ${args}: exit ${rc}, expected 2\n${out}${err}")
  endif()
  if(NOT err MATCHES "add --cpu emu|add --gdb PORT")
    message(FATAL_ERROR "vboard ${args}: no hint in\n${err}")
  endif()
endforeach()
