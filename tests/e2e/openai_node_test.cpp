// The real node binary against a fake task engine and a fake OpenAI-compatible
// server, both on 127.0.0.1: a streamed provider chat, a vLLM chat with the
// thinking switch, a tokenize task and a refused image, with the provider's
// key kept out of every log line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_engine.h"
#include "support/fake_openai.h"
#include "support/node_process.h"
#include "support/wire_task.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::FakeOpenAI;
using testing::NodeProcess;
using testing::WireTask;

constexpr auto kWait = 20s;
constexpr char kSentinelKey[] = "sk-e2e-sentinel-7f3a9c";

std::string Chat(const std::string& text, JSON extra = JSON::object()) {
  JSON body = {{"messages", {{{"role", "user"}, {"content", text}}}}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return *base::MarshalJSON(body);
}

std::string Delta(const std::string& delta) {
  return "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n";
}

class OpenAINodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start();
    NodeProcess::Env env = {{"AUTH_TOKEN", "e2e-token"},
                            {"TASK_ENGINE_GRPC_ADDR", engine_.Address()},
                            {"OLLAMA_ENABLED", "false"},
                            {"CLIENT_NAME", "e2e openai node"},
                            {"PARALLEL_WORKERS", "4"},
                            {"PROVIDER_TOGETHER_BASE_URL", fake_.URL("/v1")},
                            {"PROVIDER_TOGETHER_API_KEY", kSentinelKey},
                            {"PROVIDER_TOGETHER_MODELS", "tg-model"},
                            {"VLLM_ENABLED", "true"},
                            {"VLLM_URL", fake_.URL()},
                            {"VLLM_MODELS", "qwen-v"}};
    auto started = NodeProcess::Start(VANTOR_NODE_BINARY, env);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    node_ = std::move(*started);
    ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kRegister, 1, kWait));
  }

  // The first result the node submitted for `id`.
  ::taskengine::SubmitResultRequest ResultOf(const std::string& id) {
    ::taskengine::SubmitResultRequest found;
    EXPECT_TRUE(engine_.WaitFor(
        [&](const std::vector<FakeEngine::Received>& messages) {
          for (const auto& m : messages) {
            if (m.message.has_submit_result() && m.message.submit_result().task_id() == id) {
              found = m.message.submit_result();
              return true;
            }
          }
          return false;
        },
        kWait))
        << "no result for " << id;
    return found;
  }
  JSON ResultData(const std::string& id) {
    auto r = ResultOf(id);
    EXPECT_FALSE(r.has_error_msg()) << r.error_msg();
    return base::ParseJSON(r.result_data()).value_or(JSON());
  }
  bool WaitForChunk(const std::string& id, const std::string& content) {
    return engine_.WaitFor(
        [&](const std::vector<FakeEngine::Received>& messages) {
          for (const auto& m : messages) {
            if (m.message.has_result_chunk() && m.message.result_chunk().task_id() == id &&
                m.message.result_chunk().content_chunk() == content) {
              return true;
            }
          }
          return false;
        },
        kWait);
  }

  FakeEngine engine_;
  FakeOpenAI fake_;
  std::unique_ptr<NodeProcess> node_;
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

}  // namespace
}  // namespace vantor::e2e
