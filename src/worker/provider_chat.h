#pragma once

// Chat on OpenAI-compatible back-ends (configured providers and vLLM): the
// request built from a task's request data, images as content parts, the
// parameters passed through unchanged, the tool-call conversions and the
// result objects; and the thinking controls that vLLM understands.
//
// These are the worker's own steps, private to src/worker and its tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "providers/openai/types.h"
#include "taskengineclient/task.h"

namespace vantor::worker {

// The request for `task`, with `extraParams` set over the passed-through
// members; the error is the task's error message.
base::Result<providers::openai::ChatRequest> buildProviderChatCompletionRequest(
    const taskengineclient::Task& task, const std::optional<base::JSON>& extraParams);

// The content parts of a message with `text` and the message's "images"
// value (null when absent): none when there is no image.
base::Result<std::vector<base::JSON>> providerImageContentParts(const std::string& text,
                                                                const base::JSON& images);

// A data URL for one image: a "data:image/" URL as given, or bare Base64 whose
// bytes are a GIF, PNG, JPEG or WebP image. Remote URLs are refused: no image
// is ever fetched.
base::Result<std::string> providerImageDataURL(const std::string& image);

// The media type of `bytes` by the WHATWG image sniffing rules, or empty.
std::string sniffImageType(std::string_view bytes);

// The OpenAI parameters of the request data that are sent unchanged.
std::optional<base::JSON> providerPassthroughParams(const base::JSON& requestData);
std::optional<base::JSON> mergeProviderExtraParams(const std::optional<base::JSON>& passthrough,
                                                   const std::optional<base::JSON>& extra);

// Tool conversions between task JSON and the client's records; a value not
// in the OpenAI shape gives nothing.
std::vector<providers::openai::ToolCall> openAIToolCallsFromAny(const base::JSON& value);
std::optional<providers::openai::FunctionCall> openAIFunctionCallFromAny(const base::JSON& value);
std::optional<base::JSON> toolCallsToAny(const std::vector<providers::openai::ToolCall>& calls);
std::optional<base::JSON> functionCallToAny(
    const std::optional<providers::openai::FunctionCall>& call);
void copyToolFields(base::JSON& message, const providers::openai::ChatMessage& from);

// The result object of one answer.
base::JSON providerChatResult(const providers::openai::ChatResponse& response);

// The result object a streamed provider chat submits at its end.
base::JSON providerResultData(const std::string& content, const std::string& thinking,
                              const std::string& finishReason, int64_t promptTokens,
                              int64_t completionTokens, int64_t totalTokens,
                              const providers::openai::ChatMessage& message);

// The thinking request of the request data ("think", "thinking",
// "reasoning_effort", first recognised wins): on/off, or none when undecided.
std::optional<bool> taskThinkingEnabled(const base::JSON& requestData);
std::optional<bool> thinkingValueEnabled(const base::JSON& value);

// The model name sent to vLLM when no upstream name is configured.
std::string normalizeVLLMModelName(const std::string& model);

}  // namespace vantor::worker
