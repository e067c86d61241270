// The real node binary against a fake task engine and fake OpenRouter and
// Zelvo servers, all on 127.0.0.1: one streamed and one whole chat on each
// back-end, the provider status the engine receives, a rate-limited
// OpenRouter chat that must not hold the node, and the back-ends' keys kept
// out of every log line.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_openrouter.h"
#include "support/fake_zelvo.h"
#include "support/node_process.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using base::JSON;
using ::taskengine::ClientMessage;
using testing::FakeOpenRouter;
using testing::FakeZelvo;
using testing::WireTask;
using testing::ZelvoFrame;

constexpr char kRouterKey[] = "sk-or-e2e-sentinel-51c0";
constexpr char kZelvoKey[] = "zk-e2e-sentinel-9d2e";

std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

class RoutersNodeTest : public NodeFixture {
 protected:
  RoutersNodeTest() : NodeFixture({.startedBy = {ClientMessage::kRegister}}) {
    env_ = {{"OLLAMA_ENABLED", "false"},
            {"CLIENT_NAME", "e2e routers node"},
            {"PARALLEL_WORKERS", "4"},
            {"OPENROUTER_API_KEY", kRouterKey},
            {"OPENROUTER_BASE_URL", router_.BaseURL()},
            {"ZELVO_URL", zelvo_.URL("/chat")},
            {"ZELVO_API_KEY", kZelvoKey},
            {"ZELVO_MODELS", "zelvo-large,zelvo-small"},
            // Every line written: no key may be in any of them.
            {"LOG_LEVEL", "debug"}};
  }

  void SetUp() override {
    NodeFixture::SetUp();
    StartNode();
  }

  void ExpectNoKeyInTheLog() const {
    for (const auto& line : node_->Lines()) {
      EXPECT_EQ(line.find(kRouterKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kZelvoKey), std::string::npos) << line;
    }
  }

  // Pushes the chat `id`, which OpenRouter answers with `limit`, a 429: once
  // the node logs `waiting`, the engine cancels the task. The cancellation is
  // answered at once, and the node still shuts down cleanly.
  void ExpectARateLimitWaitToEndWithTheTask(const std::string& id, FakeOpenRouter::Reply limit,
                                            const std::string& waiting) {
    router_.Script(std::move(limit));
    auto task = WireTask(id, {"chat_completion", "openai/gpt-4o", Chat("hi"), ""});
    engine_.SetTaskView(task);
    engine_.PushTask(task);
    ASSERT_TRUE(node_->WaitForLine(waiting, kWait));

    task.set_status("failed");
    engine_.SetTaskView(task);
    EXPECT_EQ(ResultOf(id).error_msg(), "task was cancelled");

    ASSERT_TRUE(node_->Signal(SIGINT));
    EXPECT_EQ(node_->WaitExit(kWait), 0);
  }

  FakeOpenRouter router_;
  FakeZelvo zelvo_;
};

