#include "platform/database/pg_backend.h"

#include <errno.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/database/connection_string.h"
#include "platform/database/pg_sql.h"

namespace platform::database_internal {
namespace {

constexpr const char* kQuery = "query";
constexpr const char* kUpdate = "update";

// Type oids of pg_type, fixed in every PostgreSQL release.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// The session settings the layer relies on: dates written and read as "YYYY-MM-DD
// HH:MM:SS", backslashes in quoted texts taken literally (as pg_sql.cc reads them), and
// the busy time-out as the longest wait for a lock (another session's row lock, the
// advisory lock at open).
constexpr const char* kSessionSettings =
    "SET DateStyle = 'ISO, YMD'; SET IntervalStyle = 'postgres'; "
    "SET standard_conforming_strings = on; SET lock_timeout = 5000";

bool IsDateOid(Oid t) { return t == kDateOid || t == kTimestampOid || t == kTimestampTzOid; }

Variant ReadValue(Oid type, const char* text, int length) {
  const char* end = text + length;
  switch (type) {
    case kBoolOid:
      return Variant(length > 0 && text[0] == 't');
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      int64_t n = 0;
      const auto r = std::from_chars(text, end, n);
      if (r.ec == std::errc() && r.ptr == end) {
        if (n >= INT32_MIN && n <= INT32_MAX) return Variant(static_cast<int32_t>(n));
        return Variant(static_cast<double>(n));
      }
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      double d = 0;
      const auto r = std::from_chars(text, end, d);
      if (r.ec == std::errc() && r.ptr == end) return Variant(d);
      break;
    }
    case kTimestampTzOid: {
      // The session's own zone; the offset that follows the seconds is left off.
      std::string t(text, static_cast<size_t>(length));
      const size_t zone = t.find_first_of("+-", 19);
      if (t.size() > 19 && zone != std::string::npos) t.resize(zone);
      return DateOrText(std::move(t));
    }
    case kDateOid:
    case kTimestampOid:
      return DateOrText(std::string(text, static_cast<size_t>(length)));
    default:
      break;
  }
  return Variant(std::string(text, static_cast<size_t>(length)));
}

std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // A whole number is written as one: the shortest form of 1000000.0 is "1e+06", which an
  // integer or bigint column (a 64-bit key carried in a real) refuses.
  if (std::trunc(d) == d && std::fabs(d) < 9.0e18) return Str(static_cast<int64_t>(d));
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

bool IsStalePlan(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return state != nullptr && std::strcmp(state, "0A000") == 0 && message != nullptr &&
         std::strstr(message, "cached plan must not change result type") != nullptr;
}

bool Failed(const PGresult* r) {
  if (r == nullptr) return true;
  const ExecStatusType s = PQresultStatus(r);
  return s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK;
}

int32_t RowsChanged(const PGresult* r) {
  const std::string_view status = PQcmdStatus(const_cast<PGresult*>(r));
  for (const char* verb : {"INSERT", "UPDATE", "DELETE", "MERGE"}) {
    if (status.rfind(verb, 0) == 0) {
      int32_t n = 0;
      const char* t = PQcmdTuples(const_cast<PGresult*>(r));
      std::from_chars(t, t + std::strlen(t), n);
      return n;
    }
  }
  return 0;
}

// Parameter values in libpq's text form; a Null is a null pointer.
struct Values {
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

}  // namespace

// The commands of one round trip, in the order they are sent.
class PgBackend::Pipeline {
 public:
  enum class Op { kCommand, kPrepare, kDescribe, kExec };
  struct Entry {
    Op op = Op::kCommand;
    std::string name;  // of the statement; the command's text for kCommand
    std::string text;  // kPrepare: the statement
    int params = 0;
    const Values* values = nullptr;
  };

  static Entry CommandEntry(std::string text) {
    Entry e;
    e.op = Op::kCommand;
    e.name = std::move(text);
    return e;
  }

