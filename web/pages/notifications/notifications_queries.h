// The rows of the Notifications configuration: the hooks (tblWebhooks), which templates
// use which hooks (tblTemplateHooks), and the hook messages the mail control has still to
// deliver or gave up (tblHookQueue). Each change is one transaction; deleting a hook
// deletes its links and its messages with it.
//
// A hook's secret is written here and never read back out: the pages learn only whether a
// hook has one.
//
// Failure: platform::RunTimeError from the database layer; the transaction is rolled back.
//
// Thread safety: one connection, the caller's thread.
#ifndef WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_QUERIES_H_
#define WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_QUERIES_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace web::pages {

struct HookRow {
  int32_t id = 0;
  std::string label, url, kind, json_template;
  bool has_secret = false;
  int32_t timeout_ms = 10000;
  bool in_use = false;
  int64_t waiting = 0;  // messages queued, dead ones included
  int64_t dead = 0;
};

struct HookInput {
  std::string label, url, kind, json_template;
  // The new secret; nullopt keeps the stored one. An empty text removes it.
  std::optional<std::string> secret;
  int32_t timeout_ms = 10000;
  bool in_use = false;
};

// True when the database has the hook tables.
bool HasHookTables(platform::Connection& conn);
// Makes the hook tables and their index in an SQLite file made before they were in the
// schema; returns the names of those it made.
std::vector<std::string> EnsureHookTables(platform::Connection& conn);

std::vector<HookRow> ReadHooks(platform::Connection& conn);
std::optional<HookRow> ReadHook(platform::Connection& conn, int32_t id);
// The secret of a hook, for a test message; empty when it has none.
std::string ReadHookSecret(platform::Connection& conn, int32_t id);
int32_t InsertHook(platform::Connection& conn, const HookInput& in);
bool UpdateHook(platform::Connection& conn, int32_t id, const HookInput& in);
bool DeleteHook(platform::Connection& conn, int32_t id);

// (Email_Template_ID, Hook_ID) of every link.
std::vector<std::pair<int32_t, int32_t>> ReadLinks(platform::Connection& conn);
// Template ids and subjects, by id.
std::vector<std::pair<int32_t, std::string>> ReadTemplateChoices(platform::Connection& conn);
// Makes `hooks` the hooks of template `template_id`. False when there is no such template
// or a hook does not exist (nothing is changed then).
bool SetTemplateLinks(platform::Connection& conn, int32_t template_id,
                      const std::set<int32_t>& hooks);

struct HookMessageRow {
  int64_t id = 0;
  int32_t hook_id = 0;
  std::string hook_label;  // empty when the hook is gone
  std::string type, group, device, body, last_error;
  std::optional<platform::DateTime> queued, next_try;
  int32_t attempts = 0;
  bool dead = false;
};

// The oldest `limit` messages, and how many there are in all.
std::vector<HookMessageRow> ReadHookMessages(platform::Connection& conn, int limit, int64_t* total);
// Puts a message back as if queued now: due at once, its tries counted afresh. False when
// it does not exist.
bool RetryHookMessage(platform::Connection& conn, int64_t id, platform::DateTime now);
bool DeleteHookMessage(platform::Connection& conn, int64_t id);

}  // namespace web::pages

#endif  // WEB_PAGES_NOTIFICATIONS_NOTIFICATIONS_QUERIES_H_
