/*
 * Converts between task JSON and the types of the OpenAI-compatible client. On the way in,
 * buildProviderChatCompletionRequest reads the messages, turns attached images into content parts
 * through providerImageDataURL, and merges extra parameters from the request and the caller. On
 * the way out, providerChatResult shapes a complete response and providerResultData shapes values
 * already gathered; both add tool fields through copyToolFields. Missing messages and bad images
 * are reported as errors, while tool calls that cannot be read are dropped. The functions keep no
 * state between calls.
 */
#include "worker/provider_chat.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"
#include "worker/request_data.h"

namespace vantor::worker {

namespace openai = providers::openai;
using base::Error;
using base::JSON;
using base::Result;

namespace {

// OpenAI parameters sent to the back-end unchanged, in this order.
constexpr std::array<std::string_view, 21> kPassthroughMembers = {"max_completion_tokens",
                                                                  "response_format",
                                                                  "functions",
                                                                  "function_call",
                                                                  "tool_choice",
                                                                  "tools",
                                                                  "parallel_tool_calls",
                                                                  "stream_options",
                                                                  "seed",
                                                                  "user",
                                                                  "metadata",
                                                                  "logprobs",
                                                                  "top_logprobs",
                                                                  "n",
                                                                  "modalities",
                                                                  "audio",
                                                                  "prediction",
                                                                  "service_tier",
                                                                  "reasoning_effort",
                                                                  "reasoning",
                                                                  "output_config"};

// At most this many characters of a bare Base64 image are decoded to find
// its media type (513 bytes, more than any signature needs).
constexpr size_t kSniffBase64Chars = 684;

// Returns a reference to one of its arguments, so the result must not outlive them. When all three
// are empty, c is returned.
const std::string& firstNonEmptyString(const std::string& a, const std::string& b,
                                       const std::string& c) {
  return !a.empty() ? a : !b.empty() ? b : c;
}

// Standard padded Base64 (RFC 4648, section 4); none when `text` is not.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Unpadded text of another length is refused here. Empty text passes and decodes to an empty
  // string.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An "=" anywhere else reaches
    // value(), which gives -1, and the whole text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int v = j >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + j]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Four characters make 24 bits, or three bytes, less one for each padding character. "TWE="
    // has the values 19, 22, 4 and a padded 0, which give the bytes 77 and 97, "Ma"; the third
    // byte is not written.
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace

std::string sniffImageType(std::string_view b) {
  const auto starts = [&](std::string_view sig) { return b.starts_with(sig); };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // The length test must come first, since substr throws when its start lies past the end. Bytes 4
  // to 7 hold the RIFF size, which varies by file, so they are not compared.
  if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  // An empty type stands for an unknown signature, and providerImageDataURL turns it into an
  // error.
  return "";
}

Result<std::string> providerImageDataURL(const std::string& image) {
  if (image.starts_with("data:image/")) return image;
  // A colon is not in the Base64 alphabet, so this test cannot catch a bare Base64 image by
  // mistake.
  if (image.find("://") != std::string::npos) {
    return std::unexpected(Error("remote image URLs are not supported by vantor"));
  }
  // Rounded down to whole groups of four, because decodeBase64 refuses other lengths: 10
  // characters give 8, and 5000 give the cap of 684. Under four characters nothing is decoded,
  // head stays unset and the image is refused.
  const size_t n = std::min(image.size() / 4 * 4, kSniffBase64Chars);
  std::optional<std::string> head;
  if (n >= 4) head = decodeBase64(std::string_view(image).substr(0, n));
  if (!head) return std::unexpected(Error("invalid base64 image data"));
  const std::string type = sniffImageType(*head);
  if (type.empty()) return std::unexpected(Error("unsupported image media type"));
  return "data:" + type + ";base64," + image;
}

Result<std::vector<JSON>> providerImageContentParts(const std::string& text, const JSON& images) {
  std::vector<JSON> parts;
  // Null and an empty array both give no parts and no error, which leaves the message with its
  // plain text content.
  if (images.is_null()) return parts;
  if (!images.is_array()) return std::unexpected(Error("invalid images field in task"));
  // Every entry's type is checked before the first image is decoded, so a non-string entry is
  // reported ahead of a bad image earlier in the list.
  for (const JSON& image : images) {
    if (!image.is_string()) return std::unexpected(Error("invalid image data in task"));
  }
  if (images.empty()) return parts;
  // The text becomes the first part, ahead of the images: "hi" with two images makes three parts,
  // and empty text with two images makes two.
  if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}});
  for (const JSON& image : images) {
    auto url = providerImageDataURL(image.get<std::string>());
    if (!url) return std::unexpected(url.error());
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *url}}}});
  }
  return parts;
}

// Temperature, top_p, max_tokens, the penalties and stop are not copied here;
// buildProviderChatCompletionRequest reads them into fields of their own.
std::optional<JSON> providerPassthroughParams(const JSON& requestData) {
  JSON params = JSON::object();
  for (std::string_view key : kPassthroughMembers) {
    if (const JSON* v = base::Member(requestData, key)) params[std::string(key)] = *v;
  }
  // A boolean "thinking" is held back from the back-end's parameters; taskThinkingEnabled is what
  // understands that form.
  if (const JSON* thinking = base::Member(requestData, "thinking");
      thinking && !thinking->is_boolean()) {
    params["thinking"] = *thinking;
  }
  if (params.empty()) return std::nullopt;
  return params;
}

