cmake_minimum_required(VERSION 3.25)
# The check of the layers (cmake/check_layers.cmake) on copies of src/: it passes on the tree as
# it is, and fails, naming the file, on each include below that breaks a layer.
# Run with -DSRC=<the src directory> -DBASE=<as for the check> -DCHECK=<the check's script>
# -DWORK=<a scratch directory>.

# Each case: the file (under src/), the header it is made to include.
set(cases
  "report/transcript.cpp|incus.h"
  "report/junit_report.cpp|container.h"
  "report/main.cpp|loop.h"
  "main.cpp|loop.h"
  "container.cpp|internal/websocket.h"
  "main.cpp|transcript.h"
  "incus/incus.cpp|container.h"
  "incus/internal/loop.cpp|options.h"
  "console.cpp|interrupt.h"
  "error.h|incus.h"
  "transcript_markers.h|container.h"
  "report/clean_text.h|build_settings.h"
)

function(run_check tree out_status out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${tree} -DBASE=${BASE} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
file(REMOVE_RECURSE ${WORK})
file(COPY ${SRC}/ DESTINATION ${WORK}/as-is/src)
run_check(${WORK}/as-is/src status text)
if(NOT status EQUAL 0)
  list(APPEND failures "the tree as it is fails the check:\n${text}")
endif()

set(n 0)
foreach(case IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 header)
  set(tree ${WORK}/case-${n}/src)
  file(COPY ${SRC}/ DESTINATION ${tree})
  file(APPEND ${tree}/${file} "#include \"${header}\"\n")
  run_check(${tree} status text)
  if(status EQUAL 0)
    list(APPEND failures "${file} including \"${header}\" passes the check")
  elseif(NOT text MATCHES "src/${file}: #include \"${header}\"")
    list(APPEND failures "${file} including \"${header}\": the failure does not name it:\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the check of the layers passes the tree and refuses ${n} includes that break them")
