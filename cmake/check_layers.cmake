# Checks that no file under SRC/<layer>/ includes a header of a folder its
# layer may not use. Run as:
#   cmake -DSRC=<src dir> -DTABLE=<layer table> -P check_layers.cmake
# TABLE sets LAYERS and ALLOWED_<layer> (see cmake/layers.cmake). Quoted
# includes are project headers: their first path component names the folder,
# and `taskengine/` (the generated protocol code) counts as `protocol`.
# Exits with an error that lists every offending line.
cmake_minimum_required(VERSION 3.25)
if(NOT SRC OR NOT TABLE)
  message(FATAL_ERROR "usage: cmake -DSRC=dir -DTABLE=file -P check_layers.cmake")
endif()
include(${TABLE})

set(violations "")
set(checked 0)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${SRC}/${folder})
    continue()
  endif()
  if(NOT folder IN_LIST LAYERS)
    list(APPEND violations "src/${folder}/ is not a layer of the table")
    continue()
  endif()
  file(GLOB_RECURSE files ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
  foreach(path ${files})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]*)/?.*$" "\\1" target "${line}")
      if(target STREQUAL "taskengine")
        set(target protocol)
      endif()
      if(NOT target IN_LIST ALLOWED_${folder})
        file(RELATIVE_PATH rel ${SRC} ${path})
        string(STRIP "${line}" line)
        string(REPLACE ";" ", " may "${ALLOWED_${folder}}")
        list(APPEND violations "src/${rel}: ${line} (layer ${folder} may use: ${may})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layer check: includes across the allowed dependencies:\n  ${text}")
endif()
message(STATUS "layer check: ${checked} files, no include outside the allowed layers")
