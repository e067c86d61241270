#include "bench/measure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(PercentileTest, NearestRank) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(Percentile(v, 50), 50);
  EXPECT_EQ(Percentile(v, 99), 99);
  EXPECT_EQ(Percentile(v, 100), 100);
  EXPECT_EQ(Percentile({7}, 99), 7);
  EXPECT_EQ(Percentile({}, 50), 0);
}

}  // namespace
}  // namespace vantor::bench
