// vantor-bench: runs the model-server simulator, the development task engine
// and the node on loopback, drives load through the engine's front door and
// the same load straight to the simulator, and prints a table of what it
// measured next to those baselines, then a table of how the node's cost per
// streamed chunk grows with its worker count and the answers' length. See
// bench/README.md.
//
//   vantor-bench [--tasks N] [--idle-seconds N] [--stream-tokens N] ...
//
// Exits 0 once the tables are printed; it reports the figures and does not
// judge them.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/driver.h"
#include "bench/floor.h"
#include "bench/measure.h"
#include "bench/process.h"
#include "bench/throttle.h"

namespace {

using namespace vantor::bench;
using JSON = nlohmann::json;

// How long a started program may take to say it listens or has registered.
constexpr std::chrono::milliseconds kStartTimeout{60000};
// How long the simulator may take to log the stamps of answers that ended.
constexpr std::chrono::milliseconds kStampTimeout{10000};

// Served by the zero-delay simulator that StartPeers starts; the throughput, latency and HTTP
// floor measurements ask for it.
const char* const kFastModel = "bench-zero";
// Served by the paced simulator of Bench::Streaming through its Ollama interface.
const char* const kStreamModel = "bench-stream";
// Served to the streaming node through a hosted provider's row (DeepInfra's),
// pointed at the paced simulator's OpenAI-compatible interface.
const char* const kProviderStreamModel = "bench-provider-stream";
// Served by the scaling table's paced simulator only.
const char* const kScaleModel = "bench-scale";
// Served by the slow-link row's paced simulator only.
const char* const kSlowLinkModel = "bench-slow-link";
// The slow-link row's pace per stream: an answer of 1,500 tokens takes about
// 9.4 s.
constexpr int kSlowLinkTps = 160;
// Answer length of the streams that warm up each scaling node (not counted).
constexpr int kScaleWarmTokens = 16;
// The engine gets it as --auth-token and every node as AUTH_TOKEN, so both sides agree.
const char* const kToken = "bench-token";

// What a run measures and with which programs. parseOptions refuses numbers below 1 except for
// idleSeconds and warmup, which may be 0; later code divides by tasks and streams without a check
// of its own.
struct Options {
  int tasks = 20000;
  int inFlight = 64;
  int workers = 64;
  int latencyRequests = 2000;
  // Chats sent each way before the measured ones, their results dropped. With 0 the lists are
  // empty and Run has nothing to start.
  int warmup = 256;
  int idleSeconds = 30;
  int streams = 64;
  int streamTokens = 500;
  int streamTps = 50;
  // The scaling table: a node per worker count, streams of each length.
  std::vector<int> scaleWorkers = {1, 8, 64};
  // Asked for per request through max_tokens, so one simulator serves all lengths.
  std::vector<int> scaleTokens = {100, 1000, 4000};
  int scaleStreams = 8;  // streams per cell: this many, or the worker count if more
  int scaleTps = 1000;
  // The slow-link row: the node's connection to the engine through a link of
  // this many bytes per second, streams of that many tokens.
  int slowLinkRate = 2000000;
  int slowLinkStreams = 16;
  int slowLinkTokens = 1500;
  bool slowLink = true;    // --no-slow-link leaves the row out
  bool scale = true;       // --no-scale leaves the table out
  bool onlyScale = false;  // --only-scale runs nothing else
  std::string node = VANTOR_BENCH_NODE;
  std::string engine = VANTOR_BENCH_ENGINE;
  std::string sim = VANTOR_BENCH_SIM;
  bool keepLogs = false;  // keep the programs' logs also after a good run
};

void usage() {
  fmt::print(stderr,
             "usage: vantor-bench [--tasks N] [--in-flight N] [--workers N]\n"
             "  [--latency-requests N] [--warmup N] [--idle-seconds N] [--streams N]\n"
             "  [--stream-tokens N] [--stream-tps N] [--scale-workers N,N,...]\n"
             "  [--scale-tokens N,N,...] [--scale-streams N] [--scale-tps N] [--no-scale]\n"
             "  [--only-scale] [--slow-link-rate BYTES_PER_S] [--slow-link-streams N]\n"
             "  [--slow-link-tokens N] [--no-slow-link] [--node PATH] [--engine PATH]\n"
             "  [--sim PATH] [--keep-logs]\n");
}

// Fills the options from the command line through three tables that lead from a flag to the field
// it sets: numbers, lists of numbers and program paths. A flag given twice keeps the later value.
// Bad input prints a message and exits with 2, and help exits with 0, so the caller gets only
// options that passed the checks.
Options parseOptions(int argc, char** argv) {
  Options o;
  std::map<std::string, int*> ints = {{"--tasks", &o.tasks},
                                      {"--in-flight", &o.inFlight},
                                      {"--workers", &o.workers},
                                      {"--latency-requests", &o.latencyRequests},
                                      {"--warmup", &o.warmup},
                                      {"--idle-seconds", &o.idleSeconds},
                                      {"--streams", &o.streams},
                                      {"--stream-tokens", &o.streamTokens},
                                      {"--stream-tps", &o.streamTps},
                                      {"--scale-streams", &o.scaleStreams},
                                      {"--scale-tps", &o.scaleTps},
                                      {"--slow-link-rate", &o.slowLinkRate},
                                      {"--slow-link-streams", &o.slowLinkStreams},
                                      {"--slow-link-tokens", &o.slowLinkTokens}};
  std::map<std::string, std::vector<int>*> lists = {{"--scale-workers", &o.scaleWorkers},
                                                    {"--scale-tokens", &o.scaleTokens}};
  std::map<std::string, std::string*> paths = {
      {"--node", &o.node}, {"--engine", &o.engine}, {"--sim", &o.sim}};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      usage();
      std::exit(0);
    }
    // These flags take no value, so they are handled before the test for a following argument and
    // may stand last on the command line.
    if (flag == "--keep-logs" || flag == "--no-scale" || flag == "--only-scale" ||
        flag == "--no-slow-link") {
      if (flag == "--keep-logs") o.keepLogs = true;
      if (flag == "--no-scale") o.scale = false;
      if (flag == "--only-scale") o.onlyScale = true;
      if (flag == "--no-slow-link") o.slowLink = false;
      continue;
    }
    // Past this test the flag has a value and is in one of the three tables, so the lookups below
    // do not add an empty entry with a null pointer.
    if (i + 1 >= argc || (!ints.contains(flag) && !paths.contains(flag) && !lists.contains(flag))) {
      usage();
      std::exit(2);
    }
    std::string value = argv[++i];
    if (paths.contains(flag)) {
      *paths[flag] = value;
      continue;
    }
    if (lists.contains(flag)) {
      // Positive whole numbers separated by commas.
      std::vector<int> numbers;
      // For "1,8,64" strtol stops at each comma and the scan goes on behind it, which gives 1, 8
      // and 64.
      for (const char* at = value.c_str(); *at != '\0';) {
        char* end = nullptr;
        long n = std::strtol(at, &end, 10);
        // Refuses an item without digits, a number outside 1 to 1,000,000, a character other than
        // a comma behind it, and a comma at the very end. So "1,,8" fails at its second item and
        // "1,8," at its last comma.
        if (end == at || n < 1 || n > 1000000 || (*end != ',' && *end != '\0') ||
            (*end == ',' && end[1] == '\0')) {
          fmt::print(stderr, "vantor-bench: bad list for {}: {}\n", flag, value);
          std::exit(2);
        }
        numbers.push_back(static_cast<int>(n));
        at = *end == ',' ? end + 1 : end;
      }
      // An empty value skips the loop. It must not pass, since the constructor of Bench takes the
      // largest element of scaleWorkers.
      if (numbers.empty()) {
        fmt::print(stderr, "vantor-bench: empty list for {}\n", flag);
        std::exit(2);
      }
      *lists[flag] = std::move(numbers);
      continue;
    }
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    // The number must reach the end of the text: "10s" stops at the s and is refused. Zero is
    // accepted for the idle time and the warm-up only.
    if (*end != '\0' || n < (flag == "--idle-seconds" || flag == "--warmup" ? 0 : 1)) {
      fmt::print(stderr, "vantor-bench: bad value for {}: {}\n", flag, value);
      std::exit(2);
    }
    *ints[flag] = static_cast<int>(n);
  }
  // Together the two flags would leave nothing to run.
  if (o.onlyScale && !o.scale) {
    fmt::print(stderr, "vantor-bench: --only-scale and --no-scale exclude each other\n");
    std::exit(2);
  }
  return o;
}

