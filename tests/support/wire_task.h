#pragma once

#include <string>

#include "taskengine/task_engine.pb.h"

namespace vantor::testing {

// A chat request body with one user message.
inline constexpr const char* kHelloChat = R"({"messages":[{"role":"user","content":"hi"}]})";

// The task message an engine pushes: by default a chat completion for model
// "m1" with one user message and no status.
struct WireTaskSpec {
  std::string type = "chat_completion";
  std::string model = "m1";
  std::string requestData = kHelloChat;
  std::string status{};  // so that designated initializers may leave it out
};

inline ::taskengine::Task WireTask(const std::string& id, const WireTaskSpec& spec = {}) {
  ::taskengine::Task t;
  t.set_id(id);
  t.set_task_type(spec.type);
  t.set_model(spec.model);
  t.set_request_data(spec.requestData);
  t.set_status(spec.status);
  return t;
}

}  // namespace vantor::testing
