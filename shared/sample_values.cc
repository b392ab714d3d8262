/*
 * Turns a list of numbers into one line of blank-separated text and back, keeping the order it is
 * given without sorting or checking it.
 */
#include "shared/sample_values.h"

#include <cstdlib>
#include <sstream>

namespace shared {

std::string FormatSampleValues(const std::vector<int32_t>& sorted) {
  std::string text;
  for (int32_t v : sorted) {
    if (!text.empty()) text += ' ';
    text += std::to_string(v);
  }
  return text;
}

std::vector<int32_t> ParseSampleValues(const std::string& text) {
  std::vector<int32_t> values;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 10);
    // The whole word must parse: "12ms" stops at the m and is dropped.
    if (end != word.c_str() && *end == '\0' && v >= 0 && v <= 0x7fffffff) {
      values.push_back(static_cast<int32_t>(v));
    }
  }
  return values;
}

}  // namespace shared
