// The real node binary against back-ends whose answers have no proper end: a
// streamed line that never ends, and event streams that stop before any
// answer. Each fails its task with an error that says why, and the node goes
// on serving.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>

#include "base/json.h"
#include "e2e/e2e.h"
#include "providers/common/exchange.h"
#include "support/fake_engine.h"
#include "support/fake_openai.h"
#include "support/fake_openrouter.h"
#include "support/loopback_server.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;

// An event whose first choice carries `delta`.
std::string DeltaEvent(const std::string& delta) {
  return "data: {\"choices\":[{\"delta\":" + delta + "}]}\n\n";
}

class BackendBoundsTest : public NodeFixture {
 protected:
  BackendBoundsTest() : NodeFixture({.startedBy = {ClientMessage::kRegister}, .wait = kFaultWait}) {
    // A vLLM server that answers a chat asking for "endless" with one event
    // line that never ends (written until the node hangs up), and any other
    // streamed chat with "ok".
    endless_.svr.Post("/v1/chat/completions",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        if (req.body.find("endless") == std::string::npos) {
                          res.set_content(DeltaEvent(R"({"content":"ok"})") + "data: [DONE]\n\n",
                                          "text/event-stream");
                          return;
                        }
                        res.set_chunked_content_provider(
                            "text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
                              if (stopping_) return false;
                              const std::string piece =
                                  offset == 0 ? std::string("data: ") : std::string(64 << 10, 'x');
                              return sink.write(piece.data(), piece.size());
                            });
                      });
    endless_.Start();
    env_ = {{"OLLAMA_ENABLED", "false"},
            {"PARALLEL_WORKERS", "2"},
            {"VLLM_URL", endless_.URL("")},
            {"VLLM_MODELS", "vm"},
            {"PROVIDER_TOGETHER_BASE_URL", provider_.URL("/v1")},
            {"PROVIDER_TOGETHER_API_KEY", "together-key"},
            {"PROVIDER_TOGETHER_MODELS", "tg-model"},
            {"OPENROUTER_API_KEY", "router-key"},
            {"OPENROUTER_BASE_URL", router_.BaseURL()}};
  }

  void SetUp() override {
    NodeFixture::SetUp();
    StartNode();
  }

  void TearDown() override {
    NodeFixture::TearDown();
    stopping_ = true;
  }

  std::atomic<bool> stopping_{false};
  testing::LoopbackServer endless_;
  testing::FakeOpenAI provider_;
  testing::FakeOpenRouter router_;
};

TEST_F(BackendBoundsTest, AnEndlessLineFailsItsTaskAndTheNodeServesOn) {
  Push("endless", {.model = "vm", .requestData = StreamedChat("endless")});
  EXPECT_EQ(ErrorOf("endless"),
            "provider chat streaming failed: failed to read response: stream line longer than " +
                std::to_string(providers::common::kMaxLineSize) + " bytes");

  Push("next", {.model = "vm", .requestData = StreamedChat("hello")});
  EXPECT_EQ(ResultData("next")["content"], "ok");
}

// A stream that ends without "[DONE]" before any answer (no text, no finish
// reason) is a failure: an empty success would hand the engine's user
// nothing and call it an answer.
TEST_F(BackendBoundsTest, AStreamThatEndsBeforeAnyAnswerFailsItsTask) {
  provider_.Events()->Send(DeltaEvent(R"({"role":"assistant"})"));
  provider_.Events()->Close();
  Push("provider", {.model = "tg-model", .requestData = StreamedChat("hi")});
  EXPECT_EQ(ErrorOf("provider"), "provider chat streaming failed: stream ended before any answer");

  router_.Script({200, ": OPENROUTER PROCESSING\n\n" + DeltaEvent(R"({"role":"assistant"})")});
  Push("router", {.model = "openai/gpt-4o", .requestData = StreamedChat("hi")});
  EXPECT_EQ(ErrorOf("router"), "openrouter chat streaming failed: stream ended before any answer");

  // A stream that gave some text before it ended is still an answer.
  router_.Script({200, DeltaEvent(R"({"content":"partial"})")});
  Push("partial", {.model = "openai/gpt-4o", .requestData = StreamedChat("hi")});
  EXPECT_EQ(ResultData("partial")["content"], "partial");
}

}  // namespace
}  // namespace vantor::e2e
