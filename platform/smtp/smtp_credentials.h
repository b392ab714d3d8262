// The files the SMTP sender reads besides the message: the credentials file, a netrc file
// that holds the passwords of the logins to the mail servers, and the file of a private
// certificate authority. The host checks both at start-up, the sender the credentials file
// again before every message that may log in, so that a file made readable to everyone
// later stops the mail instead of going on in silence.
//
// Thread safety: stateless.
#ifndef PLATFORM_SMTP_SMTP_CREDENTIALS_H_
#define PLATFORM_SMTP_SMTP_CREDENTIALS_H_

#include <string>

namespace platform {

// True when `path` is a regular file this process can read and no one but its owner may
// read (no read bit for group or others; ACLs are not examined). Otherwise false with
// *error naming the file and the reason: "credentials file /etc/wchost/smtp.netrc: No such
// file or directory", "... cannot be read: Permission denied", "... is not a regular file",
// "credentials file /etc/wchost/smtp.netrc can be read by others than its owner (mode
// 0644)". Reads nothing of the content, so no error ever shows a password.
bool CheckCredentialsFile(const std::string& path, std::string* error);

// True when `path` is a regular file this process can read; otherwise false with *error
// ("CA file /etc/wchost/ca.pem: No such file or directory"). Whether it holds certificates
// is for the TLS library to say when it loads them.
bool CheckCaFile(const std::string& path, std::string* error);

}  // namespace platform

#endif  // PLATFORM_SMTP_SMTP_CREDENTIALS_H_
