#include "support/secret_audit.h"

#include <mutex>
#include <set>

namespace vantor::testing {
namespace {

constexpr size_t kShortest = 6;

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::set<std::string>& secrets() {
  static std::set<std::string> s;
  return s;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The password of "scheme://user:password@host...", or empty.
std::string urlPassword(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto start = scheme + 3;
  const auto at = url.find('@', start);
  const auto slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return {};
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return url.substr(colon + 1, at - colon - 1);
}

}  // namespace

void NoteSecrets(const std::map<std::string, std::string>& env) {
  std::lock_guard lock(mu());
  for (const auto& [name, value] : env) {
    std::string secret;
    if (name == "AUTH_TOKEN" || endsWith(name, "_API_KEY") || endsWith(name, "_TOKEN")) {
      secret = value;
    } else if (endsWith(name, "_URL")) {
      secret = urlPassword(value);
    }
    if (secret.size() >= kShortest) secrets().insert(secret);
  }
}

std::string SecretIn(std::string_view text) {
  std::lock_guard lock(mu());
  for (const auto& s : secrets()) {
    if (text.find(s) != std::string_view::npos) return s;
  }
  return {};
}

}  // namespace vantor::testing
