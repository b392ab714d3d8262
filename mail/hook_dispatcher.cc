/*
 * Delivers queued webhook messages from the database to their receivers, one post at a time. A
 * timer starts each pass, which reads the hooks in use, then works down each hook's queue from its
 * oldest live row until one has to wait or none is left. Every post ends in a delete, a new time
 * to try or a dead row. The message loop keeps running during a post, so other code of the control
 * can run in the middle of a pass; flags on the dispatcher keep a second pass from starting and
 * put off closing its connection. On a shared database each message is handled inside a
 * transaction that holds its hook's row.
 */
#include "mail/hook_dispatcher.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "mail/queue_claim.h"
#include "shared/hook_body.h"

namespace mail {

using platform::Variant;

namespace {

constexpr const char* kHooksSql =
    "SELECT Hook_ID, Hook_Label, Hook_URL, Hook_Kind, Hook_Secret, Hook_Timeout "
    "FROM tblWebhooks WHERE Hook_Status <> 0 ORDER BY Hook_ID";
constexpr const char* kAnyHookSql =
    "SELECT Hook_ID FROM tblWebhooks WHERE Hook_Status <> 0 LIMIT 1";
// The claim of a hook: one mail host at a time delivers its messages, in order.
const std::string kClaimHookSql = std::string(
                                      "SELECT Hook_ID FROM tblWebhooks WHERE Hook_ID = ? "
                                      "AND Hook_Status <> 0") +
                                  QueueClaim::kLockSuffix;
// Picks the oldest live row whether or not it is due, so a waiting message blocks the ones behind
// it. Rows given up have a Null Hook_Next_Try and are passed over, which lets the queue move on.
constexpr const char* kHeadSql =
    "SELECT Hook_Queue_ID, Hook_Type, Hook_Group, Hook_Device, Hook_Body, Hook_Date, "
    "Hook_Attempts, Hook_Next_Try FROM tblHookQueue "
    "WHERE Hook_ID = ? AND Hook_Next_Try IS NOT NULL ORDER BY Hook_Queue_ID LIMIT 1";
constexpr const char* kDeleteSql = "DELETE FROM tblHookQueue WHERE Hook_Queue_ID = ?";
constexpr const char* kRetrySql =
    "UPDATE tblHookQueue SET Hook_Attempts = ?, Hook_Next_Try = ?, Hook_Last_Error = ? "
    "WHERE Hook_Queue_ID = ?";
constexpr const char* kDeadSql =
    "UPDATE tblHookQueue SET Hook_Attempts = ?, Hook_Next_Try = NULL, Hook_Last_Error = ? "
    "WHERE Hook_Queue_ID = ?";

// These three spans are for a 60,000 ms minute and are scaled by minute_ms_ where they are used;
// the time-out bounds below are real milliseconds.
constexpr int64_t kFirstBackoffMs = 30 * 1000;
constexpr int64_t kLastBackoffMs = 60 * 60 * 1000;
constexpr int64_t kGiveUpAfterMs = 24 * 60 * 60 * 1000;
constexpr int32_t kMinTimeoutMs = 1000;
constexpr int32_t kMaxTimeoutMs = 60000;

// A receiver's text as an event carries it: one line, at most 200 characters.
std::string OneLine(const std::string& s, size_t max = 200) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= max) break;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare
    // as negative and turn into spaces.
    out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  }
  const size_t b = out.find_first_not_of(' ');
  // Blank text becomes empty, which lets StatusText leave out the colon.
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

// "HTTP 500: upstream down" from a status and the start of its answer.
std::string StatusText(const platform::HttpPostReply& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  const std::string answer = OneLine(r.answer);
  if (!answer.empty()) text += ": " + answer;
  return text;
}

// "Failed", "Lab" and "web1 port 80" give "Failed Lab - web1 port 80".
std::string Summary(const std::string& type, const std::string& group, const std::string& device) {
  return type + " " + group + " - " + device;
}

}  // namespace

// A minute of zero or less counts as 60,000 ms. A minute of 2,000 ms gives 2000 / 60 = 33, raised
// to a 50 ms timer interval.
HookDispatcher::HookDispatcher(shared::Runtime& rt, platform::MessageLoop& loop, int32_t minute_ms,
                               std::string ca_file)
    : rt_(rt),
      loop_(loop),
      minute_ms_(minute_ms > 0 ? minute_ms : 60000),
      ca_file_(std::move(ca_file)),
      timer_(loop, [this] { ProcessHookQue(); }) {
  // A pass a second, or sixty a minute of a shortened one.
  timer_.SetInterval(std::clamp(minute_ms_ / 60, 50, 1000));
}

