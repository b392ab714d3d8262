// What a port is checked for beyond "does it answer": an optional tblPortCheck row moves
// the port out of the TCP connection attempts into the application checks, which ask a web
// server for a page (HTTP), a TLS server for its certificate (TLS) or a name server for an
// answer (DNS). This file reads such a row into a PortCheck, or says in plain words why it
// cannot be used; the monitor skips such a port with a warning and the front end refuses
// the row with the same reason.
//
// A database made before the table existed gets it from EnsurePortCheckTable; until then
// no port has a row and every port is probed as before.
//
// Thread safety: pure functions, except EnsurePortCheckTable (the connection's thread).
#ifndef SHARED_PORT_CHECK_H_
#define SHARED_PORT_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/database/database.h"

namespace shared {

enum class CheckKind { kHttp, kTls, kDns };

// The parts of an http:// or https:// URL that a check needs.
struct CheckUrl {
  std::string text;  // the URL as given, without blanks around it
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  int32_t port = 0;  // the URL's port, or 80/443 by its scheme
  std::string path;  // from the first '/' on ("/" when the URL has none), query included
};

// Accepted status codes as ranges, both ends included.
using StatusRanges = std::vector<std::pair<int32_t, int32_t>>;

struct PortCheck {
  CheckKind kind = CheckKind::kHttp;
  CheckUrl url;                      // HTTP
  std::string server_name;           // TLS: SNI and verification; empty: the device name
  std::string lookup_name;           // DNS: the name to look up
  StatusRanges accepted;             // HTTP: empty text means 200-399
  std::vector<std::string> answers;  // DNS: expected answers, any of them; empty: any answer
  std::string keyword;               // HTTP: text the body must contain
  bool keyword_absent = false;       // HTTP: the keyword must not be in the body ("!text")
  std::string record = "A";          // DNS: A, AAAA, CNAME, MX, TXT or NS
  int32_t cert_days = 14;            // HTTPS and TLS: minimum days left; 0: not checked
};

// The columns of a tblPortCheck row as texts (Null read as empty), and Check_Cert_Days.
struct PortCheckRow {
  std::string kind;
  std::string target;
  std::string expect;
  std::string keyword;
  std::string record;
  std::optional<int32_t> cert_days;  // Null: the default, 14
};

// The check of `row`, or nullopt with *reason saying what is wrong in the words an
// operator reads after "not checked: " ("its Check_Target (ftp://x) is not an http:// or
// https:// URL").
std::optional<PortCheck> ParsePortCheck(const PortCheckRow& row, std::string* reason);

// An http:// or https:// URL with a host; nullopt for anything else.
std::optional<CheckUrl> ParseCheckUrl(std::string_view text);
// "200-299,301": ranges and single codes from 100 to 599, blanks allowed around each;
// nullopt when any element is not one.
std::optional<StatusRanges> ParseStatusRanges(std::string_view text);
bool StatusAccepted(const StatusRanges& ranges, int32_t status);

// The kind as the table names it: "HTTP", "TLS", "DNS".
const char* CheckKindName(CheckKind kind);

// Makes tblPortCheck in a database made before it existed; does nothing when it is there.
// Returns whether it was made. Raises the layer's error when the statement fails.
bool EnsurePortCheckTable(platform::Connection& conn);

}  // namespace shared

#endif  // SHARED_PORT_CHECK_H_
