/*
 * Drives a running development engine from both ends: HTTP requests come in at its OpenAI-style
 * front door, and the tests play the node that takes the resulting tasks and answers them. A
 * request that becomes a task blocks until there is output or a result, so it is sent on a thread
 * of its own while the test thread calls Take, submits chunks or a result, and then collects the
 * answer from the future. The fixture owns the engine, the connected nodes and a log capture, and
 * closes the nodes before the engine at the end.
 */
#include "devengine/dev_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "httpclient/client.h"
#include "protocol/transport_options.h"
#include "taskengineclient/client.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::devengine {
namespace {

using namespace std::chrono_literals;
using base::JSON;
using taskengineclient::PersistentGRPCClient;

constexpr auto kWait = 10s;  // upper bound for things that happen promptly
// Shared by the engine and the nodes. TearDown searches the log for this text, so it has to be one
// that does not turn up in a line by chance.
constexpr const char* kToken = "s3cret-token";
constexpr const char* kConsumer = "test-consumer";

// Port 0 lets the system pick a free port for each listener, so the real addresses have to be
// asked of the running engine. The probe interval is a short 30 ms so that probes can occur during
// a test, while the other waits are set to a bound that a healthy run does not reach.
Settings FastSettings() {
  Settings s;
  s.grpcAddress = "127.0.0.1:0";
  s.httpAddress = "127.0.0.1:0";
  s.authToken = kToken;
  s.httpThreads = 16;
  s.timings.probeInterval = 30ms;
  // Long enough that a task failing before any output always gets its status
  // on a loaded machine; streams that produce output commit at their first chunk.
  s.timings.headWait = kWait;
  s.timings.queueTimeout = kWait;
  s.timings.taskTimeout = kWait;
  return s;
}

taskengineclient::PersistentClientTimings FastNodeTimings() {
  taskengineclient::PersistentClientTimings t;
  t.startRetryBase = 10ms;
  t.connectWait = 2s;
  t.sendRetryPause = 20ms;
  t.registerRetryPause = 20ms;
  t.chunkDonePause = 20ms;
  t.reconnectFirstWait = 20ms;
  return t;
}

// Text that does not parse is reported as a failure and then treated as JSON null, so the caller
// goes on without a value to dereference.
JSON Parse(const std::string& text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JSON();
}

// An error answer in OpenAI's shape: exactly message, type, param and code.
void ExpectOpenAIError(const std::string& text, const std::string& code, const std::string& type,
                       const JSON& param = nullptr) {
  const JSON body = Parse(text);
  ASSERT_TRUE(body.contains("error") && body["error"].is_object()) << text;
  const JSON& error = body["error"];
  // Four members exactly, so an added field fails as well. param has to be present even when its
  // value is null, which is why its presence is checked apart from its value.
  EXPECT_EQ(error.size(), 4u) << text;
  EXPECT_TRUE(error.contains("message") && error["message"].is_string()) << text;
  EXPECT_EQ(error.value("type", JSON()), type) << text;
  EXPECT_EQ(error.value("code", JSON()), code) << text;
  ASSERT_TRUE(error.contains("param")) << text;
  EXPECT_EQ(error["param"], param) << text;
}

// Reads the Server-Sent Events of a streamed answer, one data payload at a
// time; comments (keep-alive probes) are skipped.
class EventReader {
 public:
  explicit EventReader(std::unique_ptr<httpclient::StreamedResponse> body)
      : body_(std::move(body)) {}

