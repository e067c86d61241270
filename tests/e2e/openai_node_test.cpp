// The real node binary against a fake task engine and a fake OpenAI-compatible
// server, both on 127.0.0.1: a streamed provider chat, a vLLM chat with the
// thinking switch, a tokenize task and a refused image, with the provider's
// key kept out of every log line.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "e2e/e2e.h"
#include "support/base64.h"
#include "support/fake_engine.h"
#include "support/fake_openai.h"
#include "support/node_process.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using base::JSON;
using ::taskengine::ClientMessage;
using testing::FakeOpenAI;
using testing::WireTask;

constexpr char kSentinelKey[] = "sk-e2e-sentinel-7f3a9c";

std::string Delta(const std::string& delta) {
  return "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n";
}

using testing::Base64;

// An image message: the leading bytes of a real file of that kind, then
// `size` body bytes.
std::string ImageChat(std::string_view signature, size_t size = 64) {
  JSON body = {{"messages",
                {{{"role", "user"},
                  {"content", "what is this?"},
                  {"images", {Base64(std::string(signature) + std::string(size, '\x02'))}}}}}};
  return *base::MarshalJSON(body);
}

class OpenAINodeTest : public NodeFixture {
 protected:
  OpenAINodeTest() : NodeFixture({.startedBy = {ClientMessage::kRegister}}) {
    env_ = {{"OLLAMA_ENABLED", "false"},
            {"CLIENT_NAME", "e2e openai node"},
            {"PARALLEL_WORKERS", "4"},
            {"PROVIDER_TOGETHER_BASE_URL", fake_.URL("/v1")},
            {"PROVIDER_TOGETHER_API_KEY", kSentinelKey},
            {"PROVIDER_TOGETHER_MODELS", "tg-model"},
            {"VLLM_ENABLED", "true"},
            {"VLLM_URL", fake_.URL()},
            {"VLLM_MODELS", "qwen-v"},
            // Every line written: no key may be in any of them.
            {"LOG_LEVEL", "debug"}};
  }

  void SetUp() override {
    NodeFixture::SetUp();
    StartNode();
  }

  FakeOpenAI fake_;
};

TEST_F(OpenAINodeTest, StreamedProviderChatReachesTheEngineWhileTheServerStreams) {
  engine_.PushTask(
      WireTask("p-stream", {"chat_completion", "tg-model", Chat("hi", {{"stream", true}}), ""}));
  fake_.Events()->Send(Delta(R"({"content":"Hel"})"));
  ASSERT_TRUE(WaitForChunk("p-stream", "Hel"));
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kSubmitResult).empty());
  fake_.Events()->Send(Delta(R"({"content":"lo"})"));
  ASSERT_TRUE(WaitForChunk("p-stream", "Hello"));
  fake_.Events()->Send("data: [DONE]\n\n");

  // The relay's result comes first, the handler's empty object after it.
  JSON result = ResultData("p-stream");
  EXPECT_EQ(result["content"], "Hello");
  EXPECT_EQ(result["choices"][0]["finish_reason"], "stop");
  ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kSubmitResult, 2, kWait));
  EXPECT_EQ(
      engine_.MessagesOf(ClientMessage::kSubmitResult)[1].message.submit_result().result_data(),
      "{}");
  EXPECT_EQ(fake_.Requests().at(0).auth, std::string("Bearer ") + kSentinelKey);
}

TEST_F(OpenAINodeTest, VLLMChatTokenizeImagesAndTheKeyInNoLogLine) {
  fake_.SetReply("/v1/chat/completions", 200,
                 R"({"model":"qwen-v","choices":[{"message":{"role":"assistant",)"
                 R"("content":"ok","reasoning_content":"hm"},"finish_reason":"stop"}]})");
  fake_.SetReply("/tokenize", 200, R"({"count":3,"max_model_len":4096})");
  engine_.PushTask(
      WireTask("v-chat", {"chat_completion", "qwen-v", Chat("hi", {{"think", false}}), ""}));
  JSON chat = ResultData("v-chat");
  EXPECT_EQ(chat["content"], "ok");
  EXPECT_EQ(chat["thinking"], "hm");
  auto body = JSON::parse(fake_.Requests().back().body);
  EXPECT_EQ(body["chat_template_kwargs"], (JSON{{"enable_thinking", false}}));
  EXPECT_EQ(fake_.Requests().back().auth, "");

  engine_.PushTask(WireTask("tok", {"tokenize", "tg-model", R"({"prompt":"a b c"})", ""}));
  EXPECT_EQ(ResultData("tok"), (JSON{{"count", 3.0}, {"max_model_len", 4096.0}}));

  const size_t before = fake_.Requests().size();
  JSON remote = {{"messages", {{{"role", "user"}, {"images", {"http://x.test/a.png"}}}}}};
  engine_.PushTask(WireTask("img", {"chat_completion", "tg-model", remote.dump(), ""}));
  EXPECT_EQ(ResultOf("img").error_msg(), "remote image URLs are not supported by vantor");
  EXPECT_EQ(fake_.Requests().size(), before);

  for (const auto& line : node_->Lines()) {
    EXPECT_EQ(line.find(kSentinelKey), std::string::npos) << line;
  }
}

