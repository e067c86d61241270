// The README's table of variables and the packaged example settings file name
// exactly the variables the node reads: one added to the code without a row,
// a row left behind after a rename, or a provider missing from the list of
// infixes fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.h"

#ifndef VANTOR_SOURCE_DIR
#error "the documentation test needs the source tree's path"
#endif

namespace vantor::config {
namespace {

std::string ReadFile(const std::string& relative) {
  std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in.good()) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A provider's variable, PROVIDER_<INFIX>_<WHAT>, becomes the documented
// pattern PROVIDER_<INFIX>_<WHAT>; `infixes` collects the infixes met.
std::string Documented(const std::string& name, std::set<std::string>& infixes) {
  for (const ProviderInfo& row : BuiltinProviders()) {
    const std::string prefix = "PROVIDER_" + std::string(row.Infix) + "_";
    if (name.starts_with(prefix)) {
      const std::string what = name.substr(prefix.size());
      if (what == "API_KEY" || what == "MODELS" || what == "BASE_URL" || what == "TIMEOUT") {
        infixes.insert(std::string(row.Infix));
        return "PROVIDER_<INFIX>_" + what;
      }
    }
  }
  return name;
}

// Every variable the loader asks for, with every provider switched on so that
// each provider's whole set is asked.
std::set<std::string> NamesTheCodeReads(std::set<std::string>& infixes) {
  std::set<std::string> names;
  (void)LoadFrom([&](const std::string& name) -> std::optional<std::string> {
    names.insert(Documented(name, infixes));
    if (name.starts_with("PROVIDER_") && name.ends_with("_API_KEY")) return "key";
    return std::nullopt;
  });
  return names;
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

TEST(SettingsDocsTest, ReadmeTableAndExampleFileNameEveryVariableTheNodeReads) {
  std::set<std::string> infixes;
  const std::set<std::string> code = NamesTheCodeReads(infixes);
  ASSERT_GT(code.size(), 20u);
  ASSERT_EQ(infixes.size(), BuiltinProviders().size());

  const std::string readme = ReadFile("README.md");
  // Rows of the variables table: | `NAME` | default | meaning |
  const std::set<std::string> table =
      Matches(readme, std::regex(R"(\n\| `([A-Z][A-Z0-9_<>]*)` \|)"));
  EXPECT_EQ(table, code) << "README.md's table of variables differs from what the node reads";
  for (const auto& infix : infixes) {
    EXPECT_NE(readme.find("`" + infix + "`"), std::string::npos)
        << "README.md does not list the provider infix " << infix;
  }

  const std::string example = ReadFile("packaging/vantor-node.env");
  std::set<std::string> inExample;
  for (const auto& name : Matches(example, std::regex(R"((?:^|\n)#?([A-Z][A-Z0-9_]*)=)"))) {
    std::set<std::string> ignored;
    inExample.insert(Documented(name, ignored));
  }
  for (const auto& name : code) {
    if (name.starts_with("PROVIDER_<INFIX>_")) continue;  // shown for one provider
    EXPECT_TRUE(inExample.contains(name)) << "packaging/vantor-node.env lacks " << name;
  }
  for (const auto& name : inExample) {
    EXPECT_TRUE(code.contains(name))
        << "packaging/vantor-node.env names " << name << ", which the node does not read";
  }
  for (const auto& infix : infixes) {
    EXPECT_NE(example.find(infix), std::string::npos)
        << "packaging/vantor-node.env does not list the provider infix " << infix;
  }
}

// `vantor-node --help` lists the settings from config::Settings(): the same
// variables as the node reads, with the defaults the README gives.
TEST(SettingsDocsTest, HelpTableNamesEveryVariableWithTheReadmeDefault) {
  std::set<std::string> infixes;
  const std::set<std::string> code = NamesTheCodeReads(infixes);
  std::set<std::string> listed;
  for (const SettingInfo& s : Settings()) {
    EXPECT_TRUE(listed.insert(std::string(s.Name)).second) << "listed twice: " << s.Name;
    EXPECT_FALSE(s.Summary.empty()) << s.Name;
  }
  EXPECT_EQ(listed, code) << "the help table differs from what the node reads";

  const std::string readme = ReadFile("README.md");
  const std::regex row(R"(\n\| `([A-Z][A-Z0-9_<>]*)` \| ([^|]*) \|)");
  std::map<std::string, std::string> defaults;
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
    std::string shown = (*it)[2].str();
    std::erase(shown, '`');
    defaults[(*it)[1].str()] = shown;
  }
  for (const SettingInfo& s : Settings()) {
    EXPECT_EQ(defaults[std::string(s.Name)], s.Default) << s.Name;
  }
}

}  // namespace
}  // namespace vantor::config
