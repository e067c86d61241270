#pragma once

// The Ollama client's readers of an answer read whole (streaming off): one
// JSON object, or JSON lines folded into one answer. Internal to the client;
// declared here for its fuzz target and tests.

#include <string>

#include "base/error.h"
#include "providers/ollama/types.h"

namespace vantor::providers::ollama {

// A chat answer: the body as one object with some content or thinking, or
// its lines up to the one whose "done" is true, contents and thinking texts
// joined. The server's error report (the whole body, or a line) is the
// failure; so is a body without any text.
base::Result<ChatResponse> parseChatBody(const std::string& body);

// A generate answer: the body as one object whatever its text, or its lines
// up to the done one, "response" texts joined (a failure when they are all
// empty). The server's error report is the failure.
base::Result<CompletionResponse> parseGenerateBody(const std::string& body);

}  // namespace vantor::providers::ollama
