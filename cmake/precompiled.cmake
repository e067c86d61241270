# Precompiled headers: the standard and third-party headers that most files
# include are parsed once per build instead of once per file. Three sets, one
# per kind of code and its flags:
#
#   node     the libraries of src/ and the programs built like them (the node's
#            main, the benchmark, the fuzz targets): standard library,
#            nlohmann-json and {fmt}. The donor is vantor_base.
#   tests    the test programs and their support library: also GoogleTest,
#            GoogleMock, cpp-httplib, gRPC and the generated protocol code.
#            The donor is vantor_test_support.
#   tools    the development engine and the simulator: also cpp-httplib. The
#            donor is vantor_devengine.
#
# A target reuses its donor's header (REUSE_FROM), which needs the same
# compiler flags: every target is compiled with -pthread (CMakeLists.txt) and
# differs from its donor only in include folders and in definitions that none
# of these headers reads. GCC checks this: CMake compiles with -Winvalid-pch,
# which -Werror turns into a failure, so a header that stopped fitting shows.
#
# Only outside headers are listed, so that editing a project header never
# rebuilds a precompiled one, and every file still includes what it uses.

set(VANTOR_PCH_NODE
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <exception> <expected> <functional> <map> <memory> <mutex> <optional>
  <set> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)

set(VANTOR_PCH_RPC
  <grpcpp/grpcpp.h>
  <taskengine/task_engine.pb.h>
  <taskengine/task_engine.grpc.pb.h>)

set(VANTOR_PCH_TESTS ${VANTOR_PCH_NODE} ${VANTOR_PCH_RPC}
  <future> <httplib.h> <gtest/gtest.h> <gmock/gmock.h>)

set(VANTOR_PCH_TOOLS ${VANTOR_PCH_NODE} <httplib.h>)

# vantor_precompiled(TARGET KIND): TARGET uses the precompiled headers of KIND
# (node, tests or tools), built once by the kind's donor.
function(vantor_precompiled target kind)
  set(donors node vantor_base tests vantor_test_support tools vantor_devengine)
  list(FIND donors ${kind} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "vantor_precompiled: unknown kind ${kind}")
  endif()
  math(EXPR at "${at} + 1")
  list(GET donors ${at} donor)
  if(target STREQUAL donor)
    string(TOUPPER ${kind} upper)
    target_precompile_headers(${target} PRIVATE ${VANTOR_PCH_${upper}})
  else()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# vantor_unity(TARGET): TARGET is compiled as a unity build, its files four to
# a batch: the headers and templates they share are compiled once per batch,
# and a change to one file recompiles its batch only.
set(VANTOR_UNITY_BATCH 4)
#
# GCC's -Wsubobject-linkage (a class with a member of a file-local type) is
# meant for headers, and in a unity build every file is included, so it is off
# for these targets; the folders compiled one file at a time (src/worker)
# include the same headers and keep the check.
function(vantor_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOR_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
