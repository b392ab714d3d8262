// The parts of wchost on their own: the socket protocol, the property file, the command
// line, and the lifecycle of a hosted control (with a stand-in control whose calls it logs).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/hosted_control.h"
#include "host/property_file.h"
#include "host/protocol.h"
#include "host/wchost_options.h"
#include "tests/child_process.h"
#include "tests/support/test_db.h"

namespace host {
namespace {

// ---- Protocol ---------------------------------------------------------------------------

TEST(Protocol, RequestLines) {
  const struct {
    std::string line;
    bool ok;
    const char* control;
    const char* member;
    std::optional<std::string> value;
  } cases[] = {
      {"monitor Ping_Count", true, "monitor", "Ping_Count", std::nullopt},
      {"monitor Ping_Count\r", true, "monitor", "Ping_Count", std::nullopt},
      {"monitor Ping_Count=3", true, "monitor", "Ping_Count", "3"},
      {"monitor DB_Filename=/a b/c=d.db", true, "monitor", "DB_Filename", "/a b/c=d.db"},
      {"monitor DB_Filename=", true, "monitor", "DB_Filename", ""},
      {"mail SMTP_Checking", true, "mail", "SMTP_Checking", std::nullopt},
      {"", false, "", "", std::nullopt},
      {"monitor", false, "", "", std::nullopt},
      {"monitor ", false, "", "", std::nullopt},
      {" monitor Ping_Count", false, "", "", std::nullopt},
      {"monitor  Ping_Count", false, "", "", std::nullopt},
      {"monitor Ping Count", false, "", "", std::nullopt},
      {"monitor =3", false, "", "", std::nullopt},
      {"mon-itor Ping_Count", false, "", "", std::nullopt},
      {std::string("monitor Ping\0Count", 18), false, "", "", std::nullopt},
      {"monitor Ping_Count=" + std::string(kMaxRequestBytes, '1'), false, "", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    const std::optional<Request> r = ParseRequest(tc.line);
    ASSERT_EQ(r.has_value(), tc.ok) << tc.line.substr(0, 60);
    if (!r) continue;
    EXPECT_EQ(r->control, tc.control) << tc.line;
    EXPECT_EQ(r->member, tc.member) << tc.line;
    EXPECT_EQ(r->value, tc.value) << tc.line;
    const std::string again = FormatRequest(*r);
    EXPECT_EQ(ParseRequest(again.substr(0, again.size() - 1))->value, tc.value) << tc.line;
  }
}

TEST(Protocol, RepliesRoundTripAsOneLine) {
  const std::string texts[] = {"", "3.4.3", "a\nb\rc\\d", "\\n", "Less than 6 minute(s)."};
  for (const std::string& text : texts) {
    const std::string ok = FormatOk(text);
    ASSERT_EQ(ok.find('\n'), ok.size() - 1) << text;
    const std::optional<Reply> r = ParseReply(ok.substr(0, ok.size() - 1));
    ASSERT_TRUE(r && r->ok && r->has_text) << text;
    EXPECT_EQ(r->text, text);

    const std::string err = FormatError(-2147467259, text);
    ASSERT_EQ(err.find('\n'), err.size() - 1) << text;
    const std::optional<Reply> e = ParseReply(err.substr(0, err.size() - 1));
    ASSERT_TRUE(e && !e->ok) << text;
    EXPECT_EQ(e->number, -2147467259);
    EXPECT_EQ(e->text, text);
  }
  const std::optional<Reply> set = ParseReply("OK");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ok);
  EXPECT_FALSE(set->has_text);
  for (const char* bad : {"", "ok 1", "ERR", "ERR x y", "ERR 5", "OK a\\q", "OK a\\"}) {
    EXPECT_FALSE(ParseReply(bad).has_value()) << bad;
  }
}

// ---- Property file ----------------------------------------------------------------------

const std::vector<PropertyKey> kKeys = {
    {"Debugging", true}, {"Ping_Count", true}, {"DB_Filename", false}};

class PropertyFileTest : public ::testing::Test {
 protected:
  PropertyFileTest() : path_(db_.dir() + "/test.props") {}
  wctest::TempDatabase db_;  // for its folder
  std::string path_;
};

TEST_F(PropertyFileTest, ReadsKeysValuesNotesAndLineEnds) {
  wctest::WriteFileText(path_, "# saved by hand\r\n\nPing_Count=-3\r\nDB_Filename=/a=b c\n");
  platform::PropertyBag bag;
  std::string error;
  ASSERT_EQ(ReadPropertyFile(path_, kKeys, &bag, &error), ReadResult::kLoaded) << error;
  EXPECT_EQ(bag.values(),
            (std::map<std::string, std::string>{{"Ping_Count", "-3"}, {"DB_Filename", "/a=b c"}}));
  EXPECT_EQ(ReadPropertyFile(path_ + ".none", kKeys, &bag, &error), ReadResult::kMissing);
}

TEST_F(PropertyFileTest, RefusesMalformedLinesNamingFileAndLine) {
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"Debugging=1\nPing_Count\n", ":2: malformed line"},
      {"Debugging=1\n=1\n", ":2: unknown key \"\""},
      {"Verbose=1\n", ":1: unknown key \"Verbose\""},
      {"Ping_Count=1.5\n", ":1: Ping_Count needs a whole number"},
      {"Ping_Count=+1\n", ":1: Ping_Count"},
      {"Ping_Count=2147483648\n", ":1: Ping_Count"},
      {"Ping_Count= 1\n", ":1: Ping_Count"},
      {"DB_Filename=a\n\nDB_Filename=b\n", ":3: key \"DB_Filename\" given twice"},
  };
  for (const auto& tc : cases) {
    wctest::WriteFileText(path_, tc.text);
    platform::PropertyBag bag;
    bag.Set("Debugging", "7");
    std::string error;
    EXPECT_EQ(ReadPropertyFile(path_, kKeys, &bag, &error), ReadResult::kRefused) << tc.text;
    EXPECT_EQ(error.rfind(path_ + tc.where, 0), 0u) << error;
    EXPECT_EQ(bag.values().size(), 1u) << "the bag is left as it was";
  }
  platform::PropertyBag bag;
  std::string error;
  EXPECT_EQ(ReadPropertyFile(db_.dir(), kKeys, &bag, &error), ReadResult::kRefused)
      << "a folder is no property file";
}

