// Applying a phase's probe results to tblPortStatus many rows at a time: a set of results
// reads its status rows in one statement (held for update, as the row-by-row update holds
// each), moves them in memory with the same state machine (port_state.h), and writes them
// back in one multi-row UPDATE per shape of change, its history rows in one INSERT. On a
// server each statement is a round trip, so a phase costs a few per set instead of three
// per result; the rows written are those the row-by-row update writes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/status/flapping.h"
#include "monitor/status/port_state.h"
#include "monitor/status/row_batch.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

using platform::Int16;
using platform::Str;
using platform::Variant;
using port_state::ApplyOwed;
using port_state::ApplyResult;

// Results per set: each set is one transaction of a few statements, so PostgreSQL's 64
// subtransactions per transaction are far off, and an UPDATE of this many rows takes about
// 4,000 values, well inside both engines' limits. A phase that records flapping adds two
// statements per result and keeps the row-by-row batches' size.
constexpr size_t kResultsPerSet = 250;
// On a server each statement and commit is a round trip, and a set of this many is still
// a transaction of a few milliseconds; its UPDATE takes about 16,000 values, inside
// PostgreSQL's 65,535 parameters.
constexpr size_t kServerResultsPerSet = 1000;

// The columns the state machine reads or writes, as the updating set of one row offers
// them; the last two only where the database has them.
constexpr const char* kStateColumns[] = {
    "Port_Status",  "Port_Mode",      "Port_Icon",    "Port_Icon_Flag", "Port_Last_Error",
    "Port_Success", "Port_Failure",   "Port_Cur",     "Port_Min",       "Port_Max",
    "Port_Avg",     "Port_Fail_Date", "Port_Rec_Date"};
constexpr const char* kAnnounceColumn = "Port_Announce";
constexpr std::string_view kNumberColumns[] = {
    "Port_Mode", "Port_Icon", "Port_Icon_Flag", "Port_Success", "Port_Failure",
    "Port_Cur",  "Port_Min",  "Port_Max",       "Port_Avg",     "Port_Announce"};
constexpr const char* kFirstCheckColumn = "Port_First_Check";

// The types a PostgreSQL status column may have, as format_type names them, each also
// the cast that brings a bound value (sent as text) to it. A column of any other type (a
// numeric, which a value read back through a double could round) leaves the phase to the
// row-by-row update, which needs no cast.
constexpr std::string_view kPgTypes[] = {"integer",
                                         "bigint",
                                         "smallint",
                                         "double precision",
                                         "real",
                                         "text",
                                         "character varying",
                                         "timestamp(0) without time zone",
                                         "timestamp without time zone",
                                         "date"};

std::string Placeholders(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s + ")";
}

// The casts of the columns on PostgreSQL, by column; nullopt when one of them has a type
// outside kPgTypes.
std::optional<std::vector<std::string>> PgCasts(platform::Connection& db,
                                                const std::vector<std::string>& columns) {
  platform::Recordset rs;
  rs.Open(
      "SELECT attname, format_type(atttypid, atttypmod) AS type_name FROM pg_attribute"
      " WHERE attrelid = CAST('tblportstatus' AS regclass) AND attnum > 0 AND NOT attisdropped",
      db);
  std::unordered_map<std::string, std::string> types;
  while (!rs.Eof()) {
    types[platform::LCase(rs.Field("attname").ToText())] = rs.Field("type_name").ToText();
    rs.MoveNext();
  }
  rs.Close();
  std::vector<std::string> casts;
  for (const std::string& column : columns) {
    const auto type = types.find(platform::LCase(column));
    if (type == types.end()) return std::nullopt;
    const auto* known = std::find(std::begin(kPgTypes), std::end(kPgTypes), type->second);
    if (known == std::end(kPgTypes)) return std::nullopt;
    casts.emplace_back(*known);
  }
  return casts;
}

}  // namespace

// One status row in memory, with the updating set's view of it: Field gives what was
// written last, else what was read; SetField refuses a column the row was not read with.
class StatusAccounting::StatusRow {
 public:
  StatusRow(const std::vector<std::string>* columns, Variant key, std::vector<Variant> values)
      : columns_(columns),
        key_(std::move(key)),
        values_(std::move(values)),
        written_(values_.size(), false) {}

  Variant Field(const std::string& name) const { return values_[Index(name)]; }
  bool HasField(const std::string& name) const { return Find(name) >= 0; }
  void SetField(const std::string& name, Variant value) {
    const size_t i = Index(name);
    values_[i] = std::move(value);
    written_[i] = true;
  }

  const Variant& key() const { return key_; }
  const std::vector<Variant>& values() const { return values_; }
  const std::vector<bool>& written() const { return written_; }
  bool Changed() const {
    return std::find(written_.begin(), written_.end(), true) != written_.end();
  }

