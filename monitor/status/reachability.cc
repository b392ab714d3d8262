// Parents, down and unreachable devices, and the announcements held behind them.
#include "monitor/status/reachability.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "monitor/status/row_batch.h"
#include "monitor/status/status_accounting.h"
#include "platform/base/variant.h"
#include "platform/database/database.h"

namespace monitor {
namespace {

using platform::Variant;

constexpr const char* kCreateParent =
    "CREATE TABLE IF NOT EXISTS tblDeviceParent (Device_ID INTEGER NOT NULL, "
    "Parent_Device_ID INTEGER NOT NULL, PRIMARY KEY (Device_ID, Parent_Device_ID))";
constexpr const char* kCreateUnreachable =
    "CREATE TABLE IF NOT EXISTS tblDeviceUnreachable (Device_ID INTEGER NOT NULL PRIMARY KEY, "
    "Unreachable_Since DATETIME, Behind_Device_ID INTEGER)";
constexpr const char* kCreateUnreachablePg =
    "CREATE TABLE IF NOT EXISTS tblDeviceUnreachable (Device_ID integer NOT NULL PRIMARY KEY, "
    "Unreachable_Since timestamp(0) without time zone, Behind_Device_ID integer)";

// The ports of devices that are not held unreachable (by this host or another).
constexpr const char* kReachablePorts =
    " AND NOT EXISTS (SELECT 1 FROM tblPortMain INNER JOIN tblDeviceUnreachable ON"
    " tblDeviceUnreachable.Device_ID = tblPortMain.Device_ID WHERE tblPortMain.Port_ID ="
    " tblPortStatus.Port_ID)";

// Held marks left from an outage that is over: a port owed a new Failure event (its flag
// back at -1) starts afresh. Run before the holds of the check.
struct Release {
  const char* condition;
  int32_t clear;
  int32_t set;
  bool reachable_only;
};
constexpr Release kStale[] = {
    {"(Port_Announce & 32) <> 0 AND (Port_Announce & 1) <> 0", kFailureEventHeldBehindParent, 0,
     false},
    {"(Port_Announce & 64) <> 0 AND (Port_Announce & 1) <> 0", kFailureMailHeldBehindParent, 0,
     false},
};
// What happens to the held announcements once a check has settled which devices are held:
// a port still failing on a reachable device is owed them again; a port that answers again
// is owed no recovery event (the event lists leave it out while the mark stays, through the
// check in which it came back) and its recovery mail is passed over by the mail queueing,
// which the kept kFailureMailHeld tells.
constexpr Release kReleases[] = {
    {"(Port_Announce & 32) <> 0 AND Port_Mode = -1", kFailureEventHeldBehindParent,
     kOwedFailureEvent, true},
    {"(Port_Announce & 64) <> 0 AND Port_Mode = -1",
     kFailureMailHeldBehindParent | kFailureMailHeld, kOwedFailureMail, true},
    {"(Port_Announce & 32) <> 0 AND Port_Mode <> -1 AND Port_Icon_Flag <> 1",
     kFailureEventHeldBehindParent, 0, false},
    {"(Port_Announce & 32) <> 0 AND Port_Mode <> -1", kOwedRecoveryEvent, 0, false},
    {"(Port_Announce & 64) <> 0 AND Port_Mode <> -1", kFailureMailHeldBehindParent, 0, false},
};

void Apply(shared::Runtime& rt, const Release& release) {
  rt.Db().Execute(std::string("UPDATE tblPortStatus SET Port_Announce = (Port_Announce & ?) | ?"
                              " WHERE Port_Announce <> 0 AND ") +
                      release.condition + (release.reachable_only ? kReachablePorts : ""),
                  {Variant(~release.clear), Variant(release.set)});
  rt.CheckDbErrors();
}

bool HasRow(platform::Connection& db, const std::string& sql) {
  platform::Recordset rs;
  rs.Open(sql, db, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  const bool any = !rs.Eof();
  rs.Close();
  return any;
}

int32_t WholeNumber(const Variant& v) {
  return v.IsNull() ? 0 : static_cast<int32_t>(v.ToDouble());
}

// The devices with a monitored port that failed in its last check.
constexpr const char* kFailingDevices =
    "SELECT tblPortStatus.Device_ID FROM tblPortStatus WHERE tblPortStatus.Port_Mode = -1 AND"
    " tblPortStatus.Port_Icon <> 13";

// Runs `sql` and hands each row to `row`. Raises on a provider error.
void ForEachRow(shared::Runtime& rt, const std::string& sql,
                const std::function<void(platform::Recordset&)>& row) {
  platform::Recordset rs;
  rs.Open(sql, rt.Db(), platform::CursorType::kForwardOnly, platform::LockType::kReadOnly);
  rt.CheckDbErrors();
  while (!rs.Eof()) {
    row(rs);
    rs.MoveNext();
  }
  rs.Close();
}

// The columns Device_Name, Device_Alias, MSAgent_Referr_Device, Group_ID and Group_Label of
// a device's row: the name it is shown by, as events and mails show it.
Reachability::Device ReadDevice(platform::Recordset& rs) {
  const std::string name = rs.Field("Device_Name").ToTextOrEmpty();
  const std::string alias = rs.Field("Device_Alias").ToTextOrEmpty();
  const bool by_name = rs.Field("MSAgent_Referr_Device").ToBool();
  return {WholeNumber(rs.Field("Group_ID")), by_name || alias.empty() ? name : alias,
          rs.Field("Group_Label").ToTextOrEmpty()};
}

// Tarjan's strongly connected components, without recursion (a chain written by another
// tool may be long): the devices on a cycle of parent edges.
std::vector<std::vector<uint32_t>> Cycles(const std::vector<std::vector<uint32_t>>& up) {
  const uint32_t n = static_cast<uint32_t>(up.size());
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> order(n, kUnseen), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  std::vector<std::pair<uint32_t, size_t>> calls;  // node, next edge
  std::vector<std::vector<uint32_t>> cycles;
  uint32_t counter = 0;
  for (uint32_t start = 0; start < n; ++start) {
    if (order[start] != kUnseen) continue;
    calls.emplace_back(start, 0);
    order[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    while (!calls.empty()) {
      auto& [v, edge] = calls.back();
      if (edge < up[v].size()) {
        const uint32_t w = up[v][edge++];
        if (order[w] == kUnseen) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], order[w]);
        }
        continue;
      }
      const uint32_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != order[done]) continue;
      std::vector<uint32_t> component;
      uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        component.push_back(w);
      } while (w != done);
      const bool self_loop = std::find(up[done].begin(), up[done].end(), done) != up[done].end();
      if (component.size() > 1 || self_loop) {
        std::sort(component.begin(), component.end());
        cycles.push_back(std::move(component));
      }
    }
  }
  return cycles;
}

}  // namespace

