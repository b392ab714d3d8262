#include "web/api/status_json.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace web::api {
namespace {

// A port the monitor holds back for says so; one it does not hold has none of the keys.
TEST(StatusJsonTest, HeldPortsCarryTheirStatesAndOthersNone) {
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
      if (p.contains(key)) EXPECT_EQ(p[key], true) << i << key;
    }
  }
}

}  // namespace
}  // namespace web::api
