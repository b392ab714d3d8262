/*
 * Turns CSV text into a Config in two passes: the first cuts the text into lines of fields and
 * remembers where each began, the second checks every line and builds groups, devices and ports
 * from it. Too large a text or an unclosed quote stops the work before the second pass, while
 * faults of single lines are gathered so that one reading reports them together. The positions
 * travel with the entries under form field names, which lets a later refusal point into the text.
 */
#include "web/config_io/bulk_csv.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace web::config_io {
namespace {

// The message for a wrong field count writes the 4 and the names out itself, so it has to change
// together with these two.
constexpr size_t kFields = 4;
constexpr const char* kHeading = "group,device,alias,ports";

struct Field {
  std::string text;
  // Where the field begins in its line, counted from 1 in bytes; blanks trimmed from the text do
  // not move it.
  int column = 1;
};

struct Line {
  // The line on which the record starts. A quoted line break does not change it, so later fields
  // of the record are reported at this line too.
  int number = 0;
  std::vector<Field> fields;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Splits `text` into lines of fields, with quotes as RFC 4180 has them (a quoted field may
// hold commas, line breaks and doubled quotes).
std::vector<Line> Split(const std::string& text, std::vector<InputError>* errors) {
  std::vector<Line> lines;
  Line line{1, {}};
  Field field;
  int number = 1, column = 1;
  // was_quoted outlives the closing quote: it keeps blanks inside quotes from being trimmed and a
  // second quoted part from opening. any marks a line with content, so that a lone "" is not taken
  // for a blank line.
  bool quoted = false, was_quoted = false, any = false;
  auto end_field = [&] {
    if (!was_quoted) field.text = Trim(field.text);
    line.fields.push_back(std::move(field));
    field = Field{"", column};
    was_quoted = false;
  };
  // One step past the end supplies a line break, which closes a last line that has none; after a
  // final line break it only makes a blank line, which is dropped.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\n';
    if (quoted) {
      // Looked at before the closing quote, since both begin with the same character: ""front""
      // inside quotes gives "front".
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.text += '"';
        ++i;
        column += 2;
        continue;
      }
      if (c == '"') {
        quoted = false;
      } else {
        field.text += c;
      }
      if (c == '\n') {
        ++number;
        column = 1;
      } else {
        ++column;
      }
      if (i == text.size())
        errors->push_back({{line.number, field.column}, "a quote is not closed"});
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      end_field();
      const bool blank = line.fields.size() == 1 && line.fields[0].text.empty() && !any;
      if (!blank) lines.push_back(std::move(line));
      line = Line{++number, {}};
      column = 1;
      field = Field{"", 1};
      any = false;
      continue;
    }
    if (c == ',') {
      // Counted before end_field, which stamps the next field with column: in Core,gw1 the comma
      // is at 5 and gw1 starts at 6.
      ++column;
      end_field();
      continue;
    }
    if (c == '"' && Trim(field.text).empty() && !was_quoted) {
      field.text.clear();
      quoted = was_quoted = any = true;
      ++column;
      continue;
    }
    field.text += c;
    ++column;
    if (c != ' ' && c != '\t') any = true;
  }
  return lines;
}

// "icmp;22;443" as ports, each at its column.
std::vector<PortEntry> Ports(const Field& f, int line, std::vector<InputError>* errors) {
  std::vector<PortEntry> ports;
  size_t start = 0;
  // Runs once for an empty text, and ends because start moves past the separator before any
  // continue; empty pieces, as in 22;;80, are passed over.
  while (start <= f.text.size()) {
    size_t end = f.text.find(';', start);
    if (end == std::string::npos) end = f.text.size();
    const std::string raw = f.text.substr(start, end - start);
    const std::string token = Trim(raw);
    const size_t lead = raw.find_first_not_of(" \t");
    const Mark at{line,
                  f.column + static_cast<int>(start + (lead == std::string::npos ? 0 : lead))};
    start = end + 1;
    if (token.empty()) continue;
    PortEntry p;
    p.settings_kept = true;
    p.at.item = at;
    p.at.fields["Port_Num"] = at;
    p.at.fields["Port_Type"] = at;
    if (Lower(token) == "icmp") {
      p.icmp = true;
    } else {
      int32_t n = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), n);
      // Digits too large for int32_t are still a number, so 99999999999 becomes 65536, one past
      // the highest port, and goes on as an entry instead of being called no port at all.
      if (r.ec == std::errc::result_out_of_range) n = 65536;
      if ((r.ec != std::errc() && r.ec != std::errc::result_out_of_range) ||
          r.ptr != token.data() + token.size()) {
        errors->push_back({at, "\"" + token + "\" is not a port: icmp or a TCP port number"});
        continue;
      }
      p.num = n;
    }
    const bool twice = std::any_of(ports.begin(), ports.end(),
                                   [&](const PortEntry& o) { return PortName(o) == PortName(p); });
    if (twice) {
      errors->push_back({at, "the port " + PortName(p) + " is given twice"});
      continue;
    }
    ports.push_back(std::move(p));
  }
  return ports;
}

}  // namespace