bool KeepsDependencies(platform::Connection& db) {
  return db.HasColumn("tblDeviceParent", "Parent_Device_ID") &&
         db.HasColumn("tblDeviceUnreachable", "Behind_Device_ID");
}

bool EnsureDependencyTables(platform::Connection& db) {
  if (KeepsDependencies(db)) return true;
  try {
    db.Execute(kCreateParent);
    // The one column type the two engines spell differently; the engine tells which.
    try {
      db.Execute(kCreateUnreachable);
    } catch (const platform::RunTimeError&) {
      db.Errors().Clear();
      db.Execute(kCreateUnreachablePg);
    }
  } catch (const platform::RunTimeError&) {
    db.Errors().Clear();
  }
  return KeepsDependencies(db);
}

ReachabilityResult EvaluateReachability(const std::vector<DeviceFacts>& devices,
                                        const std::vector<ParentRow>& parents) {
  ReachabilityResult result;
  const uint32_t n = static_cast<uint32_t>(devices.size());
  std::unordered_map<int32_t, uint32_t> index;
  index.reserve(n);
  for (uint32_t i = 0; i < n; ++i) index.emplace(devices[i].id, i);
  std::vector<std::vector<uint32_t>> up(n);
  for (const ParentRow& row : parents) {
    const auto d = index.find(row.device);
    const auto p = index.find(row.parent);
    if (d == index.end() || p == index.end()) {
      result.dangling.emplace_back(row, d == index.end() ? row.device : row.parent);
      continue;
    }
    up[d->second].push_back(p->second);
  }
  // Parents in the order of the devices, so that "the first parent" is the first by name.
  for (std::vector<uint32_t>& list : up) std::sort(list.begin(), list.end());

  for (const std::vector<uint32_t>& cycle : Cycles(up)) {
    std::vector<int32_t> ids;
    for (uint32_t i : cycle) {
      up[i].clear();
      ids.push_back(devices[i].id);
    }
    result.cycles.push_back(std::move(ids));
  }

  // The parent graph is acyclic now: each device is settled after its parents, depth first
  // without recursion.
  constexpr uint8_t kDown = 1, kUnreachable = 2, kSettled = 4;
  std::vector<uint8_t> state(n, 0);
  std::vector<uint32_t> behind(n, 0);
  std::vector<std::pair<uint32_t, size_t>> calls;
  for (uint32_t start = 0; start < n; ++start) {
    if (state[start] & kSettled) continue;
    calls.emplace_back(start, 0);
    while (!calls.empty()) {
      auto& [v, edge] = calls.back();
      if (edge < up[v].size()) {
        const uint32_t p = up[v][edge++];
        if (!(state[p] & kSettled)) calls.emplace_back(p, 0);
        continue;
      }
      const DeviceFacts& d = devices[v];
      uint8_t s = kSettled;
      if (d.monitored && d.ports > 0 && d.failed == d.ports) s |= kDown;
      if (d.monitored && d.failed > 0 && !up[v].empty() &&
          std::all_of(up[v].begin(), up[v].end(),
                      [&](uint32_t p) { return (state[p] & (kDown | kUnreachable)) != 0; })) {
        s |= kUnreachable;
        // Behind the first parent that is down and reachable, else behind what the first
        // parent is held behind.
        const auto root = std::find_if(up[v].begin(), up[v].end(), [&](uint32_t p) {
          return (state[p] & (kDown | kUnreachable)) == kDown;
        });
        behind[v] = root != up[v].end() ? *root : behind[up[v].front()];
        result.unreachable.emplace(d.id, devices[behind[v]].id);
      }
      state[v] = s;
      calls.pop_back();
    }
  }
  return result;
}