  // The next payload; nullopt at the end of the body or on a failure.
  std::optional<std::string> Next() {
    // One read may bring several events or part of one, so text collects in buf_ until a blank
    // line ends an event. If a comment and then a data event are both in the buffer, the first
    // pass drops the comment and the second returns the payload without reading again.
    for (;;) {
      if (auto end = buf_.find("\n\n"); end != std::string::npos) {
        std::string event = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        if (event.starts_with("data: ")) return event.substr(6);
        continue;
      }
      char chunk[4096];
      auto n = body_->Read(chunk, sizeof chunk);
      // A read error and the end of the body look the same to the caller; text without its closing
      // blank line is dropped.
      if (!n || *n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  void Close() { body_->Close(); }

 private:
  std::unique_ptr<httpclient::StreamedResponse> body_;
  std::string buf_;
};

class DevEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEngine(FastSettings()); }

  void TearDown() override {
    // Nodes hang up before the engine goes, and the log is searched after both, so lines written
    // while shutting down are checked for the token as well.
    for (auto& node : nodes_) node->Close();
    engine_.reset();
    for (const auto& line : logs_.Lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << "token logged: " << line;
    }
  }

  void StartEngine(Settings settings) {
    auto started = DevEngine::Start(std::move(settings));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    engine_ = std::move(*started);
  }

  // A node played by the node's own stream client, started and registered.
  std::shared_ptr<PersistentGRPCClient> Connect(const std::string& name,
                                                const std::vector<std::string>& models,
                                                int maxConcurrent) {
    auto made = taskengineclient::NewPersistentGRPCClient(
        engine_->GrpcAddress(), kToken,
        {taskengineclient::WithTimings(FastNodeTimings()),
         taskengineclient::WithRegistrationTimeout(kWait)});
    EXPECT_TRUE(made.has_value());
    auto node = *made;
    // Handed to the fixture before Start, so the node is closed in TearDown even if a later step
    // of the test fails.
    nodes_.push_back(node);
    EXPECT_TRUE(node->Start().has_value());
    JSON caps{{"models", models}, {"streaming", true}, {"max_concurrent_tasks", maxConcurrent}};
    // A successful answer here means the engine knows the models and the bound, so requests sent
    // afterwards can be given to this node.
    auto reg = node->Register(name, "127.0.0.1", caps, {});
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return node;
  }

  std::string URL(const std::string& path) const {
    return "http://" + engine_->HttpAddress() + path;
  }

  // Sends a request on a thread of its own; the answer comes through the future.
  std::future<base::Result<httpclient::Response>> PostAsync(const std::string& path, JSON body) {
    // Works on its own copies of path and body, as the caller may have moved on long before the
    // request ends. launch::async forces a real thread; a deferred call would send nothing until
    // get(), and the test would wait for a task in vain. The future's destructor waits for the
    // request.
    return std::async(std::launch::async, [this, path, body] {
      auto req = httpclient::NewRequest(nullptr, "POST", URL(path), body.dump());
      return http_.Do(*req);
    });
  }

  // For requests the engine answers by itself, such as refusals. One that became a task would hold
  // the test thread, which then could not play the node.
  httpclient::Response Post(const std::string& path, const JSON& body) {
    auto resp = PostAsync(path, body).get();
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? *resp : httpclient::Response{};
  }

  // Returns when the answer's status and headers are in, with the body still open. The engine
  // sends them at the first chunk of output, so tests call this on another thread and send a chunk
  // before they wait for it.
  EventReader OpenStream(const std::string& path, const JSON& body) {
    auto req = httpclient::NewRequest(nullptr, "POST", URL(path), body.dump());
    auto resp = http_.Stream(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    EXPECT_EQ(httpclient::HeaderValue((*resp)->Header(), "Content-Type"), "text/event-stream");
    return EventReader(std::move(*resp));
  }

  static std::shared_ptr<taskengineclient::Task> Take(PersistentGRPCClient& node,
                                                      int waitSeconds = 10) {
    // No task within the wait is a success with a null pointer, not an error, so callers test the
    // pointer before they use it.
    auto task = node.GetTask(kConsumer, waitSeconds);
    EXPECT_TRUE(task.has_value());
    return task ? *task : nullptr;
  }

  // Asks the engine how it sees the task. The two levels differ: an error means the question
  // failed, a null pointer that the engine knows no such task.
  std::string ViewStatus(PersistentGRPCClient& node, const std::string& taskID) {
    auto view = node.GetTaskStatus(taskID);
    EXPECT_TRUE(view.has_value() && *view) << (view ? "no task" : view.error().Message());
    return view && *view ? (*view)->Status : std::string();
  }

  // Comes before the engine and the nodes so that it is built before them and destroyed after
  // them, and catches what they log from start to end.
  base::LogCapture logs_;
  std::unique_ptr<DevEngine> engine_;
  std::vector<std::shared_ptr<PersistentGRPCClient>> nodes_;
  // A fresh connection per request, so that stopping the engine need not wait
  // for idle ones.
  httpclient::Client http_{httpclient::ClientOptions{.Timeout = 30s, .DisableKeepAlives = true}};
};

JSON ChatBody(const std::string& model, bool stream = false) {
  return JSON{{"model", model},
              {"messages", JSON::array({JSON{{"role", "user"}, {"content", "Say hello"}}})},
              {"temperature", 0.5},
              {"stream", stream}};
}

// Each front-door endpoint: the request becomes a task of the matching type
// whose request data is the body, and the node's result object becomes the
// OpenAI answer.
TEST_F(DevEngineTest, NonStreamedRequestsRoundTripThroughANode) {
  struct Case {
    std::string path;
    std::string taskType;
    JSON body;
    JSON result;
    std::function<void(const JSON&)> check;
  };
  // Token counts come in either form. The first row gives "usage" with 10 in total; the second
  // gives Ollama's counts, where prompt_eval_count 4 and eval_count 2 become prompt_tokens 4 and
  // total_tokens 6. In the same row "thinking" turns into reasoning_content.
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "chat_completion", ChatBody("llama3"),
       JSON{{"choices",
             JSON::array({JSON{{"index", 0},
                               {"message", JSON{{"role", "assistant"}, {"content", "Hello!"}}},
                               {"finish_reason", "stop"}}})},
            {"content", "Hello!"},
            {"usage", JSON{{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}},
       [](const JSON& a) {
         EXPECT_EQ(a["object"], "chat.completion");
         EXPECT_EQ(a["model"], "llama3");
         EXPECT_EQ(a["choices"][0]["message"]["content"], "Hello!");
         EXPECT_EQ(a["choices"][0]["message"]["role"], "assistant");
         EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
         EXPECT_EQ(a["usage"]["total_tokens"], 10);
       }},
      // A streamed-path chat result has no "choices": the answer is built from
      // "content" and Ollama's counts.
      {"/v1/chat/completions", "chat_completion", ChatBody("llama3"),
       JSON{{"content", "Hi"}, {"thinking", "hmm"}, {"prompt_eval_count", 4}, {"eval_count", 2}},
       [](const JSON& a) {
         EXPECT_EQ(a["choices"][0]["message"]["content"], "Hi");
         EXPECT_EQ(a["choices"][0]["message"]["reasoning_content"], "hmm");
         EXPECT_EQ(a["usage"]["prompt_tokens"], 4);
         EXPECT_EQ(a["usage"]["total_tokens"], 6);
       }},
      {"/v1/completions", "completion", JSON{{"model", "llama3"}, {"prompt", "Once upon"}},
       JSON{{"text", " a time"},
            {"response", " a time"},
            {"prompt_eval_count", 2},
            {"eval_count", 3}},
       [](const JSON& a) {
         EXPECT_EQ(a["object"], "text_completion");
         EXPECT_EQ(a["choices"][0]["text"], " a time");
         EXPECT_EQ(a["usage"]["completion_tokens"], 3);
       }},
      {"/v1/embeddings", "embedding", JSON{{"model", "llama3"}, {"input", {"a", "b"}}},
       JSON{{"embeddings", {{0.5, -1}, {0.25, 2}}}},
       [](const JSON& a) {
         EXPECT_EQ(a["object"], "list");
         ASSERT_EQ(a["data"].size(), 2u);
         EXPECT_EQ(a["data"][1]["index"], 1);
         EXPECT_EQ(a["data"][1]["embedding"], JSON({0.25, 2}));
       }},
  };

  auto node = Connect("node-a", {"llama3"}, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.result.dump());
    // Sent first and left waiting: the request ends when the result below is in, so answer.get()
    // ahead of SubmitResult would block until a time-out.
    auto answer = PostAsync(c.path, c.body);
    auto task = Take(*node);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->TaskType, c.taskType);
    EXPECT_EQ(task->Model, "llama3");
    ASSERT_TRUE(task->RequestData.has_value());
    JSON sent = c.body;
    base::NumbersToDoubles(sent);
    EXPECT_EQ(*task->RequestData, sent);

    ASSERT_TRUE(node->UpdateTaskStatus(task->ID, "processing").has_value());
    ASSERT_TRUE(node->SubmitResult(task->ID, c.result, std::nullopt, 12).has_value());

    auto resp = answer.get();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 200) << resp->Body;
    c.check(Parse(resp->Body));
    EXPECT_EQ(ViewStatus(*node, task->ID), "completed");
    // The summary line may be written after the client has its answer, so the test waits for it
    // rather than looking once.
    EXPECT_TRUE(
        logs_.WaitFor("Task " + task->ID + " model=llama3 node=node-a status=completed", kWait));
  }
}

