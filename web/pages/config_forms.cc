/*
 * Turns submitted configuration forms into input structs and stored rows back into form fields.
 * The Check functions read fields through a FormCheck, which gathers the refusals, and return a
 * struct even when something was refused; a caller must ask f.ok() before it stores the result.
 * The FieldsOf overloads go the other way, under the field names that the Check functions read, so
 * one template serves stored and resubmitted values. The rest builds option lists and wording for
 * the same pages.
 */
#include "web/pages/config_forms.h"

#include <charconv>

#include "web/pages/states.h"

namespace web::pages {
namespace {

using Need = FormCheck::Need;

constexpr size_t kLabelBytes = 255;
// The longest DNS name in its written form.
constexpr size_t kHostBytes = 253;
constexpr size_t kAddressBytes = 2000;
constexpr size_t kBodyBytes = 60000;

// A host name or an IPv4 or IPv6 address, as both probes and the SMTP sender take it.
void CheckHost(FormCheck& f, const std::string& field, const std::string& host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) {
      f.Refuse(field, "A host name or an IP address: letters, digits and . - _ : only, no blanks.");
      return;
    }
  }
}

// An address field must hold at least one address with an "@"; the mail control's own
// parser decides the rest when it sends.
void CheckAddresses(FormCheck& f, const std::string& field, const std::string& text) {
  if (!text.empty() && text.find('@') == std::string::npos) {
    f.Refuse(field, "An address such as monitor@example.com.");
  }
}

// Gives the chosen template, or nullopt for none or a refused one. The mail rule comes last and is
// skipped after an earlier refusal, so the field doesn't get a second, misleading message.
std::optional<int32_t> TemplateChoice(FormCheck& f, platform::Connection& conn, bool notify) {
  const std::optional<int32_t> id =
      f.Number("Email_Template_ID", 1, INT32_MAX, Need::kOptional, /*must_be_present=*/false);
  if (f.HasError("Email_Template_ID")) return std::nullopt;
  if (id && !Exists(conn, "tblPortEmailTemplate", "Email_Template_ID", *id)) {
    f.Refuse("Email_Template_ID", "There is no template " + std::to_string(*id) + ".");
    return std::nullopt;
  }
  if (notify && !id) {
    f.Refuse("Email_Template_ID", "A port that sends mail needs a template.");
  }
  return id;
}

}  // namespace

GroupInput CheckGroup(FormCheck& f) {
  return {f.Line("Group_Label", kLabelBytes, Need::kRequired)};
}

DeviceInput CheckDevice(FormCheck& f, platform::Connection& conn) {
  DeviceInput d;
  const std::optional<int32_t> group = f.Number("Group_ID", 1, INT32_MAX);
  if (group && !Exists(conn, "tblGroup", "Group_ID", *group)) {
    f.Refuse("Group_ID", "There is no group " + std::to_string(*group) + ".");
  }
  // 0 stands in for a refused group; f then holds the refusal, so it must not be stored.
  d.group_id = group.value_or(0);
  d.name = f.Line("Device_Name", kHostBytes, Need::kRequired);
  CheckHost(f, "Device_Name", d.name);
  d.alias = f.Line("Device_Alias", kLabelBytes);
  d.refer_by_name = f.Checkbox("MSAgent_Referr_Device");
  return d;
}

