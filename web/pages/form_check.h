// Checking a submitted form field by field, with the ranges the controls use, keeping what
// was typed so that a refused form is shown again as it was, with the reason beside each
// refused field.
//
// Two kinds of fault: a field refused for its value (too long, not a number, outside its
// range, required and empty) is the user's, and the form is shown again (422); a field that
// is missing or given twice cannot come from the page's own form, so the request is
// refused as malformed (400).
//
// Thread safety: a value of one request.
#ifndef WEB_PAGES_FORM_CHECK_H_
#define WEB_PAGES_FORM_CHECK_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/http/request.h"
#include "web/http/response.h"
#include "web/pages/page.h"
#include "web/view/data.h"

namespace web::pages {

class FormCheck {
 public:
  explicit FormCheck(const http::Params& fields) : fields_(fields) {}
  const http::Params& fields() const { return fields_; }

  enum class Need { kRequired, kOptional };

  // The field's text, at most `max_bytes` bytes; when kRequired, not blank. With
  // must_be_present false a missing field is not malformed (a filter left out of a query).
  std::string Text(const std::string& name, size_t max_bytes, Need need = Need::kOptional,
                   bool must_be_present = true);
  // A whole number from min to max. An empty optional field gives nullopt.
  std::optional<int32_t> Number(const std::string& name, int32_t min, int32_t max,
                                Need need = Need::kRequired, bool must_be_present = true);
  // A checkbox: checked when the field is there (with any value), unchecked when absent.
  bool Checkbox(const std::string& name);
  // One line of text without line breaks or control characters (a header of a mail, a host
  // name); the same rules as Text otherwise.
  std::string Line(const std::string& name, size_t max_bytes, Need need = Need::kOptional,
                   bool must_be_present = true);

  // Refuses a field for a reason found by the caller (a name already in use).
  void Refuse(const std::string& name, const std::string& reason);

  bool ok() const { return errors_.empty() && malformed_.empty(); }
  // Why the request cannot be from the page's form; empty when it can.
  const std::string& malformed() const { return malformed_; }
  bool HasError(const std::string& name) const { return errors_.count(name) > 0; }
  // The refused fields with their reasons.
  const std::map<std::string, std::string>& errors() const { return errors_; }

  // For the template: {Name: {value, error, invalid}} for every field looked at, and
  // "has_errors".
  view::Data Fields() const;
  // The refused fields in the order of their names, each with the id its input has in a
  // form whose ids are `id_prefix` + "-" + the field's name.
  std::vector<Refusal> Refusals(const std::string& id_prefix) const;

 private:
  // The one value of `name`, or nullptr (and the request marked malformed when it must be
  // present, or is given twice).
  const std::string* One(const std::string& name, bool must_be_present);

  const http::Params& fields_;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> errors_;
  std::string malformed_;
};

// The same field data for a form shown for the first time, from the stored values.
view::Data FieldsFrom(const std::map<std::string, std::string>& values);
// The value of field `name` in such data; "" when it has none.
std::string FieldValue(const view::Data& fields, const std::string& name);

// The refused fields of `f` (ids prefixed as in Refusals) go to the summary at the top of the
// page the handler draws next.
void ShowRefused(PageContext& ctx, const FormCheck& f, const std::string& id_prefix);

// A field's label for people ("Time-out", "Host name or address"); a field without one in
// the table is named by its name with spaces for underscores.
std::string FieldLabel(const std::string& name);

// The 400 page for a form whose malformed() is not empty: nothing was changed.
http::Response MalformedForm(const PageContext& ctx, const FormCheck& f);

}  // namespace web::pages

#endif  // WEB_PAGES_FORM_CHECK_H_
