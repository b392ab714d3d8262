/*
 * Asks the monitor and mail controls six questions in one CallAll and sorts the answers into a
 * ControlStatus, then offers wording helpers for pages that show it. Answers are matched to fields
 * by position, and a value that cannot be read stays nullopt instead of failing the page. One pass
 * over the answers decides whether wchost was reached, a second picks the problem to report.
 */
#include "web/pages/control_status.h"

#include <charconv>

#include "host/protocol.h"

namespace web::pages {
namespace {

// The whole text must be a number: std::from_chars skips no blanks, so "12" gives 12 while "12 ",
// " 12" and "" give nullopt.
std::optional<int32_t> Number(const control::Answer& a) {
  if (a.kind != control::Answer::Kind::kValue) return std::nullopt;
  int32_t v = 0;
  const auto r = std::from_chars(a.text.data(), a.text.data() + a.text.size(), v);
  if (r.ec != std::errc() || r.ptr != a.text.data() + a.text.size()) return std::nullopt;
  return v;
}

// Only 1 counts as on; another number, such as 0 or -1, reads as off, and a non-number stays
// unknown.
std::optional<bool> Switch(const control::Answer& a) {
  const std::optional<int32_t> v = Number(a);
  if (!v) return std::nullopt;
  return *v == 1;
}

}  // namespace

ControlStatus ReadControlStatus(const control::ControlClient* client, int timeout_ms) {
  ControlStatus s;
  if (client == nullptr) return s;
  s.configured = true;
  // The order matters: the code below picks each answer by its index, so a new question belongs at
  // the end or the indexes must move with it.
  const auto answers = client->CallAll({{"monitor", "Monitoring", std::nullopt},
                                        {"monitor", "Get_Next_Check", std::nullopt},
                                        {"monitor", "Failure_Count", std::nullopt},
                                        {"monitor", "SendOnActivity", std::nullopt},
                                        {"mail", "SMTP_Checking", std::nullopt},
                                        {"mail", "Min_Between_Checks", std::nullopt}},
                                       timeout_ms);
  s.monitoring = Switch(answers[0]);
  if (answers[1].kind == control::Answer::Kind::kValue) s.next_check = answers[1].text;
  s.failure_count = Number(answers[2]);
  s.send_on_activity = Switch(answers[3]);
  s.mail_sending = Switch(answers[4]);
  s.mail_interval = Number(answers[5]);
  s.no_mail_control = IsNoSuchControl(answers[4]);
  // Assumed true until an answer is kUnreachable; a kError answer leaves it true, since wchost did
  // reply.
  s.reached = true;
  for (const control::Answer& a : answers) {
    if (a.kind == control::Answer::Kind::kUnreachable) {
      s.reached = false;
      if (s.unreachable.empty()) s.unreachable = a.text;
    }
  }
  // Only the first failed answer, in question order, is described.
  for (const control::Answer& a : answers) {
    if (!a.ok()) {
      s.problem = a.Describe();
      break;
    }
  }
  return s;
}

std::string DescribeUnreachable(const std::string& socket_path, const std::string& reason) {
  return "wchost is not reachable at " + socket_path + ": " + reason;
}

bool IsNoSuchControl(const control::Answer& a) {
  return a.kind == control::Answer::Kind::kError && a.number == host::kRefuseNoControl;
}

std::string DescribeNextCheck(const std::string& answer) {
  constexpr std::string_view kLess = "Less than ", kMinutes = " minute(s).";
  if (answer.starts_with(kLess) && answer.ends_with(kMinutes)) {
    // "Less than 1 minute(s)." has 22 characters; without the 10 before and the 11 after, the "1"
    // remains and takes the singular.
    const std::string n =
        answer.substr(kLess.size(), answer.size() - kLess.size() - kMinutes.size());
    return "next check in less than " + n + (n == "1" ? " minute" : " minutes");
  }
  // The misspelling is part of the text compared against; corrected here, the sentence would no
  // longer match and would be shown raw.
  if (answer == "Check is currenly in progress.") return "check in progress";
  if (answer == "Monitoring is off.") return "no check planned";
  return answer;
}

}  // namespace web::pages
