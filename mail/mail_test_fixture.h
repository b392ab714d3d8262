// Test fixture of the mail control: a database made from the schema (an SQLite file, or a
// PostgreSQL database for the tests that run on both engines), a site and a loop on a
// manual or the system clock, the mail runtime of the test's thread reset around each test,
// rows of tblSMTPServers and tblMailQueue made directly in the database, and a scripted
// SMTP sender that answers each mail from a later loop dispatch, as the real one does.
// Test code only.
#ifndef MAIL_MAIL_TEST_FIXTURE_H_
#define MAIL_MAIL_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/cpelorinwcsmtp.h"
#include "platform/base/clock.h"
#include "platform/database/database_test_util.h"
#include "platform/loop/message_loop.h"
#include "platform/net/net_util.h"
#include "platform/smtp/smtp_sender.h"
#include "tests/support/fakes.h"
#include "tests/support/test_db.h"

namespace mail::testing {

// What the control loaded into the sender for one mail.
struct SentMail {
  std::string server;
  int32_t port = 0;
  int32_t timeout = 0;
  std::string from, to, subject, body;
  int32_t security = 0;
};

// A sender whose outcome per mail the test decides. Send remembers the loaded mail and
// posts the outcome (a Status, then SendComplete or SendError); Busy stays True until the
// outcome's handler has returned. A Send while busy raises, as the real sender does, so a
// control that did not wait for the previous mail fails the test.
class FakeSender final : public platform::SmtpSender {
 public:
  explicit FakeSender(platform::MessageLoop& loop) : loop_(loop) {}

  // The error text for a mail; empty text means the server accepted it.
  std::function<std::string(const SentMail&)> outcome = [](const SentMail&) {
    return std::string();
  };
  // Runs inside Send, before the outcome is posted.
  std::function<void(const SentMail&)> on_send;
  // Send raises kErrInvalidPropertyValue for a mail this accepts, as for a bad property.
  std::function<bool(const SentMail&)> refuse;
  // The kind every SendError reports.
  platform::SmtpErrorKind error_kind = platform::SmtpErrorKind::kDelivery;

  std::vector<SentMail> sent;
  int resets = 0;

  void Reset() override {
    ++resets;
    SmtpSender::Reset();
  }
  void Send() override {
    if (busy_) {
      throw platform::RunTimeError(platform::kErrInvalidPropertyValue,
                                   "Send: a message is already being sent");
    }
    const SentMail mail{ServerName(), Port(),    Timeout(), FromAddress(),
                        ToAddress(),  Subject(), Body(),    Security()};
    if (refuse && refuse(mail)) {
      throw platform::RunTimeError(platform::kErrInvalidPropertyValue, "Invalid property value");
    }
    sent.push_back(mail);
    if (on_send) on_send(mail);
    busy_ = true;
    const std::string error = outcome(mail);
    loop_.Post([this, error, server = mail.server] {
      RaiseStatus("Connecting to " + server);
      if (error.empty()) {
        RaiseSendComplete("250 2.0.0 Ok: queued");
      } else {
        RaiseSendError(error, error_kind);
      }
      busy_ = false;
    });
  }
  bool Busy() const override { return busy_; }

  // Raises an outcome event with no mail in flight, as a late event would arrive.
  void RaiseLateComplete() { RaiseSendComplete("250 Ok"); }

