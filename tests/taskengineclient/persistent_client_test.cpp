#include "taskengineclient/persistent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"
#include "support/fake_engine.h"
#include "support/process_info.h"
#include "support/wire_task.h"
#include "taskengineclient/network_errors.h"

namespace vantor::taskengineclient {
namespace {

using namespace std::chrono_literals;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::ThreadCount;
using testing::WireTask;

constexpr auto kWait = 10s;  // upper bound for things that happen promptly

// Shrinks the client's waits so that retries and reconnections finish in milliseconds. Tests that
// need another value copy this set and change single fields, which leaves the remaining waits
// short.
PersistentClientTimings FastTimings() {
  PersistentClientTimings t;
  // Start doubles this between attempts: 10ms after the first failure and 20ms after the second,
  // the two waits the test against a stopped engine looks for.
  t.startRetryBase = 10ms;
  t.connectWait = 2s;
  t.sendRetryPause = 20ms;
  t.registerRetryPause = 20ms;
  t.chunkDonePause = 50ms;
  t.reconnectFirstWait = 20ms;
  t.backoffCapThreshold = 150ms;
  t.backoffCap = 300ms;
  // How long a finished result may wait for a lost stream. Tests in which the result must outlive
  // an outage raise it; the others rely on it ending soon.
  t.resultHoldLimit = 200ms;
  return t;
}

// The tasks the engine pushes in these tests: a chat for "llama3" without
// messages.
const testing::WireTaskSpec kTask = [] {
  testing::WireTaskSpec spec;
  spec.model = "llama3";
  spec.requestData = R"({"messages":[]})";
  return spec;
}();

// The inner braces become a JSON array of two strings, which is how the registration test expects
// "models" to look on the wire.
base::JSON Capabilities() {
  return base::JSON{{"models", {"llama3", "qwen"}}, {"streaming", true}};
}

class PersistentClientTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.Start(); }
  // Some tests have already closed the client by now, so Close must tolerate a second call. The
  // client is closed here while the engine member still exists.
  void TearDown() override {
    if (client) client->Close();
  }

  std::shared_ptr<PersistentGRPCClient> Make(std::vector<PersistentClientOption> options = {}) {
    // The defaults go in front so that the test's own options are applied after them and win.
    // WithRegistrationTimeout(200ms) from a test thus replaces the 2s given here.
    options.insert(options.begin(), {WithTimings(FastTimings()), WithRegistrationTimeout(2s)});
    auto made = NewPersistentGRPCClient(engine.Address(), "secret-token", options);
    EXPECT_TRUE(made.has_value());
    client = *made;
    return client;
  }

  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. A failed
  // step is recorded, and the test goes on with the client it gets.
  std::shared_ptr<PersistentGRPCClient> StartedAndRegistered(
      std::vector<PersistentClientOption> options = {}) {
    Make(std::move(options));
    EXPECT_TRUE(client->Start().has_value());
    auto reg = client->Register("node-a", "10.0.0.5", Capabilities(), {"gpu", "eu"});
    EXPECT_TRUE(reg.has_value()) << (reg ? "" : reg.error().Message());
    return client;
  }

  // Members are destroyed in reverse order: the client first, then the engine, and the log capture
  // last, so lines written while the other two shut down still have somewhere to go.
  base::LogCapture logs;
  FakeEngine engine;
  std::shared_ptr<PersistentGRPCClient> client;
};

// The engine's answer holds a valid UUID, so the client gives up the identifier it made for itself
// and uses the assigned one from then on, starting with the heartbeat that follows registration.
TEST_F(PersistentClientTest, RegistrationCarriesDetailsTokenAndAdoptsUUID) {
  const std::string assigned = "3f1c2a9e-5b7d-4c1e-9a2b-7d8e6f5a4b3c";
  engine.SetRegisterID(assigned);
  Make();
  ASSERT_TRUE(client->Start().has_value());
  auto reg = client->Register("node-a", "10.0.0.5", Capabilities(), {"gpu", "eu"});
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->ID, assigned);
  EXPECT_EQ(reg->Status, "active");
  EXPECT_EQ(base::ToString(client->GetClientID()), assigned);

  auto regs = engine.MessagesOf(ClientMessage::kRegister);
  ASSERT_EQ(regs.size(), 1u);
  const auto& r = regs[0].message.register_();
  EXPECT_EQ(r.name(), "node-a");
  EXPECT_EQ(r.address(), "10.0.0.5");
  // Capabilities travel as one compact JSON string, not as separate message fields, so this
  // comparison is sensitive to key order and spacing.
  EXPECT_EQ(r.capabilities(), R"({"models":["llama3","qwen"],"streaming":true})");
  EXPECT_THAT(r.tags(), ::testing::ElementsAre("gpu", "eu"));
  EXPECT_EQ(r.auth_token(), "secret-token");
  // The token is sent twice: inside the register message and as a bearer header on the call. gRPC
  // metadata keys are lower case, hence the spelling of the lookup key.
  auto auth = regs[0].metadata.find("authorization");
  ASSERT_NE(auth, regs[0].metadata.end());
  EXPECT_EQ(auth->second, "Bearer secret-token");

  // The heartbeat that follows the answer carries the adopted identifier.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kHeartbeat, 1, kWait));
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kHeartbeat)[0].message.heartbeat().client_id(),
            assigned);
  EXPECT_TRUE(logs.WaitFor("Heartbeat sent immediately after registration", kWait));
  EXPECT_TRUE(
      logs.Contains("PersistentGRPCClient.Register - Models count: 2, Models: [llama3 qwen]"));
  // Goes through each captured line, so a new log statement that prints the token fails here even
  // if it has nothing to do with registration.
  for (const auto& line : logs.Lines())
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// Counterpart to the UUID case. The caller is told the engine's "node-17", but the client keeps
// its own identifier and sends that in heartbeats. Capabilities without "models" cause a warning
// and do not stop the registration.
TEST_F(PersistentClientTest, NonUUIDAnswerKeepsOwnIdentifier) {
  engine.SetRegisterID("node-17");
  Make();
  const auto before = client->GetClientID();
  ASSERT_TRUE(client->Start().has_value());
  auto reg = client->Register("n", "a", base::JSON{{"streaming", true}}, {});
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->ID, "node-17");
  EXPECT_EQ(client->GetClientID(), before);
  EXPECT_TRUE(logs.Contains("WARNING: 'models' not found in capabilities or wrong type"));
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kHeartbeat, 1, kWait));
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kHeartbeat)[0].message.heartbeat().client_id(),
            base::ToString(before));
}

