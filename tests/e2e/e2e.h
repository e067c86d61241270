#pragma once

// What the end-to-end tests share: how long they wait, the chat request data
// they hand the node, and the fixture that runs the node binary against a fake
// task engine (and a fake Ollama) and reads what it submits.

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/wire_task.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {

using namespace std::chrono_literals;

// Bound for what happens promptly.
inline constexpr auto kWait = 20s;
// Bound for what follows a fault: a reconnection, a back-end that stalls or
// breaks, a node that reports its failure.
inline constexpr auto kFaultWait = 60s;
// Bound for work on tens of megabytes of input, which the sanitizer builds run
// many times slower than a normal build.
inline constexpr auto kBulkWait = 120s;

// A chat of one user message, with `extra` members of the request beside it.
inline std::string Chat(const std::string& text, const base::JSON& extra = base::JSON::object()) {
  base::JSON body = {{"messages", {{{"role", "user"}, {"content", text}}}}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return *base::MarshalJSON(body);
}

// The same chat, asking for a streamed answer.
inline std::string StreamedChat(const std::string& text) { return Chat(text, {{"stream", true}}); }

// How a suite's node is started and how long the fixture's helpers wait.
struct NodeOptions {
  // The node's AUTH_TOKEN.
  std::string token = "e2e-token";
  // The node counts as started once the engine has had each of these from it.
  std::vector<::taskengine::ClientMessage::MessageCase> startedBy = {
      ::taskengine::ClientMessage::kRegister, ::taskengine::ClientMessage::kHeartbeat};
  // Bound for the start, and for each result or chunk the helpers wait for.
  base::Duration wait = kWait;
};

// A fixture for tests of the node binary against a fake task engine on
// 127.0.0.1, started before each test. A suite puts its own variables in
// `env_` (from its constructor, once its fakes have addresses) and starts the
// node with StartNode, in its SetUp or in each test.
class NodeFixture : public ::testing::Test {
 protected:
  explicit NodeFixture(NodeOptions options = {}) : options_(std::move(options)) {}

  void SetUp() override { engine_.Start(); }
  // The node ends first, while the fakes it talks to still answer.
  void TearDown() override { node_.reset(); }

  // The node's environment: its token, the engine's address and the suite's
  // variables, with `extra` added or replacing.
  testing::NodeProcess::Env Env(const testing::NodeProcess::Env& extra = {}) const {
    testing::NodeProcess::Env env = {{"AUTH_TOKEN", options_.token},
                                     {"TASK_ENGINE_GRPC_ADDR", engine_.Address()}};
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Starts the node binary with Env(extra), and waits for nothing.
  void Launch(const testing::NodeProcess::Env& extra = {}) {
    auto started = testing::NodeProcess::Start(VANTOR_NODE_BINARY, Env(extra));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    node_ = std::move(*started);
  }

  // Starts the node binary with Env(extra) and waits until it has started
  // (NodeOptions::startedBy).
  void StartNode(const testing::NodeProcess::Env& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(Launch(extra));
    for (auto kind : options_.startedBy) {
      ASSERT_TRUE(engine_.WaitForCount(kind, 1, options_.wait)) << "message kind " << kind;
    }
  }

  // Pushes the task `id` of `spec` on the engine's stream.
  void Push(const std::string& id, const testing::WireTaskSpec& spec = {}) {
    ASSERT_TRUE(engine_.PushTask(testing::WireTask(id, spec))) << id;
  }

  // The first result the node submitted for `id`; an empty one, and a
  // failure, when none came within `wait` (by default the suite's).
  ::taskengine::SubmitResultRequest ResultOf(const std::string& id,
                                             std::optional<base::Duration> wait = {}) {
    auto found = engine_.WaitForResult(id, wait.value_or(options_.wait));
    EXPECT_TRUE(found.has_value()) << "no result for " << id;
    return found.value_or(::taskengine::SubmitResultRequest());
  }

  // The data of a result that must be a success in JSON.
  base::JSON ResultData(const std::string& id, std::optional<base::Duration> wait = {}) {
    auto r = ResultOf(id, wait);
    EXPECT_FALSE(r.has_error_msg()) << r.error_msg();
    auto parsed = base::ParseJSON(r.result_data());
    EXPECT_TRUE(parsed.has_value()) << r.result_data();
    return parsed ? *parsed : base::JSON();
  }

  // The error of a result that must be a failure.
  std::string ErrorOf(const std::string& id) {
    auto r = ResultOf(id);
    return r.has_error_msg() ? r.error_msg() : "<no error: " + r.result_data() + ">";
  }

  // Waits until a result chunk of `id` carries exactly `content`.
  bool WaitForChunk(const std::string& id, const std::string& content) {
    return engine_.WaitForChunk(id, content, options_.wait);
  }

  const NodeOptions options_;
  testing::FakeEngine engine_;
  testing::NodeProcess::Env env_;  // the suite's variables
  std::unique_ptr<testing::NodeProcess> node_;
};

// The fixture with a fake Ollama holding `models`, which the node is told of
// (OLLAMA_URL).
class OllamaNodeFixture : public NodeFixture {
 protected:
  explicit OllamaNodeFixture(std::initializer_list<std::string> models, NodeOptions options = {})
      : NodeFixture(std::move(options)) {
    for (const auto& model : models) ollama_.AddModel(model);
    env_["OLLAMA_URL"] = ollama_.BaseURL();
  }

  testing::FakeOllama ollama_;
};

}  // namespace vantor::e2e
