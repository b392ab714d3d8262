// Notification selection, composition and the mail queue writer.
#include "monitor/notify/mail_queueing.h"

#include <cstdint>
#include <utility>

#include "monitor/notify/hook_queueing.h"
#include "monitor/status/row_batch.h"
#include "platform/base/local_time.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/mail_template.h"
#include "shared/port_head.h"

namespace monitor {
namespace {

// The four tables of a port's notification, joined as the roll-up joins them: a device
// whose group row is missing is mailed with an empty group label.
constexpr const char* kListColumns =
    "SELECT tblGroup.Group_Label AS Group_Label, tblDevices.Device_Name AS Device_Name, "
    "tblDevices.Device_Alias AS Device_Alias, "
    "tblDevices.MSAgent_Referr_Device AS MSAgent_Referr_Device, "
    "tblPortMain.Port_Num AS Port_Num, tblPortStatus.Port_Last_Error AS Port_Last_Error, "
    "tblPortMain.Email_Template_ID AS Email_Template_ID, "
    "tblDevices.Device_ID AS Row_Device_ID, tblPortMain.Port_ID AS Port_ID ";
// What the port is owed, where the database keeps it.
constexpr const char* kOwedColumn = ", tblPortStatus.Port_Announce AS Port_Announce ";
// With a list of groups the device is read too, to keep to the devices the check probed.
constexpr const char* kDeviceColumn = ", tblDevices.Device_ID AS Device_ID ";
constexpr const char* kListFrom =
    "FROM ((tblDevices LEFT JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID) "
    "INNER JOIN tblPortMain ON tblDevices.Device_ID = tblPortMain.Device_ID) "
    "INNER JOIN tblPortStatus ON tblPortMain.Port_ID = tblPortStatus.Port_ID ";
// A device taken out of monitoring is no longer probed, so its ports' flags never move on:
// without this its last failure or recovery would be mailed again after every check.
constexpr const char* kMonitoredDevices = " AND tblDevices.Device_Icon <> 12";

// By port, so that the mails are queued in the same order however the status rows were
// last written: a server keeps rows where their latest update put them.
constexpr const char* kByPort = " ORDER BY tblPortStatus.Port_ID, tblPortStatus.rowid";

// The reason a recovery mail gives in place of the failure's error text.
constexpr const char* kRecoveredReason = "device recovered";

// An element of the template; a template that has no result fails as an array without
// bounds does.
const std::string& TemplateText(const shared::DynamicArray<std::string>& setting, size_t i) {
  if (!shared::IsArrayValid(setting) || i >= setting->size()) {
    platform::RaiseError(platform::kErrSubscriptOutOfRange);
  }
  return (*setting)[i];
}

}  // namespace

void MailQueueing::QueueMail() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "QueueMail", [&] {
    rt.Trace(5, "Entered QueueMail Subroutine.");
    owed_kept_ = KeepsAnnouncements(rt);
    if (owed_kept_) ForgetUnmailable();
    // Held back: one mail per template and parent for the ports of unreachable devices.
    if (owed_kept_) QueueUnreachable();
    const TextList failed = GetFailedEmailDevices();
    passed_over_.clear();
    const TextList recovered = GetRecoveredEmailDevices();
    ForgetPassedOver();
    std::vector<int32_t> reminder_numbers;
    const TextList reminders = GetReminderEmailDevices(&reminder_numbers);
    // Past Storm_Limit, one digest per recipient list instead of a mail per port.
    Check_EmailOutput(QueueDigest(failed, true), QueueDigest(recovered, false));
    QueueReminders(reminders, reminder_numbers);
    AnnounceFlapping();
    AnnounceDegraded();
  });
}

MailQueueing::TextList MailQueueing::GetFailedEmailDevices() {
  shared::Runtime& rt = ctx_.rt();
  TextList result;
  shared::Guard(rt, "GetFailedEmailDevices", [&] {
    rt.Trace(5, "Entered GetFailedEmailDevices Subroutine.");
    // The one check of a failure in which its flag stands at minus Failure_Count.
    const int64_t flag = -static_cast<int64_t>(ctx_.props.Failure_Count);
    result = ReadEmailList(std::string(kListFrom) +
                               "WHERE ((tblPortStatus.Port_Mode = -1 "
                               "AND tblPortStatus.Port_Icon_Flag = ?)" +
                               OwedTerm(kOwedFailureMail) + ")" + HeldTerm() +
                               " AND tblPortStatus.Port_Icon <> 13 "
                               "AND tblPortMain.Port_Email_Notify <> 0" +
                               kMonitoredDevices,
                           /*with_reason=*/true,
                           // Minus a restored Failure_Count of -2^31 is beyond 32 bits.
                           {flag <= INT32_MAX ? platform::Variant(static_cast<int32_t>(flag))
                                              : platform::Variant(static_cast<double>(flag))});
  });
  return result;
}

