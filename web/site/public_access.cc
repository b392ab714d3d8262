// The public routes: no session, no login, nothing but the handler's own answer.
#include <cstdio>

#include "platform/base/variant.h"
#include "web/site/site.h"

namespace web::site {

http::Response Site::DispatchPublic(const http::Request& request,
                                    const pages::PageHandler& handler) {
  pages::PageContext ctx{request, db_, control_.get(), clock_};
  ctx.read_only = options_.read_only;
  ctx.logins = users_ != nullptr;
  ctx.status_pages = &status_pages_;
  try {
    return handler(ctx);
  } catch (const platform::RunTimeError& e) {
    // The reason names the database; a public visitor learns only that it is unavailable.
    std::fprintf(stderr, "wcweb: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                 e.description().c_str());
    http::Response r = http::Response::Text(503, "Temporarily unavailable.");
    r.AddHeader("Retry-After", "30");
    return r;
  }
}

}  // namespace web::site
