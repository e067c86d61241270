/*
 * Builds the well-known and gRPC errors and answers questions about them by walking the cause
 * chain from the outermost error inward, so wrapping hides neither kind nor status code.
 */
#include "base/error.h"

#include <array>

namespace vantor::base {

bool Error::Is(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::optional<int> Error::GrpcCode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost code wins; a code of 0 counts too, since the optional is tested, not its
    // value.
    if (e->grpc_code_) return e->grpc_code_;
  }
  return std::nullopt;
}

Error Error::EOFError() { return Error("EOF", Kind::kEOF); }
Error Error::Canceled() { return Error("context canceled", Kind::kCanceled); }
Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", Kind::kDeadlineExceeded);
}

Error Error::Grpc(int code, std::string_view description) {
  std::string text = "rpc error: code = ";
  text += GrpcCodeName(code);
  text += " desc = ";
  text += description;
  // This constructor leaves the kind generic: Grpc(1, "x") reads "code = Canceled", yet
  // Is(Kind::kCanceled) is false.
  Error e(std::move(text));
  e.grpc_code_ = code;
  return e;
}

std::string_view GrpcCodeName(int code) {
  // Indexed by status code, so order matters: 14 gives "Unavailable", while 17 or -1 falls through
  // to "Unknown".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "Unknown";
}

}  // namespace vantor::base
