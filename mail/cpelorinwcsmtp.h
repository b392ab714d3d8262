// The mail control cPelorinWCSMTP: the object a host creates to send the mails that the
// monitor control queues in tblMailQueue. It owns the one-minute timer Timer1, which starts
// a dispatcher run every Min_Between_Checks + 1 ticks while the database is open and
// SMTP_Checking is 1, and the SMTP sender cTessikSMTP1 through which each run offers every
// queued mail to the usable SMTP servers, alphabetically by name.
//
// Public members follow the dispatch interface _cPelorinWCSMTP in slot order. A property is
// a pair of overloads: `int32_t Debugging()` reads it, `void Debugging(int32_t)` sets it.
// Members() lists every member by name with Variant accessors, for hosts that dispatch by
// name (wchost's control socket).
//
// Shared and per-instance state: SMTP_Checking, Debugging and DB_Filename live in the
// calling thread's mail runtime (shared::Runtime::ForThread(kMail)), as do the database
// connection and DBLoaded, so every mail control on one thread sees the same values;
// Min_Between_Checks, the countdown and the mail in flight belong to the instance. The
// monitor control's runtime is a different object: the two never share state.
//
// Errors: the property accessors, the DB_ functions, Get_Version, DB_State, Resize and the
// persistence handlers trap nothing: a run-time error reaches the caller as
// platform::RunTimeError. The timer handler, the creation handler, the dispatcher and the
// sender's event handlers trap their own errors and report them through ReportError.
//
// Thread safety: the thread that created the control only; the site's loop must be that
// thread's loop. REQUIRES: the site outlives the control.
#ifndef MAIL_CPELORINWCSMTP_H_
#define MAIL_CPELORINWCSMTP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/container/container.h"
#include "platform/container/control_members.h"
#include "platform/loop/message_loop.h"
#include "platform/smtp/smtp_sender.h"
#include "shared/runtime.h"

namespace mail {

// What a host or a test may choose when it creates a control.
struct ControlOptions {
  // Interval of Timer1, the scheduler's one-minute tick. Hosts shorten it for tests and
  // demonstrations; nothing else depends on it.
  int32_t timer1_interval_ms = 60000;
  // The SMTP sender cTessikSMTP1; nullptr means the real one on the site's loop, made with
  // `smtp`. A fake must raise its events on that loop. The control sets the sender's event
  // handlers.
  std::unique_ptr<platform::SmtpSender> sender;
  // The real sender's certificate authority, credentials file and plain-login switch.
  platform::SmtpSenderSettings smtp;
  // PEM file of the authorities that sign webhook receivers' certificates; empty: the
  // system's trust store.
  std::string hook_ca_file;
};

class cPelorinWCSMTP;
class HookDispatcher;
class QueueClaim;

// The member table and the saved set's table of _cPelorinWCSMTP
// (platform/container/control_members.h).
using MemberEntry = platform::MemberEntry<cPelorinWCSMTP>;
using PersistedProperty = platform::PersistedProperty<cPelorinWCSMTP>;

class cPelorinWCSMTP {
 public:
  static constexpr platform::Version kVersion{2, 0, 0};
  // The size the control keeps whatever the host gives it, in twips.
  static constexpr int32_t kSizeTwips = 360;

  // Creation: points the mail runtime's host services (application log, clock, folder) at
  // the site, wires the sender's events to the handlers below, then runs
  // UserControl_Initialize, which starts Timer1. Properties are then initialised
  // (InitProperties), restored (ReadProperties) or set by the host.
  explicit cPelorinWCSMTP(platform::ControlSite& site, ControlOptions options = {});
  // Teardown: runs UserControl_Terminate unless the host already did.
  ~cPelorinWCSMTP();
  cPelorinWCSMTP(const cPelorinWCSMTP&) = delete;
  cPelorinWCSMTP& operator=(const cPelorinWCSMTP&) = delete;

  // ---- _cPelorinWCSMTP, in slot order ----
  int32_t SMTP_Checking();
  // 0 or 1; gives "SMTP checking is ON." / "SMTP checking is OFF." for every accepted value.
  void SMTP_Checking(int32_t New_SMTP_Checking);
  int32_t Min_Between_Checks();
  void Min_Between_Checks(int32_t New_Min_Between_Checks);  // 1..60
  std::string DB_Filename();
  // Any text, also empty; used by the next DB_Initialize.
  void DB_Filename(const std::string& New_DB_Filename);
  bool DB_Initialize();
  // Refused (False) while SMTP_Checking is 1, and when no connection is open. Before it
  // closes, it deletes the rows of accepted mails whose delete failed during a run.
  bool DB_Close();
  int32_t Debugging();
  void Debugging(int32_t New_Debugging);  // 0..10
  // "2.0.0".
  std::string Get_Version();
  // -1 while the database is open, else 0.
  int32_t DB_State();

  // Every member above by name, in slot order.
  static const std::vector<MemberEntry>& Members();
  // The member named `name`, or nullptr. The comparison is exact.
  static const MemberEntry* FindMember(const std::string& name);