TEST_F(PropertyFileTest, WritesInKeyOrderAtomicallyKeepingTheMode) {
  platform::PropertyBag bag;
  bag.Set("DB_Filename", "/x.db");
  bag.Set("Debugging", "2");
  std::string error;
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nDB_Filename=/x.db\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  bag.Set("Ping_Count", "4");
  ASSERT_TRUE(WritePropertyFile(path_, kKeys, bag, &error)) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nPing_Count=4\nDB_Filename=/x.db\n");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  bag.Set("DB_Filename", "/x.db\nMonitoring=1");
  EXPECT_FALSE(WritePropertyFile(path_, kKeys, bag, &error));
  EXPECT_NE(error.find("line break"), std::string::npos) << error;
  EXPECT_EQ(wctest::ReadFileText(path_), "Debugging=2\nPing_Count=4\nDB_Filename=/x.db\n");

  EXPECT_FALSE(WritePropertyFile(db_.dir() + "/no/such/folder/a.props", kKeys, bag, &error));
}

// ---- Command line -----------------------------------------------------------------------

TEST(WchostOptions, ParsesEveryOptionInBothForms) {
  WchostOptions o;
  std::string error;
  ASSERT_TRUE(ParseWchostOptions({"--monitor", "m.props", "--mail=s.props", "--socket", "/s",
                                  "--app-log=/l", "--folder", "/f", "--tick-ms=250"},
                                 &o, &error))
      << error;
  EXPECT_EQ(o.monitor_props, "m.props");
  EXPECT_EQ(o.mail_props, "s.props");
  EXPECT_EQ(o.socket_path, "/s");
  EXPECT_EQ(o.app_log, "/l");
  EXPECT_EQ(o.folder, "/f");
  EXPECT_EQ(o.tick_ms, 250);
  EXPECT_FALSE(o.help);

  WchostOptions defaults;
  ASSERT_TRUE(ParseWchostOptions({"--monitor", "m"}, &defaults, &error));
  EXPECT_EQ(defaults.tick_ms, 60000);
  EXPECT_FALSE(defaults.socket_path.has_value());
}

