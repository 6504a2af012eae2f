/*
 * Checks a per-logit focal loss and a focal matching cost against formulas written out in plain
 * tensor operations. The loss tests go from one hand-computed value to option combinations,
 * reductions, half-precision input and a refused reduction name. The cost tests cover a result
 * with one row per prediction and one column per label, then empty and out-of-range labels. Random
 * inputs are seeded wherever values are compared.
 */
#include "quoril_tavrin/losses/focal.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::losses {
namespace {

using quoril_tavrin::testing::throws_with;

TEST(SigmoidFocalLoss, ZeroLogitAgainstZeroTargetHasTheClosedForm) {
  // Logit 0 gives p = 0.5, so the cross entropy is ln 2, the focusing factor is (1 - 0.5)^2 = 0.25
  // and a negative target weighs 1 - 0.25 = 0.75, about 0.130 in total.
  const auto loss = sigmoid_focal_loss(torch::zeros({1, 1}), torch::zeros({1, 1}));
  EXPECT_EQ(loss.dim(), 0);
  EXPECT_NEAR(loss.item<double>(), std::log(2.0) * 0.25 * 0.75, 1e-7);
}

TEST(SigmoidFocalLoss, AlphaAndGammaSettings) {
  const auto x = torch::tensor({{-2.0f, 0.5f, 3.0f}});
  const auto t = torch::tensor({{0.0f, 1.0f, 1.0f}});
  const auto ce = torch::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::None);
  const auto p = torch::sigmoid(x);
  // Probability given to the correct outcome: logit -2 with target 0 has p of about 0.119, so p_t
  // is about 0.881 and the squared factor shrinks that term to about 0.014 of its cross entropy.
  const auto p_t = p * t + (1 - p) * (1 - t);
  struct Case {
    const char* name;
    FocalLossOptions options;
    torch::Tensor want;
  };
  // A negative alpha switches class weighting off, whereas alpha 0 is a real weight that leaves
  // only the negatives. Gamma 0 makes the focusing factor 1.
  const std::vector<Case> cases = {
      {"defaults", {}, (0.25 * t + 0.75 * (1 - t)) * ce * (1 - p_t).pow(2)},
      {"no_balancing", {.alpha = -1.0}, ce * (1 - p_t).pow(2)},
      {"plain_bce", {.alpha = -1.0, .gamma = 0.0}, ce},
      {"alpha_zero_mutes_positives", {.alpha = 0.0, .gamma = 0.0}, ce * (1 - t)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocalLossOptions o = c.options;
    // The default reduction sums, which could hide errors that cancel between elements.
    o.reduction = "none";
    EXPECT_TRUE(torch::allclose(sigmoid_focal_loss(x, t, o), c.want, 1e-6, 1e-7));
  }
}

TEST(SigmoidFocalLoss, ReductionsAndReducedPrecision) {
  torch::manual_seed(3);
  const auto x = torch::randn({2, 5, 4});
  const auto t = (torch::rand({2, 5, 4}) > 0.7).to(torch::kFloat);
  const auto none = sigmoid_focal_loss(x, t, {.reduction = "none"});
  EXPECT_EQ(none.sizes(), x.sizes());
  EXPECT_NEAR(sigmoid_focal_loss(x, t).item<double>(), none.sum().item<double>(), 1e-5);
  // The mean runs over every logit, not over the positives.
  EXPECT_NEAR(sigmoid_focal_loss(x, t, {.reduction = "mean"}).item<double>(),
              none.sum().item<double>() / 40.0, 1e-6);
  for (const auto dtype : {torch::kHalf, torch::kBFloat16}) {
    const auto low = sigmoid_focal_loss(x.to(dtype), t.to(dtype), {.reduction = "none"});
    EXPECT_EQ(low.scalar_type(), torch::kFloat);
    // The reference input takes the same round trip through the low-precision type, so rounding of
    // the logits affects both sides equally. Targets of 0 and 1 survive the cast exactly.
    EXPECT_TRUE(torch::allclose(low, sigmoid_focal_loss(x.to(dtype).to(torch::kFloat), t,
                                                        {.reduction = "none"})));
  }
}

TEST(SigmoidFocalLoss, UnknownReductionIsRefused) {
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { sigmoid_focal_loss(torch::zeros({1, 2}), torch::zeros({1, 2}), {.reduction = "avg"}); },
      "unknown reduction 'avg'"));
}

TEST(FocalMatchCost, ValuesAtCertainProbabilities) {
  // Column 0 of the cost belongs to category 1, column 1 to category 2.
  const auto prob = torch::tensor({{1.0f, 0.0f}, {0.0f, 1.0f}});
  // Each entry is the positive term minus the negative term, so a confident match is negative and
  // a confident miss positive.
  const auto cost = focal_match_cost(prob, torch::tensor({1, 2}, torch::kLong));
  const double ln_eps = -std::log(1e-8);  // about 18.42
  EXPECT_EQ(cost.scalar_type(), torch::kFloat);
  EXPECT_NEAR(cost[0][0].item<double>(), -0.75 * ln_eps, 1e-4);  // about -13.82
  EXPECT_NEAR(cost[0][1].item<double>(), 0.25 * ln_eps, 1e-4);   // about 4.61
  EXPECT_NEAR(cost[1][1].item<double>(), -0.75 * ln_eps, 1e-4);
}

TEST(FocalMatchCost, GathersTheColumnOfEachLabel) {
  torch::manual_seed(1);
  const auto prob = torch::rand({4, 3});
  const FocalCostOptions o{.alpha = 0.4, .gamma = 1.5};
  const auto cost = focal_match_cost(prob, torch::tensor({3, 1, 3}, torch::kLong), o);
  ASSERT_EQ(cost.sizes(), (std::vector<std::int64_t>{4, 3}));
  // Label 3 reads zero-based column 2, because category ids start at 1.
  const auto col = prob.select(1, 2);
  const auto want = 0.4 * (1 - col).pow(1.5) * -torch::log(col + 1e-8) -
                    0.6 * col.pow(1.5) * -torch::log(1 - col + 1e-8);
  EXPECT_TRUE(torch::allclose(cost.select(1, 0), want, 1e-5, 1e-6));
  EXPECT_TRUE(torch::equal(cost.select(1, 0), cost.select(1, 2)));  // same class, same column
}

TEST(FocalMatchCost, EmptyLabelsAndBadLabels) {
  // No labels is valid input and keeps the row count, even when that is zero.
  EXPECT_EQ(focal_match_cost(torch::rand({0, 3}), torch::zeros({0}, torch::kLong)).sizes(),
            (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(focal_match_cost(torch::rand({5, 3}), torch::zeros({0}, torch::kLong)).sizes(),
            (std::vector<std::int64_t>{5, 0}));
  // With three classes, 0 and 4 lie just outside the valid range; the valid 1 beside them shows
  // that a single bad label is enough to throw.
  for (const std::int64_t bad : {0, 4}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { focal_match_cost(torch::rand({2, 3}), torch::tensor({std::int64_t{1}, bad})); },
        "focal_match_cost: gt_labels must be category ids in 1..K"));
  }
}

}  // namespace
}  // namespace quoril_tavrin::losses
