// The bodies of webhook messages, made the one way the monitor control (the messages it
// queues beside its mails), the mail control (where a preset posts) and the front end (the
// check of a template when it is saved, the test message) make them.
//
// A json hook posts its template, or the json preset when the template is empty; the chat
// kinds post the body their service documents for an incoming webhook: a text with the
// state word first and, when the front end's address is known, a link to the device.
// Every value is JSON-escaped where it lands, so no group label, device name or error text
// can end a string early or add a key.
//
// Thread safety: pure functions.
#ifndef SHARED_HOOK_BODY_H_
#define SHARED_HOOK_BODY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

// What one message tells: the values of the placeholders.
struct HookFacts {
  std::string type;    // the queue kind: "Failed", "Recovered", "Test", ...
  std::string group;   // group label
  std::string device;  // display name
  std::string port;    // "ICMP Ping" or the port number, as <PORT> in a mail
  std::string reason;  // the error text, "device recovered" for a recovery
  std::string date;    // ISO 8601 with the offset: "2026-01-05T09:00:00+01:00"
  int32_t device_id = 0;
  int32_t port_id = 0;
  std::string url;  // the front end's page of the device; empty when not known
};

// The kinds a hook may have, in the order the front end offers them.
const std::vector<std::string>& HookKinds();
bool IsHookKind(const std::string& kind);

// The state word of a queue kind: "down" for "Failed", "recovered" for "Recovered", else
// the kind in lower case.
std::string HookState(const std::string& type);

// The text as the contents of a JSON string (without the quotes): '"', '\' and the control
// characters escaped; bytes of UTF-8 pass unchanged.
std::string JsonEscape(std::string_view text);

// Nothing when `text` is one JSON value (RFC 8259) with nothing but white space around it;
// else why not, with the offset where it went wrong ("expected ':' at offset 12").
std::optional<std::string> JsonSyntaxError(std::string_view text);

// The body of a message to a hook of `kind` with the json template `json_template` (used by
// the json kind only; empty: the preset). Placeholders of a template, each replaced once,
// left to right, their values JSON-escaped: <GROUP>, <DEVICE>, <PORT>, <REASON>, <DATE>,
// <TYPE>, <STATE>, <URL>. `hook_url` is the hook's address (ntfy takes its topic from it).
// REQUIRES: IsHookKind(kind).
std::string HookBody(const std::string& kind, const std::string& json_template,
                     const std::string& hook_url, const HookFacts& facts);

// A template filled with sample values that need escaping, to check it when it is saved:
// nothing when the body it gives is valid JSON, else the reason.
std::optional<std::string> CheckHookTemplate(const std::string& json_template);

// Nothing when `url` is an absolute http or https URL with a host and without blanks,
// controls or user information; else the reason, which names no part of the URL (a hook's
// address often carries its token).
std::optional<std::string> HookUrlError(const std::string& url);

// Where a message to a hook of `kind` at `url` is posted: ntfy takes JSON at the server's
// root, with the topic (the URL's last path segment) in the body; every other kind at the
// URL itself.
std::string HookPostUrl(const std::string& kind, const std::string& url);

}  // namespace shared

#endif  // SHARED_HOOK_BODY_H_