// The node streams cumulative chunks; the client gets only what each adds.
// Every chunk is sent after the client has read the previous event, so each
// delta is observed on its own.
TEST_F(DevEngineTest, StreamedChatSendsDeltasOfCumulativeChunks) {
  struct Case {
    std::string name;
    std::vector<std::string>
        chunks;  // the last repeats the whole text, as the node's final chunk does
    JSON result;
    std::vector<std::pair<std::string, std::string>> deltas;  // (reasoning, content) per event
  };
  // A delta is what the newest chunk adds to the one before: after "Hel", "Hello" gives "lo". In
  // the thinking case the closing tag moves as the reasoning grows from a to ab, so the whole
  // texts cannot be compared as prefixes; the reasoning is compared on its own and the delta is b.
  // The repeated last chunk has no entry in deltas.
  const std::vector<Case> cases = {
      {"plain",
       {"Hel", "Hello", "Hello, wor", "Hello, world", "Hello, world"},
       JSON{{"content", "Hello, world"}, {"output", "Hello, world"}, {"eval_count", 4}},
       {{"", "Hel"}, {"", "lo"}, {"", ", wor"}, {"", "ld"}}},
      {"thinking",
       {"<think>a</think>", "<think>ab</think>", "<think>ab</think>c", "<think>ab</think>c"},
       JSON{{"content", "c"}, {"thinking", "ab"}},
       {{"a", ""}, {"b", ""}, {"", "c"}}},
  };

  auto node = Connect("node-a", {"llama3"}, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::async(std::launch::async, [&] {
      return OpenStream("/v1/chat/completions", ChatBody("llama3", true));
    });
    auto task = Take(*node);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->RequestData->value("stream", false), true);

    auto chunks = base::MakeChannel<std::string>(10);
    auto done = base::MakeChannel<bool>(1);
    // Returns while the channel is still empty; chunks sent later are passed on as they come, and
    // done receives a value when that has ended.
    ASSERT_TRUE(node->StreamTaskResultChunks(nullptr, task->ID, chunks, done).has_value());
    // Has to come before reader.get(). The stream's headers wait for the first output, so with the
    // two lines swapped this thread would wait for headers that depend on a chunk it has not sent.
    ASSERT_TRUE(chunks->Send(c.chunks[0]));
    EventReader events = reader.get();

    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < c.deltas.size(); ++i) {
      auto payload = events.Next();
      ASSERT_TRUE(payload.has_value()) << "event " << i;
      const JSON event = Parse(*payload);
      EXPECT_EQ(event["object"], "chat.completion.chunk");
      EXPECT_TRUE(event["choices"][0]["finish_reason"].is_null());
      const JSON& delta = event["choices"][0]["delta"];
      EXPECT_EQ(delta.contains("role"), i == 0);
      got.emplace_back(delta.value("reasoning_content", ""), delta.value("content", ""));
      // There is one chunk more than there are deltas, so the last round also sends the repeat: in
      // the plain case i = 3 reads "ld" and then sends chunks[4].
      if (i + 1 < c.chunks.size()) {
        ASSERT_TRUE(chunks->Send(c.chunks[i + 1]));
      }
    }
    EXPECT_EQ(got, c.deltas);

    // The repeated final chunk (sent after the last delta was read) adds
    // nothing; the answer ends once the chunk stream's end and the result are in.
    chunks->Close();
    // Waiting for the end of the chunk stream keeps the result from being submitted ahead of the
    // last chunk.
    ASSERT_TRUE(done->Recv().has_value());
    ASSERT_TRUE(node->SubmitResult(task->ID, c.result, std::nullopt, 30).has_value());

    auto last = events.Next();
    ASSERT_TRUE(last.has_value());
    const JSON finish = Parse(*last);
    EXPECT_EQ(finish["choices"][0]["finish_reason"], "stop");
    EXPECT_FALSE(finish["choices"][0]["delta"].contains("content")) << *last;
    EXPECT_EQ(events.Next(), "[DONE]");
    EXPECT_EQ(events.Next(), std::nullopt);
    EXPECT_EQ(ViewStatus(*node, task->ID), "completed");
  }
}

