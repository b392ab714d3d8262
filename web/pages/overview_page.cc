/*
 * Builds the overview: a summary line, the groups with their devices and problem ports, and the
 * latest changes. OverviewPage collects the rows, the control's answers and the time into an
 * OverviewInput, and BuildOverview turns that into view data without reading the database itself.
 * It calls DeviceData for each device, which returns the device's data and adds its ports to a
 * Tally shared by the whole page. Lower Rank sorts first for groups, devices and ports alike. A
 * search narrows what is listed, but not what is counted. Without a search the result is shared
 * between viewers, so nothing in it may depend on who is asking.
 */
#include "web/pages/overview_page.h"

#include <algorithm>

#include "web/pages/alarm_states.h"
#include "web/pages/find.h"
#include "web/pages/port_text.h"
#include "web/pages/status_page/status_page_queries.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;
using view::FormatCount;
using view::Plural;

// How many of the newest failures and recoveries the overview lists.
constexpr int kRecentChanges = 12;
// Handed to the page view as its refresh interval in seconds.
constexpr int kRefreshSeconds = 5;

// Port counts, used once per device and once for the page. `ports` also includes ports in states
// without a counter here, so it can exceed the sum of the others.
struct Tally {
  int64_t down = 0, recovered = 0, up = 0, unchecked = 0, no_row = 0, ports = 0;
  int64_t degraded = 0;  // of those up or recovered, answering beyond a bound
};

// The port's quality while it is degraded; nullptr otherwise.
const PortQuality* Degraded(const std::map<int32_t, PortQuality>& quality, const PortRow& p) {
  // The pointer returned leads into the map, so it is good only as long as `quality` is.
  const auto it = quality.find(p.port_id);
  return it != quality.end() && it->second.degraded ? &it->second : nullptr;
}

