#include "bench/measure.h"

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"

namespace vantor::bench {
namespace {

std::vector<size_t> lengths(const StreamTracker& t) {
  std::vector<size_t> out;
  for (const Arrival& a : t.Arrivals()) out.push_back(a.contentBytes);
  return out;
}

TEST(StreamTrackerTest, SSEAcrossReadCutsSkipsCommentsRoleAndDone) {
  const std::string wire =
      ": keep-alive\n\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\" sea\"},\"finish_reason\":null}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"completion_tokens\":2}}\n\n"
      "data: [DONE]\n\n";
  // Every cut position must give the same result as one read.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    StreamTracker t(StreamFormat::kSSE);
    t.Feed(wire.substr(0, cut), 100);
    t.Feed(wire.substr(cut), 200);
    EXPECT_EQ(lengths(t), (std::vector<size_t>{5, 9})) << "cut at " << cut;
    EXPECT_EQ(t.BadLines(), 0);
  }
}

TEST(StreamTrackerTest, NDJSONTimesEachPieceAndCountsErrorLines) {
  StreamTracker t(StreamFormat::kNDJSON);
  t.Feed("{\"message\":{\"role\":\"assistant\",\"content\":\"ab\"},\"done\":false}\n{\"mes", 10);
  t.Feed("sage\":{\"content\":\"cde\"},\"done\":false}\n", 20);
  t.Feed("{\"message\":{\"content\":\"\"},\"done\":true}\n{\"error\":\"boom\"}\nnot json\n", 30);
  ASSERT_EQ(t.Arrivals().size(), 2u);
  EXPECT_EQ(t.Arrivals()[0].contentBytes, 2u);
  EXPECT_EQ(t.Arrivals()[0].arrivalUs, 10);
  EXPECT_EQ(t.Arrivals()[1].contentBytes, 5u);
  EXPECT_EQ(t.Arrivals()[1].arrivalUs, 20);
  EXPECT_EQ(t.BadLines(), 2);
}

TEST(RelayDelaysTest, EachTokenTimedByTheFirstPieceThatCoversIt) {
  // Tokens 0 and 1 arrive together in one piece; token 3 never arrives.
  TokenStamps stamps{"x", {1000, 1020, 1040, 1060}, {3, 7, 12, 16}};
  std::vector<Arrival> arrivals{{7, 1100}, {12, 1045}};
  int missing = 0;
  EXPECT_EQ(RelayDelays(stamps, arrivals, &missing), (std::vector<int64_t>{100, 80, 5}));
  EXPECT_EQ(missing, 1);
}

TEST(FinalTokenDelayTest, TimesTheLastTokenByTheFirstPieceThatCoversIt) {
  const TokenStamps stamps{"x", {1000, 1020, 1040}, {3, 7, 12}};
  // The piece that completes the text comes before a later, longer one.
  EXPECT_EQ(FinalTokenDelay(stamps, {{7, 1030}, {12, 1300}, {20, 1400}}), 260);
  // Text short of the last token: it never arrived.
  EXPECT_EQ(FinalTokenDelay(stamps, {{7, 1030}, {11, 1300}}), std::nullopt);
  EXPECT_EQ(FinalTokenDelay(TokenStamps{"x", {}, {}}, {{7, 1030}}), std::nullopt);
}

TEST(ParseStampLineTest, ReadsTheSimulatorsLineAndRejectsOthers) {
  auto ok = ParseStampLine(
      R"({"path":"/api/chat","model":"m","input":"id 7","start_us":1,"token_us":[5,9],"content_len":[2,6]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->input, "id 7");
  EXPECT_EQ(ok->tokenUs, (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(ok->contentLen, (std::vector<size_t>{2, 6}));
  for (const char* bad : {"", "{}", R"({"input":"a","token_us":[1,2],"content_len":[1]})",
                          R"({"input":"a","token_us":["x"],"content_len":[1]})"}) {
    EXPECT_FALSE(ParseStampLine(bad)) << bad;
  }
}

TEST(ParseSmapsRollupTest, ReadsPssAndPssAnonByExactName) {
  // As a 6.x kernel writes it; Pss_Dirty and SwapPss hold other figures that a
  // match on part of the name would take.
  const std::string rollup =
      "564c6aae5000-7ffebc343000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:                9752 kB\n"
      "Pss:                4307 kB\n"
      "Pss_Dirty:          2112 kB\n"
      "Pss_Anon:           1980 kB\n"
      "Pss_File:           2195 kB\n"
      "Anonymous:          2000 kB\n"
      "SwapPss:              77 kB\n"
      "Locked:                0 kB\n";
  // A kernel before Pss_Anon existed: the same without it.
  std::string older = rollup;
  older.erase(older.find("Pss_Anon:"), older.find("Pss_File:") - older.find("Pss_Anon:"));
  struct Case {
    const char* name;
    std::string text;
    int64_t pss, pssAnon;
  };
  for (const Case& c : {
           Case{"current kernel", rollup, 4307, 1980},
           Case{"no Pss_Anon", older, 4307, -1},
           Case{"last line without newline", "Pss:  12 kB\nPss_Anon: 5 kB", 12, 5},
           Case{"empty (process gone)", "", -1, -1},
           Case{"not a number", "Pss: many kB\nPss_Anon: 3 MB\n", -1, -1},
       }) {
    PssFigures f = ParseSmapsRollup(c.text);
    EXPECT_EQ(f.pssKB, c.pss) << c.name;
    EXPECT_EQ(f.pssAnonKB, c.pssAnon) << c.name;
  }
}

TEST(PeakPssSamplerTest, StopTakesALastSampleAndKeepsTheHighest) {
  // Long enough that no periodic read comes between start and stop.
  PeakPssSampler sampler(getpid(), std::chrono::hours(1));
  const PssFigures before = ReadPss(getpid());
  ASSERT_GT(before.pssKB, 0);
  constexpr size_t kBytes = 32 << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);  // resident and private: all of it counts
  PeakPssSampler::Peak peak = sampler.Stop();
  block.reset();
  EXPECT_EQ(peak.samples, 2);
  // The block is private and anonymous, so all of it counts in Pss_Anon. Pss
  // also holds this process's share of the pages mapped from files, which
  // shrinks when another process maps the same libraries (a test program
  // starting beside this one: once by 5 MB under the address sanitizer), so
  // Pss is held to the block's growth only where the kernel gives no Pss_Anon.
  const int64_t grown = static_cast<int64_t>(kBytes / 1024) * 9 / 10;
  if (before.pssAnonKB >= 0) {
    EXPECT_GE(peak.pss.pssAnonKB, before.pssAnonKB + grown);
    EXPECT_GE(peak.pss.pssKB, peak.pss.pssAnonKB);
  } else {
    EXPECT_GE(peak.pss.pssKB, before.pssKB + grown);
  }
  EXPECT_EQ(sampler.Stop().pss.pssKB, peak.pss.pssKB);
}

TEST(PercentileTest, NearestRank) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 50), 50);
  EXPECT_EQ(Percentile(v, 99), 99);
  EXPECT_EQ(Percentile(v, 100), 100);
  EXPECT_EQ(Percentile({7}, 99), 7);
  EXPECT_EQ(Percentile({}, 50), 0);
}

TEST(ProcessCPUSecondsTest, CountsAnEndedThreadFinerThanATick) {
  const double before = ProcessCPUSeconds(getpid());
  std::thread([] {
    // 3 ms of this thread's own CPU time, whatever else the machine runs.
    timespec start{}, now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) <
             3'000'000L);
  }).join();
  const double used = ProcessCPUSeconds(getpid()) - before;
  // The thread has ended and still counts; ticks of 10 ms would read 0 or 10 ms.
  EXPECT_GE(used, 0.003);
  EXPECT_LT(used, 0.009);
}

}  // namespace
}  // namespace vantor::bench
