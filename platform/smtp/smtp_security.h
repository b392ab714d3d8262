// Internal to the SMTP sender: libcurl's options for a secured connection and a login, and
// how the failures that belong to them read. The sender's Transfer uses them; nothing else
// includes this header.
//
// Thread safety: stateless.
#ifndef PLATFORM_SMTP_SMTP_SECURITY_H_
#define PLATFORM_SMTP_SMTP_SECURITY_H_

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "platform/smtp/smtp_sender.h"

namespace platform::smtp_internal {

// The URL scheme of a Security mode: "smtps" (TLS from the first byte) for implicit TLS,
// else "smtp".
const char* SchemeOf(int32_t security);

// Whether a message sent in `security` mode may log in: only where credentials are given,
// and over a plain connection only when the settings allow it.
bool MayLogIn(int32_t security, const SmtpSenderSettings& settings);

// Sets the TLS and login options of `easy` for `security` (REQUIRES: one of SmtpSecurity):
// STARTTLS required or none, the server's certificate and host name verified against the
// system's trust store or the settings' CA file, and the login from the credentials file
// when MayLogIn. libcurl copies the texts.
void SetSecurityOptions(CURL* easy, int32_t security, const SmtpSenderSettings& settings);

// True for libcurl's failures of TLS (handshake, certificate, CA file) and of the login.
bool IsSecurityFailure(CURLcode rc);

// True for a refusal that names the login or encryption: a reply to STARTTLS or AUTH, or
// one of RFC 4954's codes 530 (authentication required), 534 (mechanism too weak), 535
// (credentials invalid) and 538 (encryption required).
bool IsSecurityRefusal(const std::string& command, int code);

// The reason of a failure IsSecurityFailure accepts: libcurl's detailed message from the
// transfer's error buffer ("SSL certificate problem: certificate has expired"), or a text of
// our own where libcurl's says less.
std::string SecurityFailureText(CURLcode rc, const char* error_buffer);

}  // namespace platform::smtp_internal

#endif  // PLATFORM_SMTP_SMTP_SECURITY_H_