MailQueueing::TextList MailQueueing::GetRecoveredEmailDevices() {
  shared::Runtime& rt = ctx_.rt();
  TextList result;
  shared::Guard(rt, "GetRecoveredEmailDevices", [&] {
    rt.Trace(5, "Entered GetRecoveredEmailDevices Subroutine.");
    // Mode 2 is a recovery from a failure long enough to have been mailed; flag 1 is the
    // check in which the port answered again.
    result = ReadEmailList(std::string(kListFrom) +
                               "WHERE ((tblPortStatus.Port_Mode = 2 "
                               "AND tblPortStatus.Port_Icon_Flag = 1)" +
                               OwedTerm(kOwedRecoveryMail) +
                               ") AND tblPortStatus.Port_Icon <> 13 "
                               "AND tblPortMain.Port_Email_Notify <> 0" +
                               kMonitoredDevices,
                           /*with_reason=*/false, {});
  });
  return result;
}

MailQueueing::TextList MailQueueing::ReadEmailList(const std::string& from_where, bool with_reason,
                                                   const std::vector<platform::Variant>& params) {
  shared::Runtime& rt = ctx_.rt();
  // With a list of groups, only the ports this check probed: another host mails the ones
  // its own check moved on, also of a device that changed group meanwhile.
  const bool by_device = ctx_.CheckDevices.has_value();
  platform::Recordset rs;
  rs.Open(std::string(kListColumns) + (by_device ? kDeviceColumn : "") +
              (owed_kept_ ? kOwedColumn : "") + from_where + kByPort,
          rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
  rt.CheckDbErrors();
  TextList list;
  platform::Int32 rows;
  while (!rs.Eof()) {
    if (by_device && !ctx_.CheckDevices->contains(rs.Field("Device_ID").ToLong())) {
      rs.MoveNext();
      continue;
    }
    if (HeldBack(rs.Field("Port_ID").ToLong(), with_reason)) {
      rs.MoveNext();
      continue;
    }
    ++rows;
    TextRow row;
    row.push_back(rs.Field("Group_Label").ToTextOrEmpty());
    row.push_back(status_.GetDeviceAlias(rs.Field("Device_Name").ToText(),
                                         rs.Field("Device_Alias").ToTextOrEmpty(),
                                         rs.Field("MSAgent_Referr_Device").ToBool()));
    row.push_back(rs.Field("Port_Num").ToText());
    // A recovery whose failure mail was held back is not mailed: its mark goes.
    if (!with_reason && owed_kept_ && (rs.Field("Port_Announce").ToLong() & kFailureMailHeld)) {
      passed_over_.push_back(rs.Field("Port_ID").ToLong());
      rs.MoveNext();
      continue;
    }
    if (with_reason) row.push_back(rs.Field("Port_Last_Error").ToText());
    row.push_back(rs.Field("Email_Template_ID").ToText());
    // For the webhook messages, before the Port_ID, which stays the last value.
    row.push_back(rs.Field("Row_Device_ID").ToTextOrEmpty());
    row.push_back(rs.Field("Port_ID").ToText());
    if (!list) list.emplace();
    list->push_back(std::move(row));
    rs.MoveNext();
  }
  rs.Close();
  return list;
}

void MailQueueing::Check_EmailOutput(const TextList& failed, const TextList& recovered) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Check_EmailOutput", [&] {
    rt.Trace(5, "Entered Check_EmailOutput Subroutine.");
    if (ctx_.props.SendOnActivity == 0) {
      // A mail not queued in its check is not made up later.
      if (shared::IsArrayValid(failed)) Forget(*failed, true);
      if (shared::IsArrayValid(recovered)) Forget(*recovered, false);
      return;
    }
    if (!shared::IsArrayValid(failed) && !shared::IsArrayValid(recovered)) return;
    rt.Trace(2, "Queueing SMTP mail for delivery.");
    // Failures first, then recoveries: the queue ids, and so the sending order, follow.
    if (shared::IsArrayValid(failed)) QueueList(*failed, /*failure=*/true);
    if (!shared::IsArrayValid(recovered)) return;
    QueueList(*recovered, /*failure=*/false);
  });
}

