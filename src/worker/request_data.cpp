/*
 * Reads optional members out of a task's loosely typed request data and turns them into plain C++
 * values. requestMember gives null for a task without request data, so the thinking functions
 * built on it handle a missing object and a missing member by the same path. logThinkingOption
 * only reports, while resolveThink picks the value and logs where it came from.
 */
#include "worker/request_data.h"

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/log.h"

namespace vantor::worker {

const base::JSON* requestMember(const taskengineclient::Task& task, std::string_view name) {
  return task.RequestData ? base::Member(*task.RequestData, name) : nullptr;
}

std::string textMember(const base::JSON& object, std::string_view name) {
  return base::TextOf(base::Member(object, name));
}

std::vector<std::string> textElements(const base::JSON& object, std::string_view name) {
  std::vector<std::string> out;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

void logThinkingOption(const taskengineclient::Task& task) {
  if (const auto* thinking = requestMember(task, "thinking")) {
    base::LogDebugf(
        "processChatCompletion - TaskID: {}, RequestData contains thinking: {} (type: {})", task.ID,
        *thinking, base::GoTypeName(*thinking));
  } else {
    base::LogDebugf(
        "processChatCompletion - TaskID: {}, RequestData does NOT contain thinking option",
        task.ID);
  }
}

bool isTrue(const base::JSON* value) { return value && value->is_boolean() && value->get<bool>(); }

int64_t truncateToInteger(double x) {
  // NaN fails both range comparisons below, so it has to be caught before the cast.
  if (std::isnan(x)) return 0;
  constexpr double kMax = 9223372036854775807.0;  // rounds up to 2^63
  // Equality must count as out of range: kMax is 2^63, one more than the largest int64, and
  // casting such a double is undefined behaviour. So 1e19 gives the int64 maximum, while -2.7
  // passes both checks and becomes -2.
  if (x >= kMax) return std::numeric_limits<int64_t>::max();
  if (x <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(x));
}

std::optional<base::JSON> resolveThink(const taskengineclient::Task& task,
                                       const std::string& model) {
  // A present "think" wins even when it is false; only null falls through. {"think": false,
  // "thinking": true} therefore gives false.
  if (const auto* think = requestMember(task, "think"); think && !think->is_null()) {
    base::LogDebugf("processChatCompletion - TaskID: {}, Enabled think for model {} (value: {})",
                    task.ID, model, *think);
    return base::CopyJSON(*think);  // the request's value, however deeply nested
  }
  if (const auto* thinking = requestMember(task, "thinking");
      thinking && thinking->is_boolean() && thinking->get<bool>()) {
    base::LogDebugf(
        "processChatCompletion - TaskID: {}, Enabled think for model {} (from thinking: true)",
        task.ID, model);
    return base::JSON(true);
  }
  return std::nullopt;
}

}  // namespace vantor::worker
