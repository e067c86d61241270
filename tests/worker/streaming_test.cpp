/*
 * Runs the streamed Ollama chat and completion relays from end to end, with real clients between a
 * fake Ollama and a fake engine. A test prepares the fake's answer, runs a relay on its own thread
 * or another, and then waits for the done message before it reads what the engine received,
 * because messages arrive there asynchronously. Chunks carry the whole text so far, not the new
 * piece. A chat hands its result back to the caller, while a completion submits it to the engine
 * and returns an empty object. Broken, cancelled and unfinished streams must still end promptly
 * and leave no reader thread.
 */
#include "worker/streaming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/process_info.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::worker {
namespace {

using namespace std::chrono_literals;
using asyncworker::DispatchResult;
using base::JSON;
namespace ollama = providers::ollama;
using providers::ollama::CompletionRequest;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::FakeOllama;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // upper bound for things that happen promptly
// The one model the fixture adds to the fake. The failure tests ask for "nope" and rely on it
// being unknown.
constexpr const char* kModel = "llama3";

// Provider threads now alive (the streaming code names its threads).
int StreamThreadsAlive() {
  // Depends on the exact thread name: if the streaming code renamed its thread, the count would be
  // 0 and the checks for leftover threads would pass without testing anything. The cancellation
  // test also expects a 1 while the stream is open, which would expose that.
  int n = 0;
  for (const auto& name : testing::ThreadNames()) n += name == "ollama-reader";
  return n;
}

// One answer line of a streamed chat.
std::string ChatLine(const std::string& content, const std::string& thinking = "",
                     bool done = false, int64_t prompt = 0, int64_t eval = 0) {
  // Empty thinking and zero counts are left out of the line instead of being written as "" or 0,
  // so the tests also cover answers that lack those keys. The newline matters, as the answer is
  // one JSON object to a line.
  nlohmann::ordered_json message{{"role", "assistant"}, {"content", content}};
  if (!thinking.empty()) message["thinking"] = thinking;
  nlohmann::ordered_json line{{"model", kModel}, {"message", message}, {"done", done}};
  if (prompt != 0) line["prompt_eval_count"] = prompt;
  if (eval != 0) line["eval_count"] = eval;
  return line.dump() + "\n";
}

// The completion form of the line: the text sits at the top level under "response", not inside a
// message. Zero counts are left out here too.
std::string GenerateLine(const std::string& response, bool done = false, int64_t prompt = 0,
                         int64_t eval = 0) {
  nlohmann::ordered_json line{{"model", kModel}, {"response", response}, {"done", done}};
  if (prompt != 0) line["prompt_eval_count"] = prompt;
  if (eval != 0) line["eval_count"] = eval;
  return line.dump() + "\n";
}

// The backslashes are part of the raw strings, so the body holds escaped quotes around the model
// name. The expected errors quote this body whole, which means that any change in its wording
// breaks them.
std::string NotFoundBody(const std::string& model) {
  return R"({"error":"model \")" + model + R"(\" not found, try pulling it first"})";
}

// The streamed relays against a real persistent engine client on the fake
// engine and a real Ollama client on the fake Ollama.
class OllamaStreamingTest : public ::testing::Test {
 protected:
  // The engine has to be listening before the client starts. The short waits must be in place
  // before a relay is started, so a test that needs longer ones changes the timings first.
  void SetUp() override {
    engine.Start();
    taskengineclient::PersistentClientTimings t;
    t.connectWait = 2s;
    t.sendRetryPause = 20ms;
    t.chunkDonePause = 20ms;
    t.reconnectFirstWait = 20ms;
    auto made = taskengineclient::NewPersistentGRPCClient(engine.Address(), "token",
                                                          {taskengineclient::WithTimings(t)});
    ASSERT_TRUE(made.has_value());
    client = *made;
    ASSERT_TRUE(client->Start().has_value());
    fake.AddModel(kModel);
    // Limits how long the handler waits for the relay's final result. It is short so that a lost
    // result fails quickly; two tests raise it for their own purposes.
    timings.finalResultWait = 300ms;
    timings.completionSubmitPause = 20ms;
    timings.completionClosePause = 20ms;
  }

