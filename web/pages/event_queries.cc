/*
 * Reads the event log for the pages and makes the indexes those reads rely on. The readers put
 * together a WHERE clause with its parameters in matching order and pass both to ReadRows, which
 * turns records into EventRow values. ReadEventPage finds its place by the date and id of a known
 * event instead of an offset, and learns whether more follows from one extra row at one end and a
 * small probe at the other. The order of its steps matters: the filter is saved before the start
 * condition is added, and the extra row is dropped before the rows are reversed.
 */
#include "web/pages/event_queries.h"

#include <algorithm>

#include "shared/runtime.h"
#include "web/pages/row_values.h"
#include "web/store/database.h"

namespace web::pages {
namespace {

using platform::Connection;
using platform::Recordset;
using platform::Variant;

// ReadRows takes these columns by position, so a change in their order must be made there too. The
// trailing space lets a clause be appended directly.
constexpr const char* kEventSelect =
    "SELECT Event_ID, Event_Date, Event_Type, Event, Group_ID, Device_ID, Port_ID "
    "FROM tblEventLog ";

std::vector<EventRow> ReadRows(Connection& conn, const std::string& sql,
                               const std::vector<Variant>& params) {
  std::vector<EventRow> rows;
  Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly, params);
  for (; !rs.Eof(); rs.MoveNext()) {
    EventRow e;
    // The id passes through a double here and in the parameters below, which is exact up to 2^53.
    e.id = static_cast<int64_t>(AsDouble(rs.Field(0)));
    e.date = AsDate(rs.Field(1));
    e.type = TextAt(rs, 2);
    e.text = TextAt(rs, 3);
    e.group_id = LongAt(rs, 4);
    e.device_id = LongAt(rs, 5);
    e.port_id = LongAt(rs, 6);
    rows.push_back(std::move(e));
  }
  return rows;
}

// The date of the event `id`, which a page starts after; nullopt when it is gone.
std::optional<Variant> DateOfEvent(Connection& conn, int64_t id) {
  // An event that exists but has no date also gives nullopt, because there is then no position in
  // the date order to start from.
  Recordset rs;
  rs.Open("SELECT Event_Date FROM tblEventLog WHERE Event_ID = ?", conn,
          platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(static_cast<double>(id))});
  if (rs.Eof() || rs.Field(0).IsNull()) return std::nullopt;
  return rs.Field(0);
}

}  // namespace

const std::vector<std::string>& EventTypes() {
  static const std::vector<std::string> types = {
      shared::kEventFailure,     shared::kEventRecovered, shared::kEventEmail,
      shared::kEventSmtp,        shared::kEventSmtpError, shared::kEventWarning,
      shared::kEventInformation, shared::kEventMessage,   shared::kEventDebug};
  return types;
}

