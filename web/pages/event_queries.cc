#include "web/pages/event_queries.h"

#include <algorithm>

#include "shared/runtime.h"
#include "web/pages/find.h"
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

// A LIKE pattern that finds `text` anywhere, its own % _ and \ taken literally.
std::string ContainsPattern(const std::string& text) {
  std::string p = "%";
  for (char c : platform::LCase(text)) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

// The ids of the rows of `sql` (an id, then texts) any of whose texts holds `text`, as a
// list for IN: "4, 9". Matched here rather than with LIKE, which PostgreSQL refuses on a
// column of a nondeterministic collation (Device_Name); the tables hold a row per device or
// group, read once a page.
std::string IdsHolding(Connection& conn, const std::string& sql, const std::string& text) {
  std::string ids;
  Recordset rs;
  rs.Open(sql, conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  const int32_t texts = rs.FieldCount() - 1;
  for (; !rs.Eof(); rs.MoveNext()) {
    bool found = false;
    for (int32_t i = 1; i <= texts && !found; ++i) {
      found = Found(FindKey({TextAt(rs, i)}), text);
    }
    if (found) ids += (ids.empty() ? "" : ", ") + std::to_string(LongAt(rs, 0));
  }
  return ids;
}

// The text search of ReadEventPage: the `window` events next to the start in the page's
// order (one walk of the date index, as an unfiltered page is), and of those the ones whose
// text holds the text or whose device or group is named by it.
EventPage SearchWindow(Connection& conn, const std::string& text, const std::string& where,
                       std::vector<Variant> params, const char* order, bool newer,
                       bool has_start, int limit, int window) {
  const std::string window_sql = "SELECT Event_ID, Event_Date, Event_Type, Event, Group_ID, "
                                 "Device_ID, Port_ID FROM tblEventLog " +
                                 where + order + std::to_string(window);
  const std::vector<Variant> window_params = params;
  params.push_back(Variant(ContainsPattern(text)));
  std::string match = "lower(w.Event) LIKE ? ESCAPE '\\'";
  const std::string devices = IdsHolding(
      conn, "SELECT Device_ID, Device_Name, Device_Alias FROM tblDevices", text);
  if (!devices.empty()) match += " OR w.Device_ID IN (" + devices + ")";
  const std::string groups =
      IdsHolding(conn, "SELECT Group_ID, Group_Label FROM tblGroup", text);
  if (!groups.empty()) match += " OR w.Group_ID IN (" + groups + ")";
  const std::string sql =
      "SELECT w.Event_ID, w.Event_Date, w.Event_Type, w.Event, w.Group_ID, w.Device_ID, "
      "w.Port_ID FROM (" +
      window_sql + ") AS w WHERE " + match +
      std::string(newer ? " ORDER BY w.Event_Date ASC, w.Event_ID ASC LIMIT "
                        : " ORDER BY w.Event_Date DESC, w.Event_ID DESC LIMIT ") +
      std::to_string(limit + 1);
  EventPage page;
  page.rows = ReadRows(conn, sql, params);
  const bool more = static_cast<int>(page.rows.size()) > limit;
  if (more) page.rows.pop_back();
  if (!more) {
    // The page is not full: where the window ended, if it was full, so the reader can go on.
    Recordset rs;
    rs.Open("SELECT Event_ID, Event_Date FROM tblEventLog " + where + order + "1 OFFSET " +
                std::to_string(window - 1),
            conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
            window_params);
    if (!rs.Eof()) {
      page.searched_to = static_cast<int64_t>(AsDouble(rs.Field(0)));
      page.searched_to_date = AsDate(rs.Field(1));
    }
  }
  if (newer) std::reverse(page.rows.begin(), page.rows.end());
  // Whether anything matches beyond the other end would be an unbounded search; a page
  // that did not start at the newest offers the way back.
  const bool beyond = more || page.searched_to.has_value();
  page.has_older = newer ? true : beyond;
  page.has_newer = newer ? beyond : has_start;
  return page;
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
                        std::optional<int64_t> after, int limit, int window) {
  // A plan made for any type would walk the date index and filter, which reads the whole
  // table for a type that is rare or not there at all.
  const store::PlannedForValues planned(conn);
  std::string where;
  std::vector<Variant> params;
  auto add = [&](const std::string& condition, Variant value) {
    where += where.empty() ? "WHERE " : " AND ";
    where += condition;
    params.push_back(std::move(value));
  };
  if (!filter.type.empty()) add("Event_Type = ?", Variant(filter.type));
  if (filter.device) add("Device_ID = ?", Variant(*filter.device));
  if (filter.from) add("Event_Date >= ?", Variant(*filter.from));
  if (filter.until) add("Event_Date < ?", Variant(*filter.until));
  const std::vector<Variant> filter_params = params;
  const std::string filter_where = where;

  // The page's start: the event it comes after, by date and then id, so that events
  // written in the same second keep their order.
  bool newer = false;
  const std::optional<int64_t> start = after ? after : before;
  if (start) {
    if (std::optional<Variant> date = DateOfEvent(conn, *start)) {
      newer = after.has_value();
      where += where.empty() ? "WHERE " : " AND ";
      where += newer ? "(Event_Date, Event_ID) > (?, ?)" : "(Event_Date, Event_ID) < (?, ?)";
      params.push_back(*date);
      params.push_back(Variant(static_cast<double>(*start)));
    }
  }
  const char* order = newer ? " ORDER BY Event_Date ASC, Event_ID ASC LIMIT "
                            : " ORDER BY Event_Date DESC, Event_ID DESC LIMIT ";
  if (!filter.text.empty()) {
    return SearchWindow(conn, filter.text, where, params, order, newer, start.has_value(), limit,
                        window);
  }
  EventPage page;
  page.rows = ReadRows(conn, kEventSelect + where + order + std::to_string(limit + 1), params);
  const bool more = static_cast<int>(page.rows.size()) > limit;
  if (more) page.rows.pop_back();
  if (newer) std::reverse(page.rows.begin(), page.rows.end());
  if (page.rows.empty()) return page;
  // Whether anything matches beyond the other end of the page: one step of the index.
  auto any_beyond = [&](const EventRow& row, bool newer_side) {
    std::vector<Variant> p = filter_params;
    p.push_back(row.date ? Variant(*row.date) : Variant::MakeNull());
    p.push_back(Variant(static_cast<double>(row.id)));
    const std::string w =
        filter_where + (filter_where.empty() ? "WHERE " : " AND ") +
        (newer_side ? "(Event_Date, Event_ID) > (?, ?)" : "(Event_Date, Event_ID) < (?, ?)");
    return store::QueryCount(
               conn, "SELECT count(*) FROM (SELECT 1 FROM tblEventLog " + w + " LIMIT 1) AS beyond",
               p) > 0;
  };
  if (newer) {
    page.has_newer = more;
    page.has_older = any_beyond(page.rows.back(), false);
  } else {
    page.has_older = more;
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
