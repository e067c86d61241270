// An Ollama answer streamed as lines, cut into pieces at the input's NUL
// bytes, read line by line and each line decoded as the chat and generate
// streams decode it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "httpclient/client.h"
#include "input.h"
#include "providers/common/exchange.h"
#include "providers/ollama/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ollama = vantor::providers::ollama;
  auto answer = vantor::httpclient::StreamedResponse::FromMemory(
      200, {}, vantor::fuzz::Input(data, size).Pieces());
  vantor::providers::common::LineReader lines(vantor::base::Context::Background(), *answer);
  for (;;) {
    auto line = lines.Next();
    if (!line) std::abort();  // an answer in memory has no read failure
    if (!*line) break;
    if ((*line)->find('\n') != std::string::npos) std::abort();
    (void)ollama::DecodeChatResponse(**line);
    (void)ollama::DecodeCompletionResponse(**line);
  }
  (void)ollama::DecodeChatResponse(lines.Unterminated());
  return 0;
}