HookDispatcher::~HookDispatcher() { timer_.SetEnabled(false); }

// Doubles from 30 s for each further failure: 1 attempt gives 30 s, 2 give 60 s, 7 give 1,920 s,
// and 8 would give 3,840 s but are capped at 3,600 s. The loop stops at the cap, so a large count
// cannot overflow. Scaling comes last, so a shortened minute shortens the cap too.
int64_t HookDispatcher::BackoffMs(int32_t attempts) const {
  int64_t ms = kFirstBackoffMs;
  for (int32_t i = 1; i < attempts && ms < kLastBackoffMs; ++i) ms *= 2;
  ms = std::min(ms, kLastBackoffMs);
  return ms * minute_ms_ / 60000;
}

bool HookDispatcher::HooksInUse() {
  bool in_use = false;
  shared::SkipOnError([&] {
    // Leaving the lambda early, or by an error, keeps in_use false.
    if (!rt_.DBLoaded || rt_.DBConnection == nullptr || !rt_.DBConnection->IsOpen()) return;
    platform::Connection& db = rt_.Db();
    if (!db.HasColumn("tblWebhooks", "Hook_Status")) return;
    platform::Recordset rs;
    rs.Open(kAnyHookSql, db, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
    in_use = !rs.Eof();
    rs.Close();
  });
  return in_use;
}

void HookDispatcher::Schedule() {
  // The cheap checks come first, so the database is not queried while sending is off.
  const bool run = rt_.DBLoaded && rt_.SMTPCheckingState == 1 && HooksInUse();
  if (!run && !in_pass_) CloseConnection();
  // During a pass the timer is left alone, because ProcessHookQue sets it when it ends.
  if (!in_pass_) timer_.SetEnabled(run);
}

void HookDispatcher::CloseConnection() {
  // A pass under way keeps its connection to the end of the post it waits for, so that a
  // message its receiver took is deleted; the pass closes it then.
  if (in_pass_) {
    close_after_pass_ = true;
    return;
  }
  close_after_pass_ = false;
  if (own_ != nullptr) {
    shared::SkipOnError([&] { own_->Close(); });
    own_.reset();
  }
}

bool HookDispatcher::ClaimsHooks() const { return QueueClaim::ClaimsRows(rt_); }

platform::Connection& HookDispatcher::Db() {
  if (!ClaimsHooks()) return rt_.Db();
  // Opened on first use, and replaced when the old connection is found closed.
  if (own_ == nullptr || !own_->IsOpen()) {
    own_ = std::make_unique<platform::Connection>();
    own_->Open(rt_.ConnectionString());
  }
  return *own_;
}

// Copies the whole list and closes the recordset before any post, so no cursor stays open while
// the loop runs.
std::vector<HookDispatcher::Hook> HookDispatcher::ReadHooks() {
  std::vector<Hook> hooks;
  platform::Recordset rs;
  rs.Open(kHooksSql, Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  while (!rs.Eof()) {
    Hook h;
    h.id = rs.Field("Hook_ID").ToLong();
    h.label = rs.Field("Hook_Label").ToTextOrEmpty();
    h.url = rs.Field("Hook_URL").ToTextOrEmpty();
    h.kind = rs.Field("Hook_Kind").ToTextOrEmpty();
    h.secret = rs.Field("Hook_Secret").ToTextOrEmpty();
    const Variant timeout = rs.Field("Hook_Timeout");
    // Only Null gets the default; a value out of range is kept for DeliverHook to reject.
    h.timeout_ms = timeout.IsNull() ? 10000 : timeout.ToLong();
    hooks.push_back(std::move(h));
    rs.MoveNext();
  }
  rs.Close();
  return hooks;
}

void HookDispatcher::ProcessHookQue() {
  if (in_pass_ || mail_run_active_) return;
  in_pass_ = true;
  timer_.SetEnabled(false);
  bool again = false;
  shared::Guard(rt_, "ProcessHookQue", [&] {
    if (!rt_.DBLoaded || rt_.SMTPCheckingState != 1) return;
    if (!rt_.Db().HasColumn("tblHookQueue", "Hook_Next_Try")) return;
    const std::vector<Hook> hooks = ReadHooks();
    // Set before the deliveries, so an error in one of them still leaves the timer running for
    // another pass. An error in ReadHooks leaves it off until Schedule turns it on.
    again = !hooks.empty();
    for (const Hook& hook : hooks) {
      // Checked again before each hook, since the previous hook's posts let the loop run and the
      // state may have changed.
      if (StopRequested() || !rt_.DBLoaded || rt_.SMTPCheckingState != 1) break;
      DeliverHook(hook);
    }
    // Hooks no longer in use let go of their connections.
    for (auto it = posters_.begin(); it != posters_.end();) {
      const bool used =
          std::any_of(hooks.begin(), hooks.end(), [&](const Hook& h) { return h.id == it->first; });
      it = used ? std::next(it) : posters_.erase(it);
    }
  });
  // Must be cleared before CloseConnection below, which would otherwise only note the request and
  // return.
  in_pass_ = false;
  if (!rt_.DBLoaded || rt_.SMTPCheckingState != 1 || close_after_pass_) {
    again = again && rt_.DBLoaded && rt_.SMTPCheckingState == 1;
    CloseConnection();
  }
  timer_.SetEnabled(again && !StopRequested());
}

std::optional<HookDispatcher::Message> HookDispatcher::ReadHead(int32_t hook_id) {
  platform::Recordset rs;
  rs.Open(kHeadSql, Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
          {Variant(hook_id)});
  if (rs.Eof()) {
    rs.Close();
    return std::nullopt;
  }
  Message m;
  m.id = rs.Field("Hook_Queue_ID").ToLong();
  m.type = rs.Field("Hook_Type").ToTextOrEmpty();
  m.group = rs.Field("Hook_Group").ToTextOrEmpty();
  m.device = rs.Field("Hook_Device").ToTextOrEmpty();
  m.body = rs.Field("Hook_Body").ToTextOrEmpty();
  const Variant queued = rs.Field("Hook_Date");
  m.queued = queued.IsNull() ? rt_.clock().LocalNow() : queued.ToDate();
  const Variant attempts = rs.Field("Hook_Attempts");
  m.attempts = attempts.IsNull() ? 0 : attempts.ToLong();
  // Not Null here, because the query leaves out such rows.
  m.next_try = rs.Field("Hook_Next_Try").ToDate();
  rs.Close();
  return m;
}

void HookDispatcher::DeliverHook(const Hook& hook) {
  std::unique_ptr<platform::HttpPoster>& poster = posters_[hook.id];
  if (poster == nullptr) poster = std::make_unique<platform::HttpPoster>(ca_file_);
  const bool claiming = ClaimsHooks();
  // Each turn settles one message: "continue" goes on to the next head, "return" leaves the rest
  // for a later pass.
  for (;;) {
    if (StopRequested() || !rt_.DBLoaded || rt_.SMTPCheckingState != 1) return;
    platform::Connection& db = Db();
    // On a shared database the hook's row is held from here to the outcome's commit.
    struct Claim {
      platform::Connection* db = nullptr;
      // Every return without a Commit, such as an empty queue or a message not yet due, ends the
      // transaction here and frees the hook's row.
      ~Claim() {
        if (db != nullptr && db->IsOpen() && db->InTransaction()) {
          shared::SkipOnError([&] { db->RollbackTrans(); });
        }
      }
      void Commit() {
        if (db != nullptr && db->IsOpen() && db->InTransaction()) db->CommitTrans();
        db = nullptr;
      }
    } claim;
    if (claiming) {
      db.BeginTrans(platform::TransactionKind::kBatch);
      claim.db = &db;
      platform::Recordset rs;
      rs.Open(kClaimHookSql, db, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
              {Variant(hook.id)});
      // Also false when the hook was switched off or removed after ReadHooks listed it.
      const bool held = !rs.Eof();
      rs.Close();
      if (!held) return;  // another host delivers this hook's messages now
    }
    const std::optional<Message> head = ReadHead(hook.id);
    // Taken before the post and used for the next try as well, so a 30 s back-off after a post
    // that took 10 s leaves 20 s to wait.
    const platform::DateTime now = rt_.clock().LocalNow();
    if (!head) return;
    const Message& m = *head;
    // Its receiver took it already; only the delete failed (the database was closed under
    // the post): it is never posted again by this host.
    if (owed_deletes_.count(m.id) != 0) {
      db.Execute(kDeleteSql, {Variant(m.id)});
      claim.Commit();
      owed_deletes_.erase(m.id);
      rt_.WriteLog(
          "Message delivered to " + hook.label + ": " + Summary(m.type, m.group, m.device) + ".",
          kEventHook, 0, 0, 0);
      continue;
    }
    if (m.next_try > now) return;

    if (auto why = shared::HookUrlError(hook.url)) {
      GiveUp(hook, m, "the hook's address is not valid: " + *why);
      claim.Commit();
      continue;
    }
    if (hook.timeout_ms < kMinTimeoutMs || hook.timeout_ms > kMaxTimeoutMs) {
      GiveUp(hook, m,
             "the hook's Hook_Timeout " + std::to_string(hook.timeout_ms) +
                 " is not between 1,000 and 60,000 ms");
      claim.Commit();
      continue;
    }

    const platform::HttpPostReply reply = PostAndWait(
        *poster, shared::HookPostUrl(hook.kind, hook.url), m.body, hook.secret, hook.timeout_ms);
    const std::string summary = Summary(m.type, m.group, m.device);
    if (reply.answered && reply.status >= 200 && reply.status < 300) {
      // Noted before the delete, because the delete or the commit may fail. The id is erased only
      // after both succeed; until then the next turn that meets this row deletes it without
      // posting.
      owed_deletes_.insert(m.id);
      db.Execute(kDeleteSql, {Variant(m.id)});
      claim.Commit();
      owed_deletes_.erase(m.id);
      rt_.WriteLog("Message delivered to " + hook.label + ": " + summary + ".", kEventHook, 0, 0,
                   0);
      continue;
    }
    if (reply.answered && reply.status >= 300 && reply.status < 400) {
      GiveUp(hook, m,
             "the receiver answered " + StatusText(reply) + ", a redirect" +
                 (reply.location.empty() ? std::string() : " to " + OneLine(reply.location)) +
                 ", which is not followed: change the hook's address");
      claim.Commit();
      continue;
    }
    // 429 is named because other 4xx answers are final: 404 gives up, 503 tries again.
    const bool retry = !reply.answered || reply.status == 429 || reply.status >= 500;
    if (!retry) {
      GiveUp(hook, m, "the receiver answered " + StatusText(reply));
      claim.Commit();
      continue;
    }
    const std::string error = reply.answered ? StatusText(reply) : OneLine(reply.error);
    const int32_t attempts = m.attempts + 1;
    // Age runs from the queue date, so time with sending switched off counts. The check follows a
    // failed post, so even an old message gets a try. With 2,000 ms minutes the limit is 2,880,000
    // ms, or 48 minutes.
    const int64_t tried_ms = (now.seconds() - m.queued.seconds()) * 1000;
    if (tried_ms > kGiveUpAfterMs * minute_ms_ / 60000) {
      GiveUp(hook, m,
             "it could not be delivered for more than 24 hours, the last time because " + error);
      claim.Commit();
      continue;
    }
    int64_t wait_ms = BackoffMs(attempts);
    // Replaces the back-off, even when it is shorter.
    if (reply.retry_after_s) wait_ms = *reply.retry_after_s * 1000;
    // Rounds up to whole seconds: 500 ms becomes 1 s, and 0 stays 0, due at the next pass.
    const platform::DateTime next = now.AddSeconds(std::max<int64_t>(0, (wait_ms + 999) / 1000));
    db.Execute(kRetrySql, {Variant(attempts), next, error, Variant(m.id)});
    claim.Commit();
    rt_.WriteLog("Message to " + hook.label + " not delivered (" + summary + ") because " + error +
                     "; next try at " + next.ToGeneralText() + ".",
                 kEventHook, 0, 0, 0);
    // The later messages of this hook wait behind this one.
    return;
  }
}

// Writes through the connection that holds the claim, so the caller has to commit afterwards. The
// attempt is counted even when nothing was posted, as for an address that is not valid.
void HookDispatcher::GiveUp(const Hook& hook, const Message& m, const std::string& reason) {
  Db().Execute(kDeadSql, {Variant(m.attempts + 1), reason, Variant(m.id)});
  rt_.WriteLog("Gave up the message to hook " + hook.label + " (" +
                   Summary(m.type, m.group, m.device) + ") because " + reason + ".",
               shared::kEventWarning, 0, 0, 0);
}

platform::HttpPostReply HookDispatcher::PostAndWait(platform::HttpPoster& poster,
                                                    const std::string& url, const std::string& body,
                                                    const std::string& secret, int32_t timeout_ms) {
  struct State {
    std::atomic<bool> done{false};
    platform::HttpPostReply reply;
  };
  auto state = std::make_shared<State>();
  platform::MessageLoop& loop = loop_;
  std::thread worker([state, &poster, &loop, url, body, secret, timeout_ms] {
    state->reply = poster.Post(url, body, secret, timeout_ms);
    // Stored after the reply is complete; the atomic flag makes the reply visible to the waiting
    // thread.
    state->done = true;
    loop.Post([] {});  // wakes the wait below
  });
  // The transfer's own time-out bounds the wait; the loop runs meanwhile.
  while (!state->done.load()) loop_.WaitForEvent(100);
  // The worker uses the poster and the loop by reference, and still posts to the loop after
  // setting the flag, so it must finish before this returns.
  worker.join();
  return state->reply;
}

}  // namespace mail
