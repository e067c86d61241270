#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::base {

// An error value: a message, optionally the error it wraps (its cause), and for
// failures of gRPC calls the status code. Errors are returned beside results
// (std::expected<T, Error>), never thrown across subsystems.
class Error {
 public:
  // Well-known errors that callers test for through Is().
  enum class Kind { kGeneric, kEOF, kCanceled, kDeadlineExceeded };

  explicit Error(std::string message) : message_(std::move(message)) {}
  // A wrapping error: `message` is the full text (usually context + cause's text).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is of `kind`.
  bool Is(Kind kind) const;
  // The gRPC status code found first along the cause chain, if any.
  std::optional<int> GrpcCode() const;

  // The orderly end of a stream: "EOF".
  static Error EOFError();
  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"
  // A failed gRPC call: "rpc error: code = <CodeName> desc = <description>".
  static Error Grpc(int code, std::string_view description);

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  Error(std::string message, Kind kind) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  std::shared_ptr<const Error> cause_;
  Kind kind_ = Kind::kGeneric;
  std::optional<int> grpc_code_;
};

// A value or an error; Result<void> is "an error or none".
template <class T>
using Result = std::expected<T, Error>;

inline Result<void> Ok() { return {}; }

// The name gRPC gives a status code in error texts ("Unavailable", "Canceled", ...).
std::string_view GrpcCodeName(int code);

}  // namespace vantor::base
