#pragma once

// The node's command line. The node is configured by its environment alone;
// the command line only asks what it is:
//
//   vantor-node             runs the node
//   vantor-node --version   prints "vantor-node <version>" and exits 0
//   vantor-node --help      prints the usage and every setting with its
//                           default, and exits 0 (-h likewise)
//
// Anything else prints the usage to standard error and exits 2. Neither
// question needs AUTH_TOKEN or reaches the engine.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantor::entry {

// The exit status of a command line that is not understood.
inline constexpr int kUsageExitStatus = 2;

// The text of --version: "vantor-node <version>\n".
std::string VersionText();

// The text of --help: the usage line, then each setting with its default.
std::string HelpText();

// Answers a command line that is a question (--version, --help) or a
// mistake, writing to standard output or error; the process's exit status,
// or none when the node is to run. `args` are the arguments after argv[0].
std::optional<int> AnswerCommandLine(std::span<const char* const> args);

}  // namespace vantor::entry
