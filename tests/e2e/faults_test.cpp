// The real node binary against hostile input from the engine and from Ollama:
// data nested far too deep, text fields that are not UTF-8, escapes of half an
// emoji, and values that would forge a log line. Each must be answered on its
// own, with the process, the stream and the next task unharmed.

#include <gtest/gtest.h>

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

using ::taskengine::ClientMessage;
using testing::WireTask;

const std::string kFFFD = "\xef\xbf\xbd";

std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The node reads megabytes of nesting here, many times slower in the
// sanitizer builds: the waits are those of faults.
class FaultsTest : public OllamaNodeFixture {
 protected:
  // "m1" is the model of a wire task unless it names another.
  FaultsTest()
      : OllamaNodeFixture({"m1"}, {.startedBy = {ClientMessage::kHeartbeat}, .wait = kFaultWait}) {
    env_["PARALLEL_WORKERS"] = "4";
  }

  void SetUp() override {
    OllamaNodeFixture::SetUp();
    StartNode();
  }

  // The content of a chat answer submitted for `id`.
  std::string ContentOf(const std::string& id) {
    auto r = ResultOf(id);
    EXPECT_FALSE(r.has_error_msg()) << id << ": " << r.error_msg();
    auto parsed = base::ParseJSON(r.result_data());
    if (!parsed || !parsed->is_object() || !(*parsed)["content"].is_string()) {
      return "<no content: " + r.result_data() + ">";
    }
    return (*parsed)["content"].get<std::string>();
  }

  // A chat task still runs, on the stream the node opened first, and the
  // process is alive.
  void ExpectServedAfterwards() {
    Push("after");
    EXPECT_EQ(ContentOf("after"), "Echo: hi");
    EXPECT_EQ(engine_.StreamsOpened(), 1) << "the stream was replaced";
    EXPECT_EQ(node_->WaitExit(0ms), std::nullopt) << "the node ended";
  }
};

TEST_F(FaultsTest, DeepNestingIsAnsweredAsInvalidDataForEveryTaskType) {
  struct Case {
    std::string type, member, error;
  };
  const Case cases[] = {
      {"chat_completion", "messages", "invalid messages in request data"},
      {"completion", "prompt", "invalid prompt in request data"},
      {"embedding", "input", "invalid input in request data: input field is required"},
      {"tokenize", "text", "provider tokenizer is not supported"},
  };
  std::vector<std::pair<std::string, std::string>> expected;  // id, error
  for (int depth : {33000, 1000000}) {
    for (const auto& c : cases) {
      const std::string id = c.type + "-" + std::to_string(depth);
      Push(id, {.type = c.type, .requestData = "{\"" + c.member + "\":" + Nested(depth) + "}"});
      expected.emplace_back(id, c.error);
    }
  }
  // At the bound the data is read: the nested element is skipped and the
  // message beside it answered. One level more is invalid data.
  const std::string hello = R"({"role":"user","content":"hi"})";
  Push("at-bound",
       {.requestData = R"({"messages":[)" + hello + "," + Nested(base::kMaxJSONDepth - 2) + "]}"});
  Push("past-bound",
       {.requestData = R"({"messages":[)" + hello + "," + Nested(base::kMaxJSONDepth - 1) + "]}"});
  expected.emplace_back("past-bound", "invalid messages in request data");

  for (const auto& [id, error] : expected) EXPECT_EQ(ErrorOf(id), error) << id;
  EXPECT_EQ(ContentOf("at-bound"), "Echo: hi");
  ExpectServedAfterwards();
}

TEST_F(FaultsTest, TextThatIsNotUTF8IsRefusedByFieldAndTheStreamStays) {
  Push("bad-model", {.model = "llama\xff"});
  Push("bad-type", {.type = "chat\xc3("});
  // An id that is not UTF-8 cannot be answered by that id; the task is dropped.
  Push("bad-id-\xfe");
  // Texts the node only carries are read with U+FFFD.
  ::taskengine::Task odd = WireTask("odd-texts");
  odd.set_request_id("req-\xff");
  odd.set_status("pend\xfe");
  ASSERT_TRUE(engine_.PushTask(odd));

  EXPECT_EQ(ErrorOf("bad-model"), "invalid task: model is not valid UTF-8");
  EXPECT_EQ(ErrorOf("bad-type"), "invalid task: task_type is not valid UTF-8");
  EXPECT_EQ(ContentOf("odd-texts"), "Echo: hi");
  EXPECT_TRUE(node_->WaitForLine(
      R"(Dropping task with an id that is not valid UTF-8 ("bad-id-\xfe"): it cannot be answered)",
      kFaultWait));
  ExpectServedAfterwards();
  for (const auto& m : engine_.Messages()) {
    const auto& msg = m.message;
    const std::string id = msg.has_submit_result()        ? msg.submit_result().task_id()
                           : msg.has_task_status_update() ? msg.task_status_update().task_id()
                                                          : "";
    EXPECT_NE(id.rfind("bad-id", 0), 0u) << "the node answered a task it cannot name";
  }
}

TEST_F(FaultsTest, HalfAnEmojiReadsAsReplacementCharacter) {
  Push("cut", {.requestData = R"({"messages":[{"role":"user","content":"cut \ud83d"}]})"});
  Push("whole", {.requestData = R"({"messages":[{"role":"user","content":"\ud83d\ude00"}]})"});
  EXPECT_EQ(ContentOf("cut"), "Echo: cut " + kFFFD);
  EXPECT_EQ(ContentOf("whole"), "Echo: \xf0\x9f\x98\x80");
  bool sent = false;
  for (const auto& r : ollama_.Requests()) {
    if (r.Path == "/api/chat" && r.Body.find("\"cut " + kFFFD + "\"") != std::string::npos) {
      sent = true;
    }
  }
  EXPECT_TRUE(sent) << "Ollama never got the message with U+FFFD";

  // Ollama's answer is read the same way.
  ollama_.SetRawAnswer("/api/chat", 200,
                       {R"({"model":"m1","message":{"role":"assistant","content":"half \udc00"},)"
                        R"("done":true,"prompt_eval_count":1,"eval_count":1})"});
  Push("answer");
  EXPECT_EQ(ContentOf("answer"), "half " + kFFFD);
}

TEST_F(FaultsTest, AForgedLogLineStaysInsideItsLine) {
  const std::string forged = "2099/01/01 00:00:00 FORGED";
  Push("forge", {.model = "x\r\n" + forged});
  ResultOf("forge");
  ASSERT_TRUE(node_->WaitForLine(forged, kFaultWait));
  for (const auto& line : node_->Lines()) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << "a forged line: " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_GE(node_->CountLines(R"(x\r\n)" + forged), 1u);
  ExpectServedAfterwards();
}

}  // namespace
}  // namespace vantor::e2e
