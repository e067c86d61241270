/*
 * Answers the questions the command line can ask and tells the caller whether to go on: no value
 * means the node is to run, a number is the exit status. The help text is built from
 * config::Settings() at each call, so a setting added there is listed without a change here.
 */
#include "entry/command_line.h"

#include <cstdio>

#include "config/config.h"

#ifndef VANTOR_VERSION
#error "VANTOR_VERSION must give the node's version"
#endif

namespace vantor::entry {

namespace {

constexpr std::string_view kUsage = "usage: vantor-node [--version | --help]\n";

void write(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

std::string VersionText() { return "vantor-node " VANTOR_VERSION "\n"; }

std::string HelpText() {
  std::string text(kUsage);
  text +=
      "\nA worker node of the inference market. It is configured by these environment\n"
      "variables (default in brackets):\n\n";
  for (const config::SettingInfo& s : config::Settings()) {
    text += "  ";
    text += s.Name;
    text += " [";
    text += s.Default;
    text += "]\n      ";
    text += s.Summary;
    text += '\n';
  }
  return text;
}

// A question must stand alone: "--version --help" has size 2, so it passes both tests by and ends
// in the usage text with status 2.
std::optional<int> AnswerCommandLine(std::span<const char* const> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args.front();
  if (args.size() == 1 && first == "--version") {
    write(stdout, VersionText());
    return 0;
  }
  if (args.size() == 1 && (first == "--help" || first == "-h")) {
    write(stdout, HelpText());
    return 0;
  }
  write(stderr, std::string(kUsage));
  return kUsageExitStatus;
}

}  // namespace vantor::entry
