// The bulk CSV as people write it: a heading or none, quotes, blank lines, CR LF; and what
// is refused, at its line and column.
#include "web/config_io/bulk_csv.h"

#include <gtest/gtest.h>

namespace web::config_io {
namespace {

// One text covers a heading in mixed case, CR LF beside LF, a blank line, quotes, blanks around a
// name and an empty port list.
TEST(BulkCsvTest, LinesBecomeGroupsDevicesAndPorts) {
  std::vector<InputError> errors;
  const Config c = ReadBulkCsv(
      "Group,Device,Alias,Ports\r\n"
      "Edge,web1,\"Web, \"\"front\"\"\",443; 80\r\n"
      "\r\n"
      "Core,gw1,,ICMP;22\n"
      "Core, sw1 ,Switch,\n",
      &errors);
  ASSERT_TRUE(errors.empty()) << ErrorText(errors.front());
  ASSERT_EQ(c.groups.size(), 2u);
  // Edge comes first in the text, but the result is normalized and its groups are ordered by
  // label.
  EXPECT_EQ(c.groups[0].label, "Core");
  ASSERT_EQ(c.groups[0].devices.size(), 2u);
  const DeviceEntry& gw1 = c.groups[0].devices[0];
  EXPECT_EQ(gw1.name, "gw1");
  EXPECT_TRUE(gw1.settings_kept) << "a line adds, it does not replace";
  ASSERT_EQ(gw1.ports.size(), 2u);
  EXPECT_TRUE(gw1.ports[0].icmp);
  EXPECT_EQ(gw1.ports[1].num, 22);
  EXPECT_EQ(c.groups[0].devices[1].name, "sw1");
  EXPECT_EQ(c.groups[0].devices[1].alias, "Switch");
  EXPECT_TRUE(c.groups[0].devices[1].ports.empty());
  const DeviceEntry& web1 = c.groups[1].devices[0];
  EXPECT_EQ(web1.alias, "Web, \"front\"");
  ASSERT_EQ(web1.ports.size(), 2u);
  EXPECT_EQ(web1.ports[0].num, 80) << "ports in their order";
  EXPECT_EQ(web1.ports[1].at.item.line, 2);
  // The quoted alias counts with its quotes: it takes columns 11 to 26 and the comma 27, so 443
  // starts at 28.
  EXPECT_EQ(web1.ports[1].at.item.column, 28) << "443, where it stands";
}

// Each text has one fault. Too few fields are placed at column 1, too many at the first one beyond
// the fourth, so "extra" is at 15.
TEST(BulkCsvTest, RefusalsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Core,gw1,alias\n", "line 1, column 1: 3 fields where 4 are taken"},
      {"Core,gw1,a,22,extra\n", "line 1, column 15: 5 fields where 4 are taken"},
      {"\nCore,,a,22\n", "line 2, column 6: the device is empty"},
      {" ,gw1,a,22\n", "line 1, column 1: the group is empty"},
      {"Core,gw1,a,22;http\n", "line 1, column 15: \"http\" is not a port"},
      {"Core,gw1,a,22;22\n", "line 1, column 15: the port 22 is given twice"},
      {"Core,gw1,a,22\nCore,gw1,b,80\n",
       "line 2, column 6: the device \"gw1\" of group \"Core\" is given twice (first at line 1)"},
      {"Core,gw1,\"open,22\n", "line 1, column 10: a quote is not closed"},
  };
  for (const Case& c : cases) {
    std::vector<InputError> errors;
    ReadBulkCsv(c.text, &errors);
    ASSERT_FALSE(errors.empty()) << c.text;
    // rfind from position 0 can match only at the start, so the expected text is a prefix and the
    // rest of the message is free.
    EXPECT_EQ(ErrorText(errors.front()).rfind(c.error, 0), 0u)
        << c.text << ": " << ErrorText(errors.front());
  }
}

}  // namespace
}  // namespace web::config_io
