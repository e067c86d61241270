#pragma once

// Task records and event-stream lines the worker's tests build.

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "taskengineclient/task.h"

namespace vantor::testing {

// A task of `type` for `model` with `request` as its request data, numbers
// held as doubles as the engine client delivers them.
inline taskengineclient::Task MakeTask(const std::string& model, base::JSON request,
                                       std::string type = "chat_completion") {
  base::NumbersToDoubles(request);
  taskengineclient::Task task;
  task.ID = "t1";
  task.Model = model;
  task.RequestData = std::move(request);
  task.TaskType = std::move(type);
  return task;
}

// The same with request data that may be absent.
inline taskengineclient::Task MakeTaskWithOptionalData(const std::string& model,
                                                       std::optional<base::JSON> request,
                                                       std::string type = "chat_completion") {
  auto task = MakeTask(model, base::JSON(), std::move(type));
  if (request) base::NumbersToDoubles(*request);
  task.RequestData = std::move(request);
  return task;
}

// One Server-Sent Events data line.
inline std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace vantor::testing
