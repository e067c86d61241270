// Chat tasks on OpenRouter and Zelvo: the requests built from the task, the
// waits between rate-limited calls, the result objects, and the handlers
// against fake servers and a fake engine on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_engine.h"
#include "support/fake_openrouter.h"
#include "support/fake_zelvo.h"
#include "taskengineclient/persistent_client.h"
#include "worker/router_chat.h"
#include "worker/test_tasks.h"
#include "worker/worker.h"

namespace vantor::worker {
namespace {

using namespace std::chrono_literals;
using asyncworker::DispatchResult;
using base::JSON;
using ::taskengine::ClientMessage;
using taskengineclient::Task;
using testing::Data;
using testing::FakeEngine;
using testing::FakeOpenRouter;
using testing::FakeZelvo;
using testing::MakeTask;
using testing::ZelvoFrame;
namespace openrouter = providers::openrouter;
namespace zelvo = providers::zelvo;

// The extra keys are merged in last, so they add to the body and a "messages" key among them would
// replace the user message. For example, extra {"think": true} gives a body with both "messages"
// and "think".
JSON UserChat(const std::string& text, JSON extra = JSON::object()) {
  JSON body = {{"messages", JSON::array({{{"role", "user"}, {"content", text}}})}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

// ---- OpenRouter: request, waits, results ---------------------------------------------

TEST(OpenRouterRequestTest, FromTheRequestData) {
  // Well-formed and malformed values are mixed on purpose. The bare string among the messages is
  // dropped because it is not an object, which leaves two messages out of three, and the number 2
  // in "modalities" is dropped the same way.
  const Task task = MakeTask("openai/gpt-4o", {{"messages",
                                                {{{"role", "user"}, {"content", "hi"}},
                                                 "skipped",
                                                 {{"role", 1}, {"content", {{{"type", "text"}}}}}}},
                                               {"stream", true},
                                               {"temperature", 0.3},
                                               {"modalities", {"image", 2, "text"}},
                                               {"reasoning", {{"enabled", true}}}});
  // The messages are built in a separate step and passed in, so the request takes them as given
  // while the remaining fields are read from the task's own data.
  const openrouter::ChatRequest r =
      configureOpenRouterRequest(task, buildOpenRouterMessages(task.RequestData->at("messages")));
  EXPECT_EQ(r.Model, "openai/gpt-4o");
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0], (openrouter::ChatMessage{.Role = "user", .Content = "hi"}));
  // The third entry is an object and so keeps its place, but its role is a number and its content
  // is a list of parts. Neither is a string, so both fields stay at their defaults instead of
  // failing the request.
  EXPECT_EQ(r.Messages[1], openrouter::ChatMessage{});
  EXPECT_TRUE(r.Stream);
  EXPECT_EQ(r.Temperature, 0.3);
  EXPECT_EQ(r.Modalities, (std::vector<std::string>{"image", "text"}));
  EXPECT_EQ(r.Reasoning, openrouter::ReasoningConfig{true});
  EXPECT_TRUE(openRouterImageGeneration(task));

  // Reasoning is switched on by an object whose "enabled" is the boolean true. A false, the string
  // "yes" and a bare true in place of the object must leave the optional empty, not holding a
  // false config. The messages play no part here, hence the empty list.
  for (const JSON& reasoning : {JSON{{"enabled", false}}, JSON{{"enabled", "yes"}}, JSON(true)}) {
    const Task off = MakeTask("a/b", UserChat("x", {{"reasoning", reasoning}}));
    EXPECT_FALSE(configureOpenRouterRequest(off, {}).Reasoning.has_value()) << reasoning.dump();
  }
  // The modalities must be a list: the plain string "image" does not make the task an image task,
  // although the word matches.
  EXPECT_FALSE(
      openRouterImageGeneration(MakeTask("a/b", UserChat("x", {{"modalities", "image"}}))));
}

// The attempt number starts at 0. From attempt 1 on, the server's delay is raised to at least
// 2^attempt backoff units, and the outcome is then held between zero and the longest wait. With
// the default timings attempt 1 and a delay of 1 s give max(1, 2 x 2) = 4 s, while attempt 0 keeps
// its 1 s.
TEST(OpenRouterRequestTest, RetryWaits) {
  const OpenRouterRetryTimings timings;
  struct Case {
    int attempt;
    base::Duration retryAfter, want;
  };
  const std::vector<Case> cases = {
      {0, 1s, 1s},       // the server's delay, unchanged
      {1, 1s, 4s},       // raised to 2^1 x 2 s
      {0, 60s, 60s},     // the default delay
      {1, 600s, 300s},   // held to the longest wait
      {0, 3600s, 300s},  // the first wait too
      {0, -5s, 0s},      // a delay in the past is no wait
  };
  for (const auto& c : cases) {
    // The inputs are streamed into the message because a failed comparison would otherwise not
    // tell which row of the table it came from.
    EXPECT_EQ(openRouterRetryWait(c.attempt, c.retryAfter, timings), c.want)
        << c.attempt << " " << base::FormatDuration(c.retryAfter);
  }
}

TEST(OpenRouterResultTest, TextImagesAndUsage) {
  // Builds a one-choice answer. Usage defaults to zero counts, and a missing image is nullopt
  // rather than an empty string, so the two cases stay distinct in the result.
  const auto answer = [](std::string content, std::optional<std::string> image,
                         openrouter::Usage usage = {}) {
    return openrouter::ChatResponse{.Choices = {{.Message = {.Role = "assistant",
                                                             .Content = std::move(content),
                                                             .ImageURL = std::move(image)},
                                                 .FinishReason = "stop"}},
                                    .Usage = usage};
  };
  // An image answer whose content the client filled from the image URL.
  JSON got =
      *openRouterChatResult(answer("data:image/png;base64,AA", "data:image/png;base64,AA"), true);
  // The whole object is compared, so a key that is added to the result later fails here as well as
  // one that is lost. Usage is present even though the answer carried no counts.
  EXPECT_EQ(got,
            JSON::parse(R"({"choices":[{"index":0,"finish_reason":"stop","message":)"
                        R"({"role":"assistant","content":"data:image/png;base64,AA",)"
                        R"("image_url":"data:image/png;base64,AA"}}],)"
                        R"("content":"data:image/png;base64,AA",)"
                        R"("output":"data:image/png;base64,AA",)"
                        R"("image_url":"data:image/png;base64,AA",)"
                        R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"));
  // Text and an image: the text is the answer, the image stays in the message.
  got = *openRouterChatResult(answer("a cat", "https://i/c.png", {2, 3, 5}), true);
  EXPECT_EQ(got["content"], "a cat");
  EXPECT_EQ(got["output"], "a cat");
  // For an image task the top-level "image_url" repeats the answer text. A reader who needs the
  // image's own address has to take it from the message inside "choices", as the next check does.
  EXPECT_EQ(got["image_url"], "a cat");
  EXPECT_EQ(got["choices"][0]["message"]["image_url"], "https://i/c.png");
  EXPECT_EQ(got["usage"]["total_tokens"], 5);
  // Empty content and an image URL the client left aside.
  got = *openRouterChatResult(answer("", "https://i/d.png"), true);
  // With no text to show, the message's image URL becomes the answer, so an image task does not
  // end with empty content.
  EXPECT_EQ(got["content"], "https://i/d.png");
  // Not an image task: no "output", no top-level "image_url"; counts below 1
  // total are all zero.
  got = *openRouterChatResult(answer("plain", std::nullopt, {4, 2, 0}), false);
  EXPECT_FALSE(got.contains("output") || got.contains("image_url"));
  EXPECT_EQ(got["usage"]["prompt_tokens"], 0);
  // An answer without choices gives no result at all, so a caller must test the optional before
  // reading it. The calls above dereference it directly because their answers hold one choice.
  EXPECT_FALSE(openRouterChatResult({}, false).has_value());

  // The streamed object is flat: the counts sit at the top level instead of under "usage", and
  // there is no "choices" list. The text is passed in separately, since it was gathered over the
  // stream, while the counts come from the last snapshot.
  EXPECT_EQ(openRouterStreamResult("img", answer("img", std::nullopt, {1, 2, 3}), true),
            JSON::parse(R"({"content":"img","output":"img","prompt_tokens":1,)"
                        R"("completion_tokens":2,"total_tokens":3,"image_url":"img"})"));
}

// ---- Zelvo: request and results -----------------------------------------------------

TEST(ZelvoRequestTest, FromTheRequestData) {
  // Covers the lenient reading of odd values: the 7 among the messages is dropped, 256.9 tokens
  // are cut to 256 and not rounded up, a top_p that is a string counts as 0, and the string "off"
  // turns thinking off.
  auto r = buildZelvoChatRequest(
      MakeTask("zelvo/large", {{"messages",
                                {{{"role", "system"}, {"content", "s"}},
                                 7,
                                 {{"role", "user"}, {"content", {{{"type", "text"}}}}}}},
                               {"max_tokens", 256.9},
                               {"temperature", 0.2},
                               {"top_p", "high"},
                               {"session_id", "sess"},
                               {"think", "off"},
                               {"stream", true}}));
  // An assert, not an expect: the lines below dereference the request, which is not there when
  // building it failed.
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Model, "zelvo/large");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[1].Content, "");  // parts reach Zelvo as no text
  EXPECT_EQ(r->MaxTokens, 256);
  EXPECT_EQ(r->Temperature, 0.2);
  EXPECT_EQ(r->TopP, 0);
  EXPECT_EQ(r->SessionID, "sess");
  EXPECT_EQ(r->EnableThinking, false);
  EXPECT_TRUE(r->Stream);
  // Without a "think" key the optional stays empty. That keeps "not asked for" apart from an
  // explicit off, which is false in the request above.
  EXPECT_EQ(buildZelvoChatRequest(MakeTask("z", UserChat("x")))->EnableThinking, std::nullopt);

  // A missing list and a value that is not a list share one message. A list in which no entry is
  // an object gets the other, because the request would then have nothing to say.
  const std::vector<std::pair<JSON, std::string>> bad = {
      {JSON::object(), "invalid messages in request data"},
      {{{"messages", "hi"}}, "invalid messages in request data"},
      {{{"messages", {1, "two"}}}, "no valid messages to send to Zelvo"},
  };
  for (const auto& [data, want] : bad) {
    auto got = buildZelvoChatRequest(MakeTask("z", data));
    // A request that was built by mistake shows up as "<built>" in the failure text, so the error
    // is read only when there is one.
    EXPECT_EQ(got ? "<built>" : got.error().Message(), want);
  }
}

TEST(ZelvoResultTest, OneAnswerAndTheStreamedObject) {
  // The role is left empty and no finish reason is given, yet the result must say "assistant" and
  // "stop". The counts 3 and 2 appear twice in it, under "usage" and again as prompt_eval_count
  // and eval_count.
  zelvo::ChatResponse answer{.Choices = {{.Message = {"", "hi"}}},
                             .Usage = {3, 2, 5},
                             .Thinking = "hm",
                             .Source = "gpu-1"};
  EXPECT_EQ(
      zelvoChatResult(answer),
      JSON::parse(R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":)"
                  R"("assistant","content":"hi","reasoning_content":"hm"}}],"content":"hi",)"
                  R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5},)"
                  R"("prompt_eval_count":3,"eval_count":2,"source":"gpu-1","thinking":"hm"})"));
  // Empty thinking removes both keys, the top-level one and the message's "reasoning_content",
  // rather than leaving empty strings behind.
  answer.Thinking.clear();
  JSON plain = zelvoChatResult(answer);
  EXPECT_FALSE(plain.contains("thinking"));
  EXPECT_FALSE(plain["choices"][0]["message"].contains("reasoning_content"));