// Builds the data of one device and its list of problem ports. The state goes back through
// `state_out`, and the port counts are added to `total`, which BuildOverview compares before and
// after the call.
Data DeviceData(const DeviceRow& d, const ControlStatus& control, platform::DateTime now,
                const std::map<int32_t, PortQuality>& quality, Tally* total, State* state_out) {
  const State state = DeviceState(d.icon, d.status);
  *state_out = state;
  Data out;
  out.SetNumber("id", d.id);
  out.Set("name", d.display());
  SetBadge(out, state, Level::kDevice);

  // Pointers are sorted, so the rows themselves stay in place. The stable sort keeps ports of
  // equal rank in the order they were read.
  std::vector<const PortRow*> ports;
  for (const PortRow& p : d.ports) ports.push_back(&p);
  std::stable_sort(ports.begin(), ports.end(), [&](const PortRow* a, const PortRow* b) {
    return Rank(PortState(a->codes(), d.monitored())) < Rank(PortState(b->codes(), d.monitored()));
  });

  Tally t;
  Data problems = Data::List();
  double rtt_sum = 0;
  int rtt_count = 0;
  for (const PortRow* p : ports) {
    const State s = PortState(p->codes(), d.monitored());
    ++t.ports;
    switch (s) {
      case State::kDown:
        ++t.down;
        break;
      case State::kRecovered:
        ++t.recovered;
        break;
      case State::kUp:
        ++t.up;
        // Up means its last check answered, so Port_Cur is that answer's round trip
        // (0: under a millisecond).
        rtt_sum += p->cur;
        // Only ports that are up enter the mean: two of them at 10 and 20 give 15, and a recovered
        // port does not change it.
        ++rtt_count;
        break;
      case State::kNotChecked:
        ++t.unchecked;
        break;
      case State::kNoStatusRow:
        ++t.no_row;
        break;
      // Other states are counted in `ports` alone and turn up below as "not tracked".
      default:
        break;
    }
    // Quality is looked at only for a port that answers; a port that is down stays down, whatever
    // its quality entry says.
    const PortQuality* degraded =
        s == State::kUp || s == State::kRecovered ? Degraded(quality, *p) : nullptr;
    if (degraded != nullptr) ++t.degraded;
    // Past this test come only ports that are down, recovered, without a status row, or degraded.
    if (s != State::kDown && s != State::kRecovered && s != State::kNoStatusRow &&
        degraded == nullptr) {
      continue;
    }
    Data port;
    port.Set("label", p->label());
    SetBadge(port, s);
    if (degraded != nullptr && s == State::kUp) {
      // Answering, beyond its latency or loss bound: a state of its own, apart from down.
      port.Set("word", "degraded");
      port.Set("cls", "st-degraded");
      port.Set("why", QualityText(*degraded));
      problems.Push(std::move(port));
      continue;
    }
    // A recovered port that is also degraded takes the recovered branch: it was counted as
    // degraded above, but keeps the word and the time of its recovery.
    if (s == State::kDown) {
      port.Set("why", p->last_error.empty() ? std::string("no reason given") : p->last_error);
      port.Set("since", DownSince(*p, now));
      std::string more = FailedChecks(*p);
      const std::string mail = MailHint(*p, control);
      if (!mail.empty()) more += (more.empty() ? "" : " · ") + mail;
      port.Set("more", WithHeldWords(std::move(more), *p));
    } else if (s == State::kRecovered) {
      port.Set("since", BackSince(*p, now));
    } else {
      // Only a port without a status row gets here, as the other listed states are handled above.
      port.Set("why", "its results are dropped until the row is added (Configuration)");
    }
    problems.Push(std::move(port));
  }

  std::string detail;
  if (!d.monitored()) {
    detail = Plural(t.ports, "port", "ports") + ", not checked while taken out of monitoring";
  } else if (t.ports == 0) {
    detail = "no ports configured";
  } else {
    std::vector<std::string> parts;
    if (t.up > 0) parts.push_back(FormatCount(t.up) + " up");
    if (t.down > 0) parts.push_back(FormatCount(t.down) + " down");
    if (t.degraded > 0) parts.push_back("of them " + FormatCount(t.degraded) + " degraded");
    if (t.recovered > 0) parts.push_back(FormatCount(t.recovered) + " recovered");
    if (t.unchecked > 0) parts.push_back(FormatCount(t.unchecked) + " not checked yet");
    if (t.no_row > 0) parts.push_back(FormatCount(t.no_row) + " without status row");
    // What no counter took: 6 ports with 3 up and 1 down leave 2. Degraded ports are not
    // subtracted, because they are already in up or recovered.
    const int64_t other = t.ports - t.up - t.down - t.recovered - t.unchecked - t.no_row;
    if (other > 0) parts.push_back(FormatCount(other) + " not tracked");
    for (size_t i = 0; i < parts.size(); ++i) detail += (i ? ", " : "") + parts[i];
    detail = Plural(t.ports, "port", "ports") + ": " + detail;
    if (rtt_count > 0) detail += " · " + view::FormatRoundTrip(rtt_sum / rtt_count);
  }
  // Held unreachable by the monitor: its own word, and where it stands behind.
  if (d.unreachable_behind) {
    // Replaces only the word and class that SetBadge put in; `state_out` keeps the state, so the
    // device still sorts by it.
    out.Set("word", "unreachable");
    out.Set("cls", "st-unreachable");
    detail = "behind " + d.unreachable_behind_name + " · " + detail;
  }
  out.Set("detail", detail);
  // The size must be read before the list is moved on the next line.
  out.Set("has_problems", problems.size() > 0);
  out.Set("problems", std::move(problems));
  // Ports of a device taken out of monitoring do not enter the page totals, though its own detail
  // line counts them.
  if (d.monitored()) {
    total->down += t.down;
    total->recovered += t.recovered;
    total->up += t.up;
    total->unchecked += t.unchecked;
    total->no_row += t.no_row;
    total->ports += t.ports;
    total->degraded += t.degraded;
  }
  return out;
}

// States other than down and recovered share one class, so a group of unknown state looks like one
// in order.
const char* GroupClass(State s) {
  switch (s) {
    case State::kDown:
      return "g-problems";
    case State::kRecovered:
      return "g-recovered";
    default:
      return "g-ok";
  }
}

}  // namespace