TEST_F(DevEngineTest, RefusalsAndFailuresAreOpenAIErrors) {
  const auto expectError = [](const httpclient::Response& resp, int status, const std::string& code,
                              const std::string& type, const JSON& param = nullptr) {
    EXPECT_EQ(resp.StatusCode, status) << resp.Body;
    ExpectOpenAIError(resp.Body, code, type, param);
  };

  // Runs before a node is connected, which is the difference between 503 here and 404 below:
  // without nodes no model can be served for now, while with node-a connected an unlisted model is
  // unknown.
  expectError(Post("/v1/chat/completions", ChatBody("llama3")), 503, "no_node_available",
              "server_error");

  auto node = Connect("node-a", {"llama3"}, 2);
  expectError(Post("/v1/chat/completions", ChatBody("mistral")), 404, "model_not_found",
              "invalid_request_error");
  expectError(Post("/v1/chat/completions", JSON{{"model", "llama3"}, {"messages", "hi"}}), 400,
              "invalid_request", "invalid_request_error", "messages");
  expectError(Post("/v1/embeddings", JSON{{"model", "llama3"}, {"input", {"a", 1}}}), 400,
              "invalid_request", "invalid_request_error", "input");
  for (const JSON& format : {JSON("binary"), JSON(1), JSON("Float")}) {
    SCOPED_TRACE(format.dump());
    expectError(Post("/v1/embeddings",
                     JSON{{"model", "llama3"}, {"input", "a"}, {"encoding_format", format}}),
                400, "invalid_request", "invalid_request_error", "encoding_format");
  }
  expectError(Post("/v1/chat/completions",
                   JSON{{"model", "llama3"},
                        {"messages", JSON::array({JSON{{"role", "user"}, {"content", "hi"}}})},
                        {"stream", true},
                        {"stream_options", JSON{{"include_usage", "yes"}}}}),
              400, "invalid_request", "invalid_request_error", "stream_options.include_usage");
  {
    auto req = httpclient::NewRequest(nullptr, "POST", URL("/v1/completions"), "{not json");
    auto resp = http_.Do(*req);
    ASSERT_TRUE(resp.has_value());
    expectError(*resp, 400, "invalid_json", "invalid_request_error");
  }

  // The node's error message is the answer's.
  auto answer = PostAsync("/v1/chat/completions", ChatBody("llama3"));
  auto task = Take(*node);
  ASSERT_NE(task, nullptr);
  // A submission without a result but with an error text ends the task as failed, which the client
  // sees as 502 and not as a fault in its own request.
  ASSERT_TRUE(
      node->SubmitResult(task->ID, std::nullopt, "ollama chat failed: boom", 5).has_value());
  auto resp = answer.get();
  ASSERT_TRUE(resp.has_value());
  expectError(*resp, 502, "task_failed", "task_error");
  EXPECT_EQ(Parse(resp->Body)["error"]["message"], "ollama chat failed: boom");
  EXPECT_EQ(ViewStatus(*node, task->ID), "failed");

  // A streamed request that fails before any output also gets its status.
  auto streamed = PostAsync("/v1/chat/completions", ChatBody("llama3", true));
  task = Take(*node);
  ASSERT_NE(task, nullptr);
  // The node fails the task before sending a chunk. The headers are still held back at that point,
  // so a 502 can be given; after a first chunk the 200 would already be out.
  ASSERT_TRUE(
      node->SubmitResult(task->ID, std::nullopt, "failed to ensure model: gone", 5).has_value());
  resp = streamed.get();
  ASSERT_TRUE(resp.has_value());
  expectError(*resp, 502, "task_failed", "task_error");
}