  // The second argument is the thinking gathered from the stream. Here it is empty, so the text
  // "late" from the last answer is used in its place.
  const zelvo::ChatResponse last{.Usage = {1, 2, 3}, .Thinking = "late", .Source = "zelvo"};
  EXPECT_EQ(
      zelvoResultData("ab", "", last),
      JSON::parse(R"({"content":"ab","output":"ab","prompt_tokens":1,"completion_tokens":2,)"
                  R"("total_tokens":3,"source":"zelvo","thinking":"late","choices":[{"index":)"
                  R"(0,"finish_reason":"stop","message":{"role":"assistant","content":"ab",)"
                  R"("reasoning_content":"late"}}]})"));
  // In the streamed object "choices" exists to carry the reasoning, so it goes away together with
  // "thinking" when there is none.
  const JSON noThinking = zelvoResultData("ab", "", {.Source = "zelvo"});
  EXPECT_FALSE(noThinking.contains("thinking") || noThinking.contains("choices"));
}

// ---- the handlers ---------------------------------------------------------------------

class RouterHandlerTest : public ::testing::Test {
 protected:
  // Waits are cut to milliseconds to keep the retry tests fast: the second wait becomes 2^1 x 2 ms
  // = 4 ms, a value the log check below depends on.
  void SetUp() override { MakeWorker({.backoffUnit = 2ms, .maxWait = 300ms}); }

