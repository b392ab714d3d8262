#include "platform/smtp/smtp_security.h"

namespace platform::smtp_internal {

const char* SchemeOf(int32_t security) { return security == kSmtpImplicitTls ? "smtps" : "smtp"; }

bool MayLogIn(int32_t security, const SmtpSenderSettings& settings) {
  if (settings.credentials_file.empty()) return false;
  return security != kSmtpPlain || settings.allow_plain_auth;
}

void SetSecurityOptions(CURL* e, int32_t security, const SmtpSenderSettings& settings) {
  // libcurl's STARTTLS: with CURLUSESSL_ALL a server that does not offer it fails the
  // transfer before anything else is said; nothing is ever tried in the clear.
  curl_easy_setopt(e, CURLOPT_USE_SSL,
                   static_cast<long>(security == kSmtpStartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  // Stated, although they are libcurl's defaults: a certificate that does not verify, or
  // that was issued for another name, is a failed transfer.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (MayLogIn(security, settings)) {
    // libcurl reads the file itself and picks the machine by the URL's host, which is the
    // server name as given. No entry for it: no login.
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    curl_easy_setopt(e, CURLOPT_NETRC_FILE, settings.credentials_file.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  }
}

bool IsSecurityFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_AUTH_ERROR:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool IsSecurityRefusal(const std::string& command, int code) {
  if (command == "STARTTLS" || command == "AUTH") return true;
  return code == 530 || code == 534 || code == 535 || code == 538;
}

std::string SecurityFailureText(CURLcode rc, const char* error_buffer) {
  // libcurl's "STARTTLS not supported." does not say by whom.
  if (rc == CURLE_USE_SSL_FAILED) return "The server does not offer STARTTLS";
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(rc);
}

}  // namespace platform::smtp_internal
