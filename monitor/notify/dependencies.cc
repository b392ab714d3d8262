// The mails that stand for many: one per template and down parent for the failures held
// behind it, and a digest per recipient list when one check would mail more ports than
// Storm_Limit. Each mail, its Email event and the marks of the ports it stands for share a
// transaction, so a port is in one mail or stays owed to the next check.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "monitor/notify/mail_queueing.h"
#include "monitor/status/reachability.h"
#include "monitor/status/row_batch.h"
#include "platform/base/local_time.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/mail_template.h"
#include "shared/port_head.h"

namespace monitor {
namespace {

using platform::Variant;

// The line of a port in a mail that lists many: group, device, port and, for a failure,
// the reason.
std::string PortLine(const std::string& group, const std::string& device, const std::string& port,
                     const std::string* reason) {
  // A null reason leaves the line at its head, as for recoveries. An empty reason still adds the
  // ": ".
  std::string line = shared::PortHead(group, device, port);
  if (reason != nullptr) line += ": " + *reason;
  return line;
}

// Changes only the named bits and leaves the others of Port_Announce as they are. The database
// works on the stored value in one UPDATE, so no earlier read can go stale. Clearing comes before
// setting: 3 with clear 1 and set 4 becomes (3 & ~1) | 4 = 6, and a bit given in both ends up set.
void SetAnnounce(shared::Runtime& rt, int32_t port_id, int32_t clear, int32_t set) {
  rt.Db().Execute(
      "UPDATE tblPortStatus SET Port_Announce = (Port_Announce & ?) | ? WHERE Port_ID = ?",
      {Variant(~clear), Variant(set), Variant(port_id)});
  rt.CheckDbErrors();
}

}  // namespace

// Works in two passes. The first reads the held ports and sorts them into one list per template
// and parent; the second queues a mail for each list and then changes the marks of its ports. The
// recordset is closed before the first write, so the marks cannot shift the rows still being read.
void MailQueueing::QueueUnreachable() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "QueueUnreachable", [&] {
    if (ctx_.props.SendOnActivity == 0 || !KeepsDependencies(rt.Db())) return;
    struct Held {
      std::string line;
      int32_t device_id;
      int32_t port_id;
    };
    // Template, then parent: the ports of one mail.
    std::map<std::pair<int32_t, int32_t>, std::vector<Held>> mails;
    {
      platform::Recordset rs;
      // The inner join on tblDeviceUnreachable limits this to devices recorded as behind another
      // one, while the left join keeps devices without a group. The ORDER BY matters beyond this
      // query: rows are appended as they come, so it is also the order of the lines in each mail.
      rs.Open(
          "SELECT tblDeviceUnreachable.Behind_Device_ID AS Behind_ID, tblGroup.Group_Label,"
          " tblDevices.Device_ID, tblDevices.Device_Name, tblDevices.Device_Alias,"
          " tblDevices.MSAgent_Referr_Device, tblPortMain.Port_Num, tblPortMain.Port_ID,"
          " tblPortMain.Email_Template_ID, tblPortStatus.Port_Last_Error"
          " FROM (((tblDeviceUnreachable INNER JOIN tblDevices ON tblDevices.Device_ID ="
          " tblDeviceUnreachable.Device_ID) LEFT JOIN tblGroup ON tblGroup.Group_ID ="
          " tblDevices.Group_ID) INNER JOIN tblPortMain ON tblPortMain.Device_ID ="
          " tblDevices.Device_ID) INNER JOIN tblPortStatus ON tblPortStatus.Port_ID ="
          " tblPortMain.Port_ID WHERE tblPortStatus.Port_Announce <> 0 AND"
          " (tblPortStatus.Port_Announce & 4) <> 0 AND tblPortStatus.Port_Mode = -1 AND"
          " tblPortStatus.Port_Icon <> 13 AND tblPortMain.Port_Email_Notify <> 0 AND"
          " tblDevices.Device_Icon <> 12 ORDER BY tblGroup.Group_Label, tblDevices.Device_Name,"
          " tblPortMain.Port_Num",
          rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
      rt.CheckDbErrors();
      while (!rs.Eof()) {
        const int32_t device_id = rs.Field("Device_ID").ToLong();
        // Without a device list every row counts. A port skipped here keeps its marks and stays
        // owed to a check that covers its device.
        if (!ctx_.CheckDevices || ctx_.CheckDevices->contains(device_id)) {
          const std::string reason = rs.Field("Port_Last_Error").ToTextOrEmpty();
          const std::string device = status_.GetDeviceAlias(
              rs.Field("Device_Name").ToTextOrEmpty(), rs.Field("Device_Alias").ToTextOrEmpty(),
              rs.Field("MSAgent_Referr_Device").ToBool());
          const Variant template_id = rs.Field("Email_Template_ID");
          // Ports without a template share key 0. Two ports behind the same parent but with
          // different templates land in two mails, since each template has its own sender,
          // recipients and text.
          mails[{template_id.IsNull() ? 0 : template_id.ToLong(), rs.Field("Behind_ID").ToLong()}]
              .push_back({PortLine(rs.Field("Group_Label").ToTextOrEmpty(), device,
                                   rs.Field("Port_Num").ToText(), &reason),
                          device_id, rs.Field("Port_ID").ToLong()});
        }
        rs.MoveNext();
      }
      rs.Close();
    }
    if (mails.empty()) return;

    RowBatch batch(rt, ctx_.loop(), "QueueUnreachable");
    for (const auto& [key, ports] : mails) {
      // Called once per mail, not per port: the mail, its event and the marks of its ports belong
      // together and must not be split.
      batch.Row();
      const auto& [template_id, parent_id] = key;
      // Both stay empty when the parent's own device row is gone; the mail is still queued, with
      // blank names.
      std::string parent, parent_group;
      {
        platform::Recordset rs;
        rs.Open(
            "SELECT tblDevices.Device_Name, tblDevices.Device_Alias,"
            " tblDevices.MSAgent_Referr_Device, tblGroup.Group_Label FROM tblDevices LEFT JOIN"
            " tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID WHERE tblDevices.Device_ID = ?",
            rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
            {Variant(parent_id)});
        rt.CheckDbErrors();
        if (!rs.Eof()) {
          parent = status_.GetDeviceAlias(rs.Field("Device_Name").ToTextOrEmpty(),
                                          rs.Field("Device_Alias").ToTextOrEmpty(),
                                          rs.Field("MSAgent_Referr_Device").ToBool());
          parent_group = rs.Field("Group_Label").ToTextOrEmpty();
        }
        rs.Close();
      }
      std::vector<int32_t> devices;
      for (const Held& h : ports) devices.push_back(h.device_id);
      // A device appears once per failed port, and std::unique drops only neighbouring duplicates,
      // hence the sort. Device ids 7, 3, 7 become 3, 7, 7 and then 3, 7, so the reason reads "2
      // devices unreachable behind it".
      std::sort(devices.begin(), devices.end());
      devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
      const std::string reason = std::to_string(devices.size()) + " devices unreachable behind it";

      const shared::DynamicArray<std::string> setting =
          GetEmailSetting("Failure", std::to_string(template_id));
      // The setting holds sender, recipients, subject and body in that order; the size test keeps
      // indexes 0 to 3 in range.
      if (shared::IsArrayValid(setting) && setting->size() >= 4) {
        const std::string date = ctx_.clock().LocalNow().ToGeneralText();
        // The port is passed as empty text because the mail is about the parent device, not one of
        // its ports.
        const std::string subject =
            shared::FillPlaceholders((*setting)[2], parent_group, parent, "", reason, date);
        std::string body =
            shared::FillPlaceholders((*setting)[3], parent_group, parent, "", reason, date) +
            "\r\n";
        for (const Held& h : ports) body += h.line + "\r\n";
        shared::HookFacts facts;
        facts.type = "Failed";
        facts.group = parent_group;
        facts.device = parent;
        facts.reason = reason;
        facts.date = platform::LocalZone().ToIso8601(ctx_.clock().LocalNow());
        facts.device_id = parent_id;
        if (!ctx_.PublicUrl.empty()) {
          // Drops trailing slashes so that the path does not start with a double one: "base//" is
          // cut to "base". For a text of slashes only, npos + 1 wraps to 0 and the prefix is
          // empty.
          facts.url = ctx_.PublicUrl.substr(0, ctx_.PublicUrl.find_last_not_of('/') + 1) +
                      "/device/" + std::to_string(parent_id);
        }
        // On false the loop goes on before any mark is touched, so these ports remain owed.
        // Marking them first would lose their mail.
        if (!QueMail("Failed", body, subject, (*setting)[0], (*setting)[1], parent, "0",
                     std::to_string(template_id), facts)) {
          continue;
        }
        rt.WriteLog(
            "Email queued:  " + parent_group + " - " + parent + " has failed; " + reason + ".",
            shared::kEventEmail, 0, 0, 0);
      }
      // Held back also when the template cannot be read, as a port's own mail is dropped then.
      for (const Held& h : ports) {
        shared::Guard(rt, "QueueUnreachable", [&] {
          // Takes the owed failure mail off the port and records that it was held behind a parent.
          // AnnounceFlapping clears kFailureMailHeld when a port's recovery is to be mailed again,
          // so the bit must be set here for ports that had no mail of their own.
          SetAnnounce(rt, h.port_id, kOwedFailureMail,
                      kFailureMailHeld | kFailureMailHeldBehindParent);
        });
      }
    }
    batch.Commit();
  });
}