  // Opens the gate and lifts the stall first, so that no answer in the fake is still held back
  // when the members are destroyed. The client may be null if the setup stopped early.
  void TearDown() override {
    fake.GateLines(false);
    fake.Unstall();
    if (client) client->Close();
  }

  // Static because it serves as a default argument below, where a non-static member function could
  // not be called.
  static ollama::ChatRequest Chat(const std::string& model = kModel) {
    return ollama::ChatRequest{.Model = model, .Messages = {{"user", "hi"}}, .Stream = true};
  }
  static CompletionRequest Completion(const std::string& model = kModel) {
    return CompletionRequest{.Model = model, .Prompt = "hi", .Stream = true};
  }

  // Calls the relay directly, without a worker, and blocks until it returns. It suits answers that
  // need no steering from the test while they run.
  DispatchResult RunChat(const std::string& taskID, ollama::ChatRequest req = Chat(),
                         base::ContextPtr ctx = base::Context::Background()) {
    return StreamOllamaChat(ctx, taskID, *client, ollama, std::move(req), timings);
  }
  // For tests that act while the relay runs. The lambda holds copies of the arguments, but it uses
  // the fixture through this, so the future must be finished before the fixture goes away.
  std::future<DispatchResult> StartChat(const std::string& taskID, ollama::ChatRequest req = Chat(),
                                        base::ContextPtr ctx = base::Context::Background()) {
    return std::async(std::launch::async, [=, this] { return RunChat(taskID, req, ctx); });
  }
  DispatchResult RunCompletion(const std::string& taskID, CompletionRequest req = Completion(),
                               base::ContextPtr ctx = base::Context::Background()) {
    return StreamOllamaCompletion(ctx, taskID, *client, ollama, std::move(req), timings);
  }
  std::future<DispatchResult> StartCompletion(const std::string& taskID,
                                              CompletionRequest req = Completion(),
                                              base::ContextPtr ctx = base::Context::Background()) {
    return std::async(std::launch::async, [=, this] { return RunCompletion(taskID, req, ctx); });
  }

  // The result_chunk messages of a task, in order of arrival.
  std::vector<::taskengine::TaskResultChunk> ChunkMessages(const std::string& taskID) const {
    // Filters by task because a table test sends several tasks through one engine, and the
    // messages of earlier ones stay recorded.
    std::vector<::taskengine::TaskResultChunk> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kResultChunk)) {
      if (m.message.result_chunk().task_id() == taskID) out.push_back(m.message.result_chunk());
    }
    return out;
  }
  // The texts of the chunks sent for a task (the done message left out).
  std::vector<std::string> Chunks(const std::string& taskID) const {
    std::vector<std::string> out;
    for (const auto& c : ChunkMessages(taskID)) {
      if (!c.done()) out.push_back(c.content_chunk());
    }
    return out;
  }
  bool WaitForChunks(const std::string& taskID, size_t n) const {
    // Counts text chunks and skips the done message, so a stream that ends early cannot satisfy
    // the wait. It succeeds at n or more and returns false once kWait has passed.
    return engine.WaitFor(
        [&](const std::vector<FakeEngine::Received>& all) {
          size_t count = 0;
          for (const auto& m : all) {
            count += m.message.has_result_chunk() && m.message.result_chunk().task_id() == taskID &&
                     !m.message.result_chunk().done();
          }
          return count >= n;
        },
        kWait);
  }
  // Waits for the message that ends the task's chunks.
  bool WaitForEndOfStream(const std::string& taskID) const {
    return engine.WaitForDone(taskID, kWait);
  }
  // Takes what has arrived so far and does not wait. Call it after the end of the stream: a
  // completion's result is sent before the done message, so by then it is there if it was sent at
  // all.
  std::vector<::taskengine::SubmitResultRequest> Submits(const std::string& taskID) const {
    std::vector<::taskengine::SubmitResultRequest> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kSubmitResult)) {
      if (m.message.submit_result().task_id() == taskID) out.push_back(m.message.submit_result());
    }
    return out;
  }

  base::LogCapture logs;
  FakeEngine engine;
  FakeOllama fake;
  // Initialized from the fake's address, so it has to stay declared after the fake.
  providers::ollama::Client ollama{fake.BaseURL(), "", 0s};
  std::shared_ptr<taskengineclient::PersistentGRPCClient> client;
  StreamTimings timings;
};

