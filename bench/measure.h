#pragma once

// What the benchmark computes from what it observed: the text carried by a
// streamed answer as its pieces arrive, percentiles, and the delay between the
// simulator writing a token and the client receiving the piece that holds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::bench {

// The wire formats of a streamed chat answer.
enum class StreamFormat {
  kSSE,     // OpenAI chat completion chunks: "data: {...}" events, "data: [DONE]"
  kNDJSON,  // Ollama's /api/chat: one JSON object per line
};

// When the answer's text had reached a length: after the piece that arrived at
// `arrivalUs` (microseconds since the Unix epoch) the client held `contentBytes`
// bytes of answer text.
struct Arrival {
  size_t contentBytes = 0;
  int64_t arrivalUs = 0;
};

// Follows a streamed chat answer as its bytes come in, whatever the cuts
// between reads, and notes when the answer's text grew.
class StreamTracker {
 public:
  explicit StreamTracker(StreamFormat format) : format_(format) {}

  // Bytes received at `nowUs`.
  void Feed(std::string_view bytes, int64_t nowUs);

  const std::vector<Arrival>& Arrivals() const { return arrivals_; }
  size_t ContentBytes() const { return contentBytes_; }
  // Lines that were not the expected JSON (or carried an error).
  int BadLines() const { return badLines_; }

 private:
  void line(std::string_view line, int64_t nowUs);

  StreamFormat format_;
  std::string pending_;
  std::vector<Arrival> arrivals_;
  size_t contentBytes_ = 0;
  int badLines_ = 0;
};

// One line of the simulator's --stamp-log.
struct TokenStamps {
  std::string input;
  std::vector<int64_t> tokenUs;
  std::vector<size_t> contentLen;
};

// Parses one stamp-log line; nullopt when it is not one.
std::optional<TokenStamps> ParseStampLine(std::string_view line);

// For each token, the time from its write to the arrival of the first piece
// whose text covers it, in microseconds. Tokens that never arrived are left
// out and counted in `missing`.
std::vector<int64_t> RelayDelays(const TokenStamps& stamps, const std::vector<Arrival>& arrivals,
                                 int* missing);

// The time from the write of the answer's last token to the arrival of the
// first piece whose text covers it, in microseconds: the relay delay of the
// last token alone. nullopt when no token was stamped or no piece covered the
// last one.
std::optional<int64_t> FinalTokenDelay(const TokenStamps& stamps,
                                       const std::vector<Arrival>& arrivals);

// A process's proportional set size, from /proc/<pid>/smaps_rollup: every
// resident page counted divided by the number of processes that map it, so
// that shared libraries weigh only their share.
struct PssFigures {
  int64_t pssKB = -1;      // Pss; -1 when the text holds none
  int64_t pssAnonKB = -1;  // Pss_Anon, which older kernels do not report; -1 then
};

// Reads the figures from the text of an smaps_rollup file.
PssFigures ParseSmapsRollup(std::string_view text);

// Nearest-rank percentile (p in (0, 100]) of the values; 0 for none.
double Percentile(std::vector<double> values, double p);

}  // namespace vantor::bench
