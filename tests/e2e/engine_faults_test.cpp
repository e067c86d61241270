// The real node binary against an engine that misbehaves: one that refuses
// the node's token, restarts under running tasks, accepts connections but
// never answers, or is left behind at shutdown. Each must end in a state an
// operator can see: a result delivered, a retry logged, or an exit status.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/waker.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::SilentEngine;
using testing::WireTask;

// A refusal must end the node within seconds, well below the registration
// time-out (30 s) and the reconnection waits.
constexpr auto kRefusalExit = 12s;

const char* kStoryChat = R"({"messages":[{"role":"user","content":"tell a story"}],"stream":true})";

class EngineFaultsTest : public OllamaNodeFixture {
 protected:
  // The node starts in each test; StartNode waits for its first heartbeat.
  EngineFaultsTest()
      : OllamaNodeFixture({"m1"}, {.startedBy = {ClientMessage::kHeartbeat}, .wait = kFaultWait}) {
    env_["PARALLEL_WORKERS"] = "2";
  }

  static testing::NodeProcess::Env Workers(int n) {
    return {{"PARALLEL_WORKERS", std::to_string(n)}};
  }

  // Waits until the node has sent a first result chunk for `id`.
  bool WaitForFirstChunk(const std::string& id) {
    return engine_.WaitFor(
        [&](const std::vector<FakeEngine::Received>& all) {
          for (const auto& m : all) {
            if (m.message.has_result_chunk() && m.message.result_chunk().task_id() == id) {
              return true;
            }
          }
          return false;
        },
        kFaultWait);
  }
};

// --- refusal of the node's token --------------------------------------------

TEST_F(EngineFaultsTest, RefusalAtStartEndsTheProcessWithTheEnginesCodeAndText) {
  struct Case {
    grpc::StatusCode code;
    std::string text;
    std::string shown;  // how the line carries the code and the text
  };
  const std::vector<Case> cases = {
      {grpc::StatusCode::UNAUTHENTICATED, "invalid token",
       "code = Unauthenticated desc = invalid token"},
      {grpc::StatusCode::PERMISSION_DENIED, "node not allowed",
       "code = PermissionDenied desc = node not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    engine_.SetRejectStreams(grpc::Status(c.code, c.text));
    ASSERT_NO_FATAL_FAILURE(Launch());
    EXPECT_EQ(node_->WaitExit(kRefusalExit), 1);
    EXPECT_TRUE(node_->WaitForLine("Worker failed: ", kFaultWait));
    bool carried = false;
    for (const auto& line : node_->Lines()) {
      if (line.find("Worker failed: ") != std::string::npos &&
          line.find(c.shown) != std::string::npos) {
        carried = true;
      }
    }
    EXPECT_TRUE(carried) << "no \"Worker failed\" line carries " << c.shown;
    node_.reset();
  }
}

// A token revoked while the node runs: the engine ends the running stream
// with a refusal, or refuses the stream the node reconnects with.
TEST_F(EngineFaultsTest, RefusalWhileRunningEndsTheProcessWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  ASSERT_TRUE(engine_.FailStream(grpc::StatusCode::UNAUTHENTICATED, "token revoked"));
  EXPECT_EQ(node_->WaitExit(kRefusalExit), 1);
  EXPECT_TRUE(node_->WaitForLine("code = Unauthenticated desc = token revoked", kFaultWait));
  node_.reset();

  engine_.SetRejectStreams(std::nullopt);
  const int before = engine_.StreamsOpened();
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kHeartbeat, 1, kFaultWait, before + 1));
  engine_.SetRejectStreams(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "token revoked"));
  ASSERT_TRUE(engine_.EndStream());
  EXPECT_EQ(node_->WaitExit(kRefusalExit), 1);
  EXPECT_TRUE(node_->WaitForLine("code = PermissionDenied desc = token revoked", kFaultWait));
  EXPECT_EQ(node_->CountLines("Reconnection attempt 2"), 0u);
}