  // May be called again within a test to replace the worker with one that has other waits. The
  // fake servers stay the same, so their scripts and recorded requests carry over to the new
  // worker.
  void MakeWorker(OpenRouterRetryTimings retry) {
    config::Config cfg;
    // Ollama is switched off, which leaves the two back-ends that the fakes in this fixture stand
    // for.
    cfg.Ollama.Enabled = false;
    cfg.Client.Name = "n";
    cfg.OpenRouter.APIKey = "sk-or-handler";
    cfg.OpenRouter.BaseURL = router.BaseURL();
    cfg.OpenRouter.Timeout = 5s;
    cfg.Zelvo.Enabled = true;
    cfg.Zelvo.URL = zelvoServer.URL();
    // The Zelvo tests name this same model in their tasks. A change here has to be made there too.
    cfg.Zelvo.Models = {"zelvo-large"};
    WorkerOptions opts;
    opts.openRouterRetry = retry;
    opts.streamTimings.completionSubmitPause = 1ms;
    worker = std::make_unique<Worker>(cfg, opts);
  }

  // Goes through the worker's dispatch instead of calling a handler directly, so the choice of
  // back-end by model is exercised as well. It blocks until the task has ended.
  DispatchResult Run(const Task& task, base::ContextPtr ctx = base::Context::Background()) {
    return worker->DispatchTask(ctx, task);
  }

