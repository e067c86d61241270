// An Ollama answer read whole (streaming off), as the chat and generate calls
// read it: first the input itself as the body; then the input's pieces (split
// at NUL bytes) as the texts of answer lines, the last one "done", whose fold
// must give back the texts joined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "input.h"
#include "providers/ollama/body.h"
#include "providers/ollama/types.h"

namespace {

namespace ollama = vantor::providers::ollama;
using vantor::base::IsValidUTF8;

// What an answer may hold: never the server's error report (that is a
// failure), and texts that are valid UTF-8, as a task's result must be.
void checkChat(const ollama::ChatResponse& r) {
  if (!r.Error.empty()) std::abort();
  if (r.Message.Content.empty() && r.Message.Thinking.empty()) std::abort();
  for (const std::string* s :
       {&r.Message.Content, &r.Message.Thinking, &r.Message.Role, &r.Model}) {
    if (!IsValidUTF8(*s)) std::abort();
  }
}

void checkGenerate(const ollama::CompletionResponse& r) {
  if (!r.Error.empty()) std::abort();
  if (!IsValidUTF8(r.Response) || !IsValidUTF8(r.Model)) std::abort();
}

// One answer line per text, in the chat form ("message" "content") or the
// generate form ("response"); the last line says "done".
std::string answerLines(const std::vector<std::string>& texts, bool chat) {
  std::string body;
  for (size_t i = 0; i < texts.size(); ++i) {
    body += chat ? R"({"message":{"role":"assistant","content":)" : R"({"response":)";
    vantor::base::AppendJSONString(body, texts[i]);
    body += chat ? "}" : "";
    body += i + 1 == texts.size() ? R"(,"done":true})" : "}";
    body += '\n';
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (auto chat = ollama::parseChatBody(body)) checkChat(*chat);
  if (auto generate = ollama::parseGenerateBody(body)) checkGenerate(*generate);

  const auto texts = vantor::fuzz::Input(data, size).Pieces();
  std::string joined;
  for (const auto& t : texts) joined += vantor::base::ValidUTF8(t);

  auto chat = ollama::parseChatBody(answerLines(texts, true));
  if (chat.has_value() != !joined.empty()) std::abort();  // an answer exactly when some text
  if (chat) {
    checkChat(*chat);
    if (chat->Message.Content != joined || !chat->Done) std::abort();
  }
  auto generate = ollama::parseGenerateBody(answerLines(texts, false));
  // One object is an answer whatever its text; lines only when some text.
  if (generate.has_value() != (!joined.empty() || texts.size() == 1)) std::abort();
  if (generate) {
    checkGenerate(*generate);
    if (generate->Response != joined || !generate->Done) std::abort();
  }
  return 0;
}