  // ---- Property persistence, driven by the host ----
  // The saved set's keys in the order they are restored and saved.
  static const std::vector<PersistedProperty>& PersistedProperties();
  // A new control without a saved set: every value back to its initial value, the shared
  // SMTP_Checking, Debugging and DB_Filename included.
  void InitProperties();
  // Restores every key; a missing key restores the initial value. Values are taken as they
  // are: no range test, no warning, no notice. A value that does not convert raises.
  void ReadProperties(const platform::PropertyBag& PropBag);
  void WriteProperties(platform::PropertyBag& PropBag);

  // ---- Scheduler and lifecycle ----
  // True when minimum <= value <= maximum.
  bool IsValid(int32_t value, int32_t minimum, int32_t maximum);
  // A tick of element `Index` of the timer array Timer1; only element 0 exists and does
  // anything. Counts the ticks down and runs the dispatcher when the count has run out.
  void Timer1_Timer(int16_t Index);
  void UserControl_Initialize();
  // The host gave the control a size; the control takes its fixed size back.
  void UserControl_Resize();
  // Stops Timer1, gives the stop notice and releases the database connection. Runs once;
  // later calls do nothing.
  void UserControl_Terminate();

  // The size the host sets (twips); the control answers with UserControl_Resize.
  void Resize(int32_t width, int32_t height);
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // ---- The dispatcher; the control's own procedures, reachable for tests ----
  // One run: every queued mail offered to each usable server in use, by server name. On a
  // PostgreSQL database each mail is claimed while it is sent (queue_claim.h), so that the
  // mail controls of several hosts share one queue without sending a mail twice.
  void ProcessMailQue();
  bool IsValidSMTPServer(const std::string& name, int32_t timeout, int32_t port);
  // Loads one mail into the sender, sends it and returns once the sender is idle again,
  // letting the loop run meanwhile (the outcome event arrives during the wait). `security`
  // is the server's SMTPServer_Security (platform::SmtpSecurity).
  void SendEmailMessage(const std::string& sender_address, const std::string& body,
                        const std::string& subject, const std::string& recipient,
                        const std::string& server_name, int32_t timeout, int32_t port,
                        int32_t security = platform::kSmtpPlain);
  // "ICMP Ping" for 0, else the value as text; empty text after an error.
  std::string GetPort(const platform::Variant& port);
  void DisableSMTPServer(int32_t id);
  // The sender's events. A SendError that the sender says lies in TLS or the login also
  // goes to the application log: it repeats until someone mends the server or the settings.
  // SendComplete: the server accepted the mail, and its row is deleted and the mail logged
  // as sent. When the delete fails, the mail is still never offered again; its delete is
  // tried again at the start of every server's turn and run until it succeeds. On a
  // database whose rows are claimed, the delete counts once the claim has committed.
  void cTessikSMTP1_SendComplete();
  void cTessikSMTP1_SendError(const std::string& error);
  void cTessikSMTP1_Status(const std::string& status);

  // For the host and for tests.
  shared::Runtime& runtime() { return rt_; }
  const platform::Timer& timer1() const { return timer1_; }
  platform::SmtpSender& cTessikSMTP1() { return *sender_; }
  // The webhook dispatcher (hook_dispatcher.h), on its own timer beside the mail runs.
  HookDispatcher& hooks() { return *hooks_; }
  int16_t CheckCountdown() const { return CheckCountdown_.value(); }
  const std::string& CurrentQueueID() const { return CurrentQueueID_; }
  const std::string& CurrentDevice() const { return CurrentDevice_; }

 private:
  bool LetLong(const char* property, const char* trace, int32_t value, int32_t minimum,
               int32_t maximum, const char* warning, int32_t& stored);
  std::string TimerTrace() const;
  // Deletes the rows of mails a server accepted whose delete failed before; each that goes
  // is logged as sent. A failure is reported and the row kept for the next try.
  void FinishAcceptedDeletes();
  // The host is stopping: a run ends between two mails.
  bool StopRequested();

  platform::ControlSite& site_;
  shared::Runtime& rt_;
  int32_t timer1_interval_ms_;
  int32_t Min_Between_Checks_ = 5;
  platform::Int16 CheckCountdown_;
  std::string CurrentQueueID_;
  std::string CurrentDevice_;
  // Mails a server accepted whose row could not be deleted yet: Queue_ID to device label.
  std::map<int32_t, std::string> accepted_;
  // The claim of the mail in flight, on a database whose rows are claimed; and the row its
  // SendComplete deleted inside that claim, which counts as gone once the claim commits.
  QueueClaim* claim_ = nullptr;
  std::optional<int32_t> deleted_in_claim_;
  // The open database's queue keeps each mail's refused attempts (queue_attempts.h).
  bool keeps_attempts_ = false;
  std::unique_ptr<platform::SmtpSender> sender_;
  platform::Timer timer1_;
  std::unique_ptr<HookDispatcher> hooks_;
  int32_t width_ = kSizeTwips;
  int32_t height_ = kSizeTwips;
  bool terminated_ = false;
};

}  // namespace mail

#endif  // MAIL_CPELORINWCSMTP_H_