TEST_F(DevEngineTest, WrongTokensAreUnauthenticated) {
  // Another bearer token: the stream and the unary GetTask are refused.
  auto stub = ::taskengine::TaskEngine::NewStub(protocol::Dial(engine_->GrpcAddress()));
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer wrong");
    // Opening the stream does not show the refusal yet. It arrives as a failed Read, and Finish
    // then gives the status code.
    auto stream = stub->ClientStream(&ctx);
    ::taskengine::ServerMessage answer;
    EXPECT_FALSE(stream->Read(&answer));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  auto made = taskengineclient::NewPersistentGRPCClient(engine_->GrpcAddress(), "wrong");
  ASSERT_TRUE(made.has_value());
  nodes_.push_back(*made);
  auto view = (*made)->GetTaskStatus("any");
  ASSERT_FALSE(view.has_value());
  EXPECT_NE(view.error().Message().find("code = Unauthenticated"), std::string::npos)
      << view.error().Message();

  // The right bearer token but the wrong token in the registration.
  grpc::ClientContext ctx;
  // This call passes the first check, on the metadata, so the refusal has to come from the token
  // inside the registration message.
  ctx.AddMetadata("authorization", std::string("Bearer ") + kToken);
  auto stream = stub->ClientStream(&ctx);
  ::taskengine::ClientMessage msg;
  msg.mutable_register_()->set_name("impostor");
  msg.mutable_register_()->set_capabilities(R"({"models":["llama3"]})");
  msg.mutable_register_()->set_auth_token("wrong");
  ASSERT_TRUE(stream->Write(msg));
  ::taskengine::ServerMessage answer;
  EXPECT_FALSE(stream->Read(&answer));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // Neither became a node.
  auto resp = Post("/v1/chat/completions", ChatBody("llama3"));
  // 503 means the engine knows no node at all. Had the impostor been accepted with llama3, the
  // request would have been queued for it instead.
  EXPECT_EQ(resp.StatusCode, 503) << resp.Body;
}

TEST_F(DevEngineTest, ClientLeavingMidStreamFailsTheTask) {
  // A single place, so that the end of the test can tell whether it was given back: with more, the
  // next task would be handed out anyway.
  auto node = Connect("node-a", {"llama3"}, 1);
  auto reader = std::async(std::launch::async, [&] {
    return OpenStream("/v1/chat/completions", ChatBody("llama3", true));
  });
  auto task = Take(*node);
  ASSERT_NE(task, nullptr);
  auto chunks = base::MakeChannel<std::string>(10);
  auto done = base::MakeChannel<bool>(1);
  ASSERT_TRUE(node->StreamTaskResultChunks(nullptr, task->ID, chunks, done).has_value());
  ASSERT_TRUE(chunks->Send("Once"));
  EventReader events = reader.get();
  ASSERT_TRUE(events.Next().has_value());
  EXPECT_EQ(ViewStatus(*node, task->ID), "assigned");

  events.Close();
  // The node sends nothing after the client has left, so the engine has to notice the closed
  // connection by itself, and the log line is the sign that it has.
  ASSERT_TRUE(logs_.WaitFor("Task " + task->ID + " model=llama3 node=node-a status=failed", kWait));
  EXPECT_EQ(ViewStatus(*node, task->ID), "failed");
  EXPECT_TRUE(logs_.Contains("the client closed the connection"));

  // The node's place comes back with its result (here the cancellation's).
  chunks->Close();
  // The task has already failed by now, but the result is still accepted. Without it node-a would
  // stay full and the next request would wait in the queue.
  ASSERT_TRUE(node->SubmitResult(task->ID, std::nullopt, "task was cancelled", 40).has_value());
  auto next = PostAsync("/v1/chat/completions", ChatBody("llama3"));
  auto second = Take(*node);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(node->SubmitResult(second->ID, JSON{{"content", "ok"}}, std::nullopt, 1).has_value());
  EXPECT_EQ(next.get()->StatusCode, 200);
}

// Tasks go round robin over the nodes that serve the model, never more in
// flight on a node than its max_concurrent_tasks; the rest wait for a place.
TEST_F(DevEngineTest, RoundRobinWithinEachNodesBound) {
  auto a = Connect("node-a", {"llama3", "qwen"}, 2);
  auto b = Connect("node-b", {"llama3"}, 1);

  std::vector<std::future<base::Result<httpclient::Response>>> answers;
  const auto send = [&] {
    answers.push_back(PostAsync("/v1/chat/completions", ChatBody("llama3")));
  };
  // Sending and taking alternate so that the assignment is known at each step: the first task goes
  // to a, the second to b, and the third to a again because b holds its one task.
  send();
  auto t1 = Take(*a);
  send();
  auto t2 = Take(*b);
  send();
  auto t3 = Take(*a);  // b is full
  ASSERT_TRUE(t1 && t2 && t3);

  // Both full: the fourth waits. b would be next in turn, so it is where an
  // ignored bound would show.
  send();
  // A one-second wait that has to run out. It ends with success and a null pointer, which shows
  // that the fourth request was not given to b.
  auto none = b->GetTask(kConsumer, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  ASSERT_TRUE(a->SubmitResult(t1->ID, JSON{{"content", "1"}}, std::nullopt, 1).has_value());
  auto t4 = Take(*a);  // the place a freed
  ASSERT_NE(t4, nullptr);

  // The three tasks still open, each paired with the node that holds it, since a result goes back
  // through the node that took the task.
  const std::vector<
      std::pair<std::shared_ptr<PersistentGRPCClient>, std::shared_ptr<taskengineclient::Task>>>
      running = {{a, t3}, {b, t2}, {a, t4}};
  for (const auto& [node, task] : running) {
    ASSERT_TRUE(node->SubmitResult(task->ID, JSON{{"content", "x"}}, std::nullopt, 1).has_value());
  }
  for (auto& answer : answers) {
    auto resp = answer.get();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->StatusCode, 200) << resp->Body;
  }
  auto models = Parse(http_.Do(*httpclient::NewRequest(nullptr, "GET", URL("/v1/models")))->Body);
  ASSERT_EQ(models["data"].size(), 2u);
  EXPECT_EQ(models["data"][0]["id"], "llama3");
  EXPECT_EQ(models["data"][1]["id"], "qwen");
}

