/*
 * Appends metric families and samples to a growing string. Family writes the two header lines and
 * remembers the name, which each later Sample puts before its labels, so Family has to come first.
 * Labels builds its text through AppendLabelValue, and double samples go through AppendValue.
 */
#include "web/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "web/http/url.h"

namespace web::metrics {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// HELP texts escape a backslash and a line feed only.
void AppendHelp(std::string* out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

void AppendValue(std::string* out, double value) {
  // NaN and the infinities are dealt with before std::to_chars, which would spell them "nan" and
  // "inf".
  if (std::isnan(value)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  // Whole numbers up to 2^53 are exact as integers: 1767600000 rather than 1.7676e+09.
  if (value == std::floor(value) && std::fabs(value) <= 9007199254740992.0) {
    // The bound of 2^53 also keeps this cast within int64_t. A negative zero comes out as "0".
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    out->append(buf, r.ptr);
    return;
  }
  // Without a format argument std::to_chars picks the shortest text that reads back exactly, so
  // 1e-7 becomes "1e-07".
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

void AppendLabelValue(std::string* out, std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '"') {
      out->append("\\\"");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out->push_back(c);
    } else if (const size_t n = http::Utf8SequenceLength(value, i); n > 0) {
      out->append(value.substr(i, n));
      // Steps over the whole sequence; the continue keeps the increment below from skipping one
      // byte more.
      i += n;
      continue;
    } else {
      // Only one byte is consumed, so each bad byte gets its own U+FFFD: a lone E2 82 becomes two.
      out->append(kReplacement);
    }
    ++i;
  }
}

Labels& Labels::Add(std::string_view name, std::string_view value) {
  // Empty text means this is the first label, which opens the brace; Text() closes it on a copy,
  // so more labels can follow.
  text_.push_back(text_.empty() ? '{' : ',');
  text_.append(name);
  text_.append("=\"");
  AppendLabelValue(&text_, value);
  text_.push_back('"');
  return *this;
}

Labels& Labels::Add(std::string_view name, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return Add(name, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Exposition::Family(std::string_view name, std::string_view help, MetricType type) {
  name_.assign(name);
  text_.append("# HELP ").append(name).push_back(' ');
  AppendHelp(&text_, help);
  text_.append("\n# TYPE ").append(name);
  text_.append(type == MetricType::kCounter ? " counter\n" : " gauge\n");
}

void Exposition::Sample(std::string_view labels, double value) {
  text_.append(name_).append(labels).push_back(' ');
  AppendValue(&text_, value);
  text_.push_back('\n');
}

// Writes the integer directly, because a count above 2^53 could lose digits as a double.
void Exposition::Sample(std::string_view labels, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  text_.append(name_).append(labels).push_back(' ');
  text_.append(buf, r.ptr).push_back('\n');
}

}  // namespace web::metrics
