// A client of wchost's control socket (the line protocol of host/protocol.h, as wcctl
// speaks it): reads and sets the controls' properties and calls their functions without
// arguments. Each call opens one connection, sends its requests one after the other on it,
// and closes it; every step waits at most until the call's deadline, so a host that hangs
// or has gone costs a page at most that long.
//
// Failure is never raised: each answer says whether the call succeeded, failed with the
// control's run-time error, or did not reach wchost (no socket, refused, closed, timed out),
// with the notices the control gave meanwhile (a refused value's warning, "Monitoring is
// ON.").
//
// Thread safety: a ControlClient holds only its socket path; Call may run on many threads
// at once.
#ifndef WEB_CONTROL_CONTROL_CLIENT_H_
#define WEB_CONTROL_CONTROL_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace web::control {

struct Call {
  std::string control;               // "monitor" or "mail"
  std::string member;                // "Get_Next_Check", "Monitoring"
  std::optional<std::string> value;  // set: the property is assigned this value
};

struct Notice {
  int32_t type = 4;  // as the application log has it: 1 error, 2 warning, 4 information
  std::string text;  // "Monitoring is ON.", a refused value's warning
};

struct Answer {
  enum class Kind { kValue, kSet, kError, kUnreachable };
  Kind kind = Kind::kUnreachable;
  std::string text;             // the value; the error's description; why wchost was not reached
  int32_t number = 0;           // the run-time error's number
  std::vector<Notice> notices;  // what the control said while it answered

  bool ok() const { return kind == Kind::kValue || kind == Kind::kSet; }
  // One line for the page: the value, "done", "error 380: ...", "no answer from wchost: ...".
  std::string Describe() const;
  // The same followed by the notices: "done · Monitoring is ON."; a warning or an error
  // notice is marked as such ("done · error: Ping_Count is not valid ...").
  std::string DescribeWithNotices() const;
};

class ControlClient {
 public:
  explicit ControlClient(std::string socket_path) : path_(std::move(socket_path)) {}

  // The answers to `calls`, in order, over one connection, all within `timeout_ms`. When the
  // connection fails part-way, the calls not yet answered are kUnreachable with the reason.
  std::vector<Answer> CallAll(const std::vector<Call>& calls, int timeout_ms) const;
  Answer CallOne(const Call& call, int timeout_ms) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

}  // namespace web::control

#endif  // WEB_CONTROL_CONTROL_CLIENT_H_
