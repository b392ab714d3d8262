/*
 * Converts variants to plain values for display. The numeric readers turn Null, Empty and a
 * conversion's run-time error into the fallback, and AsBool builds on AsDouble.
 */
#include "web/pages/row_values.h"

namespace web::pages {

using platform::Variant;

int32_t AsLong(const Variant& v, int32_t fallback) {
  if (v.IsNull() || v.IsEmpty()) return fallback;
  try {
    return v.ToLong();
  } catch (const platform::RunTimeError&) {
    return fallback;
  }
}

double AsDouble(const Variant& v, double fallback) {
  if (v.IsNull() || v.IsEmpty()) return fallback;
  try {
    return v.ToDouble();
  } catch (const platform::RunTimeError&) {
    return fallback;
  }
}

std::string AsText(const Variant& v) {
  if (v.type() == Variant::Type::kDate) return v.ToDate().ToDbText();
  return v.ToTextOrEmpty();
}

// Text that is no number falls back to 0 and so reads as false, while -1 reads as true.
bool AsBool(const Variant& v) { return AsDouble(v, 0) != 0; }

std::optional<platform::DateTime> AsDate(const Variant& v) {
  if (v.type() == Variant::Type::kDate) return v.ToDate();
  if (const std::string* s = v.AsString()) {
    platform::DateTime d;
    // Text that does not parse falls through to nullopt.
    if (platform::DateTime::Parse(*s, &d)) return d;
  }
  return std::nullopt;
}

}  // namespace web::pages
