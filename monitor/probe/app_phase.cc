// The application phase: the ports with a tblPortCheck row, checked for a web page, a
// certificate or a DNS answer after the TCP phase, up to Port_Parallel at once on the
// control's loop, each bounded by Port_Timeout. Their results are rows like the TCP
// phase's, applied by the same status update; what each check saw besides (status code,
// answer, certificate) goes to its tblPortCheck row for the front end.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "monitor/probe/app_outcome.h"
#include "monitor/probe/probe_factory.h"
#include "monitor/probe/sweep.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"
#include "shared/runtime.h"

namespace monitor {

namespace {

using platform::Str;
using platform::Variant;

// Detail rows per transaction: one commit for many rows, never a long hold on the file.
constexpr int32_t kDetailBatchRows = 20;
constexpr int64_t kDetailBatchMs = 200;
// The ports a check takes when its Port_Num is 0.
constexpr int32_t kDnsPort = 53;
constexpr int32_t kTlsPort = 443;
constexpr double kMaxPort = 65535;
// What the page shows of a DNS answer: enough for a few dozen addresses.
constexpr size_t kAnswerTextLimit = 1000;

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Variant TextOrNull(const std::string& text) {
  return text.empty() ? Variant::MakeNull() : Variant(text);
}

// Every tblPortCheck row by Port_ID. Raises the database's error.
std::map<std::string, shared::PortCheckRow> ReadPortCheckRows(shared::Runtime& rt) {
  std::map<std::string, shared::PortCheckRow> rows;
  platform::Recordset rs;
  rs.Open(
      "SELECT Port_ID, Check_Kind, Check_Target, Check_Expect, Check_Keyword, Check_Record, "
      "Check_Cert_Days FROM tblPortCheck",
      rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kUnspecified);
  rt.CheckDbErrors();
  while (!rs.Eof()) {
    const Variant id = rs.Field("Port_ID");
    if (!id.IsNull()) {
      shared::PortCheckRow row;
      row.kind = rs.Field("Check_Kind").ToTextOrEmpty();
      row.target = rs.Field("Check_Target").ToTextOrEmpty();
      row.expect = rs.Field("Check_Expect").ToTextOrEmpty();
      row.keyword = rs.Field("Check_Keyword").ToTextOrEmpty();
      row.record = rs.Field("Check_Record").ToTextOrEmpty();
      const Variant days = rs.Field("Check_Cert_Days");
      if (!days.IsNull()) {
        if (days.IsNumeric()) {
          row.cert_days = days.ToLong();
        } else {
          row.cert_days = -1;  // refused by the parse, with the row named
        }
      }
      rows[id.ToText()] = std::move(row);
    }
    rs.MoveNext();
  }
  rs.Close();
  return rows;
}

}  // namespace

std::map<std::string, shared::PortCheckRow> Sweep::ReadPortChecks() {
  shared::Runtime& rt = ctx_.rt();
  std::map<std::string, shared::PortCheckRow> rows;
  platform::Connection& db = rt.Db();
  // A database made before the table existed has no checks: every port goes by TCP, and
  // nothing is written into the file (the front end makes the table when it starts).
  if (!db.HasColumn("tblPortCheck", "Port_ID")) return rows;
  // A table this host may not read (a PostgreSQL role granted its tables before this one
  // existed) leaves every port to the TCP phase, with one notice until the reason changes,
  // rather than ending every check.
  try {
    rows = ReadPortCheckRows(rt);
    port_check_read_error_.clear();
  } catch (const platform::RunTimeError& e) {
    db.Errors().Clear();
    rows.clear();
    if (e.description() != port_check_read_error_) {
      port_check_read_error_ = e.description();
      rt.LogEvent("tblPortCheck cannot be read (" + e.description() +
                      "): every port is checked by a TCP connection attempt until it can be.",
                  platform::kLogWarning);
    }
  }
  return rows;
}

void Sweep::Check_Apps(const std::vector<AppItem>& AppList) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "Check_Apps", [&] {
    rt.Trace(5, "Entered Check_Apps Sub.");
    platform::MessageLoop& loop = ctx_.loop();
    loop.DoEvents();
    AppResultCount = 0;
    app_details_.clear();
    if (app_checkers_ == nullptr) app_checkers_ = factory_->MakeAppCheckers(loop);
    // As many at once as TCP attempts: the same property, cut by the same open-file room.
    app_slots_.resize(static_cast<size_t>(std::max<int16_t>(app_parallel_, 1)));
    const int32_t pause_ms = ctx_.props.Probe_Pause;
    for (const AppItem& item : AppList) {
      if (rt.MonitoringState == 0) return;
      loop.DoEvents();
      loop.Sleep(pause_ms);
      loop.DoEvents();
      size_t slot = 0;
      for (;;) {
        while (slot < app_slots_.size() && !app_slots_[slot].port_id.empty()) ++slot;
        if (slot < app_slots_.size()) break;
        slot = 0;
        loop.WaitForEvent();
      }
      ctx_.RaiseCheckStatus("Check in progress... (" + item.host + ")");
      StartAppCheck(slot, item);
    }
  });
}