// --- a full task queue and a close while connecting --------------------------

TEST_F(EngineFaultsTest, TaskBeyondAFullQueueIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartNode(Workers(1)));
  ollama_.GateLines(true);
  ASSERT_NO_FATAL_FAILURE(Push("busy", {.requestData = kStoryChat}));
  ASSERT_TRUE(WaitForFirstChunk("busy"));  // the one worker holds it

  // 64 tasks fill the node's queue; the next one cannot be queued.
  for (int i = 1; i <= 65; ++i) {
    ASSERT_TRUE(engine_.PushTask(WireTask("q" + std::to_string(i))));
  }
  auto refused = engine_.WaitForResult("q65", kFaultWait);
  ASSERT_TRUE(refused.has_value()) << "the task beyond the queue was dropped";
  EXPECT_EQ(refused->error_msg(), "task queue full: the node cannot take the task now");
  EXPECT_EQ(refused->result_data(), "null");
  EXPECT_FALSE(engine_.WaitForResult("q64", 0s).has_value());  // still queued
  EXPECT_FALSE(engine_.WaitForResult("busy", 0s).has_value());
}

TEST_F(EngineFaultsTest, ShutdownIsPromptWhileConnectingToASilentEngine) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  const int port = engine_.Port();
  engine_.Stop();
  SilentEngine silent(port);
  ASSERT_TRUE(silent.ok());
  // The reconnection has reached the silent engine and waits for its answer.
  ASSERT_TRUE(silent.WaitForConnections(1, kFaultWait));
  ASSERT_TRUE(node_->WaitForLine("Reconnection attempt 1", kFaultWait));
  const auto start = base::Clock::now();
  ASSERT_TRUE(node_->Signal(SIGTERM));
  EXPECT_EQ(node_->WaitExit(kFaultWait), 0);
  EXPECT_LT(base::Clock::now() - start, 3s);  // the wait for the connection is 10 s
}

// --- shutdown with tasks in flight ---------------------------------------------