// ---- chat ---------------------------------------------------------------------

TEST_F(OllamaStreamingTest, ChatChunksReachTheEngineWhileTheModelGenerates) {
  // The three texts plus the closing line with the counts make four lines, and the gate holds them
  // back until the test lets them through.
  fake.SetReply(kModel,
                {.Content = {"Hel", "lo", " world"}, .PromptEvalCount = 7, .EvalCount = 20});
  fake.GateLines(true);
  auto run = StartChat("c1");

  // Each chunk is at the engine before the model has written its next line.
  ASSERT_TRUE(WaitForChunks("c1", 1));
  // One line written and one chunk at the engine: the relay cannot have waited for more of the
  // answer before sending.
  EXPECT_EQ(fake.LinesWritten(), 1u);
  fake.Advance();
  ASSERT_TRUE(WaitForChunks("c1", 2));
  EXPECT_EQ(fake.LinesWritten(), 2u);
  // More steps than there are lines left, so the rest of the answer runs through without further
  // stops.
  fake.Advance(10);

  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage.has_value()) << *got.errorMessage;
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(*got.result, (JSON{{"content", "Hello world"},
                               {"output", "Hello world"},
                               {"prompt_eval_count", 7},
                               {"eval_count", 20}}));
  // The JSON library treats 20 and 20.0 as equal, so the comparison above would accept a
  // floating-point count. The type needs its own check.
  EXPECT_TRUE(got.result->at("eval_count").is_number_integer());

  // Every chunk is the whole text so far; the whole text once more, then the end.
  ASSERT_TRUE(WaitForEndOfStream("c1"));
  EXPECT_EQ(Chunks("c1"), (std::vector<std::string>{"Hel", "Hello", "Hello world", "Hello world"}));
  EXPECT_TRUE(ChunkMessages("c1").back().done());
  EXPECT_TRUE(Submits("c1").empty()) << "the chat result goes back to the caller";
  // Compared as text, so the order of the fields in the request is pinned as well as their values.
  EXPECT_EQ(fake.Requests().back().Body,
            R"({"model":"llama3","messages":[{"role":"user","content":"hi"}],"stream":true})");
  // The figures are lengths of the text so far: "Hello world" has 11 characters, and there was no
  // thinking.
  EXPECT_TRUE(logs.Contains("Sent accumulated chunk 3 for task c1 (content: 11, thinking: 0)"));
  EXPECT_TRUE(
      logs.Contains("Sent final accumulated content for task c1 (content: 11, thinking: 0)"));
  EXPECT_TRUE(logs.Contains("Done chunk received for task c1, closing contentChunks channel"));
  EXPECT_TRUE(
      logs.Contains("Closing contentChunks channel for task c1 (accumulated content length: 11)"));
  // This message would mean that the handler's wait ran out, and that the result above did not
  // come from the relay in time.
  EXPECT_FALSE(logs.Contains("No final result received"));
}

