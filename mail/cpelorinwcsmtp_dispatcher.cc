// The mail queue dispatcher of cPelorinWCSMTP: one run offers every queued mail to each
// usable SMTP server in use, alphabetically by server name, and the sender's events delete
// what was sent and log what was not.
//
// The queue is read afresh for each server, so a server only sees the mails the servers
// before it failed to send (and mails queued since). Only one mail is ever in flight: the
// next is loaded after the sender has gone idle, which is what lets the events identify
// their mail by CurrentQueueID and CurrentDevice alone.
//
// Each server row may say how its connection is secured (SMTPServer_Security: 0 plain, 1
// STARTTLS required, 2 implicit TLS). A file made before that column existed reads as all
// plain, and a value the sender does not know keeps the server out of the run, never
// falling back to plain.
//
// A server's pass reads one row at a time, the next Queue_ID after the last one offered,
// right before it goes to the sender: a row removed meanwhile (the queue cleared, a front end
// deleting it) is never sent, and a large queue costs memory by the row, not by the queue.
// The pass covers the rows queued when it began; later ones wait for the next server's turn
// or the next run.
//
// On a database several mail hosts share (PostgreSQL), each row is claimed from its read
// until its outcome is known (queue_claim.h): another mail control skips the row meanwhile
// and takes the next one, so no mail goes out twice, and one that dies mid-send leaves the
// row to the others.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mail/cpelorinwcsmtp.h"
#include "mail/hook_dispatcher.h"
#include "mail/queue_attempts.h"
#include "mail/queue_claim.h"
#include "platform/database/database.h"

