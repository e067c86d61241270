// The routing table on its own, with scripted back-ends: which row runs a
// task, and how the rows' answers about a model combine (a verdict may cost
// a request to the back-end, so only the one needed is asked for).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "worker/backend.h"

namespace vantor::worker {
namespace {

// A row whose answers are given by the test.
class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend(std::string label, int precedence, std::vector<std::string_view> types)
      : label_(std::move(label)), precedence_(precedence), types_(std::move(types)) {}

  std::string_view Label() const override { return label_; }
  bool RunsType(std::string_view type) const override {
    return std::find(types_.begin(), types_.end(), type) != types_.end();
  }
  int Precedence() const override { return precedence_; }
  bool Claims(const std::string& model) const override { return claims.count(model) > 0; }
  bool OwnsName(const std::string& model) const override { return owns.count(model) > 0; }
  bool Vouches(const std::string& model) const override { return vouches.count(model) > 0; }
  std::optional<bool> Verdict(const std::string& model) override {
    ++verdictsAsked;
    auto it = verdicts.find(model);
    return it == verdicts.end() ? std::nullopt : std::optional(it->second);
  }
  void Status(std::vector<::taskengine::ProviderStatus>&, int64_t) override {}
  asyncworker::DispatchResult Run(const base::ContextPtr&, taskengineclient::Task&,
                                  const EnginePtr&) override {
    return {};
  }

  std::set<std::string> claims, owns, vouches;
  std::map<std::string, bool> verdicts;
  int verdictsAsked = 0;

 private:
  std::string label_;
  int precedence_;
  std::vector<std::string_view> types_;
};

struct Rows {
  ScriptedBackend* fallback;  // precedence 0, claims everything it is told to
  ScriptedBackend* router;    // precedence 2, chat only
  ScriptedBackend* mapped;    // precedence 1, chat and tokenize
  std::unique_ptr<BackendTable> table;
};

// Listed in an order unlike their precedence, as the real table is.
Rows MakeRows() {
  auto fallback =
      std::make_unique<ScriptedBackend>("fallback", 0, std::vector{kChatTask, kCompletionTask});
  auto router = std::make_unique<ScriptedBackend>("router", 2, std::vector{kChatTask});
  auto mapped =
      std::make_unique<ScriptedBackend>("mapped", 1, std::vector{kChatTask, kTokenizeTask});
  Rows rows{fallback.get(), router.get(), mapped.get(), nullptr};
  std::vector<std::unique_ptr<Backend>> list;
  list.push_back(std::move(fallback));
  list.push_back(std::move(router));
  list.push_back(std::move(mapped));
  rows.table = std::make_unique<BackendTable>(std::move(list));
  return rows;
}

TEST(BackendTableTest, RoutesToTheHighestClaimThatRunsTheType) {
  Rows rows = MakeRows();
  for (auto* row : {rows.fallback, rows.router, rows.mapped}) row->claims = {"both/m"};
  rows.fallback->claims.insert("plain");
  rows.mapped->claims.insert("key");
  struct Case {
    std::string_view type;
    std::string model;
    std::string want;  // empty: no row
  };
  const std::vector<Case> cases = {
      {kChatTask, "both/m", "router"},
      {kChatTask, "key", "mapped"},
      {kChatTask, "plain", "fallback"},
      {kTokenizeTask, "both/m", "mapped"},
      {kTokenizeTask, "plain", ""},
      {kCompletionTask, "key", ""},
      {kCompletionTask, "both/m", "fallback"},
      {"unknown", "both/m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.model);
    const Backend* routed = rows.table->Route(c.type, c.model);
    EXPECT_EQ(routed ? std::string(routed->Label()) : "", c.want);
  }
}

TEST(BackendTableTest, SupportsAVouchedModelAndOtherwiseTheFirstVerdict) {
  struct Case {
    std::string name;
    bool mappedVouches;
    std::optional<bool> routerVerdict, fallbackVerdict;
    bool want;
    int fallbackAsked;  // how often the fallback's (costly) verdict was asked
  };
  const std::vector<Case> cases = {
      {"a vouch beats a higher row's no", true, false, true, true, 0},
      {"the higher row's no decides", false, false, true, false, 0},
      {"the higher row's yes decides", false, true, false, true, 0},
      {"no higher verdict: the fallback's", false, std::nullopt, true, true, 1},
      {"no verdict at all is a no", false, std::nullopt, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = MakeRows();
    if (c.mappedVouches) rows.mapped->vouches = {"m"};
    if (c.routerVerdict) rows.router->verdicts["m"] = *c.routerVerdict;
    if (c.fallbackVerdict) rows.fallback->verdicts["m"] = *c.fallbackVerdict;
    EXPECT_EQ(rows.table->Supports("m"), c.want);
    EXPECT_EQ(rows.fallback->verdictsAsked, c.fallbackAsked);
  }
}

TEST(BackendTableTest, OwnedByAnyRowAndRowsFoundByType) {
  Rows rows = MakeRows();
  rows.mapped->owns = {"own/m"};
  EXPECT_TRUE(rows.table->Owned("own/m"));
  EXPECT_FALSE(rows.table->Owned("other"));
  EXPECT_EQ(rows.table->Row<ScriptedBackend>(), rows.fallback);  // the first in the list
  ASSERT_EQ(rows.table->Rows().size(), 3u);
  EXPECT_EQ(rows.table->Rows()[1].get(), rows.router);  // the list keeps its order
}

}  // namespace
}  // namespace vantor::worker
