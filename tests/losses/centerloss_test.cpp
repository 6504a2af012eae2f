/*
 * Checks the centre-based polyline loss, from its building blocks up to a full backward pass. The
 * first tests feed small lines with hand-worked results to the midpoint, radius and dense-target
 * functions. The loss tests write known values into the maps from zero_maps, pair them with the
 * three real instances of two_items and read single components of the returned dictionary. A
 * line's midpoint selects the grid cell at which its offsets and sub-pixel are read, so the cells
 * passed to set_offsets must agree with the points in two_items.
 */
#include "quoril_tavrin/losses/centerloss.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/centermodel.hpp"
#include "support/expect_error.hpp"
#include "support/labelspaces.hpp"

namespace quoril_tavrin::losses {
namespace {

using core::Json;
using models::CenterMaps;
using models::ModelOutputs;
using models::TargetBatch;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;
using XY = std::pair<float, float>;

using quoril_tavrin::testing::roads;

// Interleaves the coordinates as x0, y0, x1, y1 and reshapes them to (1, P, 2). The leading axis
// of one counts instances, so several results can be joined with torch::cat, and indexing with [0]
// gives the bare (P, 2) line.
torch::Tensor line(const std::vector<XY>& pts) {
  std::vector<float> flat;
  for (const auto& [x, y] : pts) {
    flat.push_back(x);
    flat.push_back(y);
  }
  return torch::tensor(flat).view({1, static_cast<std::int64_t>(pts.size()), 2});
}

// Gives a (1, P) boolean row in which any non-zero entry is true, shaped to pair with the (1, P,
// 2) result of line().
torch::Tensor mask(const std::vector<int>& v) {
  std::vector<std::int64_t> wide(v.begin(), v.end());
  return torch::tensor(wide).to(torch::kBool).view({1, static_cast<std::int64_t>(v.size())});
}

// ---------------------------------------------------------------------------
// Midpoints, radius, dense targets

TEST(ArclengthMidpoints, HalfwayAlongTheValidPrefix) {
  // An empty scale means that lengths are measured in the units of the points themselves; a given
  // one multiplies x and y before measuring.
  struct Case {
    const char* name;
    std::vector<XY> points;
    std::vector<int> valid;
    std::optional<XY> scale;
    XY want;
  };
  // The path 3 + 4 has length 7, so the halfway mark 3.5 lies 0.5 into the second segment, at (3,
  // 0.5). With scale (8, 4) the segments 0.5 and 0.5 measure 4 and 2; half of 6 is 3, three
  // quarters along the first segment, which gives x = 0.375 in the unscaled units of the input.
  // Unscaled, the same path has its midpoint on the corner (0.5, 0).
  const Case cases[] = {
      {"three_four_path", {{0, 0}, {3, 0}, {3, 4}}, {1, 1, 1}, {}, {3, 0.5f}},
      {"invalid_repeat_slot", {{0, 0}, {3, 0}, {3, 4}, {3, 4}}, {1, 1, 1, 0}, {}, {3, 0.5f}},
      {"measured_in_scaled_units", {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}}, {1, 1, 1}, XY{8, 4},
       {0.375f, 0}},
      {"unscaled", {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}}, {1, 1, 1}, {}, {0.5f, 0}},
      {"two_vertices_give_the_mean", {{1, 2}, {3, 6}}, {1, 1}, {}, {2, 4}},
      {"vertex_exactly_at_half", {{0, 0}, {1, 0}, {1, 1}}, {1, 1, 1}, {}, {1, 0}},
      {"zero_length_gives_slot_0", {{2, 2}, {2, 2}, {2, 2}}, {1, 1, 1}, {}, {2, 2}},
      {"one_valid_vertex_gives_slot_0", {{5, 1}, {9, 9}}, {1, 0}, {}, {5, 1}},
      {"no_valid_vertex_gives_slot_0", {{5, 1}, {9, 9}}, {0, 0}, {}, {5, 1}},
      {"one_slot", {{7, 3}}, {1}, {}, {7, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An undefined tensor stands for "no scale", the same as leaving the argument out in the
    // batched call further down.
    const auto scale =
        c.scale ? torch::tensor({c.scale->first, c.scale->second}, torch::kFloat64) : torch::Tensor();
    const auto mid = arclength_midpoints(line(c.points).to(torch::kFloat64), mask(c.valid), scale);
    // The input is double precision here, yet the result must come back as float32.
    EXPECT_EQ(mid.scalar_type(), torch::kFloat32);
    ASSERT_EQ(mid.sizes().vec(), (Shape{1, 2}));
    EXPECT_NEAR(mid[0][0].item<float>(), c.want.first, 1e-6);
    EXPECT_NEAR(mid[0][1].item<float>(), c.want.second, 1e-6);
  }

  // Several lines at once, each with its own prefix.
  const auto both = arclength_midpoints(
      torch::cat({line({{0, 0}, {3, 0}, {3, 4}}), line({{0, 0}, {0, 2}, {9, 9}})}),
      torch::cat({mask({1, 1, 1}), mask({1, 1, 0})}));
  // The second line has just its first two vertices valid, so its midpoint is (0, 1); the vertex
  // (9, 9) behind the prefix must not pull it away.
  EXPECT_TRUE(torch::allclose(both, torch::tensor({3.0f, 0.5f, 0.0f, 1.0f}).view({2, 2})));

  // With zero lines the result still has its coordinate axis and dtype, so callers can index or
  // concatenate it without a special case.
  const auto none = arclength_midpoints(torch::zeros({0, 3, 2}, torch::kFloat64),
                                        torch::zeros({0, 3}, torch::kBool));
  EXPECT_EQ(none.sizes().vec(), (Shape{0, 2}));
  EXPECT_EQ(none.scalar_type(), torch::kFloat32);
  // Points without an instance axis are refused with the text Python gives for a failed three-way
  // unpacking.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { arclength_midpoints(torch::zeros({3, 2}), torch::zeros({3}, torch::kBool)); },
      "not enough values to unpack (expected 3, got 2)"));
}