 private:
  int Find(const std::string& name) const {
    for (size_t i = 0; i < columns_->size(); ++i) {
      if (SameName((*columns_)[i], name)) return static_cast<int>(i);
    }
    return -1;
  }
  // Column names compare in any letter case, as the result set's do; without copies or a
  // call per letter, since a phase looks names up a few dozen times per row. The names are
  // SQL identifiers, so folding A-Z is the whole of the case rule.
  static bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return x == y || FoldAscii(x) == FoldAscii(y);
           });
  }
  static char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
  size_t Index(const std::string& name) const {
    const int i = Find(name);
    if (i < 0) {
      platform::RaiseError(3265,
                           "Item cannot be found in the collection corresponding to the "
                           "requested name or ordinal.");
    }
    return static_cast<size_t>(i);
  }

  const std::vector<std::string>* columns_;
  Variant key_;
  std::vector<Variant> values_;
  std::vector<bool> written_;
};

// What a phase's set-based writing needs to know of the database, found once per phase.
struct StatusAccounting::SetShape {
  std::vector<std::string> columns;
  bool server = false;
  std::vector<std::string> casts;  // on a server: the cast of each column
  std::vector<bool> numbers;       // whether each column holds a number
};

std::optional<StatusAccounting::SetShape> StatusAccounting::FindSetShape() {
  platform::Connection& db = ctx_.rt().Db();
  SetShape shape;
  shape.columns.assign(std::begin(kStateColumns), std::end(kStateColumns));
  if (owed_kept_) shape.columns.emplace_back(kAnnounceColumn);
  if (db.HasColumn("tblPortStatus", kFirstCheckColumn)) {
    shape.columns.emplace_back(kFirstCheckColumn);
  }
  for (const std::string& c : shape.columns) {
    shape.numbers.push_back(std::find(std::begin(kNumberColumns), std::end(kNumberColumns), c) !=
                            std::end(kNumberColumns));
  }
  shape.server = platform::IsServerDatabase(db.path());
  if (shape.server) {
    std::optional<std::vector<std::string>> casts = PgCasts(db, shape.columns);
    if (!casts) return std::nullopt;
    shape.casts = std::move(*casts);
  }
  return shape;
}

void StatusAccounting::WriteResultSets(ResultTable& results, int32_t last, const char* name,
                                       UpdateFn update, const char* row_name) {
  shared::Runtime& rt = ctx_.rt();
  const std::optional<SetShape> shape = FindSetShape();
  if (!shape) {
    WriteResultRows(results, last, name, update);
    return;
  }
  const size_t per_set = flaps_kept_   ? static_cast<size_t>(kRowsPerBatch)
                         : shape->server ? kServerResultsPerSet
                                         : kResultsPerSet;
  const size_t count = static_cast<size_t>(last) + 1;
  // One set a transaction, bounded in time as the row-by-row batches are.
  RowBatch batch(rt, ctx_.loop(), name, /*rows=*/1);
  for (size_t begin = 0; begin < count; begin += per_set) {
    // The set's one yield; handlers that ran in it may have touched the table.
    ctx_.loop().DoEvents();
    if (begin >= results.size()) platform::RaiseError(platform::kErrSubscriptOutOfRange);
    const size_t end = std::min({begin + per_set, count, results.size()});
    std::vector<SetResult> set;
    // A result that is not a number ends the phase where it stands, after the results
    // before it, as the row-by-row update does.
    std::optional<platform::RunTimeError> stop;
    for (size_t i = begin; i < end; ++i) {
      try {
        set.push_back({Variant(results[i].port_id).ToLong(), results[i].outcome,
                       Variant(results[i].rtt).ToLong(), results[i].error});
      } catch (const platform::RunTimeError& e) {
        stop = e;
        break;
      }
    }
    batch.Row();
    ApplySet(*shape, set, row_name);
    if (stop) throw *stop;
    if (end < std::min(begin + per_set, count)) {
      platform::RaiseError(platform::kErrSubscriptOutOfRange);
    }
  }
  batch.Commit();
}

