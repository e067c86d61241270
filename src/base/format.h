#pragma once

// Texts for log lines and errors, written with {fmt}:
//
//   fmt::format("task {} failed after {}: {}", id, elapsed, err)
//   base::Errorf("failed to send request: {}", err)   // err becomes the cause
//
// Format strings are checked when the call compiles: a placeholder without an
// argument, an argument without a placeholder's type support or a bad format
// spec is a compile error. A literal brace is written twice ("{{" and "}}").
//
// The node's texts print values in the forms below, which the formatters of
// this header give to `{}`:
//   Error              its message
//   durations          compactly, as FormatDuration does: 1m30s, 100ms, 0s
//                      (.count() gives the number of ticks)
//   nlohmann::json     as Go prints the decoded value: text as is, numbers
//                      as FormatFloat prints them, true/false, <nil> for null,
//                      [a b] for arrays and map[k:v] for objects (keys sorted)
//   std::optional<T>   the value, or <nil> when empty
//   std::vector<T>     [a b c], each element printed by its own formatter
// Texts, integers and bools print as {fmt} prints them (true/false). A double
// prints in {fmt}'s shortest form; FormatFloat gives Go's (1e+06, +Inf).
// Quote gives a text in double quotes with Go's escapes.
//
// {fmt}'s own formatters for the same standard types (<fmt/chrono.h>,
// <fmt/ranges.h>) must not be included beside this header.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/duration.h"
#include "base/error.h"

#if defined(FMT_CHRONO_H_) || defined(FMT_RANGES_H_)
#error "base/format.h formats durations and vectors itself: drop <fmt/chrono.h> and <fmt/ranges.h>"
#endif

namespace vantor::base {

// Go's strconv.Quote: `s` in double quotes, with \" \\ \a \b \f \n \r \t \v,
// other ASCII controls and bytes that are not valid UTF-8 as \xNN, and
// non-printable code points as \uNNNN or \UNNNNNNNN. Printable non-ASCII UTF-8
// is kept as is.
std::string Quote(std::string_view s);

// A float64 as Go prints it by default (strconv.FormatFloat(v, 'g', -1, 64)):
// 1.5, 100, 1e+06, 1e-05, +Inf, NaN.
std::string FormatFloat(double v);

// The name Go gives the type of a decoded JSON value: string, float64, bool,
// []interface {}, map[string]interface {}, or <nil> for null.
std::string_view GoTypeName(const nlohmann::json& value);

namespace format_internal {

template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class T>
const Error* AsError(const T& value) {
  if constexpr (kIsError<T>) {
    return &value;
  } else {
    return nullptr;
  }
}

}  // namespace format_internal

// An error whose message is the formatted text. An Error among the arguments
// prints its message and becomes the result's cause, so Is() and GrpcCode()
// see through the new error to it; to print an error without wrapping it, pass
// its Message(). At most one Error may be passed.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((0 + ... + static_cast<int>(format_internal::kIsError<Args>)) <= 1,
                "Errorf wraps one error at most: pass the others' Message()");
  static_assert((... && !std::is_same_v<std::remove_cvref_t<Args>, std::optional<Error>>),
                "Errorf does not wrap an optional error: pass *err, or the text to print");
  std::string message = fmt::vformat(format, fmt::make_format_args(args...));
  const Error* cause = nullptr;
  ((cause = cause != nullptr ? cause : format_internal::AsError(args)), ...);
  if (cause != nullptr) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

}  // namespace vantor::base

template <>
struct fmt::formatter<vantor::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vantor::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <class Rep, class Period>
struct fmt::formatter<std::chrono::duration<Rep, Period>> : fmt::formatter<std::string_view> {
  auto format(std::chrono::duration<Rep, Period> d, fmt::format_context& ctx) const {
    const std::string text =
        vantor::base::FormatDuration(std::chrono::duration_cast<vantor::base::Duration>(d));
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct fmt::formatter<nlohmann::json> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(const nlohmann::json& value, fmt::format_context& ctx) const;
};

template <class T>
struct fmt::formatter<std::optional<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return value_.parse(ctx); }
  auto format(const std::optional<T>& v, fmt::format_context& ctx) const {
    if (!v.has_value()) return fmt::format_to(ctx.out(), "<nil>");
    return value_.format(*v, ctx);
  }

 private:
  fmt::formatter<T> value_;
};

template <class T, class Allocator>
struct fmt::formatter<std::vector<T, Allocator>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return element_.parse(ctx); }
  auto format(const std::vector<T, Allocator>& v, fmt::format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) *out++ = ' ';
      ctx.advance_to(out);
      out = element_.format(v[i], ctx);
    }
    *out++ = ']';
    return out;
  }

 private:
  fmt::formatter<T> element_;
};