// Does no more than set a flag. Run, sleepFor and stampsFor look at it while they wait and throw
// Interrupted, which leaves the benchmark by normal unwinding up to main.
void onSignal(int) { gInterrupted = true; }

// The kernel's averages over 1, 5 and 15 minutes, as text. If the file cannot be read, the three
// parts stay empty and only the blanks between them remain.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Sleeps in steps of 100 ms, so that an interrupt ends a long idle phase after about one step. The
// steady clock keeps the length right when the wall clock is set meanwhile.
void sleepFor(std::chrono::seconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gInterrupted) throw Interrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Bytes the process `pid` has sent on its established TCP connections to
// 127.0.0.1:`peerPort`, from the kernel's tcp_info as `ss` shows it
// (bytes_sent). Socket sends do not show in /proc/<pid>/io, which counts
// write(2) only. -1 when `ss` gives nothing usable.
int64_t bytesSentTo(pid_t pid, const std::string& peerPort) {
  // The parsing below depends on these options: -i adds the line with bytes_sent, -p the pid, -n
  // keeps the ports as numbers and -H leaves out the header. Without ss the output is empty and
  // the result -1.
  FILE* ss = popen("ss -tinpH state established 2>/dev/null", "r");
  if (ss == nullptr) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, ss)) out.append(buf, n);
  pclose(ss);
  // Each socket is one line, followed by an indented line of its tcp_info.
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  // The colon and the blank bound the port, so that 5005 does not match 50051. The comma behind
  // the pid does the same: "pid=12," is not found in "pid=123,".
  const std::string peer = ":" + peerPort + " ";
  // Stays -1 until a matching count is found, so that callers can tell "not read" from zero bytes.
  int64_t total = -1;
  bool mine = false;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string text = out.substr(start, end - start);
    start = end + 1;
    // A line that starts without a blank opens a new socket and decides whether the indented
    // details after it count.
    if (!text.empty() && !std::isspace(static_cast<unsigned char>(text[0]))) {
      mine = text.find(owner) != std::string::npos && text.find(peer) != std::string::npos;
      continue;
    }
    size_t at = text.find("bytes_sent:");
    if (mine && at != std::string::npos) {
      // Lifts the starting -1 to 0 before the first count is added; further connections of the
      // process to that port add up. The 11 is the length of "bytes_sent:".
      total = std::max<int64_t>(total, 0) + std::strtoll(text.c_str() + at + 11, nullptr, 10);
    }
  }
  return total;
}

// ---- requests ------------------------------------------------------------------

// A one-message chat; both interfaces take this shape ("stream" must be
// explicit for Ollama, which streams by default).
// `maxTokens`, when set, asks for an answer of that many tokens ("max_tokens",
// which the node hands to Ollama as "num_predict").
std::string chatBody(const std::string& model, const std::string& text, bool stream,
                     std::optional<int> maxTokens) {
  JSON body = {{"model", model},
               {"messages", JSON::array({JSON{{"role", "user"}, {"content", text}}})},
               {"stream", stream}};
  // Left out when not set, so that the model server's own answer length holds, as in Streaming,
  // where --tokens sets it.
  if (maxTokens) body["max_tokens"] = *maxTokens;
  return body.dump();
}

// Builds chats whose prompts are the tag and a running number, such as "stream node 0" and "stream
// node 1". Stamps are looked up by prompt, so runs that share a stamp log need different tags. The
// stream argument sets both the flag in the body and the format in which the answer is followed;
// without it the chat is not streamed.
std::vector<Exchange> chats(const std::string& url, const std::string& model,
                            const std::string& tag, int count, std::optional<StreamFormat> stream,
                            std::optional<int> maxTokens = std::nullopt) {
  std::vector<Exchange> xs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    xs[static_cast<size_t>(i)].url = url;
    xs[static_cast<size_t>(i)].body =
        chatBody(model, tag + " " + std::to_string(i), stream.has_value(), maxTokens);
    xs[static_cast<size_t>(i)].stream = stream;
  }
  return xs;
}

// Outcome of one run: seconds is the wall time of the whole run, while latencies holds only the
// exchanges that ended well and so can be shorter than the list that was sent.
struct LoadResult {
  double seconds = 0;
  int failed = 0;
  std::string firstFailure;
  std::vector<double> latencies;  // seconds per exchange
};

// Runs the exchanges and splits them into failures and latencies. Failed ones add no latency, so a
// quick error cannot lower a percentile, nor a time-out raise it.
LoadResult drive(std::vector<Exchange>& xs, int inFlight) {
  LoadResult r;
  const auto start = std::chrono::steady_clock::now();
  Run(xs, inFlight);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Exchange& x : xs) {
    // A streamed answer with status 200 still fails when its tracker counted bad lines.
    if (!x.Ok() || (x.tracker && x.tracker->BadLines() > 0)) {
      if (r.failed++ == 0) {
        // Without a transport error the status is all there is to tell, so "status 200" here means
        // an empty body or bad lines in a stream.
        r.firstFailure = x.error.empty() ? "status " + std::to_string(x.status) : x.error;
      }
      continue;
    }
    r.latencies.push_back(x.Seconds());
  }
  return r;
}

// ---- the table -----------------------------------------------------------------

struct Row {
  // Finished text for each cell; printTable aligns the first three and lets the note run on at the
  // end of the line.
  std::string figure, measured, baseline, note;
};

// MB with one decimal from kB; "n/a" when not read.
std::string mb(int64_t kb) {
  // 1536 kB gives "1.5"; a negative count is the mark of a value that was not read.
  return kb < 0 ? "n/a" : fmt::format("{:.1f}", static_cast<double>(kb) / 1024.0);
}

// Goes over all sections once to find the column widths and a second time to print, so that every
// section lines up under one header. Each section's title gets a line of its own above its rows.
void printTable(const std::vector<std::pair<std::string, std::vector<Row>>>& sections) {
  // The lengths of the header words "figure", "measured" and "baseline", below which the columns
  // must not shrink.
  size_t w[3] = {6, 8, 8};
  for (const auto& [title, rows] : sections) {
    for (const Row& r : rows) {
      w[0] = std::max(w[0], r.figure.size());
      w[1] = std::max(w[1], r.measured.size());
      w[2] = std::max(w[2], r.baseline.size());
    }
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    fmt::print("| {:<{}} | {:>{}} | {:>{}} | {}\n", a, static_cast<int>(w[0]), b,
               static_cast<int>(w[1]), c, static_cast<int>(w[2]), d);
  };
  line("figure", "measured", "baseline", "notes");
  // The two extra dashes per column stand for the blanks that line puts on either side of a cell.
  fmt::print("|{}|{}|{}|\n", std::string(w[0] + 2, '-'), std::string(w[1] + 2, '-'),
             std::string(w[2] + 2, '-'));
  for (const auto& [title, rows] : sections) {
    fmt::print("| {}\n", title);
    for (const Row& r : rows) line(r.figure, r.measured, r.baseline, r.note);
  }
}

