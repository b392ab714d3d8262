// The text of one outgoing mail: address checks and the RFC 5322 message the SMTP sender
// (smtp_sender.h) hands to the server.
//
// Texts here come from the monitoring database (device names, aliases, templates), so
// none of them may shape the message: a subject's line breaks become blanks, an address
// that is not a plain address is refused, and non-ASCII text travels encoded (RFC 2047
// encoded-words in the subject, quoted-printable in the body) so the message is 7-bit
// clean for any server.
//
// Thread safety: pure functions.
#ifndef PLATFORM_SMTP_MESSAGE_H_
#define PLATFORM_SMTP_MESSAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Checks one address and returns it bare in *address. Blanks around it and one enclosing
// pair of angle brackets are dropped. Accepted is local@domain where the local part is
// printable ASCII without blanks, controls, angle brackets, quotes, commas, semicolons,
// parentheses, backslashes or a second @, and the domain is dot-separated labels of
// letters, digits and hyphens or a bracketed address literal ("[192.0.2.1]").
// Returns false for anything else, a CR or LF anywhere included.
bool ParseMailAddress(const std::string& text, std::string* address);

// The items of a recipient list separated by commas or semicolons, each trimmed of
// blanks; empty items (";;", a trailing ",") are dropped.
std::vector<std::string> SplitRecipientList(const std::string& text);

// Replaces every line break (CRLF, lone CR, lone LF) by one blank, so the text stays on
// its header line.
std::string FlattenHeaderText(const std::string& text);

// The Subject field value: the text as it is when it is printable ASCII that fits a line,
// else UTF-8 B encoded-words of at most 75 characters, folded onto continuation lines.
// REQUIRES: `text` holds no CR or LF (see FlattenHeaderText).
std::string EncodeSubject(const std::string& text);

// The body in canonical form: every line ending CRLF (lone CR and lone LF converted), the
// last line terminated too. Empty stays empty.
std::string CanonicalBody(const std::string& text);

// Quoted-printable (RFC 2045 6.7) of a canonical body: lines of at most 76 characters,
// hard line breaks kept, blanks before a line end encoded.
std::string QuotedPrintable(const std::string& canonical_body);

// RFC 5322 date of a moment given as seconds since the epoch, in local time with the
// zone's offset: "Thu, 18 Dec 2025 13:45:07 +0100". Day and month names are English
// whatever the process locale.
std::string MailDate(int64_t unix_seconds);

// A new globally unique Message-ID field value, "<random.time@domain>".
std::string NewMessageId(const std::string& domain);

struct MailMessage {
  std::string from;             // bare address (ParseMailAddress)
  std::vector<std::string> to;  // bare addresses, at least one
  std::string subject;          // any text, line breaks included
  std::string body;             // any text, any line ends
};

// The whole message with CRLF line ends: Date, From, To, Subject, Message-ID, the MIME
// fields, an empty line and the body (7bit when it is ASCII with lines of at most 998
// octets, quoted-printable otherwise). Dot-stuffing is the transport's business.
std::string ComposeMessage(const MailMessage& message, const std::string& date,
                           const std::string& message_id);

}  // namespace platform

#endif  // PLATFORM_SMTP_MESSAGE_H_
