#pragma once

// Splitting one fuzz input into several values: each piece ends at a NUL
// byte, the last one takes the rest. Works the same under libFuzzer and the
// replay driver, so a corpus file means the same in both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The bytes up to the next NUL (dropped), or all that is left.
  std::string Next() {
    const size_t end = rest_.find('\0');
    std::string piece(rest_.substr(0, end));
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return piece;
  }
  // Every piece left, split at the NUL bytes.
  std::vector<std::string> Pieces() {
    std::vector<std::string> out;
    while (!rest_.empty()) out.push_back(Next());
    return out;
  }
  std::string Rest() {
    std::string piece(rest_);
    rest_ = {};
    return piece;
  }

 private:
  std::string_view rest_;
};

}  // namespace vantor::fuzz
