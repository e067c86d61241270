// Answers of Ollama (one object or one line of a stream) and of an
// OpenAI-compatible server, decoded as the clients decode them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/ollama/types.h"
#include "providers/openai/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ollama = vantor::providers::ollama;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ollama::DecodeChatResponse(text);
  (void)ollama::DecodeCompletionResponse(text);
  (void)ollama::DecodeModelsListResponse(text);
  (void)vantor::providers::openai::DecodeChatResponse(text);
  return 0;
}