  // Each returns the command's index among the commands of this pipeline.
  size_t Command(std::string text) { return Add(CommandEntry(std::move(text))); }
  size_t Prepare(const std::string& name, const std::string& text, int params) {
    Entry e;
    e.op = Op::kPrepare;
    e.name = name;
    e.text = text;
    e.params = params;
    return Add(std::move(e));
  }
  size_t Describe(const std::string& name) {
    Entry e;
    e.op = Op::kDescribe;
    e.name = name;
    return Add(std::move(e));
  }
  size_t Exec(const std::string& name, const Values& values) {
    Entry e;
    e.op = Op::kExec;
    e.name = name;
    e.values = &values;
    return Add(std::move(e));
  }
  const std::vector<Entry>& entries() const { return entries_; }

  // Queues `e` on `conn`; false when libpq refuses (the connection is gone).
  static bool Send(PGconn* conn, const Entry& e) {
    switch (e.op) {
      case Op::kCommand:
        return PQsendQueryParams(conn, e.name.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ==
               1;
      case Op::kPrepare:
        return PQsendPrepare(conn, e.name.c_str(), e.text.c_str(), e.params, nullptr) == 1;
      case Op::kDescribe:
        return PQsendDescribePrepared(conn, e.name.c_str()) == 1;
      case Op::kExec:
        return PQsendQueryPrepared(conn, e.name.c_str(),
                                   static_cast<int>(e.values->pointers.size()),
                                   e.values->pointers.data(), nullptr, nullptr, 0) == 1;
    }
    return false;
  }

 private:
  size_t Add(Entry e) {
    entries_.push_back(std::move(e));
    return entries_.size() - 1;
  }
  std::vector<Entry> entries_;
};

void PgBackend::ConnCloser::operator()(pg_conn* c) const { PQfinish(c); }
void PgBackend::ResultClear::operator()(pg_result* r) const { PQclear(r); }

PgBackend::PgBackend(const std::string& uri, bool exclusive, bool read_only,
                     const std::string& user, const std::string& password, DbErrors& errors)
    : uri_(uri),
      user_(user),
      password_(password),
      source_(MaskPassword(uri)),
      secrets_(PasswordsOf(uri)),
      exclusive_(exclusive),
      read_only_(read_only),
      errors_(errors) {
  if (!password.empty()) secrets_.push_back(password);
  Connect("open");
}

PgBackend::~PgBackend() = default;

std::string PgBackend::CleanReason(std::string text) const {
  const size_t line = text.find('\n');
  if (line != std::string::npos) text.resize(line);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
    if (text.rfind(prefix, 0) == 0) text.erase(0, std::strlen(prefix));
  }
  return Wipe(std::move(text), secrets_);
}

void PgBackend::Fail(std::string_view operation, std::string_view reason) {
  Refuse(errors_, operation, source_, reason);
}

void PgBackend::FailResult(std::string_view operation, const pg_result* r) {
  const char* primary = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (primary != nullptr) Fail(operation, CleanReason(primary));
  if (r != nullptr && *PQresultErrorMessage(r) != '\0') {
    Fail(operation, CleanReason(PQresultErrorMessage(r)));
  }
  FailConnection(operation);
}

void PgBackend::FailConnection(std::string_view operation) {
  std::string reason = conn_ ? CleanReason(PQerrorMessage(conn_.get())) : "";
  if (reason.empty()) reason = "the connection to the server was lost";
  Fail(operation, reason);
}

void PgBackend::Connect(std::string_view operation) {
  // Defaults first, so that the URI's own settings win over them; the encoding last, since
  // the layer speaks UTF-8 whatever the URI says. A server that does not answer fails the
  // open within connect_timeout, and one that stops answering mid-statement within about a
  // minute (TCP keepalives and tcp_user_timeout), instead of stalling the caller for good.
  std::vector<const char*> keys = {
      "connect_timeout",  "keepalives",       "keepalives_idle",           "keepalives_interval",
      "keepalives_count", "tcp_user_timeout", "fallback_application_name", "dbname"};
  std::vector<const char*> values = {
      "10", "1", "30", "10", "3", "60000", program_invocation_short_name, uri_.c_str()};
  if (!user_.empty()) {
    keys.push_back("user");
    values.push_back(user_.c_str());
  }
  if (!password_.empty()) {
    keys.push_back("password");
    values.push_back(password_.c_str());
  }
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_.reset(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!conn_) Fail(operation, "out of memory");
  if (PQstatus(conn_.get()) != CONNECTION_OK) FailConnection(operation);
  // The server's notices (a warning about a statement that still ran) would go to standard
  // error, which the host writes its events to; every failure comes back as an error anyway.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);

  const std::string session_settings =
      std::string(kSessionSettings) +
      (read_only_ ? "; SET default_transaction_read_only = on" : "");
  const Result settings(PQexec(conn_.get(), session_settings.c_str()));
  if (Failed(settings.get())) FailResult(operation, settings.get());
  const std::string lock =
      std::string("SELECT ") + (exclusive_ ? "pg_advisory_lock(" : "pg_advisory_lock_shared(") +
      std::to_string(kAdvisoryLockClass) + ", " + std::to_string(kAdvisoryLockObject) + ")";
  const Result locked(PQexec(conn_.get(), lock.c_str()));
  if (Failed(locked.get())) {
    const char* state = PQresultErrorField(locked.get(), PG_DIAG_SQLSTATE);
    // lock_not_available: someone else holds it beyond the busy time-out.
    if (state != nullptr && std::strcmp(state, "55P03") == 0) {
      Fail(operation, "database is locked");
    }
    FailResult(operation, locked.get());
  }
  if (PQenterPipelineMode(conn_.get()) != 1) FailConnection(operation);
  broken_ = false;
}

void PgBackend::EnsureUsable(std::string_view operation) {
  if (!broken_) return;
  if (in_transaction_) Fail(operation, "the connection to the server was lost");
  cache_.Clear();
  unneeded_.clear();
  tables_.clear();
  conn_.reset();
  Connect(operation);
}

PgBackend::Cached& PgBackend::Kept(std::string_view operation, const std::string& key,
                                   const std::string& sql, bool for_update) {
  if (Cached* c = cache_.Find(key)) return *c;
  PgStatement t;
  if (const auto problem = TranslateForPostgres(sql, for_update, &t)) Fail(operation, *problem);
  Cached fresh;
  fresh.name = "wc" + std::to_string(++next_name_);
  fresh.text = std::move(t.text);
  fresh.params = t.params;
  Cached* kept = nullptr;
  std::optional<Cached> evicted = cache_.Insert(key, std::move(fresh), &kept);
  if (evicted && evicted->prepared) unneeded_.push_back(std::move(evicted->name));
  return *kept;
}

std::vector<PgBackend::Result> PgBackend::RunPipeline(std::string_view operation, Pipeline& p) {
  PGconn* conn = conn_.get();
  // The frame around p's own commands.
  std::vector<Pipeline::Entry> all;
  const bool begin = begin_pending_;
  begin_pending_ = false;
  if (begin) all.push_back(Pipeline::CommandEntry("BEGIN"));
  const bool savepoint = in_transaction_;
  if (savepoint) all.push_back(Pipeline::CommandEntry("SAVEPOINT wc_statement"));
  for (std::string& name : unneeded_) all.push_back(Pipeline::CommandEntry("DEALLOCATE " + name));
  unneeded_.clear();
  const size_t own = all.size();
  all.insert(all.end(), p.entries().begin(), p.entries().end());
  if (savepoint) all.push_back(Pipeline::CommandEntry("RELEASE SAVEPOINT wc_statement"));

  for (const Pipeline::Entry& e : all) {
    if (!Pipeline::Send(conn, e)) {
      broken_ = true;
      FailConnection(operation);
    }
  }
  if (PQpipelineSync(conn) != 1) {
    broken_ = true;
    FailConnection(operation);
  }
  std::vector<Result> results;
  for (size_t i = 0; i < all.size(); ++i) {
    Result r(PQgetResult(conn));
    if (!r || PQstatus(conn) == CONNECTION_BAD) {
      broken_ = true;
      FailResult(operation, r.get());
    }
    while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
    results.push_back(std::move(r));
  }
  const Result sync(PQgetResult(conn));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    broken_ = true;
    FailResult(operation, sync.get());
  }

