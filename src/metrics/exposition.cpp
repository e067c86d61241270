/*
 * Turns collected metric families into Prometheus text, appending everything to one string.
 * WriteText walks the families and their series, picks the value field that matches the family's
 * type, and has one SampleWriter per series print the lines. Floating-point values and bounds go
 * through FormatNumber, integer counts through countText, and help texts and label values through
 * appendEscaped. Family and label names are written as they stand, so they must already be valid.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace vantor::metrics {
namespace {

using prometheus::ClientMetric;

// An unlisted type is announced as untyped, which agrees with WriteText's default branch reading
// the untyped value; the two switches have to change together.
std::string_view typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Summary:
      return "summary";
    default:
      return "untyped";
  }
}

// Backslash and line feed escaped, and the double quote too inside a label
// value.
void appendEscaped(std::string& out, std::string_view text, bool quoted) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoted) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// One sample line: name and suffix, the series' labels and then `extra` (a
// bucket's `le`, a quantile), and the value.
class SampleWriter {
 public:
  // Keeps references only, so the string, the name and the series must outlive the writer.
  SampleWriter(std::string& out, const std::string& name, const ClientMetric& metric)
      : out_(out), name_(name), metric_(metric) {}

  void Line(std::string_view suffix, const std::string& value,
            const ClientMetric::Label* extra = nullptr) {
    out_ += name_;
    out_ += suffix;
    // Without labels the braces are left out altogether. With name `t`, suffix `_bucket`, the
    // label backend=vllm, an `le` of 0.5 and a count of 3, the line reads
    // t_bucket{backend="vllm",le="0.5"} 3.
    if (!metric_.label.empty() || extra) {
      out_ += '{';
      bool first = true;
      const auto label = [&](const ClientMetric::Label& l) {
        if (!first) out_ += ',';
        first = false;
        out_ += l.name;
        out_ += "=\"";
        appendEscaped(out_, l.value, true);
        out_ += '"';
      };
      for (const auto& l : metric_.label) label(l);
      if (extra) label(*extra);
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

 private:
  std::string& out_;
  const std::string& name_;
  const ClientMetric& metric_;
};

// Counts keep all their digits: 100000 stays 100000, where FormatNumber would give 1e+05.
std::string countText(uint64_t n) { return std::to_string(n); }

}  // namespace

std::string FormatNumber(double value) {
  // Handled ahead of to_chars, which would spell these nan and inf.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and `ec` needs no check.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string WriteText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const auto& fam : families) {
    out += "# HELP ";
    out += fam.name;
    out += ' ';
    appendEscaped(out, fam.help, false);
    out += "\n# TYPE ";
    out += fam.name;
    out += ' ';
    out += typeName(fam.type);
    out += '\n';
    for (const auto& metric : fam.metric) {
      SampleWriter w(out, fam.name, metric);
      switch (fam.type) {
        case prometheus::MetricType::Counter:
          w.Line("", FormatNumber(metric.counter.value));
          break;
        case prometheus::MetricType::Gauge:
          w.Line("", FormatNumber(metric.gauge.value));
          break;
        case prometheus::MetricType::Histogram: {
          const auto& h = metric.histogram;
          for (const auto& bucket : h.bucket) {
            // Bucket counts arrive cumulative and are not summed here; an infinite bound becomes
            // le="+Inf" through FormatNumber.
            const ClientMetric::Label le{"le", FormatNumber(bucket.upper_bound)};
            w.Line("_bucket", countText(bucket.cumulative_count), &le);
          }
          w.Line("_sum", FormatNumber(h.sample_sum));
          w.Line("_count", countText(h.sample_count));
          break;
        }
        case prometheus::MetricType::Summary: {
          const auto& s = metric.summary;
          for (const auto& q : s.quantile) {
            const ClientMetric::Label quantile{"quantile", FormatNumber(q.quantile)};
            w.Line("", FormatNumber(q.value), &quantile);
          }
          w.Line("_sum", FormatNumber(s.sample_sum));
          w.Line("_count", countText(s.sample_count));
          break;
        }
        default:
          w.Line("", FormatNumber(metric.untyped.value));
          break;
      }
    }
  }
  return out;
}

}  // namespace vantor::metrics
