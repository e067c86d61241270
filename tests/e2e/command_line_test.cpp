// The command line through the real node binary: the questions people ask a
// program before they configure it, answered without a token or an engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "e2e/e2e.h"
#include "support/node_process.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {
namespace {

using testing::NodeProcess;

struct Answer {
  std::optional<int> status;
  std::vector<std::string> lines;
};

// Runs the node with `args` and an empty environment (no AUTH_TOKEN, no
// engine); `withStdout` reads standard output too, else standard error only.
Answer Ask(const std::vector<std::string>& args, bool withStdout) {
  auto node = NodeProcess::Start(VANTOR_NODE_BINARY, {}, args, "[node] ", withStdout);
  if (!node) return {};
  Answer a;
  a.status = (*node)->WaitExit(kWait);
  a.lines = (*node)->Lines();
  return a;
}

TEST(CommandLineTest, VersionAndHelpAnswerOnStandardOutputWithoutAToken) {
  const Answer version = Ask({"--version"}, true);
  EXPECT_EQ(version.status, 0);
  ASSERT_EQ(version.lines.size(), 1u);
  EXPECT_TRUE(version.lines[0].starts_with("vantor-node ")) << version.lines[0];
  EXPECT_GT(version.lines[0].size(), std::string("vantor-node ").size());
  // Nothing on standard error: the node did not start.
  EXPECT_TRUE(Ask({"--version"}, false).lines.empty());

  for (const char* flag : {"--help", "-h"}) {
    const Answer help = Ask({flag}, true);
    EXPECT_EQ(help.status, 0) << flag;
    ASSERT_FALSE(help.lines.empty()) << flag;
    EXPECT_EQ(help.lines[0], "usage: vantor-node [--version | --help]");
    std::string text;
    for (const auto& line : help.lines) text += line + "\n";
    for (const config::SettingInfo& s : config::Settings()) {
      EXPECT_NE(text.find("  " + std::string(s.Name) + " [" + std::string(s.Default) + "]\n"),
                std::string::npos)
          << flag << " does not list " << s.Name;
    }
    EXPECT_EQ(text.find("AUTH_TOKEN environment variable is required"), std::string::npos);
  }
}

TEST(CommandLineTest, AnythingElseIsAUsageErrorOnStandardError) {
  const std::vector<std::vector<std::string>> mistakes = {
      {"--bogus"}, {"run"}, {"--version", "--help"}, {"--help=all"}};
  for (const auto& args : mistakes) {
    const Answer a = Ask(args, false);
    EXPECT_EQ(a.status, 2) << args[0];
    EXPECT_EQ(a.lines, std::vector<std::string>{"usage: vantor-node [--version | --help]"})
        << args[0];
  }
}

}  // namespace
}  // namespace vantor::e2e