TEST(GaussianRadius, CornerOverlapRule) {
  // The four pairs are a square box, a box with a zero first side, one with a zero second side and
  // a long thin box.
  const auto r = gaussian_radius(torch::tensor({10.0, 0.0, 10.0, 3.0}),
                                 torch::tensor({10.0, 10.0, 0.0, 40.0}));
  EXPECT_EQ(r.scalar_type(), torch::kFloat32);
  EXPECT_NEAR(r[0].item<float>(), 2.7332f, 1e-4);
  // A box without area must give exactly zero, not a NaN or a small remainder.
  EXPECT_EQ(r[1].item<float>(), 0.0f);
  EXPECT_EQ(r[2].item<float>(), 0.0f);
  // Swapping the two sides, 40 by 3 instead of 3 by 40, must give the identical radius.
  EXPECT_TRUE(torch::equal(gaussian_radius(torch::tensor({40.0}), torch::tensor({3.0})),
                           r.slice(0, 3)));
  // Broadcasts, and a looser overlap allows a larger radius.
  EXPECT_EQ(gaussian_radius(torch::full({2, 1}, 10.0), torch::full({3}, 10.0)).sizes().vec(),
            (Shape{2, 3}));
  EXPECT_GT(gaussian_radius(torch::tensor({10.0}), torch::tensor({10.0}), 0.5).item<float>(),
            2.7332f);
}

TEST(BuildDenseTargets, WorkedExampleOnANonSquareGrid) {
  // The fourth slot repeats the last vertex and is not valid.
  const auto t = build_dense_targets(line({{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0.5f, 0.5f}}),
                                     mask({1, 1, 1, 0}), torch::tensor({1}),
                                     torch::tensor({0}), 1, 1, 4, 8);
  // The midpoint is measured in cells: on 8 columns and 4 rows the segments are 4 and 2 cells
  // long, so the centre is (0.375, 0). Measured in normalised units it would be (0.5, 0), which is
  // why the grid is not square.
  EXPECT_TRUE(torch::allclose(t.center, torch::tensor({0.375f, 0.0f}).view({1, 2})));
  // ci is the column, 0.375 * 8 = 3, and cj the row, 0 * 4 = 0. Both fall exactly on a cell
  // corner, hence the zero sub-pixel below.
  EXPECT_EQ(t.ci.item<std::int64_t>(), 3);
  EXPECT_EQ(t.cj.item<std::int64_t>(), 0);
  EXPECT_EQ(t.ci.scalar_type(), torch::kInt64);
  EXPECT_TRUE(torch::allclose(t.subpixel, torch::zeros({1, 2})));
  // Each offset is vertex minus centre in normalised units, for example 0 - 0.375 for the first x.
  // The pad slot gets an offset too, equal to that of the vertex it repeats.
  EXPECT_TRUE(torch::allclose(
      t.offsets,
      torch::tensor({-0.375f, 0.0f, 0.125f, 0.0f, 0.125f, 0.5f, 0.125f, 0.5f}).view({1, 4, 2})));
  EXPECT_EQ(t.radius.item<std::int64_t>(), 1);
  EXPECT_EQ(t.radius.scalar_type(), torch::kInt64);

  // Heat falls off as exp(-d * d / (2 * sigma * sigma)). Radius 1 goes with sigma 0.5, so a direct
  // neighbour (d * d = 1) holds exp(-2) and a diagonal one (d * d = 2) holds exp(-4). The centre
  // is in row 0, so the upper row of the splat is cut off.
  auto want = torch::zeros({1, 1, 4, 8});
  want[0][0][0][3] = 1.0f;
  want[0][0][0][2] = want[0][0][0][4] = want[0][0][1][3] = std::exp(-2.0f);
  want[0][0][1][2] = want[0][0][1][4] = std::exp(-4.0f);
  EXPECT_TRUE(torch::allclose(t.heatmap, want, 0.0, 1e-6)) << t.heatmap;
  // The peak is compared exactly, because the focal loss recognises a positive cell by a target
  // value of practically one.
  EXPECT_EQ(t.heatmap[0][0][0][3].item<float>(), 1.0f);
}

