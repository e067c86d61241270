# Precompiled headers: the standard and third-party headers that most files
# include are parsed once per build instead of once per file. Three sets, one
# per kind of code and its flags:
#
#   node     the libraries of src/ and the programs built like them (the node's
#            main, the benchmark, the fuzz targets): standard library and
#            nlohmann-json. The donor is vantor_base.
#   tests    the test programs and their support library: also GoogleTest,
#            GoogleMock, cpp-httplib, gRPC and the generated protocol code.
#            The donor is vantor_test_support.
#   tools    the development engine and the simulator: cpp-httplib, gRPC and
#            the generated protocol code. The donor is vantor_devengine.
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
  <nlohmann/json.hpp>)

set(VANTOR_PCH_RPC
  <grpcpp/grpcpp.h>
  <taskengine/task_engine.pb.h>
  <taskengine/task_engine.grpc.pb.h>)

set(VANTOR_PCH_TESTS ${VANTOR_PCH_NODE} ${VANTOR_PCH_RPC}
  <future> <httplib.h> <gtest/gtest.h> <gmock/gmock.h>)

set(VANTOR_PCH_TOOLS ${VANTOR_PCH_NODE} ${VANTOR_PCH_RPC} <httplib.h>)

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