// Words the first piece of the summary. With 2 down on 1 device, none recovered, 5 up and none
// unchecked it gives "2 ports down on 1 device, 5 up". Zero recovered or unchecked is left out;
// the number up is given even when it is 0.
std::string PortSummary(int64_t down, int64_t down_devices, int64_t recovered, int64_t up,
                        int64_t unchecked) {
  std::string s;
  if (down > 0) {
    s = Plural(down, "port", "ports") + " down on " + Plural(down_devices, "device", "devices");
  } else {
    s = "No port down";
  }
  if (recovered > 0) s += ", " + FormatCount(recovered) + " recovered";
  s += ", " + FormatCount(up) + " up";
  if (unchecked > 0) s += ", " + FormatCount(unchecked) + " not checked yet";
  return s;
}

// Works in this order: tally and filter the devices of a group, sort them, word the counts, fold
// the unreachable ones, then sort the groups and write the summary. The summary has to come last,
// since it needs the totals of all groups.
Data BuildOverview(const OverviewInput& in) {
  struct GroupOut {
    State state;
    std::string label;
    int32_t id;
    Data data;
  };
  std::vector<GroupOut> groups;
  Tally total;
  int64_t down_devices = 0;
  for (const GroupRow& g : in.groups) {
    struct DeviceOut {
      State state;
      std::string name;
      Data data;
      int32_t id = 0;
      std::optional<int32_t> behind;
      std::string behind_name;
    };
    std::vector<DeviceOut> devices;
    // Indexed by state, so kUnknown must keep the highest value of the enum; a state numbered
    // above it would fall outside the array.
    int64_t counts[static_cast<int>(State::kUnknown) + 1] = {};
    int64_t unreachable = 0;  // counted apart from the problems they roll up to
    const std::string group_key = FindKey({g.label});
    // When the search matches the group's own label, all its devices are shown, matching or not.
    const bool whole_group = Found(group_key, in.find);
    for (const DeviceRow& d : g.devices) {
      State s;
      // A rise in the shared total shows that this device has ports down: from 4 to 6 adds one
      // device, not two. DeviceData adds nothing for an unmonitored device, so that one is not
      // counted.
      const int64_t before = total.down;
      Data dd = DeviceData(d, in.control, in.now, in.quality, &total, &s);
      if (total.down > before) ++down_devices;
      ++(d.unreachable_behind ? unreachable : counts[static_cast<int>(s)]);
      const std::string key = FindKey({d.name, d.alias, d.display()});
      dd.Set("find", key);
      // The filter comes after the counting, so the summary and the group's counts cover all
      // devices even during a search.
      if (!whole_group && !Found(key, in.find)) continue;
      devices.push_back({s, platform::LCase(d.display()), std::move(dd), d.id,
                         d.unreachable_behind, d.unreachable_behind_name});
    }
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceOut& a, const DeviceOut& b) {
      if (Rank(a.state) != Rank(b.state)) return Rank(a.state) < Rank(b.state);
      return a.name < b.name;
    });
    // A group whose label matches the search stays, even with no devices in it.
    if (!whole_group && devices.empty()) continue;
    // The group with id 0 has no state of its own; has_state below tells the page so.
    const State gs = g.id == 0 ? State::kUnknown : GroupState(g.icon);
    Data gd;
    gd.Set("find", group_key);
    gd.SetNumber("id", g.id);
    gd.Set("label", g.label.empty() ? "(no label)" : g.label);
    SetBadge(gd, gs, Level::kDevice);
    gd.Set("has_state", g.id != 0);
    gd.Set("group_cls", GroupClass(gs));
    std::string count_text;
    // This list fixes the order of the words; a state with no devices is passed over.
    for (State s : {State::kDown, State::kRecovered, State::kNotChecked, State::kUp,
                    State::kNotMonitored, State::kUnknown}) {
      const int64_t n = counts[static_cast<int>(s)];
      if (n == 0) continue;
      if (!count_text.empty()) count_text += " · ";
      count_text += FormatCount(n) + " " +
                    (s == State::kDown ? "with problems" : TextOf(s, Level::kDevice).word);
    }
    if (unreachable > 0) {
      count_text += (count_text.empty() ? "" : " · ") + FormatCount(unreachable) + " unreachable";
    }
    gd.Set("counts", count_text.empty() ? std::string("no devices") : count_text);
    if (const auto page = in.status_pages.find(g.id); page != in.status_pages.end()) {
      gd.Set("status_page", page->second);
    }
    // The devices held behind one down device fold into one line: under it when it is in
    // this group, else at the end of the group.
    std::vector<std::pair<int32_t, std::vector<DeviceOut*>>> folds;  // by first appearance
    // Gathers held devices by the device they are behind: B and C both behind 7 make one entry, 7
    // with B and C. The entries point into `devices`, which must not grow or be sorted again from
    // here on.
    for (DeviceOut& d : devices) {
      if (!d.behind) continue;
      auto f = std::find_if(folds.begin(), folds.end(),
                            [&](const auto& x) { return x.first == *d.behind; });
      if (f == folds.end()) f = folds.insert(folds.end(), {*d.behind, {}});
      f->second.push_back(&d);
    }
    // Moves the data out of the held devices, so they must not be listed again afterwards; the
    // loop that fills `list` skips them for this reason.
    const auto fold_data = [](std::vector<DeviceOut*>& held) {
      Data held_list = Data::List();
      for (DeviceOut* h : held) held_list.Push(std::move(h->data));
      Data fold;
      fold.Set("text", Plural(static_cast<int64_t>(held.size()), "device", "devices") +
                           " unreachable behind " + held.front()->behind_name);
      fold.Set("held", std::move(held_list));
      return fold;
    };
    Data group_folds = Data::List();
    for (auto& [behind, held] : folds) {
      const auto parent = std::find_if(devices.begin(), devices.end(),
                                       [&](const DeviceOut& d) { return d.id == behind; });
      // The parent must be in this list and not be held itself. A held parent gets no line of its
      // own, and a fold hung on it would go unseen, so that fold goes to the end of the group, as
      // does one whose parent is in another group or filtered out.
      if (parent != devices.end() && !parent->behind) {
        Data one = Data::List();
        one.Push(fold_data(held));
        parent->data.Set("folds", std::move(one));
      } else {
        group_folds.Push(fold_data(held));
      }
    }
    Data list = Data::List();
    // Runs after the folds are attached, because it moves the parents' data away.
    for (DeviceOut& d : devices) {
      if (!d.behind) list.Push(std::move(d.data));
    }
    gd.Set("devices", std::move(list));
    gd.Set("folds", std::move(group_folds));
    groups.push_back({gs, platform::LCase(g.label), g.id, std::move(gd)});
  }
  std::stable_sort(groups.begin(), groups.end(), [](const GroupOut& a, const GroupOut& b) {
    if (Rank(a.state) != Rank(b.state)) return Rank(a.state) < Rank(b.state);
    return a.label < b.label;
  });

  Data out;
  Data summary = Data::List();
  // Adds one piece of the summary line. `alert` marks what needs attention, and `first` is true
  // only for the piece put into an empty list.
  auto piece = [&summary](std::string text, bool alert) {
    Data p;
    p.Set("text", std::move(text));
    p.Set("alert", alert);
    p.Set("first", summary.size() == 0);
    summary.Push(std::move(p));
  };
  // The hint to configure something needs both no ports and no groups. A group without ports gets
  // the usual words, "No port down, 0 up".
  piece(total.ports == 0 && in.groups.empty()
            ? std::string("Nothing configured yet: add a group, a device and its ports under "
                          "Configuration")
            : PortSummary(total.down, down_devices, total.recovered, total.up, total.unchecked),
        total.down > 0);
  if (total.degraded > 0) {
    piece(Plural(total.degraded, "port", "ports") + " degraded", true);
  }
  if (total.no_row > 0) {
    piece(Plural(total.no_row, "port", "ports") + " without status row", true);
  }
  const ControlStatus& c = in.control;
  if (c.configured) {
    // Three cases: a value that is true, one that is false, and none at all when the control did
    // not answer. The last two are alerts.
    if (c.monitoring) {
      piece(*c.monitoring ? "monitoring on" : "monitoring OFF", !*c.monitoring);
    } else {
      piece("monitor control not reached", true);
    }
    // The next check is mentioned only while monitoring is known to be on.
    if (c.monitoring && *c.monitoring && c.next_check)
      piece(DescribeNextCheck(*c.next_check), false);
    std::string mail;
    if (c.mail_sending) {
      mail = *c.mail_sending ? "mail sending on" : "mail sending OFF";
    } else {
      mail = "mail control not reached";
    }
    piece(mail + ", " + FormatCount(in.queued) + " queued", !c.mail_sending || !*c.mail_sending);
  } else {
    // With no control configured there is no sending state to report, so only the queue length is
    // given.
    piece(Plural(in.queued, "mail", "mails") + " queued", false);
  }
  out.Set("summary", std::move(summary));
  out.Set("summary_class", total.down > 0        ? "has-down"
                           : total.recovered > 0 ? "has-recovered"
                                                 : "");
  if (!c.problem.empty()) out.Set("control_problem", c.problem);
  out.Set("as_of", in.now.ToDbText());

  Data group_list = Data::List();
  for (GroupOut& g : groups) group_list.Push(std::move(g.data));
  out.Set("groups", std::move(group_list));
  // Stays true when a search leaves no group although some are configured; no_match below tells
  // that case apart from an empty configuration.
  out.Set("has_groups", !groups.empty() || (!in.find.empty() && !in.groups.empty()));
  out.Set("q", in.find);
  out.Set("has_q", !in.find.empty());
  out.Set("no_match", !in.find.empty() && groups.empty() && !in.groups.empty());

  Data recent = Data::List();
  for (const EventRow& e : in.recent) {
    Data r;
    // Any type other than "Failure" is shown as a recovery.
    SetBadge(r, e.type == "Failure" ? State::kDown : State::kRecovered);
    r.Set("type", e.type == "Failure" ? "failed" : "recovered");
    r.Set("text", e.text);
    r.Set("date", e.date ? view::FormatDate(*e.date) : std::string());
    r.Set("ago", e.date ? view::FormatAgo(*e.date, in.now) : std::string());
    // Left unset when the event carries no positive device id.
    if (e.device_id > 0) r.SetNumber("device_id", e.device_id);
    recent.Push(std::move(r));
  }
  out.Set("recent", std::move(recent));
  out.Set("has_recent", !in.recent.empty());
  return out;
}

