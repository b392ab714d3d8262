// Routes: a method and a path pattern to a handler. A pattern is a path whose segments are
// literal or a "{name}" that matches any one segment ("/device/{id}"); the matched segments
// are handed back in `route_params`. HEAD is answered by the GET route.
//
// The handler type is the caller's (the site's handlers take more than the request), and
// each route carries flags of the caller's choosing (which routes need a login, which are
// files), so that the code around the router can apply them before the handler runs.
//
// Thread safety: built on one thread before the server starts, then only read.
#ifndef WEB_HTTP_ROUTER_H_
#define WEB_HTTP_ROUTER_H_

#include <string>
#include <utility>
#include <vector>

#include "web/http/request.h"

namespace web::http {

template <typename H>
struct Route {
  std::string method;
  std::vector<std::string> pattern;  // segments; "{name}" matches one
  H handler;
  unsigned flags = 0;

  // The pattern as it was added: "/device/{id}".
  std::string PatternText() const {
    std::string text;
    for (const std::string& segment : pattern) text += "/" + segment;
    return text.empty() ? "/" : text;
  }
};

template <typename H>
struct Match {
  const Route<H>* route = nullptr;
  // When no route matched: 404 (no such path) or 405 (the path exists for other methods,
  // listed in `allowed` for the Allow header).
  int status = 404;
  std::string allowed;
};

template <typename H>
class Router {
 public:
  // REQUIRES: `pattern` begins with "/"; no two routes with the same method and pattern.
  void Add(std::string method, const std::string& pattern, H handler, unsigned flags = 0) {
    Route<H> r;
    r.method = std::move(method);
    size_t at = 1;
    while (at < pattern.size()) {
      const size_t slash = pattern.find('/', at);
      r.pattern.push_back(pattern.substr(at, slash - at));
      at = slash == std::string::npos ? pattern.size() : slash + 1;
    }
    r.handler = std::move(handler);
    r.flags = flags;
    routes_.push_back(std::move(r));
  }

  // The route for `method` and the path's `segments`; fills `route_params` on a match.
  Match<H> Find(const std::string& method, const std::vector<std::string>& segments,
                Params* route_params) const {
    const std::string wanted = method == "HEAD" ? "GET" : method;
    Match<H> m;
    for (const Route<H>& r : routes_) {
      if (r.method == wanted && Matches(r, segments, route_params)) {
        m.route = &r;
        m.status = 200;
        return m;
      }
    }
    for (const Route<H>& r : routes_) {
      if (!Matches(r, segments, nullptr) || m.allowed.find(r.method) != std::string::npos) {
        continue;
      }
      m.status = 405;
      if (!m.allowed.empty()) m.allowed += ", ";
      m.allowed += r.method;
      if (r.method == "GET") m.allowed += ", HEAD";
    }
    return m;
  }

 private:
  static bool Matches(const Route<H>& route, const std::vector<std::string>& segments,
                      Params* captured) {
    if (route.pattern.size() != segments.size()) return false;
    Params params;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& p = route.pattern[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        params.Add(p.substr(1, p.size() - 2), segments[i]);
      } else if (p != segments[i]) {
        return false;
      }
    }
    if (captured != nullptr) *captured = std::move(params);
    return true;
  }

  std::vector<Route<H>> routes_;

 public:
  // Every route, in the order added.
  const std::vector<Route<H>>& routes() const { return routes_; }
};

}  // namespace web::http

#endif  // WEB_HTTP_ROUTER_H_
