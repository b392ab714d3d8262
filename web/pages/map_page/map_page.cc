/*
 * Draws the device groups and their dependency links as a map. BuildMap turns groups into clusters
 * and devices into nodes, has the graph library place them, and writes the resulting coordinates
 * as text for the template. The results are matched to groups and devices by index alone, so
 * clusters and nodes must be recorded in the same order as they are given to the layout. MapPage
 * supplies the data and puts the rendered drawing, cached where a cache exists, into the page.
 */
#include "web/pages/map_page/map_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "web/graph/graph_layout.h"
#include "web/pages/badge/badge_svg.h"
#include "web/view/format.h"

namespace web::pages {
namespace {

using view::Data;

// Added to each x and y that leaves the layout, and twice to the width and height, so that the
// drawing has an even border.
constexpr double kMargin = 8;
constexpr double kBoxHeight = 38;
constexpr double kBoxPadding = 16;
constexpr double kMinBoxWidth = 70;
constexpr double kClusterTitleHeight = 16;

// One decimal is enough for the drawing and keeps the markup short: 12.34 gives "12.3".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string Point(std::pair<double, double> p) {
  return Num(p.first + kMargin) + "," + Num(p.second + kMargin);
}

// The SVG path of a cubic Bézier spline: its start, then three points per segment.
std::string SplinePath(const std::vector<std::pair<double, double>>& points) {
  if (points.empty()) return "";
  std::string d = "M" + Point(points[0]);
  // Takes only complete groups of three. Seven points give a start and two segments, at i = 1 and
  // i = 4; left-over points are ignored.
  for (size_t i = 1; i + 3 <= points.size(); i += 3) {
    d += " C" + Point(points[i]) + " " + Point(points[i + 1]) + " " + Point(points[i + 2]);
  }
  return d;
}

// A triangle from the spline's end to the arrow's tip.
std::string ArrowHead(std::pair<double, double> from, std::pair<double, double> tip) {
  const double dx = tip.first - from.first, dy = tip.second - from.second;
  const double len = std::hypot(dx, dy);
  // Coinciding points have no direction, and dividing by their distance would divide by zero.
  if (len <= 0) return "";
  // The unit vector at right angles to the arrow, scaled to 3.5 on either side, so the base is 7
  // wide.
  const double nx = -dy / len * 3.5, ny = dx / len * 3.5;
  return Point(tip) + " " + Point({from.first + nx, from.second + ny}) + " " +
         Point({from.first - nx, from.second - ny});
}

// The devices of a group that no link places are put in rows of about the square root of
// their number, so that a large group is a block rather than one long line.
void ArrangeInRows(const std::vector<int>& free_nodes,
                   std::vector<graph::GraphInput::Edge>* edges) {
  if (free_nodes.size() < 4) return;
  // Twice the count goes under the root, so rows hold more boxes than there are rows: 50 devices
  // give 10 columns and thus 5 rows.
  const size_t columns = static_cast<size_t>(std::ceil(std::sqrt(free_nodes.size() * 2.0)));
  for (size_t i = 0; i + columns < free_nodes.size(); ++i) {
    // Ties each device to the one a full row later, such as 0 to 10 and 10 to 20, which pushes it
    // one rank down. The flag is true here and false for real links; these edges serve placement
    // and are not drawn.
    edges->push_back({free_nodes[i], free_nodes[i + columns], true});
  }
}

}  // namespace