TEST_F(PersistentClientTest, LateAnswerCompletesTheNextRegister) {
  // The answer takes 600ms while Register waits 200ms, so the first call times out well before it
  // arrives.
  engine.SetRegisterDelay(600ms);
  Make({WithRegistrationTimeout(200ms)});
  ASSERT_TRUE(client->Start().has_value());
  auto first = client->Register("n", "a", Capabilities(), {});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(),
            "registration timeout after 200ms - task-engine may be overloaded");
  EXPECT_TRUE(logs.Contains(
      "Registration timeout after 200ms - stream may still be establishing connection"));

  // The first answer arrives while nobody waits; the next Register takes it.
  ASSERT_TRUE(logs.WaitFor("Heartbeat sent immediately after registration", kWait));
  // A fresh answer to this call would again take 600ms, beyond its 200ms limit. It can succeed
  // only by picking up the answer that came in after the first call had given up.
  auto second = client->Register("n", "a", Capabilities(), {});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
}

TEST_F(PersistentClientTest, RegisterBeforeStartAndStartAgainstNothing) {
  Make();
  auto reg = client->Register("n", "a", Capabilities(), {});
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().Message(), "stream not started");

  // With the engine stopped nothing listens on the port, so each attempt to open the stream is
  // refused.
  engine.Stop();
  auto started = client->Start();
  ASSERT_FALSE(started.has_value());
  const std::string text = started.error().Message();
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // rest of the text comes from gRPC and is checked only for "connection refused".
  EXPECT_EQ(text.rfind("failed to create client stream: rpc error: code = Unavailable desc = ", 0),
            0u)
      << text;
  EXPECT_TRUE(containsIgnoreCase(text, "connection refused")) << text;
  EXPECT_TRUE(isNetworkError(text));
  EXPECT_EQ(logs.Count("Task engine not ready yet (attempt 1/3)"), 1u);
  EXPECT_EQ(logs.Count("Task engine not ready yet (attempt 2/3)"), 1u);
  EXPECT_TRUE(logs.Contains("retrying in 10ms..."));
  EXPECT_TRUE(logs.Contains("retrying in 20ms..."));
  // The third failure is the last: no wait follows it, so it is returned to the caller instead of
  // being logged as another retry.
  EXPECT_EQ(logs.Count("Task engine not ready yet (attempt 3/3)"), 0u);
}

// A heartbeat answer may carry an override or leave it out. The first answer leaves it out and
// must not reach the callback; if it did, the final comparison with {0, 7} would find an extra
// entry.
TEST_F(PersistentClientTest, HeartbeatOverrideReachesCallbackOnlyWhenPresent) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> seen;
  StartedAndRegistered({WithOnHeartbeatResponse([&](int32_t v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
    cv.notify_all();
  })});
  ASSERT_TRUE(
      engine.WaitForCount(ClientMessage::kHeartbeat, 1, kWait));  // answered without override
  std::unique_lock lock(mu);
  // Zero is tried on purpose: a present field holding 0 must be told apart from an absent one, and
  // a check for a non-zero value would lose it.
  for (int32_t value : {0, 7}) {
    engine.SetHeartbeatOverride(value);
    // The callback takes the same mutex on another thread, so it is released while the heartbeat
    // is sent and taken again before seen is read.
    lock.unlock();
    ASSERT_TRUE(client->Heartbeat().has_value());
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !seen.empty() && seen.back() == value; }));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 7}));
}

TEST_F(PersistentClientTest, FullTaskQueueAnswersTheTaskAndKeepsReceiving) {
  StartedAndRegistered();
  // The queue holds 64 tasks and nobody reads from it yet, so t1 to t64 fill it and t65 is the
  // first without a place.
  for (int i = 1; i <= 65; ++i) {
    ASSERT_TRUE(engine.PushTask(WireTask("t" + std::to_string(i), kTask)));
  }
  ASSERT_TRUE(logs.WaitFor("Task channel full, refusing task t65", kWait));
  ::taskengine::Task e2ee = WireTask("sealed", kTask);
  ASSERT_TRUE(engine.PushE2EETask(e2ee));
  ASSERT_TRUE(logs.WaitFor("Task channel full, refusing E2EE task sealed", kWait));
  // A refused task is not dropped silently: the engine gets a result with the queue-full message
  // and "null" as data. Plain and E2EE tasks are answered alike.
  for (const char* id : {"t65", "sealed"}) {
    auto answer = engine.WaitForResult(id, kWait);
    ASSERT_TRUE(answer.has_value()) << id;
    EXPECT_EQ(answer->error_msg(), kTaskQueueFullMessage);
    EXPECT_EQ(answer->result_data(), "null");
  }

  // The refusals must not have disturbed what was queued: all 64 tasks come out in the order they
  // were pushed.
  for (int i = 1; i <= 64; ++i) {
    auto t = client->GetTask("consumer", 1);
    ASSERT_TRUE(t.has_value() && *t);
    EXPECT_EQ((*t)->ID, "t" + std::to_string(i));
  }
  // With room in the queue again, the very task that was refused before is now delivered. This
  // also proves that the receive loop went on after turning tasks away.
  ASSERT_TRUE(engine.PushE2EETask(e2ee));
  auto t = client->GetTask("consumer", 5);
  ASSERT_TRUE(t.has_value() && *t);
  EXPECT_EQ((*t)->ID, "sealed");
  EXPECT_EQ((*t)->E2EEMode, "v1");
  ASSERT_TRUE((*t)->RequestData.has_value());
}