void MailQueueing::QueueList(const std::vector<TextRow>& rows, bool failure,
                             const std::vector<int32_t>* reminders) {
  shared::Runtime& rt = ctx_.rt();
  // Each mail, its Email event and the clearing of its mark share a transaction of their
  // own: a mail is queued once, or stays owed to the next check. One mail a transaction, as
  // one insert each was: the mail control sees each row as soon as it is whole, and a kill
  // undoes at most the mail being written.
  std::optional<RowBatch> batch;
  if (owed_kept_) batch.emplace(rt, ctx_.loop(), "QueueMail", 1);
  const platform::Int32 count = platform::Int32::From(static_cast<int64_t>(rows.size()));
  for (platform::Int32 i; i < count; ++i) {
    const TextRow& row = rows[static_cast<size_t>(i.value())];
    const std::string& group = row[0];
    const std::string& device = row[1];
    const std::string& port = row[2];
    const std::string& template_id = failure ? row[4] : row[3];
    const std::string reminder =
        reminders ? " (reminder " + std::to_string((*reminders)[i.value()]) + ")" : "";
    const std::string reason = failure ? row[3] + reminder : std::string(kRecoveredReason);
    if (batch) batch->Row();

    const shared::DynamicArray<std::string> setting =
        GetEmailSetting(failure ? "Failure" : "Recovery", template_id);
    // A template that cannot be read ends the queueing of the check; the mail it would have
    // made is dropped rather than owed, so that it does not stop the mails after it for good.
    if (owed_kept_ && (!shared::IsArrayValid(setting) || setting->size() < 4)) {
      Forget({row}, failure);
    }
    std::string event = "Email queued:  " + shared::PortHead(group, device, port);

    const std::string& sender = TemplateText(setting, 0);
    const std::string& recipients = TemplateText(setting, 1);
    const std::string& subject_template = TemplateText(setting, 2);
    const std::string& body_template = TemplateText(setting, 3);

    const std::string port_text = GetPort(port);
    const platform::DateTime now = ctx_.clock().LocalNow();
    const shared::MailFacts facts{group,
                                  device,
                                  port_text,
                                  reason,
                                  now.ToGeneralText(),
                                  failure ? "failed" : "recovered",
                                  platform::LocalZone().ToIso8601(now)};
    const std::string subject = shared::FillMailPlaceholders(subject_template, facts);
    const std::string body = shared::FillMailPlaceholders(body_template, facts) + "\r\n";

    const shared::HookFacts hook_facts = HookFacts(row, failure, port_text, reason);
    // The queue row keeps the port number as read (0 for ICMP), not its display text.
    const bool queued = QueMail(failure ? "Failed" : "Recovered", body, subject, sender, recipients,
                                device, port, template_id, hook_facts);
    // A mail that was not stored stays owed to the next check.
    if (queued) Forget({row}, failure);
    // Written also when the row could not be stored; QueMail has reported that.
    rt.WriteLog(event + (failure ? " has failed" + reminder + "." : " has recovered."),
                shared::kEventEmail, 0, 0, 0);
  }
}

std::string MailQueueing::OwedTerm(int32_t owed) const {
  if (!owed_kept_) return "";
  // The ports of an earlier check whose mails were never queued; the first term lets the
  // index of owed rows answer.
  return " OR (tblPortStatus.Port_Announce <> 0 AND (tblPortStatus.Port_Announce & " +
         std::to_string(owed) + ") <> 0)";
}

std::string MailQueueing::HeldTerm() const {
  // A failure mail held back in this outage is not mailed when the flag gets there.
  return owed_kept_ ? " AND (COALESCE(tblPortStatus.Port_Announce, 0) & 16) = 0" : "";
}

