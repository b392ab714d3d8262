/*
 * Checks the router with plain integers as handlers, so a match is recognised by its number. One
 * table of requests runs against four routes, then the list of allowed methods and the route flags
 * are checked.
 */
#include "web/http/router.h"

#include <gtest/gtest.h>

namespace web::http {
namespace {

TEST(RouterTest, MatchesLiteralAndCapturedSegments) {
  Router<int> r;
  r.Add("GET", "/", 1);
  r.Add("GET", "/device/{id}", 2);
  r.Add("POST", "/device/{id}", 3);
  r.Add("GET", "/config/device/{id}/delete", 4, /*flags=*/7);
  struct Case {
    const char* method;
    std::vector<std::string> segments;
    int handler;  // 0: no match
    int status;
    const char* id;
  } cases[] = {
      {"GET", {}, 1, 200, ""},
      {"HEAD", {}, 1, 200, ""},
      {"GET", {"device", "12"}, 2, 200, "12"},
      {"POST", {"device", "x"}, 3, 200, "x"},
      {"GET", {"config", "device", "5", "delete"}, 4, 200, "5"},
      {"GET", {"device"}, 0, 404, ""},
      {"GET", {"device", "1", "2"}, 0, 404, ""},
      {"DELETE", {"device", "1"}, 0, 405, ""},
      {"POST", {}, 0, 405, ""},
  };
  for (const Case& c : cases) {
    // Fresh for each row: a failed Find leaves it untouched, so an id from an earlier row would
    // otherwise remain.
    Params params;
    const Match<int> m = r.Find(c.method, c.segments, &params);
    EXPECT_EQ(m.status, c.status) << c.method << " " << c.segments.size();
    EXPECT_EQ(m.route != nullptr ? m.route->handler : 0, c.handler);
    EXPECT_EQ(params.Get("id"), c.id);
  }
  // The GET route adds "GET, HEAD" and the POST route follows, in the order they were added.
  EXPECT_EQ(r.Find("PUT", {"device", "1"}, nullptr).allowed, "GET, HEAD, POST");
  EXPECT_EQ(r.Find("GET", {"config", "device", "5", "delete"}, nullptr).route->flags, 7u);
}

}  // namespace
}  // namespace web::http