// Runs in three steps: collect nodes and edges, lay them out, then emit frames, edges and boxes.
// `shown` and `clusters` grow in step with g.nodes and g.clusters, which is what lets the last
// step pair each box with its device or group.
Data BuildMap(const MapInput& in) {
  graph::GraphInput g;
  struct Shown {
    const DeviceRow* device;
    State state;
  };
  std::vector<Shown> shown;
  std::vector<std::pair<const GroupRow*, State>> clusters;
  std::map<int32_t, int> node_of;  // Device_ID -> node
  std::set<int32_t> linked;
  // Both ends of a link count as linked, even when the other end is not on the map; such devices
  // are left out of the row arrangement.
  for (const auto& [parent, child] : in.links) {
    linked.insert(parent);
    linked.insert(child);
  }
  for (const GroupRow& group : in.groups) {
    // A group without devices gets no cluster and therefore no frame.
    if (group.devices.empty()) continue;
    const State gs = group.id == 0 ? State::kUnknown : GroupState(group.icon);
    const int cluster = static_cast<int>(g.clusters.size());
    // The title includes the state word because the frame must be wide enough for both.
    const std::string title = (group.label.empty() ? "(no label)" : group.label) + " · " +
                              TextOf(gs, Level::kDevice).word;
    g.clusters.push_back({static_cast<double>(TextWidth(title)) + 8, kClusterTitleHeight});
    clusters.emplace_back(&group, gs);
    std::vector<int> free_nodes;
    for (const DeviceRow& d : group.devices) {
      const State s = DeviceState(d.icon, d.status);
      // The box fits the longer of the name and the state word, and never gets narrower than
      // kMinBoxWidth.
      const double text =
          std::max(TextWidth(d.display()), TextWidth(TextOf(s, Level::kDevice).word));
      const int node = static_cast<int>(g.nodes.size());
      g.nodes.push_back({cluster, std::max(kMinBoxWidth, text + kBoxPadding), kBoxHeight});
      node_of[d.id] = node;
      shown.push_back({&d, s});
      if (!linked.contains(d.id)) free_nodes.push_back(node);
    }
    ArrangeInRows(free_nodes, &g.edges);
  }
  std::vector<std::pair<int, int>> drawn_links;
  for (const auto& [parent, child] : in.links) {
    const auto p = node_of.find(parent), c = node_of.find(child);
    // Skips a link with an end that is not on the map, and one from a device to itself. This needs
    // the full node_of, so links are handled after all groups.
    if (p == node_of.end() || c == node_of.end() || p->second == c->second) continue;
    g.edges.push_back({p->second, c->second, false});
    drawn_links.emplace_back(p->second, c->second);
  }

  Data out;
  out.Set("as_of", view::FormatDate(in.now));
  out.Set("has_devices", !shown.empty());
  out.Set("has_links", !drawn_links.empty());
  // With no devices the layout is not run, and the template has "has_devices" to go by.
  if (shown.empty()) return out;
  const graph::GraphLayout layout = graph::LayOut(g);
  out.Set("width", Num(layout.width + 2 * kMargin));
  out.Set("height", Num(layout.height + 2 * kMargin));

  Data frames = Data::List();
  for (size_t i = 0; i < clusters.size() && i < layout.clusters.size(); ++i) {
    const graph::Box& b = layout.clusters[i];
    const auto& [group, state] = clusters[i];
    Data f;
    f.Set("x", Num(b.x + kMargin));
    f.Set("y", Num(b.y + kMargin));
    f.Set("w", Num(b.width));
    f.Set("h", Num(b.height));
    f.Set("label_x", Num(b.x + kMargin + 8));
    f.Set("label_y", Num(b.y + kMargin + 16));
    f.Set("label", group->label.empty() ? std::string("(no label)") : group->label);
    f.Set("word", TextOf(state, Level::kDevice).word);
    frames.Push(std::move(f));
  }
  out.Set("frames", std::move(frames));

  Data edges = Data::List();
  for (const graph::GraphLayout::EdgePath& e : layout.edges) {
    Data ed;
    ed.Set("d", SplinePath(e.points));
    // The arrow starts at the spline's last point, so an edge without points gets none.
    if (e.has_arrow && !e.points.empty()) ed.Set("arrow", ArrowHead(e.points.back(), e.arrow_tip));
    edges.Push(std::move(ed));
  }
  out.Set("edges", std::move(edges));

  Data boxes = Data::List();
  for (size_t i = 0; i < shown.size() && i < layout.nodes.size(); ++i) {
    const graph::Box& b = layout.nodes[i];
    const StateText t = TextOf(shown[i].state, Level::kDevice);
    Data n;
    n.SetNumber("id", shown[i].device->id);
    n.Set("name", shown[i].device->display());
    n.Set("word", t.word);
    n.Set("ncls", std::string("n-") + (t.css_class + 3));  // "st-down" -> "n-down"
    n.Set("x", Num(b.x + kMargin));
    n.Set("y", Num(b.y + kMargin));
    n.Set("w", Num(b.width));
    n.Set("h", Num(b.height));
    n.Set("cx", Num(b.x + kMargin + b.width / 2));
    n.Set("name_y", Num(b.y + kMargin + 16));
    n.Set("word_y", Num(b.y + kMargin + 31));
    boxes.Push(std::move(n));
  }
  out.Set("boxes", std::move(boxes));
  return out;
}

http::Response MapPage(PageContext& ctx) {
  // Produces the finished markup, not just the data, so a cached result skips the query, the
  // layout and the template.
  auto build = [&ctx] {
    MapInput in;
    {
      // The block ends the lease before the layout and rendering, so the connection is not held
      // during that work.
      store::Database::Lease lease = ctx.db.Acquire();
      in.groups = ReadStatusTree(lease.conn(), StatusDetail::kSummary);
      // The dependency edges: from each parent to the device behind it (none without
      // parents); the status tree has read each device's parents.
      for (const GroupRow& g : in.groups) {
        for (const DeviceRow& d : g.devices) {
          for (int32_t parent : d.parents) in.links.emplace_back(parent, d.id);
        }
      }
    }
    in.now = ctx.clock.LocalNow();
    return RenderContent(ctx, "pages/map_page/map_page", BuildMap(in));
  };
  PageView v;
  v.title = "Map";
  v.nav = Nav::kMap;
  // The drawing has no form and is the same for every viewer: one layout serves them all.
  v.content = ctx.map_cache != nullptr ? ctx.map_cache->Get(build) : build();
  return RenderPage(ctx, std::move(v));
}

}  // namespace web::pages
