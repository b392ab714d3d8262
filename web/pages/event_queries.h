// Reading the event table, which may hold millions of rows: every query here is one walk
// of an index from where the page starts, never a count or a sort of the table.
//
// Events are shown newest first by (Event_Date, Event_ID); a page is found by the event it
// starts after (its id), so paging stays one index seek however deep it goes. The indexes
// this needs are made by EnsureEventIndexes.
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_EVENT_QUERIES_H_
#define WEB_PAGES_EVENT_QUERIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::pages {

// The event types the controls write, in the order of their icons.
const std::vector<std::string>& EventTypes();

struct EventRow {
  int64_t id = 0;
  std::optional<platform::DateTime> date;
  std::string type, text;
  int32_t group_id = 0, device_id = 0, port_id = 0;
};

struct EventFilter {
  std::string type;                         // empty: every type
  std::optional<int32_t> device;            // Device_ID
  std::optional<platform::DateTime> from;   // Event_Date >= from
  std::optional<platform::DateTime> until;  // Event_Date < until
  // Empty: any event. Else a part of the event's text, or of its device's host name or
  // alias, or of its group's label, in any case (ASCII letters on SQLite); searched in a
  // bounded window of events at a time (ReadEventPage).
  std::string text;
};

struct EventPage {
  std::vector<EventRow> rows;  // newest first
  bool has_older = false;
  bool has_newer = false;
  // A text search that read its whole window without filling the page: the last event it
  // read (the oldest, or the newest for a newer page), where the next window starts.
  std::optional<int64_t> searched_to;
  std::optional<platform::DateTime> searched_to_date;
};

// How many events, at most, one page of a text search reads (a walk of the date index from
// where the page starts, each event's text compared): the search's cost per page is bounded
// however large the table is, and a rare text is followed window by window.
inline constexpr int kSearchWindow = 50000;

// Up to `limit` events matching `filter`: the newest, or those just older than the event
// `before`, or just newer than the event `after` (ids; an id that no longer exists starts
// from the newest). With a text, only the `window` events next to the start are searched
// (see EventPage::searched_to).
EventPage ReadEventPage(platform::Connection& conn, const EventFilter& filter,
                        std::optional<int64_t> before, std::optional<int64_t> after, int limit,
                        int window = kSearchWindow);

// The newest `limit` Failure and Recovered events (of one device, when given), newest
// first.
std::vector<EventRow> ReadLatestChanges(platform::Connection& conn, int limit,
                                        std::optional<int32_t> device = std::nullopt);

// Up to `limit` events with an Event_ID above `after_id`, in Event_ID order (the order in
// which they were written): one walk of the table's key, for readers that follow the log.
std::vector<EventRow> ReadEventsAfter(platform::Connection& conn, int64_t after_id, int limit);

// The indexes the event pages walk, made when missing. Making one on a large table takes
// the write lock for a while (about a second per million rows), once. Returns the names of
// the indexes it made.
std::vector<std::string> EnsureEventIndexes(platform::Connection& conn);

}  // namespace web::pages

#endif  // WEB_PAGES_EVENT_QUERIES_H_