// "encoding_format": absent, null or "float" give arrays of numbers; "base64"
// gives the float32 bytes of each vector, little-endian, in Base64 (the
// OpenAI SDKs' default). The expected texts were worked out apart from the
// engine: 0.5 is 0x3F000000 and -1 0xBF800000; 0.1 rounds to the float
// 0x3DCCCCCD.
TEST_F(DevEngineTest, EmbeddingsComeAsNumbersOrBase64Float32) {
  struct Case {
    std::string name;
    // Unset leaves the field out of the request, while JSON null sends it as null; both have to
    // give numbers.
    std::optional<JSON> format;
    JSON result;
    int status;
    JSON embeddings;  // the answer's, in order
  };
  const JSON vectors = {{0.5, -1}, {0.1, -2.5, 0.001}};
  // Text length follows from the float count: 0.5 and -1 make 8 bytes, little-endian 00 00 00 3F
  // 00 00 80 BF, hence 12 characters with one padding sign; three floats make 12 bytes and 16
  // characters without padding.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, JSON{{"embeddings", vectors}}, 200, vectors},
      {"null", JSON(nullptr), JSON{{"embeddings", vectors}}, 200, vectors},
      {"float", JSON("float"), JSON{{"embeddings", vectors}}, 200, vectors},
      {"base64",
       JSON("base64"),
       JSON{{"embeddings", vectors}},
       200,
       {"AAAAPwAAgL8=", "zczMPQAAIMBvEoM6"}},
      // One vector as "embedding" (no "embeddings"), and an empty vector.
      // 0.25 is 0x3E800000.
      {"base64 one", JSON("base64"), JSON{{"embedding", {0.25}}}, 200, {"AACAPg=="}},
      {"base64 empty", JSON("base64"), JSON{{"embeddings", {JSON::array()}}}, 200, {""}},
      // A vector the engine cannot put into float32 bytes is the node's fault.
      {"base64 of text", JSON("base64"), JSON{{"embeddings", {{1, "x"}}}}, 502, nullptr},
  };

  auto node = Connect("node-a", {"llama3"}, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON body{{"model", "llama3"}, {"input", {"a", "b"}}};
    if (c.format) body["encoding_format"] = *c.format;
    auto answer = PostAsync("/v1/embeddings", body);
    auto task = Take(*node);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(node->SubmitResult(task->ID, c.result, std::nullopt, 3).has_value());
    auto resp = answer.get();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->StatusCode, c.status) << resp->Body;
    // The node reported success, so the fault lies in its data: the code is invalid_result, not
    // task_failed as for an error the node reports.
    if (c.status != 200) {
      ExpectOpenAIError(resp->Body, "invalid_result", "task_error");
      continue;
    }
    const JSON got = Parse(resp->Body);
    ASSERT_EQ(got["data"].size(), c.embeddings.size()) << resp->Body;
    for (size_t i = 0; i < c.embeddings.size(); ++i) {
      EXPECT_EQ(got["data"][i]["index"], i);
      EXPECT_EQ(got["data"][i]["embedding"], c.embeddings[i]) << resp->Body;
    }
  }
}

// GET /v1/models/{id}: the list's entry for a model a node serves, OpenAI's
// 404 for any other. An id with a slash arrives percent-encoded, as the SDKs
// send it.
TEST_F(DevEngineTest, ModelsAreRetrievedOneByOne) {
  auto node = Connect("node-a", {"llama3", "org/model:8b"}, 1);
  httpclient::Client http{httpclient::ClientOptions{.Timeout = 30s, .DisableKeepAlives = true}};
  const auto get = [&](const std::string& path) {
    auto resp = http.Do(*httpclient::NewRequest(nullptr, "GET", URL(path)));
    EXPECT_TRUE(resp.has_value()) << path;
    return resp ? *resp : httpclient::Response{};
  };

  const JSON list = Parse(get("/v1/models").Body);
  ASSERT_EQ(list["data"].size(), 2u);
  // Entries are compared with those of the list, so both endpoints must describe a model alike.
  // The id with a slash and a colon is asked for encoded and as it is, and both have to find it.
  const std::vector<std::pair<std::string, JSON>> found = {
      {"/v1/models/llama3", list["data"][0]},
      {"/v1/models/org%2Fmodel%3A8b", list["data"][1]},
      {"/v1/models/org/model:8b", list["data"][1]},
  };
  for (const auto& [path, entry] : found) {
    SCOPED_TRACE(path);
    auto resp = get(path);
    EXPECT_EQ(resp.StatusCode, 200) << resp.Body;
    EXPECT_EQ(Parse(resp.Body), entry);
  }

  // "llama" is the beginning of a served id and must not match it.
  for (const std::string path : {"/v1/models/mistral", "/v1/models/llama"}) {
    SCOPED_TRACE(path);
    auto resp = get(path);
    EXPECT_EQ(resp.StatusCode, 404) << resp.Body;
    ExpectOpenAIError(resp.Body, "model_not_found", "invalid_request_error");
  }
}