TEST(BuildDenseTargets, CentreCellsAtAndBeyondTheFrame) {
  // x = 1.0 lies on the right edge: last column, sub-pixel 1; left of the frame: column 0,
  // sub-pixel 0. A vertical and a horizontal line have a degenerate box: minimum radius.
  const auto t = build_dense_targets(
      torch::cat({line({{1.0f, 0.25f}, {1.0f, 0.5f}}), line({{-0.5f, 0.375f}, {-0.125f, 0.375f}})}),
      torch::ones({2, 2}, torch::kBool), torch::tensor({1, 1}), torch::tensor({0, 0}), 1, 1, 4, 8,
      {.min_radius = 2});
  // The first midpoint (1.0, 0.375) falls at column 8 of 8 and is held at 7; the second, x =
  // -0.3125, falls at -2.5 and is held at 0. Both rows are 0.375 * 4 = 1.5, so row 1.
  EXPECT_TRUE(torch::equal(t.ci, torch::tensor({7, 0}, torch::kInt64)));
  EXPECT_TRUE(torch::equal(t.cj, torch::tensor({1, 1}, torch::kInt64)));
  // The sub-pixel is the scaled centre minus its cell, held within 0 to 1: 8 - 7 = 1 for the right
  // edge, -2.5 - 0 raised to 0 for the left, and 1.5 - 1 = 0.5 for the rows.
  EXPECT_TRUE(torch::allclose(t.subpixel, torch::tensor({1.0f, 0.5f, 0.0f, 0.5f}).view({2, 2})));
  EXPECT_TRUE(torch::equal(t.radius, torch::tensor({2, 2}, torch::kInt64)));

  // A flat line has no box area, so min_radius 0 leaves radius 0 and the splat shrinks to one
  // cell. The midpoint (0.35, 0.5) on an 8 x 8 grid is (2.8, 4), so that cell is row 4, column 2.
  const auto single = build_dense_targets(line({{0.1f, 0.5f}, {0.6f, 0.5f}}), mask({1, 1}),
                                          torch::tensor({1}), torch::tensor({0}), 1, 1, 8, 8,
                                          {.min_radius = 0});
  EXPECT_EQ(single.radius.item<std::int64_t>(), 0);
  EXPECT_EQ(single.heatmap.sum().item<float>(), 1.0f);
  EXPECT_EQ(single.heatmap[0][0][4][2].item<float>(), 1.0f);
}

TEST(BuildDenseTargets, SplatsMeetOnlyWithinOneItemAndClass) {
  // Diagonals spanning 13.12 cells get radius 3; A and B have neighbouring centres in
  // item 0, class 1 (cells (8, 8) and (8, 9)); C repeats B in item 1, D repeats B as class 2.
  const auto a = line({{0.1f, 0.1f}, {0.92f, 0.92f}});
  const auto b = line({{0.16f, 0.1f}, {0.98f, 0.92f}});
  const auto both = build_dense_targets(torch::cat({a, b, b, b}), torch::ones({4, 2}, torch::kBool),
                                        torch::tensor({1, 1, 1, 2}), torch::tensor({0, 0, 1, 0}),
                                        2, 2, 16, 16);
  // Both diagonals span 0.82 * 16 = 13.12 cells per side. Scaling the 2.7332 of a 10 by 10 box
  // gives about 3.59, which is cut down to 3.
  EXPECT_TRUE(torch::equal(both.radius, torch::full({4}, 3, torch::kInt64)));
  EXPECT_TRUE(torch::equal(both.ci, torch::tensor({8, 9, 9, 9}, torch::kInt64))) << both.ci;
  EXPECT_TRUE(torch::equal(both.cj, torch::full({4}, 8, torch::kInt64))) << both.cj;
  // Builds the map of one line by itself, as a reference for the channels of the combined call.
  const auto alone = [](const torch::Tensor& pts) {
    return build_dense_targets(pts, torch::ones({1, 2}, torch::kBool), torch::tensor({1}),
                               torch::tensor({0}), 1, 1, 16, 16)
        .heatmap[0][0];
  };
  const auto map_a = alone(a);
  const auto map_b = alone(b);
  // Overlapping splats combine by the larger value per cell. Adding them would push cells above
  // one and blur which cells are positives.
  EXPECT_TRUE(torch::equal(both.heatmap[0][0], torch::maximum(map_a, map_b)));
  EXPECT_EQ(both.heatmap[0][0][8][8].item<float>(), 1.0f);
  EXPECT_EQ(both.heatmap[0][0][8][9].item<float>(), 1.0f);
  EXPECT_TRUE(torch::equal(both.heatmap[1][0], map_b));
  EXPECT_TRUE(torch::equal(both.heatmap[0][1], map_b));
  // No instance of item 1 has label 2, so that channel must stay untouched.
  EXPECT_TRUE(torch::equal(both.heatmap[1][1], torch::zeros({16, 16})));
}

