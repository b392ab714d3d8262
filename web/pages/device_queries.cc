// The device page's own reads and its one write.
#include <algorithm>

#include "web/pages/device_page.h"
#include "web/pages/row_values.h"
#include "web/pages/states.h"
#include "web/store/database.h"

namespace web::pages {

using platform::Recordset;
using platform::Variant;

std::vector<view::ChartSeries> ReadResults(platform::Connection& conn,
                                           const std::vector<int32_t>& port_ids,
                                           const std::vector<std::string>& labels,
                                           platform::DateTime since, int max_rows) {
  std::vector<view::ChartSeries> series(port_ids.size());
  for (size_t i = 0; i < port_ids.size(); ++i) {
    series[i].label = i < labels.size() ? labels[i] : std::to_string(port_ids[i]);
  }
  for (size_t i = 0; i < port_ids.size(); ++i) {
    // Per port, newest first with a bound, so that a port checked every few seconds for
    // days cannot make the page read its whole history.
    Recordset rs;
    rs.Open(
        "SELECT Port_Date, Port_RTT FROM tblPortResults WHERE Port_ID = ? AND Port_Date >= ? "
        "ORDER BY Port_Date DESC LIMIT " +
            std::to_string(max_rows),
        conn, platform::CursorType::kForwardOnly, platform::LockType::kReadOnly,
        {Variant(port_ids[i]), Variant(since)});
    for (; !rs.Eof(); rs.MoveNext()) {
      const std::optional<platform::DateTime> at = AsDate(rs.Field(0));
      if (!at) continue;
      series[i].points.push_back({at->seconds(), LongAt(rs, 1, -1)});
    }
    std::reverse(series[i].points.begin(), series[i].points.end());
  }
  return series;
}

bool SetMonitored(platform::Connection& conn, int32_t device_id, bool monitored) {
  store::Transaction t(conn);
  int32_t changed = 0;
  if (monitored) {
    // Back in the roll-up: the next check writes the device's real state.
    conn.Execute(
        "UPDATE tblDevices SET Device_Icon = ?, Device_Status = ? WHERE Device_ID = ? AND "
        "Device_Icon = ?",
        {Variant(kDeviceIconOk), Variant(kNotCheckedStatus), Variant(device_id),
         Variant(kDeviceIconNotMonitored)},
        &changed);
  } else {
    conn.Execute("UPDATE tblDevices SET Device_Icon = ? WHERE Device_ID = ?",
                 {Variant(kDeviceIconNotMonitored), Variant(device_id)}, &changed);
  }
  const bool exists =
      changed > 0 || store::QueryCount(conn, "SELECT count(*) FROM tblDevices WHERE Device_ID = ?",
                                       {Variant(device_id)}) > 0;
  t.Commit();
  return exists;
}

}  // namespace web::pages
