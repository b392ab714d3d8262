#include "shared/hook_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace shared {
namespace {

HookFacts Failure() {
  HookFacts f;
  f.type = "Failed";
  f.group = "Lab \"east\"";
  f.device = "web1 <DEVICE> @everyone";
  f.port = "80";
  f.reason = "connection refused\r\nline two\t\\ é";
  f.date = "2026-01-05T09:00:00+01:00";
  f.device_id = 7;
  f.port_id = 12;
  f.url = "https://monitor.example/device/7";
  return f;
}

HookFacts Recovery() {
  HookFacts f = Failure();
  f.type = "Recovered";
  f.port = "ICMP Ping";
  f.reason = "device recovered";
  f.url.clear();
  return f;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the checker of the services' documented shapes says of `body`.
std::string CheckShape(const std::string& kind, const std::string& body,
                       const std::vector<std::string>& texts, const std::string& url) {
  namespace fs = std::filesystem;
  const char* src = std::getenv("WC_SOURCE_DIR");
  const fs::path script = fs::path(src ? src : ".") / "tests/support/hook_shapes.py";
  const fs::path file = fs::temp_directory_path() / ("wc-hook-shape-" + kind + ".json");
  std::ofstream(file, std::ios::binary) << body;
  std::string cmd = "/usr/bin/python3 -I " + ShellQuote(script.string()) + " " + kind + " " +
                    ShellQuote(file.string());
  for (const std::string& t : texts) cmd += " --text " + ShellQuote(t);
  if (!url.empty()) cmd += " --url " + ShellQuote(url);
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  fs::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HookBody, ChatPresetsHaveTheirServicesDocumentedShapes) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  for (const std::string& kind : {"slack", "mattermost", "teams", "discord", "ntfy", "gotify"}) {
    SCOPED_TRACE(kind);
    const HookFacts f = Failure();
    const std::string failed = HookBody(kind, "", "https://ntfy.example/alerts", f);
    EXPECT_EQ(JsonSyntaxError(failed), std::nullopt) << failed;
    // The state word first, the device, the reason, and the link.
    EXPECT_EQ(CheckShape(kind, failed, {"DOWN: ", "web1", "connection refused"}, f.url), "ok")
        << failed;
    const std::string back = HookBody(kind, "", "https://ntfy.example/alerts", Recovery());
    EXPECT_EQ(CheckShape(kind, back, {"RECOVERED: ", "ICMP Ping"}, ""), "ok") << back;
  }
}

TEST(HookBody, PresetsKeepMarkupAndMentionsInert) {
  const HookFacts f = Failure();
  // Slack reads <...> as a link or a mention: the device's own angle brackets are text.
  EXPECT_NE(HookBody("slack", "", "", f).find("web1 &lt;DEVICE&gt; @everyone"), std::string::npos);
  EXPECT_NE(HookBody("discord", "", "", f).find("\"allowed_mentions\":{\"parse\":[]}"),
            std::string::npos);
  // Discord refuses content over 2,000 characters: a long reason is cut, the link kept.
  HookFacts longer = f;
  longer.reason = std::string(3000, 'x');
  const std::string body = HookBody("discord", "", "", longer);
  EXPECT_EQ(CheckShape("discord", body, {"DOWN: "}, f.url), "ok");
  // ntfy's topic is the URL's last segment; the message goes to the server's root.
  EXPECT_NE(
      HookBody("ntfy", "", "https://ntfy.example/base/alerts", f).find("\"topic\":\"alerts\""),
      std::string::npos);
}

TEST(HookBody, JsonPresetAndTemplates) {
  HookFacts f = Failure();
  f.group = "Lab";
  f.device = "web1";
  f.reason = "refused \"now\"";
  EXPECT_EQ(HookBody("json", "", "", f),
            "{\"type\":\"Failed\",\"group\":\"Lab\",\"device\":\"web1\",\"port\":\"80\","
            "\"reason\":\"refused \\\"now\\\"\",\"date\":\"2026-01-05T09:00:00+01:00\","
            "\"device_id\":7,\"port_id\":12}");
  // Every placeholder, each value escaped where it lands, each replaced once: a value that
  // holds a placeholder stays as it is.
  f.group = "<URL>";
  EXPECT_EQ(
      HookBody("json", "{\"m\":\"<TYPE>/<STATE> <GROUP> <DEVICE> <PORT> <REASON> <DATE> <URL>\"}",
               "", f),
      "{\"m\":\"Failed/down <URL> web1 80 refused \\\"now\\\" 2026-01-05T09:00:00+01:00 "
      "https://monitor.example/device/7\"}");
}

TEST(HookBody, TemplatesAreCheckedWithSampleValues) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"{\"text\":\"<DEVICE> is <STATE>: <REASON>\"}", true},
      {"[1, 2.5e3, -0, true, false, null, {\"a\":[]}]", true},
      {"{\"id\": <DEVICE>}", false},  // a value outside quotes
      {"{\"text\":\"<DEVICE>\"", false},
      {"{\"a\":1,}", false},
      {"{\"a\":01}", false},
      {"{\"a\":\"\\x\"}", false},
      {"{} {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto why = CheckHookTemplate(c.text);
    EXPECT_EQ(!why.has_value(), c.valid) << why.value_or("");
    if (why) EXPECT_NE(why->find("offset"), std::string::npos) << *why;
  }
}

TEST(HookBody, Addresses) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://hooks.slack.com/services/T0/B0/XYZ", true},
      {"http://127.0.0.1:8080/hook", true},
      {"HTTPS://[::1]:443/x?y=1", true},
      {"https://user:pass@ntfy.example/topic", true},
      {"ftp://example.com/", false},
      {"https://", false},
      {"https://exa mple.com/", false},
      {"https://example.com:0/", false},
      {"https://example.com:99999/", false},
      {"example.com/hook", false},
      {"https://[::1/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!HookUrlError(c.url).has_value(), c.valid);
  }
  EXPECT_EQ(HookPostUrl("ntfy", "https://ntfy.example/alerts"), "https://ntfy.example/");
  EXPECT_EQ(HookPostUrl("ntfy", "https://ntfy.example/sub/alerts/?auth=x"),
            "https://ntfy.example/sub/?auth=x");
  EXPECT_EQ(HookPostUrl("slack", "https://hooks.slack.com/a/b"), "https://hooks.slack.com/a/b");
}

}  // namespace
}  // namespace shared