std::optional<JSON> mergeProviderExtraParams(const std::optional<JSON>& passthrough,
                                             const std::optional<JSON>& extra) {
  const bool any = (passthrough && !passthrough->empty()) || (extra && !extra->empty());
  if (!any) return std::nullopt;
  JSON merged = JSON::object();
  // The order decides conflicts: extra comes second and overwrites. {"seed": 1, "n": 2} merged
  // with {"seed": 7} gives {"seed": 7, "n": 2}. Values are replaced whole, so nested objects are
  // not combined.
  for (const auto* part : {&passthrough, &extra}) {
    if (!*part || !(*part)->is_object()) continue;
    for (const auto& [key, value] : (*part)->items()) merged[key] = value;
  }
  return merged;
}

// Tool calls that cannot be parsed become an empty list, so the message is still sent, without
// them.
std::vector<openai::ToolCall> openAIToolCallsFromAny(const JSON& value) {
  auto calls = providers::openai::ToolCallsFromJSON(value);
  return calls ? std::move(*calls) : std::vector<openai::ToolCall>{};
}

std::optional<openai::FunctionCall> openAIFunctionCallFromAny(const JSON& value) {
  if (value.is_null()) return std::nullopt;
  auto call = providers::openai::FunctionCallFromJSON(value);
  if (!call) return std::nullopt;
  return std::move(*call);
}

