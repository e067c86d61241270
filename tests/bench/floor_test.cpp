#include "bench/floor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fake_engine.h"
#include "support/fake_ollama.h"

namespace vantor::bench {
namespace {

using namespace std::chrono_literals;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::FakeOllama;

constexpr char kModel[] = "floor-model";
constexpr char kFloorToken[] = "floor-token";

// What the floors sent, per task in order of arrival, after the engine has
// got `count` messages of `kind`.
std::map<std::string, std::vector<ClientMessage>> byTask(FakeEngine& engine,
                                                         ClientMessage::MessageCase kind,
                                                         size_t count) {
  EXPECT_TRUE(engine.WaitForCount(kind, count, 10s));
  std::map<std::string, std::vector<ClientMessage>> out;
  for (const auto& r : engine.Messages()) {
    const ClientMessage& m = r.message;
    const auto auth = r.metadata.find("authorization");
    EXPECT_TRUE(auth != r.metadata.end() && auth->second == std::string("Bearer ") + kFloorToken);
    switch (m.message_case()) {
      case ClientMessage::kResultChunk:
        out[m.result_chunk().task_id()].push_back(m);
        break;
      case ClientMessage::kTaskStatusUpdate:
        out[m.task_status_update().task_id()].push_back(m);
        break;
      case ClientMessage::kSubmitResult:
        out[m.submit_result().task_id()].push_back(m);
        break;
      default:
        ADD_FAILURE() << "unexpected message " << m.DebugString();
    }
  }
  return out;
}

// The stream floor has to do the work it stands for, each way: one chunk per
// token holding the answer so far, then a done chunk, for every stream.
TEST(StreamFloorTest, EachWayWritesTheAnswerSoFarPerTokenThenDone) {
  for (const StreamFloorReader reader :
       {StreamFloorReader::kThreadPerStream, StreamFloorReader::kOneThread}) {
    SCOPED_TRACE(reader == StreamFloorReader::kOneThread ? "one thread" : "thread per stream");
    FakeOllama ollama;
    ollama.AddModel(kModel);
    ollama.SetReply(kModel, {.Content = {"one ", "two ", "three"}});
    FakeEngine engine;
    engine.Start();

    const StreamFloorResult r =
        RunStreamFloor(reader, ollama.BaseURL(), kModel, {engine.Address(), kFloorToken}, 5, 3, 2);
    EXPECT_EQ(r.failed, 0) << r.firstFailure;
    EXPECT_EQ(r.chunks, 5 * 4);

    const auto tasks = byTask(engine, ClientMessage::kResultChunk, 5 * 4);
    ASSERT_EQ(tasks.size(), 5u);
    for (const auto& [id, msgs] : tasks) {
      std::vector<std::string> texts;
      for (const auto& m : msgs) {
        texts.push_back(m.result_chunk().done() ? "<done>" : m.result_chunk().content_chunk());
      }
      EXPECT_EQ(texts, (std::vector<std::string>{"one ", "one two ", "one two three", "<done>"}))
          << id;
    }
  }
}

TEST(StreamFloorTest, AStreamThatFailsIsCountedWithItsError) {
  FakeOllama ollama;  // the model is not installed: 404
  FakeEngine engine;
  engine.Start();
  const StreamFloorResult r = RunStreamFloor(StreamFloorReader::kOneThread, ollama.BaseURL(),
                                             kModel, {engine.Address(), kFloorToken}, 2, 3, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_NE(r.firstFailure, "");
}

// Per task: two listings and the chat at the back-end; "pending" and
// "processing", then the chat's answer as the result, at the engine.
TEST(HttpFloorTest, WithGrpcSendsTheNodesThreeMessagesPerTask) {
  FakeOllama ollama;
  ollama.AddModel(kModel);
  ollama.SetReply(kModel, {.Content = {"hello"}});
  FakeEngine engine;
  engine.Start();

  const FloorResult r = RunHttpFloor(FloorClient::kLibcurlAndGrpc, ollama.BaseURL(), kModel, 4, 2,
                                     {engine.Address(), kFloorToken});
  EXPECT_EQ(r.failed, 0) << r.firstFailure;

  const auto tasks = byTask(engine, ClientMessage::kSubmitResult, 4);
  ASSERT_EQ(tasks.size(), 4u);
  for (const auto& [id, msgs] : tasks) {
    ASSERT_EQ(msgs.size(), 3u) << id;
    EXPECT_EQ(msgs[0].task_status_update().status(), "pending");
    EXPECT_EQ(msgs[1].task_status_update().status(), "processing");
    EXPECT_NE(msgs[2].submit_result().result_data().find("hello"), std::string::npos)
        << msgs[2].submit_result().result_data();
  }
  size_t listings = 0, chats = 0;
  for (const auto& req : ollama.Requests()) {
    listings += req.Path == "/api/tags";
    chats += req.Path == "/api/chat";
  }
  EXPECT_EQ(listings, 8u);
  EXPECT_EQ(chats, 4u);
}

}  // namespace
}  // namespace vantor::bench
