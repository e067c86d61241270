#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantor::metrics {
namespace {

// Numbers as Prometheus's own clients write them: the shortest text that
// reads back as the same double, never the 17 digits of its nearest decimal.
TEST(ExpositionTest, NumbersAreWrittenShortestAndReadBackTheSame) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {
           Case{0.1, "0.1"},
           Case{0.05, "0.05"},
           Case{2.5, "2.5"},
           Case{0.025, "0.025"},
           Case{7.3, "7.3"},
           Case{0.1 + 0.2, "0.30000000000000004"},  // a different double keeps its digits
           Case{0, "0"},
           Case{42, "42"},
           Case{600, "600"},
           Case{123456789, "123456789"},
           Case{1e21, "1e+21"},
           Case{-3.5, "-3.5"},
           Case{inf, "+Inf"},
           Case{-inf, "-Inf"},
       }) {
    EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(FormatNumber(c.value)), c.value) << c.text;
    }
  }
  EXPECT_EQ(FormatNumber(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

prometheus::ClientMetric Series(std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  return m;
}

// Each type as the text format lays it out; `le` comes after the series'
// own labels, and HELP texts and label values are escaped.
TEST(ExpositionTest, FamiliesAreWrittenInTheTextFormat) {
  using prometheus::MetricType;
  prometheus::MetricFamily counter{"c_total",
                                   "A \\ counter\nover two lines.",
                                   MetricType::Counter,
                                   {Series({{"k", "say \"hi\"\\\n"}})}};
  counter.metric[0].counter.value = 3;
  prometheus::MetricFamily gauge{"g", "A gauge.", MetricType::Gauge, {Series({})}};
  gauge.metric[0].gauge.value = 0.25;
  prometheus::MetricFamily histogram{
      "h_seconds", "A histogram.", MetricType::Histogram, {Series({{"backend", "vllm"}})}};
  histogram.metric[0].histogram = {
      .sample_count = 3,
      .sample_sum = 1.2000000000000002,
      .bucket = {{0, 0.05}, {2, 0.1}, {3, 2.5}, {3, std::numeric_limits<double>::infinity()}}};

  EXPECT_EQ(WriteText({counter, gauge, histogram}),
            "# HELP c_total A \\\\ counter\\nover two lines.\n"
            "# TYPE c_total counter\n"
            "c_total{k=\"say \\\"hi\\\"\\\\\\n\"} 3\n"
            "# HELP g A gauge.\n"
            "# TYPE g gauge\n"
            "g 0.25\n"
            "# HELP h_seconds A histogram.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{backend=\"vllm\",le=\"0.05\"} 0\n"
            "h_seconds_bucket{backend=\"vllm\",le=\"0.1\"} 2\n"
            "h_seconds_bucket{backend=\"vllm\",le=\"2.5\"} 3\n"
            "h_seconds_bucket{backend=\"vllm\",le=\"+Inf\"} 3\n"
            "h_seconds_sum{backend=\"vllm\"} 1.2000000000000002\n"
            "h_seconds_count{backend=\"vllm\"} 3\n");
}

}  // namespace
}  // namespace vantor::metrics
