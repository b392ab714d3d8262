// The webhook messages of a mail: every mail the monitor control queues for a template
// also queues one tblHookQueue row per hook linked to that template in tblTemplateHooks
// whose Hook_Status is True, in the same transaction as the mail row, so that a mail and
// its messages are stored together or not at all.
//
// Opt-in: a database without the hook tables, or a template without links, stores its
// mail row by the one insert it always had, with no transaction around it.
//
// Failure: a link to a hook that does not exist, a hook of an unknown kind and a template
// whose body is not valid JSON once filled queue nothing for that hook and give a
// "Warning" event naming it; the mail and the other hooks' messages are queued. A
// database error raises, and the caller's transaction is then rolled back.
//
// Thread safety: the control's thread only.
#ifndef MONITOR_NOTIFY_HOOK_QUEUEING_H_
#define MONITOR_NOTIFY_HOOK_QUEUEING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shared/hook_body.h"
#include "shared/runtime.h"

namespace monitor {

// A hook linked to a template, as the links read it; `exists` is false for a link whose
// hook row is missing.
struct HookLink {
  int32_t hook_id = 0;
  bool exists = false;
  bool in_use = false;
  std::string label;
  std::string url;
  std::string kind;
  std::string json_template;
};

// True when the database has the hook tables and tblTemplateHooks has a row. Raises on a
// database error.
bool AnyHookLinks(shared::Runtime& rt);

// The hooks linked to template `template_id`, by Hook_ID; none when the database has no
// tblTemplateHooks. Raises on a database error.
std::vector<HookLink> ReadHookLinks(shared::Runtime& rt, int32_t template_id);

// True when a mail of this template queues any message (a link to a hook in use, or one to
// a missing hook, which is reported).
bool QueuesHookMessages(const std::vector<HookLink>& links);

// Inserts the messages of one mail; with `inserted`, the Hook_Queue_ID of each goes there.
// REQUIRES: inside the mail row's transaction.
void QueueHookMessages(shared::Runtime& rt, const std::vector<HookLink>& links, int32_t template_id,
                       const shared::HookFacts& facts, platform::DateTime now,
                       std::vector<int64_t>* inserted);

// Runs an INSERT ... RETURNING of one key and returns the key. Raises on a database error.
int64_t InsertReturningId(shared::Runtime& rt, const std::string& insert,
                          const std::vector<platform::Variant>& params);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_HOOK_QUEUEING_H_