TEST_F(OllamaStreamingTest, ChatChunkTextsAndResults) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // Includes the final repeat of the whole text, which is why the last two entries are equal
    // wherever there is any text.
    std::vector<std::string> chunks;
    JSON result;
  };
  // In the first case "a" and then "b" are thinking: the closing tag is sent every time, and the
  // next chunk replaces the inside, <think>a</think> and then <think>ab</think>. The content "c"
  // is appended after the tag. The result keeps the two apart. In the fourth case the done line
  // has no eval_count key, and the result must still report it as 0.
  const std::vector<Case> cases = {
      {"thinking is framed, then the content follows it",
       {ChatLine("", "a"), ChatLine("", "b"), ChatLine("c"), ChatLine("", "", true, 5, 9)},
       {"<think>a</think>", "<think>ab</think>", "<think>ab</think>c", "<think>ab</think>c"},
       {{"content", "c"},
        {"output", "c"},
        {"thinking", "ab"},
        {"prompt_eval_count", 5},
        {"eval_count", 9}}},
      {"thinking only stays out of the content",
       {ChatLine("", "hm"), ChatLine("", "", true, 1, 2)},
       {"<think>hm</think>", "<think>hm</think>"},
       {{"content", ""},
        {"output", ""},
        {"thinking", "hm"},
        {"prompt_eval_count", 1},
        {"eval_count", 2}}},
      {"an empty line in the middle sends no chunk; a done line with text adds to it",
       {ChatLine("a"), ChatLine(""), ChatLine("b"), ChatLine("c", "", true, 3, 4)},
       {"a", "ab", "abc", "abc"},
       {{"content", "abc"}, {"output", "abc"}, {"prompt_eval_count", 3}, {"eval_count", 4}}},
      {"no text at all sends no chunk",
       {ChatLine(""), ChatLine("", "", true, 6, 0)},
       {},
       {{"content", ""}, {"output", ""}, {"prompt_eval_count", 6}, {"eval_count", 0}}},
      {"lines after the done line are not read",
       {ChatLine("x", "", true, 1, 1), ChatLine("late")},
       {"x", "x"},
       {{"content", "x"}, {"output", "x"}, {"prompt_eval_count", 1}, {"eval_count", 1}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A fresh id for each case, so the chunks read below belong to this case alone.
    const std::string task = "t" + std::to_string(i);
    fake.SetRawAnswer("/api/chat", 200, c.lines);
    const DispatchResult got = RunChat(task);
    ASSERT_FALSE(got.errorMessage.has_value()) << *got.errorMessage;
    EXPECT_EQ(got.result, c.result);
    // The token count given to the caller has to agree with the eval_count inside the result.
    EXPECT_EQ(got.generatedTokens, c.result["eval_count"].get<int64_t>());
    // The relay can return before the engine has read the last messages, so the chunks are
    // complete only after the done message.
    ASSERT_TRUE(WaitForEndOfStream(task));
    EXPECT_EQ(Chunks(task), c.chunks);
  }
}

TEST_F(OllamaStreamingTest, ChatFailuresAndAnswersWithoutADoneLine) {
  // Cases with the fake's own answers come first: a raw answer, once set,
  // stays for the path (only a FailNext failure goes before it).
  struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> rawLines;  // none: the fake's own answer for the model
    FakeOllama::Failure failure;
    // Its error and result are compared. The token count is not, so a row need not state it.
    DispatchResult want;
    std::vector<std::string> chunks;  // empty with checkChunks false: not checked
    bool checkChunks;
  };
  // An answer that ends without a done line gets no final repeat of the text: the chunks stop at
  // "a", "ab", where a finished answer would send "ab" twice. With text the result is still built,
  // from the counts 3 and 4 of the last line; without text it is an empty object and not an error.
  const std::vector<Case> cases = {
      {"unknown model: 404 before any line",
       "nope",
       {},
       FakeOllama::Failure::kNone,
       {std::nullopt,
        "ollama chat streaming failed: chat failed with status 404: " + NotFoundBody("nope")},
       {},
       true},
      // The lines before the cut may or may not be relayed before the error is
      // taken; the error decides the outcome either way.
      {"connection cut after the first line",
       kModel,
       {},
       FakeOllama::Failure::kCut,
       {std::nullopt, "ollama chat streaming failed: failed to read response: unexpected EOF"},
       {},
       false},
      {"end without a done line, with content: counts of the last line",
       kModel,
       {ChatLine("a"), ChatLine("b", "", false, 3, 4)},
       FakeOllama::Failure::kNone,
       {JSON{{"content", "ab"}, {"output", "ab"}, {"prompt_eval_count", 3}, {"eval_count", 4}},
        std::nullopt},
       {"a", "ab"},
       true},
      {"end without a done line and without content: an empty object",
       kModel,
       {ChatLine("")},
       FakeOllama::Failure::kNone,
       {JSON::object(), std::nullopt},
       {},
       true},
  };
  timings.finalResultWait = 2s;  // none of these cases may sit it out
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string task = "f" + std::to_string(i);
    // An empty list leaves the fake's own answer in place, which the first two cases need to get
    // their 404 and their cut connection.
    if (!c.rawLines.empty()) fake.SetRawAnswer("/api/chat", 200, c.rawLines);
    if (c.failure != FakeOllama::Failure::kNone) fake.FailNext("/api/chat", c.failure);
    const auto start = Clock::now();
    const DispatchResult got = RunChat(task, Chat(c.model));
    // Returning before the wait has run out shows that the handler was told of the end or the
    // error, rather than giving up on its own.
    EXPECT_LT(Clock::now() - start, timings.finalResultWait) << "the handler sat out its wait";
    EXPECT_EQ(got.errorMessage, c.want.errorMessage);
    EXPECT_EQ(got.result, c.want.result);
    // The done message is expected after failures too, so the engine is not left waiting for more
    // chunks of a task that has ended.
    ASSERT_TRUE(WaitForEndOfStream(task));
    if (c.checkChunks) {
      EXPECT_EQ(Chunks(task), c.chunks);
    }
  }
  EXPECT_FALSE(logs.Contains("No final result received"));
}

