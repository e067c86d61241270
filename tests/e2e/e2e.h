#pragma once

// What the end-to-end tests share: how long they wait, and the chat request
// data they hand the node.

#include <chrono>
#include <string>

#include "base/json.h"

namespace vantor::e2e {

using namespace std::chrono_literals;

// Bound for what happens promptly.
inline constexpr auto kWait = 20s;
// Bound for what follows a fault: a reconnection, a back-end that stalls or
// breaks, a node that reports its failure.
inline constexpr auto kFaultWait = 60s;
// Bound for work on tens of megabytes of input, which the sanitizer builds run
// many times slower than a normal build.
inline constexpr auto kBulkWait = 120s;

// A chat of one user message, with `extra` members of the request beside it.
inline std::string Chat(const std::string& text, const base::JSON& extra = base::JSON::object()) {
  base::JSON body = {{"messages", {{{"role", "user"}, {"content", text}}}}};
  for (const auto& [k, v] : extra.items()) body[k] = v;
  return *base::MarshalJSON(body);
}

// The same chat, asking for a streamed answer.
inline std::string StreamedChat(const std::string& text) { return Chat(text, {{"stream", true}}); }

}  // namespace vantor::e2e
