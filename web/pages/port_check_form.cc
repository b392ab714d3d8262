/*
 * Carries a port's application check between the port forms, its tblPortCheck row and the pages
 * that show what the last check found. On submission CheckPortCheckFields turns the form into a
 * PortCheckInput and records refusals in the caller's FormCheck; SavePortCheck then updates,
 * inserts or deletes the row. For display, ReadPortCheckRow supplies the row that
 * PortCheckFieldsOf turns back into form fields, while ReadPortCheckFacts supplies the results
 * that PortCheckDetails turns into view data. The table may not exist: the readers then return
 * nothing, and SavePortCheck creates it only when there is a row to store.
 */
#include "web/pages/port_check_form.h"

#include <cctype>

#include "platform/base/utc_date.h"
#include "web/store/database.h"
#include "web/view/format.h"

namespace web::pages {

namespace {

using platform::Variant;

constexpr int32_t kCertDaysMax = 3650;

bool TableThere(platform::Connection& conn) { return conn.HasColumn("tblPortCheck", "Port_ID"); }

// "its Check_Target (x) is not ..." names the column its reason is about.
std::string ColumnOf(const std::string& reason) {
  // In "its Check_Target (x) is not ..." the name starts at offset 4 and ends at the space at 16,
  // which gives "Check_Target". A reason that names no column is shown at the kind.
  const size_t at = reason.find("Check_");
  if (at == std::string::npos) return "Check_Kind";
  const size_t end = reason.find(' ', at);
  // When no space follows the name, end is npos and the count exceeds the text; substr then stops
  // at the end of the reason.
  return reason.substr(at, end - at);
}

std::string Sentence(std::string reason) {
  // toupper is undefined for a negative char, which a non-ASCII byte can be, hence the cast to
  // unsigned char.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  return reason + ".";
}

// Fills *out row by row, so an exception midway leaves the rows read so far in it;
// ReadPortCheckFacts clears them.
void ReadFactsInto(platform::Connection& conn, std::map<int32_t, PortCheckFacts>* out) {
  std::map<int32_t, PortCheckFacts>& facts = *out;
  platform::Recordset rs;
  rs.Open(
      "SELECT Port_ID, Check_Kind, Check_Target, Check_Record, Check_Last_Code, "
      "Check_Last_Answer, Check_Cert_Subject, Check_Cert_Issuer, Check_Cert_Not_After "
      "FROM tblPortCheck",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    const Variant id = rs.Field(int32_t{0});
    if (id.IsNull() || !id.IsNumeric()) continue;
    PortCheckFacts f;
    f.kind = rs.Field(int32_t{1}).ToTextOrEmpty();
    for (char& c : f.kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    f.target = rs.Field(int32_t{2}).ToTextOrEmpty();
    if (f.kind == "DNS") {
      const std::string record = rs.Field(int32_t{3}).ToTextOrEmpty();
      // A DNS check with the record MX reads "DNS MX", one without a record "DNS A".
      f.kind += " " + (record.empty() ? std::string("A") : record);
    }
    const Variant code = rs.Field(int32_t{4});
    // A null or non-numeric code leaves the optional unset, which keeps "no status yet" apart from
    // a status of 0.
    if (!code.IsNull() && code.IsNumeric()) f.http_status = code.ToLong();
    const Variant answer = rs.Field(int32_t{5});
    if (!answer.IsNull()) f.answer = answer.ToText();
    f.cert_subject = rs.Field(int32_t{6}).ToTextOrEmpty();
    f.cert_issuer = rs.Field(int32_t{7}).ToTextOrEmpty();
    const Variant end = rs.Field(int32_t{8});
    // Goes through a double, which holds seconds since 1970 exactly well past the 32-bit limit
    // reached in 2038.
    if (!end.IsNull() && end.IsNumeric()) f.cert_not_after = static_cast<int64_t>(end.ToDouble());
    facts[id.ToLong()] = std::move(f);
  }
}

}  // namespace

PortCheckInput CheckPortCheckFields(FormCheck& f, const http::Params& form, bool icmp) {
  PortCheckInput in;
  // A form of the page always has the kind's field; one without it changes nothing.
  if (form.Find("Check_Kind") == nullptr) return in;
  // Set before the fields are checked, so a refused form also comes back as given without a row,
  // which SavePortCheck would carry out as a deletion. The caller has to look at the errors in f
  // before it saves.
  in.given = true;
  shared::PortCheckRow row;
  row.kind = f.Line("Check_Kind", 8);
  row.target = f.Line("Check_Target", 2000, FormCheck::Need::kOptional, false);
  row.expect = f.Line("Check_Expect", 500, FormCheck::Need::kOptional, false);
  row.keyword = f.Line("Check_Keyword", 500, FormCheck::Need::kOptional, false);
  row.record = f.Line("Check_Record", 8, FormCheck::Need::kOptional, false);
  const std::optional<int32_t> days =
      f.Number("Check_Cert_Days", 0, kCertDaysMax, FormCheck::Need::kOptional, false);
  // A field that was already refused keeps its own message; the row is parsed only when each field
  // passed by itself.
  for (const char* name : {"Check_Kind", "Check_Target", "Check_Expect", "Check_Keyword",
                           "Check_Record", "Check_Cert_Days"}) {
    if (f.HasError(name)) return in;
  }
  // An empty kind is the choice of no application check: the other fields are dropped and row
  // stays nullopt. This comes before the ICMP test, so an ICMP port without a kind is accepted.
  if (row.kind.empty() || !f.malformed().empty()) return in;
  // The same default of 14 days is used by PortCheckFieldsOf and SavePortCheck; change them
  // together.
  row.cert_days = days.value_or(14);
  if (icmp) {
    f.Refuse("Check_Kind", "An ICMP echo has no application check: choose a TCP port.");
    return in;
  }
  std::string reason;
  if (!shared::ParsePortCheck(row, &reason)) {
    // Puts the parser's reason beside the field it names, as a sentence with a capital and a full
    // stop.
    f.Refuse(ColumnOf(reason), Sentence(reason));
    return in;
  }
  in.row = row;
  return in;
}

std::map<std::string, std::string> PortCheckFieldsOf(
    const std::optional<shared::PortCheckRow>& row) {
  if (!row) {
    return {{"Check_Kind", ""},    {"Check_Target", ""}, {"Check_Expect", ""},
            {"Check_Keyword", ""}, {"Check_Record", ""}, {"Check_Cert_Days", "14"}};
  }
  std::string kind = row->kind;
  // CheckKindOptions compares exactly, so a kind stored as "http" has to become "HTTP" to be
  // selected in the form.
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {{"Check_Kind", kind},
          {"Check_Target", row->target},
          {"Check_Expect", row->expect},
          {"Check_Keyword", row->keyword},
          {"Check_Record", row->record},
          {"Check_Cert_Days", std::to_string(row->cert_days.value_or(14))}};
}

view::Data CheckKindOptions(const std::string& selected) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"", "no: a TCP connection attempt"},
      {"HTTP", "HTTP(S): a page and its status code"},
      {"TLS", "TLS: the certificate"},
      {"DNS", "DNS: an answer of the server"}};
  view::Data list = view::Data::List();
  for (const auto& [value, label] : kKinds) {
    view::Data o;
    o.Set("value", value);
    o.Set("label", label);
    // Compares the text, not the pointers, since selected is a std::string. A kind outside the
    // table selects no entry.
    o.Set("selected", selected == value);
    list.Push(std::move(o));
  }
  return list;
}