TEST_F(OllamaStreamingTest, ChatWithoutAnEngineStream) {
  // A second client that is made but not started, so it has no stream to write to. The fixture's
  // own client is running and takes no part in this test.
  auto made = taskengineclient::NewPersistentGRPCClient(engine.Address(), "token");
  ASSERT_TRUE(made.has_value());
  auto unstarted = *made;
  const DispatchResult got =
      StreamOllamaChat(base::Context::Background(), "s1", *unstarted, ollama, Chat(), timings);
  unstarted->Close();
  // The relay's failure must come back as the task's error and not merely be logged, and the
  // reader thread must be gone by the time the call returns.
  EXPECT_EQ(got.errorMessage, "failed to stream chunks: stream not started");
  EXPECT_FALSE(got.result.has_value());
  EXPECT_TRUE(logs.Contains("Error streaming chunks for task s1: stream not started"));
  EXPECT_EQ(StreamThreadsAlive(), 0);
}

TEST_F(OllamaStreamingTest, CancellationWhileWaitingReturnsPromptlyAndLeavesNoThread) {
  fake.FailNext("/api/chat", FakeOllama::Failure::kStall);  // one line, then nothing
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = StartChat("k1", Chat(), ctx);
  ASSERT_TRUE(WaitForChunks("k1", 1));
  // The chunk at the engine shows that the stream is open, and this line shows that the handler
  // has entered its wait. Cancelling before both could take another path with another message.
  ASSERT_TRUE(logs.WaitFor("Waiting for streaming completion for task k1", kWait));
  // The reader is blocked on the stalled answer. Seeing it here gives the later count of zero its
  // meaning.
  EXPECT_EQ(StreamThreadsAlive(), 1);

  const auto cancelledAt = Clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  // The time is taken before the threads are listed, so that the listing does not count towards
  // the limit of one second.
  const auto returnedAt = Clock::now();
  // Checked as soon as the call has returned: the relay has to stop its reader before it returns,
  // not some time afterwards.
  EXPECT_EQ(StreamThreadsAlive(), 0);
  const DispatchResult got = run.get();
  EXPECT_EQ(got.errorMessage, "context cancelled while waiting for streaming completion");
  EXPECT_FALSE(got.result.has_value());
  EXPECT_LT(returnedAt - cancelledAt, 1s);
  EXPECT_TRUE(logs.Contains("Context cancelled for task k1"));
  EXPECT_TRUE(logs.Contains("Context cancelled while processing streaming chunks for task k1"));
  // The relay closed the chunk queue, so the engine still hears the end.
  EXPECT_TRUE(WaitForEndOfStream("k1"));
  // Just the one line the fake wrote before stalling. A cancelled chat sends no final repeat of
  // the text.
  EXPECT_EQ(Chunks("k1"), std::vector<std::string>{"Echo:"});
}

