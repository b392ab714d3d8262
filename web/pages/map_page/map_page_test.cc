/*
 * Tests the map from BuildMap through the real template, looking for elements in the rendered SVG
 * with regular expressions. Positions are left to the layout library, so the tests count shapes
 * and check states, escaping and rough proportions instead of exact coordinates.
 */
#include "web/pages/map_page/map_page.h"

#include <gtest/gtest.h>

#include <regex>

#include "web/view/templates.h"

namespace web::pages {
namespace {

DeviceRow Device(int32_t id, const std::string& name, int32_t icon) {
  DeviceRow d;
  d.id = id;
  d.name = name;
  d.icon = icon;
  d.status = "ok";
  return d;
}

// Counts matches that do not overlap, by walking the regex iterator to its end.
size_t Count(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// A small tree of three levels: core -> edge1, edge2; edge1 -> access (down). Without links
// (the map today) the same devices stand in their groups, unconnected.
std::vector<GroupRow> Tree() {
  GroupRow a;
  a.id = 1;
  a.label = "Core & <edge>";
  a.icon = kGroupIconProblems;
  a.devices = {Device(1, "core", kDeviceIconOk), Device(2, "edge1", kDeviceIconRecovered),
               Device(3, "edge2", kDeviceIconNotMonitored)};
  GroupRow b;
  b.id = 2;
  b.label = "Access";
  b.icon = kGroupIconProblems;
  b.devices = {Device(4, "access", kDeviceIconProblems)};
  return {a, b};
}

TEST(MapPageTest, ATreeOfThreeLevelsShowsItsEdgesAndStates) {
  MapInput in;
  in.groups = Tree();
  // Four links are given but three edges expected, since the one to 99 must be dropped.
  in.links = {{1, 2}, {1, 3}, {2, 4}, {2, 99}};  // 99 is not on the map
  const std::string svg = view::Render("pages/map_page/map_page", BuildMap(in));
  // The pattern admits no minus sign, so it also requires the path's coordinates not to be
  // negative.
  EXPECT_EQ(Count(svg, "<path class=\"edge\" d=\"M[0-9.,]+( C[0-9., ]+)+\"/>"), 3u) << svg;
  EXPECT_EQ(Count(svg, "<polygon class=\"arrow\""), 3u);
  EXPECT_EQ(Count(svg, "<rect class=\"cluster\""), 2u);
  struct Box {
    const char* id;
    const char* cls;
    const char* word;
  } boxes[] = {{"1", "n-up", "ok"},
               {"2", "n-recovered", "recovered"},
               {"3", "n-grey", "not monitored"},
               {"4", "n-down", "problems"}};
  for (const Box& b : boxes) {
    // Ties the link, the state class and the state word to one device, so a box with another
    // device's state would fail.
    const std::regex box(std::string("<a href=\"/device/") + b.id + "\"><g class=\"node " + b.cls +
                         "\">.*?class=\"word\"[^>]*>" + b.word + "</text>");
    EXPECT_TRUE(std::regex_search(svg, box)) << b.id;
  }
  // The label's special characters must arrive escaped, with the group's state word after it.
  EXPECT_NE(svg.find("Core &amp; &lt;edge&gt; · problems"), std::string::npos);
}

TEST(MapPageTest, WithoutLinksAGroupOfManyIsABlockOfRows) {
  MapInput in;
  GroupRow g;
  g.id = 1;
  g.label = "Many";
  // Fifty devices without links are enough to make ArrangeInRows act, which leaves fewer than four
  // alone.
  for (int i = 1; i <= 50; ++i) g.devices.push_back(Device(i, "d" + std::to_string(i), 2));
  in.groups = {g};
  const view::Data d = BuildMap(in);
  const std::string svg = view::Render("pages/map_page/map_page", d);
  // The edges that form the rows must leave no path in the drawing, while all 50 boxes are
  // present.
  EXPECT_EQ(Count(svg, "<path class=\"edge\""), 0u);
  EXPECT_EQ(Count(svg, "<a href=\"/device/"), 50u);
  const double width = std::stod(d.Find("width")->text());
  const double height = std::stod(d.Find("height")->text());
  // A loose bound that allows for changes in spacing: a single row of 50 boxes would be far wider
  // than six times its height.
  EXPECT_LT(width, 6 * height) << "rows, not one line";

  // An input without groups must still render, showing the template's message instead of a
  // drawing.
  MapInput empty;
  EXPECT_NE(view::Render("pages/map_page/map_page", BuildMap(empty)).find("No devices yet"),
            std::string::npos);
}

}  // namespace
}  // namespace web::pages
