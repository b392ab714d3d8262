// The tables the configuration API serves, one entry each: the columns as JSON fields, how a
// row is checked and saved (through the configuration forms' checks and queries), how it is
// deleted. The routes (config_api.cc) and the OpenAPI document (openapi.cc) are both made
// from this one table, so the document describes exactly what is served.
//
// Thread safety: the table is constant; the functions use the caller's connection.
#ifndef WEB_API_CONFIG_RESOURCES_H_
#define WEB_API_CONFIG_RESOURCES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/api/status_json.h"
#include "web/http/request.h"
#include "web/pages/form_check.h"

namespace web::api {

enum class FieldKind { kText, kInteger, kBoolean };

struct Column {
  const char* name;
  FieldKind kind;
  // False: written by the monitor (a state), shown but never taken.
  bool writable = true;
  // A new row needs it (the forms refuse it empty).
  bool required = false;
  // A column that a database made before it may lack; read and taken only where it exists.
  bool may_be_absent = false;
  // A secret: taken, never shown (nor recorded in the audit trail). Null removes it, through
  // the form's field of that name.
  const char* removed_by = nullptr;
  bool secret() const { return removed_by != nullptr; }
};

struct Resource {
  const char* path;      // "groups": /api/v1/groups
  const char* name;      // "Group": the schema's name in the OpenAPI document
  const char* singular;  // "group": in messages
  const char* table;
  const char* key;
  std::vector<Column> columns;  // without the key
  // Checks the fields in `f` as the form does and, when they pass, adds the row (no id) or
  // saves row `id`, returning its id; returns 0 with f refused otherwise.
  std::function<int32_t(pages::FormCheck& f, platform::Connection&, std::optional<int32_t> id)>
      save;
  // Deletes the row with what the form's delete takes with it.
  std::function<void(platform::Connection&, int32_t id)> remove;
  // Set: why the row may not be deleted now ("" when it may).
  std::function<std::string(platform::Connection&, int32_t id)> in_use;
};

const std::vector<Resource>& Resources();

// The rows of `r` (every row by key, or the row `id`) as JSON objects of its columns.
Json ReadRows(const Resource& r, platform::Connection& conn, std::optional<int32_t> id);

// The body of a POST, PUT or PATCH as the fields the form's checks read. `before` is the
// stored row (nullptr for a POST); for a PATCH the body's fields change it, otherwise they
// replace every writable column. Unknown fields, values of the wrong JSON type, a column
// the monitor writes and a key that is not the row's land in *errors by field.
http::Params FieldsOfBody(const Resource& r, platform::Connection& conn, const Json& body,
                          const Json* before, bool patch,
                          std::map<std::string, std::string>* errors);

// The columns that differ between two rows (either may be {}), as two JSON objects in text.
void ChangedColumns(const Resource& r, const Json& before, const Json& after,
                    std::string* before_text, std::string* after_text);

}  // namespace web::api

#endif  // WEB_API_CONFIG_RESOURCES_H_