TEST_F(PersistentClientTest, GetTaskTimesOutEmptyAndStopsAfterClose) {
  StartedAndRegistered();
  auto start = base::Clock::now();
  auto none = client->GetTask("consumer", 1);
  ASSERT_TRUE(none.has_value());
  // Running out of time is not an error. The call succeeds with a null task, so callers have to
  // check both the result and the pointer. The second argument of GetTask counts in seconds.
  EXPECT_EQ(*none, nullptr);
  EXPECT_GE(base::Clock::now() - start, 1s);

  // Close may run before or after this thread begins to wait. Both orders must end in "client
  // stopped", long before the 30 seconds are over.
  auto waiting = std::async(std::launch::async, [&] { return client->GetTask("consumer", 30); });
  client->Close();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "client stopped");
  EXPECT_EQ(client->GetTask("consumer", 1).error().Message(), "client stopped");
  // A task's status too: the closed client has let its connection go (a
  // cancellation monitor may still ask while the node shuts down).
  EXPECT_EQ(client->GetTaskStatus("any").error().Message(),
            "failed to get task status: client stopped");
}

TEST_F(PersistentClientTest, FatalReceiveErrorReachesTheWaiter) {
  StartedAndRegistered();
  // The failure may arrive before GetTask starts to wait, so the client has to keep it until
  // somebody asks.
  ASSERT_TRUE(engine.FailStream(grpc::StatusCode::PERMISSION_DENIED, "token revoked"));
  auto got = client->GetTask("consumer", 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "stream receive error: rpc error: code = PermissionDenied desc = token revoked");
}

// Absent and empty are different on the wire. A missing result becomes the text "null", a missing
// error leaves the field unset, and an empty error string sets the field to "".
TEST_F(PersistentClientTest, SubmitResultEncodesPresenceAsGiven) {
  StartedAndRegistered();
  ASSERT_TRUE(client->SubmitResult("t1", std::nullopt, "task was cancelled", 1234).has_value());
  ASSERT_TRUE(
      client->SubmitResult("t2", base::JSON{{"content", "<b>&"}, {"n", 100.0}}, std::nullopt, 5)
          .has_value());
  ASSERT_TRUE(client->SubmitResult("t3", base::JSON::object(), std::string(), 0).has_value());
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 3, kWait));
  auto results = engine.MessagesOf(ClientMessage::kSubmitResult);
  const auto& r1 = results[0].message.submit_result();
  EXPECT_EQ(r1.result_data(), "null");
  ASSERT_TRUE(r1.has_error_msg());
  EXPECT_EQ(r1.error_msg(), "task was cancelled");
  EXPECT_EQ(r1.response_time_ms(), 1234);
  const auto& r2 = results[1].message.submit_result();
  EXPECT_EQ(r2.result_data(), R"({"content":"\u003cb\u003e\u0026","n":100})");
  EXPECT_FALSE(r2.has_error_msg());
  const auto& r3 = results[2].message.submit_result();
  EXPECT_TRUE(r3.has_error_msg());
  EXPECT_EQ(r3.error_msg(), "");
  // The length is that of the encoded text: the four characters "<b>&" take 19 once escaped, which
  // brings the whole object to 41.
  EXPECT_TRUE(
      logs.Contains("PersistentGRPCClient.SubmitResult - TaskID: t2, ResultData length: 41"));
  EXPECT_TRUE(
      logs.Contains("PersistentGRPCClient.SubmitResult - Successfully sent result for task t1"));
}

TEST_F(PersistentClientTest, StatusUpdateProviderStatusAndTaskView) {
  StartedAndRegistered();
  ASSERT_TRUE(client->UpdateTaskStatus("t1", "processing").has_value());
  ::taskengine::ProviderStatus p;
  p.set_provider_type("ollama");
  p.set_available(true);
  p.add_available_models("llama3");
  ASSERT_TRUE(client->SendProviderStatusUpdate("cid", "node-a", {p}).has_value());
  // The status update was sent earlier on the same stream, so once the provider status has arrived
  // the engine must have the other message as well, and it needs no wait of its own.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kProviderStatusUpdate, 1, kWait));
  auto status = engine.MessagesOf(ClientMessage::kTaskStatusUpdate);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].message.task_status_update().status(), "processing");
  // Taken as a copy, so it stays usable whether or not the list returned by MessagesOf outlives
  // this statement.
  const auto update =
      engine.MessagesOf(ClientMessage::kProviderStatusUpdate)[0].message.provider_status_update();
  EXPECT_EQ(update.client_id(), "cid");
  EXPECT_EQ(update.client_name(), "node-a");
  ASSERT_EQ(update.providers_size(), 1);
  EXPECT_EQ(update.providers(0).available_models(0), "llama3");

  auto view = WireTask("t9", kTask);
  view.set_status("completed");
  view.set_priority(-5);
  // GetTaskStatus asks the engine in a separate call, not over the stream. The view is set up for
  // "t9" only, which is why "nope" ends in NotFound.
  engine.SetTaskView(view);
  auto got = client->GetTaskStatus("t9");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Status, "completed");
  EXPECT_EQ((*got)->Priority, -5);
  auto missing = client->GetTaskStatus("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "failed to get task status: rpc error: code = NotFound desc = task not found");
  // A separate call needs its own authorization header. The successful and the failed lookup are
  // both checked for it.
  for (const auto& md : engine.GetTaskCalls()) {
    auto auth = md.find("authorization");
    ASSERT_NE(auth, md.end());
    EXPECT_EQ(auth->second, "Bearer secret-token");
  }
}

