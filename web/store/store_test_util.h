// What the front end's database tests share: rows seeded with keys of their own on either
// engine, and results joined into one text to compare.
#ifndef WEB_STORE_STORE_TEST_UTIL_H_
#define WEB_STORE_STORE_TEST_UTIL_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pg_server.h"
#include "tests/support/test_db.h"
#include "web/store/database.h"

namespace web::storetest {

// Runs `sql`, which may insert rows with keys of their own. On PostgreSQL each table's key
// sequence is then moved past the largest key, as SQLite's next key is the largest plus
// one, so that a row a form adds afterwards gets a key of its own.
inline void Seed(const wctest::TestDatabase& db, const std::string& sql) {
  db.Exec(sql);
  if (!db.IsPostgres()) return;
  // In lower case: pg_get_serial_sequence takes the column's name as stored.
  static const char* const kKeys[][2] = {
      {"tblgroup", "group_id"},      {"tbldevices", "device_id"},
      {"tblportmain", "port_id"},    {"tblportresults", "port_result_id"},
      {"tbleventlog", "event_id"},   {"tblportemailtemplate", "email_template_id"},
      {"tblsmtpservers", "smtp_id"},  {"tblwebhooks", "hook_id"},
      {"tblmaintenance", "maint_id"},
  };
  std::string moves;
  for (const auto& [table, key] : kKeys) {
    moves += std::string("SELECT setval(pg_get_serial_sequence('") + table + "', '" + key +
             "'), coalesce(max(" + key + "), 0) + 1, false) FROM " + table + ";";
  }
  db.Exec(moves);
}

// A fresh database seeded with `sql` and the front end's store on it.
struct SeededStore {
  std::unique_ptr<wctest::TestDatabase> db;
  std::unique_ptr<store::Database> store;
};

// The same rows on both engines: [0] an SQLite file, [1] a database on `server`.
inline std::array<SeededStore, 2> SeededOnBothEngines(wctest::PgServer& server,
                                                      const std::string& sql) {
  std::array<SeededStore, 2> out;
  out[0].db = std::make_unique<wctest::TempDatabase>();
  out[1].db = std::make_unique<wctest::TempPgDatabase>(server);
  for (SeededStore& s : out) {
    Seed(*s.db, sql);
    s.store = std::make_unique<store::Database>(store::Database::Options{s.db->DataSource()});
  }
  return out;
}

// A data source beside `db` that names no database: a file that does not exist in its
// folder, or a database its server does not have ("<name>_missing").
inline std::string MissingDataSource(const wctest::TestDatabase& db) {
  if (db.IsPostgres()) {
    const auto& pg = dynamic_cast<const wctest::TempPgDatabase&>(db);
    return pg.server().Uri(pg.name() + "_missing");
  }
  return dynamic_cast<const wctest::TempDatabase&>(db).dir() + "/missing.db";
}

inline std::string Joined(const std::vector<std::string>& items, const std::string& sep = ",") {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace web::storetest

#endif  // WEB_STORE_STORE_TEST_UTIL_H_