TEST_F(OpenAINodeTest, ImagesToolCallsAndBadInputThenTheNodeGoesOn) {
  fake_.SetReply("/v1/chat/completions", 200,
                 R"({"choices":[{"message":{"role":"assistant","content":"",)"
                 R"("tool_calls":[{"id":"call_1","type":"function","function":)"
                 R"({"name":"lookup","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}]})");
  struct Image {
    const char* id;
    std::string signature;
    const char* type;
  };
  const std::vector<Image> images = {
      {"png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg"},
      {"gif", "GIF87a\x01\x00\x01\x00", "image/gif"},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
  };
  for (const auto& image : images) {
    engine_.PushTask(
        WireTask(image.id, {"chat_completion", "tg-model", ImageChat(image.signature), ""}));
    JSON result = ResultData(image.id);
    EXPECT_EQ(result["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "lookup");
    EXPECT_EQ(result["choices"][0]["finish_reason"], "tool_calls");
    const JSON sent = JSON::parse(fake_.Requests().back().body);
    const JSON& content = sent["messages"][0]["content"];
    EXPECT_EQ(content[0], (JSON{{"type", "text"}, {"text", "what is this?"}})) << image.id;
    EXPECT_TRUE(content[1]["image_url"]["url"].get<std::string>().starts_with(
        std::string("data:") + image.type + ";base64,"))
        << image.id;
  }

  const size_t before = fake_.Requests().size();
  engine_.PushTask(WireTask(
      "text-file", {"chat_completion", "tg-model", ImageChat("plain text, not an image"), ""}));
  EXPECT_EQ(ResultOf("text-file").error_msg(), "unsupported image media type");
  engine_.PushTask(WireTask(
      "not-b64",
      {"chat_completion", "tg-model", R"({"messages":[{"role":"user","images":["%%%%"]}]})", ""}));
  EXPECT_EQ(ResultOf("not-b64").error_msg(), "invalid base64 image data");
  engine_.PushTask(WireTask("parts", {"chat_completion", "tg-model",
                                      R"({"messages":[{"role":"user","images":[1,2]}]})", ""}));
  EXPECT_EQ(ResultOf("parts").error_msg(), "invalid image data in task");
  EXPECT_EQ(fake_.Requests().size(), before) << "bad input must not reach the provider";

  // A 20 MB image goes through whole; the provider's refusal of a tool list
  // that is not a list is the task's error, and the node goes on serving.
  engine_.PushTask(
      WireTask("big", {"chat_completion", "tg-model", ImageChat("GIF89a", 15 * 1024 * 1024), ""}));
  ResultData("big", kBulkWait);
  EXPECT_GT(fake_.Requests().back().body.size(), 20u * 1024 * 1024);
  fake_.SetReply("/v1/chat/completions", 400, R"({"error":"tools must be a list"})");
  engine_.PushTask(
      WireTask("tools", {"chat_completion", "tg-model", Chat("x", {{"tools", "nope"}}), ""}));
  EXPECT_EQ(
      ResultOf("tools").error_msg(),
      R"(provider chat failed: chat failed with status 400: {"error":"tools must be a list"})");
  EXPECT_EQ(JSON::parse(fake_.Requests().back().body)["tools"], "nope");
  fake_.SetReply("/v1/chat/completions", 200,
                 R"({"choices":[{"message":{"content":"still here"}}]})");
  engine_.PushTask(WireTask("after", {"chat_completion", "tg-model", Chat("x"), ""}));
  EXPECT_EQ(ResultData("after")["content"], "still here");
}

// A token limit beyond the integer range reaches the provider held to the
// range's end, never as a wrapped or negative number; a fraction is cut off.
// (The body passes through JSON's numbers on its way out, so the range's end
// arrives as the nearest double, 2^63.)
TEST_F(OpenAINodeTest, TokenLimitIsHeldToTheIntegerRange) {
  fake_.SetReply("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"ok"}}]})");
  constexpr double kEnd = 9223372036854775808.0;  // 2^63
  struct Case {
    const char* id;
    double maxTokens;
    double sent;
  };
  const std::vector<Case> cases = {
      {"huge", 1e300, kEnd},
      {"just-past", kEnd, kEnd},
      {"huge-negative", -1e300, -kEnd},
      {"fraction", 12.9, 12},
  };
  for (const auto& c : cases) {
    engine_.PushTask(WireTask(
        c.id, {"chat_completion", "tg-model", Chat("x", {{"max_tokens", c.maxTokens}}), ""}));
    EXPECT_EQ(ResultData(c.id)["content"], "ok") << c.id;
    const JSON sent = JSON::parse(fake_.Requests().back().body)["max_tokens"];
    ASSERT_TRUE(sent.is_number()) << c.id;
    EXPECT_EQ(sent.get<double>(), c.sent) << c.id;
  }
}

}  // namespace
}  // namespace vantor::e2e
