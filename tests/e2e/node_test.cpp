// The real node binary as a process, against a fake task engine (gRPC on
// 127.0.0.1) and a fake Ollama server: registration, each task type streamed
// or not, refusals, cancellation by the engine, bad input, and the process's
// exit status on a signal and without a token.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using base::JSON;
using ::taskengine::ClientMessage;
using testing::FakeOllama;
using testing::NodeProcess;
using testing::WireTask;

// Apart from the missing-token test, the tests start the node through the fixture, push tasks with
// engine_ and read back by task id what the node sent, using ResultData, ErrorOf or ChunksOf.
// ollama_ plays the model: SetReply scripts the pieces, while GateLines and Advance hold them back
// so that a test can look at the engine before generation ends. Replies and gates are set before
// the task that depends on them is pushed, otherwise the node could run ahead of the check.
class NodeTest : public OllamaNodeFixture {
 protected:
  NodeTest() : OllamaNodeFixture({"llama3", "embedder"}) {
    // insert leaves an entry that is already in env_ as it was, unlike assignment through [].
    env_.insert({{"CLIENT_NAME", "e2e node"}, {"PARALLEL_WORKERS", "4"}});
  }

  // The result chunks the node sent for `id`, in order.
  std::vector<::taskengine::TaskResultChunk> ChunksOf(const std::string& id) {
    std::vector<::taskengine::TaskResultChunk> out;
    for (const auto& m : engine_.MessagesOf(ClientMessage::kResultChunk)) {
      // Chunks of different tasks can share the stream, so they are told apart by task id alone.
      if (m.message.result_chunk().task_id() == id) out.push_back(m.message.result_chunk());
    }
    return out;
  }
};

TEST_F(NodeTest, RegistersAndRunsEachTaskType) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  // Taking element 0 needs the registration to be there already; the test leaves that wait to
  // StartNode.
  auto reg = engine_.MessagesOf(ClientMessage::kRegister)[0].message.register_();
  EXPECT_EQ(reg.name(), "e2e node");
  auto caps = base::ParseJSON(reg.capabilities());
  ASSERT_TRUE(caps.has_value());
  // Each model is offered under its plain name and again with the "ollama/" prefix. Arrays compare
  // in order, so the plain names must come first.
  EXPECT_EQ((*caps)["models"], (JSON{"llama3", "embedder", "ollama/llama3", "ollama/embedder"}));
  EXPECT_EQ((*caps)["max_concurrent_tasks"], 4);

  // Both the chat and the completion task run on llama3 and get this reply; its counts give the
  // total of 5 + 2 = 7 checked below.
  ollama_.SetReply("llama3", {.Content = {"Hi", " there"}, .PromptEvalCount = 5, .EvalCount = 2});
  // The prefixed name must lead to the same model, which the scripted "Hi there" shows.
  engine_.PushTask(WireTask("chat-1", {"chat_completion", "ollama/llama3", Chat("hello"), ""}));
  engine_.PushTask(WireTask("comp-1", {"completion", "llama3", R"({"prompt":"once upon"})", ""}));
  engine_.PushTask(WireTask("emb-1", {"embedding", "embedder", R"({"input":["a","b"]})", ""}));
  engine_.PushTask(WireTask("refused-1", {"chat_completion", "meta/llama-3", Chat("x"), ""}));
  // Task types are matched by exact case, so this one is unknown.
  engine_.PushTask(WireTask("odd-1", {"Chat_Completion", "llama3", Chat("x"), ""}));

  JSON chat = ResultData("chat-1");
  EXPECT_EQ(chat["content"], "Hi there");
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "Hi there");
  EXPECT_EQ(chat["usage"]["total_tokens"], 7);

  JSON completion = ResultData("comp-1");
  EXPECT_EQ(completion["text"], "Hi there");
  EXPECT_EQ(completion["usage"]["prompt_tokens"], 5);

  JSON embedding = ResultData("emb-1");
  EXPECT_EQ(embedding["embeddings"],
            (JSON{FakeOllama::EmbeddingFor("a"), FakeOllama::EmbeddingFor("b")}));
  // A list of inputs is answered under the plural key only.
  EXPECT_FALSE(embedding.contains("embedding"));

  EXPECT_EQ(ErrorOf("refused-1"), "model 'meta/llama-3' is not available on this client");
  EXPECT_EQ(ErrorOf("odd-1"), "unknown task type: Chat_Completion");
}

TEST_F(NodeTest, StreamedChatReachesTheEngineWhileTheModelGenerates) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ollama_.SetReply("llama3",
                   {.Content = {"Hel", "lo", " world"}, .PromptEvalCount = 3, .EvalCount = 3});
  // The gate has to close before the push, or all pieces could arrive before the first check.
  ollama_.GateLines(true);
  engine_.PushTask(WireTask("stream-1", {"chat_completion", "llama3", StreamedChat("hi"), ""}));

  // The first piece is at the engine while the model still holds the rest.
  ASSERT_TRUE(WaitForChunk("stream-1", "Hel"));
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kSubmitResult).empty());
  ollama_.Advance();
  ASSERT_TRUE(WaitForChunk("stream-1", "Hello"));
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kSubmitResult).empty());
  // More steps than the remaining piece needs, so the stream can run to its end.
  ollama_.Advance(10);

  JSON result = ResultData("stream-1");
  EXPECT_EQ(result["content"], "Hello world");
  EXPECT_EQ(result["output"], "Hello world");
  EXPECT_EQ(result["eval_count"], 3);

  // The done chunk may reach the engine after the result.
  ASSERT_TRUE(engine_.WaitForDone("stream-1", kWait));
  std::vector<std::string> texts;
  bool ended = false;
  for (const auto& c : ChunksOf("stream-1")) {
    if (c.done()) {
      ended = true;
    } else {
      EXPECT_FALSE(ended) << "a chunk after the end of the stream";
      texts.push_back(c.content_chunk());
    }
  }
  EXPECT_TRUE(ended);
  // A chunk carries the whole text so far, not the new piece: "Hel" and "lo" arrive as "Hel" and
  // "Hello". The full text comes once more before the done chunk.
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "Hello", "Hello world", "Hello world"}));
}