bool Reachability::InScope(int32_t device_id) const {
  return !ctx_.CheckDevices || ctx_.CheckDevices->contains(device_id);
}

bool Reachability::Wanted() {
  platform::Connection& db = ctx_.rt().Db();
  return HasRow(db, "SELECT Device_ID FROM tblDeviceParent LIMIT 1") ||
         HasRow(db, "SELECT Device_ID FROM tblDeviceUnreachable LIMIT 1") ||
         HasRow(db,
                "SELECT Port_ID FROM tblPortStatus WHERE Port_Announce <> 0 AND "
                "(Port_Announce & 96) <> 0 LIMIT 1");
}

std::string Reachability::UnreachableText(int32_t device_id, const std::vector<int32_t>& parents,
                                          const std::unordered_map<int32_t, Device>& names) const {
  const Device& d = names.at(device_id);
  std::string text = d.group_label + " - " + d.name + " is unreachable: " +
                     names.at(parents.front()).name;
  if (parents.size() > 1) text += " and " + std::to_string(parents.size() - 1) + " more";
  return text + " is down.";
}

void Reachability::Report(const ReachabilityResult& result,
                          std::unordered_map<int32_t, Device>& names) {
  shared::Runtime& rt = ctx_.rt();
  for (const std::vector<int32_t>& cycle : result.cycles) {
    for (int32_t id : cycle) {
      if (names.contains(id)) continue;
      ForEachRow(rt,
                 "SELECT tblDevices.Group_ID, tblDevices.Device_Name, tblDevices.Device_Alias,"
                 " tblDevices.MSAgent_Referr_Device, tblGroup.Group_Label FROM tblDevices LEFT"
                 " JOIN tblGroup ON tblGroup.Group_ID = tblDevices.Group_ID WHERE"
                 " tblDevices.Device_ID = " +
                     std::to_string(id),
                 [&](platform::Recordset& rs) { names[id] = ReadDevice(rs); });
    }
  }
  for (const auto& [row, missing] : result.dangling) {
    rt.WriteLog("Device parent ignored: the row of tblDeviceParent with Device_ID " +
                    std::to_string(row.device) + " and Parent_Device_ID " +
                    std::to_string(row.parent) + " names no device " + std::to_string(missing) +
                    ".",
                shared::kEventWarning, 0, 0, 0);
  }
  for (const std::vector<int32_t>& cycle : result.cycles) {
    std::string list;
    for (size_t i = 0; i < cycle.size(); ++i) {
      if (i > 0) list += i + 1 == cycle.size() ? " and " : ", ";
      list += names.at(cycle[i]).name + " (" + std::to_string(cycle[i]) + ")";
    }
    rt.WriteLog("Device parents ignored: " + list +
                    (cycle.size() > 1 ? " are each other's ancestors" : " is its own parent") +
                    "; they count as having no parents.",
                shared::kEventWarning, 0, 0, 0);
  }
}

