// Chooses the failures and recoveries to be mailed after a check, fills their templates
// and writes one mail queue row per mail.
//
// A failure is mailed in the check in which its port's flag reaches minus Failure_Count,
// and a recovery in the check in which the flag is back at 1 after such a failure. The
// status update also records such a mail as owed in the port's Port_Announce, and queueing
// the mail clears it in the mail's own transaction: a mail whose check was cut short, or
// whose row could not be stored, is queued by the next complete check, where the flag has
// moved on. A mail
// deliberately not queued in its check (SendOnActivity 0, a template that cannot be read) is
// not made up later. A database without the column is mailed from the flags alone, and
// there a mail not queued in its check is never made up.
//
// Failure: every procedure traps its own run-time and provider errors, reports them under
// its own name and leaves; nothing reaches the caller of QueueMail.
//
// Thread safety: the control's thread only. REQUIRES: the context and the status
// accounting (for display names) outlive this object.
#ifndef MONITOR_NOTIFY_MAIL_QUEUEING_H_
#define MONITOR_NOTIFY_MAIL_QUEUEING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitor/shell/control_context.h"
#include "monitor/status/status_accounting.h"
#include "shared/hook_body.h"
#include "shared/runtime.h"

namespace monitor {

class MailQueueing {
 public:
  MailQueueing(ControlContext& ctx, StatusAccounting& status) : ctx_(ctx), status_(status) {}

  // Runs in the tick of a check, right after the sweep. The lists are read whatever
  // SendOnActivity says; only the queueing depends on it.
  void QueueMail();

 private:
  // A row read from a query, every value as text. A list without bounds holds no rows.
  using TextRow = std::vector<std::string>;
  using TextList = shared::DynamicArray<TextRow>;

  // Failure-mail rows: group label, display name, port number, reason, template id, then
  // device and port id. Empty when the query or a row fails.
  TextList GetFailedEmailDevices();
  // Recovery-mail rows: group label, display name, port number, template id, device and
  // port id.
  TextList GetRecoveredEmailDevices();
  // Composes and queues a mail per row, failures first, each followed by its Email event.
  void Check_EmailOutput(const TextList& failed, const TextList& recovered);
  // Sender, recipients, subject template and the body template of `kind` ("Failure" or
  // "Recovery"; any other kind gives an empty body). A template id without a row gives
  // four empty texts; an id that is not a number or a provider error gives no result.
  shared::DynamicArray<std::string> GetEmailSetting(const std::string& kind,
                                                    const std::string& template_id);
  // "ICMP Ping" for the port number text "0", else the text unchanged.
  std::string GetPort(const std::string& port_num);
  // Inserts one tblMailQueue row, and in the same transaction the webhook messages of the
  // template `template_id` (hook_queueing.h; none for an empty id, as a digest of many
  // templates' ports has); a failure is reported here and nothing is stored. Returns
  // whether the row was stored.
  bool QueMail(const std::string& kind, const std::string& body, const std::string& subject,
               const std::string& sender, const std::string& recipients,
               const std::string& device_name, const std::string& port_num,
               const std::string& template_id = "", const shared::HookFacts& hook_facts = {});

  // The rows of a failure or recovery list, `from_where` being its query from FROM on; with
  // a Monitor_Groups list only the ports of the devices this check probed. The display
  // name resolved.
  TextList ReadEmailList(const std::string& from_where, bool with_reason,
                         const std::vector<platform::Variant>& params);
  // Queues the mails of one list and writes their Email events. Raises on a missing
  // template, which ends the queueing of the check.
  // With `reminders` (one number per row) the failure mails are reminders of those numbers.
  void QueueList(const std::vector<TextRow>& rows, bool failure,
                 const std::vector<int32_t>* reminders = nullptr);
  // Failure-mail rows of the ports owed a reminder in this check (Renotify_Checks), and in
  // `numbers` the number of each reminder. Empty when reminders are off (reminders.cc).
  TextList GetReminderEmailDevices(std::vector<int32_t>* numbers);
  // Queues the reminders as Check_EmailOutput queues failures.
  void QueueReminders(const TextList& rows, const std::vector<int32_t>& numbers);

  // The term of a list condition that adds the ports owed the mail `owed`; empty without
  // the column.
  std::string OwedTerm(int32_t owed) const;
  // The term that leaves out the ports whose failure mail is held back (kFailureMailHeld);
  // empty without the column.
  std::string HeldTerm() const;
  // Clears the mark of the mail of `failure`'s kind of each of `rows` (whose last value
  // is the Port_ID). Traps its own errors.
  void Forget(const std::vector<TextRow>& rows, bool failure);
  // Whether a maintenance window or flapping holds the port's failure (or recovery) mail
  // back in this check.
  bool HeldBack(int32_t port_id, bool failure) const;
  // The event and the mail of each port owed the announcement of its flapping start or
  // stop (flapping_mail.cc).
  void AnnounceFlapping();
  // Clears the port's owed flapping announcement. Raises on a database error.
  void ForgetFlapAnnouncement(int32_t port_id);
  // The event and the mail of each port owed the announcement that it is degraded or
  // normal again (degraded_mail.cc).
  void AnnounceDegraded();
  // Clears the mail marks of the ports that are not mailed (no notification, not tracked,
  // device out of monitoring).
  void ForgetUnmailable();
  // Clears the recovery marks (and the held-back note) of the recoveries the list passed
  // over because their failure mail was held back.
  void ForgetPassedOver();
  // The values of a row's webhook messages.
  shared::HookFacts HookFacts(const TextRow& row, bool failure, const std::string& port_text,
                              const std::string& reason);
  // Runs `insert_mail` (its argument: whether it must return the new row's Queue_ID) and
  // queues the template's webhook messages with it, in one transaction when there are any.
  // Raises; what it stored is then undone.
  void QueueWithHookMessages(const std::string& template_id, const shared::HookFacts& facts,
                             platform::DateTime now,
                             const std::function<int64_t(bool)>& insert_mail);

  // Mails held behind unreachable parents and digests (dependencies.cc). QueueUnreachable
  // queues, per template and per down parent, one mail listing the ports of the devices
  // held behind it whose failure mail is owed, and marks those mails held back
  // (kFailureMailHeld). QueueDigest returns `list` as it is unless Storm_Limit is on and the
  // list is longer; then it queues one digest per distinct recipient text, which counts as
  // each port's mail, writes the Warning event, and returns an empty list. Both trap their
  // own errors; what was not queued stays owed.
  void QueueUnreachable();
  TextList QueueDigest(const TextList& list, bool failure);

  ControlContext& ctx_;
  StatusAccounting& status_;
  // The check (ChecksCompleted) in which tblTemplateHooks was last asked whether it links
  // any template, and its answer.
  std::optional<uint64_t> hooks_asked_in_check_;
  bool any_hook_links_ = false;
  // Whether the database keeps Port_Announce, as this check's queueing found it.
  bool owed_kept_ = false;
  // The ports of this queueing's recovery list passed over (kFailureMailHeld).
  std::vector<int32_t> passed_over_;
};

}  // namespace monitor

#endif  // MONITOR_NOTIFY_MAIL_QUEUEING_H_