TEST_F(NodeTest, BadInputEndsTheTaskAndTheNextOneRuns) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const std::string huge(10 * 1024 * 1024, 'a');
  struct Case {
    std::string id, type, requestData, error;  // empty error: a result is expected
  };
  // Not all bad input is an error: unusable images, a lone surrogate and broken UTF-8 still give a
  // result. Messages that are not a list fail at once, while a list without one usable element
  // fails later with another text.
  const std::vector<Case> cases = {
      {"no-data", "chat_completion", "", "invalid messages in request data"},
      {"no-messages", "chat_completion", R"({"prompt":"x"})", "invalid messages in request data"},
      {"messages-text", "chat_completion", R"({"messages":"hello"})",
       "invalid messages in request data"},
      {"messages-numbers", "chat_completion", R"({"messages":[1,2,null]})",
       "no valid messages to send to model (messages empty or invalid format)"},
      {"images-wrong", "chat_completion",
       R"({"messages":[{"role":"user","content":"look","images":[42,{"a":1}]}]})", ""},
      {"images-text", "chat_completion",
       R"({"messages":[{"role":"user","content":"look","images":"aW1n"}]})", ""},
      {"bad-escape", "chat_completion", R"({"messages":[{"role":"user","content":"\ud800"}]})", ""},
      {"bad-utf8", "chat_completion",
       "{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\xfe\"}]}", ""},
      {"huge-prompt", "completion", R"({"prompt":")" + huge + R"("})", ""},
      {"input-number", "embedding", R"({"input":7})",
       "invalid input in request data: expected string or []string, got float64"},
  };
  // All cases are pushed before any answer is read, so bad tasks can overlap on the four workers.
  for (const auto& c : cases) {
    engine_.PushTask(WireTask(c.id, {c.type, "llama3", c.requestData, ""}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.error.empty()) {
      EXPECT_FALSE(ResultData(c.id, c.id == "huge-prompt" ? kBulkWait : kWait).empty());
    } else {
      EXPECT_EQ(ErrorOf(c.id), c.error);
    }
  }
  engine_.PushTask(WireTask("after", {"chat_completion", "llama3", Chat("still there?"), ""}));
  // No reply was scripted here, so the fake model echoes the prompt.
  EXPECT_EQ(ResultData("after")["content"], "Echo: still there?");
  // A wait of zero only polls; nullopt means the process is still running.
  EXPECT_EQ(node_->WaitExit(0ms), std::nullopt) << "the node ended";
}

TEST_F(NodeTest, EngineCancelsARunningTask) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ollama_.SetReply("llama3", {.Content = {"one", " two", " three"}});
  ollama_.GateLines(true);
  auto task = WireTask("cancel-1", {"chat_completion", "llama3", StreamedChat("go"), ""});
  engine_.SetTaskView(task);
  engine_.PushTask(task);
  // Waiting for the first piece makes sure the task is running, and the gate keeps it from
  // finishing before it is cancelled.
  ASSERT_TRUE(WaitForChunk("cancel-1", "one"));

  task.set_status("failed");
  // No cancel message is pushed: the node has to learn of the cancellation from the changed task
  // status.
  engine_.SetTaskView(task);
  EXPECT_EQ(ErrorOf("cancel-1"), "task was cancelled");
  // With the gate still closed, the next chat could not finish.
  ollama_.GateLines(false);

  engine_.PushTask(WireTask("next", {"chat_completion", "llama3", Chat("next"), ""}));
  EXPECT_FALSE(ResultData("next").empty());
}

TEST_F(NodeTest, InterruptEndsTheProcessWithStatusZeroWhileATaskRuns) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ollama_.GateLines(true);
  engine_.PushTask(
      WireTask("long-1", {"chat_completion", "llama3", StreamedChat("a long story"), ""}));
  ASSERT_TRUE(WaitForChunk("long-1", "Echo:"));
  ASSERT_TRUE(node_->Signal(SIGINT));
  EXPECT_EQ(node_->WaitExit(kWait), 0);
  // The exit can be seen before the last lines are read.
  EXPECT_TRUE(node_->WaitForLine("Shutting down...", kWait));
  EXPECT_EQ(node_->CountLines("Shutting down..."), 1u);
  // Without a shutdown grace nothing is drained: the engine gets nothing for
  // the task in flight and places it elsewhere.
  EXPECT_EQ(node_->CountLines("Draining"), 0u);
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kSubmitResult).empty());
}

TEST_F(NodeTest, MissingTokenEndsTheProcessWithStatusOne) {
  // The token is removed from a local copy, and the process is started directly because this node
  // is not expected to register.
  auto env = Env();
  env.erase("AUTH_TOKEN");
  auto started = NodeProcess::Start(VANTOR_NODE_BINARY, env);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // Starting the process succeeds; the failure shows only in its exit status.
  EXPECT_EQ((*started)->WaitExit(kWait), 1);
  EXPECT_TRUE((*started)->WaitForLine("AUTH_TOKEN environment variable is required", kWait));
  EXPECT_EQ((*started)->CountLines("AUTH_TOKEN environment variable is required"), 1u);
  // The token is checked before the node opens any stream to the engine.
  EXPECT_EQ(engine_.StreamsOpened(), 0);
}

}  // namespace
}  // namespace vantor::e2e
