# vantor_layer(NAME [DEPS layer...] [LIBS target...]): the static
# library vantor_NAME of the sources under src/NAME, linking the libraries of
# the layers it depends on and the outside libraries it uses. Its files are
# compiled as a unity build, four to a batch, so that the templates they share
# (nlohmann-json's above all) are compiled and optimised once per batch; so
# two files of a folder must not define file-local names alike.
set(VANTOR_LAYERS "" CACHE INTERNAL "")

function(vantor_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "DEPS;LIBS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(vantor_${name} STATIC ${sources})
  target_include_directories(vantor_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vantor_${name} PRIVATE ${VANTOR_WARNINGS})
  vantor_precompiled(vantor_${name} node)
  vantor_unity(vantor_${name})
  foreach(dep ${L_DEPS})
    if(NOT TARGET vantor_${dep})
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is not defined before it")
    endif()
    target_link_libraries(vantor_${name} PUBLIC vantor_${dep})
  endforeach()
  target_link_libraries(vantor_${name} PUBLIC ${L_LIBS})
  # Every folder a file of this layer may include from: its own, its
  # dependencies' and theirs.
  set(allowed ${name})
  foreach(dep ${L_DEPS})
    list(APPEND allowed ${VANTOR_LAYER_ALLOWED_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set(VANTOR_LAYER_ALLOWED_${name} "${allowed}" CACHE INTERNAL "")
  set(VANTOR_LAYERS ${VANTOR_LAYERS} vantor_${name} CACHE INTERNAL "")
  set(names ${VANTOR_LAYER_NAMES} ${name})
  set(VANTOR_LAYER_NAMES "${names}" CACHE INTERNAL "")
endfunction()

# Writes the table the layer check reads: for each layer, the folders it may
# include from.
function(vantor_write_layer_table)
  set(text "# Generated from src/CMakeLists.txt.\nset(LAYERS \"${VANTOR_LAYER_NAMES}\")\n")
  foreach(name ${VANTOR_LAYER_NAMES})
    string(APPEND text "set(ALLOWED_${name} \"${VANTOR_LAYER_ALLOWED_${name}}\")\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layer_table.cmake "${text}")
endfunction()
