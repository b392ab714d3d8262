// The line protocol of wchost's control socket, shared by the server and by wcctl.
//
// A connection carries any number of requests, one at a time: the client sends one request
// line, the server answers with one reply line, and the connection stays open for the next.
// Lines end with LF; a CR right before the LF is ignored.
//
// Requests (at most kMaxRequestBytes bytes, the LF not counted):
//   CONTROL SP MEMBER                 read a property, or call a function without arguments
//   CONTROL SP MEMBER "=" VALUE       set a property
// CONTROL and MEMBER are names of letters, digits and underscores ("monitor", "Ping_Count").
// VALUE is every byte after the first "=" up to the line end, taken as it is (it may be
// empty or contain spaces and "="; it cannot contain a line break or a NUL byte).
//
// Replies: the notices the call produced, one line each, then one final line:
//   "NOTE" SP TYPE SP TEXT            a notice of the control: TYPE is its application log
//                                     type (1 error, 2 warning, 4 information)
//   "OK" SP TEXT                      the value read or returned, as the language writes it
//                                     as text (numbers in decimal, Booleans True / False)
//   "OK"                              a property was set
//   "ERR" SP NUMBER SP DESCRIPTION    the run-time error of a failed call, or a refusal of
//                                     the request itself
// TEXT and DESCRIPTION escape "\" as "\\", LF as "\n" and CR as "\r", so that each is
// always one line.
//
// Refusals of the request itself, each answered on the open connection:
//   5    malformed request / request longer than kMaxRequestBytes (the rest of such a line
//        is skipped)
//   424  no such control in this host, or the control is stopping
//   438  the control has no such member
//   450  a value given for a function, which cannot be assigned
//   70   "Permission denied": a peer admitted as a member of the socket's group (not the
//        server's own user or root) setting DB_Filename or calling DB_Close,
//        DB_Initialize or DB_Compact
// A connection beyond the server's limit gets "ERR 67 too many connections", and a peer that
// is neither the server's own user nor root (nor, when the socket is shared with a group, a
// member of it) gets "ERR 70 Permission denied"; either
// connection is then closed.
//
// Thread safety: pure functions.
#ifndef HOST_PROTOCOL_H_
#define HOST_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr size_t kMaxRequestBytes = 4096;

// Numbers of the refusals above, and the run-time errors they are modelled on.
enum RefusalNumber : int32_t {
  kRefuseMalformed = 5,
  kRefuseTooMany = 67,  // "Too many files"
  kRefusePermission = 70,
  kRefuseNoControl = 424,
  kRefuseNoMember = 438,
  kRefuseAssignment = 450,
};

struct Request {
  std::string control;
  std::string member;
  std::optional<std::string> value;  // set when the request assigns a property
};

// Parses one request line, without its LF. Returns nullopt for a malformed line.
std::optional<Request> ParseRequest(std::string_view line);
// The request line for `request`, with its LF. REQUIRES: a well-formed request.
std::string FormatRequest(const Request& request);

struct ReplyNotice {
  int32_t type = 4;  // 1 error, 2 warning, 4 information
  std::string text;
};

struct Reply {
  bool ok = false;
  bool has_text = false;             // "OK TEXT" rather than "OK"
  std::string text;                  // the value, or the error's description
  int32_t number = 0;                // the error's number
  std::vector<ReplyNotice> notices;  // the NOTE lines before the final line
};

std::string FormatOk();                         // "OK\n"
std::string FormatOk(const std::string& text);  // "OK TEXT\n"
std::string FormatError(int32_t number, const std::string& description);
std::string FormatNotice(int32_t type, const std::string& text);  // "NOTE TYPE TEXT\n"
// Parses one final reply line, without its LF. Returns nullopt for anything the server
// would not have sent as one.
std::optional<Reply> ParseReply(std::string_view line);

// Reads a reply line by line, without the LFs: NOTE lines are collected into `reply`,
// the final line completes it.
enum class ReplyLine { kNotice, kFinal, kBad };
ReplyLine TakeReplyLine(std::string_view line, Reply* reply);

// The inverse of the escapes above (platform::EscapeLineBreaks). Returns nullopt for an
// escape the server never writes.
std::optional<std::string> Unescape(std::string_view text);

}  // namespace host

#endif  // HOST_PROTOCOL_H_