TEST(WchostOptions, MailSecurityOptions) {
  WchostOptions o;
  std::string error;
  ASSERT_TRUE(ParseWchostOptions({"--mail", "s", "--smtp-ca", "/ca.pem",
                                  "--smtp-credentials=/netrc", "--smtp-allow-plain-auth"},
                                 &o, &error))
      << error;
  EXPECT_EQ(o.smtp_ca, "/ca.pem");
  EXPECT_EQ(o.smtp_credentials, "/netrc");
  EXPECT_TRUE(o.smtp_allow_plain_auth);
  WchostOptions defaults;
  ASSERT_TRUE(ParseWchostOptions({"--mail", "s"}, &defaults, &error));
  EXPECT_FALSE(defaults.smtp_ca.has_value());
  EXPECT_FALSE(defaults.smtp_credentials.has_value());
  EXPECT_FALSE(defaults.smtp_allow_plain_auth);

  const struct {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--smtp-ca"}, "--smtp-ca needs a value"},
      {{"--smtp-credentials="}, "--smtp-credentials needs a non-empty value"},
      {{"--smtp-credentials", "a", "--smtp-credentials", "b"}, "--smtp-credentials given twice"},
      {{"--smtp-allow-plain-auth=yes"}, "--smtp-allow-plain-auth takes no value"},
  };
  for (const auto& c : refused) {
    WchostOptions r;
    std::string e;
    EXPECT_FALSE(ParseWchostOptions(c.args, &r, &e)) << c.error;
    EXPECT_EQ(e, c.error);
  }
}

// ---- Hosted control ---------------------------------------------------------------------

// A stand-in control: one saved value, a call that keeps the loop busy until released (as a
// check does), and a log of what the host did with it.
class Journal {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(what);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  bool Has(const std::string& what) {
    const auto e = entries();
    return std::find(e.begin(), e.end(), what) != e.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class StandInObject final : public HostedObject {
 public:
  StandInObject(platform::ControlSite& site, Journal& journal) : site_(site), journal_(journal) {}
  ~StandInObject() override { journal_.Add("destroy"); }

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    if (member == "Value" && value) {
      value_ = platform::Variant(*value).ToLong();
      site_.PropertyChanged("Value");
      return std::nullopt;
    }
    if (member == "Value") return platform::Variant(value_);
    if (member == "Check") {
      journal_.Add("check begins");
      for (int i = 0; i < 500 && !released_; ++i) site_.Loop().WaitForEvent(20);
      journal_.Add(released_ ? "check ends" : "check gave up");
      return platform::Variant(int32_t{0});
    }
    if (member == "Release") {
      released_ = true;
      journal_.Add("released");
      return platform::Variant(int32_t{0});
    }
    throw platform::RunTimeError(438, "no " + member);
  }
  void InitProperties() override { journal_.Add("init"); }
  void ReadProperties(const platform::PropertyBag& bag) override {
    value_ = bag.ReadProperty("Value", int32_t{0}).ToLong();
    journal_.Add("restore " + std::to_string(value_));
  }
  void WriteProperties(platform::PropertyBag& bag) override {
    bag.WriteProperty("Value", value_, int32_t{0});
    journal_.Add("save " + std::to_string(value_));
  }
  bool OpenDatabase(std::string* /*error*/) override {
    journal_.Add("open");
    return true;
  }
  std::optional<std::map<std::string, std::string>> PublishedValues() override {
    return std::map<std::string, std::string>{{"Value", std::to_string(value_)}};
  }
  void SwitchOff() override {
    value_ = 0;
    site_.PropertyChanged("Value");
    journal_.Add("switch off");
  }
  void CloseDatabase() override { journal_.Add("close"); }