TEST_F(PersistentClientTest, ChunksGoOutInOrderThenOneDoneMessage) {
  StartedAndRegistered();
  auto chunks = base::MakeChannel<std::string>(10);
  auto done = base::MakeChannel<bool>(1);
  // The call returns while the chunk channel is still empty; sending goes on in the background
  // until the channel is closed.
  ASSERT_TRUE(
      client->StreamTaskResultChunks(base::Context::Background(), "t1", chunks, done).has_value());
  chunks->Send("Hel");
  // An empty chunk is still a chunk: it goes out with its content field present and counts towards
  // the total, so four messages are expected, three chunks and one done.
  chunks->Send("");
  chunks->Send("Hello");
  chunks->Close();
  EXPECT_EQ(done->Recv(), true);
  EXPECT_EQ(done->RecvFor(100ms).state, base::RecvState::kEmpty);  // exactly one flag

  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kResultChunk, 4, kWait));
  auto sent = engine.MessagesOf(ClientMessage::kResultChunk);
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    const auto& c = sent[i].message.result_chunk();
    EXPECT_EQ(c.task_id(), "t1");
    EXPECT_TRUE(c.has_content_chunk());
    EXPECT_FALSE(c.done());
    EXPECT_FALSE(c.has_error_msg());
    contents.push_back(c.content_chunk());
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"Hel", "", "Hello"}));
  EXPECT_TRUE(sent[3].message.result_chunk().done());
  // The done message leaves the content field unset, which separates it from an empty last chunk.
  EXPECT_FALSE(sent[3].message.result_chunk().has_content_chunk());
  // Chunks are numbered from 1 and the length is that of the single chunk, not a running total:
  // "Hello" has 5.
  EXPECT_TRUE(logs.Contains("Sent chunk 3 for task t1 (length: 5)"));
  EXPECT_TRUE(logs.Contains("All chunks sent for task t1 (total: 3), sending done signal"));
  EXPECT_TRUE(logs.Contains("Done signal sent for task t1"));

  // No chunk at all: still the done message and the flag.
  auto none = base::MakeChannel<std::string>(10);
  auto done2 = base::MakeChannel<bool>(1);
  ASSERT_TRUE(
      client->StreamTaskResultChunks(base::Context::Background(), "t2", none, done2).has_value());
  none->Close();
  EXPECT_EQ(done2->Recv(), true);
  EXPECT_TRUE(logs.Contains("All chunks sent for task t2 (total: 0), sending done signal"));
}

TEST_F(PersistentClientTest, ChunksGoOutWithoutWakingAThreadAndKeepTheirOrder) {
  PersistentClientTimings timings = FastTimings();
  timings.chunkHereSlowWrite = 1h;  // a loaded machine's slow write keeps the path here
  StartedAndRegistered({WithTimings(timings)});
  // The heartbeat after the registration answer is out: nothing else is sent.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kHeartbeat, 1, kWait));
  auto chunks = base::MakeChannel<std::string>(10);
  auto done = base::MakeChannel<bool>(1);
  ASSERT_TRUE(
      client->StreamTaskResultChunks(base::Context::Background(), "t3", chunks, done).has_value());
  // A chunk is written by the stream's writer: on the relay's thread while
  // the stream is free, or by a sender of the client's own that holds the
  // turn (one a loaded machine holds up between its write and its end), with
  // no thread of the client woken for it. Each chunk waits here until the
  // engine has it, so that the chunk writer, if it took them, would be woken
  // for every one.
  constexpr int kPaced = 20;
  const long wakeupsBefore = testing::VoluntarySwitchesOf("chunk-sender");
  for (int i = 0; i < kPaced; ++i) {
    const std::string chunk = fmt::format("c{:03}", i);
    chunks->SendOrReplaceNewest(chunk);
    ASSERT_TRUE(engine.WaitForChunk("t3", chunk, kWait));
  }
  EXPECT_LT(testing::VoluntarySwitchesOf("chunk-sender") - wakeupsBefore, kPaced / 2);
  // As fast as the relay can offer them: some are written here, some by the
  // chunk writer when it has one in hand, and some superseded while it is.
  constexpr int kChunks = 400;
  for (int i = kPaced; i < kChunks; ++i) chunks->SendOrReplaceNewest(fmt::format("c{:03}", i));
  chunks->Close();
  EXPECT_EQ(done->Recv(), true);
  ASSERT_TRUE(engine.WaitForDone("t3", kWait));

  auto sent = engine.MessagesOf(ClientMessage::kResultChunk);
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::string> contents;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    ASSERT_FALSE(sent[i].message.result_chunk().done()) << i;
    contents.push_back(sent[i].message.result_chunk().content_chunk());
  }
  EXPECT_TRUE(sent.back().message.result_chunk().done());
  EXPECT_TRUE(std::is_sorted(contents.begin(), contents.end()));
  EXPECT_EQ(std::adjacent_find(contents.begin(), contents.end()), contents.end()) << "no repeat";
  EXPECT_EQ(contents.front(), "c000");
  EXPECT_EQ(contents.back(), fmt::format("c{:03}", kChunks - 1)) << "the last text is sent";
  EXPECT_TRUE(
      logs.Contains(fmt::format("All chunks sent for task t3 (total: {})", contents.size())));
}

