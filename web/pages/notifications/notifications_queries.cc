/*
 * Reads and writes webhooks, their links to mail templates and the queue of hook messages, using
 * SQL on a connection the caller lends. One column list and one row reader serve both the full
 * list and the single hook, so column order and field positions must change together. Changes to
 * rows run in a Transaction that takes effect only at Commit, and the number of rows touched tells
 * the caller whether the id existed. A queue row whose Hook_Next_Try is NULL is a dead message;
 * the counts, the listing and the retry all rest on that.
 */
#include "web/pages/notifications/notifications_queries.h"

#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::pages {

using platform::Connection;
using platform::Variant;
using store::Transaction;

namespace {

// Runs one statement and returns how many rows it touched, which the callers turn into "found" or
// "not found".
int32_t Run(Connection& conn, const std::string& sql, const std::vector<Variant>& params) {
  int32_t n = 0;
  conn.Execute(sql, params, &n);
  return n;
}

// The statements of schema/monitoring.sql, for a file made before the tables were in it.
struct TableDdl {
  // The name and type are what EnsureHookTables looks up in sqlite_master, so they must match what
  // `sql` creates.
  const char* name;
  const char* type;
  const char* sql;
};
// The order matters: the index comes after tblHookQueue, because SQLite cannot index a table that
// does not exist yet.
constexpr TableDdl kHookTables[] = {
    {"tblWebhooks", "table",
     "CREATE TABLE IF NOT EXISTS tblWebhooks (Hook_ID INTEGER PRIMARY KEY, Hook_Label TEXT "
     "COLLATE NOCASE, Hook_URL TEXT, Hook_Kind TEXT DEFAULT 'json', Hook_Template TEXT DEFAULT "
     "'', Hook_Secret TEXT DEFAULT '', Hook_Timeout INTEGER DEFAULT 10000, Hook_Status INTEGER "
     "DEFAULT 0)"},
    {"tblTemplateHooks", "table",
     "CREATE TABLE IF NOT EXISTS tblTemplateHooks (Email_Template_ID INTEGER NOT NULL, Hook_ID "
     "INTEGER NOT NULL, PRIMARY KEY (Email_Template_ID, Hook_ID))"},
    {"tblHookQueue", "table",
     "CREATE TABLE IF NOT EXISTS tblHookQueue (Hook_Queue_ID INTEGER PRIMARY KEY AUTOINCREMENT, "
     "Hook_ID INTEGER, Hook_Type TEXT, Hook_Group TEXT, Hook_Device TEXT, Hook_Body TEXT, "
     "Hook_Date DATETIME, Hook_Attempts INTEGER DEFAULT 0, Hook_Next_Try DATETIME, "
     "Hook_Last_Error TEXT DEFAULT '')"},
    {"idxHookQueueHook", "index",
     "CREATE INDEX IF NOT EXISTS idxHookQueueHook ON tblHookQueue (Hook_ID, Hook_Queue_ID)"},
};

// HookAt reads these columns by position, so a new one must be added in both places. Column 8
// counts all queued messages of the hook and column 9 only those without a next try. The text ends
// in a space so that a caller can append WHERE or ORDER BY.
constexpr const char* kHookColumns =
    "SELECT Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Template, Hook_Secret, Hook_Timeout, "
    "Hook_Status, (SELECT count(*) FROM tblHookQueue q WHERE q.Hook_ID = tblWebhooks.Hook_ID), "
    "(SELECT count(*) FROM tblHookQueue q WHERE q.Hook_ID = tblWebhooks.Hook_ID AND "
    "q.Hook_Next_Try IS NULL) FROM tblWebhooks ";

HookRow HookAt(const platform::Recordset& rs) {
  HookRow h;
  h.id = LongAt(rs, 0);
  h.label = TextAt(rs, 1);
  h.url = TextAt(rs, 2);
  h.kind = TextAt(rs, 3);
  h.json_template = TextAt(rs, 4);
  // The secret goes no further than this test; the row carries only whether there is one.
  h.has_secret = !TextAt(rs, 5).empty();
  h.timeout_ms = LongAt(rs, 6, 10000);
  h.in_use = AsBool(rs.Field(7));
  h.waiting = static_cast<int64_t>(AsDouble(rs.Field(8)));
  h.dead = static_cast<int64_t>(AsDouble(rs.Field(9)));
  return h;
}

// Gives the six values in the order that both INSERT and UPDATE name their columns. The secret is
// not among them, since an update may leave it alone. In use is stored as -1, as Access stores
// true.
std::vector<Variant> HookParams(const HookInput& in) {
  return {Variant(in.label),         Variant(in.url),        Variant(in.kind),
          Variant(in.json_template), Variant(in.timeout_ms), Variant(in.in_use ? -1 : 0)};
}

}  // namespace

