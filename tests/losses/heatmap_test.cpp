/*
 * Checks heatmap_loss, which returns a BCE and a Dice term, against LibTorch's own BCE and against
 * map_dice, a direct formula for a single map. The cases cover which maps enter the Dice mean,
 * where eps acts, the result type for 16-bit logits and the refusal of unequal shapes. Tests that
 * draw random input seed the generator themselves, so they can run in any order.
 */
#include "quoril_tavrin/losses/heatmap.hpp"

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::losses {
namespace {

using quoril_tavrin::testing::throws_with;

// Smoothed Dice of one map. eps sits in numerator and denominator, so an all-zero target scores 1
// - eps / (sum(p) + eps): with sum(p) = 31 and eps = 1 that is 1 - 1/32, not 0.
double map_dice(const torch::Tensor& logits, const torch::Tensor& target, double eps = 1.0) {
  const auto p = torch::sigmoid(logits);
  return 1.0 - ((2 * (p * target).sum() + eps) / (p.sum() + target.sum() + eps)).item<double>();
}

TEST(HeatmapLoss, EmptyTargetGivesZeroDiceAndPlainBce) {
  torch::manual_seed(0);
  const auto x = torch::randn({2, 3, 8, 8});
  const auto t = torch::zeros({2, 3, 8, 8});
  const auto [bce, dice] = heatmap_loss(x, t);
  // Exactly zero, although map_dice would be above 0 here: empty maps are left out, and a mean
  // over no maps must not become 0/0.
  EXPECT_EQ(dice.item<double>(), 0.0);
  EXPECT_NEAR(bce.item<double>(),
              torch::binary_cross_entropy_with_logits(x, t).item<double>(), 1e-7);
}

TEST(HeatmapLoss, DiceAveragesOnlyMapsWithPositiveMass) {
  torch::manual_seed(1);
  const auto x = torch::randn({2, 2, 4, 4}, torch::requires_grad());
  auto t = torch::zeros({2, 2, 4, 4});
  t.index_put_({0, 1, 1, 2}, 1.0);
  t.index_put_({1, 0, 3, 3}, 1e-30);  // a tiny total still counts
  const auto [bce, dice] = heatmap_loss(x, t);
  // Two of the four maps carry mass, hence the division by 2 and not 4.
  const double want = (map_dice(x[0][1].detach(), t[0][1]) + map_dice(x[1][0].detach(), t[1][0])) / 2;
  EXPECT_NEAR(dice.item<double>(), want, 1e-6);
  dice.backward();
  // Maps without positives get no Dice gradient.
  EXPECT_EQ(x.grad()[0][0].abs().sum().item<double>(), 0.0);
  EXPECT_GT(x.grad()[0][1].abs().sum().item<double>(), 0.0);
}

TEST(HeatmapLoss, EpsChangesOnlyTheDice) {
  torch::manual_seed(2);
  const auto x = torch::randn({1, 1, 4, 4});
  const auto t = torch::rand({1, 1, 4, 4});
  const auto a = heatmap_loss(x, t);
  const auto b = heatmap_loss(x, t, 0.25);
  // eps does not enter the BCE, so both values agree bit for bit.
  EXPECT_EQ(a.bce.item<double>(), b.bce.item<double>());
  EXPECT_NEAR(b.dice.item<double>(), map_dice(x[0][0], t[0][0], 0.25), 1e-6);
  EXPECT_NE(a.dice.item<double>(), b.dice.item<double>());
}

TEST(HeatmapLoss, ReducedPrecisionLogitsGiveTheUpcastResult) {
  torch::manual_seed(3);
  // Rounding to bf16 happens before both calls and widening is exact, so the results can be
  // compared without a tolerance.
  const auto x = torch::randn({1, 2, 4, 4}).to(torch::kBFloat16);
  const auto t = torch::rand({1, 2, 4, 4});
  const auto low = heatmap_loss(x, t);
  const auto up = heatmap_loss(x.to(torch::kFloat), t);
  EXPECT_EQ(low.bce.scalar_type(), torch::kFloat);
  EXPECT_EQ(low.dice.scalar_type(), torch::kFloat);
  EXPECT_EQ(low.bce.item<float>(), up.bce.item<float>());
  EXPECT_EQ(low.dice.item<float>(), up.dice.item<float>());
}

TEST(HeatmapLoss, ShapesMustMatchExactly) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> target;
    const char* message;
  };
  // The second shape would broadcast against 64 x 64, so elementwise arithmetic alone would accept
  // it.
  const Case cases[] = {
      {"smaller", {2, 3, 32, 32}, "heatmap_loss: shapes differ (2, 3, 64, 64) vs (2, 3, 32, 32)"},
      {"broadcastable", {2, 3, 1, 1}, "heatmap_loss: shapes differ (2, 3, 64, 64) vs (2, 3, 1, 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { heatmap_loss(torch::zeros({2, 3, 64, 64}), torch::zeros(c.target)); }, c.message));
  }
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { heatmap_loss(torch::zeros({5}), torch::zeros({4})); },
      "heatmap_loss: shapes differ (5,) vs (4,)"));
}

}  // namespace
}  // namespace quoril_tavrin::losses
