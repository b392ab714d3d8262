// The public status pages (tblStatusPage): which pages exist, which groups each publishes,
// and what a public page or badge may read about a device or a port of those groups.
//
// A database made before the table existed gets it from EnsureStatusPageTable at start; a
// database where it is still missing (opened read-only) has no status pages, and every
// public page and badge answers "not found".
//
// Failure: platform::RunTimeError from the database layer.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_STATUS_PAGE_STATUS_PAGE_QUERIES_H_
#define WEB_PAGES_STATUS_PAGE_STATUS_PAGE_QUERIES_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "web/pages/status_queries.h"

namespace web::pages {

inline constexpr size_t kMaxSlugBytes = 64;
inline constexpr size_t kMaxPageTitleBytes = 255;
inline constexpr size_t kMaxPageNoteBytes = 4000;

struct StatusPageRow {
  std::string slug;
  std::string title;
  std::vector<int32_t> groups;  // in the order listed, without repeats
  std::string note;
};

// 1 to 64 of a-z, 0-9 and "-".
bool IsValidSlug(const std::string& slug);
// "1, 4,7" as {1, 4, 7}; nullopt when an item is not a group id (1 to 2^31-1).
std::optional<std::vector<int32_t>> ParseGroupList(const std::string& text);
// {1, 4, 7} as "1,4,7", the form stored.
std::string GroupListText(const std::vector<int32_t>& groups);

// Makes tblStatusPage when it is missing; returns true when it made it.
bool EnsureStatusPageTable(platform::Connection& conn);
bool HasStatusPageTable(platform::Connection& conn);

// Every page, by slug; empty without the table.
std::vector<StatusPageRow> ReadStatusPages(platform::Connection& conn);
// The page `slug`; nullopt when there is none (or no table).
std::optional<StatusPageRow> ReadStatusPage(platform::Connection& conn, const std::string& slug);
// The groups some page publishes.
std::set<int32_t> PublishedGroups(platform::Connection& conn);

// The device, with its ports, when its group is published; else nullopt (also when there is
// no such device).
std::optional<DeviceRow> ReadPublishedDevice(platform::Connection& conn, int32_t device_id);
// The port and its device (the device's ports holding that port alone) when the device's
// group is published; else nullopt.
std::optional<DeviceRow> ReadPublishedPort(platform::Connection& conn, int32_t port_id);

// Writes a page: a new one (false when the slug is taken) or the one of `slug`.
bool InsertStatusPage(platform::Connection& conn, const StatusPageRow& page);
bool UpdateStatusPage(platform::Connection& conn, const StatusPageRow& page);
bool DeleteStatusPage(platform::Connection& conn, const std::string& slug);

// The date of the oldest event: how far back the event log, and so availability, reaches.
// Nullopt for an empty log.
std::optional<platform::DateTime> OldestEventDate(platform::Connection& conn);

// The name a public page shows for a device: its alias, else its name unless that is an IP
// address, else "unnamed device". Public pages never show an address.
std::string PublicDeviceName(const DeviceRow& device);

}  // namespace web::pages

#endif  // WEB_PAGES_STATUS_PAGE_STATUS_PAGE_QUERIES_H_