TEST(BuildDenseTargets, NoInstances) {
  const auto t = build_dense_targets(torch::zeros({0, 3, 2}), torch::zeros({0, 3}, torch::kBool),
                                     torch::zeros({0}, torch::kInt64),
                                     torch::zeros({0}, torch::kInt64), 2, 3, 4, 5);
  // The last four arguments appear here as the heatmap's axes: batch items, classes, rows,
  // columns.
  EXPECT_TRUE(torch::equal(t.heatmap, torch::zeros({2, 3, 4, 5})));
  EXPECT_EQ(t.center.sizes().vec(), (Shape{0, 2}));
  EXPECT_EQ(t.subpixel.sizes().vec(), (Shape{0, 2}));
  EXPECT_EQ(t.ci.sizes().vec(), (Shape{0}));
  EXPECT_EQ(t.cj.sizes().vec(), (Shape{0}));
  EXPECT_EQ(t.offsets.sizes().vec(), (Shape{0, 3, 2}));
  EXPECT_EQ(t.radius.sizes().vec(), (Shape{0}));
  EXPECT_EQ(t.radius.scalar_type(), torch::kInt64);
}

// ---------------------------------------------------------------------------
// Focal loss

TEST(CenternetFocalLoss, PenaltyReducedTerms) {
  // At logit 0 the probability is 0.5, so a cell contributes 0.5 * 0.5 * ln 2, a quarter of ln 2.
  const float ln2 = std::log(2.0f);
  // A saturated probability is held 0.0001 away from 0 and 1, so the worst term is about 9.21 *
  // 0.9998 instead of infinity. The bound is symmetric, so a missed positive and a confident
  // negative cost the same.
  const float clamp_term = -std::log(1.0f - 0.9999f) * 0.9999f * 0.9999f;
  auto one_hot = torch::zeros({1, 1, 2, 2});
  one_hot[0][0][0][1] = 1.0f;
  struct Case {
    const char* name;
    torch::Tensor logits, gt;
    std::optional<double> num_pos;
    float want;
    float tol;
  };
  // The first three cases sum four quarters of ln 2: divided by one positive, by the given count
  // of 4, and by nothing when there is no positive. A target of 0.9999995 is taken as a positive,
  // while at 0.99999 the factor (1 - gt) raised to beta shrinks the negative term below the
  // tolerance.
  const Case cases[] = {
      {"one_positive_of_four", torch::zeros({1, 1, 2, 2}), one_hot, {}, ln2, 1e-6f},
      {"normalised_by_num_pos", torch::zeros({1, 1, 2, 2}), one_hot, 4.0, ln2 / 4, 1e-6f},
      {"no_positive_sums_the_negatives", torch::zeros({1, 1, 2, 2}), torch::zeros({1, 1, 2, 2}),
       {}, ln2, 1e-6f},
      {"just_below_one_is_positive", torch::zeros({1}), torch::full({1}, 0.9999995f), {},
       0.25f * ln2, 1e-6f},
      {"further_below_is_a_reduced_negative", torch::zeros({1}), torch::full({1}, 0.99999f), {},
       0.0f, 1e-15f},
      {"confident_negative_stays_finite", torch::full({1}, 100.0f), torch::zeros({1}), {},
       clamp_term, 1e-3f},
      {"missed_positive_stays_finite", torch::full({1}, -100.0f), torch::ones({1}), {},
       clamp_term, 1e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty num_pos leaves the divisor to be counted from the target map.
    const auto loss = centernet_focal_loss(c.logits, c.gt, {.num_pos = c.num_pos});
    EXPECT_EQ(loss.dim(), 0);
    EXPECT_EQ(loss.scalar_type(), torch::kFloat32);
    EXPECT_NEAR(loss.item<float>(), c.want, c.tol);
  }
  EXPECT_NEAR(clamp_term, 9.208f, 2e-3f);
  // alpha and beta reach the terms: with alpha 0 the positive term is -ln(p) alone.
  EXPECT_NEAR(centernet_focal_loss(torch::zeros({1}), torch::ones({1}), {.alpha = 0.0}).item<float>(),
              ln2, 1e-6f);
}

// ---------------------------------------------------------------------------
// The loss object

TEST(CenterNetPolylineLoss, WeightsFromTheLossSection) {
  // Returns the weights as a list of pairs, so the comparisons below also fix their order.
  const auto weights = [](const Json& cfg) {
    std::vector<std::pair<std::string, double>> out;
    const CenterNetPolylineLoss loss(roads(), cfg);
    for (const auto& item : loss->weights) out.push_back(item);
    return out;
  };
  using W = std::vector<std::pair<std::string, double>>;
  const W defaults = {{"loss_center", 1.0}, {"loss_offsets", 1.0}, {"loss_subpixel", 0.1}};
  // A null section, an empty one and the configured defaults must lead to the same table.
  EXPECT_EQ(weights(nullptr), defaults);
  EXPECT_EQ(weights(Json::object()), defaults);
  EXPECT_EQ(weights(config::DEFAULTS["loss"]), defaults);
  EXPECT_EQ(weights({{"center", 2}, {"cls", 5}}), (W{{"loss_center", 2.0}, {"loss_offsets", 1.0},
                                                     {"loss_subpixel", 0.1}}));
  // Numeric text is converted, and the order stays that of the table although the section lists
  // subpixel first.
  EXPECT_EQ(weights({{"subpixel", "0.5"}, {"offsets", 3.5}}),
            (W{{"loss_center", 1.0}, {"loss_offsets", 3.5}, {"loss_subpixel", 0.5}}));
  // Text that is no number is a value error, whereas a section that is not an object is a type
  // error.
  EXPECT_THROW(weights({{"center", "heavy"}}), core::ValueError);
  EXPECT_THROW(weights(Json::array({1})), core::TypeError);

  const CenterNetPolylineLoss loss(roads(), Json(nullptr),
                                   CenterNetLossOptions{.focal_alpha = 1.0, .focal_beta = 3.0,
                                                        .min_overlap = 0.5, .min_radius = 2});
  EXPECT_EQ(loss->num_classes, 2);
  EXPECT_EQ(loss->p_max, 4);
  EXPECT_EQ(loss->focal_alpha, 1.0);
  EXPECT_EQ(loss->focal_beta, 3.0);
  EXPECT_EQ(loss->min_overlap, 0.5);
  EXPECT_EQ(loss->min_radius, 2);
  // The loss holds nothing to train or store, so it adds no entries to an optimiser or a saved
  // state.
  EXPECT_TRUE(loss->parameters().empty());
  EXPECT_TRUE(loss->buffers().empty());
}

// Dense maps of zeros (logits zero, so every cell is sigmoid 0.5) for K = 2 and P slots.
ModelOutputs zero_maps(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t p = 4) {
  ModelOutputs out;
  out.center_maps = CenterMaps{torch::zeros({b, 2, h, w}), torch::zeros({b, 2 * p, h, w}),
                               torch::zeros({b, 2, h, w})};
  return out;
}

// Writes one (x, y) offset per slot at a single cell. Slot p owns channels 2p and 2p + 1, and
// indexing yields views, so the assignments change the map in place.
void set_offsets(ModelOutputs& out, std::int64_t b, std::int64_t row, std::int64_t col,
                 const std::vector<XY>& offsets) {
  for (std::size_t p = 0; p < offsets.size(); ++p) {
    const auto c = static_cast<std::int64_t>(2 * p);
    out.center_maps->offsets[b][c][row][col] = offsets[p].first;
    out.center_maps->offsets[b][c + 1][row][col] = offsets[p].second;
  }
}

// Item 0 holds a road (0.1, 0.1), (0.5, 0.1), (0.5, 0.5) whose midpoint is its middle vertex
// (0.5, 0.1), cell (row 0, column 4) of an 8 x 8 grid; item 1 holds a lane (0.8, 0.6),
// (0.6, 0.8) with midpoint (0.7, 0.7), cell (5, 5), and a road without any valid slot at
// (0.3, 0.3), cell (2, 2).
TargetBatch two_items() {
  TargetBatch t;
  // Label 0 marks the unused second slot of item 0. No inst_mask is set, so a positive label is
  // what makes an instance real: three in this batch.
  t.labels = torch::tensor({{1, 0}, {2, 1}}, torch::kInt64);
  t.points = torch::zeros({2, 2, 4, 2});
  t.points[0][0] = line({{0.1f, 0.1f}, {0.5f, 0.1f}, {0.5f, 0.5f}, {0.5f, 0.5f}})[0];
  t.points[1][0] = line({{0.8f, 0.6f}, {0.6f, 0.8f}, {0.6f, 0.8f}, {0.6f, 0.8f}})[0];
  t.points[1][1] = line({{0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}, {0.3f, 0.3f}})[0];
  // Read in groups of four: the road with 3 valid slots, the empty slot, the lane with 2, and the
  // road with none. The five ones are the divisor of the offset loss.
  t.valid = torch::tensor({1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0})
                .to(torch::kBool)
                .view({2, 2, 4});
  return t;
}

TEST(CenterNetPolylineLoss, OffsetsTakeTheBetterVertexOrderPerInstance) {
  CenterNetPolylineLoss loss(roads());
  const TargetBatch targets = two_items();
  // Vertex minus the centre (0.5, 0.1). In the reversed list the three valid vertices change order
  // and the pad slot repeats the new last one, rather than the four slots being flipped as a
  // whole.
  const std::vector<XY> road_fwd = {{-0.4f, 0}, {0, 0}, {0, 0.4f}, {0, 0.4f}};
  const std::vector<XY> road_rev = {{0, 0.4f}, {0, 0}, {-0.4f, 0}, {-0.4f, 0}};
  const std::vector<XY> lane_rev = {{-0.1f, 0.1f}, {0.1f, -0.1f}, {0.1f, -0.1f}, {0.1f, -0.1f}};
  struct Case {
    const char* name;
    std::vector<XY> road;
    float want;  // 5 valid slots in all; the slot-less road adds nothing
  };
  const Case cases[] = {
      {"forward_order_exact", road_fwd, 0.0f},
      {"reversed_order_exact", road_rev, 0.0f},
      {"forward_order_off_by_a_tenth", {{-0.3f, 0}, {0, 0}, {0, 0.4f}, {0, 0.4f}}, 0.1f / 5},
      {"pad_slot_is_not_supervised", {{-0.4f, 0}, {0, 0}, {0, 0.4f}, {3, 3}}, 0.0f},
  };
  // A tenth of error in one coordinate costs 0.1 / 5: absolute differences are summed and divided
  // by the valid slots of the whole batch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelOutputs out = zero_maps(2, 8, 8);
    set_offsets(out, 0, 0, 4, c.road);
    // The lane is predicted in reversed order in every case, so a forward road only scores zero if
    // the order is chosen per instance and not per batch.
    set_offsets(out, 1, 5, 5, lane_rev);
    set_offsets(out, 1, 2, 2, {{5, 5}, {5, 5}, {5, 5}, {5, 5}});  // the slot-less road's cell
    const auto losses = loss(out, targets);
    EXPECT_NEAR(losses["loss_offsets"].item<float>(), c.want, 1e-6);
  }
}

