// What OpenRouter sends back: an error body, a Retry-After value, an answer
// and a stream event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input.h"
#include "providers/openrouter/client.h"
#include "providers/openrouter/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace openrouter = vantor::providers::openrouter;
  vantor::fuzz::Input in(data, size);
  const std::string retryAfter = in.Next();
  const std::string body = in.Rest();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  (void)openrouter::parseRetryAfter(retryAfter, now);
  (void)openrouter::extractOpenRouterErrorMessage(body);
  (void)openrouter::DecodeChatResponse(body);
  (void)openrouter::DecodeChatStreamChunk(body);
  return 0;
}