// Returns the rows the caller still has to mail one by one: the whole list when no digest is due,
// else none. With Storm_Limit 5, five rows come back unchanged and six go into digests; a limit of
// 0 or less turns digests off.
MailQueueing::TextList MailQueueing::QueueDigest(const TextList& list, bool failure) {
  const int32_t limit = ctx_.props.Storm_Limit;
  if (limit <= 0 || ctx_.props.SendOnActivity == 0 || !shared::IsArrayValid(list) ||
      list->size() <= static_cast<size_t>(limit)) {
    return list;
  }
  shared::Runtime& rt = ctx_.rt();
  // Starts as the full list, so an error while the templates are read still leaves every row to be
  // mailed singly.
  TextList rest = list;
  shared::Guard(rt, "QueueDigest", [&] {
    // Rows: group, device, port, [reason,] template, port id.
    const size_t template_at = failure ? 4 : 3;
    struct Digest {
      std::string sender;
      std::vector<const TextRow*> rows;
    };
    // Grouping is by recipients, not template, so two templates with the same recipient text share
    // one digest, sent from the sender of the first row. The text is compared exactly; the same
    // addresses in another order make another digest.
    std::map<std::string, Digest> digests;  // by recipient text
    // Reads each template once per call, and keeps an unusable result too, so that it is not read
    // again for every row.
    std::map<std::string, shared::DynamicArray<std::string>> templates;
    for (const TextRow& row : *list) {
      auto t = templates.find(row[template_at]);
      if (t == templates.end()) {
        t = templates
                .emplace(row[template_at],
                         GetEmailSetting(failure ? "Failure" : "Recovery", row[template_at]))
                .first;
      }
      if (!shared::IsArrayValid(t->second) || t->second->size() < 4) {
        Forget({row}, failure);  // as a port's own mail is dropped for such a template
        continue;
      }
      Digest& d = digests[(*t->second)[1]];
      if (d.rows.empty()) d.sender = (*t->second)[0];
      // Points into the caller's list, which is not changed here and outlives the digests.
      d.rows.push_back(&row);
    }
    // Counts the whole list, including rows just dropped for their template; the subject of each
    // digest counts only its own rows.
    const std::string n = std::to_string(list->size());
    const std::string what = failure ? " ports failed" : " ports recovered";
    rt.WriteLog("Outage: " + n + what +
                    " in one check; one digest mail queued per recipient list instead of " + n +
                    " mails.",
                shared::kEventWarning, 0, 0, 0);

    // From here on a port is in its digest or stays owed, never mailed on its own.
    rest = TextList();
    RowBatch batch(rt, ctx_.loop(), "QueueDigest");
    for (auto& [recipients, d] : digests) {
      batch.Row();
      // Ports compare as numbers, so 80 comes before 443, which text order would reverse. The two
      // values are named because std::tie needs lvalues.
      std::stable_sort(d.rows.begin(), d.rows.end(), [](const TextRow* a, const TextRow* b) {
        const double port_a = Variant((*a)[2]).ToDouble();
        const double port_b = Variant((*b)[2]).ToDouble();
        return std::tie((*a)[0], (*a)[1], port_a) < std::tie((*b)[0], (*b)[1], port_b);
      });
      // The digest writes its own subject and body, such as "12 ports failed"; the templates
      // supply only sender and recipients.
      const std::string subject = std::to_string(d.rows.size()) + what;
      std::string body;
      for (const TextRow* row : d.rows) {
        body += PortLine((*row)[0], (*row)[1], (*row)[2], failure ? &(*row)[3] : nullptr) + "\r\n";
      }
      if (!QueMail(failure ? "Failed" : "Recovered", body, subject, d.sender, recipients, "",
                   "0")) {
        continue;  // owed to the next check
      }
      std::vector<TextRow> rows;
      for (const TextRow* row : d.rows) rows.push_back(*row);
      // Runs only after QueMail has succeeded, so a digest that could not be queued leaves its
      // ports owed.
      Forget(rows, failure);
      rt.WriteLog("Email queued:  " + subject + ".", shared::kEventEmail, 0, 0, 0);
    }
    batch.Commit();
  });
  return rest;
}

}  // namespace monitor