std::optional<shared::PortCheckRow> ReadPortCheckRow(platform::Connection& conn, int32_t port_id) {
  if (!TableThere(conn)) return std::nullopt;
  platform::Recordset rs;
  rs.Open(
      "SELECT Check_Kind, Check_Target, Check_Expect, Check_Keyword, Check_Record, "
      "Check_Cert_Days FROM tblPortCheck WHERE Port_ID = ?",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(port_id)});
  if (rs.Eof()) return std::nullopt;
  shared::PortCheckRow row;
  row.kind = rs.Field(int32_t{0}).ToTextOrEmpty();
  row.target = rs.Field(int32_t{1}).ToTextOrEmpty();
  row.expect = rs.Field(int32_t{2}).ToTextOrEmpty();
  row.keyword = rs.Field(int32_t{3}).ToTextOrEmpty();
  row.record = rs.Field(int32_t{4}).ToTextOrEmpty();
  const Variant days = rs.Field(int32_t{5});
  // A null or non-numeric value is not taken over here; PortCheckFieldsOf shows 14 when the row
  // has no number of days.
  if (!days.IsNull() && days.IsNumeric()) row.cert_days = days.ToLong();
  return row;
}

void SavePortCheck(platform::Connection& conn, int32_t port_id, const PortCheckInput& in) {
  if (!in.given) return;
  if (!TableThere(conn)) {
    // Without the table there is nothing to delete, so choosing no check does not create it.
    if (!in.row) return;
    shared::EnsurePortCheckTable(conn);
  }
  if (!in.row) {
    conn.Execute("DELETE FROM tblPortCheck WHERE Port_ID = ?", {Variant(port_id)});
    return;
  }
  const shared::PortCheckRow& r = *in.row;
  // Port_ID is last because the same list serves both statements: it is the WHERE value of the
  // UPDATE and the last column of the INSERT. Keep the column order of the two alike.
  const std::vector<Variant> values = {Variant(r.kind),   Variant(r.target),
                                       Variant(r.expect), Variant(r.keyword),
                                       Variant(r.record), Variant(r.cert_days.value_or(14)),
                                       Variant(port_id)};
  int32_t changed = 0;
  conn.Execute(
      "UPDATE tblPortCheck SET Check_Kind = ?, Check_Target = ?, Check_Expect = ?, "
      "Check_Keyword = ?, Check_Record = ?, Check_Cert_Days = ? WHERE Port_ID = ?",
      values, &changed);
  // The UPDATE comes first so that an existing row keeps the columns not named in it, such as
  // Check_Last_Code. Only when it matched no row does the INSERT follow.
  if (changed > 0) return;
  conn.Execute(
      "INSERT INTO tblPortCheck (Check_Kind, Check_Target, Check_Expect, Check_Keyword, "
      "Check_Record, Check_Cert_Days, Port_ID) VALUES (?, ?, ?, ?, ?, ?, ?)",
      values);
}