namespace mail {

using platform::Str;
using platform::Variant;

namespace {

// Every column, so that SMTPServer_Security is read where the file has it and the same
// statement serves a file made before it.
constexpr const char* kServersSql =
    "SELECT * FROM tblSMTPServers WHERE SMTP_Status <> 0 ORDER BY SMTPServer_Name";
constexpr const char* kSecurityColumn = "SMTPServer_Security";
constexpr const char* kLastQueuedSql = "SELECT MAX(Queue_ID) AS Last_ID FROM tblMailQueue";
constexpr const char* kNextMailSql =
    "SELECT Queue_ID, Device_Name, Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body "
    "FROM tblMailQueue WHERE Queue_ID > ? AND Queue_ID <= ? ORDER BY Queue_ID LIMIT 1";
// The same read under a claim: a row another mail control holds is passed over.
const std::string kClaimNextMailSql = std::string(kNextMailSql) + QueueClaim::kLockSuffix;
constexpr const char* kDeleteSql = "DELETE FROM tblMailQueue WHERE Queue_ID = ?";

// A server in use as it was read: every value as text, converted when its turn comes, so
// a row that does not convert stops the run there and not before.
struct ServerRow {
  std::string id;
  std::string name;
  std::string timeout;
  std::string port;
  std::string security;  // empty for a Null, and where the column does not exist
};

// Leading and trailing blanks removed (spaces only, as the language trims).
std::string TrimBlanks(const std::string& s) {
  const size_t begin = s.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

std::vector<ServerRow> ReadServers(shared::Runtime& rt) {
  std::vector<ServerRow> servers;
  platform::Recordset rs;
  rs.Open(kServersSql, rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  rt.CheckDbErrors();
  const bool has_security = rs.HasField(kSecurityColumn);
  while (!rs.Eof()) {
    servers.push_back({rs.Field("SMTP_ID").ToText(), rs.Field("SMTPServer_Name").ToTextOrEmpty(),
                       rs.Field("SMTPServer_Timeout").ToTextOrEmpty(),
                       rs.Field("SMTPServer_Port").ToTextOrEmpty(),
                       has_security ? rs.Field(kSecurityColumn).ToTextOrEmpty() : std::string()});
    rs.MoveNext();
  }
  rs.Close();
  return servers;
}

// The security mode a row's text stands for: plain for a Null, else exactly 0, 1 or 2.
std::optional<int32_t> SecurityMode(const std::string& text) {
  const std::string t = TrimBlanks(text);
  if (t.empty() || t == "0") return platform::kSmtpPlain;
  if (t == "1") return platform::kSmtpStartTls;
  if (t == "2") return platform::kSmtpImplicitTls;
  return std::nullopt;
}

// The Queue_ID of the newest row, or nothing when the queue is empty.
std::optional<int32_t> LastQueued(shared::Runtime& rt) {
  platform::Recordset rs;
  rs.Open(kLastQueuedSql, rt.Db(), platform::CursorType::kForwardOnly,
          platform::LockType::kReadOnly);
  rt.CheckDbErrors();
  const Variant last = rs.Field("Last_ID");
  rs.Close();
  if (last.IsNull()) return std::nullopt;
  return last.ToLong();
}

}  // namespace

void cPelorinWCSMTP::ProcessMailQue() {
  shared::Guard(rt_, "ProcessMailQue", [&] {
    rt_.Trace(5, "Entered SMTP ProcessMailQue Sub.");
    FinishAcceptedDeletes();
    const std::vector<ServerRow> servers = ReadServers(rt_);

    // Webhooks alone keep the control on: their messages go out without any mail server.
    if (servers.empty() && hooks_->HooksInUse()) return;
    if (servers.empty()) {
      rt_.Notice(std::string("SMTP mail notification is being disabled because no SMTP server "
                             "information was ") +
                     "found in the database.",
                 platform::kLogInformation, shared::kEventSmtpError);
      SMTP_Checking(0);
      return;
    }

    for (const ServerRow& server : servers) {
      // A stop ends the run between two mails; what is left stays queued.
      if (StopRequested()) return;
      const int32_t id = Variant(server.id).ToLong();
      const int32_t timeout = Variant(server.timeout).ToLong();
      const int32_t port = Variant(server.port).ToLong();
      const std::string name = TrimBlanks(server.name);

      if (!IsValidSMTPServer(name, timeout, port)) {
        rt_.Notice("Skipping using SMTP server:  " + name + " because the values are not valid.  " +
                       "The server name must be greater than 1 character.  " +
                       "The timeout values must be between 10,000 and 60,000 milliseconds.  " +
                       "The SMTP port must be between 1 and 65,000.",
                   platform::kLogInformation, shared::kEventSmtpError);
        DisableSMTPServer(id);
        continue;
      }
      const std::optional<int32_t> security = SecurityMode(server.security);
      if (!security) {
        rt_.Notice("Skipping using SMTP server:  " + name + " because its SMTPServer_Security " +
                       "value " + server.security + " is not valid.  It must be 0 (plain), " +
                       "1 (STARTTLS required) or 2 (implicit TLS).",
                   platform::kLogError, shared::kEventSmtpError);
        continue;
      }

      FinishAcceptedDeletes();
      const std::optional<int32_t> last = LastQueued(rt_);
      const bool claiming = QueueClaim::ClaimsRows(rt_);
      for (int32_t after = 0; last && !StopRequested();) {
        QueueClaim claim(rt_, claiming);
        platform::Recordset queue;
        queue.Open(claiming ? kClaimNextMailSql : std::string(kNextMailSql), rt_.Db(),
                   platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
                   {after, *last});
        rt_.CheckDbErrors();
        if (queue.Eof()) {
          queue.Close();
          claim.Commit();
          break;
        }
        const std::string label = queue.Field("Device_Name").ToTextOrEmpty() + " port " +
                                  GetPort(queue.Field("Device_Port"));
        const int32_t queue_id = queue.Field("Queue_ID").ToLong();
        const std::string to = queue.Field("Mail_To").ToTextOrEmpty();
        const std::string subject = queue.Field("Mail_Subject").ToTextOrEmpty();
        const std::string body = queue.Field("Mail_Body").ToTextOrEmpty();
        const std::string from = queue.Field("Mail_From").ToTextOrEmpty();
        queue.Close();
        after = queue_id;
        // A server has taken it: only its delete is left to do.
        if (accepted_.count(queue_id) != 0) {
          claim.Commit();
          continue;
        }
        CurrentQueueID_ = Str(queue_id);
        CurrentDevice_ = label;
        claim_ = &claim;
        SendEmailMessage(from, body, subject, to, name, timeout, port, *security);
        claim_ = nullptr;
        // The row's delete, when the server took the mail, is kept only by the commit: until
        // then the mail stays among the accepted ones, never offered again by this host.
        const std::optional<int32_t> deleted = std::exchange(deleted_in_claim_, std::nullopt);
        if (claim.Commit() && deleted) accepted_.erase(*deleted);
      }
    }
  });
}

bool cPelorinWCSMTP::IsValidSMTPServer(const std::string& name, int32_t timeout, int32_t port) {
  bool valid = false;
  shared::Guard(rt_, "IsValidSMTPServer", [&] {
    rt_.Trace(5, "Entered SMTP IsValidSMTPServer Sub.");
    // A one-character name is a usable host name (a short name the resolver completes);
    // only a name that is nothing but blanks is refused.
    if (TrimBlanks(name).empty()) return;
    if (timeout < 10000 || timeout > 60000) return;
    if (port < 1 || port > 65000) return;
    valid = true;
  });
  return valid;
}

void cPelorinWCSMTP::SendEmailMessage(const std::string& sender_address, const std::string& body,
                                      const std::string& subject, const std::string& recipient,
                                      const std::string& server_name, int32_t timeout, int32_t port,
                                      int32_t security) {
  shared::Guard(rt_, "SendEmailMessage", [&] {
    rt_.Trace(5, "Entered SMTP SendEmailMessage Sub.");
    platform::SmtpSender& sender = *sender_;
    sender.Reset();
    sender.SetTimeout(timeout);
    sender.SetServerName(server_name);
    // The server row's port is the one users configure for it; the sender connects there.
    sender.SetPort(port);
    sender.SetSecurity(security);
    sender.SetToAddress(recipient);
    sender.SetFromAddress(sender_address);
    sender.SetSubject(subject);
    sender.SetBody(body);
    sender.Send();
    // Busy only clears with the outcome event, which the loop delivers: block in the loop
    // until something has been dispatched instead of polling. The sender's own Timeout
    // bounds the wait.
    while (sender.Busy()) site_.Loop().WaitForEvent();
  });
}

std::string cPelorinWCSMTP::GetPort(const Variant& port) {
  std::string text;
  shared::Guard(rt_, "GetPort", [&] {
    rt_.Trace(5, "Entered SMTP GetPort Subroutine.");
    // A Null is not equal to 0 and then fails the conversion to text, as it does in the
    // language; a text that is not a number fails the comparison.
    if (!port.IsNull() && port.ToDouble() == 0) {
      text = "ICMP Ping";
    } else {
      text = port.ToText();
    }
  });
  return text;
}

void cPelorinWCSMTP::DisableSMTPServer(int32_t id) {
  shared::Guard(rt_, "DisableSMTPServer", [&] {
    rt_.Trace(5, "Entered SMTP DisableSMTPServer Sub.");
    rt_.Db().Execute("UPDATE tblSMTPServers SET SMTP_Status = 0 WHERE SMTP_ID = ?", {id});
    rt_.CheckDbErrors();
  });
}

void cPelorinWCSMTP::cTessikSMTP1_SendComplete() {
  shared::Guard(rt_, "cTessikSMTP1_SendComplete", [&] {
    rt_.Trace(5, "Entered SMTP cTessikSMTP1_SendComplete Sub.");
    const int32_t queue_id = Variant(CurrentQueueID_).ToLong();
    // Remembered before the delete: a mail the server took must never be offered again,
    // even when its row cannot be deleted now. FinishAcceptedDeletes tries again later.
    accepted_[queue_id] = CurrentDevice_;
    rt_.Db().Execute(kDeleteSql, {queue_id});
    rt_.CheckDbErrors();
    if (claim_ != nullptr && claim_->Held()) {
      deleted_in_claim_ = queue_id;  // done once the claim commits
    } else {
      accepted_.erase(queue_id);
    }
    rt_.WriteLog("Email notification sent for " + CurrentDevice_ + ".", shared::kEventSmtp, 0, 0,
                 0);
  });
}

void cPelorinWCSMTP::FinishAcceptedDeletes() {
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    bool deleted = false;
    shared::Guard(rt_, "cTessikSMTP1_SendComplete", [&] {
      rt_.Db().Execute(kDeleteSql, {it->first});
      rt_.CheckDbErrors();
      deleted = true;
    });
    if (!deleted) {
      ++it;
      continue;
    }
    rt_.WriteLog("Email notification sent for " + it->second + ".", shared::kEventSmtp, 0, 0, 0);
    it = accepted_.erase(it);
  }
}

bool cPelorinWCSMTP::StopRequested() { return site_.Loop().QuitRequested(); }

void cPelorinWCSMTP::cTessikSMTP1_SendError(const std::string& error) {
  shared::Guard(rt_, "cTessikSMTP1_SendError", [&] {
    rt_.Trace(5, "Entered SMTP cTessikSMTP1_SendError Sub.");
    const std::string text = "The notification email for " + CurrentDevice_ +
                             " was not sent because " + platform::LCase(error) + ".";
    if (sender_->ErrorKind() == platform::SmtpErrorKind::kSecurity) {
      rt_.LogEvent(text, platform::kLogError);
    }
    rt_.WriteLog(text, shared::kEventSmtpError, 0, 0, 0);
  });
  if (!keeps_attempts_ || !rt_.DBLoaded) return;
  shared::Guard(rt_, "RecordRefusedAttempt", [&] {
    RecordRefusedAttempt(rt_.Db(), Variant(CurrentQueueID_).ToLong(), error,
                         rt_.clock().LocalNow());
    rt_.CheckDbErrors();
  });
}

void cPelorinWCSMTP::cTessikSMTP1_Status(const std::string& status) { rt_.Trace(2, status); }

}  // namespace mail
