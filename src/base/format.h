#pragma once

// Go-style formatting for log lines and error texts.
//
//   Sprintf("task %s failed after %v: %w", id, elapsed, err)
//   Errorf("failed to send request: %w", err)   // keeps err as the cause
//
// Verbs:
//   %s  text; errors print their message, durations compactly ("1m30s")
//   %d  integers (a duration prints its nanosecond count)
//   %v  the natural form: text as is, integers, bools as true/false, floating
//       point in Go's shortest form (1.5, 100, 1e+06), durations compactly, an
//       error as its message, a list as [a b c], a JSON value as Go would
//       print the decoded value (map[k:v], [a b], <nil>), an empty optional
//       as <nil>
//   %q  a double-quoted text with Go escapes (\" \\ \n \t \r, \xNN, \uNNNN);
//       printable non-ASCII UTF-8 is kept as is
//   %w  an error's message; in Errorf the first error consumed by %w becomes
//       the result's cause, so Is() and GrpcCode() still see through it
//   %T  the kind of the value in Go's words (string, int, float64, bool,
//       time.Duration, error, []string, map[string]interface {}, <nil>)
//   %%  a percent sign
// Flags ('+', '#', '-', ' ', '0') are accepted and ignored; widths and
// precisions are not supported.
//
// Mismatches never fail: a verb that does not fit its argument prints
// "%!d(string=abc)", a missing argument "%!d(MISSING)", surplus arguments
// "%!(EXTRA int=1, string=x)", a trailing lone '%' "%!(NOVERB)".
//
// Supported arguments: std::string, std::string_view, const char*, char,
// bool, all integer and floating-point types, enums (as their number),
// std::chrono durations, Error, nlohmann::json, and std::optional / std::vector
// of any supported type. Any other type opts in by declaring, in its own
// namespace, a free function found by argument-dependent lookup:
//
//   std::string ToString(const Uuid& id);   // then %s, %v and %q print it
//
// An unsupported argument type is a compile-time error.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/duration.h"
#include "base/error.h"

namespace vantor::base {

namespace format_internal {

// One argument, type-erased. Texts and errors refer to the caller's objects,
// which outlive the formatting call.
struct Arg {
  enum class Kind {
    kNil,
    kText,
    kInt,
    kUint,
    kBool,
    kFloat,
    kDuration,
    kError,
    kList,
    kMap,
    kJSON
  };

  Kind kind = Kind::kNil;
  std::string type;       // Go's name of the kind, for %T and mismatch markers
  std::string_view text;  // kText, unless `has_owned`
  std::string owned;      // kText produced by a ToString() conversion
  bool has_owned = false;
  int64_t i = 0;                 // kInt, kDuration (nanoseconds)
  uint64_t u = 0;                // kUint
  bool b = false;                // kBool
  double f = 0;                  // kFloat
  bool single = false;           // kFloat: print with float (32-bit) precision
  const Error* error = nullptr;  // kError
  std::vector<Arg> items;        // kList, kMap (key, value, key, value...)
  // kJSON: a JSON array or object of the caller's, printed as a list or map
  // by a loop rather than as a tree of Args, since a value read from outside
  // may nest thousands of levels deep.
  const nlohmann::json* json = nullptr;

  std::string_view Text() const { return has_owned ? std::string_view(owned) : text; }

  static Arg Text(std::string_view t, std::string type_name = "string");
  static Arg OwnedText(std::string t, std::string type_name);
  static Arg Int(int64_t v, std::string type_name);
  static Arg Uint(uint64_t v, std::string type_name);
  static Arg Bool(bool v);
  static Arg Float(double v, bool single);
  static Arg Dur(Duration d);
  static Arg Err(const Error& e);
  static Arg Nil();
};

// Converts a JSON value the way Go's decoder would hand it to fmt. An array or
// object refers to `value`, which must outlive the formatting call.
Arg JsonArg(const nlohmann::json& value);

// The readable name of a C++ type, for %T of opted-in types.
std::string DemangledName(const char* mangled);

// Hides any ToString of enclosing namespaces so only argument-dependent
// lookup finds the opt-in conversions.
void ToString() = delete;

template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr const char* SignedName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  constexpr const char* kBySize[] = {"int8", "int16", "int32", "int32", "int64"};
  return kBySize[sizeof(T) == 8 ? 4 : sizeof(T) - 1];
}

template <class T>
constexpr const char* UnsignedName() {
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  constexpr const char* kBySize[] = {"uint8", "uint16", "uint32", "uint32", "uint64"};
  return kBySize[sizeof(T) == 8 ? 4 : sizeof(T) - 1];
}

// Go's name for the kind of T (JSON values are named by their content).
template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "string";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return SignedName<U>();
  } else if constexpr (std::is_integral_v<U>) {
    return UnsignedName<U>();
  } else if constexpr (std::is_floating_point_v<U>) {
    return std::is_same_v<U, float> ? "float32" : "float64";
  } else if constexpr (IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (IsOptional<U>::value) {
    return TypeName<typename U::value_type>();
  } else if constexpr (IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else {
    return DemangledName(typeid(U).name());
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    return Arg::Err(v);
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return JsonArg(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::Text(std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(static_cast<int64_t>(v), SignedName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(static_cast<uint64_t>(v), UnsignedName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float(static_cast<double>(v), std::is_same_v<U, float>);
  } else if constexpr (IsChronoDuration<U>::value) {
    return Arg::Dur(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Arg::Nil();
  } else if constexpr (std::is_pointer_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
    if (v == nullptr) return Arg::Nil();
    return Arg::Text(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::Text(std::string_view(v));
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) return Arg::Nil();
    return MakeArg(*v);
  } else if constexpr (IsVector<U>::value) {
    Arg list;
    list.kind = Arg::Kind::kList;
    list.items.reserve(v.size());
    for (const auto& item : v) list.items.push_back(MakeArg(item));
    list.type = TypeName<U>();
    return list;
  } else if constexpr (HasToString<U>) {
    return Arg::OwnedText(std::string(ToString(v)), TypeName<U>());
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else {
    static_assert(kAlwaysFalse<U>,
                  "type cannot be formatted; declare std::string ToString(const T&) next to it");
  }
}

// Formats with already converted arguments. When `wrapped` is given, it
// receives the first error that a %w consumed (or stays null).
std::string Format(std::string_view fmt, std::span<const Arg> args,
                   const Error** wrapped = nullptr);

Error MakeError(std::string_view fmt, std::span<const Arg> args);

}  // namespace format_internal

// Formats `args` by the Go-style format `fmt` (see the verbs above).
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> converted{
      format_internal::MakeArg(args)...};
  return format_internal::Format(fmt, converted);
}

// Like Sprintf, but returns an Error; an Error consumed by %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> converted{
      format_internal::MakeArg(args)...};
  return format_internal::MakeError(fmt, converted);
}

// Go's strconv.Quote: `s` in double quotes with special characters escaped.
std::string Quote(std::string_view s);

// Go's %v of a float64 (strconv.FormatFloat(v, 'g', -1, 64)): 1.5, 100, 1e+06,
// 1e-05, +Inf, NaN.
std::string FormatFloat(double v);

}  // namespace vantor::base