  // Members are destroyed in reverse order: the worker goes first, before the fake servers it
  // calls, and the log capture goes last, so it outlives them all.
  base::LogCapture logs;
  FakeOpenRouter router;
  FakeZelvo zelvoServer;
  std::unique_ptr<Worker> worker;
};

TEST_F(RouterHandlerTest, OpenRouterRetriesRateLimitsOnly) {
  const std::string ok =
      R"({"model":"a/b","choices":[{"message":{"role":"assistant","content":"done"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
      R"("total_tokens":2}})";
  // Scripted answers are used up in order, one for a call: two refusals and then the answer make
  // three requests.
  router.Script({429, "slow", {{"Retry-After", "0"}}});
  router.Script({429, "slow", {{"Retry-After", "0"}}});
  router.Script({200, ok});
  auto got = Run(MakeTask("a/b", UserChat("hi")));
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(got.result->at("content"), "done");
  EXPECT_EQ(got.generatedTokens, 1);
  EXPECT_EQ(router.Requests().size(), 3u);
  EXPECT_TRUE(
      logs.Contains("OpenRouter rate limit (attempt 1/3) for task t1: slow, retrying after 0s"));
  // The second wait is raised to 2^1 backoff units.
  EXPECT_TRUE(
      logs.Contains("OpenRouter rate limit (attempt 2/3) for task t1: slow, retrying after 4ms"));

  // Three refusals use up the attempts, so the "3 retries" in the error equals the number of
  // calls. The request count runs on through the whole test: 3 + 3 = 6. The JSON error body is
  // reduced to its message, while the plain "slow" above was quoted as it came.
  for (int i = 0; i < 3; ++i)
    router.Script({429, R"({"error":{"message":"quota"}})", {{"Retry-After", "0"}}});
  got = Run(MakeTask("a/b", UserChat("hi")));
  EXPECT_EQ(got.errorMessage.value_or(""),
            "openrouter chat failed after 3 retries: rate limit exceeded: quota (retry after 0s)");
  EXPECT_EQ(router.Requests().size(), 6u);

  // Any script left over would show in the count: a 500 ends the task after one call, which takes
  // the total from 6 to 7.
  router.Script({500, R"({"error":{"message":"boom"}})"});
  got = Run(MakeTask("a/b", UserChat("hi")));
  EXPECT_EQ(got.errorMessage.value_or(""),
            "openrouter chat failed: chat failed with status 500: boom");
  EXPECT_EQ(router.Requests().size(), 7u);
  EXPECT_EQ(router.Requests().back().auth, "Bearer sk-or-handler");

  // Unusable messages are refused before a request goes out, so the count stays at 7.
  EXPECT_EQ(Run(MakeTask("a/b", {{"messages", "hi"}})).errorMessage.value_or(""),
            "invalid messages in request data");
  EXPECT_EQ(router.Requests().size(), 7u);
}