void MailQueueing::Forget(const std::vector<TextRow>& rows, bool failure) {
  if (!owed_kept_) return;
  shared::Runtime& rt = ctx_.rt();
  const int32_t owed = failure ? kOwedFailureMail : kOwedRecoveryMail;
  for (const TextRow& row : rows) {
    ClearOwed(rt, "QueueMail", platform::Variant(row.back()).ToLong(), owed);
  }
}

void MailQueueing::ForgetPassedOver() {
  shared::Runtime& rt = ctx_.rt();
  for (int32_t port_id : passed_over_) {
    ClearOwed(rt, "QueueMail", port_id, kOwedRecoveryMail | kFailureMailHeld);
  }
  passed_over_.clear();
}

void MailQueueing::ForgetUnmailable() {
  shared::Runtime& rt = ctx_.rt();
  status_.ForgetUnannounceable(kOwedFailureMail | kOwedRecoveryMail);
  shared::Guard(rt, "QueueMail", [&] {
    // A port that does not send mail is owed none; a mail made due before notification
    // was switched off is not sent when it is switched on again.
    rt.Db().Execute(
        "UPDATE tblPortStatus SET Port_Announce = Port_Announce & ? WHERE Port_Announce <> 0"
        " AND (Port_Announce & ?) <> 0 AND Port_ID IN (SELECT Port_ID FROM tblPortMain WHERE"
        " Port_Email_Notify = 0 OR Port_Email_Notify IS NULL)",
        {platform::Variant(~(kOwedFailureMail | kOwedRecoveryMail)),
         platform::Variant(kOwedFailureMail | kOwedRecoveryMail)});
    rt.CheckDbErrors();
  });
}

shared::DynamicArray<std::string> MailQueueing::GetEmailSetting(const std::string& kind,
                                                                const std::string& template_id) {
  shared::Runtime& rt = ctx_.rt();
  shared::DynamicArray<std::string> result;
  shared::Guard(rt, "GetEmailSetting", [&] {
    rt.Trace(5, "Entered GetEmailSetting Function.");
    const int32_t id = platform::Variant(template_id).ToLong();
    platform::Recordset rs;
    rs.Open(
        "SELECT Email_Template_ID, Email_From, Email_Address, Email_Subject, Email_Recovery, "
        "Email_Failure FROM tblPortEmailTemplate WHERE Email_Template_ID = ?",
        rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
        {platform::Variant(id)});
    rt.CheckDbErrors();
    std::string sender, recipients, subject, failure_body, recovery_body;
    if (!rs.Eof()) {
      sender = rs.Field("Email_From").ToTextOrEmpty();
      recipients = rs.Field("Email_Address").ToTextOrEmpty();
      subject = rs.Field("Email_Subject").ToTextOrEmpty();
      failure_body = rs.Field("Email_Failure").ToTextOrEmpty();
      recovery_body = rs.Field("Email_Recovery").ToTextOrEmpty();
    }
    rs.Close();
    std::string body;
    if (kind == "Failure") {
      body = std::move(failure_body);
    } else if (kind == "Recovery") {
      body = std::move(recovery_body);
    }
    result = std::vector<std::string>{std::move(sender), std::move(recipients), std::move(subject),
                                      std::move(body)};
  });
  return result;
}

std::string MailQueueing::GetPort(const std::string& port_num) {
  std::string result;
  shared::Guard(ctx_.rt(), "GetPort", [&] {
    ctx_.rt().Trace(5, "Entered GetPort Subroutine.");
    result = port_num == "0" ? "ICMP Ping" : port_num;
  });
  return result;
}

bool MailQueueing::QueMail(const std::string& kind, const std::string& body,
                           const std::string& subject, const std::string& sender,
                           const std::string& recipients, const std::string& device_name,
                           const std::string& port_num, const std::string& template_id,
                           const shared::HookFacts& hook_facts) {
  shared::Runtime& rt = ctx_.rt();
  bool stored = false;
  shared::Guard(rt, "QueMail", [&] {
    rt.Trace(5, "Entered QueMail Subroutine.");
    const int32_t port = platform::Variant(port_num).ToLong();
    const platform::DateTime now = ctx_.clock().LocalNow();
    const auto insert_mail = [&](bool want_id) -> int64_t {
      // One insert per mail, so the mail control sees a row whole or not at all.
      const std::string insert =
          "INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, "
          "Device_Port, Mail_From, Mail_To, Mail_Subject, Mail_Body) "
          "VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?)";
      const std::vector<platform::Variant> values = {now,    kind,       device_name, port,
                                                     sender, recipients, subject,     body};
      if (!want_id) {
        rt.Db().Execute(insert, values);
        rt.CheckDbErrors();
        return 0;
      }
      return InsertReturningId(rt, insert + " RETURNING Queue_ID", values);
    };
    QueueWithHookMessages(template_id, hook_facts, now, insert_mail);
    stored = true;
  });
  return stored;
}

