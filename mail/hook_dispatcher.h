// The webhook dispatcher of the mail control: posts the messages the monitor control queued
// in tblHookQueue to their hooks (tblWebhooks), on a timer of its own, while the database is
// open and SMTP_Checking is 1.
//
// Guarantees, those of the mail queue:
//   - a message is deleted only after its receiver answered 2xx; a kill between that
//     answer and the delete may send it again, nothing else may (one message in flight);
//   - each hook's messages go out in the order they were queued: a message that has to
//     wait holds back the later ones of its hook, never another hook's;
//   - 429, 5xx, a time-out, a refused connection or any other failure to get an answer
//     keeps the message for another try, with exponential back-off from 30 s to 1 h (a
//     Retry-After is honoured), its Hook_Last_Error set; any other answer (a 4xx, a
//     redirect, which is never followed) or more than 24 hours of tries gives it up: it is
//     kept as dead (Hook_Next_Try Null) with a "Warning" event naming the hook and the
//     reason, and only the front end retries or deletes it;
//   - on PostgreSQL several mail hosts share the queue: a host delivers a hook's messages
//     while it holds that hook's row (FOR UPDATE SKIP LOCKED, on a connection of the
//     dispatcher's own, so the mail dispatcher's claims are never mixed in), so each hook
//     is served by one host at a time, in order, and a host that dies lets go of it.
//
// The schedule follows the control's "minute" (its Timer1 interval, which wchost's
// --tick-ms shortens): the back-off and the 24 hours are counted in such minutes, so with
// 2-second minutes the first back-off is 1 s. A Retry-After is taken in real seconds.
//
// Opt-in: without tblWebhooks, or without a hook in use, the dispatcher's timer never runs
// and it reads nothing but that.
//
// Thread safety: the mail control's thread. The post itself runs on a worker thread while
// the dispatcher lets the loop run, as the SMTP sender's transfers do.
#ifndef MAIL_HOOK_DISPATCHER_H_
#define MAIL_HOOK_DISPATCHER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/database/database.h"
#include "platform/loop/message_loop.h"
#include "platform/webhook/http_post.h"
#include "shared/runtime.h"

namespace mail {

// The event type of delivered and retried messages.
inline constexpr const char* kEventHook = "Hook";

class HookDispatcher {
 public:
  // `minute_ms`: the control's Timer1 interval. `ca_file`: --hook-ca; empty: the system's
  // trust store.
  HookDispatcher(shared::Runtime& rt, platform::MessageLoop& loop, int32_t minute_ms,
                 std::string ca_file);
  ~HookDispatcher();
  HookDispatcher(const HookDispatcher&) = delete;
  HookDispatcher& operator=(const HookDispatcher&) = delete;

  // At every Timer1 tick: runs the dispatcher's timer while a hook is in use, stops it
  // otherwise. Traps its errors (a database without the tables has no hook in use).
  void Schedule();
  // True when tblWebhooks has a hook in use. Never raises.
  bool HooksInUse();
  // One pass over every hook in use: posts each due message in order until one has to
  // wait. Does nothing while a mail run is under way or a pass is (the loop runs during
  // both). Traps and reports its errors ("ProcessHookQue").
  void ProcessHookQue();
  // The mail run starts or ends; no pass starts inside it.
  void SetMailRunActive(bool active) { mail_run_active_ = active; }
  // Lets go of the dispatcher's own connection (DB_Close, teardown).
  void CloseConnection();

  // What the back-off is after `attempts` failed tries, in milliseconds of the real clock.
  int64_t BackoffMs(int32_t attempts) const;
  const platform::Timer& timer() const { return timer_; }

 private:
  struct Hook {
    int32_t id = 0;
    std::string label;
    std::string url;
    std::string kind;
    std::string secret;
    int32_t timeout_ms = 10000;
  };
  struct Message {
    int32_t id = 0;
    std::string type;
    std::string group;
    std::string device;
    std::string body;
    platform::DateTime queued;
    int32_t attempts = 0;
    platform::DateTime next_try;
  };

  // The connection the queue is read and written through: the control's own on SQLite,
  // one of the dispatcher's own on PostgreSQL.
  platform::Connection& Db();
  bool ClaimsHooks() const;
  std::vector<Hook> ReadHooks();
  // Posts the due messages of one hook in order; returns when one has to wait, none is
  // left or the host is stopping.
  void DeliverHook(const Hook& hook);
  // The head of the hook's queue; nothing when it has none.
  std::optional<Message> ReadHead(int32_t hook_id);
  platform::HttpPostReply PostAndWait(platform::HttpPoster& poster, const std::string& url,
                                      const std::string& body, const std::string& secret,
                                      int32_t timeout_ms);
  void GiveUp(const Hook& hook, const Message& m, const std::string& reason);
  bool StopRequested() const { return loop_.QuitRequested(); }

  shared::Runtime& rt_;
  platform::MessageLoop& loop_;
  int32_t minute_ms_;
  std::string ca_file_;
  std::unique_ptr<platform::Connection> own_;
  // One poster per hook, so that each keeps its connection to its receiver.
  std::map<int32_t, std::unique_ptr<platform::HttpPoster>> posters_;
  bool mail_run_active_ = false;
  bool in_pass_ = false;
  bool close_after_pass_ = false;
  // Messages a receiver answered 2xx whose delete has not succeeded yet: deleted, never
  // posted again, when they come up next.
  std::set<int32_t> owed_deletes_;
  platform::Timer timer_;
};

}  // namespace mail

#endif  // MAIL_HOOK_DISPATCHER_H_