TEST_F(RouterHandlerTest, OpenRouterWaitEndsWithTheTask) {
  // Production waits: the server asks for an hour, the wait is held to five
  // minutes, and the task's cancellation ends it at once.
  MakeWorker({});
  router.Script({429, "later", {{"Retry-After", "3600"}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The call would block for the whole wait, so it runs on its own thread, with its own copy of
  // the context pointer.
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return Run(MakeTask("a/b", UserChat("hi")), c); });
  // Cancelling before this line is logged could end the task ahead of the wait, and the test would
  // then not exercise the wait at all. The 3600 s asked for appear here as 5m0s.
  ASSERT_TRUE(logs.WaitFor("retrying after 5m0s", 5s));
  cancel();
  // The time limit turns an ignored cancellation into a failure message. The future comes from
  // std::async, so its destructor still blocks until the task ends.
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the wait ignored the cancellation";
  EXPECT_EQ(run.get().errorMessage.value_or(""), "openrouter chat failed: context canceled");
  EXPECT_EQ(router.Requests().size(), 1u) << "no call after the cancellation";
}

TEST_F(RouterHandlerTest, ZelvoOneAnswer) {
  // The fake answers with Zelvo's own field names. tokens_in becomes prompt_eval_count 4, and
  // tokens_out becomes the 2 generated tokens.
  zelvoServer.Script(
      {200, R"({"response":"hey","think":"t","source":"gpu","tokens_in":4,"tokens_out":2})"});
  auto got = Run(MakeTask("zelvo-large", UserChat("hi", {{"max_tokens", 10}, {"think", true}})));
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(got.result->at("content"), "hey");
  EXPECT_EQ(got.result->at("thinking"), "t");
  EXPECT_EQ(got.result->at("prompt_eval_count"), 4);
  EXPECT_EQ(got.generatedTokens, 2);
  // Both sides are parsed, so the order of keys does not matter, but an extra key would fail. The
  // single user message goes out as a bare prompt, and max_tokens and think are renamed on the
  // way.
  EXPECT_EQ(JSON::parse(zelvoServer.Requests().back().body),
            JSON::parse(R"({"prompt":"hi","max_new_tokens":10,"enable_thinking":true})"));
  EXPECT_TRUE(logs.Contains("Zelvo response - Model: zelvo-large, Source: gpu, Content length: 3"));

  zelvoServer.Script({500, "down"});
  EXPECT_EQ(Run(MakeTask("zelvo-large", UserChat("hi"))).errorMessage.value_or(""),
            "zelvo chat failed: zelvo chat failed with status 500: down");
}

// Streamed chats against a real persistent engine client on the fake engine.
class RouterStreamingTest : public RouterHandlerTest {
 protected:
  // The order matters: the base makes the worker, the engine must be listening before the client
  // starts, and the worker is given the client once it has started.
  void SetUp() override {
    RouterHandlerTest::SetUp();
    engine.Start();
    taskengineclient::PersistentClientTimings t;
    t.connectWait = 2s;
    t.chunkDonePause = 20ms;
    auto made = taskengineclient::NewPersistentGRPCClient(engine.Address(), "token",
                                                          {taskengineclient::WithTimings(t)});
    ASSERT_TRUE(made.has_value());
    client = *made;
    ASSERT_TRUE(client->Start().has_value());
    worker->SetEngineClient(client);
  }
  void TearDown() override {
    router.Events()->Close();
    zelvoServer.Events()->Close();
    // The teardown also runs after a setup that stopped at a failed assert, when there may be no
    // client yet.
    if (client) client->Close();
  }

  // Sets "stream" last, so it wins over a value in extra. The lambda copies its arguments because
  // it runs on after this function has returned.
  std::future<DispatchResult> Start(const std::string& model, JSON extra = JSON::object()) {
    extra["stream"] = true;
    return std::async(std::launch::async,
                      [this, model, extra] { return Run(MakeTask(model, UserChat("hi", extra))); });
  }
  // Returns the texts of all tasks together and leaves out the done message. That is enough here,
  // since a test reads them after a single streamed task.
  std::vector<std::string> Chunks() const {
    std::vector<std::string> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kResultChunk)) {
      if (!m.message.result_chunk().done()) out.push_back(m.message.result_chunk().content_chunk());
    }
    return out;
  }
  std::vector<JSON> Submitted() const {
    std::vector<JSON> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kSubmitResult)) {
      out.push_back(JSON::parse(m.message.submit_result().result_data()));
    }
    return out;
  }

  FakeEngine engine;
  std::shared_ptr<taskengineclient::PersistentGRPCClient> client;
};

