// The OpenAPI 3.1 document of the configuration API (config_api.h), made from the same
// table as the routes, so that it describes exactly the collections, fields and answers
// that are served.
//
// Thread safety: a pure function.
#ifndef WEB_API_OPENAPI_H_
#define WEB_API_OPENAPI_H_

#include "web/api/status_json.h"

namespace web::api {

Json OpenApi();

}  // namespace web::api

#endif  // WEB_API_OPENAPI_H_