TEST_F(EngineFaultsTest, ShutdownSendsNothingForTasksInFlight) {
  constexpr int kTasks = 8;
  ASSERT_NO_FATAL_FAILURE(StartNode(Workers(kTasks)));
  ollama_.GateLines(true);
  std::vector<std::string> ids;
  for (int i = 1; i <= kTasks; ++i) {
    ids.push_back("flight-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(Push(ids.back(), {.requestData = kStoryChat}));
  }
  for (const auto& id : ids) ASSERT_TRUE(WaitForFirstChunk(id)) << id;

  const size_t before = engine_.Messages().size();
  ASSERT_TRUE(node_->Signal(SIGTERM));
  EXPECT_EQ(node_->WaitExit(kFaultWait), 0);

  const auto all = engine_.Messages();
  for (size_t i = before; i < all.size(); ++i) {
    const auto& m = all[i].message;
    EXPECT_FALSE(m.has_submit_result())
        << "result after the signal for " << m.submit_result().task_id();
    EXPECT_FALSE(m.has_result_chunk())
        << "chunk after the signal for " << m.result_chunk().task_id();
    EXPECT_FALSE(m.has_task_status_update() && m.task_status_update().status() == "failed")
        << "\"failed\" after the signal for " << m.task_status_update().task_id();
  }
}

// --- an engine restart under a running task --------------------------------------

TEST_F(EngineFaultsTest, ResultFinishedDuringReconnectionReachesTheRestartedEngine) {
  ASSERT_NO_FATAL_FAILURE(StartNode(Workers(1)));
  ollama_.GateLines(true);
  ASSERT_NO_FATAL_FAILURE(Push("held-1", {.requestData = kStoryChat}));
  ASSERT_TRUE(WaitForFirstChunk("held-1"));

  const int port = engine_.Port();
  engine_.Stop();
  ASSERT_TRUE(node_->WaitForLine("Reconnection attempt 1", kFaultWait));
  ollama_.GateLines(false);  // the task finishes while there is no stream
  ASSERT_TRUE(node_->WaitForLine("Holding result for task held-1", kFaultWait));
  engine_.Start(port);

  auto result = engine_.WaitForResult("held-1", kFaultWait);
  ASSERT_TRUE(result.has_value()) << "the result was lost to the reconnection";
  EXPECT_FALSE(result->has_error_msg()) << result->error_msg();
  // It came after the node had registered again on the new stream.
  const auto all = engine_.Messages();
  int registeredOn = 0;
  for (const auto& m : all) {
    if (m.message.has_register_()) registeredOn = m.stream;
    if (m.message.has_submit_result() && m.message.submit_result().task_id() == "held-1") {
      EXPECT_GT(m.stream, 1);
      EXPECT_EQ(registeredOn, m.stream) << "result sent before the registration";
      break;
    }
  }
  EXPECT_EQ(node_->CountLines("Giving up result"), 0u);
}

// --- an engine that accepts connections but never answers ------------------------

TEST_F(EngineFaultsTest, SilentEngineAtStartIsRetriedAsUnavailable) {
  auto silent = std::make_unique<SilentEngine>();
  ASSERT_TRUE(silent->ok());
  const int port = silent->Port();
  ASSERT_NO_FATAL_FAILURE(Launch(
      {{"TASK_ENGINE_GRPC_ADDR", silent->Address()}, {"TASK_ENGINE_CONNECT_TIMEOUT", "2s"}}));

  // The first wait for the connection (the setting's 2 s) ends as
  // "unavailable", and is tried again.
  ASSERT_TRUE(node_->WaitForLine("did not answer within 2s", kFaultWait));
  ASSERT_TRUE(node_->WaitForLine("Task engine not reachable (start-up attempt 1)", kFaultWait));
  EXPECT_FALSE(node_->WaitExit(0s).has_value());

  // Once a real engine answers on that port, the node gets through.
  silent.reset();
  FakeEngine later;
  later.Start(port);
  EXPECT_TRUE(later.WaitForCount(ClientMessage::kHeartbeat, 1, 60s));
  EXPECT_FALSE(node_->WaitExit(0s).has_value());
}

// SIGTERM or SIGINT while the node still looks for its engine (nothing
// listening, or an engine that never answers) ends it in order, status 0,
// within 2 s.
TEST_F(EngineFaultsTest, ASignalDuringStartUpEndsTheNodeWithStatusZero) {
  const struct {
    int signal;
    bool silent;  // else nothing listens
  } cases[] = {{SIGTERM, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    std::optional<SilentEngine> silent;
    std::string address = engine_.Address();
    if (c.silent) {
      silent.emplace();
      ASSERT_TRUE(silent->ok());
      address = silent->Address();
    } else {
      engine_.Stop();
    }
    ASSERT_NO_FATAL_FAILURE(Launch({{"TASK_ENGINE_GRPC_ADDR", address}}));
    if (c.silent) {
      ASSERT_TRUE(silent->WaitForConnections(1, kFaultWait));
    } else {
      // One line per attempt, numbered over the nested retries of the
      // start-up; each layer's own line is debug.
      ASSERT_TRUE(node_->WaitForLine("Task engine not reachable (start-up attempt 2)", kFaultWait));
      EXPECT_EQ(node_->CountLines("Task engine not reachable (start-up attempt 1): "), 1u);
      EXPECT_EQ(node_->CountLines("not ready yet"), 0u);
    }
    const auto start = base::Clock::now();
    ASSERT_TRUE(node_->Signal(c.signal));
    EXPECT_EQ(node_->WaitExit(kFaultWait), 0);
    EXPECT_LT(base::Clock::now() - start, 2s);
    EXPECT_TRUE(node_->WaitForLine("Shutting down...", 0s));
  }
}

}  // namespace
}  // namespace vantor::e2e