shared::HookFacts MailQueueing::HookFacts(const TextRow& row, bool failure,
                                          const std::string& port_text, const std::string& reason) {
  shared::HookFacts facts;
  facts.type = failure ? "Failed" : "Recovered";
  facts.group = row[0];
  facts.device = row[1];
  facts.port = port_text;
  facts.reason = reason;
  facts.date = platform::LocalZone().ToIso8601(ctx_.clock().LocalNow());
  const size_t ids = failure ? 5 : 4;
  if (row.size() >= ids + 2) {
    facts.device_id = platform::Variant(row[ids]).ToLong();
    facts.port_id = platform::Variant(row[ids + 1]).ToLong();
  }
  if (!ctx_.PublicUrl.empty() && facts.device_id != 0) {
    std::string base = ctx_.PublicUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    facts.url = base + "/device/" + std::to_string(facts.device_id);
  }
  return facts;
}

void MailQueueing::QueueWithHookMessages(const std::string& template_id,
                                         const shared::HookFacts& facts, platform::DateTime now,
                                         const std::function<int64_t(bool)>& insert_mail) {
  shared::Runtime& rt = ctx_.rt();
  if (template_id.empty()) {
    insert_mail(false);
    return;
  }
  const int32_t id = platform::Variant(template_id).ToLong();
  // Whether any template has hooks is asked once a check, so that a database without them
  // pays nothing per mail.
  if (!hooks_asked_in_check_ || *hooks_asked_in_check_ != ctx_.ChecksCompleted) {
    any_hook_links_ = AnyHookLinks(rt);
    hooks_asked_in_check_ = ctx_.ChecksCompleted;
  }
  const std::vector<HookLink> links =
      any_hook_links_ ? ReadHookLinks(rt, id) : std::vector<HookLink>();
  platform::Connection& db = rt.Db();
  // Without messages to queue, the mail row is the one insert it always was.
  if (!QueuesHookMessages(links)) {
    insert_mail(false);
    return;
  }
  if (db.InTransaction()) {
    // Inside the caller's batch, where a failing statement is undone alone: what this mail
    // stored is deleted again when its messages cannot all be stored.
    std::vector<int64_t> messages;
    const int64_t mail = insert_mail(true);
    try {
      QueueHookMessages(rt, links, id, facts, now, &messages);
    } catch (...) {
      shared::SkipOnError([&] {
        for (int64_t m : messages) {
          db.Execute("DELETE FROM tblHookQueue WHERE Hook_Queue_ID = ?",
                     {platform::Variant(static_cast<double>(m))});
        }
        db.Execute("DELETE FROM tblMailQueue WHERE Queue_ID = ?",
                   {platform::Variant(static_cast<double>(mail))});
      });
      throw;
    }
    return;
  }
  db.BeginTrans(platform::TransactionKind::kBatch);
  try {
    insert_mail(false);
    QueueHookMessages(rt, links, id, facts, now, nullptr);
    db.CommitTrans();
  } catch (...) {
    if (db.IsOpen() && db.InTransaction()) shared::SkipOnError([&] { db.RollbackTrans(); });
    throw;
  }
}

}  // namespace monitor

namespace monitor {

bool MailQueueing::HeldBack(int32_t port_id, bool failure) const {
  const MaintenanceNow& m = ctx_.Maintenance;
  // A skipped port was not probed: its flags are the last check's. A muted port's failure
  // mail stays owed to the first check after its window. Its recovery is mailed when its
  // failure was (a failure held back is passed over by its mark); without Port_Announce
  // that cannot be told, and a muted port gets no mail at all.
  if (m.Skips(port_id)) return true;
  // A flapping port's failures and recoveries are not mailed; its start and stop are.
  if (ctx_.Flapping.Flaps(port_id)) return true;
  return m.Mutes(port_id) && (failure || !owed_kept_);
}

}  // namespace monitor