 private:
  platform::MessageLoop& loop_;
  bool busy_ = false;
};

inline shared::Runtime& MailRuntime() {
  return shared::Runtime::ForThread(shared::Deliverable::kMail);
}

// The runtime is per thread and outlives a test; every test starts from a fresh one, and
// none leaves it pointing at a site that is gone.
inline void ResetMailRuntime() {
  shared::Runtime& rt = MailRuntime();
  rt.ReleaseConnection();
  rt.DBLoaded = false;
  rt.DebugLevel = 0;
  rt.SMTPCheckingState = 0;
  rt.DBFilename.clear();
  rt.OpenedDBFilename.clear();
  rt.SetAppLog(platform::SystemAppLog::Get());
  rt.SetClock(platform::SystemClock::Get());
}

// SQL text literal.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A queue row as the monitor control writes it.
struct QueuedMail {
  std::string device = "router";
  std::optional<int32_t> port = 0;  // nullopt: Null
  std::string from = "monitor@example.com";
  std::string to = "noc@example.com";
  std::string subject = "router is down";
  std::string body = "router port ICMP Ping failed.";
};

// A fresh database on `engine`; an SQLite file, with *why_not saying why, when PostgreSQL
// cannot run here.
inline std::unique_ptr<wctest::TestDatabase> MakeMailDatabase(platform::Engine engine,
                                                              std::string* why_not) {
  std::string reason;
  if (auto db = platform::MakeDatabase(engine, &reason)) return db;
  *why_not = "needs PostgreSQL: " + reason;
  return std::make_unique<wctest::TempDatabase>();
}

class MailTest : public ::testing::Test {
 protected:
  // `manual` selects a manual clock (unit tests) or the system clock (real peers); `engine`
  // the database's engine.
  explicit MailTest(bool manual = true, platform::Engine engine = platform::Engine::kSqlite)
      : database_(MakeMailDatabase(engine, &skip_)),
        db_(*database_),
        manual_clock_(manual ? std::make_unique<platform::ManualClock>() : nullptr),
        loop_(manual_clock_.get()),
        site_(loop_, folder_.path()) {
    ResetMailRuntime();
  }
  // Skips the test where its engine cannot run.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  ~MailTest() override {
    control_.reset();
    ResetMailRuntime();
  }

  // A control with a scripted sender (kept in `fake_`), or with the given one.
  cPelorinWCSMTP& Create(std::unique_ptr<platform::SmtpSender> sender = nullptr,
                         int32_t interval_ms = 60000) {
    control_.reset();
    ControlOptions options;
    options.timer1_interval_ms = interval_ms;
    if (sender == nullptr) {
      auto fake = std::make_unique<FakeSender>(loop_);
      fake_ = fake.get();
      sender = std::move(fake);
    }
    options.sender = std::move(sender);
    control_ = std::make_unique<cPelorinWCSMTP>(site_, std::move(options));
    return *control_;
  }
  // Created as new, the database open, sending switched on; what that wrote into the
  // event table and the application log, and the change notices, are cleared.
  cPelorinWCSMTP& CreateSending(std::unique_ptr<platform::SmtpSender> sender = nullptr,
                                int32_t interval_ms = 60000) {
    cPelorinWCSMTP& c = Create(std::move(sender), interval_ms);
    c.InitProperties();
    c.DB_Filename(db_.DataSource());
    EXPECT_TRUE(c.DB_Initialize());
    c.SMTP_Checking(1);
    db_.Exec("DELETE FROM tblEventLog");
    site_.log().Clear();
    site_.changed.clear();
    return c;
  }