void Reachability::CheckReachability() {
  shared::Runtime& rt = ctx_.rt();
  shared::Guard(rt, "CheckReachability", [&] {
    if (!KeepsAnnouncements(rt) || !KeepsDependencies(rt.Db()) || !Wanted()) return;
    platform::Connection& db = rt.Db();

    // Only a device with a failed port can be down or unreachable: those are read whole,
    // by name (the order parents are named in and ties are broken by); of the others only
    // the id, which tells a parent that answers from one that names no device.
    std::vector<DeviceFacts> facts;
    std::unordered_map<int32_t, Device> names;
    std::unordered_map<int32_t, size_t> at;
    ForEachRow(rt,
               std::string("SELECT tblDevices.Device_ID, tblDevices.Group_ID,"
                           " tblDevices.Device_Name, tblDevices.Device_Alias,"
                           " tblDevices.MSAgent_Referr_Device, tblDevices.Device_Icon,"
                           " tblGroup.Group_Label FROM tblDevices LEFT JOIN tblGroup ON"
                           " tblGroup.Group_ID = tblDevices.Group_ID WHERE tblDevices.Device_ID IN"
                           " (") +
                   kFailingDevices + ") ORDER BY tblDevices.Device_Name, tblDevices.Device_ID",
               [&](platform::Recordset& rs) {
                 const int32_t id = rs.Field("Device_ID").ToLong();
                 names[id] = ReadDevice(rs);
                 at[id] = facts.size();
                 facts.push_back({id, WholeNumber(rs.Field("Device_Icon")) != 12, 0, 0});
               });
    ForEachRow(rt,
               std::string("SELECT Device_ID, COUNT(*) AS Ports, SUM(CASE WHEN Port_Mode = -1"
                           " THEN 1 ELSE 0 END) AS Failed FROM tblPortStatus WHERE Port_Icon <>"
                           " 13 AND Device_ID IN (") +
                   kFailingDevices + ") GROUP BY Device_ID",
               [&](platform::Recordset& rs) {
                 const auto it = at.find(WholeNumber(rs.Field("Device_ID")));
                 if (it == at.end()) return;
                 facts[it->second].ports = WholeNumber(rs.Field("Ports"));
                 facts[it->second].failed = WholeNumber(rs.Field("Failed"));
               });
    ForEachRow(rt, "SELECT Device_ID FROM tblDevices", [&](platform::Recordset& rs) {
      const int32_t id = rs.Field("Device_ID").ToLong();
      if (at.emplace(id, facts.size()).second) facts.push_back({id, true, 0, 0});
    });
    std::vector<ParentRow> rows;
    ForEachRow(rt, "SELECT Device_ID, Parent_Device_ID FROM tblDeviceParent",
               [&](platform::Recordset& rs) {
                 rows.push_back({WholeNumber(rs.Field("Device_ID")),
                                 WholeNumber(rs.Field("Parent_Device_ID"))});
               });

    const ReachabilityResult result = EvaluateReachability(facts, rows);
    Report(result, names);

    std::unordered_map<int32_t, int32_t> stored;
    ForEachRow(rt, "SELECT Device_ID, Behind_Device_ID FROM tblDeviceUnreachable",
               [&](platform::Recordset& rs) {
                 stored[WholeNumber(rs.Field("Device_ID"))] =
                     WholeNumber(rs.Field("Behind_Device_ID"));
               });
    // The parents of each device that counted, in the order of the devices (by name).
    std::unordered_map<int32_t, std::vector<int32_t>> parents_of;
    for (const ParentRow& row : rows) {
      if (result.unreachable.contains(row.device) && names.contains(row.parent)) {
        parents_of[row.device].push_back(row.parent);
      }
    }

    for (const Release& release : kStale) Apply(rt, release);
    const platform::DateTime now = ctx_.clock().LocalNow();
    RowBatch batch(rt, ctx_.loop(), "CheckReachability");
    // In the order of the devices, so that the events read in name order.
    for (const DeviceFacts& d : facts) {
      const auto held = result.unreachable.find(d.id);
      if (held == result.unreachable.end() || !InScope(d.id)) continue;
      batch.Row();
      const auto was = stored.find(d.id);
      if (was == stored.end()) {
        db.Execute(
            "INSERT INTO tblDeviceUnreachable (Device_ID, Unreachable_Since, Behind_Device_ID)"
            " VALUES (?, ?, ?)",
            {Variant(d.id), Variant(now), Variant(held->second)});
        rt.CheckDbErrors();
        std::vector<int32_t>& parents = parents_of[d.id];
        std::sort(parents.begin(), parents.end(),
                  [&](int32_t a, int32_t b) { return at.at(a) < at.at(b); });
        rt.WriteLog(UnreachableText(d.id, parents, names), kEventUnreachable,
                    names.at(d.id).group_id, d.id, 0);
      } else if (was->second != held->second) {
        db.Execute("UPDATE tblDeviceUnreachable SET Behind_Device_ID = ? WHERE Device_ID = ?",
                   {Variant(held->second), Variant(d.id)});
        rt.CheckDbErrors();
      }
      // The Failure events this device's ports are owed wait until it is reachable.
      db.Execute(
          "UPDATE tblPortStatus SET Port_Announce = (Port_Announce & ?) | ? WHERE Port_Announce"
          " <> 0 AND (Port_Announce & ?) <> 0 AND Port_Mode = -1 AND Port_ID IN (SELECT"
          " tblPortMain.Port_ID FROM tblPortMain WHERE tblPortMain.Device_ID = ?)",
          {Variant(~kOwedFailureEvent), Variant(kFailureEventHeldBehindParent),
           Variant(kOwedFailureEvent), Variant(d.id)});
      rt.CheckDbErrors();
    }
    for (const auto& [device_id, behind] : stored) {
      if (result.unreachable.contains(device_id)) continue;
      // Another host's device stays as that host left it, unless it is gone.
      if (!InScope(device_id) && at.contains(device_id)) continue;
      batch.Row();
      db.Execute("DELETE FROM tblDeviceUnreachable WHERE Device_ID = ?", {Variant(device_id)});
      rt.CheckDbErrors();
    }
    batch.Commit();

    for (const Release& release : kReleases) Apply(rt, release);
  });
}

}  // namespace monitor