// Reads the ports given along with a new device: a tick for ICMP and a list of TCP numbers, where
// "22, 80;443" gives three ports. They share one mail setting and template. Here Port_Type is a
// checkbox, while CheckPort reads it as a word. With neither a tick nor a number the result is
// empty and nothing is refused.
std::vector<PortInput> CheckFirstPorts(FormCheck& f, platform::Connection& conn) {
  const bool icmp = f.Checkbox("Port_Type");
  const std::string list = f.Line("Port_Num", 1000);
  const bool notify = f.Checkbox("Port_Email_Notify");
  const std::optional<int32_t> tmpl = TemplateChoice(f, conn, notify);
  std::vector<PortInput> ports;
  if (icmp) ports.push_back({true, 0, notify, tmpl});
  std::string token;
  for (size_t i = 0; i <= list.size(); ++i) {
    // One step past the end counts as a comma, so the last number is finished like the others: for
    // "80" the third step closes the token.
    const char c = i < list.size() ? list[i] : ',';
    if (c != ',' && c != ' ' && c != ';') {
      token += c;
      continue;
    }
    // Two separators in a row, as in "22, 80", leave an empty token between them.
    if (token.empty()) continue;
    int32_t n = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), n);
    // The end pointer catches trailing characters as in "80x", the error code catches text without
    // digits and numbers too large for int32_t, and the range catches 0 and 70000.
    if (r.ec != std::errc() || r.ptr != token.data() + token.size() || n < kTcpPortMin ||
        n > kTcpPortMax) {
      f.Refuse("Port_Num", "\"" + token +
                               "\" is not a TCP port: give numbers from 1 to 65535, "
                               "separated by commas.");
      return {};
    }
    for (const PortInput& p : ports) {
      // Numbers are compared, not texts, so "80, 080" is a duplicate. The ICMP entry is passed
      // over, as its 0 is no port number.
      if (!p.icmp && p.num == n) {
        f.Refuse("Port_Num", "Port " + token + " is given twice.");
        return {};
      }
    }
    ports.push_back({false, n, notify, tmpl});
    token.clear();
  }
  return ports;
}

PortInput CheckPort(FormCheck& f, platform::Connection& conn) {
  PortInput p;
  const std::string type = f.Line("Port_Type", 8, Need::kRequired);
  if (type != "ICMP" && type != "TCP") f.Refuse("Port_Type", "ICMP or TCP.");
  // Another word, such as "UDP", is refused above and then treated as TCP, so its port number is
  // still checked.
  p.icmp = type == "ICMP";
  if (p.icmp) {
    f.Text("Port_Num", 16, Need::kOptional, /*must_be_present=*/false);  // ignored: 0
  } else {
    p.num = f.Number("Port_Num", kTcpPortMin, kTcpPortMax).value_or(0);
  }
  p.notify = f.Checkbox("Port_Email_Notify");
  p.template_id = TemplateChoice(f, conn, p.notify);
  return p;
}

TemplateInput CheckTemplate(FormCheck& f) {
  TemplateInput t;
  t.from = f.Line("Email_From", kAddressBytes, Need::kRequired);
  CheckAddresses(f, "Email_From", t.from);
  t.address = f.Line("Email_Address", kAddressBytes, Need::kRequired);
  CheckAddresses(f, "Email_Address", t.address);
  t.subject = f.Line("Email_Subject", kLabelBytes * 4, Need::kRequired);
  t.failure = f.Text("Email_Failure", kBodyBytes);
  t.recovery = f.Text("Email_Recovery", kBodyBytes);
  return t;
}

SmtpInput CheckSmtp(FormCheck& f, bool has_security) {
  SmtpInput s;
  s.name = f.Line("SMTPServer_Name", kHostBytes, Need::kRequired);
  CheckHost(f, "SMTPServer_Name", s.name);
  s.timeout_ms = f.Number("SMTPServer_Timeout", kSmtpTimeoutMin, kSmtpTimeoutMax).value_or(0);
  s.port = f.Number("SMTPServer_Port", kSmtpPortMin, kSmtpPortMax).value_or(0);
  s.in_use = f.Checkbox("SMTP_Status");
  // Without has_security the member stays unset, and FieldsOf then leaves the field out
  // altogether.
  if (has_security) s.security = f.Number("SMTPServer_Security", 0, 2).value_or(0);
  return s;
}

view::Data GroupOptions(const std::vector<GroupRow>& groups, const std::string& selected) {
  view::Data list = view::Data::List();
  for (const GroupRow& g : groups) {
    view::Data o;
    o.SetNumber("value", g.id);
    o.Set("label", g.label.empty() ? "(no label, " + std::to_string(g.id) + ")" : g.label);
    // Compared as text, because `selected` may be a submitted value that is no number; then no
    // option is marked.
    o.Set("selected", std::to_string(g.id) == selected);
    list.Push(std::move(o));
  }
  return list;
}

