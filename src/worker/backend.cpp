// The routing table and the name rules every back-end shares. Every
// comparison of names is exact and case-sensitive.

#include "worker/backend.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"

namespace vantor::worker {

// Keeps the back-ends in two orders: rows_ owns them as given, and byPrecedence_ points at the
// same objects, highest precedence first. Routing and verdicts walk the sorted view because the
// first match decides; ownership and vouching ask rows_, where one yes from any row is enough. The
// sort is stable, so among rows of equal precedence the one given earlier wins. The name helpers
// at the end decide which configured models a back-end claims.
BackendTable::BackendTable(std::vector<std::unique_ptr<Backend>> rows) : rows_(std::move(rows)) {
  for (const auto& row : rows_) byPrecedence_.push_back(row.get());
  std::stable_sort(
      byPrecedence_.begin(), byPrecedence_.end(),
      [](const Backend* a, const Backend* b) { return a->Precedence() > b->Precedence(); });
}

Backend* BackendTable::Route(std::string_view taskType, const std::string& model) const {
  for (Backend* row : byPrecedence_) {
    if (row->RunsType(taskType) && row->Claims(model)) return row;
  }
  return nullptr;
}

bool BackendTable::Owned(const std::string& model) const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const auto& row) { return row->OwnsName(model); });
}

// Vouching is cheap (a name rule); a verdict may ask the back-end, so only
// the first one needed is asked for.
bool BackendTable::Supports(const std::string& model) const {
  if (std::any_of(rows_.begin(), rows_.end(),
                  [&](const auto& row) { return row->Vouches(model); })) {
    return true;
  }
  for (Backend* row : byPrecedence_) {
    // Tests whether there is a verdict, not what it says: a "no" from a higher row also ends the
    // search.
    if (auto verdict = row->Verdict(model)) return *verdict;
  }
  return false;
}

bool NamedModelsBackend::Claims(const std::string& model) const {
  return model == label_ || (model.starts_with(label_) && model[label_.size()] == '/') ||
         matchesAnyPattern(model, models_);
}

bool NamedModelsBackend::Advertise(std::vector<std::string>& models, const AdvertiseRound& round) {
  AppendMissing(models, models_);
  if (!round.afterCheck) base::LogInfof("Added {} models to registration: {}", name_, models_);
  return true;
}

void NamedModelsBackend::Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) {
  AddStatus(out, label_, models_, now);
  base::LogDebugf("{} provider available with {} models: {}", name_, models_.size(), models_);
}

void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // Searches the growing list, so a name repeated within `names` is also added once.
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
}

::taskengine::ProviderStatus& AddStatus(std::vector<::taskengine::ProviderStatus>& out,
                                        const std::string& type,
                                        const std::vector<std::string>& models, int64_t now) {
  // The returned reference points into `out` and holds only until the vector next reallocates.
  auto& status = out.emplace_back();
  status.set_provider_type(type);
  status.set_available(true);
  for (const auto& m : models) status.add_available_models(m);
  status.set_checked_at(now);
  return status;
}

bool modelMatchesPattern(const std::string& model, const std::string& pattern) {
  if (model == pattern) return true;
  if (!pattern.ends_with(':')) return false;
  // "llama3:" is compared as "llama3", so it matches "llama3:8b" and "llama3" but also "llama35";
  // a lone ":" leaves an empty prefix and matches every model.
  return std::string_view(model).starts_with(
      std::string_view(pattern).substr(0, pattern.size() - 1));
}

bool matchesAnyPattern(const std::string& model, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return modelMatchesPattern(model, p); });
}

bool startsWithNonEmptyRest(const std::string& model, std::string_view prefix) {
  return model.size() > prefix.size() && model.starts_with(prefix);
}

std::string stripOllamaPrefix(const std::string& model) {
  constexpr std::string_view kPrefix = "ollama/";
  // "ollama/" alone comes back unchanged, so stripping never yields an empty name;
  // "ollama/ollama/x" loses just the first prefix.
  return startsWithNonEmptyRest(model, kPrefix) ? model.substr(kPrefix.size()) : model;
}

}  // namespace vantor::worker
