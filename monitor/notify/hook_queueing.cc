/*
 * Turns the hooks linked to a mail template into rows of tblHookQueue. ReadHookLinks loads the
 * links with their hook data, QueuesHookMessages tells from that list whether there is anything to
 * write or report, and QueueHookMessages takes the same list and stores a filled body for each
 * usable hook. AnyHookLinks is a cheaper question about the whole database. Nothing is kept
 * between calls, and no transaction is opened or committed here, so that is left to the caller.
 */
#include "monitor/notify/hook_queueing.h"

#include "platform/database/database.h"

namespace monitor {

using platform::Variant;

bool AnyHookLinks(shared::Runtime& rt) {
  platform::Connection& db = rt.Db();
  // Both tables are tested before the SELECT, which would fail on a database without them.
  if (!db.HasColumn("tblTemplateHooks", "Hook_ID") || !db.HasColumn("tblWebhooks", "Hook_ID")) {
    return false;
  }
  platform::Recordset rs;
  rs.Open("SELECT Hook_ID FROM tblTemplateHooks LIMIT 1", db, platform::CursorType::kForwardOnly,
          platform::LockType::kReadOnly);
  rt.CheckDbErrors();
  const bool any = !rs.Eof();
  rs.Close();
  return any;
}

std::vector<HookLink> ReadHookLinks(shared::Runtime& rt, int32_t template_id) {
  std::vector<HookLink> links;
  platform::Connection& db = rt.Db();
  if (!db.HasColumn("tblTemplateHooks", "Hook_ID") || !db.HasColumn("tblWebhooks", "Hook_ID")) {
    return links;
  }
  platform::Recordset rs;
  // The left join keeps a link whose hook row is gone. For a link to hook 7 without such a hook,
  // Link_Hook_ID is 7 and Hook_ID is NULL, which is how `exists` becomes false while the id stays
  // known for the warning.
  rs.Open(
      "SELECT tblTemplateHooks.Hook_ID AS Link_Hook_ID, tblWebhooks.Hook_ID AS Hook_ID, "
      "tblWebhooks.Hook_Label AS Hook_Label, tblWebhooks.Hook_URL AS Hook_URL, "
      "tblWebhooks.Hook_Kind AS Hook_Kind, tblWebhooks.Hook_Template AS Hook_Template, "
      "tblWebhooks.Hook_Status AS Hook_Status "
      "FROM tblTemplateHooks LEFT JOIN tblWebhooks ON tblWebhooks.Hook_ID = "
      "tblTemplateHooks.Hook_ID "
      "WHERE tblTemplateHooks.Email_Template_ID = ? ORDER BY tblTemplateHooks.Hook_ID",
      db, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant(template_id)});
  rt.CheckDbErrors();
  while (!rs.Eof()) {
    HookLink link;
    link.hook_id = rs.Field("Link_Hook_ID").ToLong();
    link.exists = !rs.Field("Hook_ID").IsNull();
    if (link.exists) {
      const Variant status = rs.Field("Hook_Status");
      // NULL counts as not in use; any other nonzero number, 1 or -1 alike, counts as in use.
      link.in_use = !status.IsNull() && status.ToDouble() != 0;
      link.label = rs.Field("Hook_Label").ToTextOrEmpty();
      link.url = rs.Field("Hook_URL").ToTextOrEmpty();
      link.kind = rs.Field("Hook_Kind").ToTextOrEmpty();
      link.json_template = rs.Field("Hook_Template").ToTextOrEmpty();
    }
    links.push_back(std::move(link));
    rs.MoveNext();
  }
  rs.Close();
  return links;
}

bool QueuesHookMessages(const std::vector<HookLink>& links) {
  for (const HookLink& link : links) {
    // True does not promise a row: the kind and the JSON are checked only in QueueHookMessages.
    if (!link.exists || link.in_use) return true;
  }
  return false;
}

int64_t InsertReturningId(shared::Runtime& rt, const std::string& insert,
                          const std::vector<Variant>& params) {
  platform::Recordset rs;
  rs.Open(insert, rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          params);
  rt.CheckDbErrors();
  // The key is the first returned column, and 0 means that no row came back. It passes through a
  // double, which is exact for integers up to 2^53.
  const int64_t id = rs.Eof() ? 0 : static_cast<int64_t>(rs.Field(0).ToDouble());
  rs.Close();
  return id;
}

void QueueHookMessages(shared::Runtime& rt, const std::vector<HookLink>& links, int32_t template_id,
                       const shared::HookFacts& facts, platform::DateTime now,
                       std::vector<int64_t>* inserted) {
  for (const HookLink& link : links) {
    const std::string id = std::to_string(link.hook_id);
    // Must come before the in_use test: a missing hook has in_use false and would otherwise be
    // skipped without its warning.
    if (!link.exists) {
      rt.WriteLog("Template " + std::to_string(template_id) + " is linked to hook " + id +
                      ", which does not exist: no message was queued for it.",
                  shared::kEventWarning, 0, 0, 0);
      continue;
    }
    if (!link.in_use) continue;
    const std::string name = "hook " + id + " (" + link.label + ")";
    if (!shared::IsHookKind(link.kind)) {
      rt.WriteLog("No message was queued for " + name + ": its kind \"" + link.kind +
                      "\" is not one of json, slack, mattermost, teams, discord, ntfy, gotify.",
                  shared::kEventWarning, 0, 0, 0);
      continue;
    }
    const std::string body = shared::HookBody(link.kind, link.json_template, link.url, facts);
    // Checked after filling, since the inserted values can break a template that was valid before.
    // A result means an error; none means the body parses.
    if (auto why = shared::JsonSyntaxError(body)) {
      rt.WriteLog("No message was queued for " + name +
                      ": its template filled is not valid JSON (" + *why + ").",
                  shared::kEventWarning, 0, 0, 0);
      continue;
    }
    // With device "router", an empty port gives "router", "ICMP Ping" gives "router ICMP Ping" and
    // "443" gives "router port 443".
    const std::string device =
        facts.port.empty() ? facts.device
                           : facts.device + (facts.port == "ICMP Ping" ? std::string(" ICMP Ping")
                                                                       : " port " + facts.port);
    const std::string insert =
        "INSERT INTO tblHookQueue (Hook_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, "
        "Hook_Date, Hook_Attempts, Hook_Next_Try, Hook_Last_Error) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, ?, '')";
    // Seven values for seven placeholders, in column order. The time is given twice, for Hook_Date
    // and Hook_Next_Try, so the first try is due at once.
    const std::vector<Variant> values = {
        Variant(link.hook_id), facts.type, facts.group, device, body, now, now};
    if (inserted != nullptr) {
      // Skipped links add no key, so positions in `inserted` need not match those in `links`.
      inserted->push_back(InsertReturningId(rt, insert + " RETURNING Hook_Queue_ID", values));
    } else {
      rt.Db().Execute(insert, values);
      rt.CheckDbErrors();
    }
  }
}

}  // namespace monitor
