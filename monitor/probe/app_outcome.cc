/*
 * Turns the facts a finished check brings back into one verdict: up, or failed with a single
 * reason. Each judge tests for failures in a fixed order and returns at the first that holds, so
 * the order decides which reason is reported when several apply. Nothing is kept between calls,
 * and the time comes in as an argument.
 */
#include "monitor/probe/app_outcome.h"

#include <algorithm>
#include <cctype>

#include "platform/base/utc_date.h"

namespace monitor {

namespace {

AppOutcome Failed(std::string error) { return {false, std::move(error)}; }

std::string TimedOut(int32_t timeout_ms) {
  return "timed out after " + std::to_string(timeout_ms) + " ms";
}

// Names compare without letter case and without a final dot.
std::string Comparable(std::string text) {
  // Takes off one final dot at most, so "Mail.Web1.Test." and "mail.web1.test" compare equal.
  if (!text.empty() && text.back() == '.') text.pop_back();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The certificate's end against the days it must have left; empty when it has them.
std::string CertificateTooShort(const platform::CertificateInfo& cert, int32_t days_wanted,
                                int64_t now) {
  if (!cert.present) return "";
  const std::string date = platform::UtcDate(cert.not_after);
  if (cert.not_after <= now) return "certificate expired on " + date;
  // Expiry is tested before this, so 0 days wanted turns off only the days-left test.
  if (days_wanted <= 0) return "";
  const int64_t days = platform::DaysBetween(now, cert.not_after);
  // Exactly the wanted number passes; 20 days left of 30 wanted gives "certificate expires in 20
  // days" and the date.
  if (days >= days_wanted) return "";
  return "certificate expires in " + std::to_string(days) + (days == 1 ? " day (" : " days (") +
         date + ")";
}

}  // namespace

AppOutcome JudgeWebCheck(const shared::PortCheck& check, const platform::WebCheckResult& result,
                         int64_t now, int32_t timeout_ms) {
  if (result.timed_out) return Failed(TimedOut(timeout_ms));
  if (result.verify_failed) {
    // Expiry goes first, so that an expired certificate is reported with its date even when its
    // name is wrong too; the checker's own text is the last resort.
    if (result.cert.present && result.cert.not_after <= now) {
      return Failed("certificate expired on " + platform::UtcDate(result.cert.not_after));
    }
    if (result.name_mismatch) {
      const std::string& name =
          check.kind == shared::CheckKind::kHttp ? check.url.host : check.server_name;
      return Failed("certificate name mismatch: " + name);
    }
    return Failed("certificate verify failed: " + result.error);
  }
  // Comes after the verify branch because a failed verification can carry an error text too, which
  // would hide the more exact reason.
  if (!result.error.empty()) return Failed(result.error);
  if (check.kind == shared::CheckKind::kHttp) {
    if (!shared::StatusAccepted(check.accepted, result.http_status)) {
      return Failed("http status " + std::to_string(result.http_status));
    }
    if (!check.keyword.empty()) {
      const bool found = result.body.find(check.keyword) != std::string::npos;
      if (!check.keyword_absent && !found) {
        return Failed("keyword \"" + check.keyword + "\" not found");
      }
      if (check.keyword_absent && found) return Failed("keyword \"" + check.keyword + "\" found");
    }
  }
  // A TLS check has a certificate to judge whatever its url holds. Coming last, this lets a bad
  // status or keyword be reported ahead of a certificate that is running out.
  const bool secure = check.kind == shared::CheckKind::kTls || check.url.https;
  if (secure) {
    if (std::string why = CertificateTooShort(result.cert, check.cert_days, now); !why.empty()) {
      return Failed(why);
    }
  }
  return {true, ""};
}

AppOutcome JudgeDnsCheck(const shared::PortCheck& check, const platform::DnsCheckResult& result,
                         int32_t timeout_ms) {
  if (result.timed_out) return Failed(TimedOut(timeout_ms));
  if (!result.error.empty()) return Failed(result.error);
  if (result.rcode != "noerror") return Failed("dns server answered " + result.rcode);
  if (result.answers.empty()) return Failed("dns server answered no " + check.record + " record");
  if (check.answers.empty()) return {true, ""};
  std::string expected;
  for (const std::string& e : check.answers) expected += (expected.empty() ? "" : ",") + e;
  for (const std::string& answer : result.answers) {
    const bool known =
        std::any_of(check.answers.begin(), check.answers.end(),
                    [&](const std::string& e) { return Comparable(e) == Comparable(answer); });
    if (!known) return Failed("dns answer " + answer + " not expected " + expected);
  }
  return {true, ""};
}

}  // namespace monitor
