/*
 * Binds each SMTP file check to a shared file checker, passing the label that opens its error
 * messages.
 */
#include "platform/smtp/smtp_credentials.h"

#include "platform/base/owner_only_file.h"

namespace platform {

bool CheckCredentialsFile(const std::string& path, std::string* error) {
  return CheckOwnerOnlyFile("credentials file", path, error);
}

bool CheckCaFile(const std::string& path, std::string* error) {
  return CheckReadableFile("CA file", path, error);
}

}  // namespace platform
