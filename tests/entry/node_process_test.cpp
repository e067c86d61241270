#include "support/node_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWait = 10s;

std::unique_ptr<NodeProcess> Shell(const std::string& script, const NodeProcess::Env& env = {}) {
  auto started = NodeProcess::Start("/bin/sh", env, {"-c", script}, "[sh] ");
  if (!started) {
    ADD_FAILURE() << started.error().Message();
    return nullptr;
  }
  return std::move(*started);
}

TEST(NodeProcessTest, CapturesStandardErrorLineByLineAndTheExitStatus) {
  auto p = Shell("echo first >&2; echo to-stdout; printf 'second\\n\\nthird' >&2; exit 3");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->WaitForLine("second", kWait));
  EXPECT_EQ(p->WaitExit(kWait), 3);
  // The unterminated last line arrives once the output ends.
  ASSERT_TRUE(p->WaitForLine("third", kWait));
  EXPECT_EQ(p->Lines(), (std::vector<std::string>{"first", "second", "", "third"}));
  EXPECT_EQ(p->CountLines("i"), 2u);
  EXPECT_FALSE(p->WaitForLine("never written", kWait)) << "must give up once the output ended";
}

TEST(NodeProcessTest, RunsWithExactlyTheGivenEnvironment) {
  ASSERT_EQ(::setenv("NODE_PROCESS_TEST_LEAK", "1", 1), 0);
  auto p = Shell("/usr/bin/env >&2", {{"ONLY_THIS", "a=b c"}});
  ::unsetenv("NODE_PROCESS_TEST_LEAK");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->WaitExit(kWait), 0);
  ASSERT_TRUE(p->WaitForLine("ONLY_THIS=a=b c", kWait));
  for (const auto& line : p->Lines()) {
    EXPECT_EQ(line.find("NODE_PROCESS_TEST_LEAK"), std::string::npos) << line;
    EXPECT_NE(line.rfind("PATH=", 0), 0u) << "the test's PATH leaked: " << line;
  }
}

TEST(NodeProcessTest, DeliversSignalsAndReportsADeathBySignal) {
  // The trap proves the signal reached the child's own handler; the
  // background sleep stays in the child's group, holding the output open.
  auto trapped = Shell("trap 'echo got-term >&2; exit 7' TERM; sleep 60 & echo ready >&2; wait");
  ASSERT_NE(trapped, nullptr);
  ASSERT_TRUE(trapped->WaitForLine("ready", kWait));
  EXPECT_TRUE(trapped->Signal(SIGTERM));
  EXPECT_TRUE(trapped->WaitForLine("got-term", kWait));
  // The exit follows the line at once; with the output still held open the
  // wait runs to its end and then gives the status it has.
  EXPECT_EQ(trapped->WaitExit(2s), 7);
  EXPECT_FALSE(trapped->Signal(SIGTERM)) << "the child has ended";

  auto plain = Shell("echo ready >&2; exec sleep 60");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->WaitForLine("ready", kWait));
  EXPECT_EQ(plain->WaitExit(50ms), std::nullopt);
  EXPECT_TRUE(plain->Signal(SIGINT));
  EXPECT_EQ(plain->WaitExit(kWait), -SIGINT);
}

TEST(NodeProcessTest, DestructionKillsAndReapsTheChild) {
  auto p = Shell("exec sleep 60");
  ASSERT_NE(p, nullptr);
  const pid_t pid = p->Pid();
  EXPECT_EQ(::kill(pid, 0), 0);
  p.reset();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone, not a zombie";
  EXPECT_EQ(errno, ESRCH);
}

TEST(NodeProcessTest, AMissingExecutableIsAnError) {
  auto started = NodeProcess::Start("/nonexistent/vantor-node", {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().Message().find("No such file"), std::string::npos)
      << started.error().Message();
}

}  // namespace
}  // namespace vantor::testing