EventPage ReadEventPage(Connection& conn, const EventFilter& filter, std::optional<int64_t> before,
                        std::optional<int64_t> after, int limit) {
  // A plan made for any type would walk the date index and filter, which reads the whole
  // table for a type that is rare or not there at all.
  const store::PlannedForValues planned(conn);
  std::string where;
  std::vector<Variant> params;
  // Adds a condition and its value together; the placeholders are positional, so neither may be
  // added without the other.
  auto add = [&](const std::string& condition, Variant value) {
    where += where.empty() ? "WHERE " : " AND ";
    where += condition;
    params.push_back(std::move(value));
  };
  if (!filter.type.empty()) add("Event_Type = ?", Variant(filter.type));
  if (filter.device) add("Device_ID = ?", Variant(*filter.device));
  if (filter.from) add("Event_Date >= ?", Variant(*filter.from));
  if (filter.until) add("Event_Date < ?", Variant(*filter.until));
  // Saved before the start condition joins in. The probe for rows beyond the page needs the same
  // filter with a different start.
  const std::vector<Variant> filter_params = params;
  const std::string filter_where = where;

  // The page's start: the event it comes after, by date and then id, so that events
  // written in the same second keep their order.
  bool newer = false;
  // When both ids are given, after wins and before is ignored.
  const std::optional<int64_t> start = after ? after : before;
  if (start) {
    if (std::optional<Variant> date = DateOfEvent(conn, *start)) {
      // Set only once the start event has been found. If it is gone, the query keeps newest-first
      // order with no start condition and so returns the newest page.
      newer = after.has_value();
      where += where.empty() ? "WHERE " : " AND ";
      where += newer ? "(Event_Date, Event_ID) > (?, ?)" : "(Event_Date, Event_ID) < (?, ?)";
      params.push_back(*date);
      params.push_back(Variant(static_cast<double>(*start)));
    }
  }
  // Going newer must read in ascending order, so that the limit keeps the events next to the
  // start. Descending order would jump to the newest events of the table and skip those between.
  const char* order = newer ? " ORDER BY Event_Date ASC, Event_ID ASC LIMIT "
                            : " ORDER BY Event_Date DESC, Event_ID DESC LIMIT ";
  EventPage page;
  // One row more than asked for shows whether the walk could go on, without counting the matches.
  page.rows = ReadRows(conn, kEventSelect + where + order + std::to_string(limit + 1), params);
  const bool more = static_cast<int>(page.rows.size()) > limit;
  // The extra row is the one farthest from the start and still last here. After the reversal below
  // it would be first, and the wrong event would be dropped.
  if (more) page.rows.pop_back();
  if (newer) std::reverse(page.rows.begin(), page.rows.end());
  // The probes below use the first or last row, so an empty page has to leave here, with both
  // flags false.
  if (page.rows.empty()) return page;
  // Whether anything matches beyond the other end of the page: one step of the index.
  auto any_beyond = [&](const EventRow& row, bool newer_side) {
    std::vector<Variant> p = filter_params;
    // A row without a date compares as NULL, which matches nothing, so the answer is then false.
    p.push_back(row.date ? Variant(*row.date) : Variant::MakeNull());
    p.push_back(Variant(static_cast<double>(row.id)));
    const std::string w =
        filter_where + (filter_where.empty() ? "WHERE " : " AND ") +
        (newer_side ? "(Event_Date, Event_ID) > (?, ?)" : "(Event_Date, Event_ID) < (?, ?)");
    return store::QueryCount(
               conn, "SELECT count(*) FROM (SELECT 1 FROM tblEventLog " + w + " LIMIT 1) AS beyond",
               p) > 0;
  };
  // The extra row answers for the direction of the walk and the probe for the side it came from.
  // The start event itself need not match the filter, so its existence alone does not prove that
  // there is a page on that side.
  if (newer) {
    page.has_newer = more;
    page.has_older = any_beyond(page.rows.back(), false);
  } else {
    page.has_older = more;
    // Without a start the page begins at the newest match, so the probe is skipped.
    page.has_newer = start.has_value() && any_beyond(page.rows.front(), true);
  }
  return page;
}

std::vector<EventRow> ReadLatestChanges(Connection& conn, int limit,
                                        std::optional<int32_t> device) {
  // Failures and recoveries may be rare among the events (see ReadEventPage).
  const store::PlannedForValues planned(conn);
  std::vector<EventRow> all;
  // One query per type lets each follow the type and date index. Each takes the full limit because
  // the newest events may all be of one type; the merge then sorts up to twice the limit and cuts
  // it.
  for (const char* type : {shared::kEventFailure, shared::kEventRecovered}) {
    std::string sql = std::string(kEventSelect) + "WHERE Event_Type = ?";
    std::vector<Variant> params = {Variant(type)};
    if (device) {
      sql += " AND Device_ID = ?";
      params.push_back(Variant(*device));
    }
    sql += " ORDER BY Event_Date DESC, Event_ID DESC LIMIT " + std::to_string(limit);
    std::vector<EventRow> rows = ReadRows(conn, sql, params);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  std::sort(all.begin(), all.end(), [](const EventRow& a, const EventRow& b) {
    // An empty optional is less than any date, so events without a date sort last. Equal dates
    // fall back to the id, as in the queries.
    if (a.date != b.date) return a.date > b.date;
    return a.id > b.id;
  });
  if (static_cast<int>(all.size()) > limit) all.resize(static_cast<size_t>(limit));
  return all;
}

// The caller continues by passing the last id it received; an empty result means nothing newer has
// been written.
std::vector<EventRow> ReadEventsAfter(Connection& conn, int64_t after_id, int limit) {
  return ReadRows(conn,
                  std::string(kEventSelect) + "WHERE Event_ID > ? ORDER BY Event_ID LIMIT " +
                      std::to_string(limit),
                  {Variant(static_cast<double>(after_id))});
}

std::vector<std::string> EnsureEventIndexes(Connection& conn) {
  struct Index {
    const char* name;
    const char* columns;
  };
  // The column compared for equality comes first and the date second, so the events of one type or
  // device lie together in date order and can be walked from any date.
  static constexpr Index kIndexes[] = {
      {"idxEventLogTypeDate", "Event_Type, Event_Date"},
      {"idxEventLogDeviceDate", "Device_ID, Event_Date"},
  };
  std::vector<std::string> made;
  for (const Index& index : kIndexes) {
    // Looked up first so that the returned list names just what was missing. IF NOT EXISTS below
    // still covers another connection making the index in between.
    if (store::QueryCount(conn,
                          "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?",
                          {Variant(index.name)}) > 0) {
      continue;
    }
    conn.Execute(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON tblEventLog (" +
                 index.columns + ")");
    made.push_back(index.name);
  }
  return made;
}

}  // namespace web::pages
