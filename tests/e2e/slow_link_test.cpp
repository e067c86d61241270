// The node behind a slow link to the engine: each chunk holds the whole text
// so far, so when the link cannot carry every chunk the node sends the newest
// text whenever it can. The engine still sees the chunks in order, the whole
// text last and the done marker after it, and the answer's end arrives soon
// after the back-end's instead of after every superseded chunk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "bench/throttle.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;

// 100 KB/s between the node and the engine.
constexpr int64_t kLinkRate = 100'000;

class SlowLinkTest : public OllamaNodeFixture {
 protected:
  // The suite reads the relay's debug lines.
  SlowLinkTest() : OllamaNodeFixture({"llama3"}) { env_["LOG_LEVEL"] = "debug"; }

  // The result chunks the engine received for `taskID`, in order; the done
  // marker as "<done>".
  std::vector<std::string> ChunksOf(const std::string& taskID) const {
    std::vector<std::string> out;
    for (const auto& m : engine_.MessagesOf(ClientMessage::kResultChunk)) {
      const auto& chunk = m.message.result_chunk();
      if (chunk.task_id() != taskID) continue;
      out.push_back(chunk.done() ? "<done>" : chunk.content_chunk());
    }
    return out;
  }
};

TEST_F(SlowLinkTest, TheNewestTextGoesOutAndTheEndArrivesPromptly) {
  bench::ThrottledLink link("127.0.0.1", engine_.Port(), kLinkRate);
  ASSERT_TRUE(link.ok());
  ASSERT_NO_FATAL_FAILURE(
      StartNode({{"TASK_ENGINE_GRPC_ADDR", "127.0.0.1:" + std::to_string(link.Port())},
                 {"PARALLEL_WORKERS", "2"}}));

  // Two answers of 800 pieces of 16 bytes, read as fast as the back-end
  // writes them. Every chunk would come to about 5 MB per answer: 100 s of
  // this link for the two.
  std::vector<std::string> pieces;
  std::string whole;
  for (int i = 0; i < 800; ++i) {
    pieces.push_back(fmt::format("piece {:09} ", i));
    whole += pieces.back();
  }
  ollama_.SetReply("llama3", {.Content = pieces});
  const std::vector<std::string> ids = {"slow-1", "slow-2"};
  for (const auto& id : ids) Push(id, {"chat_completion", "llama3", StreamedChat("go"), ""});

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(engine_.WaitForDone(id, kWait)) << "the answer's end is stuck behind old chunks";
    const auto chunks = ChunksOf(id);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.back(), "<done>");
    EXPECT_EQ(chunks[chunks.size() - 2], whole) << "the whole text is the last chunk";
    EXPECT_LT(chunks.size(), pieces.size()) << "superseded chunks were sent all the same";
    // Each chunk grows the one before; the final chunk repeats the whole text,
    // and when the sender took the last answer's chunk before it came, both
    // go out.
    for (size_t i = 1; i + 1 < chunks.size(); ++i) {
      ASSERT_TRUE(chunks[i].starts_with(chunks[i - 1]))
          << "chunk " << i << " does not follow the one before";
      if (i + 2 < chunks.size() || chunks[i] != whole) {
        ASSERT_GT(chunks[i].size(), chunks[i - 1].size()) << "chunk " << i;
      }
    }
    EXPECT_EQ(ResultData(id)["content"], whole);
    EXPECT_TRUE(node_->WaitForLine(
        fmt::format("chunk(s) of task {} were superseded before the engine stream took them", id),
        kWait));
  }
  // What the link carried: about 0.3 to 0.4 MB when the node keeps its
  // unsent chunks where a newer one can replace them; about 1 MB when the
  // kernel's send buffer holds on to superseded ones (and the end comes
  // seconds later).
  EXPECT_LT(link.BytesUp(), 650'000) << "bytes through the link";
}

}  // namespace
}  // namespace vantor::e2e