  size_t failed = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (PQresultStatus(results[i].get()) == PGRES_FATAL_ERROR) {
      failed = i;
      break;
    }
  }
  if (failed < all.size()) {
    if (begin && failed == 0) {
      in_transaction_ = false;
      FailResult(operation, results[0].get());
    }
    if (savepoint) {
      // Undo the failed statement alone; the transaction goes on.
      const std::vector<Pipeline::Entry> recovery = {
          Pipeline::CommandEntry("ROLLBACK TO SAVEPOINT wc_statement"),
          Pipeline::CommandEntry("RELEASE SAVEPOINT wc_statement")};
      bool sent = true;
      for (const Pipeline::Entry& e : recovery) sent = sent && Pipeline::Send(conn, e);
      if (!sent || PQpipelineSync(conn) != 1) {
        broken_ = true;
        FailConnection(operation);
      }
      for (size_t i = 0; i <= recovery.size(); ++i) {
        Result r(PQgetResult(conn));
        if (!r) {
          broken_ = true;
          FailConnection(operation);
        }
        if (i < recovery.size()) {
          while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
        }
      }
    }
    if (failed < own || failed >= own + p.entries().size()) {
      FailResult(operation, results[failed].get());
    }
  }
  std::vector<Result> mine;
  for (size_t i = own; i < own + p.entries().size(); ++i) mine.push_back(std::move(results[i]));
  return mine;
}