// With "stream_options": {"include_usage": true} every chunk carries
// "usage": null and a last chunk of no choices carries the node's token
// counts, just before [DONE]; without it no chunk has "usage".
TEST_F(DevEngineTest, StreamedAnswersEndWithUsageWhenAskedFor) {
  struct Case {
    std::string name;
    std::string path;
    JSON body;
    JSON result;
    JSON usage;  // null: no usage asked for
  };
  const JSON withUsage{{"include_usage", true}};
  const JSON chat = ChatBody("llama3", true);
  const auto with = [](JSON body, const JSON& extra) {
    body.update(extra);
    return body;
  };
  const JSON completion{{"model", "llama3"}, {"prompt", "Once"}, {"stream", true}};
  // Totals are summed from Ollama's counts, 4 and 2 giving 6, while counts already in OpenAI's
  // form come out as 9, 3 and 12. Leaving the option out and setting it to false have to look the
  // same.
  const std::vector<Case> cases = {
      {"chat, Ollama's counts", "/v1/chat/completions", with(chat, {{"stream_options", withUsage}}),
       JSON{{"content", "Hello"}, {"prompt_eval_count", 4}, {"eval_count", 2}},
       JSON{{"prompt_tokens", 4}, {"completion_tokens", 2}, {"total_tokens", 6}}},
      {"chat, OpenAI's counts", "/v1/chat/completions", with(chat, {{"stream_options", withUsage}}),
       JSON{{"content", "Hello"},
            {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}},
       JSON{{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}},
      {"completion", "/v1/completions", with(completion, {{"stream_options", withUsage}}),
       JSON{{"text", "Hello"}, {"prompt_eval_count", 1}, {"eval_count", 5}},
       JSON{{"prompt_tokens", 1}, {"completion_tokens", 5}, {"total_tokens", 6}}},
      {"not asked", "/v1/chat/completions", chat,
       JSON{{"content", "Hello"}, {"prompt_eval_count", 4}, {"eval_count", 2}}, nullptr},
      {"asked not to", "/v1/chat/completions",
       with(chat, {{"stream_options", {{"include_usage", false}}}}),
       JSON{{"content", "Hello"}, {"prompt_eval_count", 4}, {"eval_count", 2}}, nullptr},
  };

  auto node = Connect("node-a", {"llama3"}, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::async(std::launch::async, [&] { return OpenStream(c.path, c.body); });
    auto task = Take(*node);
    ASSERT_NE(task, nullptr);
    auto chunks = base::MakeChannel<std::string>(10);
    auto done = base::MakeChannel<bool>(1);
    ASSERT_TRUE(node->StreamTaskResultChunks(nullptr, task->ID, chunks, done).has_value());
    ASSERT_TRUE(chunks->Send("Hel"));
    EventReader events = reader.get();
    // Sent without reading in between, so the engine may see "Hel" and "Hello" apart or together.
    // The checks below therefore join the text instead of counting events.
    ASSERT_TRUE(chunks->Send("Hello"));
    chunks->Close();
    ASSERT_TRUE(done->Recv().has_value());
    ASSERT_TRUE(node->SubmitResult(task->ID, c.result, std::nullopt, 30).has_value());

    std::vector<JSON> got;
    for (;;) {
      auto payload = events.Next();
      ASSERT_TRUE(payload.has_value()) << "no [DONE]";
      if (*payload == "[DONE]") break;
      got.push_back(Parse(*payload));
    }
    EXPECT_EQ(events.Next(), std::nullopt);
    ASSERT_GE(got.size(), 2u);  // the text (one or two pieces), the finish reason[, the usage]
    std::string text;
    for (const auto& event : got) {
      // The usage chunk has an empty choices array, so there is no element 0 to read.
      if (event["choices"].empty()) continue;
      const JSON& choice = event["choices"][0];
      // Chat chunks carry their text in delta and completion chunks in text; a delta without
      // content, as in the finishing chunk, adds an empty string.
      text += choice.contains("delta") ? choice["delta"].value("content", std::string())
                                       : choice["text"].get<std::string>();
    }
    EXPECT_EQ(text, "Hello");
    if (c.usage.is_null()) {
      for (const auto& event : got) EXPECT_FALSE(event.contains("usage")) << event.dump();
      EXPECT_FALSE(got.back()["choices"].empty());
      continue;
    }
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      ASSERT_TRUE(got[i].contains("usage")) << got[i].dump();
      EXPECT_TRUE(got[i]["usage"].is_null()) << got[i].dump();
      EXPECT_EQ(got[i]["choices"].size(), 1u) << got[i].dump();
    }
    const JSON& last = got.back();
    EXPECT_EQ(last["choices"], JSON::array()) << last.dump();
    EXPECT_EQ(last["usage"], c.usage) << last.dump();
    EXPECT_EQ(last["id"], got.front()["id"]);
    EXPECT_EQ(last["object"], got.front()["object"]);
    EXPECT_EQ(last["model"], "llama3");
  }
}

