/*
 * Runs LayOut on two small hand-made graphs through the real Graphviz library and checks relations
 * between the returned boxes and edge paths, not fixed coordinates, so a different but valid
 * arrangement still passes.
 */
#include "web/graph/graph_layout.h"

#include <gtest/gtest.h>

namespace web::graph {
namespace {

bool Inside(const Box& inner, const Box& outer) {
  // Half a point of slack on each side, because LayOut reads positions back from rounded decimal
  // text.
  return inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5 &&
         inner.x + inner.width <= outer.x + outer.width + 0.5 &&
         inner.y + inner.height <= outer.y + outer.height + 0.5;
}

TEST(GraphLayoutTest, ATreeOfThreeLevelsIsLaidOutInRanksWithItsEdges) {
  // 0 -> 1, 2; 1 -> 3, 4: the root, its two children, two grandchildren. Nodes 0-2 in
  // cluster 0, 3-4 in cluster 1.
  GraphInput in;
  in.clusters = {{60, 16}, {60, 16}};
  for (int i = 0; i < 5; ++i) in.nodes.push_back({i < 3 ? 0 : 1, 80, 36});
  in.edges = {{0, 1}, {0, 2}, {1, 3}, {1, 4}};
  const GraphLayout out = LayOut(in);
  // Sizes are asserted, not expected, since the indexing below would run past a shorter vector.
  ASSERT_EQ(out.nodes.size(), 5u);
  ASSERT_EQ(out.edges.size(), 4u);
  ASSERT_EQ(out.clusters.size(), 2u);
  EXPECT_GT(out.width, 0);
  EXPECT_GT(out.height, 0);
  // Ranks go down the drawing.
  EXPECT_LT(out.nodes[0].y, out.nodes[1].y);
  EXPECT_NEAR(out.nodes[1].y, out.nodes[2].y, 0.5);
  EXPECT_LT(out.nodes[1].y, out.nodes[3].y);
  for (size_t i = 0; i < 5; ++i) {
    // Exact equality holds because LayOut copies the caller's size instead of reading Graphviz's.
    EXPECT_DOUBLE_EQ(out.nodes[i].width, 80);
    EXPECT_TRUE(Inside(out.nodes[i], out.clusters[i < 3 ? 0 : 1])) << i;
    EXPECT_TRUE(Inside(out.nodes[i], {0, 0, out.width, out.height})) << i;
  }
  // Each edge leaves its parent's bottom and ends with an arrow at its child's top.
  for (size_t e = 0; e < in.edges.size(); ++e) {
    const GraphLayout::EdgePath& p = out.edges[e];
    ASSERT_GE(p.points.size(), 4u) << e;
    // A start point plus three per cubic segment: two segments give 7 points, and (7 - 1) % 3 is
    // 0.
    EXPECT_EQ((p.points.size() - 1) % 3, 0u) << e;
    const Box& from = out.nodes[static_cast<size_t>(in.edges[e].from)];
    const Box& to = out.nodes[static_cast<size_t>(in.edges[e].to)];
    EXPECT_NEAR(p.points.front().second, from.y + from.height, 2) << e;
    ASSERT_TRUE(p.has_arrow) << e;
    EXPECT_NEAR(p.arrow_tip.second, to.y, 2) << e;
  }
}

TEST(GraphLayoutTest, InvisibleEdgesPlaceWithoutBeingDrawnAndBadEdgesAreRefused) {
  GraphInput in;
  for (int i = 0; i < 4; ++i) in.nodes.push_back({-1, 50, 30});
  // Puts 0 and 1 in a row above 2 and 3.
  in.edges = {{0, 2, true}, {1, 3, true}};
  const GraphLayout out = LayOut(in);
  EXPECT_TRUE(out.edges.empty());
  EXPECT_LT(out.nodes[0].y, out.nodes[2].y);
  EXPECT_LT(out.nodes[1].y, out.nodes[3].y);

  // Only indexes 0 to 3 exist, so LayOut throws while adding edges, before any layout runs.
  in.edges = {{0, 7}};
  EXPECT_THROW(LayOut(in), std::invalid_argument);
}

}  // namespace
}  // namespace web::graph
