/*
 * Tests the logger by reading back what it writes to standard error and what LogCapture records.
 * The fixture points descriptor 2 at a temporary file before each test; Written ends the
 * redirection and returns the file's text, so a test must do its logging before calling it. Lines
 * in the file carry a time prefix of 20 characters, while captured ones hold the message alone,
 * which lets one expected text serve both. The log level is process-wide, so the test that changes
 * it also puts it back.
 */
#include "base/log.h"

#include "base/json.h"
#include "base/scope_exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// An argument that counts how often it is formatted.
struct FormatCounter {
  // Not owned. Being a pointer, it lets copies of the argument add to the same counter, which must
  // outlive the log call.
  int* count;
};

// Deriving from the string_view formatter supplies the parsing of format specs, so only format is
// written here.
template <>
struct fmt::formatter<FormatCounter> : fmt::formatter<std::string_view> {
  auto format(FormatCounter c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("arg", ctx);
  }
};

namespace vantor::base {
namespace {

// Sends standard error to a temporary file for the duration of a test.
class StderrToFile : public ::testing::Test {
 protected:
  // The descriptor itself is replaced, so output is caught whichever stream or call writes it. If
  // an early step fails, file_ and saved_ still say what there is to undo, and TearDown can clean
  // up.
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
  }

  void TearDown() override {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }

  // Restores standard error and returns everything written to it meanwhile.
  std::string Written() {
    // From here on standard error is the real one again, and later log lines do not reach the
    // file.
    Restore();
    std::string out;
    // The redirected descriptor shares its position with file_, so after logging it stands at the
    // end of the text.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

  // A blank line yields an empty entry, but a final newline adds none. A missing final newline
  // would go unnoticed, so it has to be tested on the raw text.
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void Restore() {
    // -1 means nothing is left to undo, so TearDown can call this again after Written.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Groups 1 to 6 are the date and time, and group 7 is the message, which may be empty. The dot
// does not match a carriage return, so an unescaped one fails the match.
const std::regex kPrefixed(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");

using LogTest = StderrToFile;

TEST_F(LogTest, LinesCarryLocalTimeAndExactlyOneNewline) {
  // The two clock readings bracket the log calls, so the stamped second must lie between them.
  const std::time_t before = std::time(nullptr);
  LogInfof("Config: CLIENT_NAME={}, PARALLEL_WORKERS={}", "vantor", 4);
  LogLine(LogLevel::kInfo, "already terminated\n");
  LogLine(LogLevel::kInfo, "");
  const std::time_t after = std::time(nullptr);

  const std::string written = Written();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  const auto lines = SplitLines(written);
  ASSERT_EQ(lines.size(), 3u) << written;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kPrefixed)) << lines[0];
  EXPECT_EQ(m[7], "Config: CLIENT_NAME=vantor, PARALLEL_WORKERS=4");
  ASSERT_TRUE(std::regex_match(lines[1], m, kPrefixed)) << lines[1];
  EXPECT_EQ(m[7], "already terminated");
  ASSERT_TRUE(std::regex_match(lines[2], m, kPrefixed)) << lines[2];
  EXPECT_EQ(m[7], "");

  // The prefix is the local wall-clock time of the call.
  ASSERT_TRUE(std::regex_match(lines[0], m, kPrefixed));
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // Lets mktime work out whether daylight saving applies; a fixed 0 would shift the result by an
  // hour in summer.
  tm.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&tm);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

struct LogEscapeCase {
  const char* name;
  std::string value;  // logged with "model %s done"
  std::string want;   // the text of the line after the time prefix
};

TEST_F(LogTest, ControlCharactersInsideALineAreEscaped) {
  const LogEscapeCase cases[] = {
      {"forged line", "x\r\n2099/01/01 00:00:00 FORGED",
       R"(model x\r\n2099/01/01 00:00:00 FORGED done)"},
      {"tab", "a\tb", R"(model a\tb done)"},
      {"terminal escape", "\x1b[31mred", R"(model \x1b[31mred done)"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), R"(model a\x00b\x7f done)"},
      {"C1 controls", "\xc2\x85next\xc2\x9b", R"(model \u0085next\u009b done)"},
      {"trailing newline of a value", "v\n", R"(model v\n done)"},
      {"text kept as it is", "é日😀 \\n\\x41 \xc2\xa0", "model é日😀 \\n\\x41 \xc2\xa0 done"},
      {"invalid UTF-8 kept", "\xff\xc2", "model \xff\xc2 done"},
  };
  LogCapture capture;
  for (const auto& c : cases) LogInfof("model {} done", c.value);
  LogLine(LogLevel::kInfo, "two final newlines\n\n");

  const auto lines = SplitLines(Written());
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  const auto recorded = capture.Lines();
  ASSERT_EQ(recorded.size(), lines.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kPrefixed)) << cases[i].name;
    EXPECT_EQ(m[7], cases[i].want) << cases[i].name;
    EXPECT_EQ(recorded[i], cases[i].want) << cases[i].name;
  }
  // One newline ends the line; one more is part of its text.
  EXPECT_EQ(recorded.back(), R"(two final newlines\n)");
}

