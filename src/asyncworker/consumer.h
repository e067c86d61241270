#pragma once

#include <string>
#include <string_view>

namespace vantor::asyncworker {

// Longest normalised consumer name; with the "consumer-" prefix the queue name
// stays within 64 bytes.
inline constexpr size_t kMaxConsumerNameLength = 55;

// Turns a client name into a safe queue-name part: spaces and every character
// other than ASCII letters, digits, "-" and "_" become one "-" each (decoding
// UTF-8; an invalid byte counts as one character), leading "-" and "_" are
// dropped, and at most 55 characters are kept. The empty name gives "default";
// a name with nothing left gives "client".
std::string NormalizeConsumerName(std::string_view name);

}  // namespace vantor::asyncworker
