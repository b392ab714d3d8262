// A browser stand-in for the site's tests: sends requests straight to Site::Handle (no
// network), keeps the session cookie, and takes the form token from the pages it gets, as
// a browser submitting the page's own forms would.
#ifndef WEB_SITE_SITE_TEST_UTIL_H_
#define WEB_SITE_SITE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "web/http/url.h"
#include "web/site/site.h"

namespace web::sitetest {

class SiteClient {
 public:
  explicit SiteClient(site::Site& site) : site_(site) {}

  http::Response Get(const std::string& target, std::vector<http::Header> headers = {}) {
    return Send("GET", target, {}, std::move(headers));
  }

  // A POST of `fields`, with the form token of the session unless `token` says otherwise
  // (nullptr: none at all).
  http::Response Post(const std::string& target,
                      std::vector<std::pair<std::string, std::string>> fields,
                      const std::string* token = &kSessionToken) {
    if (token == &kSessionToken) {
      // A page with a form: the configuration, or the login form when it needs a login.
      if (csrf_.empty()) Get("/config");
      if (csrf_.empty()) Get("/login");
      fields.emplace_back("csrf_token", csrf_);
    } else if (token != nullptr) {
      fields.emplace_back("csrf_token", *token);
    }
    return Send("POST", target, fields, {});
  }

  const std::string& csrf() const { return csrf_; }
  const std::string& cookie() const { return cookie_; }
  void ForgetCookie() {
    cookie_.clear();
    csrf_.clear();
  }

  static inline const std::string kSessionToken = "<the session's token>";

 private:
  http::Response Send(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      std::vector<http::Header> headers) {
    http::Request r;
    r.method = method;
    http::Target t;
    const auto why = http::ParseTarget(target, &t);
    EXPECT_FALSE(why) << target << ": " << why.value_or("");
    r.path = t.path;
    r.segments = t.segments;
    r.query = t.query;
    for (const auto& [n, v] : fields) r.form.Add(n, v);
    r.headers = std::move(headers);
    if (!cookie_.empty())
      r.headers.push_back({"Cookie", std::string(site::kSessionCookie) + "=" + cookie_});
    r.remote_address = "127.0.0.1";
    http::Response resp = site_.Handle(r);
    if (resp.shared_body) resp.body = *resp.shared_body;
    for (const http::Header& h : resp.headers) {
      if (h.name != "Set-Cookie") continue;
      const std::string prefix = std::string(site::kSessionCookie) + "=";
      if (h.value.rfind(prefix, 0) != 0) continue;
      const std::string fresh = h.value.substr(prefix.size(), h.value.find(';') - prefix.size());
      if (fresh != cookie_) csrf_.clear();  // a new session has a token of its own
      cookie_ = fresh;
    }
    std::smatch m;
    static const std::regex token(R"re(name="csrf_token" value="([0-9a-f]+)")re");
    if (std::regex_search(resp.body, m, token)) csrf_ = m[1];
    return resp;
  }

  site::Site& site_;
  std::string cookie_;
  std::string csrf_;
};

// The Location of a redirect.
inline std::string Location(const http::Response& r) {
  const std::string* l = r.FindHeader("Location");
  return l != nullptr ? *l : "";
}

}  // namespace web::sitetest

#endif  // WEB_SITE_SITE_TEST_UTIL_H_
