// Layered graph layout by Graphviz's library (the dot layout), for drawings the pages make
// themselves: the caller gives boxes of a size, the clusters they belong to and the edges
// between them, and gets back where each box, cluster and edge goes. Nothing of the
// caller's text reaches Graphviz (its nodes are named by index), and the drawing is the
// caller's own, so the page decides every attribute of its SVG.
//
// Coordinates are in points (1/72 inch), with the origin at the top left and y growing
// downwards, as in SVG.
//
// Failure: std::runtime_error when Graphviz cannot lay the graph out.
//
// Thread safety: LayOut may be called from any thread; Graphviz keeps global state, so
// calls run one at a time.
#ifndef WEB_GRAPH_GRAPH_LAYOUT_H_
#define WEB_GRAPH_GRAPH_LAYOUT_H_

#include <string>
#include <utility>
#include <vector>

namespace web::graph {

struct Box {
  double x = 0, y = 0, width = 0, height = 0;  // top left corner and size
};

struct GraphInput {
  // Clusters drawn as a frame around their nodes, with room at the top for a title of
  // `label_width` by `label_height`.
  struct Cluster {
    double label_width = 0, label_height = 0;
  };
  struct Node {
    int cluster = -1;  // an index of `clusters`, or -1
    double width = 0, height = 0;
  };
  struct Edge {
    int from = 0, to = 0;  // indexes of `nodes`
    // Only places `to` a rank after `from` (to arrange boxes in rows); not drawn, not in
    // the layout's edges.
    bool invisible = false;
  };
  std::vector<Cluster> clusters;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  bool left_to_right = false;  // ranks from left to right instead of top to bottom
};

struct GraphLayout {
  double width = 0, height = 0;  // of the whole drawing
  std::vector<Box> clusters;     // as given
  std::vector<Box> nodes;        // as given
  // Per visible edge, in the order given: a cubic Bézier spline, its start point then three points
  // per segment; and the tip of its arrow head (the spline ends short of it).
  struct EdgePath {
    std::vector<std::pair<double, double>> points;
    bool has_arrow = false;
    std::pair<double, double> arrow_tip;
  };
  std::vector<EdgePath> edges;
};

GraphLayout LayOut(const GraphInput& input);

}  // namespace web::graph

#endif  // WEB_GRAPH_GRAPH_LAYOUT_H_
