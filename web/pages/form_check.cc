/*
 * Reads submitted fields one at a time and keeps the outcome in three places: the text as typed, a
 * reason for each refused field, and one sentence when the request itself is malformed. Text, Line
 * and Number fetch their value through One, which records the typed text before any check runs, so
 * a refused form can be drawn again from Fields. The results cover just the fields read so far, so
 * handlers read every field first and ask for malformed(), ok() or Fields() afterwards. The
 * parameters are held by reference and must outlive the check.
 */
#include "web/pages/form_check.h"

#include <charconv>

namespace web::pages {
namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Strips spaces and tabs but not line ends, so a number followed by a line break is still refused
// by Number.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The labels the forms give their fields.
struct Label {
  const char* name;
  const char* label;
};
constexpr Label kLabels[] = {
    {"Group_Label", "Label"},
    {"Group_ID", "Group"},
    {"Device_Name", "Host name or address"},
    {"Device_Alias", "Display name"},
    {"Parent_Device_ID", "Parent device"},
    {"Port_Num", "TCP ports"},
    {"Port_Type", "Check by ICMP echo"},
    {"Email_Template_ID", "Mail template"},
    {"Email_From", "From"},
    {"Email_Address", "To"},
    {"Email_Subject", "Subject"},
    {"Email_Failure", "Text of a failure mail"},
    {"Email_Recovery", "Text of a recovery mail"},
    {"SMTPServer_Name", "Server name"},
    {"SMTPServer_Port", "Port"},
    {"SMTPServer_Timeout", "Time-out"},
    {"SMTPServer_Security", "Security"},
    {"SMTP_Status", "In use"},
    {"Hook_Label", "Label"},
    {"Hook_URL", "Address (URL)"},
    {"Hook_Kind", "Kind"},
    {"Hook_Template", "Message template"},
    {"Hook_Timeout", "Time-out"},
    {"Hook_Secret", "Signing secret"},
    {"Maint_Label", "Label"},
    {"Maint_Start", "Start"},
    {"Maint_Minutes", "Length in minutes"},
    {"Maint_Repeat", "Repeat"},
    {"Maint_TZ", "Time zone"},
    {"Ack_Text", "Text"},
    {"Ack_Until", "Until"},
    {"Page_Slug", "Address"},
    {"Page_Title", "Title"},
    {"Page_Note", "Note"},
    {"Check_Kind", "Check beyond the connection"},
    {"Check_Target", "Target"},
    {"Check_Expect", "Expected"},
    {"Check_Keyword", "Keyword"},
    {"Check_Record", "Record type"},
    {"Check_Cert_Days", "Certificate days"},
};

}  // namespace

std::string FieldLabel(const std::string& name) {
  for (const Label& l : kLabels) {
    if (name == l.name) return l.label;
  }
  // Without an entry in the table the name itself is used: Hook_Queue_ID becomes "Hook Queue ID".
  std::string spaced = name;
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  return spaced;
}

std::vector<Refusal> FormCheck::Refusals(const std::string& id_prefix) const {
  std::vector<Refusal> out;
  // With the prefix "hook", a refused Hook_URL gets the id "hook-Hook_URL" and the label "Address
  // (URL)".
  for (const auto& [name, reason] : errors_) {
    out.push_back({id_prefix + "-" + name, FieldLabel(name), reason});
  }
  return out;
}

void ShowRefused(PageContext& ctx, const FormCheck& f, const std::string& id_prefix) {
  // This copies the refusals as they stand now, so it belongs after the last Refuse.
  ctx.refused = f.Refusals(id_prefix);
}

const std::string* FormCheck::One(const std::string& name, bool must_be_present) {
  const int n = fields_.Count(name);
  // The first fault found is kept; later ones do not overwrite it.
  if (n > 1 && malformed_.empty()) malformed_ = "the field " + name + " is given more than once";
  if (n == 0 && must_be_present && malformed_.empty())
    malformed_ = "the field " + name + " is missing";
  const std::string* v = fields_.Find(name);
  values_[name] = v != nullptr ? *v : "";
  // A repeated field gives nullptr just as a missing one does, so no caller works with one of
  // several values.
  return n == 1 ? v : nullptr;
}