// A known path asked with another method is 405 with the methods it serves
// in "Allow"; a path nothing serves stays 404. Both with an OpenAI error.
TEST_F(DevEngineTest, WrongMethodOnAKnownPathIs405WithAllow) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::optional<std::string> allow;
  };
  // No node is connected and no token is sent, so the method is judged before either matters, also
  // on the /api/v1 paths. Paths that merely begin like a known one, or lack the model id, are 404.
  const std::vector<Case> cases = {
      {"GET", "/v1/chat/completions", 405, "POST"},
      {"HEAD", "/v1/chat/completions", 405, "POST"},
      {"PUT", "/v1/completions", 405, "POST"},
      {"GET", "/v1/embeddings", 405, "POST"},
      {"POST", "/v1/models", 405, "GET, HEAD"},
      {"DELETE", "/v1/models/llama3", 405, "GET, HEAD"},
      {"GET", "/api/v1/clients/register", 405, "POST"},
      {"GET", "/api/v1/clients/node-1/heartbeat", 405, "POST"},
      {"PATCH", "/api/v1/tasks/t-1", 405, "GET, HEAD"},
      {"GET", "/v1/nothing", 404, std::nullopt},
      {"POST", "/v1/chat/completions/more", 404, std::nullopt},
      {"GET", "/v1/models/", 404, std::nullopt},  // no id
      {"HEAD", "/v1/models", 200, std::nullopt},
  };
  httpclient::Client http{httpclient::ClientOptions{.Timeout = 30s, .DisableKeepAlives = true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = http.Do(*httpclient::NewRequest(nullptr, c.method, URL(c.path)));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, c.status) << resp->Body;
    // An unset allow demands that the header is missing, so a 404 or 200 with an Allow header
    // fails.
    EXPECT_EQ(httpclient::HeaderValue(resp->Header, "Allow"), c.allow);
    if (c.status == 200 || c.method == "HEAD") continue;
    ExpectOpenAIError(resp->Body, c.status == 405 ? "method_not_allowed" : "not_found",
                      "invalid_request_error");
  }
}

// The node's REST client runs against the engine's /api/v1 endpoints.
TEST_F(DevEngineTest, RestWorkerTakesAndAnswersTasks) {
  auto made = taskengineclient::NewClient("http://" + engine_->HttpAddress(), kToken);
  ASSERT_TRUE(made.has_value());
  auto rest = *made;
  auto reg = rest->Register("rest-node", "127.0.0.1",
                            JSON{{"models", {"llama3"}}, {"max_concurrent_tasks", 1}}, {});
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  ASSERT_TRUE(rest->Heartbeat().has_value());

  auto answer =
      PostAsync("/v1/completions", JSON{{"model", "llama3"}, {"prompt", "2+2="}, {"stream", true}});
  auto task = rest->GetTask(kConsumer, 5);
  ASSERT_TRUE(task.has_value() && *task) << (task ? "no task" : task.error().Message());
  EXPECT_EQ((*task)->TaskType, "completion");
  EXPECT_EQ((*task)->RequestData->value("prompt", ""), "2+2=");

  // Over REST a streamed task's output arrives as one result.
  auto chunks = base::MakeChannel<std::string>(2);
  auto done = base::MakeChannel<bool>(1);
  // The channel has room for two, so this does not block without a reader, and closing it before
  // the call gives the client the complete output.
  ASSERT_TRUE(chunks->Send("4"));
  chunks->Close();
  ASSERT_TRUE(rest->StreamTaskResultChunks(nullptr, (*task)->ID, chunks, done).has_value());
  // There is no SubmitResult in this test: over REST the collected chunks are the result and
  // complete the task.
  auto resp = answer.get();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_NE(resp->Body.find(R"("text":"4")"), std::string::npos) << resp->Body;
  EXPECT_NE(resp->Body.find("data: [DONE]"), std::string::npos) << resp->Body;

  auto view = rest->GetTaskStatus((*task)->ID);
  ASSERT_TRUE(view.has_value() && *view);
  EXPECT_EQ((*view)->Status, "completed");
  // An unknown id is a success with a null pointer; a refused token, checked at the end, is an
  // error. Callers can thus tell the two apart.
  auto unknown = rest->GetTaskStatus("no-such-task");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, nullptr);

  auto wrong = taskengineclient::NewClient("http://" + engine_->HttpAddress(), "wrong");
  auto refused = (*wrong)->Register("x", "127.0.0.1", JSON{{"models", {"llama3"}}}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("status 401"), std::string::npos);
  EXPECT_FALSE((*wrong)->GetTaskStatus((*task)->ID).has_value());
}

}  // namespace
}  // namespace vantor::devengine
