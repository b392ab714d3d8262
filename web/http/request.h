// An HTTP request as the handlers see it: the method, the decoded path and its segments, the
// query and form fields in the order they came, the headers, the cookies and the peer's
// address. It knows nothing of the server that filled it, so handlers are tested by filling
// one by hand.
//
// Everything here has already passed the server's checks: the path is decoded and holds no
// "." or ".." segment, no NUL or control character; field names and values are decoded;
// the request line, the headers and the body were within their limits.
//
// Thread safety: a value; read by the one thread that handles the request.
#ifndef WEB_HTTP_REQUEST_H_
#define WEB_HTTP_REQUEST_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web::http {

// Fields of a query string or a form body, in order; a name may come more than once.
class Params {
 public:
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name`, or nullptr when there is none.
  const std::string* Find(std::string_view name) const;
  // How often `name` was given.
  int Count(std::string_view name) const;
  // The value of `name`, or `fallback` when it is absent.
  std::string Get(std::string_view name, std::string_view fallback = "") const;
  bool empty() const { return items_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;                 // "GET", "POST", ...
  std::string path;                   // decoded: "/device/12"
  std::vector<std::string> segments;  // of the path: {"device", "12"}; {} for "/"
  Params route;                       // the {name} segments of the route that matched: "id" -> "12"
  Params query;
  Params form;  // the fields of an application/x-www-form-urlencoded body
  // A JSON or YAML body as it came (a form's fields are not kept here); its Content-Type
  // header says which.
  std::string body;
  std::vector<Header> headers;
  std::string remote_address;  // "127.0.0.1", "::1"
  bool secure = false;         // came over TLS

  // The value of a header, matched without regard to letter case; nullptr when absent.
  const std::string* FindHeader(std::string_view name) const;
  // The value of the cookie `name` from the Cookie header(s); empty when absent.
  std::string Cookie(std::string_view name) const;
  bool IsPost() const { return method == "POST"; }
};

}  // namespace web::http

#endif  // WEB_HTTP_REQUEST_H_