PgBackend::Result PgBackend::Run(std::string_view operation, const std::string& key, Cached& c,
                                 const std::vector<Variant>& params) {
  if (params.size() != static_cast<size_t>(c.params)) {
    Fail(operation, Str(static_cast<int64_t>(params.size())) + " values given for " +
                        Str(c.params) + " parameters");
  }
  Values values;
  values.texts.reserve(params.size());
  for (const Variant& v : params) {
    switch (v.type()) {
      case Variant::Type::kEmpty:
      case Variant::Type::kNull:
        values.texts.emplace_back();
        break;
      case Variant::Type::kInteger:
      case Variant::Type::kLong:
        values.texts.push_back(Str(v.ToLong()));
        break;
      case Variant::Type::kBoolean:
        values.texts.push_back(Str(ToVbBool(v.ToBool())));
        break;
      case Variant::Type::kDouble:
        values.texts.push_back(DoubleText(v.ToDouble()));
        break;
      case Variant::Type::kString:
        if (v.AsString()->find('\0') != std::string::npos) {
          Fail(operation, "a text holds a NUL character, which PostgreSQL cannot store");
        }
        values.texts.push_back(*v.AsString());
        break;
      case Variant::Type::kDate:
        values.texts.push_back(v.ToDate().ToDbText());
        break;
    }
  }
  for (size_t i = 0; i < params.size(); ++i) {
    values.pointers.push_back(params[i].IsNull() || params[i].IsEmpty() ? nullptr
                                                                        : values.texts[i].c_str());
  }
  // Planned for these values: the unnamed statement, parsed and planned anew with each run,
  // as PostgreSQL plans it for the values bound to it.
  const bool one_shot = plan_for_values_;
  for (int attempt = 0;; ++attempt) {
    // Read at each attempt: a retry after a stale plan prepares the statement anew under a
    // new name.
    const std::string name = one_shot ? std::string() : c.name;
    Pipeline p;
    const size_t none = static_cast<size_t>(-1);
    const size_t prepare = c.prepared && !one_shot ? none : p.Prepare(name, c.text, c.params);
    const size_t exec = p.Exec(name, values);
    std::vector<Result> r = RunPipeline(operation, p);
    if (prepare != none && !Failed(r[prepare].get())) {
      if (!one_shot) c.prepared = true;
      ++prepared_;
    }
    if (!Failed(r[exec].get())) return std::move(r[exec]);
    const size_t failed = prepare != none && Failed(r[prepare].get()) ? prepare : exec;
    Result error = std::move(r[failed]);
    if (failed == prepare) {
      cache_.Erase(key);  // `c` is gone; the server kept nothing of it
      FailResult(operation, error.get());
    }
    // Another session changed a table so that the statement's columns are no longer the
    // ones it was prepared with: prepare it anew, once.
    if (attempt == 0 && IsStalePlan(error.get())) {
      unneeded_.push_back(c.name);
      c.name = "wc" + std::to_string(++next_name_);
      c.prepared = false;
      c.columns.reset();
      tables_.clear();  // the columns of the tables kept from the catalog are old too
      continue;
    }
    FailResult(operation, error.get());
  }
}