TEST_F(LogTest, LongLinesAreCutToTheBoundOnACharacterBoundary) {
  constexpr size_t kPrefix = 20;  // "2006/01/02 15:04:05 "
  // What remains for the message after the prefix and the final newline.
  constexpr size_t kRoom = kMaxLogLine - kPrefix - 1;
  struct Case {
    const char* name;
    std::string message;
    bool cut;
  };
  std::string accents;
  while (accents.size() < 3 * kMaxLogLine) accents += "\xC3\xA9";  // é
  const Case cases[] = {
      {"fits exactly", std::string(kRoom, 'a'), false},
      {"one byte over", std::string(kRoom + 1, 'a'), true},
      {"a megabyte", std::string(size_t{1} << 20, 'm'), true},
      {"two-byte characters", accents, true},
      // Escapes count as written: 9,000 tabs become 18,000 bytes.
      {"escaped controls", std::string(9000, '\t'), true},
  };
  for (const Case& c : cases) LogLine(LogLevel::kInfo, c.message);

  const auto lines = SplitLines(Written());
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::string& line = lines[k];
    // The added 1 is the newline that SplitLines removed but the bound includes.
    EXPECT_LE(line.size() + 1, kMaxLogLine) << c.name;
    // An ellipsis followed by the message's size before escaping: the row of tabs must say 9000
    // bytes, not 18000.
    const std::string mark = "\xE2\x80\xA6 (" + std::to_string(c.message.size()) + " bytes)";
    EXPECT_EQ(line.ends_with(mark), c.cut) << c.name << ": " << line.substr(line.size() - 40);
    if (!c.cut) {
      EXPECT_EQ(line.substr(kPrefix), c.message) << c.name;
      continue;
    }
    // The cut may give up at most seven bytes of the bound, enough to avoid splitting a character.
    EXPECT_GT(line.size() + 1, kMaxLogLine - 8) << c.name << ": cut far too short";
    EXPECT_TRUE(IsValidUTF8(line)) << c.name;
  }
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  const std::string payload(500, 'x');
  LogCapture capture;
  {
    // Leaving this block joins the threads, so all lines are written before the file is read, and
    // payload outlives the references to it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLinesEach; ++i) LogInfof("T{} L{} {}", t, i, payload);
      });
    }
  }
  const auto lines = SplitLines(Written());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  // Demands all 500 x's up to the end of the line, so a piece of another thread's line anywhere
  // breaks the match.
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} T(\d+) L(\d+) x{500}$)");
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(kThreads, 0);  // each thread's lines in the order it logged them
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    seen.emplace(t, i);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  // 8 threads of 300 lines make 2,400 distinct pairs; a repeated line would leave the set smaller.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
  EXPECT_EQ(capture.Count(payload), static_cast<size_t>(kThreads * kLinesEach));
}

