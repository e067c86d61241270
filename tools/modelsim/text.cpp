/*
 * Turns text into repeatable test output without a random generator or stored state. Hash reduces
 * a text to 64 bits, and mix stretches that number into as many further values as a caller needs.
 * AnswerTokens picks words with those values, using Words to split the input it borrows from, and
 * EmbeddingFor cuts them into vector components.
 */
#include "modelsim/text.h"

#include <array>

namespace vantor::modelsim {
namespace {

// Changing, adding or reordering entries changes the text generated for existing seeds. "the" and
// "one" appear twice, so they are drawn twice as often.
constexpr std::array<std::string_view, 64> kVocabulary = {
    "the",     "model",  "answers", "with",   "words",   "that",   "follow", "from",
    "a",       "fixed",  "list",    "and",    "the",     "prompt", "so",     "every",
    "request", "gets",   "its",     "own",    "text",    "tokens", "arrive", "one",
    "by",      "one",    "at",      "an",     "even",    "pace",   "while",  "simulator",
    "keeps",   "time",   "node",    "engine", "stream",  "chunk",  "reply",  "quick",
    "brown",   "fox",    "jumps",   "over",   "lazy",    "dog",    "river",  "stone",
    "light",   "shadow", "garden",  "window", "morning", "silver", "cloud",  "bridge",
    "signal",  "number", "letter",  "market", "worker",  "task",   "result", "again",
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// SplitMix64: spreads consecutive inputs over the whole 64-bit range.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    // Trailing white space leaves j equal to i, so no empty word is added.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Equals Words(text).size(), but builds no strings.
int64_t CountTokens(std::string_view text) {
  int64_t n = 0;
  bool inWord = false;
  for (char c : text) {
    const bool word = !isSpace(c);
    if (word && !inWord) ++n;
    inWord = word;
  }
  return n;
}

uint64_t Hash(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, because a sign-extended byte above 127 would also flip the upper bits of h.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::vector<std::string> AnswerTokens(std::string_view seed, std::string_view input, size_t count) {
  const std::vector<std::string> inputWords = Words(input);
  const uint64_t base = Hash(seed);
  std::vector<std::string> tokens;
  tokens.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t x = mix(base + i);
    std::string token = i == 0 ? "" : " ";
    // With x = 2560 and three input words, x % 5 is 0 and 10 % 3 picks the second word. The empty
    // check also prevents a modulo by zero.
    if (!inputWords.empty() && x % 5 == 0) {
      token += inputWords[(x >> 8) % inputWords.size()];
    } else {
      token += kVocabulary[(x >> 8) % kVocabulary.size()];
    }
    if (i + 1 == count) token += ".";
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<double> EmbeddingFor(std::string_view text, size_t dims) {
  std::vector<double> v;
  v.reserve(dims);
  uint64_t h = Hash(text);
  for (size_t i = 0; i < dims; ++i) {
    // One hash yields four 16-bit slices, so components 4, 8 and so on start from a remixed value.
    if (i > 0 && i % 4 == 0) h = mix(h);
    v.push_back(static_cast<double>((h >> (16 * (i % 4))) & 0xffff) / 65536.0);
  }
  return v;
}

}  // namespace vantor::modelsim