void Sweep::StartAppCheck(size_t slot, const AppItem& item) {
  const int32_t timeout_ms = ctx_.props.Port_Timeout;
  AppSlot& s = app_slots_[slot];
  s.port_id = item.port_id;
  ++app_running_;
  const shared::PortCheck& check = item.check;
  // The work list holds numbers only; one that is no port number fails the check at once.
  const double number = Variant(item.port_num).ToDouble();
  if (!(number >= 0 && number <= kMaxPort) || number != std::floor(number)) {
    AppDetails details;
    details.kind = check.kind;
    AppCheck_Done(slot, item, false, "port number " + item.port_num + " out of range", 0,
                  std::move(details));
    return;
  }
  const int32_t port_num = static_cast<int32_t>(number);
  if (check.kind == shared::CheckKind::kDns) {
    platform::DnsCheckRequest request;
    request.server_host = item.host;
    request.server_port = port_num > 0 ? port_num : kDnsPort;
    request.name = check.lookup_name;
    request.record = check.record;
    request.timeout_ms = timeout_ms;
    s.dns = app_checkers_->StartDns(
        request, [this, slot, &item, timeout_ms](platform::DnsCheckResult r) {
          AppDetails details;
          details.kind = shared::CheckKind::kDns;
          if (r.error.empty()) {
            std::string answer;
            for (const std::string& a : r.answers) answer += (answer.empty() ? "" : ",") + a;
            if (answer.size() > kAnswerTextLimit) answer = answer.substr(0, kAnswerTextLimit);
            details.answer = r.rcode == "noerror" ? answer : r.rcode;
          }
          const AppOutcome outcome = JudgeDnsCheck(item.check, r, timeout_ms);
          AppCheck_Done(slot, item, outcome.up, outcome.error, r.elapsed_ms, std::move(details));
        });
    return;
  }
  platform::WebCheckRequest request;
  request.tls_only = check.kind == shared::CheckKind::kTls;
  if (request.tls_only) {
    request.name = check.server_name.empty() ? item.host : check.server_name;
    request.name_port = port_num > 0 ? port_num : kTlsPort;
  } else {
    // The URL as the operator wrote it, so that the host name goes out as written (a port
    // only when the URL gives one).
    request.url = check.url.text;
    request.name = check.url.host;
    request.name_port = check.url.port;
    // Only what the keyword needs is read of the body.
    request.body_limit = check.keyword.empty() ? 0 : request.body_limit;
  }
  request.connect_host = item.host;
  // Port_Num 0: the URL's port, or TLS's own.
  request.connect_port = port_num > 0 ? port_num : request.name_port;
  request.timeout_ms = timeout_ms;
  s.web =
      app_checkers_->StartWeb(request, [this, slot, &item, timeout_ms](platform::WebCheckResult r) {
        AppDetails details;
        details.kind = item.check.kind;
        details.http_status = r.http_status;
        details.cert = r.cert;
        const AppOutcome outcome = JudgeWebCheck(item.check, r, WallSeconds(), timeout_ms);
        AppCheck_Done(slot, item, outcome.up, outcome.error, r.elapsed_ms, std::move(details));
      });
}

void Sweep::AppCheck_Done(size_t slot, const AppItem& item, bool up, const std::string& error,
                          int64_t elapsed_ms, AppDetails details) {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "AppCheck_Done", [&] {
    rt.Trace(7, "Entered AppCheck_Done Sub.");
    AppendRow(AppResults, AppResultCount,
              up ? ResultRow{item.port_id, "Connected", Str(elapsed_ms), ""}
                 : ResultRow{item.port_id, "Failed", "-1", error});
    details.port_id = item.port_id;
    app_details_.push_back(std::move(details));
  });
  // A check may be destroyed inside its own callback; the slot is free for the next one.
  AppSlot& s = app_slots_[slot];
  s.web.reset();
  s.dns.reset();
  s.port_id.clear();
  --app_running_;
}

void Sweep::WaitAppChecks() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "WaitAppChecks", [&] {
    rt.Trace(5, "Entered WaitAppChecks Sub.");
    ctx_.RaiseCheckStatus("Check in progress...(Closing Application Checks)");
    // Every check ends at the latest Port_Timeout after its start.
    while (app_running_ > 0) ctx_.loop().WaitForEvent();
    ctx_.loop().DoEvents();
  });
}

void Sweep::WriteAppDetails() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "WriteAppDetails", [&] {
    rt.Trace(5, "Entered WriteAppDetails Sub.");
    platform::Connection& db = rt.Db();
    platform::TransactionBatch batch(db, kDetailBatchRows, &ctx_.clock(), kDetailBatchMs);
    for (const AppDetails& d : app_details_) {
      batch.Row();
      const bool web = d.kind != shared::CheckKind::kDns;
      db.Execute(
          "UPDATE tblPortCheck SET Check_Last_Code = ?, Check_Last_Answer = ?, "
          "Check_Cert_Subject = ?, Check_Cert_Issuer = ?, Check_Cert_Not_After = ? "
          "WHERE Port_ID = ?",
          {web && d.http_status > 0 ? Variant(d.http_status) : Variant::MakeNull(),
           d.answer ? Variant(*d.answer) : Variant::MakeNull(),
           d.cert.present ? TextOrNull(d.cert.subject) : Variant::MakeNull(),
           d.cert.present ? TextOrNull(d.cert.issuer) : Variant::MakeNull(),
           d.cert.present ? Variant(static_cast<double>(d.cert.not_after)) : Variant::MakeNull(),
           Variant(Variant(d.port_id).ToLong())});
      rt.CheckDbErrors();
    }
    batch.Commit();
  });
}

}  // namespace monitor
