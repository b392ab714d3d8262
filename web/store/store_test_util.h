// What the front end's database tests share: rows seeded with keys of their own on either
// engine, and results joined into one text to compare.
#ifndef WEB_STORE_STORE_TEST_UTIL_H_
#define WEB_STORE_STORE_TEST_UTIL_H_

#include <string>
#include <vector>

#include "tests/support/test_db.h"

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
      {"tblsmtpservers", "smtp_id"},
  };
  std::string moves;
  for (const auto& [table, key] : kKeys) {
    moves += std::string("SELECT setval(pg_get_serial_sequence('") + table + "', '" + key +
             "'), coalesce(max(" + key + "), 0) + 1, false) FROM " + table + ";";
  }
  db.Exec(moves);
}

inline std::string Joined(const std::vector<std::string>& items, const std::string& sep = ",") {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace web::storetest

#endif  // WEB_STORE_STORE_TEST_UTIL_H_