TEST_F(RouterStreamingTest, OpenRouterChunksThenTheResultAtTheFinishReason) {
  auto run = Start("a/b", {{"modalities", {"image", "text"}}});
  auto events = router.Events();
  // A line that starts with a colon is a comment in an event stream. It must produce no chunk, so
  // the first text at the engine is "ab".
  events->Send(": OPENROUTER PROCESSING\n\n");
  events->Send(Data(R"({"choices":[{"delta":{"content":"ab"}}]})"));
  // Waiting here proves that the first text is relayed while the answer is still open, and it
  // fixes which chunks the engine sees before the next event goes out.
  ASSERT_TRUE(engine.WaitForChunk("t1", "ab", 10s));
  events->Send(Data(R"({"choices":[{"delta":{"content":"cd"},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":5,"completion_tokens":2}})"));
  // No [DONE] marker has been sent and the event stream is still open, so the finish reason alone
  // must end the run.
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  // The handler returns an empty object because the real result has already gone to the engine as
  // a separate message. The token count is still reported to the caller.
  EXPECT_EQ(*got.result, JSON::object());
  EXPECT_EQ(got.generatedTokens, 2);
  // The engine reads the stream on its own threads: wait for the done chunk and the result.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kResultChunk, 4, 10s));
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, 10s));
  // Each chunk holds the whole text so far, and the full text is sent once more at the end. Three
  // texts and the done message make the four awaited above.
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"ab", "abcd", "abcd"}));
  ASSERT_EQ(Submitted().size(), 1u);
  // The event had no total, so it is the sum 5 + 2 = 7. The image key is there because the task
  // asked for images and the stream reached a finish reason.
  EXPECT_EQ(Submitted()[0],
            JSON::parse(R"({"content":"abcd","output":"abcd","prompt_tokens":5,)"
                        R"("completion_tokens":2,"total_tokens":7,"image_url":"abcd"})"));
}

