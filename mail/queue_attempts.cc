/*
 * Keeps count of a mail's refused attempts in its queue row: one function adds the columns to an
 * older table, the other fills them with a single UPDATE.
 */
#include "mail/queue_attempts.h"

namespace mail {

bool EnsureAttemptColumns(platform::Connection& db) {
  // The last column added, so a run that stopped before it goes through the list again and skips
  // those already present.
  if (db.HasColumn("tblMailQueue", "Mail_Last_Try")) return true;
  struct Column {
    const char* name;
    const char* sqlite_type;
    const char* pg_type;
  };
  static constexpr Column kColumns[] = {
      {"Mail_Attempts", "INTEGER DEFAULT 0", "integer DEFAULT 0"},
      {"Mail_Last_Error", "TEXT", "text"},
      {"Mail_Last_Try", "DATETIME", "timestamp(0) without time zone"},
  };
  for (const Column& c : kColumns) {
    if (db.HasColumn("tblMailQueue", c.name)) continue;
    // SQLite's type, else PostgreSQL's: the one the engine takes.
    for (const char* type : {c.sqlite_type, c.pg_type}) {
      // PostgreSQL has no DATETIME type, so it refuses that one and the second spelling is tried.
      try {
        db.Execute(std::string("ALTER TABLE tblMailQueue ADD COLUMN ") + c.name + " " + type);
        break;
      } catch (const platform::RunTimeError&) {
        db.Errors().Clear();
      }
    }
  }
  return db.HasColumn("tblMailQueue", "Mail_Last_Try");
}

void RecordRefusedAttempt(platform::Connection& db, int32_t queue_id, const std::string& reason,
                          platform::DateTime when) {
  // NULL + 1 is NULL in SQL; COALESCE makes the first count 1.
  db.Execute(
      "UPDATE tblMailQueue SET Mail_Attempts = COALESCE(Mail_Attempts, 0) + 1, "
      "Mail_Last_Error = ?, Mail_Last_Try = ? WHERE Queue_ID = ?",
      {platform::Variant(reason), platform::Variant(when), platform::Variant(queue_id)});
}

}  // namespace mail