// The relay never waits for the engine stream: with the stream broken it
// still reads the back-end's answer to its end, replacing the chunks nobody
// takes any more, and hands the whole answer to the handler.
TEST_F(OllamaStreamingTest, BrokenEngineStreamDoesNotStallTheRelayAndReleasesEverything) {
  // Forty one-letter pieces are far more than the queue holds, so the relay must cope with a full
  // queue once nobody empties it.
  std::vector<std::string> pieces(40, "x");
  fake.SetReply(kModel, {.Content = pieces});
  fake.GateLines(true);
  // Raised because this test is about the relay finishing at all; a slow machine should not turn
  // it into a timeout.
  timings.finalResultWait = kWait;
  auto run = StartChat("b1");
  // With the gate closed only the first line is out, so the client is closed at a known point:
  // chunk 1 has been sent and chunk 2 has not been produced yet.
  ASSERT_TRUE(logs.WaitFor("Sent chunk 1 for task b1", kWait));
  client->Close();  // the chunk sender fails on the next chunk and gives up
  fake.GateLines(false);

  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(StreamThreadsAlive(), 0);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage.has_value()) << *got.errorMessage;
  ASSERT_TRUE(got.result.has_value());
  // All forty letters are here although the engine got one: the result is built from the text the
  // relay gathered, not from the chunks that were delivered.
  EXPECT_EQ((*got.result)["content"], std::string(40, 'x'));
  EXPECT_TRUE(logs.Contains("Failed to send chunk 2 for task b1"));
  EXPECT_TRUE(logs.Contains("Sent final accumulated content for task b1 (content: 40"));
  // 41 chunks (40 answers and the final one): some taken by the sender, 10
  // left on the queue nobody reads; the rest took the newest's place.
  EXPECT_TRUE(
      logs.Contains("chunk(s) of task b1 were superseded before the engine stream took them"));
  EXPECT_FALSE(logs.Contains("No final result received for task b1"));
  EXPECT_EQ(Chunks("b1"), std::vector<std::string>{"x"});
}

// ---- completion ---------------------------------------------------------------