Config ReadBulkCsv(const std::string& text, std::vector<InputError>* errors) {
  errors->clear();
  Config c;
  if (text.size() > kMaxCsvBytes) {
    errors->push_back(
        {{}, "the text is larger than " + std::to_string(kMaxCsvBytes >> 20) + " MiB"});
    return c;
  }
  std::vector<Line> lines = Split(text, errors);
  if (!errors->empty()) return c;
  // Holds indexes, since c.groups may move its entries as it grows; they are valid only until
  // Normalize reorders the groups.
  std::map<std::string, size_t> group_at;
  std::map<std::pair<std::string, std::string>, int> device_line;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (i == 0 && l.fields.size() == kFields) {
      std::string joined;
      for (const Field& f : l.fields) joined += (joined.empty() ? "" : ",") + Lower(f.text);
      if (joined == kHeading) continue;
    }
    if (l.fields.size() != kFields) {
      const Mark at{l.number, l.fields.size() < kFields ? 1 : l.fields[kFields].column};
      errors->push_back({at, std::to_string(l.fields.size()) +
                                 (l.fields.size() == 1 ? " field" : " fields") +
                                 " where 4 are taken: group,device,alias,ports"});
      continue;
    }
    const Field& group = l.fields[0];
    const Field& device = l.fields[1];
    if (group.text.empty()) {
      errors->push_back({{l.number, group.column}, "the group is empty"});
      continue;
    }
    if (device.text.empty()) {
      errors->push_back({{l.number, device.column}, "the device is empty"});
      continue;
    }
    // emplace leaves an earlier entry alone, so first->second is the line of the first mention.
    // Names that differ in case are different devices.
    const auto [first, fresh] = device_line.emplace(std::pair(group.text, device.text), l.number);
    if (!fresh) {
      errors->push_back({{l.number, device.column},
                         "the device \"" + device.text + "\" of group \"" + group.text +
                             "\" is given twice (first at line " + std::to_string(first->second) +
                             ")"});
      continue;
    }
    auto [g, added] = group_at.emplace(group.text, c.groups.size());
    if (added) {
      GroupEntry entry;
      entry.label = group.text;
      entry.at.item = {l.number, group.column};
      entry.at.fields["Group_Label"] = entry.at.item;
      c.groups.push_back(std::move(entry));
    }
    DeviceEntry d;
    d.name = device.text;
    d.alias = l.fields[2].text;
    // Tells the import to leave an existing device's other settings, its parents and its unlisted
    // ports alone.
    d.settings_kept = true;
    d.at.item = {l.number, device.column};
    d.at.fields["Device_Name"] = d.at.item;
    d.at.fields["Device_Alias"] = {l.number, l.fields[2].column};
    d.ports = Ports(l.fields[3], l.number, errors);
    c.groups[g->second].devices.push_back(std::move(d));
  }
  Normalize(c);
  return c;
}

}  // namespace web::config_io