void StatusAccounting::ApplySet(const SetShape& shape, const std::vector<SetResult>& set,
                                const char* row_name) {
  shared::Runtime& rt = ctx_.rt();
  if (set.empty()) return;
  const Int16 failure_count = Variant(ctx_.props.Failure_Count).ToInteger();
  const Int16 recovered_reset = Variant(ctx_.props.Recovered_Icon_Reset).ToInteger();

  // The rows, held from here to the end of the set's transaction: SQLite's batch holds the
  // file, PostgreSQL's updating read the rows. A port with more than one status row has
  // the first updated, as the one-row set of its id finds it.
  std::map<int32_t, StatusRow> rows;
  bool read = false;
  shared::Guard(rt, row_name, [&] {
    std::vector<Variant> ids;
    for (const SetResult& r : set) {
      if (std::find(ids.begin(), ids.end(), Variant(r.port_id)) == ids.end()) {
        ids.emplace_back(r.port_id);
      }
    }
    std::string sql = "SELECT rowid AS Row_Key, Port_ID";
    for (const std::string& c : shape.columns) sql += ", " + c;
    sql += " FROM tblPortStatus WHERE Port_ID IN " + Placeholders(ids.size()) +
           " AND Port_Icon <> 13 ORDER BY Port_ID, rowid";
    platform::Recordset rs;
    rs.Open(sql, rt.Db(), platform::CursorType::kStatic, platform::LockType::kPessimistic, ids);
    rt.CheckDbErrors();
    while (!rs.Eof()) {
      const int32_t id = rs.Field(1).ToLong();
      if (!rows.contains(id)) {
        std::vector<Variant> values;
        values.reserve(shape.columns.size());
        for (size_t i = 0; i < shape.columns.size(); ++i) {
          values.push_back(rs.Field(static_cast<int32_t>(i) + 2));
        }
        rows.emplace(id, StatusRow(&shape.columns, rs.Field(0), std::move(values)));
      }
      rs.MoveNext();
    }
    rs.Close();
    read = true;
  });
  // Without its rows the set's results are dropped, each as its row's failing read would.
  if (!read) return;

  std::vector<Variant> history;
  for (const SetResult& r : set) {
    rt.Trace(5, [&] { return std::string("Entered ") + row_name + " Sub."; });
    if (std::string(row_name) == "DBPingUpdate") {
      rt.Trace(8,
               [&] { return "DBPingUpdate - PortID" + Str(r.port_id) + "Status: " + r.outcome; });
    }
    const auto found = rows.find(r.port_id);
    if (found == rows.end()) continue;
    if (ctx_.props.Enable_Results_History != 0) {
      rt.Trace(5, "Entered UpdatePort Sub.");
      history.insert(history.end(),
                     {Variant(r.port_id), Variant(ctx_.clock().LocalNow()), Variant(r.rtt)});
    }
    // A result whose step fails (a counter at its limit) is dropped alone, its row as it
    // was before it.
    StatusRow moved = found->second;
    shared::Guard(rt, row_name, [&] {
      ApplyResult(moved, r.outcome, r.rtt, r.error, failure_count, recovered_reset,
                  ctx_.clock().LocalNow());
      if (flaps_kept_) RecordFlapResult(ctx_, r.port_id, r.outcome == port_state::kConnected);
      if (owed_kept_) {
        ApplyOwed(moved, failure_count, ctx_.Maintenance.Mutes(r.port_id),
                  ctx_.Flapping.Flaps(r.port_id));
      }
      found->second = std::move(moved);
    });
  }
  WriteRows(shape, rows, row_name);
  if (!history.empty()) {
    shared::Guard(rt, "UpdatePort", [&] {
      std::string sql = "INSERT INTO tblPortResults (Port_ID, Port_Date, Port_RTT) VALUES ";
      for (size_t i = 0; i < history.size(); i += 3) sql += (i == 0 ? "" : ", ") + Placeholders(3);
      rt.Db().Execute(sql, history);
      rt.CheckDbErrors();
    });
  }
}

void StatusAccounting::WriteRows(const SetShape& shape, const std::map<int32_t, StatusRow>& rows,
                                 const char* row_name) {
  shared::Runtime& rt = ctx_.rt();
  // Rows that wrote the same columns share a statement; a column a row did not write is
  // left as it stands, as the one-row set leaves it.
  // A number column is written back with the value read under the row's lock where the
  // update left it, which stores the same value and lets most rows of a set share one
  // statement; a text or date column is written only where the update wrote it, so that a
  // value the front end stored in a form of its own stays in that form.
  std::map<std::vector<bool>, std::vector<const StatusRow*>> shapes;
  for (const auto& [id, row] : rows) {
    if (!row.Changed()) continue;
    std::vector<bool> written = row.written();
    for (size_t i = 0; i < written.size(); ++i) {
      if (shape.numbers[i]) written[i] = true;
    }
    shapes[written].push_back(&row);
  }
  for (const auto& [written, group] : shapes) {
    shared::Guard(rt, row_name, [&] {
      std::vector<size_t> columns;
      for (size_t i = 0; i < written.size(); ++i) {
        if (written[i]) columns.push_back(i);
      }
      std::string sql = "UPDATE tblPortStatus SET ";
      for (size_t k = 0; k < columns.size(); ++k) {
        const std::string value = "v.column" + std::to_string(k + 2);
        sql += (k == 0 ? "" : ", ") + shape.columns[columns[k]] + " = " +
               (shape.server ? "CAST(" + value + " AS " + shape.casts[columns[k]] + ")" : value);
      }
      sql += " FROM (VALUES ";
      std::vector<Variant> params;
      params.reserve(group.size() * (columns.size() + 1));
      for (size_t r = 0; r < group.size(); ++r) {
        sql += (r == 0 ? "" : ", ") + Placeholders(columns.size() + 1);
        params.push_back(group[r]->key());
        for (size_t c : columns) params.push_back(group[r]->values()[c]);
      }
      sql += shape.server ? ") AS v WHERE tblPortStatus.rowid = CAST(v.column1 AS tid)"
                          : ") AS v WHERE tblPortStatus.rowid = v.column1";
      rt.Db().Execute(sql, params);
      rt.CheckDbErrors();
    });
  }
}

}  // namespace monitor
