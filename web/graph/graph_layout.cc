#include "web/graph/graph_layout.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace web::graph {
namespace {

constexpr double kPointsPerInch = 72;

std::mutex& GraphvizMutex() {
  static std::mutex m;
  return m;
}

// The one Graphviz context of the process, made on first use and kept (making one loads the
// plugins, which takes longer than a small layout).
GVC_t* Context() {
  static GVC_t* gvc = gvContext();
  return gvc;
}

struct GraphCloser {
  void operator()(Agraph_t* g) const { agclose(g); }
};
using GraphPtr = std::unique_ptr<Agraph_t, GraphCloser>;

// Graphviz's attribute functions take char*, though they do not change the texts.
char* Text(const char* s) { return const_cast<char*>(s); }

void Set(void* object, const char* name, const std::string& value) {
  agsafeset(object, Text(name), Text(value.c_str()), Text(""));
}

std::string Get(void* object, const char* name) {
  const char* v = agget(object, Text(name));
  return v != nullptr ? v : "";
}

std::string Inches(double points) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", points / kPointsPerInch);
  return buf;
}

// "llx,lly,urx,ury" of a bb attribute, in Graphviz's coordinates (y up).
bool ReadBox(const std::string& text, double* llx, double* lly, double* urx, double* ury) {
  return std::sscanf(text.c_str(), "%lf,%lf,%lf,%lf", llx, lly, urx, ury) == 4;
}

}  // namespace

GraphLayout LayOut(const GraphInput& input) {
  std::lock_guard<std::mutex> lock(GraphvizMutex());
  GVC_t* gvc = Context();
  if (gvc == nullptr) throw std::runtime_error("Graphviz: no context");
  GraphPtr g(agopen(Text("map"), Agdirected, nullptr));
  if (!g) throw std::runtime_error("Graphviz: cannot make a graph");
  Set(g.get(), "rankdir", input.left_to_right ? "LR" : "TB");
  Set(g.get(), "nodesep", "0.25");
  Set(g.get(), "ranksep", "0.5");
  Set(g.get(), "outputorder", "edgesfirst");

  std::vector<Agraph_t*> clusters;
  for (size_t i = 0; i < input.clusters.size(); ++i) {
    const std::string name = "cluster_" + std::to_string(i);
    Agraph_t* c = agsubg(g.get(), Text(name.c_str()), 1);
    // A stand-in label as wide as the caller's title keeps room for it at the top of the
    // frame: Graphviz measures it ("n" is about 7 points wide at 14 points), the caller
    // draws the title.
    const GraphInput::Cluster& in = input.clusters[i];
    const size_t letters = static_cast<size_t>(std::max(1.0, in.label_width / 7 + 1));
    Set(c, "label", std::string(letters, 'n'));
    Set(c, "fontsize", std::to_string(std::max(8, static_cast<int>(in.label_height))));
    Set(c, "labeljust", "l");
    Set(c, "margin", "10");
    clusters.push_back(c);
  }
  std::vector<Agnode_t*> nodes;
  for (size_t i = 0; i < input.nodes.size(); ++i) {
    const GraphInput::Node& in = input.nodes[i];
    const std::string name = "n" + std::to_string(i);
    Agraph_t* parent = in.cluster >= 0 && static_cast<size_t>(in.cluster) < clusters.size()
                           ? clusters[static_cast<size_t>(in.cluster)]
                           : g.get();
    Agnode_t* n = agnode(parent, Text(name.c_str()), 1);
    Set(n, "shape", "box");
    Set(n, "fixedsize", "true");
    Set(n, "label", "");
    Set(n, "width", Inches(in.width));
    Set(n, "height", Inches(in.height));
    nodes.push_back(n);
  }
  for (const GraphInput::Edge& e : input.edges) {
    if (e.from < 0 || e.to < 0 || static_cast<size_t>(e.from) >= nodes.size() ||
        static_cast<size_t>(e.to) >= nodes.size()) {
      throw std::invalid_argument("graph edge names a node that does not exist");
    }
    Agedge_t* edge = agedge(g.get(), nodes[static_cast<size_t>(e.from)],
                            nodes[static_cast<size_t>(e.to)], nullptr, 1);
    if (e.invisible) Set(edge, "style", "invis");
  }

  if (gvLayout(gvc, g.get(), "dot") != 0) throw std::runtime_error("Graphviz: dot layout failed");
  // Rendering to dot attaches the layout to the graph as attributes (pos, bb), which are
  // read below; the text itself is not needed.
  char* text = nullptr;
  unsigned int length = 0;
  const int rendered = gvRenderData(gvc, g.get(), "dot", &text, &length);
  if (text != nullptr) gvFreeRenderData(text);
  if (rendered != 0) {
    gvFreeLayout(gvc, g.get());
    throw std::runtime_error("Graphviz: cannot attach the layout");
  }

  GraphLayout out;
  double llx = 0, lly = 0, urx = 0, ury = 0;
  ReadBox(Get(g.get(), "bb"), &llx, &lly, &urx, &ury);
  out.width = urx - llx;
  out.height = ury - lly;
  auto to_svg = [&](double x, double y) { return std::make_pair(x - llx, ury - y); };
  for (Agraph_t* c : clusters) {
    double a = 0, b = 0, cx = 0, d = 0;
    Box box;
    if (ReadBox(Get(c, "bb"), &a, &b, &cx, &d)) {
      const auto top_left = to_svg(a, d);
      box = {top_left.first, top_left.second, cx - a, d - b};
    }
    out.clusters.push_back(box);
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    double x = 0, y = 0;
    std::sscanf(Get(nodes[i], "pos").c_str(), "%lf,%lf", &x, &y);
    const auto centre = to_svg(x, y);
    const GraphInput::Node& in = input.nodes[i];
    out.nodes.push_back(
        {centre.first - in.width / 2, centre.second - in.height / 2, in.width, in.height});
  }
  for (const GraphInput::Edge& e : input.edges) {
    if (e.invisible) continue;
    GraphLayout::EdgePath path;
    Agedge_t* edge = agedge(g.get(), nodes[static_cast<size_t>(e.from)],
                            nodes[static_cast<size_t>(e.to)], nullptr, 0);
    // "e,x,y x0,y0 x1,y1 ...": the arrow's tip, then the spline (a first "s,x,y" is a tail
    // arrow, which these graphs do not have). Only the first spline of an edge is drawn.
    std::string pos = edge != nullptr ? Get(edge, "pos") : "";
    const size_t semicolon = pos.find(';');
    if (semicolon != std::string::npos) pos.resize(semicolon);
    size_t at = 0;
    while (at < pos.size()) {
      size_t space = pos.find(' ', at);
      if (space == std::string::npos) space = pos.size();
      const std::string item = pos.substr(at, space - at);
      at = space + 1;
      double x = 0, y = 0;
      if (item.rfind("e,", 0) == 0 && std::sscanf(item.c_str() + 2, "%lf,%lf", &x, &y) == 2) {
        path.has_arrow = true;
        path.arrow_tip = to_svg(x, y);
      } else if (item.rfind("s,", 0) != 0 && std::sscanf(item.c_str(), "%lf,%lf", &x, &y) == 2) {
        path.points.push_back(to_svg(x, y));
      }
    }
    out.edges.push_back(std::move(path));
  }
  gvFreeLayout(gvc, g.get());
  return out;
}

}  // namespace web::graph
