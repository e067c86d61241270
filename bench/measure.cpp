/*
 * Turns what a benchmark run observed into numbers. StreamTracker cuts received bytes into lines,
 * takes the answer text out of each and records the running text length with its arrival time.
 * ParseStampLine supplies the write times, and RelayDelays and FinalTokenDelay join the two by
 * text length, so both sides must count the same content bytes. Apart from that path,
 * ParseSmapsRollup reads memory figures and Percentile condenses a set of values.
 */
#include "bench/measure.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vantor::bench {

namespace {

using JSON = nlohmann::json;

// The answer text a parsed line carries, or nullopt when the line is not a
// chunk of the expected shape.
std::optional<std::string> contentOf(const JSON& doc, StreamFormat format) {
  // An error object is rejected like a malformed line, so line() counts it as bad.
  if (!doc.is_object() || doc.contains("error")) return std::nullopt;
  if (format == StreamFormat::kNDJSON) {
    auto message = doc.find("message");
    if (message == doc.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    // An empty string means a valid piece without text; nullopt here would make line() count it as
    // bad.
    if (content == message->end()) return std::string();
    if (!content->is_string()) return std::nullopt;
    return content->get<std::string>();
  }
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array()) return std::nullopt;
  // The last chunk of an OpenAI stream may carry only usage.
  if (choices->empty()) return std::string();
  const JSON& choice = (*choices)[0];
  // On a choice that is not an object, find returns end(), so the next test rejects that too.
  auto delta = choice.find("delta");
  if (delta == choice.end() || !delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || content->is_null()) return std::string();
  if (!content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

// Bytes after the last newline stay in pending_ until a later call completes them; an answer cut
// as "ab\ncd" handles "ab" now and keeps "cd".
void StreamTracker::Feed(std::string_view bytes, int64_t nowUs) {
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view text(pending_.data() + start, end - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text, nowUs);
    start = end + 1;
  }
  // Erased only after the loop, because each view passed to line() points into pending_.
  pending_.erase(0, start);
}

void StreamTracker::line(std::string_view text, int64_t nowUs) {
  if (text.empty()) return;
  if (format_ == StreamFormat::kSSE) {
    // Comments (": keep-alive") and other fields carry no text.
    if (!text.starts_with("data:")) return;
    // The blank after the colon is optional, and just one is dropped.
    text.remove_prefix(5);
    if (text.starts_with(' ')) text.remove_prefix(1);
    if (text == "[DONE]") return;
  }
  // With exceptions turned off, a parse failure yields a discarded value, which is counted below.
  JSON doc = JSON::parse(text, nullptr, false);
  std::optional<std::string> content = doc.is_discarded() ? std::nullopt : contentOf(doc, format_);
  if (!content) {
    ++badLines_;
    return;
  }
  // Pieces without text add no arrival, so contentBytes strictly increases from one arrival to the
  // next.
  if (content->empty()) return;
  contentBytes_ += content->size();
  arrivals_.push_back({contentBytes_, nowUs});
}

std::optional<TokenStamps> ParseStampLine(std::string_view line) {
  JSON doc = JSON::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto input = doc.find("input");
  auto tokens = doc.find("token_us");
  auto lengths = doc.find("content_len");
  // Equal array sizes are required here so that one index serves both, in the loop below and in
  // RelayDelays.
  if (input == doc.end() || !input->is_string() || tokens == doc.end() || !tokens->is_array() ||
      lengths == doc.end() || !lengths->is_array() || tokens->size() != lengths->size()) {
    return std::nullopt;
  }
  TokenStamps stamps;
  stamps.input = input->get<std::string>();
  for (size_t i = 0; i < tokens->size(); ++i) {
    if (!(*tokens)[i].is_number() || !(*lengths)[i].is_number()) return std::nullopt;
    stamps.tokenUs.push_back((*tokens)[i].get<int64_t>());
    stamps.contentLen.push_back((*lengths)[i].get<size_t>());
  }
  return stamps;
}

std::vector<int64_t> RelayDelays(const TokenStamps& stamps, const std::vector<Arrival>& arrivals,
                                 int* missing) {
  std::vector<int64_t> delays;
  delays.reserve(stamps.tokenUs.size());
  // next stays put after a match, since one piece may cover several tokens. With lengths 3, 5, 9
  // written at 10, 20, 30 and arrivals of 5 bytes at 100 and 9 bytes at 200, the delays are 90, 80
  // and 170.
  size_t next = 0;
  for (size_t i = 0; i < stamps.tokenUs.size(); ++i) {
    // Both sequences only grow, so one pass over the arrivals serves all tokens.
    while (next < arrivals.size() && arrivals[next].contentBytes < stamps.contentLen[i]) ++next;
    // No arrival is long enough for this token, so none is for the longer ones after it. The count
    // is added to missing, which the caller must have initialised.
    if (next == arrivals.size()) {
      *missing += static_cast<int>(stamps.tokenUs.size() - i);
      break;
    }
    delays.push_back(arrivals[next].arrivalUs - stamps.tokenUs[i]);
  }
  return delays;
}

std::optional<int64_t> FinalTokenDelay(const TokenStamps& stamps,
                                       const std::vector<Arrival>& arrivals) {
  // Also guards the back() calls below, which need at least one element; contentLen is expected to
  // be as long as tokenUs.
  if (stamps.tokenUs.empty()) return std::nullopt;
  auto covering = std::find_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) {
    return a.contentBytes >= stamps.contentLen.back();
  });
  if (covering == arrivals.end()) return std::nullopt;
  return covering->arrivalUs - stamps.tokenUs.back();
}

PssFigures ParseSmapsRollup(std::string_view text) {
  PssFigures figures;
  while (!text.empty()) {
    // A last line without a newline gives npos, which the clamp turns into the rest of the text.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // "Name:   1234 kB"; the first line (the address range) has no such name.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole name is compared, so other names that merely begin with "Pss" are skipped.
    const std::string_view name = line.substr(0, colon);
    int64_t* into = name == "Pss"        ? &figures.pssKB
                    : name == "Pss_Anon" ? &figures.pssAnonKB
                                         : nullptr;
    if (into == nullptr) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // from_chars does not skip leading blanks, hence the loop above. Parsing into a local leaves
    // the figure at its earlier value when the number or the " kB" after it does not fit.
    int64_t kb = 0;
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), kb);
    if (error != std::errc() || std::string_view(rest, value.data() + value.size()) != " kB") {
      continue;
    }
    *into = kb;
  }
  return figures;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  // The rank counts from 1: p = 95 over 10 values gives ceil(9.5) = 10, the largest value, at
  // index 9. The clamp keeps p = 0 from giving rank 0.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  rank = std::clamp<size_t>(rank, 1, values.size());
  // Only the element at this index has to be in its sorted place, so a full sort is not needed. It
  // reorders the by-value copy, not the caller's vector.
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank - 1), values.end());
  return values[rank - 1];
}

}  // namespace vantor::bench
