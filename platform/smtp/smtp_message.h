// The text of one outgoing mail: address checks and the RFC 5322 message the SMTP sender
// (smtp_sender.h) hands to the server.
//
// Texts here come from the monitoring database (device names, aliases, templates), so
// none of them may shape the message: a subject's line breaks become blanks, an address
// that is not one mailbox is refused, a display name is written out again in a form that
// cannot leave its field, and non-ASCII text travels encoded (RFC 2047 encoded-words in
// the subject and display names, quoted-printable in the body) so the message is 7-bit
// clean for any server.
//
// Thread safety: pure functions.
#ifndef PLATFORM_SMTP_SMTP_MESSAGE_H_
#define PLATFORM_SMTP_SMTP_MESSAGE_H_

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

// One mailbox of a header: the addr-spec the envelope uses and the name shown with it.
struct Mailbox {
  std::string address;            // bare addr-spec, as ParseMailAddress returns it
  std::string display_name = {};  // as a reader shows it: unquoted, unescaped, UTF-8, or empty
};

// Checks one mailbox (RFC 5322 3.4): a bare address as ParseMailAddress accepts it, or
// `display-name <address>` where the display name is a phrase of words, each an atom
// (printable ASCII other than specials, "." included as older mail writes "J. Smith", or
// any non-ASCII byte) or a quoted string with backslash escapes, and may be absent
// ("<ops@example.com>"). Blanks between words count as one; inside quotes they are kept.
// Returns false for anything else, *mailbox untouched: a CR, LF or other control
// anywhere (tabs aside), unbalanced angle brackets or quotes, text after the ">", a
// second address, a comment or group syntax, an address ParseMailAddress refuses.
bool ParseMailbox(const std::string& text, Mailbox* mailbox);

// The header form of a mailbox, on one line: the bare address when there is no display
// name, else the name and "<address>". The name goes out as it is when it is atoms
// separated by single blanks, as a quoted string (a backslash before each " and \) when it
// holds anything else printable, and as UTF-8 B encoded-words when it is non-ASCII, holds
// a control or "=?", or is too long for a line of its own.
// REQUIRES: `mailbox.address` was accepted by ParseMailAddress or ParseMailbox.
std::string FormatMailbox(const Mailbox& mailbox);

// The items of a recipient list separated by commas or semicolons, each trimmed of
// blanks; empty items (";;", a trailing ",") are dropped. A separator inside a quoted
// string (`"Ops, Team" <ops@example.com>`) or inside angle brackets does not separate;
// an unclosed quote or bracket keeps the rest of the text in its item, which
// ParseMailbox then refuses.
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
  Mailbox from;             // address checked (ParseMailbox)
  std::vector<Mailbox> to;  // addresses checked, at least one
  std::string subject;      // any text, line breaks included
  std::string body;         // any text, any line ends
};

// The whole message with CRLF line ends: Date, From, To, Subject, Message-ID, the MIME
// fields, an empty line and the body (7bit when it is ASCII with lines of at most 998
// octets, quoted-printable otherwise). From and To carry the mailboxes as FormatMailbox
// writes them, folded between mailboxes and between encoded-words. Dot-stuffing is the
// transport's business.
std::string ComposeMessage(const MailMessage& message, const std::string& date,
                           const std::string& message_id);

}  // namespace platform

#endif  // PLATFORM_SMTP_SMTP_MESSAGE_H_
