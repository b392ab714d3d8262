// A writer of the Prometheus text exposition format, version 0.0.4: metric families, each
// with its "# HELP" and "# TYPE" line followed by its samples, one per line, as
//
//   name{label="value",...} 1.5
//
// Label values may hold any text: a backslash, a double quote and a line feed are escaped
// (\\, \", \n), as the format requires; bytes that are not UTF-8 become U+FFFD, because a
// scraper refuses the whole exposition for one invalid label. Values are written as the
// shortest decimal that reads back as the same double, whole numbers without a fraction or
// an exponent (timestamps stay readable), and NaN, +Inf, -Inf as the format spells them.
//
// The text is built in memory and taken whole, so a request answers with a complete
// exposition or with an error, never with part of one.
//
// Thread safety: a value; one thread at a time.
#ifndef WEB_METRICS_EXPOSITION_H_
#define WEB_METRICS_EXPOSITION_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace web::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kGauge, kCounter };

// The labels of a sample, kept in their text form ("{group=\"Lab\",port=\"80\"}") so that
// the labels of a port, written once, serve each of its samples.
class Labels {
 public:
  // REQUIRES: `name` is a label name ([a-zA-Z_][a-zA-Z0-9_]*) not used before in this set.
  Labels& Add(std::string_view name, std::string_view value);
  Labels& Add(std::string_view name, int64_t value);
  // "" for no labels.
  std::string Text() const { return text_.empty() ? std::string() : text_ + "}"; }

 private:
  std::string text_;  // "{a=\"1\",b=\"2\"" without the closing brace
};

class Exposition {
 public:
  // Begins the family `name`; the samples written next belong to it. REQUIRES: `name` is a
  // metric name ([a-zA-Z_:][a-zA-Z0-9_:]*), each family begun once; a counter's name ends
  // in "_total".
  void Family(std::string_view name, std::string_view help, MetricType type);
  // A sample of the current family with `labels` (Labels::Text()).
  void Sample(std::string_view labels, double value);
  void Sample(std::string_view labels, int64_t value);

  size_t size() const { return text_.size(); }
  // Makes room for `bytes` more, so that a large exposition is not copied as it grows.
  void Reserve(size_t bytes) { text_.reserve(text_.size() + bytes); }
  // The whole exposition; the writer is empty afterwards.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  std::string name_;
};

// `value` as a sample value: "3", "0.0755", "1e-07", "NaN", "+Inf".
void AppendValue(std::string* out, double value);
// `value` inside a label's quotes: escaped, and U+FFFD for what is not UTF-8.
void AppendLabelValue(std::string* out, std::string_view value);

}  // namespace web::metrics

#endif  // WEB_METRICS_EXPOSITION_H_