std::string FormCheck::Text(const std::string& name, size_t max_bytes, Need need,
                            bool must_be_present) {
  const std::string* v = One(name, must_be_present);
  // No reason is recorded here: a missing or repeated field shows up in malformed(), not in
  // errors().
  if (v == nullptr) return "";
  if (v->size() > max_bytes) {
    Refuse(name, "At most " + std::to_string(max_bytes) + " characters.");
    return "";
  }
  if (need == Need::kRequired && Blank(*v)) {
    Refuse(name, "Required.");
    return "";
  }
  return *v;
}

std::string FormCheck::Line(const std::string& name, size_t max_bytes, Need need,
                            bool must_be_present) {
  const std::string text = Text(name, max_bytes, need, must_be_present);
  // The test runs before trimming, so a tab at either end is refused too. The cast matters where
  // char is signed: UTF-8 bytes from 0x80 up would be negative there and count as control
  // characters.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      Refuse(name, "One line only: no line breaks or tabs.");
      return "";
    }
  }
  return Trim(text);
}

std::optional<int32_t> FormCheck::Number(const std::string& name, int32_t min, int32_t max,
                                         Need need, bool must_be_present) {
  const std::string* v = One(name, must_be_present);
  if (v == nullptr) return std::nullopt;
  const std::string t = Trim(*v);
  const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max);
  if (t.empty()) {
    if (need == Need::kRequired) Refuse(name, "Required: a whole number " + range + ".");
    return std::nullopt;
  }
  // Parsing into 64 bits lets 3000000000 arrive intact and fail the range test below, instead of
  // overflowing int32_t. Only numbers too long even for 64 bits end as result_out_of_range.
  int64_t n = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec == std::errc::result_out_of_range) {
    Refuse(name, "Must be " + range + ".");
    return std::nullopt;
  }
  // from_chars stops at the first character it cannot use: "80x" gives 80 with r.ptr at the x, so
  // the end is compared as well.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    Refuse(name, "Not a whole number: give one " + range + ".");
    return std::nullopt;
  }
  if (n < min || n > max) {
    Refuse(name, "Must be " + range + ".");
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

// Absence is not a fault, because browsers send nothing for an unchecked box. Whatever value was
// sent, "on" is stored, which FieldsFrom shows as checked.
bool FormCheck::Checkbox(const std::string& name) {
  const int n = fields_.Count(name);
  if (n > 1 && malformed_.empty()) malformed_ = "the field " + name + " is given more than once";
  values_[name] = n > 0 ? "on" : "";
  return n > 0;
}

void FormCheck::Refuse(const std::string& name, const std::string& reason) {
  // emplace keeps the first reason, so a second refusal of the same field changes nothing.
  errors_.emplace(name, reason);
  // A field refused before it was read still needs its typed text for the redrawn form.
  if (values_.find(name) == values_.end()) {
    const std::string* v = fields_.Find(name);
    values_[name] = v != nullptr ? *v : "";
  }
}

view::Data FormCheck::Fields() const {
  view::Data f = FieldsFrom(values_);
  // Refused fields are set a second time, now with their reason; the others keep what FieldsFrom
  // gave them.
  for (const auto& [name, reason] : errors_) {
    view::Data field;
    const auto v = values_.find(name);
    field.Set("value", v != values_.end() ? v->second : std::string());
    field.Set("checked", v != values_.end() && !v->second.empty());
    field.Set("error", reason);
    field.Set("invalid", true);
    f.Set(name, std::move(field));
  }
  f.Set("has_errors", !errors_.empty());
  return f;
}

view::Data FieldsFrom(const std::map<std::string, std::string>& values) {
  view::Data f;
  for (const auto& [name, value] : values) {
    view::Data field;
    field.Set("value", value);
    // A stored "0" means off just as an empty value does; "1" or "on" ticks the box.
    field.Set("checked", !value.empty() && value != "0");
    f.Set(name, std::move(field));
  }
  return f;
}

std::string FieldValue(const view::Data& fields, const std::string& name) {
  const view::Data* f = fields.Find(name);
  const view::Data* v = f != nullptr ? f->Find("value") : nullptr;
  return v != nullptr ? v->text() : std::string();
}

// The page promises that nothing was changed, so handlers must return it before their first write.
http::Response MalformedForm(const PageContext& ctx, const FormCheck& f) {
  return ErrorPage(ctx, 400, "Bad request",
                   "The form cannot be read: " + f.malformed() + ". Nothing was changed.");
}

}  // namespace web::pages