TEST_F(RouterStreamingTest, OpenRouterStreamEndingWithoutFinishReasonOrFailing) {
  auto run = Start("a/b", {{"modalities", {"image"}}});
  auto events = router.Events();
  events->Send(Data(R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1,)"
                    R"("completion_tokens":1}})"));
  events->Send("data: [DONE]\n\n");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(run.get().errorMessage);
  // The end of the snapshots: counts of the last one, no image.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, 10s));
  ASSERT_EQ(Submitted().size(), 1u);
  EXPECT_EQ(Submitted()[0], JSON::parse(R"({"content":"x","output":"x","prompt_tokens":1,)"
                                        R"("completion_tokens":1,"total_tokens":2})"));

  // The server's delay is quoted in the error instead of being waited out. Two requests in total
  // means one for each of the two runs.
  router.Script({429, "slow", {{"Retry-After", "1"}}});
  auto failed = Start("a/b").get();
  EXPECT_EQ(
      failed.errorMessage.value_or(""),
      "openrouter chat streaming failed: rate limit exceeded (status 429): slow (retry after 1s)");
  EXPECT_EQ(router.Requests().size(), 2u) << "the streamed call is not retried";
}

TEST_F(RouterStreamingTest, ZelvoThinkingInTagsAndTheLastChunkTwice) {
  auto run = Start("zelvo-large");
  auto events = zelvoServer.Events();
  events->Send(ZelvoFrame(R"({"type":"think_token","think_token":"hm"})"));
  events->Send(ZelvoFrame(R"({"type":"token","token":"A"})"));
  // Thinking by itself sends no chunk on this path: the first one arrives with the first token and
  // already has the thinking in front of it, in closed tags.
  ASSERT_TRUE(engine.WaitForChunk("t1", "<think>hm</think>A", 10s));
  events->Send(ZelvoFrame(R"({"type":"token","token":"B"})"));
  events->Send(ZelvoFrame(R"({"type":"done","meta":{"inputTokens":3,"outputTokens":2}})"));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage) << *got.errorMessage;
  EXPECT_EQ(*got.result, JSON::object());
  EXPECT_EQ(got.generatedTokens, 2);
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kResultChunk, 5, 10s));
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, 10s));
  // "AB" comes once for the token B and twice more as the stream ends. Four texts and the done
  // message make the five awaited above.
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"<think>hm</think>A", "<think>hm</think>AB",
                                                "<think>hm</think>AB", "<think>hm</think>AB"}));
  ASSERT_EQ(Submitted().size(), 1u);
  const JSON result = Submitted()[0];
  // The tags belong to the chunks only. In the submitted result the answer and the thinking are
  // separate fields, and the total is 3 + 2 = 5.
  EXPECT_EQ(result["content"], "AB");
  EXPECT_EQ(result["thinking"], "hm");
  EXPECT_EQ(result["total_tokens"], 5);
  EXPECT_EQ(result["choices"][0]["message"]["reasoning_content"], "hm");
}

TEST_F(RouterStreamingTest, ZelvoStreamWithoutOutputOrWithAnError) {
  zelvoServer.Events()->Send("data: [DONE]\n");
  auto empty = Start("zelvo-large").get();
  ASSERT_FALSE(empty.errorMessage) << *empty.errorMessage;
  EXPECT_EQ(*empty.result, JSON::object());
  EXPECT_TRUE(Submitted().empty()) << "nothing to submit";

  // The HTTP status is 200 and the failure is inside the stream, so the error event itself has to
  // fail the task.
  zelvoServer.Script({200, ZelvoFrame(R"({"type":"error","error":"gpu fell over"})")});
  auto failed = Start("zelvo-large").get();
  EXPECT_EQ(failed.errorMessage.value_or(""), "zelvo streaming failed: gpu fell over");
  EXPECT_TRUE(Submitted().empty());
}

}  // namespace
}  // namespace vantor::worker
