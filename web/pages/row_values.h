// Reading values of rows that other programs wrote: a page shows what is there and never
// fails on it. A Null, or a text where a number belongs (a row made by hand), reads as the
// fallback instead of raising the conversion's run-time error.
//
// Thread safety: pure functions.
#ifndef WEB_PAGES_ROW_VALUES_H_
#define WEB_PAGES_ROW_VALUES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::pages {

int32_t AsLong(const platform::Variant& v, int32_t fallback = 0);
double AsDouble(const platform::Variant& v, double fallback = 0);
// Null reads as "", a date as "YYYY-MM-DD HH:MM:SS".
std::string AsText(const platform::Variant& v);
// Non-zero is True, as the controls test Booleans; Null is False.
bool AsBool(const platform::Variant& v);
// A date column, or a text in the stored date form; nullopt for Null or anything else.
std::optional<platform::DateTime> AsDate(const platform::Variant& v);

// The same, reading field `i` of the current row of `rs`.
inline int32_t LongAt(const platform::Recordset& rs, int32_t i, int32_t fallback = 0) {
  return AsLong(rs.Field(i), fallback);
}
inline std::string TextAt(const platform::Recordset& rs, int32_t i) { return AsText(rs.Field(i)); }

}  // namespace web::pages

#endif  // WEB_PAGES_ROW_VALUES_H_