const PgBackend::Table& PgBackend::TableOf(unsigned oid) {
  const auto found = tables_.find(oid);
  if (found != tables_.end()) return found->second;
  static const std::string kSql =
      "SELECT c.oid::regclass::text, c.relname, a.attnum, a.attname FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
      "WHERE c.oid = ? AND a.attnum > 0 AND NOT a.attisdropped";
  Cached& c = Kept(kQuery, kSql, kSql, false);
  const Result r = Run(kQuery, kSql, c, {Variant(Str(static_cast<int64_t>(oid)))});
  Table t;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    t.name = PQgetvalue(r.get(), i, 0);
    t.relname = PQgetvalue(r.get(), i, 1);
    t.columns[std::atoi(PQgetvalue(r.get(), i, 2))] = PQgetvalue(r.get(), i, 3);
  }
  return tables_.emplace(oid, std::move(t)).first->second;
}

ColumnsPtr PgBackend::DescribeResult(const pg_result* r, int first) {
  auto out = std::make_shared<Columns>();
  unsigned table = 0;
  for (int i = first; i < PQnfields(r); ++i) {
    Column c;
    c.folded_name = Fold(PQfname(r, i));
    c.is_date = IsDateOid(PQftype(r, i));
    const Oid oid = PQftable(r, i);
    const int attnum = PQftablecol(r, i);
    if (oid != InvalidOid && attnum > 0) {
      const Table& t = TableOf(oid);
      const auto name = t.columns.find(attnum);
      if (name != t.columns.end()) {
        c.origin = name->second;
        c.folded_qualified = Fold(t.relname + "." + c.origin);
        if (table == 0) {
          table = oid;
          out->table = t.name;
        } else if (table != oid) {
          out->several_tables = true;
        }
      }
    }
    out->list.push_back(std::move(c));
  }
  if (out->several_tables) out->table.clear();
  return out;
}

void PgBackend::ReadRows(const pg_result* r, int first, Rows* out) {
  const int rows = PQntuples(r);
  const int fields = PQnfields(r);
  out->values.reserve(out->values.size() + static_cast<size_t>(rows) * (fields - first));
  for (int row = 0; row < rows; ++row) {
    for (int i = first; i < fields; ++i) {
      if (PQgetisnull(r, row, i)) {
        out->values.push_back(Variant::MakeNull());
      } else {
        out->values.push_back(
            ReadValue(PQftype(r, i), PQgetvalue(r, row, i), PQgetlength(r, row, i)));
      }
    }
    if (first > 0) out->keys.emplace_back(PQgetvalue(r, row, 0));
    ++out->count;
  }
}