http::Response OverviewPage(PageContext& ctx) {
  const std::string find = FindText(ctx.request);
  auto build = [&ctx, &find] {
    // Held until `build` returns, so it spans the reads, the call to the control and the drawing
    // of the content.
    const auto whole = ctx.LockWholeConfiguration();
    OverviewInput in;
    {
      // The inner block gives the connection back before the control is asked, since that call may
      // last up to kStatusCallTimeoutMs.
      store::Database::Lease lease = ctx.db.Acquire();
      in.groups = ReadStatusTree(lease.conn(), StatusDetail::kSummary);
      in.recent = ReadLatestChanges(lease.conn(), kRecentChanges);
      in.queued = store::QueryCount(lease.conn(), "SELECT count(*) FROM tblMailQueue");
      in.quality = ReadPortQuality(lease.conn());
      for (const StatusPageRow& page : ReadStatusPages(lease.conn())) {
        // emplace does not overwrite, so a group that is on several status pages keeps the slug of
        // the first one read.
        for (int32_t group : page.groups) in.status_pages.emplace(group, page.slug);
      }
    }
    in.control = ReadControlStatus(ctx.control, kStatusCallTimeoutMs);
    in.now = ctx.clock.LocalNow();
    in.find = find;
    view::Data data = BuildOverview(in);
    in = OverviewInput();  // the rows are not needed while the page is drawn
    return RenderContent(ctx, "overview", std::move(data));
  };
  PageView v;
  v.title = "Overview";
  v.nav = Nav::kOverview;
  // Every viewer sees the same overview (it has no form), so one build serves them all.
  // A search is one viewer's own page.
  v.content = ctx.overview_cache != nullptr && find.empty() ? ctx.overview_cache->Get(build)
                                                            : build();
  v.refresh_s = kRefreshSeconds;
  return RenderPage(ctx, std::move(v));
}

}  // namespace web::pages
