// The network map ("/map"): every group as a frame holding its devices, each device a box
// with its display name, its state word and colour, linked to its page; dependency edges
// from a device to those that depend on it when such links are given. Laid out by
// Graphviz's dot layout (web/graph) and drawn as SVG by the page's template. The drawing is
// built at most once every 30 seconds, whoever asks.
#ifndef WEB_PAGES_MAP_PAGE_MAP_PAGE_H_
#define WEB_PAGES_MAP_PAGE_MAP_PAGE_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/base/variant.h"
#include "web/pages/page.h"
#include "web/pages/status_queries.h"
#include "web/view/data.h"

namespace web::pages {

inline constexpr int64_t kMapRebuildMs = 30'000;

struct MapInput {
  std::vector<GroupRow> groups;
  // (parent, child) Device_IDs: an edge from each parent to the device behind it. Links to
  // a device that is not on the map are left out.
  std::vector<std::pair<int32_t, int32_t>> links;
  platform::DateTime now;
};

// The map's template data: the drawing's size, the frames, the edges and the boxes.
// Raises std::runtime_error when the layout fails.
view::Data BuildMap(const MapInput& in);

http::Response MapPage(PageContext& ctx);

}  // namespace web::pages

#endif  // WEB_PAGES_MAP_PAGE_MAP_PAGE_H_