int32_t PgBackend::Execute(std::string_view operation, const std::string& sql,
                           const std::vector<Variant>& params) {
  EnsureUsable(operation);
  Cached& c = Kept(operation, sql, sql, false);
  const Result r = Run(operation, sql, c, params);
  return RowsChanged(r.get());
}

void PgBackend::Query(const std::string& sql, const std::vector<Variant>& params, Rows* out) {
  EnsureUsable(kQuery);
  Cached& c = Kept(kQuery, sql, sql, false);
  const Result r = Run(kQuery, sql, c, params);
  if (!c.columns) c.columns = DescribeResult(r.get(), 0);
  out->columns = c.columns;
  ReadRows(r.get(), 0, out);
}

void PgBackend::CheckForUpdate(const std::string& key, Cached& c, const std::string& sql) {
  Pipeline p;
  p.Prepare(c.name, c.text, c.params);
  p.Describe(c.name);
  std::vector<Result> r = RunPipeline(kQuery, p);
  if (Failed(r[0].get())) {
    // The keyed form does not prepare: either `sql` itself is wrong (its own error is the
    // one to report) or it reads several tables, where ctid names no one row.
    cache_.Erase(key);
    PgStatement plain;
    TranslateForPostgres(sql, false, &plain);
    const std::string name = "wc" + std::to_string(++next_name_);
    Pipeline q;
    q.Prepare(name, plain.text, plain.params);
    q.Describe(name);
    std::vector<Result> s = RunPipeline(kQuery, q);
    if (Failed(s[0].get())) FailResult(kQuery, s[0].get());
    unneeded_.push_back(name);
    const ColumnsPtr columns = DescribeResult(s[1].get(), 0);
    if (columns->table.empty() && !columns->several_tables) {
      Fail(kQuery, "an updating result set needs columns of a table");
    }
    Fail(kQuery, "an updating result set reads one table");
  }
  c.prepared = true;
  ++prepared_;
  const ColumnsPtr columns = DescribeResult(r[1].get(), 1);
  if (columns->several_tables || columns->table.empty()) {
    unneeded_.push_back(c.name);
    cache_.Erase(key);
    if (columns->several_tables) Fail(kQuery, "an updating result set reads one table");
    Fail(kQuery, "an updating result set needs columns of a table");
  }
  c.columns = columns;
  c.checked = true;
}

void PgBackend::QueryForUpdate(const std::string& sql, const std::vector<Variant>& params,
                               Rows* out) {
  EnsureUsable(kQuery);
  const std::string key = "\x01" + sql;  // the keyed form is kept apart from a plain read
  Cached& c = Kept(kQuery, key, sql, true);
  if (!c.checked) CheckForUpdate(key, c, sql);
  const Result r = Run(kQuery, key, c, params);
  if (!c.columns) c.columns = DescribeResult(r.get(), 1);
  out->columns = c.columns;
  ReadRows(r.get(), 1, out);
}

void PgBackend::UpdateRow(const Columns& columns, std::string* key,
                          const std::vector<WrittenValue>& values) {
  EnsureUsable(kUpdate);
  std::string sql = "UPDATE " + columns.table + " SET ";
  std::vector<Variant> params;
  params.reserve(values.size() + 1);
  for (const WrittenValue& w : values) {
    if (!params.empty()) sql += ", ";
    sql += QuoteIdentifier(columns.list[w.first].origin) + " = ?";
    params.push_back(*w.second);
  }
  // The row is held (FOR UPDATE) since it was read, so its ctid still names it; the ctid of
  // the new row version names it for a second Update of the same row.
  sql += " WHERE ctid = ? RETURNING ctid";
  params.emplace_back(*key);
  Cached& c = Kept(kUpdate, sql, sql, false);
  const Result r = Run(kUpdate, sql, c, params);
  if (PQntuples(r.get()) != 1) Fail(kUpdate, "row cannot be located for updating");
  *key = PQgetvalue(r.get(), 0, 0);
}

