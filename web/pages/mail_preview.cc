/*
 * Fills a mail template with the facts of one port and can put the result in the mail queue as a
 * test. PreviewPorts offers the ports to choose from, ReadMailPort loads one, and FillMail builds
 * the text without touching the database. QueueTestMail stores that finished text, so a later
 * change to the template does not alter a mail already queued.
 */
#include "web/pages/mail_preview.h"

#include "platform/base/local_time.h"
#include "shared/mail_template.h"
#include "web/pages/row_values.h"
#include "web/pages/states.h"
#include "web/store/database.h"

namespace web::pages {

using platform::Variant;

namespace {
// The reason a recovery mail gives, as the monitor writes it.
constexpr const char* kRecoveredReason = "device recovered";
}  // namespace

FilledMail FillMail(const TemplateInput& t, const MailPort& port, bool failure,
                    platform::DateTime now) {
  const std::string port_text = port.num == 0 ? std::string("ICMP Ping") : std::to_string(port.num);
  const std::string reason = failure ? port.last_error : std::string(kRecoveredReason);
  // The facts are given by position, so their order must follow the members of MailFacts; group
  // and device are both strings, and a swap would go unnoticed.
  const shared::MailFacts facts{port.group,
                                port.device,
                                port_text,
                                reason,
                                now.ToGeneralText(),
                                failure ? "failed" : "recovered",
                                platform::LocalZone().ToIso8601(now)};
  FilledMail m;
  // The addresses are copied as they are; placeholders are filled in the subject and body only.
  m.from = t.from;
  m.to = t.address;
  m.subject = shared::FillMailPlaceholders(t.subject, facts);
  m.body = shared::FillMailPlaceholders(failure ? t.failure : t.recovery, facts) + "\r\n";
  return m;
}

std::optional<MailPort> ReadMailPort(platform::Connection& conn, int32_t port_id) {
  platform::Recordset rs;
  // The LEFT JOIN keeps a port whose device has no group, while a port without a device gives no
  // row and so nullopt. The inner SELECT takes a single status row, so several of them cannot
  // multiply the result.
  rs.Open(
      "SELECT tblPortMain.Port_ID, tblGroup.Group_Label, tblDevices.Device_Name, "
      "tblDevices.Device_Alias, tblDevices.MSAgent_Referr_Device, tblPortMain.Port_Num, "
      "(SELECT Port_Last_Error FROM tblPortStatus WHERE tblPortStatus.Port_ID = "
      "tblPortMain.Port_ID ORDER BY rowid LIMIT 1) FROM tblPortMain INNER JOIN tblDevices ON "
      "tblDevices.Device_ID = tblPortMain.Device_ID LEFT JOIN tblGroup ON tblGroup.Group_ID = "
      "tblDevices.Group_ID WHERE tblPortMain.Port_ID = ?",
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(port_id)});
  if (rs.Eof()) return std::nullopt;
  MailPort p;
  // Fields are read by their place in the SELECT, so a column added there shifts the numbers
  // below.
  p.port_id = LongAt(rs, 0);
  p.group = TextAt(rs, 1);
  p.device = DisplayName(TextAt(rs, 2), TextAt(rs, 3), AsBool(rs.Field(4)));
  p.num = LongAt(rs, 5);
  p.last_error = TextAt(rs, 6);
  return p;
}

std::vector<std::pair<int32_t, std::string>> PreviewPorts(platform::Connection& conn,
                                                          int32_t template_id, int limit) {
  std::vector<std::pair<int32_t, std::string>> out;
  platform::Recordset rs;
  // IS NOT DISTINCT FROM yields true or false even for a port with a Null template. A plain =
  // would yield Null, which PostgreSQL sorts first in descending order, ahead of the ports that
  // use the template.
  rs.Open(
      "SELECT tblPortMain.Port_ID, tblDevices.Device_Name, tblDevices.Device_Alias, "
      "tblDevices.MSAgent_Referr_Device, tblPortMain.Port_Type, tblPortMain.Port_Num FROM "
      "tblPortMain INNER JOIN tblDevices ON tblDevices.Device_ID = tblPortMain.Device_ID "
      "ORDER BY (tblPortMain.Email_Template_ID IS NOT DISTINCT FROM ?) DESC, "
      "tblDevices.Device_Name, "
      "tblPortMain.Port_Num LIMIT " +
          std::to_string(limit),
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
      {Variant(template_id)});
  for (; !rs.Eof(); rs.MoveNext()) {
    const std::string name = DisplayName(TextAt(rs, 1), TextAt(rs, 2), AsBool(rs.Field(3)));
    out.emplace_back(LongAt(rs, 0), name + ": " + PortLabel(TextAt(rs, 4), LongAt(rs, 5)));
  }
  return out;
}

int64_t QueueTestMail(platform::Connection& conn, const TemplateInput& t, const MailPort& port,
                      platform::DateTime now) {
  // A test is always the failure mail, so its reason is whatever last error the port has, possibly
  // none.
  const FilledMail m = FillMail(t, port, /*failure=*/true, now);
  store::Transaction tx(conn);
  // Queue_Icon is a literal in the statement, so the eight values fill the eight question marks
  // around it. The subject prefix is added here rather than in FillMail, which leaves previews
  // without it.
  const int64_t id = store::InsertReturningKey(
      conn,
      "INSERT INTO tblMailQueue (Queue_Date, Queue_Icon, Queue_Type, Device_Name, Device_Port, "
      "Mail_From, Mail_To, Mail_Subject, Mail_Body) VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?)",
      {Variant(now), Variant(kTestQueueType), Variant(port.device), Variant(port.num),
       Variant(m.from), Variant(m.to), Variant(kTestSubjectPrefix + m.subject), Variant(m.body)},
      "Queue_ID");
  // The commit comes before the return, so the caller gets the number of a row that is really
  // stored.
  tx.Commit();
  return id;
}

}  // namespace web::pages
