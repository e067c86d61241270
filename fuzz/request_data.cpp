// A task's request data as the chat handlers read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "taskengineclient/task.h"
#include "worker/provider_chat.h"
#include "worker/request_data.h"

// Turns the input into a task's request data and runs the chat handlers' readers over it, looking
// for crashes rather than checking results. The parsed object moves into a task with fixed fields,
// from which the provider request is built and marshalled; then the tool calls of each message are
// converted to typed form and back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace worker = vantor::worker;
  auto parsed =
      vantor::base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  // The readers below get an object only; other JSON and unparsable input end the run here.
  if (!parsed || !parsed->is_object()) return 0;
  vantor::base::NumbersToDoubles(*parsed);
  vantor::taskengineclient::Task task;
  task.ID = "00000000-0000-0000-0000-000000000001";
  task.Model = "m";
  task.TaskType = "chat_completion";
  task.RequestData = std::move(*parsed);

  (void)worker::resolveThink(task, task.Model);
  (void)worker::taskThinkingEnabled(*task.RequestData);
  const auto passthrough = worker::providerPassthroughParams(*task.RequestData);
  auto request = worker::buildProviderChatCompletionRequest(task, passthrough);
  if (request) (void)vantor::providers::openai::MarshalChatRequest(*request);
  if (const auto* messages = worker::requestMember(task, "messages");
      messages && messages->is_array()) {
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      // Both converters get the value whichever key held it, so each also meets the shape meant
      // for the other.
      for (const char* key : {"tool_calls", "function_call"}) {
        if (auto it = m.find(key); it != m.end()) {
          (void)worker::toolCallsToAny(worker::openAIToolCallsFromAny(*it));
          (void)worker::functionCallToAny(worker::openAIFunctionCallFromAny(*it));
        }
      }
    }
  }
  return 0;
}
