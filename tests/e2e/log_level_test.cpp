// The node's log levels through the real node binary: at the default level a
// task logs its start and its end and none of its texts, however long its
// answer streams; warn keeps neither line, debug keeps every step; the first
// line names the version; a level the node cannot read is warned of.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/node_process.h"
#include "support/wire_task.h"

#ifndef VANTOR_VERSION
#error "VANTOR_VERSION must give the node's version"
#endif

namespace vantor::e2e {
namespace {

using testing::WireTask;

constexpr char kPrompt[] = "prompt-marker-7c1";
constexpr char kAnswer[] = "answer-marker-e5d";
// Every streamed piece carries this, so that any line with a piece shows.
constexpr char kPiece[] = "zqpiece";

constexpr size_t kTimePrefix = 20;  // "2006/01/02 15:04:05 "

class LogLevelFixture : public OllamaNodeFixture {
 protected:
  LogLevelFixture() : OllamaNodeFixture({"m1"}) {}

  // Ends the node with SIGTERM and waits until its whole output is read.
  void StopNode() {
    ASSERT_TRUE(node_->Signal(SIGTERM));
    ASSERT_EQ(node_->WaitExit(kWait), 0);
  }

  // How many lines hold any of the task's texts.
  size_t TextLines() const {
    return node_->CountLines(kPrompt) + node_->CountLines(kAnswer) + node_->CountLines(kPiece);
  }
};

using LogLevelTest = LogLevelFixture;

TEST_F(LogLevelTest, ADefaultNodeLogsAStreamedTaskInAtMostFourLinesAndNoneOfItsText) {
  ASSERT_NO_FATAL_FAILURE(StartNode());
  // A first task, so that the lines of the start are all out before the
  // streamed one begins.
  ollama_.SetReply("m1", {.Content = {kAnswer}});
  Push("warm-up", {.requestData = Chat(kPrompt)});
  ResultData("warm-up");
  ASSERT_TRUE(node_->WaitForLine("Task warm-up completed in ", kWait));
  const size_t before = node_->Lines().size();

  std::vector<std::string> pieces;
  std::string answer;
  for (int i = 0; i < 300; ++i) {
    pieces.push_back(kPiece + std::to_string(i) + " ");
    answer += pieces.back();
  }
  ollama_.SetReply("m1", {.Content = pieces});
  Push("long-stream", {.requestData = StreamedChat(kPrompt)});
  EXPECT_EQ(ResultData("long-stream")["content"], answer);
  ASSERT_TRUE(engine_.WaitForDone("long-stream", kWait));
  ASSERT_TRUE(node_->WaitForLine("Task long-stream completed in ", kWait));
  ASSERT_NO_FATAL_FAILURE(StopNode());

  const std::vector<std::string> lines = node_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().substr(kTimePrefix), "vantor-node " VANTOR_VERSION " starting");
  std::vector<std::string> taskLines;
  for (size_t i = before; i < lines.size(); ++i) {
    if (lines[i].ends_with("Shutting down...")) break;
    taskLines.push_back(lines[i].substr(kTimePrefix));
  }
  ASSERT_GE(taskLines.size(), 2u);
  EXPECT_LE(taskLines.size(), 4u) << ::testing::PrintToString(taskLines);
  EXPECT_EQ(taskLines.front(), "Task long-stream started: chat_completion on m1");
  EXPECT_TRUE(taskLines.back().starts_with("Task long-stream completed in ")) << taskLines.back();
  EXPECT_EQ(TextLines(), 0u);
}

// One non-streamed chat at each level, read once the node has ended.
struct LevelCase {
  const char* name;
  std::optional<std::string> level;  // LOG_LEVEL; none: unset
  bool taskLines;                    // the start and end lines
  bool debugLines;                   // every step, texts included
  bool warned;                       // the line about an unreadable value
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

std::string LevelCaseName(const ::testing::TestParamInfo<LevelCase>& param) {
  return param.param.name;
}

class LogLevelCaseTest : public LogLevelFixture, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelCaseTest, ANonStreamedChat) {
  const LevelCase& c = GetParam();
  testing::NodeProcess::Env extra;
  if (c.level) extra["LOG_LEVEL"] = *c.level;
  ASSERT_NO_FATAL_FAILURE(StartNode(extra));
  ollama_.SetReply("m1", {.Content = {kAnswer}});
  Push("chat-1", {.requestData = Chat(kPrompt)});
  EXPECT_EQ(ResultData("chat-1")["content"], std::string(kAnswer));
  if (c.taskLines) {
    ASSERT_TRUE(node_->WaitForLine("Task chat-1 completed in ", kWait));
  }
  ASSERT_NO_FATAL_FAILURE(StopNode());

  const size_t expectTask = c.taskLines ? 1 : 0;
  EXPECT_EQ(node_->CountLines("Task chat-1 started: chat_completion on m1"), expectTask);
  EXPECT_EQ(node_->CountLines("Task chat-1 completed in "), expectTask);
  EXPECT_EQ(node_->CountLines("Processing task chat-1 (type: chat_completion"),
            c.debugLines ? 1u : 0u);
  if (c.debugLines) {
    EXPECT_GE(node_->CountLines(kAnswer), 2u) << "debug logs the answer and the result";
  } else {
    EXPECT_EQ(TextLines(), 0u);
  }
  const std::string warning = "WARNING: LOG_LEVEL=\"" + c.level.value_or("") +
                              "\" is not a log level (debug, info, warn, error); using info";
  EXPECT_EQ(node_->CountLines(warning), c.warned ? 1u : 0u);

  const std::vector<std::string> lines = node_->Lines();
  const std::string version = "vantor-node " VANTOR_VERSION " starting";
  if (c.taskLines) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().substr(kTimePrefix), version);
  } else {
    EXPECT_EQ(node_->CountLines(version), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelCaseTest,
                         ::testing::Values(LevelCase{"unset", std::nullopt, true, false, false},
                                           LevelCase{"warn", "WARN", false, false, false},
                                           LevelCase{"debug", "debug", true, true, false},
                                           LevelCase{"unreadable", "loud", true, false, true}),
                         LevelCaseName);

}  // namespace
}  // namespace vantor::e2e
