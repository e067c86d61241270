#pragma once

// Text helpers of the model-server simulator: word splitting, the
// deterministic answer text and embedding vectors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::modelsim {

// What a model generates for one request: reasoning tokens first, then the
// answer's tokens.
struct Generated {
  std::vector<std::string> Thinking{};
  std::vector<std::string> Content{};
  int64_t PromptTokens = 0;
  bool Truncated = false;  // ended by the request's token limit

  size_t Tokens() const { return Thinking.size() + Content.size(); }
};

// The words of `text`, split at ASCII white space.
std::vector<std::string> Words(std::string_view text);

// The number of tokens the simulator counts in `text`: one per word.
int64_t CountTokens(std::string_view text);

// FNV-1a (64 bits) of `text`.
uint64_t Hash(std::string_view text);

// `count` tokens of an answer, fixed for a given seed text: the same seed
// always gives the same tokens. Words come from a fixed vocabulary, with now
// and then a word of `input` mixed in; the first token has no leading blank,
// every later one starts with one, and the last ends with a full stop.
std::vector<std::string> AnswerTokens(std::string_view seed, std::string_view input, size_t count);

// A vector of `dims` numbers in [0, 1), fixed per text. The first four are the
// four 16-bit slices of Hash(text), each divided by 65536.
std::vector<double> EmbeddingFor(std::string_view text, size_t dims);

}  // namespace vantor::modelsim
