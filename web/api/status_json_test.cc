/*
 * Builds small monitors in memory, runs them through StatusJson and looks at the resulting
 * document, with no database involved. Each test gives four ports of one device different
 * conditions, so that a key's presence on one port and its absence on another are checked in the
 * same answer.
 */
#include "web/api/status_json.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace web::api {
namespace {

// A port the monitor holds back for says so; one it does not hold has none of the keys.
TEST(StatusJsonTest, HeldPortsCarryTheirStatesAndOthersNone) {
  // Set before the LocalZone below is made, so the result does not depend on the machine's own
  // time zone.
  const wctest::ScopedTimeZone tz("UTC0");
  StatusInput in;
  pages::GroupRow g;
  g.id = 1;
  pages::DeviceRow d;
  d.id = 1;
  for (int id = 1; id <= 4; ++id) {
    pages::PortRow p;
    p.port_id = id;
    p.device_id = 1;
    p.has_status = true;
    // Port 1 has no flag, port 2 is in maintenance, port 3 is both acknowledged and flapping, and
    // port 4 is flapping alone. The `expected` table lists the same four in this order.
    p.in_maintenance = id == 2;
    p.acknowledged = id == 3;
    p.flapping = id >= 3;
    d.ports.push_back(p);
  }
  g.devices.push_back(d);
  in.groups.push_back(g);
  platform::LocalZone zone;
  const Json doc = StatusJson(in, zone);
  const Json& ports = doc["groups"][0]["devices"][0]["ports"];
  const struct {
    bool maintenance, acknowledged, flapping;
  } expected[] = {{false, false, false}, {true, false, false}, {false, true, true},
                  {false, false, true}};
  for (size_t i = 0; i < 4; ++i) {
    const Json& p = ports[i];
    EXPECT_EQ(p.contains("in_maintenance"), expected[i].maintenance) << i;
    EXPECT_EQ(p.contains("acknowledged"), expected[i].acknowledged) << i;
    EXPECT_EQ(p.contains("flapping"), expected[i].flapping) << i;
    for (const char* key : {"in_maintenance", "acknowledged", "flapping"}) {
      // The document is const, and nlohmann's const operator[] must not be used with a missing
      // key, hence the contains() test first.
      if (p.contains(key)) EXPECT_EQ(p[key], true) << i << key;
    }
  }
}

// A sampled port carries its figures; a degraded one that answers says "degraded" and is
// counted so; a degraded one that is down says "down"; an unsampled one has no such keys.
TEST(StatusJsonTest, SampledPortsCarryTheirFiguresAndDegradedItsWord) {
  const wctest::ScopedTimeZone tz("UTC0");
  StatusInput in;
  pages::GroupRow g;
  g.id = 1;
  pages::DeviceRow d;
  d.id = 1;
  d.icon = 2;
  for (int id = 1; id <= 4; ++id) {
    pages::PortRow p;
    p.port_id = id;
    p.device_id = 1;
    p.has_status = true;
    p.status = "Connected";
    // Port 3 alone gets the codes of a failed port; the others keep the defaults, which read as
    // up.
    if (id == 3) {
      p.mode = -1;
      p.icon = 7;
      p.flag = -1;
      p.status = "Failed";
    }
    d.ports.push_back(p);
  }
  g.devices.push_back(d);
  in.groups.push_back(g);
  // The values are loss, jitter, median, degraded flag and reason, in that order: jitter stands
  // before the median, unlike in the JSON.
  in.quality[1] = {40.0, 2.5, 212.0, true, "loss 40 %, median 212 ms"};
  in.quality[2] = {0.0, std::nullopt, 3.0, false, ""};
  // Degraded and down at once, which is the case where the word must stay "down" while the
  // "degraded" key is still true.
  in.quality[3] = {100.0, std::nullopt, std::nullopt, true, "loss 50 %, median 9 ms"};
  platform::LocalZone zone;
  const Json doc = StatusJson(in, zone);
  const Json& ports = doc["groups"][0]["devices"][0]["ports"];
  EXPECT_EQ(ports[0]["state"], "degraded");
  EXPECT_EQ(ports[0]["mode"], 0) << "the up/down state as stored";
  EXPECT_EQ(ports[0]["loss_percent"], 40.0);
  EXPECT_EQ(ports[0]["rtt_median_ms"], 212.0);
  EXPECT_EQ(ports[0]["jitter_ms"], 2.5);
  EXPECT_EQ(ports[0]["degraded_reason"], "loss 40 %, median 212 ms");
  EXPECT_EQ(ports[1]["state"], "up");
  EXPECT_EQ(ports[1]["degraded"], false);
  EXPECT_TRUE(ports[1]["jitter_ms"].is_null());
  EXPECT_FALSE(ports[1].contains("degraded_reason"));
  EXPECT_EQ(ports[2]["state"], "down");
  EXPECT_EQ(ports[2]["degraded"], true);
  EXPECT_FALSE(ports[3].contains("loss_percent"));
  EXPECT_FALSE(ports[3].contains("degraded"));
  const Json& counts = doc["summary"]["ports"];
  EXPECT_EQ(counts["degraded"], 1);
  // Ports 2 and 4. Port 1 also answers but is counted under "degraded", so the three counts add up
  // to the four ports.
  EXPECT_EQ(counts["up"], 2);
  EXPECT_EQ(counts["down"], 1);

  // With no samples port 1 is plainly up again, and the summary key must disappear instead of
  // showing 0.
  in.quality.clear();
  EXPECT_FALSE(StatusJson(in, zone)["summary"]["ports"].contains("degraded"));
}

}  // namespace
}  // namespace web::api