TEST(CenterNetPolylineLoss, ComponentsKeysAndWeightedTotal) {
  CenterNetPolylineLoss loss(roads());
  ModelOutputs out = zero_maps(2, 8, 8);
  out.center_maps->center_logits.normal_();
  out.center_maps->offsets.normal_();
  out.center_maps->subpixel.uniform_();
  const TargetBatch targets = two_items();
  const auto losses = loss(out, targets);
  // The order of the keys is part of the check; the total comes last.
  EXPECT_EQ(losses.keys(), (std::vector<std::string>{"loss_center", "loss_offsets",
                                                     "loss_subpixel", "loss_total"}));
  for (const auto& item : losses) {
    EXPECT_EQ(item.value().dim(), 0) << item.key();
    EXPECT_EQ(item.value().scalar_type(), torch::kFloat32) << item.key();
  }
  // The focal term is normalised by the three real instances.
  const auto dense = build_dense_targets(
      torch::stack({targets.points[0][0], targets.points[1][0], targets.points[1][1]}),
      torch::stack({targets.valid[0][0], targets.valid[1][0], targets.valid[1][1]}),
      torch::tensor({1, 2, 1}), torch::tensor({0, 1, 1}), 2, 2, 8, 8);
  EXPECT_NEAR(losses["loss_center"].item<float>(),
              centernet_focal_loss(out.center_maps->center_logits, dense.heatmap, {.num_pos = 3.0})
                  .item<float>(),
              1e-6);
  const auto& w = loss->weights;
  EXPECT_NEAR(losses["loss_total"].item<float>(),
              (w.at("loss_center") * losses["loss_center"] +
               w.at("loss_offsets") * losses["loss_offsets"] +
               w.at("loss_subpixel") * losses["loss_subpixel"]).item<float>(),
              1e-6);
  loss->weights.set("loss_offsets", 0.0);  // read anew at every call
  const auto reweighted = loss(out, targets);
  // The first total is unaffected by the change; the second must equal the centre term at weight 1
  // plus the sub-pixel term at its default 0.1.
  EXPECT_NEAR(reweighted["loss_total"].item<float>(),
              (losses["loss_center"] + 0.1 * losses["loss_subpixel"]).item<float>(), 1e-6);
}