std::optional<JSON> toolCallsToAny(const std::vector<openai::ToolCall>& calls) {
  if (calls.empty()) return std::nullopt;
  auto value = providers::openai::ToolCallsToJSON(calls);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<JSON> functionCallToAny(const std::optional<openai::FunctionCall>& call) {
  if (!call) return std::nullopt;
  auto value = providers::openai::FunctionCallToJSON(*call);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Writes only the members that have something to say, so an absent tool call leaves no empty key
// in the message.
void copyToolFields(JSON& message, const openai::ChatMessage& from) {
  if (auto calls = toolCallsToAny(from.ToolCalls)) message["tool_calls"] = std::move(*calls);
  if (auto call = functionCallToAny(from.FunctionCall); call && !call->empty()) {
    message["function_call"] = std::move(*call);
  }
  if (!from.ToolCallID.empty()) message["tool_call_id"] = from.ToolCallID;
  if (!from.Name.empty()) message["name"] = from.Name;
}

Result<openai::ChatRequest> buildProviderChatCompletionRequest(
    const taskengineclient::Task& task, const std::optional<JSON>& extraParams) {
  // Read in place: the request data may be many megabytes.
  static const JSON kNoData = JSON::object();
  // Lets the reference bind to something when the task has no request data; the search for
  // messages then fails with the usual error.
  const JSON& data = task.RequestData ? *task.RequestData : kNoData;
  const JSON* messages = base::Member(data, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(Error("invalid messages in request data"));
  }
  openai::ChatRequest request{.Model = task.Model};
  for (const JSON& m : *messages) {
    // An entry that is not an object is skipped, whereas a bad image further down fails the whole
    // request.
    if (!m.is_object()) continue;
    openai::ChatMessage message{.Role = base::TextOf(base::Member(m, "role")),
                                .Content = base::TextOf(base::Member(m, "content"))};
    const JSON* images = base::Member(m, "images");
    auto parts = providerImageContentParts(message.Content, images ? *images : JSON());
    if (!parts) return std::unexpected(parts.error());
    message.ContentParts = std::move(*parts);
    if (const JSON* calls = base::Member(m, "tool_calls")) {
      message.ToolCalls = openAIToolCallsFromAny(*calls);
    }
    if (const JSON* call = base::Member(m, "function_call")) {
      message.FunctionCall = openAIFunctionCallFromAny(*call);
    }
    message.ToolCallID = base::TextOf(base::Member(m, "tool_call_id"));
    message.Name = base::TextOf(base::Member(m, "name"));
    request.Messages.push_back(std::move(message));
  }
  if (const JSON* stream = base::Member(data, "stream"); stream && stream->is_boolean()) {
    request.Stream = stream->get<bool>();
  }
  if (auto extra = mergeProviderExtraParams(providerPassthroughParams(data), extraParams)) {
    request.ExtraParams = std::move(*extra);
  }
  // Gives no value for a member that is missing or not a number, so the string "0.7" counts as
  // absent. MaxTokens is then left untouched, while the other settings become 0.
  const auto number = [&](std::string_view key) -> std::optional<double> {
    const JSON* v = base::Member(data, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
  };
  request.Temperature = number("temperature").value_or(0);
  if (auto maxTokens = number("max_tokens")) {
    request.MaxTokens = truncateToInteger(*maxTokens);
  }
  request.TopP = number("top_p").value_or(0);
  request.FrequencyPenalty = number("frequency_penalty").value_or(0);
  request.PresencePenalty = number("presence_penalty").value_or(0);
  if (const JSON* stop = base::Member(data, "stop")) {
    // Both accepted shapes end up as a list: "END" becomes {"END"}, and an array keeps its strings
    // and drops other entries.
    if (stop->is_array()) {
      for (const JSON& s : *stop) {
        if (s.is_string()) request.Stop.push_back(s.get<std::string>());
      }
    } else if (stop->is_string() && !stop->get<std::string>().empty()) {
      request.Stop = {stop->get<std::string>()};
    }
  }
  return request;
}

JSON providerChatResult(const openai::ChatResponse& response) {
  std::string content;
  std::string thinking;
  std::string role = "assistant";
  std::string finishReason = "stop";
  JSON message = JSON::object();
  // Only the first choice is used. Without one, the result is still well formed: an empty
  // assistant message, finish reason "stop" and the usage figures.
  if (!response.Choices.empty()) {
    const auto& choice = response.Choices.front();
    const openai::ChatMessage& m = choice.Message;
    thinking = firstNonEmptyString(m.Reasoning, m.ReasoningContent, m.Thinking);
    // When the model returned only reasoning, that text also serves as the content, so the reader
    // does not get a blank answer.
    content = m.Content.empty() ? thinking : m.Content;
    if (!m.Role.empty()) role = m.Role;
    if (!choice.FinishReason.empty()) finishReason = choice.FinishReason;
  }
  message["role"] = role;
  message["content"] = content;
  // Must run before result is built, because the message is copied into it there.
  if (!response.Choices.empty()) copyToolFields(message, response.Choices.front().Message);
  JSON result = {
      {"choices",
       JSON::array({{{"index", 0}, {"message", message}, {"finish_reason", finishReason}}})},
      {"content", content},
      {"usage",
       {{"prompt_tokens", response.Usage.PromptTokens},
        {"completion_tokens", response.Usage.CompletionTokens},
        {"total_tokens", response.Usage.TotalTokens}}}};
  if (!thinking.empty()) result["thinking"] = thinking;
  return result;
}

// Unlike providerChatResult, this puts the token counts at the top level, repeats the content as
// "output" and does not let thinking stand in for empty content. From gathered it takes the tool
// fields, the call ID and the name, not the text.
JSON providerResultData(const std::string& content, const std::string& thinking,
                        const std::string& finishReason, int64_t promptTokens,
                        int64_t completionTokens, int64_t totalTokens,
                        const openai::ChatMessage& gathered) {
  JSON message = {{"role", "assistant"}, {"content", content}};
  if (!thinking.empty()) message["reasoning_content"] = thinking;
  copyToolFields(message, gathered);
  JSON result = {
      {"content", content},
      {"output", content},
      {"prompt_tokens", promptTokens},
      {"completion_tokens", completionTokens},
      {"total_tokens", totalTokens},
      {"choices",
       JSON::array({{{"index", 0}, {"message", message}, {"finish_reason", finishReason}}})}};
  if (!thinking.empty()) result["thinking"] = thinking;
  return result;
}

// No value means the setting says nothing either way, which lets taskThinkingEnabled go on to the
// next key.
std::optional<bool> thinkingValueEnabled(const JSON& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_object()) {
    const JSON* type = base::Member(value, "type");
    if (type == nullptr || !type->is_string() || type->get<std::string>().empty()) {
      return std::nullopt;
    }
    // Any non-empty type other than "disabled" counts as on, so {"type": "enabled"} gives true.
    return type->get<std::string>() != "disabled";
  }
  if (value.is_string()) {
    // Case and surrounding spaces do not matter: " High " counts as on. A word in neither list
    // gives no value.
    const std::string text = base::LowerCase(base::TrimSpace(value.get<std::string>()));
    for (std::string_view on : {"on", "true", "auto", "low", "medium", "high"}) {
      if (text == on) return true;
    }
    for (std::string_view off : {"off", "false", "none", "disabled"}) {
      if (text == off) return false;
    }
  }
  return std::nullopt;
}

std::optional<bool> taskThinkingEnabled(const JSON& requestData) {
  // The first key that gives a clear answer wins, in this order. {"think": 1, "reasoning_effort":
  // "none"} gives false, because a number decides nothing and the search goes on.
  for (std::string_view key : {"think", "thinking", "reasoning_effort"}) {
    if (const JSON* v = base::Member(requestData, key)) {
      if (auto enabled = thinkingValueEnabled(*v)) return enabled;
    }
  }
  return std::nullopt;
}

std::string normalizeVLLMModelName(const std::string& model) {
  constexpr std::string_view kPrefix = "vllm/";
  std::string name = model;
  // The size test keeps a bare "vllm/" as it is, since erasing the prefix would leave an empty
  // name.
  if (name.starts_with(kPrefix) && name.size() > kPrefix.size()) name.erase(0, kPrefix.size());
  // Compared after the prefix is gone, so the name is mapped the same way with or without "vllm/".
  if (name == "qwen36-35b-heretic") return "qwen36-fast";
  return name;
}

}  // namespace vantor::worker