// Several relays at once, each on its own thread, while other messages go
// out too: a chunk queued while another thread writes is taken along by that
// writer. Every task's chunks still reach the engine in their order, without
// a repeat, with the last text among them and the done marker after them.
TEST_F(PersistentClientTest, ChunksOfManyRelaysAtOnceKeepEachTasksOrder) {
  PersistentClientTimings timings = FastTimings();
  timings.chunkHereSlowWrite = 1h;  // the stream's writer takes every chunk
  StartedAndRegistered({WithTimings(timings)});
  constexpr int kTasks = 4;
  constexpr int kChunks = 300;
  std::vector<base::ChannelPtr<bool>> dones;
  std::vector<std::thread> relays;
  for (int t = 0; t < kTasks; ++t) {
    auto chunks = base::MakeChannel<std::string>(10);
    dones.push_back(base::MakeChannel<bool>(1));
    ASSERT_TRUE(client
                    ->StreamTaskResultChunks(base::Context::Background(), fmt::format("m{}", t),
                                             chunks, dones.back())
                    .has_value());
    relays.emplace_back([chunks] {
      for (int i = 0; i < kChunks; ++i) chunks->SendOrReplaceNewest(fmt::format("c{:03}", i));
      chunks->Close();
    });
  }
  std::thread statuses([&] {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(client->UpdateTaskStatus("other", "processing").has_value());
  });
  for (auto& r : relays) r.join();
  statuses.join();
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_EQ(dones[t]->Recv(), true);
    ASSERT_TRUE(engine.WaitForDone(fmt::format("m{}", t), kWait));
  }

  const auto sent = engine.MessagesOf(ClientMessage::kResultChunk);
  for (int t = 0; t < kTasks; ++t) {
    const std::string id = fmt::format("m{}", t);
    std::vector<std::string> contents;
    bool doneSeen = false;
    for (const auto& r : sent) {
      const auto& rc = r.message.result_chunk();
      if (rc.task_id() != id) continue;
      EXPECT_FALSE(doneSeen) << id << ": a chunk after the done marker";
      if (rc.done()) {
        doneSeen = true;
      } else {
        contents.push_back(rc.content_chunk());
      }
    }
    EXPECT_TRUE(doneSeen) << id;
    ASSERT_FALSE(contents.empty()) << id;
    EXPECT_TRUE(std::is_sorted(contents.begin(), contents.end())) << id;
    EXPECT_EQ(std::adjacent_find(contents.begin(), contents.end()), contents.end()) << id;
    EXPECT_EQ(contents.back(), fmt::format("c{:03}", kChunks - 1)) << id;
    EXPECT_TRUE(
        logs.Contains(fmt::format("All chunks sent for task {} (total: {})", id, contents.size())))
        << id;
  }
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kTaskStatusUpdate).size(), 50u);
}

TEST_F(PersistentClientTest, ChunkSenderStopsAtFirstFailureAndStillSignalsDone) {
  Make();
  auto chunks = base::MakeChannel<std::string>(10);
  auto done = base::MakeChannel<bool>(1);
  auto refused = client->StreamTaskResultChunks(base::Context::Background(), "t0", chunks, done);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "stream not started");
  // A refused call leaves the done channel alone, so a caller must not wait for the flag after an
  // error. Because nothing was consumed, the same channels can be used again below.
  EXPECT_EQ(done->Len(), 0u);

  ASSERT_TRUE(client->Start().has_value());
  ASSERT_TRUE(
      client->StreamTaskResultChunks(base::Context::Background(), "t1", chunks, done).has_value());
  chunks->Send("one");
  ASSERT_TRUE(logs.WaitFor("Sent chunk 1 for task t1", kWait));
  // Written is not yet read: closing cancels the call, which could drop it.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kResultChunk, 1, kWait));
  client->Close();  // the stream is gone for the next chunk
  // The channel has room for 10, so these sends do not block even though the sender stops reading
  // after its first failure.
  chunks->Send("two");
  chunks->Send("three");
  chunks->Close();
  // The flag means that the sender has finished, not that it succeeded. Without it after a
  // failure, whoever waits on the channel would hang.
  EXPECT_EQ(done->Recv(), true);
  EXPECT_TRUE(logs.Contains("Failed to send chunk 2 for task t1: stream not available"));
  EXPECT_FALSE(logs.Contains("Done signal sent for task t1"));
  // Chunk two failed and "three" was not tried after it, so the engine has seen only the first.
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kResultChunk).size(), 1u);
}

TEST_F(PersistentClientTest, OrderlyEndReconnectsAndRegistersAgainWithSameDetails) {
  StartedAndRegistered();
  ASSERT_TRUE(engine.EndStream());
  ASSERT_TRUE(logs.WaitFor("Stream closed by server (EOF), attempting reconnection...", kWait));
  ASSERT_TRUE(logs.WaitFor("Successfully reconnected and registered to task engine", kWait));
  auto regs = engine.MessagesOf(ClientMessage::kRegister);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].stream, 2);
  // The bytes of both messages are equal, so name, address, capabilities, tags and token were all
  // repeated without the caller registering again.
  EXPECT_EQ(regs[1].message.SerializeAsString(), regs[0].message.SerializeAsString());
  EXPECT_EQ(client->ReconnectChan()->RecvFor(kWait).state, base::RecvState::kValue);
  // Two heartbeats prove the new stream: the one after the answer and the final one.
  EXPECT_TRUE(engine.WaitFor(
      [](const auto& all) {
        // Counts heartbeats on the second stream only; those of the first one prove nothing about
        // the reconnection.
        int n = 0;
        for (const auto& r : all) n += (r.stream == 2 && r.message.has_heartbeat()) ? 1 : 0;
        return n >= 2;
      },
      kWait));
}