TEST(CenterNetPolylineLoss, InstancesSharingACentreCellCountTwice) {
  // The padding slot of item 0 becomes a copy of its road, with the same line and the same centre
  // cell.
  TargetBatch targets = two_items();
  targets.labels[0][1] = 1;
  targets.points[0][1] = targets.points[0][0];
  targets.valid[0][1] = targets.valid[0][0];
  ModelOutputs out = zero_maps(2, 8, 8);
  out.center_maps->center_logits.normal_();
  const auto losses = CenterNetPolylineLoss(roads())(out, two_items());
  const auto doubled = CenterNetPolylineLoss(roads())(out, targets);
  // Same heatmap (the splats coincide), four instances instead of three.
  EXPECT_NEAR(doubled["loss_center"].item<float>(), losses["loss_center"].item<float>() * 3 / 4,
              1e-6);
}

TEST(CenterNetPolylineLoss, SubpixelIsReadAtTheCentreCell) {
  // A lane centred at (0.3125, 0.4375) of a 4 x 4 grid: cell (1, 1), sub-pixel (0.25, 0.75).
  TargetBatch targets;
  targets.labels = torch::tensor({{2}}, torch::kInt64);
  targets.points = line({{0.1875f, 0.4375f}, {0.4375f, 0.4375f}, {0.4375f, 0.4375f},
                         {0.4375f, 0.4375f}}).view({1, 1, 4, 2});
  targets.valid = mask({1, 1, 0, 0}).view({1, 1, 4});
  ModelOutputs out = zero_maps(1, 4, 4);
  // Every cell but the centre holds 9, so reading a neighbouring cell, or swapping row and column
  // handling into another cell, shows up as a large loss.
  out.center_maps->subpixel.fill_(9.0f);
  out.center_maps->subpixel[0][0][1][1] = 0.5f;
  out.center_maps->subpixel[0][1][1][1] = 0.5f;
  const auto losses = CenterNetPolylineLoss(roads())(out, targets);
  // |0.5 - 0.25| + |0.5 - 0.75| = 0.5, summed over both coordinates and divided by one instance.
  EXPECT_NEAR(losses["loss_subpixel"].item<float>(), 0.5f, 1e-6);
}