view::Data TemplateOptions(const std::vector<TemplateRow>& templates, const std::string& selected) {
  view::Data list = view::Data::List();
  for (const TemplateRow& t : templates) {
    view::Data o;
    o.SetNumber("value", t.id);
    o.Set("label", TemplateName(t) + " (to " + t.text.address + ")");
    o.Set("selected", std::to_string(t.id) == selected);
    list.Push(std::move(o));
  }
  return list;
}

// The count includes the group itself, hence the 1 taken off: call it once the label is stored.
// Three rows with the label give "2 other groups are"; a single one gives an empty string, meaning
// no warning. Case is ignored.
std::string SameLabelWarning(platform::Connection& conn, const std::string& label) {
  const int64_t others =
      store::QueryCount(conn, "SELECT count(*) FROM tblGroup WHERE lower(Group_Label) = lower(?)",
                        {platform::Variant(label)}) -
      1;
  if (others <= 0) return "";
  return (others == 1 ? std::string("Another group is")
                      : std::to_string(others) + " other groups are") +
         " labelled " + label +
         " too: rename one, so that the overview and the mails tell them apart.";
}

std::string TemplateName(const TemplateRow& t) {
  if (t.text.subject.empty()) return "template " + std::to_string(t.id) + " (no subject)";
  return t.text.subject;
}

const char* SecurityWord(int32_t security) {
  switch (security) {
    case 0:
      return "plain";
    case 1:
      return "STARTTLS";
    case 2:
      return "TLS";
  }
  return "unknown";
}

view::Data SecurityOptions(const std::string& selected) {
  // The index is the stored value, in the same order as in SecurityWord and within the 0 to 2 that
  // CheckSmtp accepts.
  static const char* kModes[] = {"plain SMTP", "STARTTLS required",
                                 "TLS from the start (port 465)"};
  view::Data list = view::Data::List();
  for (int i = 0; i < 3; ++i) {
    view::Data o;
    o.SetNumber("value", i);
    o.Set("label", kModes[i]);
    // An empty selection, as on a form without a stored value, marks plain SMTP.
    o.Set("selected", std::to_string(i) == (selected.empty() ? "0" : selected));
    list.Push(std::move(o));
  }
  return list;
}

// A ticked box is "-1" and an unticked one is empty, here and in the overloads below.
std::map<std::string, std::string> FieldsOf(const DeviceRow& d) {
  return {{"Group_ID", std::to_string(d.group_id)},
          {"Device_Name", d.name},
          {"Device_Alias", d.alias},
          {"MSAgent_Referr_Device", d.refer_by_name ? "-1" : ""}};
}

// An ICMP port shows a blank number whatever the row holds.
std::map<std::string, std::string> FieldsOf(const PortRow& p) {
  return {{"Port_Type", IsIcmpType(p.type) ? "ICMP" : "TCP"},
          {"Port_Num", IsIcmpType(p.type) ? "" : std::to_string(p.num)},
          {"Port_Email_Notify", p.notify ? "-1" : ""},
          {"Email_Template_ID", p.template_id ? std::to_string(*p.template_id) : ""}};
}

std::map<std::string, std::string> FieldsOf(const TemplateInput& t) {
  return {{"Email_From", t.from},
          {"Email_Address", t.address},
          {"Email_Subject", t.subject},
          {"Email_Failure", t.failure},
          {"Email_Recovery", t.recovery}};
}

std::map<std::string, std::string> FieldsOf(const SmtpInput& s) {
  std::map<std::string, std::string> f = {{"SMTPServer_Name", s.name},
                                          {"SMTPServer_Timeout", std::to_string(s.timeout_ms)},
                                          {"SMTPServer_Port", std::to_string(s.port)},
                                          {"SMTP_Status", s.in_use ? "-1" : ""}};
  if (s.security) f["SMTPServer_Security"] = std::to_string(*s.security);
  return f;
}

}  // namespace web::pages
