#pragma once

// Reading a task's request data. A member of another JSON type than the one a
// handler expects counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "taskengineclient/task.h"

namespace vantor::worker {

// The member `name` of the task's request data, or null.
const base::JSON* requestMember(const taskengineclient::Task& task, std::string_view name);

// The text member `name` of `object`; empty when absent or not text.
std::string textMember(const base::JSON& object, std::string_view name);

// The text elements of the array member `name` of `object`, in order (other
// elements dropped); none when it is not an array.
std::vector<std::string> textElements(const base::JSON& object, std::string_view name);

// True only for the JSON value true.
bool isTrue(const base::JSON* value);

// `x` with its fractional part cut off towards zero, held to the int64 range
// (NaN gives 0).
int64_t truncateToInteger(double x);

// Logs whether a chat request asks for thinking, and how.
void logThinkingOption(const taskengineclient::Task& task);

// The think value of a chat request: a present non-null "think" unchanged,
// else true when "thinking" is true, else none. Logs the choice.
std::optional<base::JSON> resolveThink(const taskengineclient::Task& task,
                                       const std::string& model);

}  // namespace vantor::worker
