/*
 * Sorts connection failures by their message text, so that callers can choose between retrying,
 * waiting and giving up. The tests are stateless and overlap: one message can satisfy several, so
 * the order in which a caller asks can matter. Substring tests survive prefixes added by wrapping,
 * while the two end-of-stream tests compare whole messages.
 */
#include "taskengineclient/network_errors.h"

#include "base/strings.h"

namespace vantor::taskengineclient {

bool containsIgnoreCase(std::string_view text, std::string_view pattern) {
  return base::ContainsFold(text, pattern);
}

bool isNetworkError(std::string_view message) {
  return base::ContainsAnyFold(
      message, {"connection refused", "sendmsg called after closesend", "code = canceled",
                "rst_stream", "received goaway", "connection reset", "connection closed",
                "broken pipe", "no route to host", "network is unreachable", "timeout",
                "context deadline exceeded", "transport is closing", "connection reset by peer"});
}

bool isStreamStartRetryable(std::string_view message) {
  return base::ContainsAnyFold(message, {"connection refused", "unavailable", "connection error"});
}

bool isEngineNotReady(std::string_view message) {
  // An error that Start wraps after its last attempt still matches through its cause, but "failed
  // to create client stream: client stopped" matches nothing here.
  return base::ContainsAnyFold(message, {"connection refused", "unavailable", "connection error",
                                         "no such host", "lookup", "dial tcp"});
}

bool isWorkerCreateRetryable(std::string_view message) {
  return isEngineNotReady(message) || base::ContainsAnyFold(message, {"not ready"});
}

bool isStreamEOF(std::string_view message) {
  return message == "EOF" || message == "stream receive error: EOF" ||
         message == "rpc error: code = Unavailable desc = error reading from server: EOF";
}

bool isStreamLost(std::string_view message) {
  // The text added here carries the "stream receive error: " prefix, which isStreamEOF accepts
  // only before a bare "EOF".
  return isStreamEOF(message) ||
         message ==
             "stream receive error: rpc error: code = Unavailable desc = error reading from "
             "server: EOF";
}

bool isTransientGetTaskError(std::string_view message) {
  return base::ContainsAnyFold(message, {"connection", "network", "unavailable"});
}

bool isTransientRegistrationError(std::string_view message) {
  for (std::string_view pattern : {"timeout", "overloaded", "unavailable"}) {
    // For example, "code = Unavailable desc = server overloaded" matches through "overloaded", not
    // through the capitalised status name.
    if (message.find(pattern) != std::string_view::npos) return true;
  }
  return false;
}

bool isEngineRefusal(std::string_view message) {
  return message.find("code = Unauthenticated") != std::string_view::npos ||
         message.find("code = PermissionDenied") != std::string_view::npos;
}

}  // namespace vantor::taskengineclient