TEST_F(RoutersNodeTest, ChatsOnBothBackEndsAndTheKeysInNoLogLine) {
  router_.Script({200, R"({"model":"openai/gpt-4o","choices":[{"message":{"role":"assistant",)"
                       R"("content":"whole answer"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"});
  engine_.PushTask(WireTask("or-whole", {"chat_completion", "openai/gpt-4o", Chat("hi"), ""}));
  JSON whole = ResultData("or-whole");
  EXPECT_EQ(whole["content"], "whole answer");
  EXPECT_EQ(whole["usage"]["total_tokens"], 5.0);
  EXPECT_EQ(router_.Requests().at(0).auth, std::string("Bearer ") + kRouterKey);
  EXPECT_EQ(router_.Requests().at(0).path, "/api/v1/chat/completions");

  engine_.PushTask(WireTask(
      "or-stream", {"chat_completion", "openai/gpt-4o", Chat("hi", {{"stream", true}}), ""}));
  router_.Events()->Send(Data(R"({"choices":[{"delta":{"content":"Hel"}}]})"));
  ASSERT_TRUE(engine_.WaitForChunk("or-stream", "Hel", kWait));
  router_.Events()->Send(Data(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}],)"
                              R"("usage":{"prompt_tokens":2,"completion_tokens":2}})"));
  JSON streamed = ResultData("or-stream");
  EXPECT_EQ(streamed["content"], "Hello");
  EXPECT_EQ(streamed["total_tokens"], 4.0);

  zelvo_.Script({200, R"({"response":"zelvo says hi","source":"gpu-0","tokens_in":2,)"
                      R"("tokens_out":3})"});
  engine_.PushTask(WireTask("z-whole", {"chat_completion", "zelvo-large", Chat("hi"), ""}));
  JSON zw = ResultData("z-whole");
  EXPECT_EQ(zw["content"], "zelvo says hi");
  EXPECT_EQ(zw["source"], "gpu-0");
  EXPECT_EQ(zelvo_.Requests().at(0).path, "/chat");
  EXPECT_EQ(zelvo_.Requests().at(0).auth, std::string("Bearer ") + kZelvoKey);

  engine_.PushTask(
      WireTask("z-stream", {"chat_completion", "zelvo-small", Chat("hi", {{"stream", true}}), ""}));
  zelvo_.Events()->Send(ZelvoFrame(R"({"type":"think_token","think_token":"hm"})"));
  zelvo_.Events()->Send(ZelvoFrame(R"({"type":"token","token":"Z"})"));
  ASSERT_TRUE(engine_.WaitForChunk("z-stream", "<think>hm</think>Z", kWait));
  zelvo_.Events()->Send(ZelvoFrame(R"({"type":"done","meta":{"inputTokens":1,"outputTokens":1}})"));
  JSON zs = ResultData("z-stream");
  EXPECT_EQ(zs["content"], "Z");
  EXPECT_EQ(zs["thinking"], "hm");
  EXPECT_EQ(zelvo_.Requests().back().path, "/chat/stream");

  ExpectNoKeyInTheLog();
}

TEST_F(RoutersNodeTest, ProviderStatusNamesTheBackEnds) {
  ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kProviderStatusUpdate, 1, kWait));
  const auto update =
      engine_.MessagesOf(ClientMessage::kProviderStatusUpdate)[0].message.provider_status_update();
  EXPECT_EQ(update.client_name(), "e2e routers node");
  ASSERT_EQ(update.providers_size(), 2);
  const auto& router = update.providers(0);
  EXPECT_EQ(router.provider_type(), "openrouter");
  EXPECT_TRUE(router.available());
  EXPECT_EQ(router.available_models_size(), 0);
  const auto& zelvo = update.providers(1);
  EXPECT_EQ(zelvo.provider_type(), "zelvo");
  EXPECT_TRUE(zelvo.available());
  EXPECT_EQ(
      std::vector<std::string>(zelvo.available_models().begin(), zelvo.available_models().end()),
      (std::vector<std::string>{"zelvo-large", "zelvo-small"}));
  EXPECT_EQ(router.checked_at(), zelvo.checked_at());
  EXPECT_GT(router.checked_at(), 1700000000);
  EXPECT_TRUE(zelvo_.Requests().empty() && router_.Requests().empty())
      << "status comes from the configuration, no back-end is asked";
}

// A server that asks for a wait of an hour gets at most five minutes: the
// wait is held to the longest retry wait (the log line shows the wait
// chosen). The task's cancellation is then answered at once and the node
// still shuts down cleanly, without a second call.
TEST_F(RoutersNodeTest, RateLimitWaitEndsWithTheTaskAndTheNode) {
  ASSERT_NO_FATAL_FAILURE(ExpectARateLimitWaitToEndWithTheTask(
      "limited", {429, R"({"error":{"message":"slow down"}})", {{"Retry-After", "3600"}}},
      "OpenRouter rate limit (attempt 1/3) for task limited: slow down, retrying after 5m0s"));
  EXPECT_EQ(router_.Requests().size(), 1u);
  ExpectNoKeyInTheLog();
}

// A date far in the future (here the year 2300, past what the clock's
// nanoseconds hold) asks for the longest wait, as an hour does.
TEST_F(RoutersNodeTest, RateLimitDateBeyondTheClockIsTheLongestWait) {
  ExpectARateLimitWaitToEndWithTheTask(
      "far",
      {429,
       R"({"error":{"message":"come back later"}})",
       {{"Retry-After", "Thu, 01 Jan 2300 00:00:00 GMT"}}},
      "OpenRouter rate limit (attempt 1/3) for task far: come back later, retrying after 5m0s");
}

}  // namespace
}  // namespace vantor::e2e