bool PgBackend::FileOpenElsewhere() {
  const std::string sql =
      "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND classid = " +
      std::to_string(kAdvisoryLockClass) + " AND objid = " + std::to_string(kAdvisoryLockObject) +
      " AND granted AND pid <> pg_backend_pid() AND database = (SELECT oid FROM "
      "pg_catalog.pg_database WHERE datname = current_database())";
  Rows rows;
  Query(sql, {}, &rows);
  return rows.count != 1 || rows.At(0, 0).ToLong() != 0;
}

void PgBackend::Begin(std::string_view operation, TransactionKind kind) {
  EnsureUsable(operation);
  if (kind == TransactionKind::kBatch) {
    in_transaction_ = true;
    begin_pending_ = true;
    return;
  }
  // Begun at once, in one round trip with its lock for a write, so that what the caller
  // reads next is already under the lock or in the snapshot.
  Pipeline p;
  if (kind == TransactionKind::kRead) {
    p.Command("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  } else {
    p.Command("BEGIN");
    p.Command("SELECT pg_advisory_xact_lock(" + std::to_string(kAdvisoryLockClass) + ", " +
              std::to_string(kWriteLockObject) + ")");
  }
  try {
    // A failure of the pipeline's own commands comes back in its results: the lock's wait
    // ended by lock_timeout leaves a transaction begun and aborted.
    const std::vector<Result> r = RunPipeline(operation, p);
    for (const Result& one : r) {
      if (!Failed(one.get())) continue;
      const char* state = PQresultErrorField(one.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr && std::strcmp(state, "55P03") == 0) {
        Fail(operation, "database is locked");
      }
      FailResult(operation, one.get());
    }
  } catch (const RunTimeError&) {
    if (!broken_) {
      // The BEGIN may have gone through before the lock failed: end what it began.
      const DbErrors failed = errors_;
      in_transaction_ = true;
      Rollback();
      errors_ = failed;
    }
    throw;
  }
  in_transaction_ = true;
}

bool PgBackend::HasColumn(const std::string& table, const std::string& column) {
  // to_regclass reads the name as a statement would (unquoted: folded to lower case, looked
  // up along the search path) and gives Null for a table that does not exist.
  Rows rows;
  Query(
      "SELECT count(*) FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass(?) AND "
      "attnum > 0 AND NOT attisdropped AND lower(attname) = lower(?)",
      {Variant(table), Variant(column)}, &rows);
  return rows.count == 1 && rows.At(0, 0).ToLong() > 0;
}

void PgBackend::Commit(std::string_view operation) {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (begin_pending_) {
    begin_pending_ = false;  // nothing was sent inside it
    return;
  }
  if (broken_) Fail(operation, "the connection to the server was lost; nothing was committed");
  Pipeline p;
  p.Command("COMMIT");
  const std::vector<Result> r = RunPipeline(operation, p);
  // A COMMIT the server refuses (a constraint checked at the end) has ended the transaction.
  if (Failed(r[0].get())) FailResult(operation, r[0].get());
  // A transaction the server had already aborted answers COMMIT with ROLLBACK.
  if (std::strcmp(PQcmdStatus(r[0].get()), "ROLLBACK") == 0) {
    Fail(operation, "the transaction was rolled back after an earlier error");
  }
}

void PgBackend::Rollback() noexcept {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (begin_pending_) {
    begin_pending_ = false;
    return;
  }
  if (broken_) return;
  try {
    Pipeline p;
    p.Command("ROLLBACK");
    RunPipeline("rollback", p);
  } catch (const RunTimeError&) {
    errors_.Clear();  // nothing to report: the transaction is gone either way
  }
}

}  // namespace platform::database_internal