TEST(CenterNetPolylineLoss, ABatchWithoutInstances) {
  CenterNetPolylineLoss loss(roads());
  ModelOutputs out = zero_maps(2, 4, 4);
  // A reference, so the leaf tensors assigned below are the ones the loss reads and whose
  // gradients are inspected after the backward pass.
  auto& maps = *out.center_maps;
  maps.center_logits = torch::randn({2, 2, 4, 4}, torch::requires_grad());
  maps.offsets = torch::randn({2, 8, 4, 4}, torch::requires_grad());
  maps.subpixel = torch::randn({2, 2, 4, 4}, torch::requires_grad());
  TargetBatch targets = two_items();
  // An explicit mask overrides the labels: nothing is real although the labels are positive.
  targets.inst_mask = torch::zeros({2, 2}, torch::kBool);
  targets.labels.fill_(7);  // not real: never tested

  const auto losses = loss(out, targets);
  EXPECT_NEAR(losses["loss_center"].item<float>(),
              centernet_focal_loss(maps.center_logits.detach(), torch::zeros({2, 2, 4, 4}))
                  .item<float>(),
              1e-6);
  EXPECT_EQ(losses["loss_offsets"].item<float>(), 0.0f);
  EXPECT_EQ(losses["loss_subpixel"].item<float>(), 0.0f);
  EXPECT_EQ(losses["loss_total"].item<float>(), losses["loss_center"].item<float>());
  // The offset and sub-pixel terms are zero but still part of the graph, so both maps must receive
  // defined gradients of zeros instead of none.
  losses["loss_total"].backward();
  ASSERT_TRUE(maps.offsets.grad().defined());
  EXPECT_TRUE(torch::equal(maps.offsets.grad(), torch::zeros({2, 8, 4, 4})));
  EXPECT_TRUE(torch::equal(maps.subpixel.grad(), torch::zeros({2, 2, 4, 4})));
}

TEST(CenterNetPolylineLoss, FewerTargetSlotsThanTheMapArePadded) {
  CenterNetPolylineLoss loss(roads());
  const TargetBatch targets = two_items();
  ModelOutputs narrow = zero_maps(2, 8, 8, 4);
  narrow.center_maps->offsets.normal_();
  ModelOutputs wide = zero_maps(2, 8, 8, 6);
  // The two extra slots hold strong noise. The targets have four slots, so slots 4 and 5 must
  // count as invalid and leave the result equal to that of the narrow map.
  wide.center_maps->offsets.normal_(0.0, 10.0);
  // The slice is a view of the first 8 channels, four slots of x and y, so the copy makes both
  // maps agree there.
  wide.center_maps->offsets.slice(1, 0, 8).copy_(narrow.center_maps->offsets);
  const auto a = loss(narrow, targets);
  const auto b = loss(wide, targets);
  for (const char* key : {"loss_center", "loss_offsets", "loss_subpixel"}) {
    EXPECT_NEAR(a[key].item<float>(), b[key].item<float>(), 1e-6) << key;
  }
}

TEST(CenterNetPolylineLoss, WhichLabelsAreChecked) {
  const std::string message = "targets['labels'] must be category ids in 1..K for real instances";
  struct Case {
    const char* name;
    std::vector<std::int64_t> labels;
    std::vector<int> inst_mask;  // empty: no inst_mask
    bool fails;
  };
  // K is 2. Without a mask, positive labels are real, so 3 fails while 0 and -1 are padding. With
  // a mask, the mask decides: a real 0 fails and a masked-out 9 is not looked at.
  const Case cases[] = {
      {"non_positive_labels_are_padding", {1, 0, -1}, {}, false},
      {"label_above_k", {1, 3, 0}, {}, true},
      {"masked_real_label_zero", {1, 0, 0}, {1, 1, 0}, true},
      {"masked_out_label_above_k", {1, 9, 0}, {1, 0, 0}, false},
  };
  CenterNetPolylineLoss loss(roads());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetBatch t;
    t.labels = torch::tensor(c.labels).view({1, 3});
    t.points = torch::rand({1, 3, 4, 2});
    t.valid = torch::ones({1, 3, 4}, torch::kBool);
    if (!c.inst_mask.empty()) t.inst_mask = mask(c.inst_mask);
    const auto call = [&] { loss(zero_maps(1, 8, 8), t); };
    if (c.fails) {
      EXPECT_TRUE(throws_with<core::ValueError>(call, message));
    } else {
      EXPECT_NO_THROW(call());
    }
  }
}

