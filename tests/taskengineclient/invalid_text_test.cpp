// Task messages whose text fields hold bytes that are not UTF-8: the node can
// still read the message, finds the field it cannot run with, and keeps the
// record's texts valid.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "taskengine/task_engine.pb.h"
#include "taskengineclient/task.h"

namespace vantor::taskengineclient {
namespace {

const std::string kFFFD = "\xef\xbf\xbd";

struct FieldCase {
  const char* name;
  std::string id, model, taskType;
  std::optional<std::string_view> want;
};

TEST(InvalidTextTest, ReadsTheMessageAndNamesTheFirstUnusableField) {
  const FieldCase cases[] = {
      {"all valid", "t-1", "llama3", "chat_completion", std::nullopt},
      {"valid multi-byte", "t-é", "模型", "chat_completion", std::nullopt},
      {"model", "t-1", "llama\xff", "chat_completion", "model"},
      {"task_type", "t-1", "llama3", "chat\xc3(", "task_type"},
      {"encoded surrogate in model", "t-1", "m\xed\xa0\x80", "completion", "model"},
      {"id before the others", "t-\xfe", "llama\xff", "chat\xc3(", "id"},
      {"model before task_type", "t-1", "\x80", "\xc0\xaf", "model"},
  };
  for (const auto& c : cases) {
    ::taskengine::ServerMessage sent;
    auto* task = sent.mutable_task();
    task->set_id(c.id);
    task->set_model(c.model);
    task->set_task_type(c.taskType);
    task->set_request_id("req-\xff");
    task->set_status("pend\xe2\x82");
    task->set_request_data("{\"prompt\":\"\xff\"}");

    // What the receive loop reads: the message as a whole must parse.
    ::taskengine::ServerMessage read;
    ASSERT_TRUE(read.ParseFromString(sent.SerializeAsString())) << c.name;
    EXPECT_EQ(invalidUTF8Field(read.task()), c.want) << c.name;

    const auto record = convertTask(read.task());
    EXPECT_EQ(record->RequestID, "req-" + kFFFD) << c.name;
    EXPECT_EQ(record->Status, "pend" + kFFFD + kFFFD) << c.name;
    ASSERT_TRUE(record->RequestData.has_value()) << c.name;
    EXPECT_EQ((*record->RequestData)["prompt"], kFFFD) << c.name;
  }
}

}  // namespace
}  // namespace vantor::taskengineclient
