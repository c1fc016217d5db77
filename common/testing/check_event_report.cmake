# Runs trace_failure_probe under Wine and checks what reached the event log:
# Wine keeps no event store, but prints the arguments of the event log calls
# on its fixme:advapi channel and the string of an error event on
# err:eventlog. Variables: RUNNER, PREFIX, PROGRAM, TRACE_FILE.
set(ENV{WINEDEBUG} "-all,err+eventlog,fixme+advapi")
execute_process(COMMAND "${RUNNER}" "${PREFIX}" "${PROGRAM}" "${TRACE_FILE}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(STRIP "${out}" raised)
message(STATUS "raised: ${raised}")
message(STATUS "Wine:\n${err}")

# Fails the test unless `text` occurs in `where`.
function(expect_text where text failure)
  string(FIND "${where}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${failure}")
  endif()
endfunction()

if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe failed (${rc})")
endif()
string(FIND "${raised}" "Failed to trace to '${TRACE_FILE}'. O/S error: " at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "unexpected trace exception text")
endif()
# The source, on the local computer.
expect_text("${err}" "RegisterEventSourceW ((null),L\"RedevarAvevorUVO\")" "no RegisterEventSourceW for RedevarAvevorUVO")
# Error type 1, category 0, id 0xFFFFFFFF, no user, one string, no data.
string(REGEX MATCH "ReportEventA \\([0-9A-F]+,0x0001,0x0000,0xffffffff,0+,0x0001,0x00000000,[0-9A-F]+,0+\\)"
       report "${err}")
if(NOT report)
  message(FATAL_ERROR "no ReportEventA call with the expected arguments")
endif()
# The one string is the trace exception's text.
expect_text("${err}" "err:eventlog:ReportEventW L\"${raised}\"" "the event's string is not the trace exception's text")
expect_text("${err}" "DeregisterEventSource (" "the source was not deregistered")
