// The configuration API under /api/v1/: groups, devices, ports, templates, smtp-servers,
// maintenance-windows and webhooks, each a collection of JSON objects whose field names are
// the table's columns (a webhook's secret is taken, never shown).
//
//   GET    /api/v1/<collection>        every row, by key
//   POST   /api/v1/<collection>        adds a row (201, with Location and the row)
//   GET    /api/v1/<collection>/{id}   one row
//   PUT    /api/v1/<collection>/{id}   replaces the row's writable columns
//   PATCH  /api/v1/<collection>/{id}   changes the columns given
//   DELETE /api/v1/<collection>/{id}   deletes the row with what the form's delete takes (204)
//   GET    /api/v1/devices/{id}/parents  a device's parents, {"Device_ID", "Parent_Device_ID": [ids]}
//   PUT    /api/v1/devices/{id}/parents  replaces them, refusing a cycle as the device form does
//   GET    /api/v1/ports/{id}/check   a port's application check (404 when it has none)
//   PUT    /api/v1/ports/{id}/check   adds (201) or replaces it, checked as the port form does
//   DELETE /api/v1/ports/{id}/check   removes it: the port is a TCP connection attempt again
//   GET    /api/v1/openapi.json        the OpenAPI 3.1 document of all of these
//
// A body is checked by the same functions as the configuration forms (config_forms.h):
// a refused value is 422 with {"errors": {"<column>": "<reason>"}}, as are unknown fields,
// a value of the wrong JSON type and a column the monitor writes. A body that is no JSON
// object is 400 naming where it fails; one over 1 MB is refused by the server (413); an id
// that does not exist is 404. Each call is one transaction, with its audit row: a call
// that fails writes nothing. Adding a port adds its status row.
//
// Thread safety: the handlers run on many threads at once.
#ifndef WEB_API_CONFIG_API_H_
#define WEB_API_CONFIG_API_H_

#include <string>
#include <vector>

#include "web/pages/page.h"

namespace web::api {

inline constexpr const char* kApiRoot = "/api/v1";
// Objects nested deeper than this are refused before they are parsed.
inline constexpr int kMaxJsonDepth = 32;
// A device's parents, under kApiRoot.
inline constexpr const char* kDeviceParentsPath = "devices/{id}/parents";
// A port's application check (tblPortCheck), under kApiRoot.
inline constexpr const char* kPortCheckPath = "ports/{id}/check";

// The collections' names, as in their paths ("groups", ...).
std::vector<std::string> ConfigCollections();
// Whether `pattern` is a route of this API (a collection, an item, the document).
bool IsConfigApiRoute(const std::string& pattern);

// Adds every route above with `flags`. More routes under kApiRoot are added beside them
// with routes.Add; the site checks their roles as it does these (GET a viewer's, the rest
// an admin's).
void AddConfigApiRoutes(pages::PageRouter& routes, unsigned flags);

}  // namespace web::api

#endif  // WEB_API_CONFIG_API_H_