std::map<int32_t, PortCheckFacts> ReadPortCheckFacts(platform::Connection& conn) {
  std::map<int32_t, PortCheckFacts> facts;
  if (!TableThere(conn)) return facts;
  // The status of every other port does not depend on this table: one that cannot be read
  // (a role not granted it) leaves the checks' facts out, never the whole page.
  try {
    ReadFactsInto(conn, &facts);
  } catch (const platform::RunTimeError&) {
    conn.Errors().Clear();
    // Drops the rows read before the failure, so the result is either complete or empty.
    facts.clear();
  }
  return facts;
}

view::Data PortCheckDetails(platform::Connection& conn, const std::vector<int32_t>& port_ids,
                            const std::map<int32_t, std::string>& labels, int64_t now) {
  view::Data list = view::Data::List();
  if (port_ids.empty()) return list;
  const std::map<int32_t, PortCheckFacts> facts = ReadPortCheckFacts(conn);
  for (int32_t id : port_ids) {
    const auto it = facts.find(id);
    // A port without a row gets no entry, so the list can be shorter than port_ids; its order is
    // that of port_ids.
    if (it == facts.end()) continue;
    const PortCheckFacts& f = it->second;
    view::Data d;
    const auto label = labels.find(id);
    d.Set("label", label != labels.end() ? label->second : std::to_string(id));
    d.Set("kind", f.kind);
    d.Set("target", f.target);
    std::string last = "–";
    if (f.http_status) last = "status " + std::to_string(*f.http_status);
    // Assigned last, so a non-empty answer wins over the status code; the dash remains when there
    // is neither.
    if (f.answer && !f.answer->empty()) last = *f.answer;
    d.Set("last", last);
    d.Set("has_cert", f.cert_not_after.has_value());
    if (f.cert_not_after) {
      const int64_t not_after = *f.cert_not_after;
      d.Set("subject", f.cert_subject);
      d.Set("issuer", f.cert_issuer);
      d.Set("not_after", platform::UtcDate(not_after));
      const int64_t days = platform::DaysBetween(now, not_after);
      // Expiry is decided on the seconds, not on the day count: a certificate whose end equals now
      // is already expired.
      d.Set("days_left", not_after <= now ? std::string("expired")
                                          : view::Plural(days, "day left", "days left"));
      d.Set("short", not_after <= now || days < 14);
    }
    list.Push(std::move(d));
  }
  return list;
}

}  // namespace web::pages
