/*
 * Checks LightFPN, which takes feature maps from fine to coarse and returns maps of one common
 * channel width. Each input passes a 1x1 lateral convolution, coarser information is carried into
 * the finer levels, and a 3x3 output convolution finishes each level. Further outputs come from
 * subsampling, and forward_finest yields the first map alone.
 */
#include "quoril_tavrin/models/neck.hpp"

#include <gtest/gtest.h>
#include <torch/nn/modules/conv.h>
#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/param_table.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;

// The laterals bring 8 and 16 channels to the common 4; the output convolutions keep 4.
TEST(LightFPN, ParametersAreLateralThenOutputConvolutions) {
  LightFPN fpn(Shape{8, 16}, 4, 2);
  EXPECT_TRUE(parameters_match(*fpn, {{"lateral_convs.0.weight", {4, 8, 1, 1}},
                                      {"lateral_convs.0.bias", {4}},
                                      {"lateral_convs.1.weight", {4, 16, 1, 1}},
                                      {"lateral_convs.1.bias", {4}},
                                      {"output_convs.0.weight", {4, 4, 3, 3}},
                                      {"output_convs.0.bias", {4}},
                                      {"output_convs.1.weight", {4, 4, 3, 3}},
                                      {"output_convs.1.bias", {4}}}));
}

// The sizes are deliberately not exact doubles: twice 5x4 is 10x8, not 9x7, so the coarse map must
// be resized to the finer one before they can be combined. The third map halves 5x4 rounding up,
// giving 3x2.
TEST(LightFPN, KeepsEachLevelsSizeAndAddsSubsampledExtraLevels) {
  LightFPN fpn(Shape{8, 16}, 4, 3);
  const auto outs = fpn->forward({torch::randn({2, 8, 9, 7}), torch::randn({2, 16, 5, 4})});
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].sizes().vec(), (Shape{2, 4, 9, 7}));
  EXPECT_EQ(outs[1].sizes().vec(), (Shape{2, 4, 5, 4}));
  EXPECT_EQ(outs[2].sizes().vec(), (Shape{2, 4, 3, 2}));
}

// Changing the coarse input must alter the fine output, while changing the fine input must leave
// the coarse output identical to the last bit.
TEST(LightFPN, CoarseContextFlowsDownButNotUp) {
  LightFPN fpn(Shape{8, 16}, 4, 2);
  const auto fine = torch::randn({1, 8, 8, 8});
  const auto coarse = torch::randn({1, 16, 4, 4});
  const auto base = fpn->forward({fine, coarse});
  const auto new_coarse = fpn->forward({fine, coarse + 1.0});
  EXPECT_FALSE(torch::allclose(base[0], new_coarse[0]));
  const auto new_fine = fpn->forward({fine + 1.0, coarse});
  EXPECT_TRUE(torch::equal(base[1], new_fine[1]));
}

TEST(LightFPN, FinestLevelAloneEqualsTheFullPyramidsFirstMap) {
  LightFPN fpn(Shape{8, 16, 32}, 4, 4);
  const std::vector<torch::Tensor> features{torch::randn({2, 8, 9, 7}), torch::randn({2, 16, 5, 4}),
                                            torch::randn({2, 32, 3, 2})};
  // No backward pass runs on this result, so the gradients checked below come from forward_finest
  // alone.
  const torch::Tensor full = fpn->forward(features)[0];
  const torch::Tensor finest = fpn->forward_finest(features);
  EXPECT_TRUE(torch::equal(finest, full));
  finest.sum().backward();
  // The coarser levels' output convolutions took no part; every lateral did.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(fpn->lateral_convs->at<torch::nn::Conv2dImpl>(i).weight.grad().defined()) << i;
    EXPECT_EQ(fpn->output_convs->at<torch::nn::Conv2dImpl>(i).weight.grad().defined(), i == 0) << i;
  }
  // The short list is refused although it holds the finest map, since the coarser ones feed into
  // it.
  EXPECT_TRUE(throws_with<core::ValueError>([&] { fpn->forward_finest({features[0]}); },
                                            "expected 3 feature maps, got 1"));
}

TEST(LightFPN, RefusesLevelCountsThatDoNotFit) {
  // One output for zero inputs satisfies the level-count rule, so an empty list needs its own
  // check.
  EXPECT_TRUE(throws_with<core::ValueError>([] { LightFPN(Shape{}, 4, 1); },
                                            "LightFPN needs at least one input level"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { LightFPN(Shape{8, 16}, 4, 1); },
      "num_outs must be at least the number of input levels (2), got 1"));
  // As many outputs as inputs is the smallest count allowed; here the call itself is refused for
  // bringing one map instead of two.
  LightFPN fpn(Shape{8, 16}, 4, 2);
  EXPECT_TRUE(throws_with<core::ValueError>([&] { fpn->forward({torch::randn({1, 8, 4, 4})}); },
                                            "expected 2 feature maps, got 1"));
}

}  // namespace
}  // namespace quoril_tavrin::models
