#include "quoril_tavrin/losses/point_losses.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::losses {
namespace {

using quoril_tavrin::testing::throws_with;

// Two lines of P = 4 slots: a 3-vertex line with one pad slot and a 2-vertex
// line with two, pad slots repeating the last vertex.
struct Lines {
  torch::Tensor gt = torch::tensor({{{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}},
                                    {{0.0f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}}});
  torch::Tensor valid = torch::tensor({{true, true, true, false}, {true, true, false, false}});
};

TEST(MaskedPointL1, SumsValidSlotsOnly) {
  const Lines l;
  auto pred = l.gt.clone();
  pred.index_put_({0, 1, 0}, 1.5f);   // valid: +0.5
  pred.index_put_({1, 0, 1}, 0.25f);  // valid: +0.25
  pred.index_put_({0, 3}, torch::tensor({9.0f, -9.0f}));  // pad slot: ignored
  pred.index_put_({1, 2, 0}, std::numeric_limits<float>::quiet_NaN());  // pad slot: ignored
  const auto per_line = masked_point_l1(pred, l.gt, l.valid, {.reduction = "none"});
  EXPECT_TRUE(torch::allclose(per_line, torch::tensor({0.5f, 0.25f})));
  EXPECT_NEAR(masked_point_l1(pred, l.gt, l.valid).item<double>(), 0.75, 1e-7);
}

TEST(PadSlotLoss, SumsPadSlotsOnly) {
  const Lines l;
  auto pred = l.gt.clone();
  pred.index_put_({0, 0, 0}, 5.0f);                       // valid slot: ignored
  pred.index_put_({0, 3}, torch::tensor({1.5f, 0.0f}));   // pad: 0.5 + 1.0
  pred.index_put_({1, 3, 1}, 0.75f);                      // pad: 0.25
  EXPECT_TRUE(torch::allclose(pad_slot_loss(pred, l.gt, l.valid, {.reduction = "none"}),
                              torch::tensor({1.5f, 0.25f})));
  EXPECT_NEAR(pad_slot_loss(pred, l.gt, l.valid).item<double>(), 1.75, 1e-6);
}

TEST(SegmentMask, ValidPairsWithLength) {
  const Lines l;
  auto gt = l.gt.clone();
  gt.index_put_({0, 1}, gt[0][0]);  // a zero-length first edge has no direction
  const auto mask = segment_mask(gt, l.valid);
  EXPECT_TRUE(torch::equal(mask, torch::tensor({{false, true, false}, {true, false, false}})));
}

TEST(EdgeDirectionLoss, OneMinusCosineOverSupervisedEdges) {
  const Lines l;
  struct Case {
    const char* name;
    torch::Tensor pred;
    double want;
  };
  auto scaled = l.gt * 3.0;  // same directions, other lengths
  auto reversed_first = l.gt.clone();
  reversed_first.index_put_({0, 1}, torch::tensor({-1.0f, 0.0f}));  // edge 0 flipped, edge 1 rotated
  auto collapsed = l.gt.clone();
  collapsed.index_put_({1, 1}, collapsed[1][0]);  // predicted edge of zero length
  const Case cases[] = {
      {"same_directions", scaled, 0.0},
      // Edge 0 points backwards (2), edge 1 from (-1, 0) to (1, 1) against (0, 1).
      {"flipped_edge", reversed_first, 2.0 + 1.0 - 1.0 / std::sqrt(5.0)},
      {"collapsed_edge", collapsed, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pred = c.pred.clone().requires_grad_(true);
    const auto loss = edge_direction_loss(pred, l.gt, l.valid);
    EXPECT_NEAR(loss.item<double>(), c.want, 1e-5);
    loss.backward();
    EXPECT_TRUE(torch::isfinite(pred.grad()).all().item<bool>());
  }
}

TEST(PointLosses, UnknownReductionIsRefused) {
  const Lines l;
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { masked_point_l1(l.gt, l.gt, l.valid, {.reduction = "mean"}); },
      "unknown reduction 'mean'"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { edge_direction_loss(l.gt, l.gt, l.valid, {.reduction = "x"}); },
      "unknown reduction 'x'"));
}

}  // namespace
}  // namespace quoril_tavrin::losses