// A message the node cannot read leaves the call open on the engine's side;
// the client must not wait for the engine's status for ever (holding up every
// send) but cancel the call and reconnect. A request body with bytes that are
// not UTF-8 is no such message: it is delivered, and read with replacements.
TEST_F(PersistentClientTest, UnreadableMessageEndsTheCallAndBadBytesInTheBodyDoNot) {
  auto timings = FastTimings();
  // Bounds the wait for the engine's status after an unreadable message. The engine keeps the call
  // open, so the client cancels it once this time has passed.
  timings.finishGrace = 50ms;
  StartedAndRegistered({WithTimings(timings)});

  auto odd = WireTask("odd-body", kTask);
  odd.set_request_data("{\"messages\":[{\"role\":\"user\",\"content\":\"\xff\"}]}");
  ASSERT_TRUE(engine.PushTask(odd));
  auto t = client->GetTask("c", 5);
  ASSERT_TRUE(t.has_value() && *t);
  EXPECT_EQ((*t)->ID, "odd-body");
  ASSERT_TRUE((*t)->RequestData.has_value());
  EXPECT_EQ((*(*t)->RequestData)["messages"][0]["content"], "\ufffd");

  auto unreadable = WireTask("unreadable", kTask);
  unreadable.set_error_message("\xff");  // a string field that is not UTF-8 fails the message
  ASSERT_TRUE(engine.PushTask(unreadable));
  ASSERT_TRUE(logs.WaitFor("Successfully reconnected and registered to task engine", kWait));
  // Exactly two streams: the unreadable message cost one reconnection, and the odd body before it
  // cost none.
  EXPECT_EQ(engine.StreamsOpened(), 2);
  ASSERT_TRUE(engine.PushTask(WireTask("after", kTask)));
  t = client->GetTask("c", 5);
  ASSERT_TRUE(t.has_value() && *t);
  EXPECT_EQ((*t)->ID, "after");
  // Texts sent to the engine are made valid UTF-8 first.
  ASSERT_TRUE(client->SubmitResult("after", std::nullopt, "bad \xfe byte", 1).has_value());
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, kWait));
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kSubmitResult)[0].message.submit_result().error_msg(),
            "bad \ufffd byte");
}

// A token the engine refuses: registration fails at once with the engine's
// words, nothing reconnects, and every later wait ends with the refusal.
TEST_F(PersistentClientTest, RefusedStreamEndsRegistrationWithoutReconnecting) {
  engine.SetRejectStreams(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token"));
  // The long timeout shows what ended the call: an answer within 5s can only be the refusal, not
  // the registration wait running out.
  Make({WithRegistrationTimeout(30s)});
  // Starting still succeeds, because the refusal shows up only when the client reads from the
  // stream.
  ASSERT_TRUE(client->Start().has_value());
  const auto start = base::Clock::now();
  auto reg = client->Register("node-a", "a", Capabilities(), {});
  EXPECT_LT(base::Clock::now() - start, 5s);
  ASSERT_FALSE(reg.has_value());
  const std::string refusal =
      "stream receive error: rpc error: code = Unauthenticated desc = invalid token";
  EXPECT_EQ(reg.error().Message(), refusal);
  // The refusal is not used up by Register. A later wait gets the same text instead of sitting out
  // its 10 seconds.
  EXPECT_EQ(client->GetTask("c", 10).error().Message(), refusal);
  EXPECT_FALSE(client->Heartbeat().has_value());
  // When the register message meets the ended call before its status is
  // read, one reconnection is tried, and meets the same refusal.
  EXPECT_LE(engine.StreamsOpened(), 2);
  EXPECT_EQ(logs.Count("Reconnection attempt 2"), 0u);
}

// A result that finishes while the stream is down is held, and sent once the
// stream is back and the node has registered on it again.
TEST_F(PersistentClientTest, ResultDuringReconnectionIsSentAfterReRegistration) {
  auto timings = FastTimings();
  // Has to cover the whole outage including the delayed registration. With the usual 200ms the
  // result could be given up before the stream is back.
  timings.resultHoldLimit = 30s;
  StartedAndRegistered({WithTimings(timings)});
  // The client dials the address it was made with, so the engine must come back on the same port.
  const int port = engine.Port();
  engine.Stop();
  ASSERT_TRUE(logs.WaitFor("Reconnection attempt 1", kWait));
  auto submitted = std::async(std::launch::async, [&] {
    return client->SubmitResult("held", base::JSON{{"ok", true}}, std::nullopt, 7);
  });
  ASSERT_TRUE(logs.WaitFor("Holding result for task held", kWait));
  engine.SetRegisterDelay(300ms);  // the new stream is up well before it is registered
  engine.Start(port);
  ASSERT_EQ(submitted.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(submitted.get().has_value());
  ASSERT_TRUE(engine.WaitForResult("held", kWait).has_value());

  int registerIndex = -1;
  int resultIndex = -1;
  const auto all = engine.Messages();
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    // Streams are numbered from 1, so this skips what arrived before the outage. An index of -1
    // means that no such message was found, and the indexes compare positions in the engine's
    // message list.
    if (all[i].stream < 2) continue;
    if (all[i].message.has_register_() && registerIndex < 0) registerIndex = i;
    if (all[i].message.has_submit_result()) resultIndex = i;
  }
  ASSERT_GE(registerIndex, 0);
  ASSERT_GE(resultIndex, 0) << "the held result did not reach the new stream";
  EXPECT_LT(registerIndex, resultIndex);
  EXPECT_TRUE(logs.Contains("Registration successful"));
  EXPECT_EQ(logs.Count("Giving up result"), 0u);
}

// An engine that accepts the connection and never answers is unavailable,
// and opening the stream is tried again.
TEST_F(PersistentClientTest, SilentEngineIsUnavailableAndRetried) {
  testing::SilentEngine silent;
  ASSERT_TRUE(silent.ok());
  auto timings = FastTimings();
  // Limits each attempt to open the stream. Three silent attempts of 200ms with pauses of 10ms and
  // 20ms make Start give up after roughly 630ms.
  timings.connectWait = 200ms;
  auto made = NewPersistentGRPCClient(silent.Address(), "t", {WithTimings(timings)});
  ASSERT_TRUE(made.has_value());
  // Handing the client to the fixture lets TearDown close it although it was not built by Make,
  // which would have used the fake engine's address.
  client = *made;
  auto started = client->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(),
            "failed to create client stream: rpc error: code = Unavailable desc = no answer from "
            "the task engine within 200ms");
  // All three attempts report the missing answer, while the "not ready yet" line appears only for
  // attempts that are followed by another.
  EXPECT_EQ(logs.Count("did not answer within 200ms, treating it as unavailable"), 3u);
  EXPECT_EQ(logs.Count("Task engine not ready yet (attempt 2/3)"), 1u);
}

