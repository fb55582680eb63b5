cmake_minimum_required(VERSION 3.25)
# The layers of src/ and what each may include ("..." includes; <...> are the system's):
#
#   base     the units of the base library (BASE)   the base, the settings
#   incus    src/incus/, its interface (incus.h and   the base, its interface, its internals, the
#            the headers beside it), and its          settings
#            internals in src/incus/internal/
#   tool     the other units in src/                 the base, the Incus access's interface, the
#                                                    tool's units, the settings
#   report   src/report/                             the base, the report's own units
#
# The settings are the generated build_settings.h. So the Incus access's internals are seen only
# from inside it, the report reads the tool's output and knows nothing of the tool or of Incus,
# and the base knows nothing above it. Fails with every include that breaks this.
#
# Run with -DSRC=<the src directory> -DBASE=<the base library's unit names, comma-separated>
# [-DSTAMP=<a file to touch when the layers hold>].
if(NOT SRC OR NOT BASE)
  message(FATAL_ERROR "check_layers.cmake: run with -DSRC=<dir> -DBASE=<unit,unit,...>")
endif()
string(REPLACE "," ";" base_units "${BASE}")

function(names_of out)
  set(names "")
  foreach(path IN LISTS ARGN)
    get_filename_component(name "${path}" NAME)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(GLOB internal_files ${SRC}/incus/internal/*.h ${SRC}/incus/internal/*.cpp)
file(GLOB incus_files ${SRC}/incus/*.h ${SRC}/incus/*.cpp)
file(GLOB report_files ${SRC}/report/*.h ${SRC}/report/*.cpp)
file(GLOB top_files ${SRC}/*.h ${SRC}/*.cpp)
set(base_files "")
set(tool_files "")
foreach(file IN LISTS top_files)
  get_filename_component(unit "${file}" NAME_WE)
  if(unit IN_LIST base_units)
    list(APPEND base_files "${file}")
  else()
    list(APPEND tool_files "${file}")
  endif()
endforeach()

file(GLOB internal_headers ${SRC}/incus/internal/*.h)
file(GLOB report_headers ${SRC}/report/*.h)
file(GLOB incus_headers ${SRC}/incus/*.h)
names_of(internal_headers ${internal_headers})
names_of(report_headers ${report_headers})
names_of(incus_headers ${incus_headers})
names_of(base_headers ${base_files})
names_of(tool_headers ${tool_files})
list(FILTER base_headers INCLUDE REGEX "\\.h$")
list(FILTER tool_headers INCLUDE REGEX "\\.h$")

# The layer of the header `name`, or "unknown".
function(layer_of name out)
  if(name IN_LIST internal_headers)
    set(${out} internal PARENT_SCOPE)
  elseif(name IN_LIST incus_headers)
    set(${out} incus PARENT_SCOPE)
  elseif(name IN_LIST report_headers)
    set(${out} report PARENT_SCOPE)
  elseif(name IN_LIST base_headers)
    set(${out} base PARENT_SCOPE)
  elseif(name IN_LIST tool_headers)
    set(${out} tool PARENT_SCOPE)
  elseif(name STREQUAL "build_settings.h")
    set(${out} settings PARENT_SCOPE)
  else()
    set(${out} unknown PARENT_SCOPE)
  endif()
endfunction()

set(allowed_base base settings)
set(allowed_incus base incus internal settings)
set(allowed_tool base incus tool settings)
set(allowed_report base report)

set(violations "")
foreach(layer base incus tool report)
  set(files ${${layer}_files})
  if(layer STREQUAL "incus")
    list(APPEND files ${internal_files})
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      get_filename_component(name "${included}" NAME)
      layer_of("${name}" layer_included)
      # A path into the internals is one, whatever the name.
      if(included MATCHES "(^|/)internal/")
        set(layer_included internal)
      endif()
      if(NOT layer_included IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown ${SRC}/.. ${file})
        list(APPEND violations
             "${shown}: ${line} (the ${layer} layer may not include the ${layer_included} layer)")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layers: these includes break the layers of src/ (see "
                      "cmake/check_layers.cmake):\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
else()
  message(STATUS "layers: base, incus (internals inside), tool and report include only what "
                 "they may")
endif()