TEST_F(OllamaStreamingTest, CompletionRelaySubmitsTheResultBeforeTheEndOfTheStream) {
  fake.SetReply(kModel, {.Content = {"a", "b"}, .PromptEvalCount = 7, .EvalCount = 20});
  fake.GateLines(true);
  // The result follows the final chunk only by this pause: the chunk sender
  // must write that chunk first, which under a sanitizer on a busy machine
  // can take longer than the fixture's 20 ms.
  timings.completionSubmitPause = 1s;
  auto run = StartCompletion("g1");
  ASSERT_TRUE(WaitForChunks("g1", 1));
  EXPECT_EQ(fake.LinesWritten(), 1u);
  fake.Advance(10);

  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  const DispatchResult got = run.get();
  ASSERT_FALSE(got.errorMessage.has_value()) << *got.errorMessage;
  // The text went to the engine as a submitted result, so the caller gets an empty object and the
  // token count.
  EXPECT_EQ(got.result, JSON::object());
  EXPECT_EQ(got.generatedTokens, 20);

  ASSERT_TRUE(WaitForEndOfStream("g1"));
  EXPECT_EQ(Chunks("g1"), (std::vector<std::string>{"a", "ab", "ab"}));
  const auto submits = Submits("g1");
  ASSERT_EQ(submits.size(), 1u);
  // Compared as text, with the keys in alphabetical order. The same answer appears under four
  // keys: content, output, response and text.
  EXPECT_EQ(submits[0].result_data(),
            R"({"content":"ab","eval_count":20,"output":"ab","prompt_eval_count":7,)"
            R"("response":"ab","text":"ab"})");
  EXPECT_FALSE(submits[0].has_error_msg());
  EXPECT_EQ(submits[0].response_time_ms(), 0);
  // The relay's result goes out after the last chunk and before the end.
  std::vector<std::string> order;
  // Reads the messages in the order of arrival across kinds, which the separate lists of chunks
  // and results cannot show. Messages of other kinds are skipped.
  for (const auto& m : engine.Messages()) {
    if (m.message.has_submit_result()) order.push_back("result");
    if (m.message.has_result_chunk())
      order.push_back(m.message.result_chunk().done() ? "end" : "chunk");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chunk", "chunk", "chunk", "result", "end"}));
  EXPECT_EQ(fake.Requests().back().Body, R"({"model":"llama3","prompt":"hi","stream":true})");
  // Delta is the length of the new piece and total that of the text so far: after "a", the piece
  // "b" gives 1 and 2.
  EXPECT_TRUE(logs.Contains("Sent accumulated content chunk 2 for task g1 (delta: 1, total: 2)"));
  EXPECT_TRUE(logs.Contains("Sent final accumulated content for task g1 (total: 2)"));
  EXPECT_TRUE(logs.Contains(
      "Successfully submitted final result for task g1 with tokens (prompt: 7, eval: 20)"));
  EXPECT_TRUE(logs.Contains("Streaming completed successfully for task g1"));
}

TEST_F(OllamaStreamingTest, CompletionFailuresAndAnswersWithoutADoneLine) {
  // The fake's own answer first: a raw answer, once set, stays for the path.
  struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> rawLines;  // none: the fake's own answer
    std::optional<std::string> error;
    std::vector<std::string> chunks;
    std::optional<std::string> submitted;  // the relay's result, if any
  };
  // Without a done line the text is still submitted, with the counts 2 and 3 of the last line, but
  // the final repeat of the chunk is missing. With neither a done line nor text there is nothing
  // to submit, and the task still succeeds.
  const std::vector<Case> cases = {
      {"unknown model: 404",
       "nope",
       {},
       "ollama generate streaming failed: generate failed with status 404: " + NotFoundBody("nope"),
       {},
       std::nullopt},
      {"end without a done line, with text: submitted with the last line's counts",
       kModel,
       {GenerateLine("a"), GenerateLine("b", false, 2, 3)},
       std::nullopt,
       {"a", "ab"},
       R"({"content":"ab","eval_count":3,"output":"ab","prompt_eval_count":2,"response":"ab",)"
       R"("text":"ab"})"},
      {"end without a done line and without text: nothing submitted",
       kModel,
       {GenerateLine("")},
       std::nullopt,
       {},
       std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string task = "h" + std::to_string(i);
    if (!c.rawLines.empty()) fake.SetRawAnswer("/api/generate", 200, c.rawLines);
    const DispatchResult got = RunCompletion(task, Completion(c.model));
    EXPECT_EQ(got.errorMessage, c.error);
    // A failed task has no result at all, while a successful one has an empty object, even when
    // nothing was submitted.
    EXPECT_EQ(got.result, c.error ? std::nullopt : std::optional<JSON>(JSON::object()));
    ASSERT_TRUE(WaitForEndOfStream(task));
    EXPECT_EQ(Chunks(task), c.chunks);
    // No separate wait is needed: the result goes out before the done message, which has already
    // arrived.
    const auto submits = Submits(task);
    if (c.submitted) {
      ASSERT_EQ(submits.size(), 1u);
      EXPECT_EQ(submits[0].result_data(), *c.submitted);
      EXPECT_EQ(submits[0].response_time_ms(), 0);
    } else {
      EXPECT_TRUE(submits.empty());
    }
  }
}

TEST_F(OllamaStreamingTest, CompletionCancelledWhileWaitingSubmitsNothing) {
  fake.FailNext("/api/generate", FakeOllama::Failure::kStall);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = StartCompletion("k2", Completion(), ctx);
  // Makes sure the stream is open and one chunk is through before the cancellation, so the task
  // ends in the middle of an answer and not before it began.
  ASSERT_TRUE(WaitForChunks("k2", 1));
  cancel();
  ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(StreamThreadsAlive(), 0);
  const DispatchResult got = run.get();
  EXPECT_EQ(got.errorMessage, "context cancelled while waiting for streaming completion");
  // Waiting for the end makes the next check sound: a submitted result would have come before this
  // message, so finding none now means that none was sent.
  ASSERT_TRUE(WaitForEndOfStream("k2"));
  EXPECT_TRUE(Submits("k2").empty());
}

}  // namespace
}  // namespace vantor::worker
