// The configuration loader over a fuzzed environment: lines NAME=VALUE.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

// Turns the input into a map of names to values and gives the loader a lookup into it, then aborts
// if the loaded configuration has fewer than one parallel worker.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string, std::less<>> env;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // On the last line npos + 1 would wrap to 0 and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The first '=' splits, so A=B=C gives A the value B=C; a repeated name keeps its last value.
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  const auto cfg = vantor::config::LoadFrom([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  if (cfg.Client.ParallelWorkers < 1) std::abort();
  return 0;
}