// The engine's view of a task is asked with a deadline: an engine that
// takes the connection and never answers does not hold the caller.
TEST_F(PersistentClientTest, TaskViewFromASilentEngineEndsAtTheDeadline) {
  testing::SilentEngine silent;
  ASSERT_TRUE(silent.ok());
  auto timings = FastTimings();
  timings.unaryCallDeadline = 200ms;
  auto made = NewPersistentGRPCClient(silent.Address(), "t", {WithTimings(timings)});
  ASSERT_TRUE(made.has_value());
  client = *made;
  // Runs on its own thread so that the test can put a limit on the wait. A future from std::async
  // blocks in its destructor until the call returns, so leaving the test with the call still stuck
  // would hang it.
  auto view = std::async(std::launch::async, [&] { return client->GetTaskStatus("t1"); });
  const bool ended = view.wait_for(kWait) == std::future_status::ready;
  if (!ended) client->Close();  // lets the call end, so that the test can report
  ASSERT_TRUE(ended) << "GetTaskStatus waited past its deadline";
  auto got = view.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind(
                "failed to get task status: rpc error: code = DeadlineExceeded desc = ", 0),
            0u)
      << got.error().Message();
}

TEST_F(PersistentClientTest, EngineRestartOnSamePortKeepsQueuedTasks) {
  StartedAndRegistered();
  ASSERT_TRUE(engine.PushTask(WireTask("before-1", kTask)));
  ASSERT_TRUE(engine.PushTask(WireTask("before-2", kTask)));
  ASSERT_TRUE(logs.WaitFor("Heartbeat sent immediately after registration", kWait));
  // Make sure both tasks have reached the client before the engine goes.
  ASSERT_TRUE(client->UpdateTaskStatus("x", "pending").has_value());
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kTaskStatusUpdate, 1, kWait));

  engine.Stop();
  ASSERT_TRUE(logs.WaitFor("Reconnection attempt 1 (waiting 20ms)", kWait));
  engine.Start();
  ASSERT_TRUE(logs.WaitFor("Successfully reconnected and registered to task engine", kWait));
  // The last register message belongs to the new stream; it repeats the details given before the
  // restart.
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kRegister).back().message.register_().name(),
            "node-a");

  // Tasks already received live in the client's queue, not in the stream, so they survive the
  // restart and keep their order.
  for (const char* id : {"before-1", "before-2"}) {
    auto t = client->GetTask("c", 5);
    ASSERT_TRUE(t.has_value() && *t);
    EXPECT_EQ((*t)->ID, id);
  }
  // And the new stream carries new tasks and results.
  ASSERT_TRUE(engine.PushTask(WireTask("after", kTask)));
  auto t = client->GetTask("c", 5);
  ASSERT_TRUE(t.has_value() && *t);
  EXPECT_EQ((*t)->ID, "after");
  ASSERT_TRUE(client->SubmitResult("after", base::JSON{{"ok", true}}, std::nullopt, 1).has_value());
  EXPECT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1, kWait));
}

TEST_F(PersistentClientTest, WhileReconnectingOperationsFailFastAndBackoffGrows) {
  // The wait doubles while it is below the threshold and then jumps to the cap: 2, 4, 8, 16, 32,
  // 60. At 16ms, under 30ms, it doubles once more; at 32ms, over 30ms, the next wait is 60ms and
  // not 64ms.
  auto timings = FastTimings();
  timings.reconnectFirstWait = 2ms;
  timings.backoffCapThreshold = 30ms;
  timings.backoffCap = 60ms;
  StartedAndRegistered({WithTimings(timings)});
  engine.Stop();
  // Waiting for attempt 8 guarantees that the lines for attempts 1 to 7 have been written before
  // they are counted.
  ASSERT_TRUE(logs.WaitFor("Reconnection attempt 8 (waiting 60ms)", kWait));
  const char* expected[] = {
      "Reconnection attempt 1 (waiting 2ms)",  "Reconnection attempt 2 (waiting 4ms)",
      "Reconnection attempt 3 (waiting 8ms)",  "Reconnection attempt 4 (waiting 16ms)",
      "Reconnection attempt 5 (waiting 32ms)", "Reconnection attempt 6 (waiting 60ms)",
      "Reconnection attempt 7 (waiting 60ms)"};
  for (const char* line : expected) EXPECT_EQ(logs.Count(line), 1u) << line;

  // Operations from several threads at once: none starts a second reconnection.
  std::vector<std::future<base::Result<void>>> ops;
  for (int i = 0; i < 4; ++i) {
    ops.push_back(std::async(std::launch::async,
                             [&] { return client->UpdateTaskStatus("t", "processing"); }));
    ops.push_back(std::async(std::launch::async,
                             [&] { return client->SubmitResult("t", std::nullopt, "x", 1); }));
  }
  for (auto& op : ops) {
    // Both kinds of operation end with the same text but not at the same time: a status update
    // fails at once, a result only after its hold limit.
    auto r = op.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "stream not available");
  }
  // Each result waited for the stream for the hold limit, and said so.
  EXPECT_EQ(logs.Count("Holding result for task t until the stream to the task engine is back "
                       "(at most 200ms)"),
            4u);
  EXPECT_EQ(logs.Count("Giving up result for task t: the stream was not back within 200ms"), 4u);
  // A heartbeat has its own text here, unlike the other sends, because the client sends one itself
  // after reconnecting.
  EXPECT_EQ(client->Heartbeat().error().Message(),
            "reconnecting, heartbeat will be sent after reconnection");
  EXPECT_EQ(client->SendProviderStatusUpdate("c", "n", {}).error().Message(),
            "stream not available");
  EXPECT_EQ(client->Register("n", "a", Capabilities(), {}).error().Message(), "stream not started");
  // The blank after the 1 keeps attempts 10 and above from being counted. A second line would mean
  // that one of the operations had started a reconnection of its own.
  EXPECT_EQ(logs.Count("Reconnection attempt 1 "), 1u);
}

