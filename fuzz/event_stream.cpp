// A Server-Sent Events body (OpenAI-compatible providers, vLLM, OpenRouter)
// as it arrives, cut into pieces at the input's NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "httpclient/client.h"
#include "input.h"
#include "providers/common/event_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = vantor::httpclient::StreamedResponse::FromMemory(
      200, {}, vantor::fuzz::Input(data, size).Pieces());
  vantor::providers::common::EventReader events(vantor::base::Context::Background(), *answer);
  for (;;) {
    auto payload = events.Next();
    if (!payload) std::abort();  // an answer in memory has no read failure
    if (!*payload) break;
    // A payload is one line's rest: never a line feed in it.
    if ((*payload)->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