// ---- streaming ---------------------------------------------------------------

// Reads the stamp log until it holds a line for every input of `xs`.
std::map<std::string, TokenStamps> stampsFor(const std::string& path,
                                             const std::vector<std::string>& inputs) {
  // The simulator may log an answer's stamps a little after the client saw its end, hence the
  // waiting. At the deadline the caller gets what was found and must count the missing inputs
  // itself.
  const auto deadline = std::chrono::steady_clock::now() + kStampTimeout;
  for (;;) {
    std::map<std::string, TokenStamps> found;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
      // A line that gives no stamps is passed over. The file is read from the start on each pass,
      // so a line caught half written can still be found on the next. Of two lines with the same
      // input the later one stays.
      if (auto stamps = ParseStampLine(text)) found[stamps->input] = std::move(*stamps);
    }
    bool all = std::all_of(inputs.begin(), inputs.end(),
                           [&](const std::string& i) { return found.contains(i); });
    if (all || std::chrono::steady_clock::now() > deadline) return found;
    if (gInterrupted) throw Interrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The relay delays of all streams of a run in one list, an entry per timed token. Streams without
// stamps add nothing to it and are counted in unmatchedStreams instead, so a reader can judge how
// much the percentiles cover.
struct StreamResult {
  std::vector<double> delaysMs;
  int missingTokens = 0;
  int unmatchedStreams = 0;
  int failed = 0;
  std::string firstFailure;
};

// The prompt of each exchange, in order: what its stamps are found by.
std::vector<std::string> promptsOf(const std::vector<Exchange>& xs) {
  std::vector<std::string> inputs;
  for (const Exchange& x : xs) {
    // Reads the prompt back from the request, so it depends on chatBody putting the user's message
    // first in "messages".
    inputs.push_back(JSON::parse(x.body)["messages"][0]["content"].get<std::string>());
  }
  return inputs;
}

// Runs all streams at once and then pairs the arrivals of each with the simulator's stamps for the
// same prompt. Both sides are wall-clock microseconds from the same machine, which is what lets
// them be compared across processes.
StreamResult streamDelays(std::vector<Exchange>& xs, const std::string& stampLog) {
  LoadResult load = drive(xs, static_cast<int>(xs.size()));
  StreamResult r;
  r.failed = load.failed;
  r.firstFailure = load.firstFailure;
  const std::vector<std::string> inputs = promptsOf(xs);
  auto stamps = stampsFor(stampLog, inputs);
  for (size_t i = 0; i < xs.size(); ++i) {
    auto it = stamps.find(inputs[i]);
    if (it == stamps.end() || !xs[i].tracker) {
      ++r.unmatchedStreams;
      continue;
    }
    // RelayDelays adds the tokens that did not arrive to missingTokens, which so sums over all
    // streams. A delay of 1500 us is kept as 1.5 ms.
    for (int64_t us : RelayDelays(it->second, xs[i].tracker->Arrivals(), &r.missingTokens)) {
      r.delaysMs.push_back(static_cast<double>(us) / 1000.0);
    }
  }
  return r;
}

// Begins with a semicolon because callers append it to a note; when nothing failed it is empty and
// the note stays as it was.
std::string failures(int failed, const std::string& first) {
  if (failed == 0) return "";
  return "; " + std::to_string(failed) + " failed (first: " + first + ")";
}

// For each stream of a run, the time from the back-end's last token to the
// arrival of the chunk that covers it.
struct FinalChunks {
  std::vector<double> timedMs;  // streams whose final chunk arrived
  // Streams whose final chunk never arrived: how long after the last token
  // their wait ended, a lower bound of the delay.
  std::vector<double> notArrivedMs;
  int unlogged = 0;  // streams the stamp log has no line for
  int failed = 0;
  std::string firstFailure;
  double seconds = 0;  // wall time of the run

  // The nearest-rank percentile over every stream that has a last-token stamp,
  // those whose final chunk never arrived ranked last: "> W" when the rank
  // falls on them (W the shortest wait among them, or for the maximum, the
  // longest), "n/a" when no stream has a stamp.
  std::string Cell(double p) const {
    // Streams whose final chunk did not arrive count in the total, so that losing the slowest ones
    // cannot make the percentiles look better.
    const size_t all = timedMs.size() + notArrivedMs.size();
    if (all == 0) return "n/a";
    // With 8 timed streams and 2 that never got the chunk, p50 has rank 5 and gives the fifth
    // shortest time. p99 has rank 10, lies beyond the 8 timed ones and is printed as a bound. The
    // clamp keeps a percentile of 0 from giving rank 0.
    const auto rank = std::clamp<size_t>(
        static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(all))), 1, all);
    if (rank <= timedMs.size()) {
      std::vector<double> sorted = timedMs;
      std::sort(sorted.begin(), sorted.end());
      return fmt::format("{:.1f}", sorted[rank - 1]);
    }
    double bound = p >= 100 ? *std::max_element(notArrivedMs.begin(), notArrivedMs.end())
                            : *std::min_element(notArrivedMs.begin(), notArrivedMs.end());
    // A timed delay can be longer than every wait that was cut off, and the maximum cannot lie
    // below it: with a timed 900 ms and waits of 200 and 500 ms the cell reads "> 900.0".
    if (p >= 100 && !timedMs.empty()) {
      bound = std::max(bound, *std::max_element(timedMs.begin(), timedMs.end()));
    }
    return fmt::format("> {:.1f}", bound);
  }

  // Each part begins with a semicolon, for appending to the note of a row; the text is empty when
  // all streams were logged and got their final chunk.
  std::string Note() const {
    std::string note;
    if (!notArrivedMs.empty()) {
      note += "; " + std::to_string(notArrivedMs.size()) + " final chunks never arrived";
    }
    if (unlogged) note += "; " + std::to_string(unlogged) + " streams unlogged";
    return note;
  }
};

// Runs all streams at once and puts each into one of three groups: no stamps, final chunk timed,
// or final chunk not arrived. A stream that failed is not left out: if the simulator logged its
// tokens, it still counts in one of the last two groups.
FinalChunks finalChunks(std::vector<Exchange>& xs, const std::string& stampLog) {
  const LoadResult load = drive(xs, static_cast<int>(xs.size()));
  // The exchanges' ends are on the steady clock, the stamps on the wall clock.
  const auto steadyNow = std::chrono::steady_clock::now();
  // Read right after the steady clock, so that the pair gives the offset between the two clocks
  // for the conversion below.
  const int64_t wallNow = WallMicros();
  FinalChunks r;
  r.failed = load.failed;
  r.firstFailure = load.firstFailure;
  r.seconds = load.seconds;
  const std::vector<std::string> inputs = promptsOf(xs);
  auto stamps = stampsFor(stampLog, inputs);
  for (size_t i = 0; i < xs.size(); ++i) {
    auto it = stamps.find(inputs[i]);
    // A log line without tokens counts as unlogged too; the code below takes the last element of
    // tokenUs, which an empty list does not have.
    if (it == stamps.end() || it->second.tokenUs.empty()) {
      ++r.unlogged;
      continue;
    }
    const std::optional<int64_t> us =
        xs[i].tracker ? FinalTokenDelay(it->second, xs[i].tracker->Arrivals()) : std::nullopt;
    if (us) {
      r.timedMs.push_back(static_cast<double>(*us) / 1000.0);
      continue;
    }
    // Moves the stream's end to the wall clock: one that ended 3 s before steadyNow ended at
    // wallNow minus 3,000,000 us.
    const int64_t endedUs =
        wallNow -
        std::chrono::duration_cast<std::chrono::microseconds>(steadyNow - xs[i].ended).count();
    // A stream that failed before the back-end's last token waited no time.
    r.notArrivedMs.push_back(
        static_cast<double>(std::max<int64_t>(endedUs - it->second.tokenUs.back(), 0)) / 1000.0);
  }
  return r;
}