TEST_F(PersistentClientTest, CloseDuringBackoffIsPromptAndLeavesNoThread) {
  // Warm gRPC's own thread pools up first, so that only our threads are counted.
  StartedAndRegistered();
  client->Close();
  client.reset();
  // Taken after the first client is gone, so the count includes threads that gRPC keeps but none
  // of that client's.
  const int baseline = ThreadCount();

  auto timings = FastTimings();
  // Parks the reconnection in a wait far longer than the test, so Close has to interrupt it rather
  // than outlast it.
  timings.reconnectFirstWait = 30s;
  timings.backoffCap = 60s;  // no wait is longer than the cap
  StartedAndRegistered({WithTimings(timings)});
  engine.Stop();
  ASSERT_TRUE(logs.WaitFor("Reconnection attempt 1 (waiting 30s)", kWait));
  auto held = std::async(std::launch::async,
                         [&] { return client->SubmitResult("t", std::nullopt, "x", 1); });
  ASSERT_TRUE(logs.WaitFor("Holding result for task t", kWait));
  auto start = base::Clock::now();
  client->Close();
  EXPECT_LT(base::Clock::now() - start, 5s);  // far below the 30 s wait
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(held.get().error().Message(), "stream not available");
  // Names the reason for giving up. The hold limit is still 200ms here, so Close must follow the
  // "Holding" line without delay, or the limit would be logged instead.
  EXPECT_EQ(logs.Count("Giving up result for task t: the client is closed"), 1u);
  EXPECT_EQ(logs.Count("Reconnection attempt 2"), 0u);
  client.reset();
  EXPECT_LE(ThreadCount(), baseline);
}

// Many threads send results and chunks while the engine restarts: nothing
// crashes or hangs, and every failure is one of the known texts.
TEST_F(PersistentClientTest, SendsFromManyThreadsAcrossEngineRestarts) {
  StartedAndRegistered({WithRegistrationTimeout(30s)});
  // A send may meet the stream at various points of its end: already gone, still missing after a
  // reconnection, or breaking under the write. Other texts, apart from "stream not started", are
  // collected in bad and fail the test.
  const std::set<std::string> allowed = {
      "stream not available", "stream not available after reconnection",
      "rpc error: code = Unavailable desc = transport is closing",
      "rpc error: code = Internal desc = SendMsg called after CloseSend"};
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::mutex badMu;
  std::vector<std::string> bad;
  std::vector<std::thread> senders;
  for (int i = 0; i < 64; ++i) {
    senders.emplace_back([&, i] {
      // The count is a second way out: with 20ms per round a sender runs for at least 80 seconds
      // unless stop ends it earlier.
      for (int n = 0; n < 4000 && !stop; ++n) {
        base::Result<void> r;
        // Even numbers send results and odd ones stream chunks, so 32 threads of each kind compete
        // for the same stream.
        if (i % 2 == 0) {
          r = client->SubmitResult("t" + std::to_string(i), base::JSON{{"n", n}}, std::nullopt, n);
        } else {
          auto chunks = base::MakeChannel<std::string>(4);
          auto done = base::MakeChannel<bool>(1);
          r = client->StreamTaskResultChunks(base::Context::Background(), "c" + std::to_string(i),
                                             chunks, done);
          // Only an accepted call sets the done flag. Waiting on the channel after a refusal would
          // block this thread for good, and the join below with it.
          if (r) {
            chunks->Send("a");
            chunks->Close();
            done->Recv();
          }
        }
        // Shapes the load (the senders run until the restarts are done); the
        // engine's restarts are what the test is about, not raw volume.
        std::this_thread::sleep_for(20ms);
        if (r) {
          ++ok;
        } else if (r.error().Message() != "stream not started" &&
                   !allowed.count(r.error().Message())) {
          std::lock_guard lock(badMu);
          bad.push_back(r.error().Message());
        } else {
          ++failed;
        }
      }
    });
  }
  constexpr auto kSlowWait = 60s;  // instrumented builds with 64 busy threads are slow
  // Sends are under way before the first restart.
  bool progressed = engine.WaitForCount(ClientMessage::kSubmitResult, 1, kSlowWait);
  for (int restart = 0; restart < 3 && progressed; ++restart) {
    // Read before the engine stops, so that stream + 1 names the stream opened after this restart
    // and a heartbeat from the old one does not count.
    const int stream = engine.StreamsOpened();
    engine.Stop();
    engine.Start();
    // Connected again: the new stream carries a heartbeat.
    progressed = engine.WaitForCount(ClientMessage::kHeartbeat, 1, kSlowWait, stream + 1);
  }
  // The senders are stopped and joined before any ASSERT can leave the test: destroying a
  // std::thread that is still joinable ends the whole process. That is why earlier failures are
  // only noted in progressed.
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_TRUE(progressed);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GT(ok.load(), 0);
  // The client is still whole: a result goes out on the current stream.
  ASSERT_TRUE(client->SubmitResult("final", base::JSON::object(), std::nullopt, 1).has_value());
  EXPECT_TRUE(engine.WaitFor(
      [](const auto& all) {
        // Searches from the newest message backwards, since the final result comes after thousands
        // of earlier ones.
        return std::any_of(all.rbegin(), all.rend(), [](const auto& r) {
          return r.message.has_submit_result() && r.message.submit_result().task_id() == "final";
        });
      },
      kSlowWait));
}

}  // namespace
}  // namespace vantor::taskengineclient