TEST_F(LogTest, CaptureRecordsMessagesWhileStderrStillGetsThem) {
  LogLine(LogLevel::kInfo, "before any capture");
  std::vector<std::string> inner_lines;
  LogCapture outer;
  {
    LogCapture inner;
    LogInfof("task {} started", "t-1");
    LogLine(LogLevel::kInfo, "with newline\n");
    // Copied out because inner is gone by the time the comparison runs. Both captures were active,
    // so outer must hold these lines as well.
    inner_lines = inner.Lines();
  }
  LogLine(LogLevel::kInfo, "after inner ended");

  EXPECT_EQ(inner_lines, (std::vector<std::string>{"task t-1 started", "with newline"}));
  EXPECT_EQ(outer.Lines(),
            (std::vector<std::string>{"task t-1 started", "with newline", "after inner ended"}));
  EXPECT_TRUE(outer.Contains("t-1 start"));
  EXPECT_FALSE(outer.Contains("before any capture"));
  // Lines are counted, not occurrences: the letter appears seven times in these three lines.
  EXPECT_EQ(outer.Count("e"), 3u);
  EXPECT_EQ(outer.Count("newline"), 1u);

  const std::string written = Written();
  EXPECT_NE(written.find("before any capture\n"), std::string::npos);
  EXPECT_NE(written.find("task t-1 started\n"), std::string::npos);
  EXPECT_NE(written.find("after inner ended\n"), std::string::npos);
}

TEST_F(LogTest, WaitForWakesOnAMatchingLineFromAnotherThread) {
  LogCapture capture;
  LogLine(LogLevel::kInfo, "already here");
  // A line recorded before the call counts, so a zero timeout is enough.
  EXPECT_TRUE(capture.WaitFor("already", std::chrono::seconds(0)));

  std::jthread writer([] {
    for (int i = 0; i < 50; ++i) LogInfof("noise {}", i);
    LogLine(LogLevel::kInfo, "worker finished");
  });
  // The 30 seconds are only a ceiling for slow machines; a match ends the wait at once.
  EXPECT_TRUE(capture.WaitFor("worker finished", std::chrono::seconds(30)));
  writer.join();
  EXPECT_FALSE(capture.WaitFor("never logged", std::chrono::milliseconds(20)));
}

TEST_F(LogTest, OnlyLinesAtOrAboveTheLevelAreFormattedAndWritten) {
  const LogLevel saved = CurrentLogLevel();
  // Runs however the test ends, so later tests do not inherit the last level set here.
  const ScopeExit restore([saved] { SetLogLevel(saved); });
  const struct {
    LogLevel level;
    std::vector<std::string> want;  // of the lines below, in order
  } cases[] = {
      {LogLevel::kDebug, {"debug arg", "info arg", "warn arg", "error arg", "plain debug"}},
      {LogLevel::kInfo, {"info arg", "warn arg", "error arg"}},
      {LogLevel::kWarn, {"warn arg", "error arg"}},
      {LogLevel::kError, {"error arg"}},
  };
  std::vector<std::string> allWanted;
  for (const auto& c : cases) {
    SetLogLevel(c.level);
    EXPECT_EQ(CurrentLogLevel(), c.level);
    // A new capture in each round, so Lines() holds this level's output only.
    LogCapture capture;
    int formatted = 0;
    LogDebugf("debug {}", FormatCounter{&formatted});
    LogInfof("info {}", FormatCounter{&formatted});
    LogWarnf("warn {}", FormatCounter{&formatted});
    LogErrorf("error {}", FormatCounter{&formatted});
    LogLine(LogLevel::kDebug, "plain debug");
    EXPECT_EQ(capture.Lines(), c.want) << static_cast<int>(c.level);
    // A line below the level never formats its arguments.
    EXPECT_EQ(formatted, static_cast<int>(std::count_if(
                             c.want.begin(), c.want.end(),
                             [](const std::string& line) { return line.ends_with(" arg"); })))
        << static_cast<int>(c.level);
    allWanted.insert(allWanted.end(), c.want.begin(), c.want.end());
  }
  // What is not written does not reach standard error either.
  std::vector<std::string> written;
  // Drops the 20-character time prefix, leaving text that can be compared with the wanted lines of
  // all four rounds in order.
  for (const auto& line : SplitLines(Written())) written.push_back(line.substr(20));
  EXPECT_EQ(written, allWanted);
}

}  // namespace
}  // namespace vantor::base
