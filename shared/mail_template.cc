/*
 * Fills mail templates by chained substitution: each pass for one placeholder runs over the result
 * of the pass before. Text that a value brings in can therefore be matched by a later pass, but
 * not by an earlier one.
 */
#include "shared/mail_template.h"

namespace shared {

std::string ReplaceAll(const std::string& text, const std::string& find, const std::string& with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + find.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string FillPlaceholders(std::string text, const std::string& group, const std::string& device,
                             const std::string& port, const std::string& reason,
                             const std::string& date) {
  text = ReplaceAll(text, "<GROUP>", group);
  text = ReplaceAll(text, "<DEVICE>", device);
  text = ReplaceAll(text, "<PORT>", port);
  text = ReplaceAll(text, "<REASON>", reason);
  return ReplaceAll(text, "<DATE>", date);
}

std::string FillMailPlaceholders(const std::string& text, const MailFacts& facts) {
  std::string out =
      FillPlaceholders(text, facts.group, facts.device, facts.port, facts.reason, facts.date);
  // Runs after the other five, so "<STATE>" inside a group or reason is filled, while "<GROUP>"
  // inside the state stays as text.
  out = ReplaceAll(out, "<STATE>", facts.state);
  return ReplaceAll(out, "<ISODATE>", facts.iso_date);
}

}  // namespace shared