using Section = std::pair<std::string, std::vector<Row>>;

// A table of its own: one row per cell of a run, the last column notes.
struct Grid {
  std::string title;
  std::vector<std::string> header;
  // Each row needs as many cells as the header, since printGrid reads every header column from
  // every row.
  std::vector<std::vector<std::string>> rows;
};

// Sizes each column by its widest cell or its header and sets the cells flush right, so that the
// digits of a column line up.
void printGrid(const Grid& g) {
  std::vector<size_t> w(g.header.size());
  for (size_t c = 0; c < w.size(); ++c) {
    w[c] = g.header[c].size();
    for (const auto& row : g.rows) w[c] = std::max(w[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t c = 0; c < cells.size(); ++c) {
      // The last column holds the notes. It gets neither padding nor a closing bar, so a long note
      // does not widen the table.
      const bool notes = c + 1 == cells.size();
      const std::string pad(notes ? 0 : w[c] - cells[c].size(), ' ');
      out += " " + (notes ? cells[c] : pad + cells[c]) + (notes ? "" : " |");
    }
    fmt::print("{}\n", out);
  };
  fmt::print("{}\n", g.title);
  line(g.header);
  std::string rule = "|";
  for (size_t c = 0; c + 1 < w.size(); ++c) rule += std::string(w[c] + 2, '-') + "|";
  fmt::print("{}\n", rule);
  for (const auto& row : g.rows) line(row);
}

// The processes of one benchmark run and what is known about them: the
// fast simulator and the engine start with the run, nodes as each phase
// needs them.
class Bench {
 public:
  // One thread count serves the engine and all simulators: at least 256, and four times the load
  // of the busiest phase, so that requests do not queue for a server thread. The defaults give 4 *
  // 64 + 4 * 64 = 512, ahead of 256 for 64 workers, 32 for the scaling streams and 64 for the slow
  // link.
  Bench(const Options& o, const std::string& dir)
      : o_(o),
        dir_(dir),
        procs_(dir),
        env_(InheritedEnv()),
        simThreads_(std::to_string(
            std::max({256, 4 * o.inFlight + 4 * o.streams,
                      4 * *std::max_element(o.scaleWorkers.begin(), o.scaleWorkers.end()),
                      4 * o.scaleStreams, 4 * o.slowLinkStreams}))) {}

  // Starts the zero-delay simulator and the engine.
  void StartPeers() {
    // Port 0 lets the system choose a free port, so the address is known only from the line the
    // program prints. The phases read simURL_, grpcAddr_ and frontDoor_, which is why this method
    // has to run before them.
    sim_ = &procs_.Spawn("sim",
                         {o_.sim, "--port", "0", "--models", kFastModel, "--ttft", "0s", "--tps",
                          "0", "--threads", simThreads_},
                         env_);
    simURL_ =
        After(sim_->WaitForLine(sim_->OutPath(), "listening on", kStartTimeout), "listening on ");
    engine_ = &procs_.Spawn("engine",
                            {o_.engine, "--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0",
                             "--auth-token", kToken, "--http-threads", simThreads_, "--quiet"},
                            env_);
    const std::string listening =
        engine_->WaitForLine(engine_->OutPath(), "listening", kStartTimeout);
    // One line of the engine names both addresses; the gRPC one is for nodes, the HTTP one is the
    // front door for the load.
    grpcAddr_ = After(listening, "grpc=");
    frontDoor_ = "http://" + After(listening, "http=");
  }

  // A node in front of `ollamaURL`, once it has registered, with
  // PARALLEL_WORKERS=`workers` (0: --workers). `extraEnv` adds variables
  // (NAME=value) to its environment. It reaches the engine at `engineAddr`
  // (empty: the engine's own gRPC address).
  Child& StartNode(const std::string& name, const std::string& ollamaURL,
                   const std::vector<std::string>& extraEnv = {}, int workers = 0,
                   const std::string& engineAddr = "") {
    const char* path = std::getenv("PATH");
    // The node gets this list and not the inherited environment, so settings in the caller's
    // shell, such as other providers' keys, do not change what is measured. Only PATH is taken
    // over.
    std::vector<std::string> env = {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        std::string("AUTH_TOKEN=") + kToken,
        "TASK_ENGINE_GRPC_ADDR=" + (engineAddr.empty() ? grpcAddr_ : engineAddr),
        "OLLAMA_URL=" + ollamaURL,
        "CLIENT_NAME=" + name,
        "PARALLEL_WORKERS=" + std::to_string(workers > 0 ? workers : o_.workers)};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    Child& node = procs_.Spawn(name, {o_.node}, env);
    // Returns only after the registration, so that the caller can send load at once and start-up
    // is not part of a measurement that begins after this call.
    node.WaitForLine(node.ErrPath(), "Registered with Task Engine", kStartTimeout);
    return node;
  }

  // The node registered and nothing to do: its memory and CPU share.
  Section Idle(Child& node) {
    fmt::print(stderr, "vantor-bench: node registered; idle for {} s\n", o_.idleSeconds);
    ProcSample n0 = node.Sample(), s0 = sim_->Sample();
    sleepFor(std::chrono::seconds(o_.idleSeconds));
    ProcSample n1 = node.Sample(), s1 = sim_->Sample();
    const double secs = std::max(1, o_.idleSeconds);
    return {
        "idle, " + std::to_string(o_.idleSeconds) + " s registered, no tasks",
        {{"node RSS (MB)", fmt::format("{:.1f}", n1.rssKB / 1024.0),
          fmt::format("{:.1f}", s1.rssKB / 1024.0),
          "VmRSS at the end; baseline: the simulator, idle alike"},
         {"node anonymous RSS (MB)", fmt::format("{:.1f}", n1.anonRssKB / 1024.0),
          fmt::format("{:.1f}", s1.anonRssKB / 1024.0),
          "RssAnon: the RSS without mapped files, which are mostly shared libraries"},
         {"node PSS (MB)", mb(n1.pss.pssKB), mb(s1.pss.pssKB),
          "Pss of smaps_rollup at the end: each page divided by the processes mapping it"},
         {"node anonymous PSS (MB)", mb(n1.pss.pssAnonKB), mb(s1.pss.pssAnonKB),
          "Pss_Anon of smaps_rollup at the end"},
         {"node CPU share (%)", fmt::format("{:.3f}", 100 * (n1.cpuSeconds - n0.cpuSeconds) / secs),
          fmt::format("{:.3f}", 100 * (s1.cpuSeconds - s0.cpuSeconds) / secs),
          "CPU time (all threads, to the ns) / wall time; baseline: the simulator"}}};
  }

  // Non-streamed chats through the node beside the same chats straight to
  // the simulator: one section of throughput and cost, one of added latency.
  std::vector<Section> Throughput(Child& node) {
    fmt::print(stderr, "vantor-bench: overhead at 1 in flight, {} requests each way\n",
               o_.latencyRequests);
    auto warm = direct("warm direct", o_.warmup);
    drive(warm, o_.inFlight);
    warm = viaNode("warm node", o_.warmup);
    drive(warm, o_.inFlight);
    auto d1x = direct("one direct", o_.latencyRequests);
    LoadResult d1 = drive(d1x, 1);
    auto n1x = viaNode("one node", o_.latencyRequests);
    LoadResult n1 = drive(n1x, 1);

    fmt::print(stderr, "vantor-bench: throughput, {} tasks at {} in flight each way\n", o_.tasks,
               o_.inFlight);
    ProcSample sBefore = sim_->Sample();
    auto dNx = direct("many direct", o_.tasks);
    PeakPssSampler simPss(sim_->Pid(), kPssSampleInterval);
    LoadResult dN = drive(dNx, o_.inFlight);
    const PeakPssSampler::Peak simPeak = simPss.Stop();
    ProcSample sAfter = sim_->Sample();
    dNx.clear();

    ProcSample nodeBefore = node.Sample(), engBefore = engine_->Sample(),
               simBefore = sim_->Sample();
    auto nNx = viaNode("many node", o_.tasks);
    PeakPssSampler nodePss(node.Pid(), kPssSampleInterval);
    LoadResult nN = drive(nNx, o_.inFlight);
    const PeakPssSampler::Peak nodePeak = nodePss.Stop();
    ProcSample nodeAfter = node.Sample(), engAfter = engine_->Sample(), simAfter = sim_->Sample();
    nNx.clear();

    fmt::print(stderr, "vantor-bench: the same tasks' HTTP exchanges by libcurl alone\n");
    const ProcSample floorSimBefore = sim_->Sample();
    const FloorResult floor =
        RunHttpFloor(FloorClient::kLibcurl, simURL_, kFastModel, o_.tasks, o_.inFlight);
    const ProcSample floorSimAfter = sim_->Sample();
    const FloorResult viaClient =
        RunHttpFloor(FloorClient::kNodeClient, simURL_, kFastModel, o_.tasks, o_.inFlight);
    const ProcSample clientSimAfter = sim_->Sample();
    const FloorResult withGrpc = RunHttpFloor(FloorClient::kLibcurlAndGrpc, simURL_, kFastModel,
                                              o_.tasks, o_.inFlight, {grpcAddr_, kToken});
    const ProcSample grpcSimAfter = sim_->Sample();

    const double perTaskUs = 1e6 / o_.tasks;
    Section throughput{
        "throughput, " + std::to_string(o_.tasks) + " non-streamed chats, " +
            std::to_string(o_.inFlight) +
            " in flight, PARALLEL_WORKERS=" + std::to_string(o_.workers) + ", zero-delay simulator",
        {{"tasks per second", fmt::format("{:.0f}", (o_.tasks - nN.failed) / nN.seconds),
          fmt::format("{:.0f}", (o_.tasks - dN.failed) / dN.seconds),
          "through front door, engine and node; baseline: straight to the simulator" +
              failures(nN.failed + dN.failed, nN.failed ? nN.firstFailure : dN.firstFailure)},
         {"node CPU per task (us)",
          fmt::format("{:.0f}", (nodeAfter.cpuSeconds - nodeBefore.cpuSeconds) * perTaskUs),
          fmt::format("{:.0f}", (sAfter.cpuSeconds - sBefore.cpuSeconds) * perTaskUs),
          "baseline: the simulator's CPU per request when called straight"},
         {"engine CPU per task (us)",
          fmt::format("{:.0f}", (engAfter.cpuSeconds - engBefore.cpuSeconds) * perTaskUs), "-",
          "for scale: the engine shares the 2 cores"},
         {"simulator CPU per task (us)",
          fmt::format("{:.0f}", (simAfter.cpuSeconds - simBefore.cpuSeconds) * perTaskUs),
          fmt::format("{:.0f}", (sAfter.cpuSeconds - sBefore.cpuSeconds) * perTaskUs),
          "the simulator serving the node; baseline: serving the benchmark straight"},
         {"libcurl alone: CPU per task (us)", fmt::format("{:.0f}", floor.cpuSeconds * perTaskUs),
          fmt::format("{:.0f}", (floorSimAfter.cpuSeconds - floorSimBefore.cpuSeconds) * perTaskUs),
          "the node's three HTTP exchanges per task (two model listings, the chat, each on a "
          "new connection) from " +
              std::to_string(o_.inFlight) +
              " plain threads, no node, engine or gRPC: the client-side floor of the "
              "back-end traffic; baseline: the simulator's CPU per task serving them" +
              failures(floor.failed, floor.firstFailure)},
         {"node's HTTP client alone: CPU per task (us)",
          fmt::format("{:.0f}", viaClient.cpuSeconds * perTaskUs),
          fmt::format("{:.0f}", (clientSimAfter.cpuSeconds - floorSimAfter.cpuSeconds) * perTaskUs),
          "the same exchanges through the node's HTTP client as its Ollama client makes them "
          "(no client time-out, a context per task, the listings bounded to 30 s through "
          "theirs); baseline: the simulator's CPU per task serving them" +
              failures(viaClient.failed, viaClient.firstFailure)},
         {"libcurl and gRPC alone: CPU per task (us)",
          fmt::format("{:.0f}", withGrpc.cpuSeconds * perTaskUs),
          fmt::format("{:.0f}", (grpcSimAfter.cpuSeconds - clientSimAfter.cpuSeconds) * perTaskUs),
          "libcurl's exchanges as above, and the three messages the node sends the engine per "
          "task (two statuses, the result) on one stream of gRPC's synchronous API from the "
          "same threads, with a thread waiting in Read: the floor of the node's libraries; "
          "baseline: the simulator's CPU per task serving them" +
              failures(withGrpc.failed, withGrpc.firstFailure)},
         {"node peak RSS (MB)", fmt::format("{:.1f}", nodeAfter.peakRssKB / 1024.0),
          fmt::format("{:.1f}", sAfter.peakRssKB / 1024.0),
          "VmHWM over the node's life; baseline: the simulator's VmHWM after the straight "
          "run"},
         {"node peak PSS (MB)", mb(nodePeak.pss.pssKB), mb(simPeak.pss.pssKB),
          "highest Pss of " + std::to_string(nodePeak.samples) + " reads of smaps_rollup, every " +
              std::to_string(kPssSampleInterval.count()) +
              " ms during the run (the kernel keeps no peak of PSS); baseline: the simulator's "
              "during the straight run"},
         {"node peak anonymous PSS (MB)", mb(nodePeak.pss.pssAnonKB), mb(simPeak.pss.pssAnonKB),
          "highest Pss_Anon of the same reads"}}};

    std::vector<Row> overhead = overheadRows(n1, d1, 1);
    for (Row& r : overheadRows(nN, dN, o_.inFlight)) overhead.push_back(std::move(r));
    return {std::move(throughput),
            {"overhead (percentile of through-node latency minus that of the baseline)",
             std::move(overhead)}};
  }

  // Paced streams through a node of their own beside the same streams read
  // straight from a paced simulator: relay delay, CPU and bytes; first Ollama
  // streams, then the same through a provider row (Server-Sent Events).
  std::vector<Section> Streaming() {
    // The simulator writes here when it sent each token. All runs of this phase share the file,
    // which works because their prompts differ.
    const std::string stampLog = dir_ + "/stamps.jsonl";
    Child& paced =
        procs_.Spawn("sim-paced",
                     {o_.sim, "--port", "0", "--models", kStreamModel, "--ttft", "0s", "--tps",
                      std::to_string(o_.streamTps), "--tokens", std::to_string(o_.streamTokens),
                      "--threads", simThreads_, "--stamp-log", stampLog},
                     env_);
    const std::string pacedURL =
        After(paced.WaitForLine(paced.OutPath(), "listening on", kStartTimeout), "listening on ");
    // One node serves both halves of this phase. Its Ollama address and its provider row lead to
    // the same simulator, and the model's name decides which of the two a chat takes.
    Child& streamNode = StartNode(
        "node-stream", pacedURL,
        {"PROVIDER_DEEPINFRA_API_KEY=bench-key", "PROVIDER_DEEPINFRA_BASE_URL=" + pacedURL,
         std::string("PROVIDER_DEEPINFRA_MODELS=") + kProviderStreamModel});

    fmt::print(stderr, "vantor-bench: {} streams of {} tokens at {} tokens/s, each way\n",
               o_.streams, o_.streamTokens, o_.streamTps);
    // The straight run comes first and has its own pair of samples, so that the simulator's CPU in
    // the baseline does not include serving the node.
    ProcSample pBefore = paced.Sample();
    auto sdx = chats(pacedURL + "/api/chat", kStreamModel, "stream direct", o_.streams,
                     StreamFormat::kNDJSON);
    StreamResult sd = streamDelays(sdx, stampLog);
    ProcSample pAfter = paced.Sample();

    const std::string grpcPort = grpcAddr_.substr(grpcAddr_.rfind(':') + 1);
    const int64_t sentBefore = bytesSentTo(streamNode.Pid(), grpcPort);
    ProcSample snBefore = streamNode.Sample();
    auto snx = chats(doorChat(), kStreamModel, "stream node", o_.streams, StreamFormat::kSSE);
    StreamResult sn = streamDelays(snx, stampLog);
    ProcSample snAfter = streamNode.Sample();
    const int64_t sentAfter = bytesSentTo(streamNode.Pid(), grpcPort);

    std::vector<Row> rows = relayRows(sn, sd, "Ollama", snBefore, snAfter, pBefore, pAfter);
    size_t straightBytes = 0;
    for (const Exchange& x : sdx) straightBytes += x.responseBytes;
    // A reading of -1 means that ss gave nothing, and a difference with it would be no byte count,
    // so the cell shows "n/a".
    const bool counted = sentBefore >= 0 && sentAfter >= 0;
    rows.push_back(
        {"node bytes sent to the engine (KB)",
         counted ? fmt::format("{:.0f}", static_cast<double>(sentAfter - sentBefore) / 1024.0)
                 : "n/a",
         fmt::format("{:.0f}", static_cast<double>(straightBytes) / 1024.0),
         "bytes_sent of the node's gRPC connection (tcp_info via ss); baseline: Ollama stream "
         "bodies the benchmark read straight from the simulator"});
    rows.push_back(
        {"node bytes written (KB)",
         fmt::format("{:.0f}",
                     static_cast<double>(snAfter.bytesWritten - snBefore.bytesWritten) / 1024.0),
         fmt::format("{:.0f}",
                     static_cast<double>(pAfter.bytesWritten - pBefore.bytesWritten) / 1024.0),
         "/proc/<pid>/io wchar: write(2) only (its log), socket sends not counted; baseline: "
         "the simulator's wchar for the straight streams"});
    const std::string shape = std::to_string(o_.streams) + " streamed chats of " +
                              std::to_string(o_.streamTokens) + " tokens at " +
                              std::to_string(o_.streamTps) + " tokens/s";
    std::vector<Section> sections;
    sections.push_back({shape + " (Ollama)", std::move(rows)});

    fmt::print(stderr, "vantor-bench: the same through a provider row, each way\n");
    // A new starting sample is needed: since pAfter the simulator has also served the Ollama
    // streams that went through the node.
    ProcSample ppBefore = paced.Sample();
    auto pdx = chats(pacedURL + "/v1/chat/completions", kProviderStreamModel, "provider direct",
                     o_.streams, StreamFormat::kSSE);
    StreamResult pd = streamDelays(pdx, stampLog);
    ProcSample ppAfter = paced.Sample();
    ProcSample pnBefore = streamNode.Sample();
    auto pnx =
        chats(doorChat(), kProviderStreamModel, "provider node", o_.streams, StreamFormat::kSSE);
    StreamResult pn = streamDelays(pnx, stampLog);
    ProcSample pnAfter = streamNode.Sample();
    sections.push_back(
        {shape + " (provider, Server-Sent Events)",
         relayRows(pn, pd, "the provider's event", pnBefore, pnAfter, ppBefore, ppAfter)});
    // Both are done after this phase and are stopped here, so that they take no CPU from the ones
    // that follow.
    streamNode.Stop(kStopGrace);
    paced.Stop(kStopGrace);
    return sections;
  }

  // Streams through a node whose gRPC connection to the engine is a slow link
  // (a ThrottledLink at --slow-link-rate), beside the same streams read
  // straight from the simulator: how long after the back-end's last token the
  // client gets the chunk that holds it, when the node cannot send as fast as
  // the back-end writes.
  Section SlowLink() {
    const std::string stampLog = dir_ + "/slow-link-stamps.jsonl";
    Child& sim =
        procs_.Spawn("sim-slow-link",
                     {o_.sim, "--port", "0", "--models", kSlowLinkModel, "--ttft", "0s", "--tps",
                      std::to_string(kSlowLinkTps), "--tokens", std::to_string(o_.slowLinkTokens),
                      "--threads", simThreads_, "--stamp-log", stampLog},
                     env_);
    const std::string url =
        After(sim.WaitForLine(sim.OutPath(), "listening on", kStartTimeout), "listening on ");
    const size_t colon = grpcAddr_.rfind(':');
    // The link stands between node and engine, and the node is told the link's port as its engine
    // address. By default 16 streams at 160 tokens/s make 2560 tokens/s, so 2,000,000 bytes/s
    // leave about 781 bytes per token; a node that sends more than that falls behind.
    ThrottledLink link(grpcAddr_.substr(0, colon), std::stoi(grpcAddr_.substr(colon + 1)),
                       o_.slowLinkRate);
    if (!link.ok()) throw std::runtime_error("slow link: cannot listen on 127.0.0.1");
    // At least one worker per stream, so that no stream has to wait for a free worker and the
    // delay shown comes from sending.
    const int workers = std::max(o_.workers, o_.slowLinkStreams);
    Child& node =
        StartNode("node-slow-link", url, {}, workers, "127.0.0.1:" + std::to_string(link.Port()));

    fmt::print(stderr,
               "vantor-bench: slow link, {} streams of {} tokens at {} tokens/s, straight then "
               "through a node behind {} bytes/s\n",
               o_.slowLinkStreams, o_.slowLinkTokens, kSlowLinkTps, o_.slowLinkRate);
    auto dx = chats(url + "/api/chat", kSlowLinkModel, "slow direct", o_.slowLinkStreams,
                    StreamFormat::kNDJSON, o_.slowLinkTokens);
    const FinalChunks d = finalChunks(dx, stampLog);
    // Read after the node has registered, so that only the traffic of the streams and whatever
    // passes beside them is counted.
    const int64_t upBefore = link.BytesUp(), downBefore = link.BytesDown();
    auto nx = chats(doorChat(), kSlowLinkModel, "slow node", o_.slowLinkStreams, StreamFormat::kSSE,
                    o_.slowLinkTokens);
    const FinalChunks n = finalChunks(nx, stampLog);
    const int64_t up = link.BytesUp() - upBefore, down = link.BytesDown() - downBefore;
    // The node reaches the engine through link, a local object, so it is stopped before the method
    // returns and the link goes away.
    node.Stop(kStopGrace);
    sim.Stop(kStopGrace);

    size_t straightBytes = 0;
    for (const Exchange& x : dx) straightBytes += x.responseBytes;
    const auto megabytes = [](double bytes) { return fmt::format("{:.1f}", bytes / 1048576.0); };
    const std::string wait = fmt::format("{:.0f} s", kExchangeTimeout.count() / 1000.0);
    return {
        fmt::format("slow link: {} streamed chats of {} tokens at {} tokens/s at once, the "
                    "node's connection to the engine through a link of {} bytes/s each way, "
                    "PARALLEL_WORKERS={}",
                    o_.slowLinkStreams, o_.slowLinkTokens, kSlowLinkTps, o_.slowLinkRate, workers),
        {{"final chunk after last token p50 (ms)", n.Cell(50), d.Cell(50),
          "the back-end's last token (stamp log) -> the chunk at the front-door client that "
          "covers it, per stream; baseline: the Ollama stream read straight" +
              d.Note()},
         {"final chunk after last token max (ms)", n.Cell(100), d.Cell(100),
          std::to_string(n.timedMs.size()) + " of " + std::to_string(nx.size()) +
              " streams timed; a stream gets " + wait + " before it counts as failed" + n.Note()},
         {"node -> engine through the link (MB)", megabytes(static_cast<double>(up)),
          megabytes(static_cast<double>(straightBytes)),
          "bytes the link forwarded node -> engine during the streams (all the node sent on "
          "its gRPC connection); engine -> node " +
              megabytes(static_cast<double>(down)) +
              " MB; baseline: Ollama stream bodies read straight"},
         {"wall (s)", fmt::format("{:.1f}", n.seconds), fmt::format("{:.1f}", d.seconds),
          fmt::format("first request -> last stream's end; one answer takes {:.1f} s at the "
                      "simulator's pace",
                      static_cast<double>(o_.slowLinkTokens) / kSlowLinkTps)},
         {"streams ended well", std::to_string(nx.size() - static_cast<size_t>(n.failed)),
          std::to_string(dx.size() - static_cast<size_t>(d.failed)),
          "of " + std::to_string(nx.size()) + failures(n.failed, n.firstFailure) +
              (d.failed ? "; baseline" + failures(d.failed, d.firstFailure) : "")}}};
  }

  // How the node's cost grows with the work: streamed Ollama chats through a
  // node per worker count, answers of each length, all from a simulator
  // paced at --scale-tps. Per cell the node's CPU and the bytes it sent to the
  // engine, per chunk that reached the front-door client.
  Grid Scaling() {
    Child& sim = procs_.Spawn("sim-scale",
                              {o_.sim, "--port", "0", "--models", kScaleModel, "--ttft", "0s",
                               "--tps", std::to_string(o_.scaleTps), "--threads", simThreads_},
                              env_);
    const std::string url =
        After(sim.WaitForLine(sim.OutPath(), "listening on", kStartTimeout), "listening on ");
    const std::string grpcPort = grpcAddr_.substr(grpcAddr_.rfind(':') + 1);

    Grid g;
    g.title = "scaling: streamed Ollama chats through the node, simulator at " +
              std::to_string(o_.scaleTps) +
              " tokens/s; in flight = PARALLEL_WORKERS, streams = max(workers, " +
              std::to_string(o_.scaleStreams) + "); a fresh node per worker count";
    g.header = {"workers",
                "tokens",
                "streams",
                "chunks",
                "node CPU/chunk (us)",
                "node CPU/token (us)",
                "sim CPU/token (us)",
                "floor CPU/token, thread per stream (us)",
                "floor CPU/token, one thread (us)",
                "engine CPU/token (us)",
                "to engine/chunk (B)",
                "to engine/token (B)",
                "to engine (MB)",
                "wall (s)",
                "node peak PSS (MB)",
                "notes"};
    for (int workers : o_.scaleWorkers) {
      Child& node = StartNode("node-scale-" + std::to_string(workers), url, {}, workers);
      auto warm = chats(doorChat(), kScaleModel, "scale warm", std::min(workers, 8),
                        StreamFormat::kSSE, kScaleWarmTokens);
      drive(warm, workers);
      for (int tokens : o_.scaleTokens) {
        const int streams = std::max(workers, o_.scaleStreams);
        fmt::print(stderr, "vantor-bench: scaling, PARALLEL_WORKERS={}, {} streams of {} tokens\n",
                   workers, streams, tokens);
        auto xs = chats(doorChat(), kScaleModel,
                        "scale " + std::to_string(workers) + " " + std::to_string(tokens), streams,
                        StreamFormat::kSSE, tokens);
        const int64_t sentBefore = bytesSentTo(node.Pid(), grpcPort);
        const ProcSample nodeBefore = node.Sample(), simBefore = sim.Sample(),
                         engineBefore = engine_->Sample();
        PeakPssSampler pss(node.Pid(), kPssSampleInterval);
        const LoadResult r = drive(xs, workers);
        const PeakPssSampler::Peak peak = pss.Stop();
        const ProcSample nodeAfter = node.Sample(), simAfter = sim.Sample(),
                         engineAfter = engine_->Sample();
        const int64_t sentAfter = bytesSentTo(node.Pid(), grpcPort);

        // Chunks: what reached the client. Tokens: what the simulator wrote
        // for the answers that ended well, one Ollama line each, which the
        // node relays as about one chunk each.
        size_t chunks = 0;
        for (const Exchange& x : xs) chunks += x.tracker ? x.tracker->Arrivals().size() : 0;
        const auto written = static_cast<double>(streams - r.failed) * tokens;
        const double perChunk = chunks ? 1.0 / static_cast<double>(chunks) : 0;
        const double perToken = written > 0 ? 1.0 / written : 0;
        const double nodeUs = 1e6 * (nodeAfter.cpuSeconds - nodeBefore.cpuSeconds);
        const double simUs = 1e6 * (simAfter.cpuSeconds - simBefore.cpuSeconds);
        const double engineUs = 1e6 * (engineAfter.cpuSeconds - engineBefore.cpuSeconds);
        const bool counted = sentBefore >= 0 && sentAfter >= 0;
        const auto sent = static_cast<double>(sentAfter - sentBefore);
        // The same streams read and relayed by the libraries alone, each way,
        // with the simulator's CPU for them.
        struct Floor {
          double us = 0, simUs = 0;  // per token
          std::string failure;
        };
        auto floorOf = [&](StreamFloorReader reader) {
          const ProcSample before = sim.Sample();
          const StreamFloorResult f = RunStreamFloor(reader, url, kScaleModel, {grpcAddr_, kToken},
                                                     streams, tokens, workers);
          const ProcSample after = sim.Sample();
          const double n = static_cast<double>(streams - f.failed) * tokens;
          Floor out;
          if (n > 0) {
            out.us = 1e6 * f.cpuSeconds / n;
            out.simUs = 1e6 * (after.cpuSeconds - before.cpuSeconds) / n;
          }
          if (f.failed) out.failure = "; floor" + failures(f.failed, f.firstFailure);
          return out;
        };
        const Floor perStream = floorOf(StreamFloorReader::kThreadPerStream);
        const Floor oneThread = floorOf(StreamFloorReader::kOneThread);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        const double nodePerToken = nodeUs * perToken;
        const std::string note = fmt::format(
            "node / sim CPU per token: {:.2f}; floors / sim: {:.2f}, {:.2f}; node / floors: "
            "{:.2f}, {:.2f}{}{}{}",
            ratio(nodeUs, simUs), ratio(perStream.us, perStream.simUs),
            ratio(oneThread.us, oneThread.simUs), ratio(nodePerToken, perStream.us),
            ratio(nodePerToken, oneThread.us), failures(r.failed, r.firstFailure),
            perStream.failure, oneThread.failure);
        g.rows.push_back({std::to_string(workers), std::to_string(tokens), std::to_string(streams),
                          std::to_string(chunks), fmt::format("{:.1f}", nodeUs * perChunk),
                          fmt::format("{:.1f}", nodeUs * perToken),
                          fmt::format("{:.1f}", simUs * perToken),
                          fmt::format("{:.1f}", perStream.us), fmt::format("{:.1f}", oneThread.us),
                          fmt::format("{:.1f}", engineUs * perToken),
                          counted ? fmt::format("{:.0f}", sent * perChunk) : "n/a",
                          counted ? fmt::format("{:.0f}", sent * perToken) : "n/a",
                          counted ? fmt::format("{:.1f}", sent / (1024.0 * 1024.0)) : "n/a",
                          fmt::format("{:.2f}", r.seconds), mb(peak.pss.pssKB), note});
      }
      node.Stop(kStopGrace);
    }
    sim.Stop(kStopGrace);
    return g;
  }

  const std::string& SimURL() const { return simURL_; }
  void StopAll() { procs_.StopAll(); }

 private:
  // The engine's front door answers in the OpenAI form, so streamed chats sent here are followed
  // as Server-Sent Events, while those sent straight to /api/chat arrive as NDJSON.
  std::string doorChat() const { return frontDoor_ + "/v1/chat/completions"; }
  // The same model and body as viaNode builds, apart from the tag, so that the two runs differ in
  // the path and not in the work.
  std::vector<Exchange> direct(const std::string& tag, int n) const {
    return chats(simURL_ + "/api/chat", kFastModel, tag, n, std::nullopt);
  }
  std::vector<Exchange> viaNode(const std::string& tag, int n) const {
    return chats(doorChat(), kFastModel, tag, n, std::nullopt);
  }

  // Subtracts percentile from percentile, not request from request: a p99 of 5 ms through the node
  // and 2 ms straight gives 3.000. As the two runs are separate, noise can make a small difference
  // negative.
  static std::vector<Row> overheadRows(const LoadResult& via, const LoadResult& straight,
                                       int inFlight) {
    auto ms = [](const std::vector<double>& v, double p) { return 1000 * Percentile(v, p); };
    std::vector<Row> rows;
    // Failures of both runs are noted in the p99 row only, so that they are not reported twice.
    for (double p : {50.0, 99.0}) {
      const double v = ms(via.latencies, p), b = ms(straight.latencies, p);
      rows.push_back(
          {"added latency p" + fmt::format("{:.0f}", p) + " at " + std::to_string(inFlight) +
               " in flight (ms)",
           fmt::format("{:.3f}", v - b), fmt::format("{:.3f}", b),
           "end to end " + fmt::format("{:.3f}", v) +
               " ms minus the baseline: same request straight to /api/chat" +
               (p == 99.0 ? failures(via.failed + straight.failed,
                                     via.failed ? via.firstFailure : straight.firstFailure)
                          : "")});
    }
    return rows;
  }

  // Relay delay through the node beside the straight stream, and the node's
  // CPU beside the simulator's for the straight streams.
  std::vector<Row> relayRows(const StreamResult& via, const StreamResult& straight,
                             const std::string& kind, const ProcSample& nodeBefore,
                             const ProcSample& nodeAfter, const ProcSample& simBefore,
                             const ProcSample& simAfter) const {
    std::vector<Row> rows;
    // The p50 row carries the notes on the straight run and the p99 row those on the run through
    // the node, so each run's missing tokens and failures show once.
    for (double p : {50.0, 99.0}) {
      rows.push_back(
          {"relay delay p" + fmt::format("{:.0f}", p) + " (ms)",
           fmt::format("{:.3f}", Percentile(via.delaysMs, p)),
           fmt::format("{:.3f}", Percentile(straight.delaysMs, p)),
           p == 50.0 ? "simulator's token write -> chunk at the front-door client (includes the "
                       "engine's hop); baseline: " +
                           kind + " stream read straight" + streamNote(straight)
                     : std::to_string(via.delaysMs.size()) + " tokens timed" + streamNote(via)});
    }
    // Covers all streams of the run. The note divides it by the number of streams: 640 ms over 64
    // streams are 10.00 ms each.
    const double cpu = nodeAfter.cpuSeconds - nodeBefore.cpuSeconds;
    rows.push_back({"node CPU, all streams (ms)", fmt::format("{:.0f}", 1000 * cpu),
                    fmt::format("{:.0f}", 1000 * (simAfter.cpuSeconds - simBefore.cpuSeconds)),
                    fmt::format("{:.2f}", 1000 * cpu / o_.streams) +
                        " ms per stream; baseline: the simulator's CPU for the straight streams"});
    return rows;
  }

  // Joins the gaps in a run's data to its failures; each part brings its own semicolon, and a run
  // without gaps or failures gives an empty text.
  static std::string streamNote(const StreamResult& r) {
    std::string note;
    if (r.missingTokens) note += "; " + std::to_string(r.missingTokens) + " tokens never arrived";
    if (r.unmatchedStreams) note += "; " + std::to_string(r.unmatchedStreams) + " streams unlogged";
    return note + failures(r.failed, r.firstFailure);
  }

  // A reference, so the options must outlive the Bench; main keeps them for the whole run.
  const Options& o_;
  const std::string dir_;
  Processes procs_;
  const std::vector<std::string> env_;
  // Kept as text because it is only passed on as a command-line argument.
  const std::string simThreads_;
  // Both pointers are null until StartPeers sets them and refer to children that procs_ keeps, so
  // the phases must not run before it.
  Child* sim_ = nullptr;
  Child* engine_ = nullptr;
  std::string simURL_, grpcAddr_, frontDoor_;
};

// Runs the phases one after the other, so that they do not compete for the CPU, and collects their
// tables. These are printed together at the end, after the programs have been stopped; progress
// goes to stderr meanwhile, which keeps stdout to the results.
int runBenchmark(const Options& o, const std::string& dir) {
  fmt::print("vantor-bench: {} cores, load average {} at start\n",
             std::thread::hardware_concurrency(), loadAverage());
  // When stdout is a pipe or a file it is buffered, and this line would otherwise show up only
  // much later in the run.
  std::fflush(stdout);
  Bench bench(o, dir);
  bench.StartPeers();

  std::vector<Section> table;
  if (!o.onlyScale) {
    Child& node = bench.StartNode("node", bench.SimURL());
    table.push_back(bench.Idle(node));
    for (Section& s : bench.Throughput(node)) table.push_back(std::move(s));
    // The streaming phases start nodes of their own, so this one is stopped first and does not run
    // beside them.
    node.Stop(kStopGrace);
    for (Section& s : bench.Streaming()) table.push_back(std::move(s));
    if (o.slowLink) table.push_back(bench.SlowLink());
  }
  std::optional<Grid> scaling;
  if (o.scale) scaling = bench.Scaling();

  bench.StopAll();
  if (!table.empty()) {
    fmt::print("\n");
    printTable(table);
  }
  if (scaling) {
    fmt::print("\n");
    printGrid(*scaling);
  }
  fmt::print("\nload average {} at the end\n", loadAverage());
  return 0;
}

}  // namespace

// Exits with 0 after a full run, 130 when interrupted and 1 on an error. The directory with the
// logs is removed only after a full run without --keep-logs; otherwise its path is printed.
int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  // Zeroed flags mean no SA_RESTART, so a signal can also cut short a blocking system call instead
  // of having it resumed.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // mkdtemp writes the chosen name over the six X, so this has to be a writable array and not a
  // pointer to a literal.
  char dirTemplate[] = "/tmp/vantor-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("vantor-bench: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  try {
    // The Bench lives inside this call, so it is gone before the directory its programs logged to
    // is removed.
    int rc = runBenchmark(options, dir);
    if (options.keepLogs) {
      fmt::print(stderr, "vantor-bench: logs in {}\n", dir);
    } else {
      std::filesystem::remove_all(dir);
    }
    return rc;
  } catch (const Interrupted&) {
    fmt::print(stderr, "vantor-bench: interrupted; logs in {}\n", dir);
    // The shell's convention for an end by SIGINT, 128 + 2; SIGTERM sets the same flag and gives
    // the same code.
    return 130;
  } catch (const std::exception& e) {
    fmt::print(stderr, "vantor-bench: {}\nlogs in {}\n", e.what(), dir);
    return 1;
  }
}