 private:
  platform::ControlSite& site_;
  Journal& journal_;
  int32_t value_ = 0;
  bool released_ = false;
};

class HostedControlTest : public ::testing::Test {
 protected:
  HostedControlTest() : path_(db_.dir() + "/standin.props"), events_(stdout) {}

  std::unique_ptr<HostedControl> Make() {
    ControlKind kind;
    kind.name = "standin";
    kind.title = "StandIn";
    kind.keys = {{"Value", true}};
    kind.create = [this](platform::ControlSite& site, const HostSettings&) {
      return std::make_unique<StandInObject>(site, journal_);
    };
    HostSettings settings;
    settings.app_log = platform::SystemAppLog::Get();
    settings.events = &events_;
    settings.folder = db_.dir();
    return std::make_unique<HostedControl>(std::move(kind), path_, settings);
  }

  // Runs `member` on the control's thread; the answer comes through the journal.
  void Call(HostedControl& c, const std::string& member,
            std::optional<std::string> value = std::nullopt) {
    ASSERT_TRUE(c.Submit([this, member, value](HostedObject& o) {
      const auto v = o.Invoke(member, value);
      journal_.Add(member + (v ? " = " + v->ToText() : " set"));
    }));
  }
  bool WaitForEntry(const std::string& what) {
    for (int i = 0; i < 1000; ++i) {
      if (journal_.Has(what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  wctest::TempDatabase db_;
  std::string path_;
  EventOutput events_;
  Journal journal_;
  std::vector<std::string> warnings_;
};

TEST_F(HostedControlTest, NewControlIsInitialisedAndChangesAreSaved) {
  auto c = Make();
  std::string error;
  ASSERT_TRUE(c->LoadProperties(&error, &warnings_)) << error;
  ASSERT_TRUE(c->Start(&error)) << error;
  Call(*c, "Value", "7");
  Call(*c, "Value");
  ASSERT_TRUE(WaitForEntry("Value = 7"));
  EXPECT_EQ(wctest::ReadFileText(path_), "Value=7\n");
  c->RequestStop();
  c->Join();
  EXPECT_FALSE(c->Submit([](HostedObject&) {})) << "a stopped control takes no requests";
  const auto e = journal_.entries();
  EXPECT_EQ(e, (std::vector<std::string>{"init", "open", "save 7", "Value set", "Value = 7",
                                         "save 7", "switch off", "close", "destroy"}));
  EXPECT_EQ(wctest::ReadFileText(path_), "Value=7\n") << "switching off is not saved";
}

TEST_F(HostedControlTest, SavedSetIsRestored) {
  wctest::WriteFileText(path_, "Value=12\n");
  auto c = Make();
  std::string error;
  ASSERT_TRUE(c->LoadProperties(&error, &warnings_)) << error;
  ASSERT_TRUE(c->Start(&error)) << error;
  c->RequestStop();
  c->Join();
  EXPECT_EQ(journal_.entries().front(), "restore 12");
}

TEST_F(HostedControlTest, ACheckInProgressEndsBeforeTheStop) {
  auto c = Make();
  std::string error;
  ASSERT_TRUE(c->LoadProperties(&error, &warnings_)) << error;
  ASSERT_TRUE(c->Start(&error)) << error;
  Call(*c, "Value", "3");
  Call(*c, "Check");
  ASSERT_TRUE(WaitForEntry("check begins"));
  c->RequestStop();
  // The control still answers while its check lets the loop run.
  Call(*c, "Release");
  c->Join();
  const auto e = journal_.entries();
  const auto at = [&](const std::string& what) {
    return std::find(e.begin(), e.end(), what) - e.begin();
  };
  ASSERT_LT(at("check ends"), static_cast<long>(e.size())) << testing::PrintToString(e);
  EXPECT_LT(at("released"), at("check ends"));
  EXPECT_LT(at("check ends"), at("switch off"));
  EXPECT_LT(at("switch off"), at("close"));
  EXPECT_LT(at("close"), at("destroy"));
  EXPECT_EQ(wctest::ReadFileText(path_), "Value=3\n");
}

}  // namespace
}  // namespace host