  void AddServer(int32_t id, const std::string& name, std::optional<int32_t> timeout = 30000,
                 std::optional<int32_t> port = 25, int32_t status = -1) {
    auto num = [](std::optional<int32_t> v) { return v ? std::to_string(*v) : "NULL"; };
    db_.Exec(
        "INSERT INTO tblSMTPServers (SMTP_ID, SMTPServer_Name, SMTPServer_Timeout, "
        "SMTPServer_Port, SMTP_Status) VALUES (" +
        std::to_string(id) + ", " + Quote(name) + ", " + num(timeout) + ", " + num(port) + ", " +
        std::to_string(status) + ")");
  }
  // Queues a mail and returns its Queue_ID.
  int64_t Queue(const QueuedMail& m = {}) {
    db_.Exec(
        "INSERT INTO tblMailQueue (Queue_Date, Queue_Type, Device_Name, Device_Port, "
        "Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES ('2026-01-05 09:00:00', "
        "'Failure', " +
        Quote(m.device) + ", " + (m.port ? std::to_string(*m.port) : "NULL") + ", " +
        Quote(m.from) + ", " + Quote(m.to) + ", " + Quote(m.subject) + ", " + Quote(m.body) + ")");
    return db_.QueryInt("SELECT MAX(Queue_ID) FROM tblMailQueue");
  }
  int64_t QueueCount() const { return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue"); }
  bool Queued(int64_t id) const {
    return db_.QueryInt("SELECT COUNT(*) FROM tblMailQueue WHERE Queue_ID = " +
                        std::to_string(id)) == 1;
  }
  // Every delete of the queue row `queue_id` (of any row when nullopt) fails with `reason`,
  // as on a full disk, until AllowDeletes.
  void RefuseDeletes(const std::string& reason, std::optional<int64_t> queue_id) {
    const std::string condition =
        queue_id ? "old.Queue_ID = " + std::to_string(*queue_id) : "1 = 1";
    if (db_.IsPostgres()) {
      db_.Exec("CREATE FUNCTION keep_rows() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF " +
               condition + " THEN RAISE EXCEPTION '%', " + Quote(reason) +
               "; END IF; RETURN old; END$$;"
               "CREATE TRIGGER keep BEFORE DELETE ON tblMailQueue FOR EACH ROW EXECUTE "
               "FUNCTION keep_rows()");
    } else {
      db_.Exec("CREATE TRIGGER keep BEFORE DELETE ON tblMailQueue WHEN " + condition +
               " BEGIN SELECT RAISE(ABORT, " + Quote(reason) + "); END");
    }
  }
  void AllowDeletes() {
    db_.Exec(db_.IsPostgres() ? "DROP TRIGGER keep ON tblMailQueue; DROP FUNCTION keep_rows()"
                              : "DROP TRIGGER keep");
  }
  int64_t ServerStatus(int32_t id) const {
    return db_.QueryInt("SELECT SMTP_Status FROM tblSMTPServers WHERE SMTP_ID = " +
                        std::to_string(id));
  }

  // The event rows as "Type: text", oldest first; `where` filters them.
  std::vector<std::string> Events(const std::string& where = "Event_Type <> 'Debug'") const {
    const int64_t n = db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE " + where);
    std::vector<std::string> rows;
    for (int64_t i = 0; i < n; ++i) {
      rows.push_back(db_.QueryText("SELECT Event_Type || ': ' || Event FROM tblEventLog WHERE " +
                                   where + " ORDER BY Event_ID LIMIT 1 OFFSET " +
                                   std::to_string(i)));
    }
    return rows;
  }
  std::vector<std::string> DebugEvents() const { return Events("Event_Type = 'Debug'"); }
  int64_t CountEvents(const std::string& type, const std::string& text) const {
    return db_.QueryInt("SELECT COUNT(*) FROM tblEventLog WHERE Event_Type = " + Quote(type) +
                        " AND Event = " + Quote(text));
  }
  // Application log entries of the mail control with this text and type.
  int LogCount(const std::string& text, int32_t type) {
    int n = 0;
    for (const auto& e : site_.log().entries()) {
      n += e.text == text && e.type == type && e.title == "cPelorinWCSMTP";
    }
    return n;
  }
  // Reported run-time errors whose source is `source`, as the error sink wrote them.
  int ErrorsFrom(const std::string& source) {
    const std::string tail = "  Error Source: " + source;
    int n = 0;
    for (const auto& e : site_.log().entries()) {
      n += e.type == platform::kLogError &&
           e.text.rfind("Un unexpected error occured in cPelorinWCSMTP!", 0) == 0 &&
           e.text.size() >= tail.size() &&
           e.text.compare(e.text.size() - tail.size(), tail.size(), tail) == 0;
    }
    return n;
  }

  std::string skip_;  // why the test cannot run here; empty when it can
  std::unique_ptr<wctest::TestDatabase> database_;
  wctest::TestDatabase& db_;
  wctest::TempDir folder_;  // the site's folder
  std::unique_ptr<platform::ManualClock> manual_clock_;
  platform::MessageLoop loop_;
  wctest::FakeSite site_;
  FakeSender* fake_ = nullptr;
  std::unique_ptr<cPelorinWCSMTP> control_;
};

}  // namespace mail::testing

#endif  // MAIL_MAIL_TEST_FIXTURE_H_
