/*
 * Turns the property descriptions of control kinds into text for operators: one function compares
 * a saved set with the accepted ranges, the other renders Markdown tables. Both walk
 * kind.properties in order, so their output follows that order, and both print a range through
 * RangeText, so a warning and the table word it alike.
 */
#include "host/property_reference.h"

#include <charconv>

namespace host {
namespace {

std::string RangeText(const platform::AcceptedRange& r) {
  return std::to_string(r.minimum) + ".." + std::to_string(r.maximum);
}

// A table cell: a "|" would end it early.
std::string Cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> OutOfRangeWarnings(const ControlKind& kind,
                                            const platform::PropertyBag& saved) {
  std::vector<std::string> warnings;
  for (const PropertyInfo& p : kind.properties) {
    if (!p.saved || !p.range) continue;
    auto it = saved.values().find(p.name);
    if (it == saved.values().end()) continue;
    // Parsed as 64 bits, so 2147483648 is still compared with the range instead of being skipped
    // as an overflow.
    int64_t value = 0;
    const std::string& text = it->second;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) continue;  // refused on reading
    // Both bounds are inclusive: for 0..1, the values 0 and 1 pass and 2 is reported.
    if (value >= p.range->minimum && value <= p.range->maximum) continue;
    std::string line = p.name + "=" + text + " is outside " + RangeText(*p.range);
    if (!p.outside.empty()) line += ": " + p.outside;
    warnings.push_back(std::move(line));
  }
  return warnings;
}

std::string PropertyReference(const std::vector<ControlKind>& kinds) {
  std::string out;
  for (const ControlKind& kind : kinds) {
    if (!out.empty()) out += "\n";
    out += "#### " + kind.title + " (`--" + kind.name + "`)\n\n";
    out +=
        "| Property | Meaning | Unit | Accepted | Initial | A restored value outside the "
        "range |\n";
    out += "|---|---|---|---|---|---|\n";
    for (const PropertyInfo& p : kind.properties) {
      // A range takes precedence; the free text in accepts is shown only for a property without
      // one.
      const std::string accepts = p.range ? RangeText(*p.range) : p.accepts;
      std::string initial = p.initial.empty() ? "empty" : p.initial;
      if (!p.saved) initial += " (not saved)";
      out += "| `" + p.name + "` | " + Cell(p.meaning) + " | " + Cell(p.unit) + " | " +
             Cell(accepts) + " | " + Cell(initial) + " | " + Cell(p.outside) + " |\n";
    }
  }
  return out;
}

}  // namespace host
