/*
 * Lists the queued mails and deletes single ones on request. QueuePage reads a limited number of
 * rows and the full count through ReadQueue, then turns each row into template data; QueuePost
 * checks the submitted Queue_ID, deletes that row and redirects to the list with a message.
 * ReadOldestQueued gives the earliest queue date by itself. The queue can change between showing a
 * mail and deleting it, so a deletion that finds no row is a normal outcome.
 */
#include "web/pages/queue_page/queue_page.h"

#include "web/pages/form_check.h"
#include "web/pages/row_values.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using platform::Variant;
using view::Data;

// Limits the rows read and rendered, not the count shown: total still covers the whole queue.
constexpr int kShownRows = 200;

}  // namespace

std::vector<QueueRow> ReadQueue(platform::Connection& conn, int limit, int64_t* total) {
  *total = store::QueryCount(conn, "SELECT count(*) FROM tblMailQueue");
  std::vector<QueueRow> rows;
  // A database made before the mail control kept the attempts has no such columns until
  // the mail control opens it.
  const bool attempts = conn.HasColumn("tblMailQueue", "Mail_Last_Try");
  platform::Recordset rs;
  // The three attempt columns are appended after the nine fixed ones, so positions 0 to 8 mean the
  // same in both forms of the query. A new column has to keep the positions read below in step.
  rs.Open(
      std::string("SELECT Queue_ID, Queue_Date, Queue_Type, Device_Name, Device_Port, Mail_From, "
                  "Mail_To, Mail_Subject, Mail_Body") +
          (attempts ? ", Mail_Attempts, Mail_Last_Error, Mail_Last_Try" : "") +
          " FROM tblMailQueue ORDER BY Queue_ID LIMIT " + std::to_string(limit),
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    QueueRow r;
    r.id = static_cast<int64_t>(AsDouble(rs.Field(0)));
    r.date = AsDate(rs.Field(1));
    r.type = TextAt(rs, 2);
    r.device = TextAt(rs, 3);
    r.port = LongAt(rs, 4);
    r.from = TextAt(rs, 5);
    r.to = TextAt(rs, 6);
    r.subject = TextAt(rs, 7);
    r.body = TextAt(rs, 8);
    // Positions 9 to 11 exist only when the columns were selected; otherwise the defaults of
    // QueueRow stand for "no refused attempt".
    if (attempts) {
      r.attempts = LongAt(rs, 9);
      r.last_error = TextAt(rs, 10);
      r.last_try = AsDate(rs.Field(11));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::optional<platform::DateTime> ReadOldestQueued(platform::Connection& conn) {
  platform::Recordset rs;
  rs.Open("SELECT min(Queue_Date) FROM tblMailQueue", conn, platform::CursorType::kForwardOnly,
          platform::LockType::kReadOnly);
  // min() over an empty table still yields one row, holding null, so an empty queue normally
  // passes this test and is settled by AsDate.
  if (rs.Eof()) return std::nullopt;
  return AsDate(rs.Field(0));
}

http::Response QueuePage(PageContext& ctx) {
  int64_t total = 0;
  std::vector<QueueRow> rows;
  {
    // The lease ends with this block, so the connection is not held while the rows are formatted
    // and the page is rendered.
    store::Database::Lease lease = ctx.db.Acquire();
    rows = ReadQueue(lease.conn(), kShownRows, &total);
  }
  const platform::DateTime now = ctx.clock.LocalNow();
  Data d;
  Data list = Data::List();
  for (const QueueRow& r : rows) {
    Data m;
    m.Set("id", std::to_string(r.id));
    m.Set("date", r.date ? view::FormatDate(*r.date) : std::string());
    m.Set("ago", r.date ? view::FormatAgo(*r.date, now) : std::string());
    m.Set("type", r.type);
    m.Set("cls", r.type == "Failed"      ? "st-down"
                 : r.type == "Recovered" ? "st-recovered"
                                         : "st-grey");
    m.Set("device", r.device);
    // Port 0 marks a mail about an ICMP check, which has no port number.
    m.Set("port", r.port == 0 ? std::string("ICMP ping") : "port " + std::to_string(r.port));
    m.Set("from", r.from);
    m.Set("to", r.to);
    m.Set("subject", r.subject);
    m.Set("body", r.body);
    m.Set("tried", r.attempts > 0);
    m.Set("attempts", view::Plural(r.attempts, "attempt", "attempts") + " refused");
    m.Set("last_error", r.last_error);
    m.Set("last_try", r.last_try ? view::FormatAgo(*r.last_try, now) : std::string());
    list.Push(std::move(m));
  }
  d.Set("has_rows", list.size() > 0);
  d.Set("rows", std::move(list));
  d.Set("total", view::Plural(total, "mail", "mails"));
  // With 250 mails queued and 200 rows read, it says "The first 200 are shown."; when all of them
  // fit, the text is empty.
  d.Set("more", total > static_cast<int64_t>(rows.size())
                    ? "The first " + std::to_string(rows.size()) + " are shown."
                    : std::string());
  return RenderPage(ctx, 200, "Mail queue", Nav::kQueue, "pages/queue_page/queue_page", std::move(d), 10);
}

http::Response QueuePost(PageContext& ctx) {
  FormCheck check(ctx.request.form);
  const std::optional<int32_t> id = check.Number("Queue_ID", 1, INT32_MAX);
  // An unreadable form is told apart from a missing or out-of-range number, because the user needs
  // a different message for each. Nothing is deleted in either case.
  if (!check.malformed().empty() || !id) {
    return ErrorPage(ctx, 400, "Bad request",
                     check.malformed().empty()
                         ? "Queue_ID must be a mail's number."
                         : "The form cannot be read: " + check.malformed() + ".");
  }
  store::Database::Lease lease = ctx.db.Acquire();
  int32_t deleted = 0;
  lease.conn().Execute("DELETE FROM tblMailQueue WHERE Queue_ID = ?", {Variant(*id)}, &deleted);
  // The count of deleted rows picks the message: 0 means that the mail left the queue after the
  // page was shown, which is reported without an error status.
  return Redirect(ctx, "/queue",
                  deleted > 0
                      ? "Mail " + std::to_string(*id) + " deleted from the queue."
                      : "Mail " + std::to_string(*id) +
                            " is no longer in the queue: it was sent or deleted meanwhile.");
}

}  // namespace web::pages
