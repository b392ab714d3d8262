#include "web/pages/control_page/control_page.h"

#include <cstring>

#include "platform/database/database.h"
#include "web/pages/config_forms.h"
#include "web/pages/config_queries.h"
#include "web/pages/control_status.h"
#include "web/pages/form_check.h"
#include "web/pages/host_claims.h"
#include "web/pages/mail_preview.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using control::Answer;
using control::Call;
using view::Data;

constexpr int kTestMailPortChoices = 500;

const ControlProperty* FindProperty(const std::string& control, const std::string& name) {
  for (const ControlProperty& p : ControlProperties()) {
    if (control == p.control && name == p.name) return &p;
  }
  return nullptr;
}

const ControlTextProperty* FindTextProperty(const std::string& control, const std::string& name) {
  for (const ControlTextProperty& p : ControlTextProperties()) {
    if (control == p.control && name == p.name) return &p;
  }
  return nullptr;
}

// What a text property's field takes: a line of printable text of a sensible length.
constexpr size_t kMaxTextValue = 1000;
bool IsTextValue(const std::string& v) {
  if (v.size() > kMaxTextValue) return false;
  for (const unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const ControlAction* FindAction(const std::string& control, const std::string& member) {
  for (const ControlAction& a : ControlActions()) {
    if (control == a.control && member == a.member) return &a;
  }
  return nullptr;
}

// The informative members shown beside the properties.
struct Info {
  const char* control;
  const char* member;
  const char* label;
};
constexpr Info kInfos[] = {
    {"monitor", "Get_Version", "Version"},
    {"monitor", "Get_Next_Check", "Next check"},
    {"monitor", "Get_Checking_State", "Check in progress"},
    {"monitor", "DB_State", "Database"},
    {"monitor", "DB_Filename", "Database file"},
    {"mail", "Get_Version", "Version"},
    {"mail", "DB_State", "Database"},
    {"mail", "DB_Filename", "Database file"},
};

// A value the page or the control refused, shown again in its row with the reason.
struct Refused {
  std::string control, member, value, reason;
};

// "done · Monitoring is ON." in the colour of what it says: an error when the call failed
// or the control gave an error notice, a warning for a warning notice, else a notice.
MessageKind KindOf(const Answer& a) {
  if (!a.ok()) return MessageKind::kError;
  MessageKind kind = MessageKind::kNotice;
  for (const control::Notice& n : a.notices) {
    if (n.type == 1) return MessageKind::kError;
    if (n.type == 2) kind = MessageKind::kWarning;
  }
  return kind;
}

// The control's own refusal of a value: the first warning or error notice of its answer.
std::optional<std::string> ControlRefusal(const Answer& a) {
  for (const control::Notice& n : a.notices) {
    if (n.type == 1 || n.type == 2) return n.text;
  }
  return std::nullopt;
}

// The meaning as a label: its first letter in capitals.
std::string Label(const char* meaning) {
  std::string l = meaning;
  if (!l.empty() && l[0] >= 'a' && l[0] <= 'z') l[0] = static_cast<char>(l[0] - 'a' + 'A');
  return l;
}

Data PropertyRow(const char* control, const char* name, const char* meaning, const Answer& a,
                 const Refused* refused) {
  Data row;
  row.Set("name", name);
  row.Set("label", Label(meaning));
  row.Set("value", a.ok() ? a.text : a.Describe());
  row.Set("control", control);
  row.Set("field", a.ok() ? a.text : std::string());
  if (refused != nullptr && refused->control == control && refused->member == name) {
    row.Set("field", refused->value);
    row.Set("error", refused->reason);
    row.Set("invalid", true);
  }
  return row;
}

Data ControlSection(const control::ControlClient& client, const char* name, const char* title,
                    const Refused* refused) {
  std::vector<Call> calls;
  std::vector<const ControlProperty*> props;
  std::vector<const Info*> infos;
  for (const Info& i : kInfos) {
    if (std::strcmp(i.control, name) != 0) continue;
    calls.push_back({name, i.member, std::nullopt});
    infos.push_back(&i);
  }
  for (const ControlProperty& p : ControlProperties()) {
    if (std::strcmp(p.control, name) != 0) continue;
    calls.push_back({name, p.name, std::nullopt});
    props.push_back(&p);
  }
  std::vector<const ControlTextProperty*> texts;
  for (const ControlTextProperty& p : ControlTextProperties()) {
    if (std::strcmp(p.control, name) != 0) continue;
    calls.push_back({name, p.name, std::nullopt});
    texts.push_back(&p);
  }
  const std::vector<Answer> answers = client.CallAll(calls, kStatusCallTimeoutMs * 2);
  Data d;
  d.Set("control", name);
  d.Set("title", title);
  // A control the host does not run is said once, for the whole section.
  const bool hosted = answers.empty() || !IsNoSuchControl(answers.front());
  const bool reached = !answers.empty() && answers.front().ok();
  d.Set("hosted", hosted);
  d.Set("reached", reached);
  if (!hosted) {
    d.Set("problem", std::string("This host runs no ") + name + " control.");
    return d;
  }
  if (!reached && !answers.empty()) d.Set("problem", answers.front().Describe());
  Data info_rows = Data::List();
  for (size_t i = 0; i < infos.size(); ++i) {
    Data row;
    row.Set("label", infos[i]->label);
    std::string value = answers[i].Describe();
    const std::string member = infos[i]->member;
    if (answers[i].ok() && member == "DB_State") value = value == "-1" ? "open" : "closed";
    if (answers[i].ok() && member == "Get_Checking_State") value = value == "1" ? "yes" : "no";
    if (answers[i].ok() && member == "Get_Next_Check") {
      // Beside its label "Next check" the line reads "in less than 2 minutes".
      value = DescribeNextCheck(value);
      if (value.starts_with("next check ")) value.erase(0, std::strlen("next check "));
    }
    // A URI's password stays off the page.
    if (answers[i].ok() && member == "DB_Filename") value = platform::ShownDataSource(value);
    row.Set("value", value);
    info_rows.Push(std::move(row));
  }
  d.Set("infos", std::move(info_rows));
  Data prop_rows = Data::List();
  for (size_t k = 0; k < props.size(); ++k) {
    const Answer& a = answers[infos.size() + k];
    Data row = PropertyRow(name, props[k]->name, props[k]->meaning, a, refused);
    if (a.ok()) row.Set("value", view::WithUnit(a.text, props[k]->unit));
    row.Set("range", std::to_string(props[k]->min) + " to " + std::to_string(props[k]->max));
    row.Set("numeric", true);
    prop_rows.Push(std::move(row));
  }
  for (size_t k = 0; k < texts.size(); ++k) {
    const Answer& a = answers[infos.size() + props.size() + k];
    Data row = PropertyRow(name, texts[k]->name, texts[k]->meaning, a, refused);
    row.Set("range", texts[k]->accepts);
    row.Set("numeric", false);
    prop_rows.Push(std::move(row));
  }
  d.Set("properties", std::move(prop_rows));
  Data actions = Data::List();
  for (const ControlAction& a : ControlActions()) {
    if (std::strcmp(a.control, name) != 0) continue;
    Data row;
    row.Set("member", a.member);
    row.Set("button", a.button);
    row.Set("control", name);
    actions.Push(std::move(row));
  }
  d.Set("actions", std::move(actions));
  return d;
}

http::Response NoSocket(PageContext& ctx) {
  return ErrorPage(ctx, 404, "No control socket",
                   "wcweb runs without --socket, so it cannot reach the controls: start it with "
                   "wchost's control socket to use these actions.");
}

Data TestMailForm(PageContext& ctx) {
  store::Database::Lease lease = ctx.db.Acquire();
  Data d;
  Data templates = TemplateOptions(ReadTemplates(lease.conn()), "");
  d.Set("has_templates", templates.size() > 0);
  d.Set("templates", std::move(templates));
  Data ports = Data::List();
  for (const auto& [id, label] : PreviewPorts(lease.conn(), 0, kTestMailPortChoices)) {
    Data o;
    o.SetNumber("value", id);
    o.Set("label", label);
    ports.Push(std::move(o));
  }
  d.Set("has_ports", ports.size() > 0);
  d.Set("ports", std::move(ports));
  return d;
}

// The monitor hosts that said which groups they check, and a warning for each two that
// check one group.
void SetMonitorHosts(PageContext& ctx, Data& d) {
  store::Database::Lease lease = ctx.db.Acquire();
  const platform::DateTime now = ctx.clock.LocalNow();
  const std::vector<HostClaim> claims = ReadHostClaims(lease.conn(), now);
  Data hosts = Data::List();
  for (const HostClaim& c : claims) {
    Data row;
    row.Set("host", c.claim.host);
    row.Set("groups", c.claim.ids.empty() ? "all" : shared::FormatGroupList(c.claim.ids));
    row.Set("said", view::FormatAgo(c.said, now));
    hosts.Push(std::move(row));
  }
  d.Set("has_hosts", hosts.size() > 0);
  d.Set("hosts", std::move(hosts));
  Data warnings = Data::List();
  for (const std::string& w : ClaimWarnings(claims)) {
    Data row;
    row.Set("text", w);
    warnings.Push(std::move(row));
  }
  d.Set("host_warnings", std::move(warnings));
}

http::Response AskFirst(PageContext& ctx, const ControlAction& a) {
  Data d;
  d.Set("question", a.asks);
  d.Set("control", a.control);
  d.Set("member", a.member);
  d.Set("button", a.button);
  return RenderPage(ctx, 200, a.button, Nav::kControl, "pages/control_page/control_confirm", std::move(d));
}

http::Response QueueTestMailPost(PageContext& ctx) {
  FormCheck f(ctx.request.form);
  const std::optional<int32_t> tmpl = f.Number("Email_Template_ID", 1, INT32_MAX);
  const std::optional<int32_t> port = f.Number("Port_ID", 1, INT32_MAX);
  if (!f.malformed().empty() || !tmpl || !port) {
    return ErrorPage(ctx, 400, "Bad request", "Choose a template and a port.");
  }
  store::Database::Lease lease = ctx.db.Acquire();
  const std::optional<TemplateRow> t = ReadTemplate(lease.conn(), *tmpl);
  std::optional<MailPort> p = ReadMailPort(lease.conn(), *port);
  if (!t || !p) return NotFound(ctx, "The template or the port is gone.");
  if (p->last_error.empty()) p->last_error = "connection refused";
  const int64_t id = QueueTestMail(lease.conn(), t->text, *p, ctx.clock.LocalNow());
  return Redirect(ctx, "/control",
                  "Test mail queued as mail " + std::to_string(id) +
                      ": the mail control sends it at its next run.");
}

}  // namespace

const std::vector<ControlProperty>& ControlProperties() {
  static const std::vector<ControlProperty> props = {
      {"monitor", "Monitoring", "checks run (1) or not (0)", "", 0, 1},
      {"monitor", "Min_Between_Checks", "idle minutes between checks", "min", 1, 60},
      {"monitor", "Failure_Count", "failed checks in a row before a failure is mailed", "checks", 1,
       60},
      {"monitor", "Recovered_Icon_Reset", "good checks after a recovery before a port counts as up",
       "checks", 1, 128},
      {"monitor", "Ping_Timeout", "time-out of an ICMP echo", "ms", 500, 10000},
      {"monitor", "Ping_Count", "echo requests per ICMP check", "", 1, 5},
      {"monitor", "Ping_Packet_Size", "size of an echo request", "bytes", 64, 128},
      {"monitor", "Port_Timeout", "time-out of a TCP connection attempt", "ms", 40000, 60000},
      {"monitor", "SendOnActivity", "queue notification mails (1) or none (0)", "", 0, 1},
      {"monitor", "Enable_Results_History", "keep every result for the charts (1)", "", 0, 1},
      {"monitor", "Event_History", "days the event log keeps", "days", 1, 90},
      {"monitor", "Results_History", "days the result history keeps", "days", 1, 7},
      {"monitor", "Debugging", "debug level of the event log", "", 0, 10},
      {"monitor", "Probe_Pause", "pause before each probe start (classic: 100)", "ms", 0, 1000},
      {"monitor", "Ping_Parallel", "hosts pinged at once (classic: 1)", "hosts", 1, 1024},
      {"monitor", "Port_Parallel", "TCP connection attempts at once (classic: 11)", "attempts", 11,
       1024},
      {"monitor", "Ping_Hold", "an unanswered host's hold on Ping_Parallel (0: its time-out)", "ms",
       0, 10000},
      {"monitor", "Storm_Limit", "more mails than this in one check: one digest (0: off)", "mails",
       0, 100000},
      {"monitor", "Renotify_Checks", "checks between reminders of a failure (0: off)", "checks", 0,
       10000},
      {"monitor", "Flap_High", "state change at which a port starts flapping (0: off)", "%", 0,
       100},
      {"monitor", "Flap_Low", "state change at which a flapping port stops", "%", 0, 100},
      {"monitor", "Ping_Samples", "echo requests per ICMP check for loss and latency (0: off)",
       "requests", 0, 20},
      {"monitor", "Port_Samples", "connection attempts per TCP check for latency (0: off)",
       "attempts", 0, 10},
      {"mail", "SMTP_Checking", "mail sending on (1) or off (0)", "", 0, 1},
      {"mail", "Min_Between_Checks", "idle minutes between mail runs", "min", 1, 60},
      {"mail", "Debugging", "debug level of the event log", "", 0, 10},
  };
  return props;
}

const std::vector<ControlTextProperty>& ControlTextProperties() {
  static const std::vector<ControlTextProperty> props = {
      {"monitor", "Monitor_Groups",
       "the groups this host checks; hosts sharing the database each take their own",
       "Group_IDs separated by commas; empty: all groups"},
  };
  return props;
}

const std::vector<ControlAction>& ControlActions() {
  static const std::vector<ControlAction> actions = {
      {"monitor", "ResetCounters", "Reset the counters",
       "Reset every port, device and group to its first state, with all counters at zero? "
       "The monitor refuses while monitoring is on."},
      {"monitor", "ClearEventLog", "Clear the event log",
       "Delete every event, the failures and recoveries the availability figures are made "
       "from included?"},
      {"monitor", "ClearPortLog", "Clear the result history",
       "Delete every stored result, the round-trip charts' data?"},
      {"monitor", "ClearSMTPQueue", "Clear the mail queue",
       "Delete every mail not sent yet? They are never sent."},
      {"monitor", "DB_Compact", "Compact the database", nullptr},
  };
  return actions;
}

namespace {

http::Response RenderControl(PageContext& ctx, int status, const Refused* refused) {
  if (ctx.control == nullptr) return NoSocket(ctx);
  const ControlStatus cs = ReadControlStatus(ctx.control, kStatusCallTimeoutMs);
  Data d;
  d.Set("reachable", cs.reached);
  if (!cs.reached) d.Set("unreachable", DescribeUnreachable(ctx.control->path(), cs.unreachable));
  d.Set("has_mail", !cs.no_mail_control);
  d.Set("monitoring_known", cs.monitoring.has_value());
  d.Set("monitoring", cs.monitoring.value_or(false));
  d.Set("sending_known", cs.mail_sending.has_value());
  d.Set("sending", cs.mail_sending.value_or(false));
  Data sections = Data::List();
  if (cs.reached) {
    sections.Push(ControlSection(*ctx.control, "monitor", "Monitor control", refused));
    sections.Push(ControlSection(*ctx.control, "mail", "Mail control", refused));
  }
  d.Set("sections", std::move(sections));
  d.Set("test", TestMailForm(ctx));
  if (ctx.control_calls != nullptr) {
    Data late = Data::List();
    for (const control::BackgroundCalls::Late& l : ctx.control_calls->LateAnswers()) {
      Data item;
      item.Set("text", l.call.control + " " + l.call.member +
                           (l.call.value ? " = " + *l.call.value : "") + ": " +
                           l.answer.DescribeWithNotices());
      item.Set("kind", MessageKindName(KindOf(l.answer)));
      late.Push(std::move(item));
    }
    d.Set("has_late", !ctx.control_calls->LateAnswers().empty());
    d.Set("late", std::move(late));
  }
  SetMonitorHosts(ctx, d);
  return RenderPage(ctx, status, "Control", Nav::kControl, "pages/control_page/control_page", std::move(d));
}

// The control page again, the refused value kept in its row with the reason beside it and
// in the summary at the top.
http::Response RefuseValue(PageContext& ctx, Refused refused) {
  ctx.refused = {{"v-" + refused.control + "-" + refused.member, refused.member, refused.reason}};
  return RenderControl(ctx, 422, &refused);
}

}  // namespace

http::Response ControlPage(PageContext& ctx) { return RenderControl(ctx, 200, nullptr); }

auth::Role ControlPostRole(const http::Params& form) {
  if (form.Count("Email_Template_ID") > 0) return auth::Role::kOperator;
  const std::string control = form.Get("control"), member = form.Get("member");
  const bool one = form.Count("control") == 1 && form.Count("member") == 1;
  if (one && ((control == "monitor" && member == "Monitoring") ||
              (control == "mail" && member == "SMTP_Checking"))) {
    return auth::Role::kOperator;
  }
  return auth::Role::kAdmin;
}

http::Response ControlPost(PageContext& ctx) {
  const http::Params& form = ctx.request.form;
  if (form.Count("Email_Template_ID") > 0) return QueueTestMailPost(ctx);
  if (ctx.control == nullptr) return NoSocket(ctx);
  if (form.Count("control") != 1 || form.Count("member") != 1 || form.Count("value") > 1) {
    return ErrorPage(ctx, 400, "Bad request", "Give one control and one member.");
  }
  const std::string control = form.Get("control"), member = form.Get("member");
  Call call{control, member, std::nullopt};
  if (const ControlProperty* p = FindProperty(control, member); p != nullptr) {
    FormCheck f(form);
    const std::optional<int32_t> v = f.Number("value", p->min, p->max);
    if (!f.malformed().empty()) return MalformedForm(ctx, f);
    if (!v) {
      return RefuseValue(ctx, {control, member, form.Get("value"),
                               "Must be a whole number from " + std::to_string(p->min) + " to " +
                                   std::to_string(p->max) + ": nothing was sent to the control."});
    }
    call.value = std::to_string(*v);
  } else if (const ControlTextProperty* t = FindTextProperty(control, member); t != nullptr) {
    if (form.Count("value") != 1) {
      return ErrorPage(ctx, 400, "Bad request", "Give one value.");
    }
    if (!IsTextValue(form.Get("value"))) {
      return RefuseValue(ctx, {control, member, form.Get("value"),
                               "Must be one line of at most " + std::to_string(kMaxTextValue) +
                                   " characters: nothing was sent to the control."});
    }
    call.value = form.Get("value");
  } else if (const ControlAction* a = FindAction(control, member); a != nullptr) {
    if (a->asks != nullptr && form.Get("confirmed") != "yes") return AskFirst(ctx, *a);
  } else {
    return ErrorPage(ctx, 400, "Bad request",
                     "This page does not offer " + control + " " + member + ".");
  }
  Answer answer;
  std::string text = control + " " + member + (call.value ? " = " + *call.value : "") + ": ";
  if (ctx.control_calls == nullptr) {
    answer = ctx.control->CallOne(call, kActionCallTimeoutMs);
  } else {
    switch (ctx.control_calls->Run(call, kActionPageWaitMs, &answer)) {
      case control::BackgroundCalls::Outcome::kAnswered:
        break;
      case control::BackgroundCalls::Outcome::kStillRunning:
        return Redirect(ctx, "/control",
                        text + "still running (wchost has not answered in " +
                            std::to_string(kActionPageWaitMs / 1000) +
                            " s); its answer is shown on this page when it comes.",
                        MessageKind::kWarning);
      case control::BackgroundCalls::Outcome::kBusy:
        return ErrorPage(ctx, 503, "Still busy",
                         std::to_string(kActionsAtOnce) +
                             " control actions are still waiting for wchost: nothing was "
                             "sent. Try again when they have ended.");
    }
  }
  if (call.value && answer.kind == Answer::Kind::kSet) {
    // The control refused the value with its warning: it keeps its old one.
    if (const std::optional<std::string> why = ControlRefusal(answer)) {
      return RefuseValue(ctx, {control, member, *call.value,
                               "The control refused it and keeps its value: " + *why});
    }
  }
  MessageKind kind = KindOf(answer);
  if (answer.kind == Answer::Kind::kValue && answer.text.empty()) {
    // The maintenance functions answer an empty text when they fail; their reason is a
    // notice, and goes to the event log too.
    Answer failed = answer;
    failed.text = "the call failed";
    text += failed.DescribeWithNotices();
    kind = MessageKind::kError;
  } else {
    text += answer.DescribeWithNotices();
  }
  return Redirect(ctx, "/control", text, kind);
}

}  // namespace web::pages