TEST(CenterNetPolylineLoss, MapAndTargetErrors) {
  CenterNetPolylineLoss loss(roads());
  const TargetBatch targets = two_items();
  struct Case {
    const char* name;
    Shape logits, offsets, subpixel;
    std::string message;
  };
  // The grid and batch size named in the messages come from the logits, so an offset or sub-pixel
  // map is measured against the logits and not the other way round.
  const Case cases[] = {
      {"wrong_class_count", {2, 3, 8, 8}, {2, 8, 8, 8}, {2, 2, 8, 8},
       "center_logits must be (B, 2, Hc, Wc), got (2, 3, 8, 8)"},
      {"logits_of_rank_3", {2, 8, 8}, {2, 8, 8, 8}, {2, 2, 8, 8},
       "center_logits must be (B, 2, Hc, Wc), got (2, 8, 8)"},
      {"odd_offset_channels", {2, 2, 8, 8}, {2, 9, 8, 8}, {2, 2, 8, 8},
       "offsets must be (B, 2 * P >= 8, 8, 8), got (2, 9, 8, 8)"},
      {"fewer_slots_than_the_labelspace", {2, 2, 8, 8}, {2, 6, 8, 8}, {2, 2, 8, 8},
       "offsets must be (B, 2 * P >= 8, 8, 8), got (2, 6, 8, 8)"},
      {"offsets_on_another_grid", {2, 2, 8, 8}, {2, 8, 4, 8}, {2, 2, 8, 8},
       "offsets must be (B, 2 * P >= 8, 8, 8), got (2, 8, 4, 8)"},
      {"offsets_of_another_batch", {2, 2, 8, 8}, {1, 8, 8, 8}, {2, 2, 8, 8},
       "offsets must be (B, 2 * P >= 8, 8, 8), got (1, 8, 8, 8)"},
      {"subpixel_on_another_grid", {2, 2, 8, 8}, {2, 8, 8, 8}, {2, 2, 8, 4},
       "subpixel must be (B, 2, 8, 8), got (2, 2, 8, 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelOutputs out;
    out.center_maps = CenterMaps{torch::zeros(c.logits), torch::zeros(c.offsets),
                                 torch::zeros(c.subpixel)};
    EXPECT_TRUE(throws_with<core::ValueError>([&] { loss(out, targets); }, c.message));
  }

  // A rank 1 offset map raises an index error rather than the shape message of the cases above.
  ModelOutputs flat = zero_maps(2, 8, 8);
  flat.center_maps->offsets = torch::zeros({8});
  EXPECT_THROW(loss(flat, targets), core::IndexError);
  // Missing maps are reported like a missing dictionary key, beginning with the logits; an
  // undefined tensor counts as missing as well.
  EXPECT_TRUE(throws_with<core::KeyError>([&] { loss(ModelOutputs{}, targets); },
                                          "'center_logits'"));
  ModelOutputs no_sub = zero_maps(2, 8, 8);
  no_sub.center_maps->subpixel = torch::Tensor();
  EXPECT_TRUE(throws_with<core::KeyError>([&] { loss(no_sub, targets); }, "'subpixel'"));
  TargetBatch no_valid = targets;
  no_valid.valid = torch::Tensor();
  EXPECT_TRUE(throws_with<core::KeyError>([&] { loss(zero_maps(2, 8, 8), no_valid); },
                                          "'valid'"));
}

TEST(CenterNetPolylineLoss, NonFiniteComponentsAreNamed) {
  CenterNetPolylineLoss loss(roads());
  // With no real instance the zero offset term still depends on the whole map, so a NaN in a far
  // corner reaches it.
  TargetBatch empty = two_items();
  empty.inst_mask = torch::zeros({2, 2}, torch::kBool);
  ModelOutputs out = zero_maps(2, 8, 8);
  out.center_maps->offsets[1][3][7][7] = NAN;
  EXPECT_TRUE(throws_with<core::ValueError>([&] { loss(out, empty); },
                                            "non-finite loss component(s): loss_offsets"));
  out.center_maps->center_logits[0][0][0][0] = NAN;
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { loss(out, empty); }, "non-finite loss component(s): loss_center, loss_offsets"));

  // With instances, only the centre cells of the offset map are read.
  ModelOutputs away = zero_maps(2, 8, 8);
  // Cell (7, 7) of item 1 is no centre cell; its instances are centred at (5, 5) and (2, 2).
  away.center_maps->offsets[1][3][7][7] = INFINITY;
  EXPECT_NO_THROW(loss(away, two_items()));
}

TEST(CenterNetPolylineLoss, TrainsTheBaselineThroughItsDenseMaps) {
  // A copy of the defaults is edited, which leaves the shared table as it was for other tests.
  Json section = config::DEFAULTS["model"];
  section["name"] = "tavrin_centernet";
  section["backbone"] = "resnet_tiny";
  section["d_model"] = 32;
  models::TavrinCenterNet model(roads(), section);
  TargetBatch targets = two_items();
  const auto out = model->forward(torch::rand({2, 3, 32, 32}), &targets);
  const auto losses = CenterNetPolylineLoss(roads())(out, targets);
  losses["loss_total"].backward();
  // A non-zero gradient at the output layer of each head shows that each of the three maps takes
  // part in the total.
  for (auto* head : {&model->center_head, &model->offset_head, &model->subpixel_head}) {
    const auto grad = (*head)->out->weight.grad();
    ASSERT_TRUE(grad.defined());
    EXPECT_GT(grad.abs().sum().item<float>(), 0.0f);
  }
}

}  // namespace
}  // namespace quoril_tavrin::losses