// One column per table is looked for. A tblHookQueue without Hook_Next_Try counts as not there.
bool HasHookTables(Connection& conn) {
  return store::HasColumn(conn, "tblWebhooks", "Hook_ID") &&
         store::HasColumn(conn, "tblTemplateHooks", "Hook_ID") &&
         store::HasColumn(conn, "tblHookQueue", "Hook_Next_Try");
}

// Creates what is missing and returns the names in the order of kHookTables. A second call finds
// everything present and returns an empty list.
std::vector<std::string> EnsureHookTables(Connection& conn) {
  std::vector<std::string> made;
  for (const TableDdl& t : kHookTables) {
    // Only the name and type are compared, so an existing table is left as it is, whatever its
    // columns.
    if (store::QueryCount(conn, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                          {Variant(t.type), Variant(t.name)}) > 0) {
      continue;
    }
    conn.Execute(t.sql);
    made.push_back(t.name);
  }
  return made;
}

// Sorted by label, with the id deciding between equal labels so that the order stays the same from
// one read to the next.
std::vector<HookRow> ReadHooks(Connection& conn) {
  std::vector<HookRow> hooks;
  platform::Recordset rs;
  rs.Open(std::string(kHookColumns) + "ORDER BY Hook_Label, Hook_ID", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) hooks.push_back(HookAt(rs));
  return hooks;
}

std::optional<HookRow> ReadHook(Connection& conn, int32_t id) {
  platform::Recordset rs;
  rs.Open(std::string(kHookColumns) + "WHERE Hook_ID = ?", conn, platform::CursorType::kForwardOnly,
          platform::LockType::kReadOnly, {Variant(id)});
  if (rs.Eof()) return std::nullopt;
  return HookAt(rs);
}

// An unknown id and a hook without a secret both give an empty text; a caller that must tell them
// apart calls ReadHook first, as TestPost does.
std::string ReadHookSecret(Connection& conn, int32_t id) {
  platform::Recordset rs;
  rs.Open("SELECT Hook_Secret FROM tblWebhooks WHERE Hook_ID = ?", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, {Variant(id)});
  return rs.Eof() ? std::string() : TextAt(rs, 0);
}

int32_t InsertHook(Connection& conn, const HookInput& in) {
  Transaction t(conn);
  std::vector<Variant> params = HookParams(in);
  // A new row has no earlier secret to keep, so nullopt is stored as an empty text. It is the
  // seventh value, matching Hook_Secret at the end of the column list.
  params.push_back(Variant(in.secret.value_or("")));
  const int32_t id = static_cast<int32_t>(store::InsertReturningKey(
      conn,
      "INSERT INTO tblWebhooks (Hook_Label, Hook_URL, Hook_Kind, Hook_Template, Hook_Timeout, "
      "Hook_Status, Hook_Secret) VALUES (?, ?, ?, ?, ?, ?, ?)",
      params, "Hook_ID"));
  t.Commit();
  return id;
}

// The statement and its values grow together: seven values without a new secret, eight with one.
// The id goes in last because its placeholder stands in the WHERE clause at the end.
bool UpdateHook(Connection& conn, int32_t id, const HookInput& in) {
  Transaction t(conn);
  std::vector<Variant> params = HookParams(in);
  std::string sql =
      "UPDATE tblWebhooks SET Hook_Label = ?, Hook_URL = ?, Hook_Kind = ?, Hook_Template = ?, "
      "Hook_Timeout = ?, Hook_Status = ?";
  if (in.secret) {
    sql += ", Hook_Secret = ?";
    params.push_back(Variant(*in.secret));
  }
  params.push_back(Variant(id));
  const int32_t n = Run(conn, sql + " WHERE Hook_ID = ?", params);
  t.Commit();
  // SQLite counts the rows matched, not the rows that differ, so saving an unchanged form still
  // returns true.
  return n > 0;
}

// Links and queued messages go first and the hook last, in one transaction, so no reader sees a
// hook half removed. For an unknown id the result is false, but links or messages left under that
// id are still deleted.
bool DeleteHook(Connection& conn, int32_t id) {
  Transaction t(conn);
  Run(conn, "DELETE FROM tblTemplateHooks WHERE Hook_ID = ?", {Variant(id)});
  Run(conn, "DELETE FROM tblHookQueue WHERE Hook_ID = ?", {Variant(id)});
  const int32_t n = Run(conn, "DELETE FROM tblWebhooks WHERE Hook_ID = ?", {Variant(id)});
  t.Commit();
  return n > 0;
}

