#pragma once

// The Prometheus text format 0.0.4, written here rather than by
// prometheus-cpp's serializer, which prints every number with 17 significant
// digits: a bucket bound of 0.1 came out as le="0.10000000000000001", which a
// selector le="0.1" does not match. Here every number is the shortest text
// that reads back as the same double ("0.1", "2.5", "42"), as Prometheus's
// own client libraries write them.

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace vantor::metrics {

// The shortest text that reads back as `value`; "+Inf", "-Inf" and "NaN" as
// the format spells them.
std::string FormatNumber(double value);

// Each family as its HELP and TYPE lines and its samples, in the order given:
// a counter or gauge one line a series; a histogram its cumulative buckets
// (`le` after the series' own labels, the last one "+Inf"), then `_sum` and
// `_count`; a summary its quantiles, `_sum` and `_count`. HELP texts escape
// backslash and line feed, label values also the double quote.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace vantor::metrics
