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
#include "host/mail_binding.h"
#include "host/monitor_binding.h"
#include "host/property_file.h"
#include "host/property_reference.h"
#include "host/protocol.h"
#include "host/socket_file.h"
#include "host/wchost_options.h"
#include "tests/child_process.h"
#include "tests/support/test_db.h"

namespace host {
namespace {

// ---- Protocol ---------------------------------------------------------------------------

TEST(Protocol, RequestLines) {
  // The request is a std::string because one row holds a zero byte in the middle: the explicit
  // length 18 counts "monitor Ping", the zero byte and "Count", where a plain literal would end at
  // the zero. In the rows at the limit the prefix "monitor Ping_Count=" is 19 bytes, so
  // kMaxRequestBytes - 19 digits fill the line exactly and - 18 make it one byte too long.
  const struct {
    std::string line;
    bool ok;
    const char* control;
    const char* member;
    // nullopt is a read and a value is a write, even an empty one: "monitor DB_Filename=" must
    // give "", not nullopt.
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
      // At the limit, with and without the CR that may end a line.
      {"monitor Ping_Count=" + std::string(kMaxRequestBytes - 19, '1'), true, "monitor",
       "Ping_Count", std::string(kMaxRequestBytes - 19, '1')},
      {"monitor Ping_Count=" + std::string(kMaxRequestBytes - 19, '1') + "\r", true, "monitor",
       "Ping_Count", std::string(kMaxRequestBytes - 19, '1')},
      {"monitor Ping_Count=" + std::string(kMaxRequestBytes - 18, '1'), false, "", "",
       std::nullopt},
      {"monitor Ping_Count=" + std::string(kMaxRequestBytes - 18, '1') + "\r", false, "", "",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    const std::optional<Request> r = ParseRequest(tc.line);
    // The message is cut to 60 characters because some rows are as long as the request limit.
    ASSERT_EQ(r.has_value(), tc.ok) << tc.line.substr(0, 60);
    if (!r) continue;
    EXPECT_EQ(r->control, tc.control) << tc.line;
    EXPECT_EQ(r->member, tc.member) << tc.line;
    EXPECT_EQ(r->value, tc.value) << tc.line;
    // FormatRequest ends its line with a terminator that ParseRequest does not expect, so the last
    // character is dropped before the text is parsed again.
    const std::string again = FormatRequest(*r);
    EXPECT_EQ(ParseRequest(again.substr(0, again.size() - 1))->value, tc.value) << tc.line;
  }
}

TEST(Protocol, RepliesRoundTripAsOneLine) {
  // The texts hold what could break a one-line reply: a line feed, a carriage return and a
  // backslash. "\\n" is a backslash followed by the letter n, which must not come back as a line
  // feed.
  const std::string texts[] = {"", "3.4.3", "a\nb\rc\\d", "\\n", "Less than 6 minute(s)."};
  for (const std::string& text : texts) {
    const std::string ok = FormatOk(text);
    // The first line feed must be the last character, so one inside the text has to be escaped; a
    // reader that splits at line feeds would otherwise see two replies.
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
  // A bare "OK" answers without text, which differs from an OK whose text is empty: FormatOk("")
  // above comes back with has_text set.
  const std::optional<Reply> set = ParseReply("OK");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ok);
  EXPECT_FALSE(set->has_text);
  // Refused are an empty line, a lower-case keyword, an ERR without a number, with a word for a
  // number or without a text, an unknown escape, and a backslash with nothing after it.
  for (const char* bad : {"", "ok 1", "ERR", "ERR x y", "ERR 5", "OK a\\q", "OK a\\"}) {
    EXPECT_FALSE(ParseReply(bad).has_value()) << bad;
  }
}

TEST(Protocol, NoticesComeBeforeTheFinalLine) {
  const std::string text = FormatNotice(2, "Can not compact\ndatabase") +
                           FormatNotice(4, "Monitoring is ON.") + FormatOk("False");
  // One Reply is passed to every TakeReplyLine call: the notices gather in it until the final line
  // fills in ok and text.
  Reply reply;
  std::vector<ReplyLine> kinds;
  // Hands over one line at a time without its line feed. The loop relies on each formatted piece
  // ending in a line feed: the last one puts `at` at text.size() and ends it.
  for (size_t at = 0; at < text.size();) {
    const size_t lf = text.find('\n', at);
    kinds.push_back(TakeReplyLine(std::string_view(text).substr(at, lf - at), &reply));
    at = lf + 1;
  }
  // Exactly three lines: the line feed inside the first notice travels escaped and does not start
  // a line of its own.
  EXPECT_EQ(kinds,
            (std::vector<ReplyLine>{ReplyLine::kNotice, ReplyLine::kNotice, ReplyLine::kFinal}));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, "False");
  ASSERT_EQ(reply.notices.size(), 2u);
  EXPECT_EQ(reply.notices[0].type, 2);
  EXPECT_EQ(reply.notices[0].text, "Can not compact\ndatabase");
  EXPECT_EQ(reply.notices[1].type, 4);
  for (const char* bad : {"NOTE", "NOTE 2", "NOTE x text", "NOTE 2 a\\q", "NOTICE 2 text"}) {
    Reply r;
    EXPECT_EQ(TakeReplyLine(bad, &r), ReplyLine::kBad) << bad;
  }
}

// ---- Property reference ------------------------------------------------------------------

TEST(PropertyReference, EveryPropertyOfBothControlsIsDescribed) {
  for (const ControlKind& kind : {MonitorControlKind(), MailControlKind()}) {
    ASSERT_FALSE(kind.properties.empty()) << kind.name;
    for (const PropertyInfo& p : kind.properties) {
      const std::string where = kind.name + " " + p.name;
      EXPECT_FALSE(p.meaning.empty()) << where << ": add it to the binding's notes";
      EXPECT_FALSE(p.unit.empty()) << where;
      if (p.numeric) {
        EXPECT_TRUE(p.range.has_value()) << where << ": a Long property publishes its range";
        // The two flags must be opposite: a saved number has to say what a restored value outside
        // the range does, and one that is not saved must leave that text empty.
        EXPECT_NE(p.saved, p.outside.empty()) << where << ": what a restored value outside does";
      } else {
        EXPECT_FALSE(p.accepts.empty()) << where;
      }
      // A property counts as saved exactly when its name is among the control's keys, so adding a
      // property to one place and not to the other fails here.
      const bool keyed = std::any_of(kind.keys.begin(), kind.keys.end(),
                                     [&](const PropertyKey& k) { return k.key == p.name; });
      EXPECT_EQ(p.saved, keyed) << where;
    }
  }
}

TEST(PropertyReference, WarnsOfEachSavedValueOutsideItsRange) {
  const ControlKind kind = MonitorControlKind();
  platform::PropertyBag bag;
  // The bag mixes two values outside their range with two that must give no warning: Ping_Count at
  // its maximum, which still counts as inside, and a text property. The whole list is compared,
  // order included, and Port_Timeout is expected first although Monitoring is set first.
  bag.Set("Monitoring", "7");
  bag.Set("Ping_Count", "5");  // the maximum
  bag.Set("Port_Timeout", "-2147483648");
  bag.Set("DB_Filename", "/x.db");
  EXPECT_EQ(OutOfRangeWarnings(kind, bag),
            (std::vector<std::string>{
                "Port_Timeout=-2147483648 is outside 40000..60000: used as it is; 0 or less: no "
                "time-out, so a port that never answers holds the check up",
                "Monitoring=7 is outside 0..1: no check will run"}));
}

TEST(PropertyReference, TheReadmeCarriesTheTable) {
  // The variable has to come from whatever runs the test; the assertion stops before a null
  // pointer reaches std::string.
  const char* source = std::getenv("WC_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string readme = wctest::ReadFileText(std::string(source) + "/README.md");
  // The table must stand in the README as one unbroken piece with the monitor control first, so a
  // changed note, range or unit fails here until the README is written again.
  const std::string table = PropertyReference({MonitorControlKind(), MailControlKind()});
  EXPECT_NE(readme.find(table), std::string::npos)
      << "README.md lacks the output of wchost --list-properties "
         "(scripts/update-readme-properties writes it):\n"
      << table;
}

// ---- Command line -----------------------------------------------------------------------

TEST(WchostOptions, ParsesEveryOptionInBothForms) {
  WchostOptions o;
  std::string error;
  ASSERT_TRUE(ParseWchostOptions(
      {"--monitor", "m.props", "--mail=s.props", "--socket", "/s", "--socket-group=wchost",
       "--app-log=/l", "--folder", "/f", "--tick-ms=250"},
      &o, &error))
      << error;
  EXPECT_EQ(o.monitor_props, "m.props");
  EXPECT_EQ(o.mail_props, "s.props");
  EXPECT_EQ(o.socket_path, "/s");
  EXPECT_EQ(o.socket_group, "wchost");
  EXPECT_EQ(o.app_log, "/l");
  EXPECT_EQ(o.folder, "/f");
  EXPECT_EQ(o.tick_ms, 250);
  EXPECT_FALSE(o.help);

  WchostOptions defaults;
  ASSERT_TRUE(ParseWchostOptions({"--monitor", "m"}, &defaults, &error));
  EXPECT_EQ(defaults.tick_ms, 60000);
  EXPECT_FALSE(defaults.socket_path.has_value());
  EXPECT_FALSE(defaults.socket_group.has_value());
  WchostOptions without_socket;
  // Each option is well formed on its own; the refusal is about the combination, as a group
  // without a socket path has nothing to apply to.
  EXPECT_FALSE(
      ParseWchostOptions({"--monitor", "m", "--socket-group", "wchost"}, &without_socket, &error));
  EXPECT_EQ(error, "--socket-group needs --socket PATH");
}

TEST(WchostOptions, SocketGroupsByNameOrNumber) {
  struct Case {
    const char* name;
    bool found;
    gid_t gid;
  } cases[] = {
      {"root", true, 0},
      {"12345", true, 12345},
      {"no-such-group-42", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // 999 is none of the expected ids, so the "root" row, which expects 0, can not pass on a gid
    // that was never written.
    gid_t gid = 999;
    std::string error;
    EXPECT_EQ(host::LookUpGroup(c.name, &gid, &error), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(gid, c.gid) << c.name;
    } else {
      // rfind with position 0 tests only for the prefix, so the message may go on after the quoted
      // name.
      EXPECT_EQ(error.rfind(std::string("no group \"") + c.name + "\"", 0), 0u) << error;
    }
  }
}

TEST(WchostOptions, StatusLines) {
  for (const char* value : {"all", "phases"}) {
    WchostOptions o;
    std::string error;
    ASSERT_TRUE(ParseWchostOptions({"--monitor", "m", "--status-lines", value}, &o, &error))
        << error;
    EXPECT_EQ(o.status_lines, value);
  }
  WchostOptions o;
  std::string error;
  EXPECT_FALSE(ParseWchostOptions({"--monitor", "m", "--status-lines=none"}, &o, &error));
  EXPECT_EQ(error, "--status-lines needs all or phases, not \"none\"");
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

  // Each row must be refused for the option itself, with exactly this text: a missing value, an
  // empty one, an option repeated, and a value given to a plain switch.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--smtp-ca"}, "--smtp-ca needs a value"},
      {{"--smtp-credentials="}, "--smtp-credentials needs a non-empty value"},
      {{"--smtp-credentials", "a", "--smtp-credentials", "b"}, "--smtp-credentials given twice"},
      {{"--smtp-allow-plain-auth=yes"}, "--smtp-allow-plain-auth takes no value"},
  };
  // Fresh options for each row, so "given twice" can only come from the arguments of that row.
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
  // Locked because the control's thread writes entries while the test's thread reads them.
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(what);
  }
  // Returns a copy, so the caller can walk through it while the control goes on adding entries.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // Takes the lock only through entries(); holding mu_ here as well would lock a std::mutex twice
  // on one thread.
  bool Has(const std::string& what) {
    const auto e = entries();
    return std::find(e.begin(), e.end(), what) != e.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Its calls run on the control's thread, so value_ and released_ need no lock. It holds references
// to the site and the journal, and its destructor still writes to the journal, which therefore has
// to outlive it.
class StandInObject final : public HostedObject {
 public:
  StandInObject(platform::ControlSite& site, Journal& journal) : site_(site), journal_(journal) {}
  ~StandInObject() override { journal_.Add("destroy"); }

  std::optional<platform::Variant> Invoke(const std::string& member,
                                          const std::optional<std::string>& value) override {
    // A write is told from a read by the presence of `value`, so this test has to come before the
    // plain read below. It returns nullopt, which Call logs as "Value set".
    if (member == "Value" && value) {
      value_ = platform::Variant(*value).ToLong();
      // This notice is what makes the host save the set: the first lifecycle test expects "save 7"
      // even before "Value set".
      site_.PropertyChanged("Value");
      return std::nullopt;
    }
    if (member == "Value") return platform::Variant(value_);
    if (member == "Check") {
      journal_.Add("check begins");
      // Release runs inside WaitForEvent, on this same thread, and sets released_ while this call
      // is still on the stack. The limit of 500 rounds keeps a Release that never comes from
      // hanging the test; the journal then says "check gave up".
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
    // A set without the key restores 0, the same default that WriteProperties passes; the two have
    // to stay equal.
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
  // Reports the change just as a write from outside does, which lets the tests show that the host
  // does not save the switched-off 0 over the user's value.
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
    // The factory captures the fixture, and the settings point to its events_, so a control must
    // be gone before the fixture is; the tests keep it in a local variable.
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
    // `member` and `value` are captured by copy because the function runs later on the control's
    // thread, when Call may have returned.
    ASSERT_TRUE(c.Submit([this, member, value](HostedObject& o) {
      const auto v = o.Invoke(member, value);
      journal_.Add(member + (v ? " = " + v->ToText() : " set"));
    }));
  }
  bool WaitForEntry(const std::string& what) {
    // Polls for about ten seconds at most, 1000 rounds of 10 ms, and then returns false so that
    // the test fails instead of hanging.
    for (int i = 0; i < 1000; ++i) {
      if (journal_.Has(what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared before path_, because the constructor builds path_ from db_.dir() and members are
  // initialised in the order of their declaration.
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
  // Requests are handled in order, so once the read has answered, the write before it has been
  // applied and saved, and the file can be checked while the control still runs.
  ASSERT_TRUE(WaitForEntry("Value = 7"));
  EXPECT_EQ(wctest::ReadFileText(path_), "Value=7\n");
  c->RequestStop();
  c->Join();
  EXPECT_FALSE(c->Submit([](HostedObject&) {})) << "a stopped control takes no requests";
  const auto e = journal_.entries();
  // The set is saved twice, at the change and again at the stop. The second save has to come
  // before "switch off", which sets the value to 0.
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
  // A set found on disk replaces the initialisation: the first entry is the restore, where a new
  // control has "init".
  EXPECT_EQ(journal_.entries().front(), "restore 12");
}

TEST_F(HostedControlTest, ACheckInProgressEndsBeforeTheStop) {
  auto c = Make();
  std::string error;
  ASSERT_TRUE(c->LoadProperties(&error, &warnings_)) << error;
  ASSERT_TRUE(c->Start(&error)) << error;
  Call(*c, "Value", "3");
  Call(*c, "Check");
  // The stop must be requested while the check is busy; without this wait it could arrive before
  // the check had started, and the test would show nothing.
  ASSERT_TRUE(WaitForEntry("check begins"));
  c->RequestStop();
  // The control still answers while its check lets the loop run.
  Call(*c, "Release");
  c->Join();
  const auto e = journal_.entries();
  // Gives the position of an entry, or e.size() when it is missing.
  const auto at = [&](const std::string& what) {
    return std::find(e.begin(), e.end(), what) - e.begin();
  };
  // "check ends" must be present: had the check run out of rounds, the journal would hold "check
  // gave up" and the position would be e.size().
  ASSERT_LT(at("check ends"), static_cast<long>(e.size())) << testing::PrintToString(e);
  EXPECT_LT(at("released"), at("check ends"));
  EXPECT_LT(at("check ends"), at("switch off"));
  EXPECT_LT(at("switch off"), at("close"));
  EXPECT_LT(at("close"), at("destroy"));
  // The 3 set before the check is still in the file, although switching off set the value to 0
  // after the check ended.
  EXPECT_EQ(wctest::ReadFileText(path_), "Value=3\n");
}

}  // namespace
}  // namespace host