std::vector<std::pair<int32_t, int32_t>> ReadLinks(Connection& conn) {
  std::vector<std::pair<int32_t, int32_t>> links;
  platform::Recordset rs;
  rs.Open("SELECT Email_Template_ID, Hook_ID FROM tblTemplateHooks ORDER BY 1, 2", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) links.emplace_back(LongAt(rs, 0), LongAt(rs, 1));
  return links;
}

std::vector<std::pair<int32_t, std::string>> ReadTemplateChoices(Connection& conn) {
  std::vector<std::pair<int32_t, std::string>> out;
  platform::Recordset rs;
  rs.Open("SELECT Email_Template_ID, Email_Subject FROM tblPortEmailTemplate ORDER BY 1", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) out.emplace_back(LongAt(rs, 0), TextAt(rs, 1));
  return out;
}

// Checks everything before it changes anything. If template 2 uses hook 5 and the new set is {5,
// 99} with no hook 99, it returns before the DELETE and the old link stays. An empty set just
// removes the links.
bool SetTemplateLinks(Connection& conn, int32_t template_id, const std::set<int32_t>& hooks) {
  Transaction t(conn);
  if (store::QueryCount(conn,
                        "SELECT count(*) FROM tblPortEmailTemplate WHERE Email_Template_ID = ?",
                        {Variant(template_id)}) == 0) {
    return false;
  }
  for (int32_t hook : hooks) {
    if (store::QueryCount(conn, "SELECT count(*) FROM tblWebhooks WHERE Hook_ID = ?",
                          {Variant(hook)}) == 0) {
      return false;
    }
  }
  Run(conn, "DELETE FROM tblTemplateHooks WHERE Email_Template_ID = ?", {Variant(template_id)});
  // The old links are gone and a set holds no duplicates, so the primary key cannot clash here.
  for (int32_t hook : hooks) {
    Run(conn, "INSERT INTO tblTemplateHooks (Email_Template_ID, Hook_ID) VALUES (?, ?)",
        {Variant(template_id), Variant(hook)});
  }
  t.Commit();
  return true;
}

// `total` must not be null. It counts the whole queue, whatever `limit` is: with 50 messages and a
// limit of 10 it is 50 and ten rows come back.
std::vector<HookMessageRow> ReadHookMessages(Connection& conn, int limit, int64_t* total) {
  *total = store::QueryCount(conn, "SELECT count(*) FROM tblHookQueue");
  std::vector<HookMessageRow> rows;
  platform::Recordset rs;
  // The LEFT JOIN keeps messages whose hook row no longer exists; an inner join would hide them
  // from the list while `total` still counted them.
  rs.Open(
      "SELECT q.Hook_Queue_ID, q.Hook_ID, w.Hook_Label, q.Hook_Type, q.Hook_Group, "
      "q.Hook_Device, q.Hook_Body, q.Hook_Last_Error, q.Hook_Date, q.Hook_Next_Try, "
      "q.Hook_Attempts FROM tblHookQueue q LEFT JOIN tblWebhooks w ON w.Hook_ID = q.Hook_ID "
      "ORDER BY q.Hook_Queue_ID LIMIT " +
          std::to_string(limit),
      conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  for (; !rs.Eof(); rs.MoveNext()) {
    HookMessageRow r;
    r.id = static_cast<int64_t>(AsDouble(rs.Field(0)));
    r.hook_id = LongAt(rs, 1);
    r.hook_label = TextAt(rs, 2);
    r.type = TextAt(rs, 3);
    r.group = TextAt(rs, 4);
    r.device = TextAt(rs, 5);
    r.body = TextAt(rs, 6);
    r.last_error = TextAt(rs, 7);
    r.queued = AsDate(rs.Field(8));
    r.next_try = AsDate(rs.Field(9));
    // No next try means the message is dead; this is the same test as in kHookColumns.
    r.dead = rs.Field(9).IsNull();
    r.attempts = LongAt(rs, 10);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Setting Hook_Next_Try to `now` is what brings a dead message back, as it is no longer NULL. The
// last error text is left in place.
bool RetryHookMessage(Connection& conn, int64_t id, platform::DateTime now) {
  Transaction t(conn);
  const int32_t n =
      Run(conn,
          "UPDATE tblHookQueue SET Hook_Date = ?, Hook_Next_Try = ?, Hook_Attempts = 0 "
          "WHERE Hook_Queue_ID = ?",
          {Variant(now), Variant(now), Variant(static_cast<double>(id))});
  t.Commit();
  return n > 0;
}

// Removes a single message, waiting or dead. False means that no row had this id.
bool DeleteHookMessage(Connection& conn, int64_t id) {
  Transaction t(conn);
  const int32_t n = Run(conn, "DELETE FROM tblHookQueue WHERE Hook_Queue_ID = ?",
                        {Variant(static_cast<double>(id))});
  t.Commit();
  return n > 0;
}

}  // namespace web::pages
