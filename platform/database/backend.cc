/*
 * Builds and raises the database layer's errors, matches names without regard to ASCII case, and
 * reads stored dates. Refuse words its error with Describe and hands it to Raise, which records it
 * before throwing; RaiseAdoError takes no error list and only raises. Lookups rely on names folded
 * beforehand, so Columns::Find lowers just the requested name, character by character, and builds
 * no new string.
 */
#include "platform/database/backend.h"

namespace platform::database_internal {

std::string Describe(std::string_view operation, std::string_view source, std::string_view reason) {
  std::string d(operation);
  // Without a source its separating space goes too, giving "operation: reason".
  if (!source.empty()) {
    d += ' ';
    d += source;
  }
  d += ": ";
  d += reason;
  return d;
}

[[noreturn]] void RaiseAdoError(int32_t number) {
  switch (number) {
    case kErrNoCurrentRecord:
      RaiseError(number,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested "
                 "operation requires a current record.");
    case kErrNotUpdatable:
      RaiseError(number,
                 "Current Recordset does not support updating. This may be a limitation of the "
                 "provider, or of the selected locktype.");
    case kErrItemNotFound:
      RaiseError(number,
                 "Item cannot be found in the collection corresponding to the requested name or "
                 "ordinal.");
    case kErrObjectClosed:
      RaiseError(number, "Operation is not allowed when the object is closed.");
    case kErrObjectOpen:
      RaiseError(number, "Operation is not allowed when the object is open.");
    // kErrConnectionUnusable lands here, as does a number not listed above, which keeps its own
    // value but gets this text.
    default:
      RaiseError(number,
                 "The connection cannot be used to perform this operation. It is either closed or "
                 "invalid in this context.");
  }
}

[[noreturn]] void Raise(DbErrors& errors, DbError e) {
  // Recorded before the throw moves the description out of `e`; in the other order the list could
  // receive an emptied text.
  errors.Add(e);
  throw RunTimeError(e.number, std::move(e.description));
}

[[noreturn]] void Refuse(DbErrors& errors, std::string_view operation, std::string_view source,
                         std::string_view reason) {
  Raise(errors, DbError{kErrDatabase, Describe(operation, source, reason)});
}

namespace {

// Only A to Z change, whatever the locale, so the bytes of UTF-8 letters beyond ASCII stay intact.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// `folded` must already be lower case: "id" matches "ID", but "ID" as the first argument matches
// nothing.
bool EqualsFolded(std::string_view folded, std::string_view name) {
  if (folded.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(name[i]) != folded[i]) return false;
  }
  return true;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    q += c;
    // An embedded quote is doubled, or it would end the identifier early.
    if (c == '"') q += '"';
  }
  q += '"';
  return q;
}

Variant DateOrText(std::string text) {
  // The edits go to a copy, so text that proves to be no date is returned exactly as stored.
  std::string t = text;
  if (t.size() >= 19 && t[10] == 'T') t[10] = ' ';
  // The fraction is cut, not rounded: "2026-02-28T23:59:07.900" reads as 23:59:07.
  if (t.size() > 19 && t[19] == '.') t.resize(19);
  DateTime d;
  if (DateTime::Parse(t, &d)) return Variant(d);
  return Variant(std::move(text));
}

size_t Columns::Find(std::string_view name) const {
  // Names and aliases are tried before qualified names, and the first of several equal names wins.
  for (size_t i = 0; i < list.size(); ++i) {
    if (EqualsFolded(list[i].folded_name, name)) return i;
  }
  if (name.find('.') != std::string_view::npos) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].folded_qualified.empty() && EqualsFolded(list[i].folded_qualified, name)) {
        return i;
      }
    }
  }
  return kNotFound;
}

}  // namespace platform::database_internal
