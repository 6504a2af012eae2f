/*
 * Checks the MLP and the three prediction heads built on small layers: parameter names and shapes,
 * outputs worked out by hand, refused inputs and starting values. Inputs or weights are often
 * chosen so that just a bias is left, which makes the expected output a plain constant. Several
 * tests also require float32 output when the layers or the input use bfloat16. The last test
 * reseeds the global generator before building each head, since its comparison depends on the
 * exact order of random draws.
 */
#include "quoril_tavrin/models/heads.hpp"

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/nn/modules/normalization.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/init_fixture.hpp"
#include "support/param_table.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::parameter_rows;
using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::throws_with;

// Turns on bfloat16 autocast for CPU work for as long as the object lives. The destructor switches
// autocast off instead of restoring an earlier state, so objects of this type must not be nested.
struct CpuAutocast {
  CpuAutocast() {
    at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
    at::autocast::set_cpu_enabled(true);
  }
  ~CpuAutocast() { at::autocast::set_cpu_enabled(false); }
};

TEST(Heads, PriorBiasIsMinusLogOf99) {
  EXPECT_EQ(PRIOR_BIAS, -4.5951198501345898);
  // The sigmoid of the bias is 1 / (1 + 99) = 0.01, so a class whose weights add nothing starts at
  // a probability of one percent.
  EXPECT_FLOAT_EQ(1.0 / (1.0 + std::exp(-PRIOR_BIAS)), 0.01);
}

TEST(MLP, LayerWidthsFollowTheLayerCount) {
  struct Case {
    const char* name;
    std::int64_t num_layers;
    std::vector<quoril_tavrin::testing::ParamRow> want;
  };
  // Linear weights are listed as (out, in). The hidden width 16 appears only from two layers up; a
  // count of one, zero or below gives a single layer straight from 8 to 4.
  const Case cases[] = {
      {"three", 3, {{"layers.0.weight", {16, 8}}, {"layers.0.bias", {16}},
                    {"layers.1.weight", {16, 16}}, {"layers.1.bias", {16}},
                    {"layers.2.weight", {4, 16}}, {"layers.2.bias", {4}}}},
      {"two", 2, {{"layers.0.weight", {16, 8}}, {"layers.0.bias", {16}},
                  {"layers.1.weight", {4, 16}}, {"layers.1.bias", {4}}}},
      {"one", 1, {{"layers.0.weight", {4, 8}}, {"layers.0.bias", {4}}}},
      {"zero", 0, {{"layers.0.weight", {4, 8}}, {"layers.0.bias", {4}}}},
      {"negative", -2, {{"layers.0.weight", {4, 8}}, {"layers.0.bias", {4}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parameters_match(*MLP(8, 16, 4, c.num_layers), c.want));
  }
}

TEST(MLP, AppliesReLUBetweenLayersOnly) {
  MLP mlp(2, 2, 1, 2);
  {
    // The weights are leaves that require gradients, and PyTorch refuses to change those in place
    // while gradients are being recorded.
    torch::NoGradGuard no_grad;
    // Hidden = relu([x0, -x0]); output = h0 - h1 - 1: ReLU between, none after.
    mlp->layers->at<torch::nn::LinearImpl>(0).weight.copy_(torch::tensor({1.0f, 0.0f, -1.0f, 0.0f}).view({2, 2}));
    mlp->layers->at<torch::nn::LinearImpl>(0).bias.zero_();
    mlp->layers->at<torch::nn::LinearImpl>(1).weight.copy_(torch::tensor({1.0f, -1.0f}).view({1, 2}));
    mlp->layers->at<torch::nn::LinearImpl>(1).bias.fill_(-1.0);
  }
  // Row [3, 0] gives hidden [3, 0] and 3 - 0 - 1 = 2; without the ReLU it would be 3 + 3 - 1 = 5.
  // Row [-3, 0] gives hidden [0, 3] and 0 - 3 - 1 = -4, which a ReLU after the last layer would
  // have cut to zero.
  const auto out = mlp(torch::tensor({3.0f, 0.0f, -3.0f, 0.0f}).view({2, 2}));
  EXPECT_TRUE(torch::equal(out, torch::tensor({2.0f, -4.0f}).view({2, 1})));
}

TEST(ClassHead, PoolsEachInstanceToFloat32Logits) {
  ClassHead head(256, 3, 4);
  EXPECT_TRUE(parameters_match(*head, {{"proj.weight", {3, 256}}, {"proj.bias", {3}}}));
  // With p_max = 4, the 40 point queries pool into 10 instances.
  const auto logits = head(torch::randn({2, 40, 256}));
  EXPECT_EQ(logits.sizes(), (std::vector<std::int64_t>{2, 10, 3}));
  EXPECT_EQ(logits.scalar_type(), torch::kFloat32);
  // Zero queries count as a multiple of p_max and give an empty result, not an error.
  EXPECT_EQ(head(torch::zeros({2, 0, 256})).sizes(), (std::vector<std::int64_t>{2, 0, 3}));

  // Zero features cancel the weights, so the two pooled instances show the bias alone, rounded to
  // float32.
  const auto zero = head(torch::zeros({1, 8, 256}));
  EXPECT_TRUE(torch::equal(zero, torch::full({1, 2, 3}, static_cast<float>(PRIOR_BIAS))));
}

// Nine queries with p_max = 3 make three instances: slots 0 to 2, 3 to 5 and 6 to 8.
TEST(ClassHead, InstanceLogitsDependOnlyOnItsOwnSlotsInAnyOrder) {
  ClassHead head(8, 2, 3);
  const auto hs = torch::randn({1, 9, 8});
  const auto base = head(hs);
  auto shuffled = hs.clone();
  shuffled.index_put_({0, torch::indexing::Slice(3, 6)},
                      hs.index({0, torch::tensor(std::vector<std::int64_t>{5, 3, 4})}));
  const auto permuted = head(shuffled);
  // Only the slots of instance 1 were reordered. Adding the same numbers in another order can
  // round differently, hence a tolerance here and an exact comparison below.
  EXPECT_TRUE(torch::allclose(base, permuted, 1e-6, 1e-6));
  auto other = hs.clone();
  other.index_put_({0, torch::indexing::Slice(6, 9)}, 7.0);
  const auto changed = head(other);
  // Overwriting slots 6 to 8 touches instance 2 alone, so the logits of instances 0 and 1 must
  // stay identical to the last bit.
  EXPECT_TRUE(torch::equal(changed.index({0, torch::indexing::Slice(0, 2)}),
                           base.index({0, torch::indexing::Slice(0, 2)})));
  EXPECT_FALSE(torch::equal(changed[0][2], base[0][2]));
}

// 41 queries leave a remainder of 1 when split into groups of 4. A p_max of zero is refused at
// construction, before any query count could be divided by it.
TEST(ClassHead, RefusesQueryCountsAndSlotCountsThatCannotPool) {
  ClassHead head(256, 3, 4);
  EXPECT_TRUE(throws_with<core::ValueError>([&] { head(torch::zeros({2, 41, 256})); },
                                            "41 point queries is not a multiple of p_max=4"));
  EXPECT_TRUE(throws_with<core::ValueError>([&] { head(torch::zeros({41, 256})); },
                                            "not enough values to unpack (expected 3, got 2)"));
  EXPECT_TRUE(throws_with<core::ValueError>([] { ClassHead(8, 2, 0); },
                                            "p_max must be positive, got 0"));
}

TEST(PointHead, StartsAtZeroInFloat32UnderAutocast) {
  PointHead head;
  EXPECT_TRUE(parameters_match(*head, {{"mlp.layers.0.weight", {256, 256}},
                                       {"mlp.layers.0.bias", {256}},
                                       {"mlp.layers.1.weight", {256, 256}},
                                       {"mlp.layers.1.bias", {256}},
                                       {"mlp.layers.2.weight", {2, 256}},
                                       {"mlp.layers.2.bias", {2}}}));
  // Random input still gives exact zeros, so the last layer must start with both weight and bias
  // at zero.
  EXPECT_TRUE(torch::equal(head(torch::randn({3, 5, 256})), torch::zeros({3, 5, 2})));
  {
    CpuAutocast autocast;
    {
      torch::NoGradGuard no_grad;
      // Since the last weight is zero, the output equals this bias whatever the input. 0.25 is
      // exact in bfloat16 too, so the comparison below needs no tolerance.
      head->mlp->layers->at<torch::nn::LinearImpl>(2).bias.fill_(0.25);
    }
    const auto delta = head(torch::randn({2, 256}).to(torch::kBFloat16));
    EXPECT_EQ(delta.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(torch::equal(delta, torch::full({2, 2}, 0.25)));
    // If the head switches autocast off for its own work, it must switch it back on before
    // returning.
    EXPECT_TRUE(at::autocast::is_cpu_enabled());
  }
  // A hidden_dim of 0 means the same as leaving it out. Shapes alone are compared, because the two
  // heads draw different random weights.
  const auto hidden0 = parameter_rows(*PointHead(PointHeadOptions{.d_model = 8, .hidden_dim = 0}));
  const auto hidden_none = parameter_rows(*PointHead(PointHeadOptions{.d_model = 8}));
  ASSERT_EQ(hidden0.size(), hidden_none.size());
  for (std::size_t i = 0; i < hidden0.size(); ++i) EXPECT_EQ(hidden0[i].shape, hidden_none[i].shape);
}

// Group norm needs a channel count that its groups divide. 48 = 16 * 3 gives 16, 100 = 4 * 25
// gives 4, an odd 7 gives 1, and 128 stops at the cap of 32.
TEST(LineHeatmapHead, GroupCountIsTheLargestPowerOfTwoUpTo32DividingMid) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{128, 32}, {96, 32}, {64, 32}, {48, 16},
                                                         {24, 8},   {100, 4}, {30, 2},  {7, 1}};
  for (const auto& [mid, groups] : cases) {
    SCOPED_TRACE(mid);
    LineHeatmapHead head(4, mid, 1);
    // Positions 1 and 4 in net are the norms, each right after a convolution at 0 and 3.
    EXPECT_EQ(head->net[1]->as<torch::nn::GroupNormImpl>()->options.num_groups(), groups);
    EXPECT_EQ(head->net[4]->as<torch::nn::GroupNormImpl>()->options.num_groups(), groups);
  }
}

TEST(LineHeatmapHead, ParametersAndInitialOutput) {
  // The two 3x3 convolutions have no bias rows, as the group norm after each brings its own.
  LineHeatmapHead head(LineHeatmapHeadOptions{.in_ch = 16, .mid = 8, .num_classes = 2});
  EXPECT_TRUE(parameters_match(*head, {{"net.0.weight", {8, 16, 3, 3}},
                                       {"net.1.weight", {8}},
                                       {"net.1.bias", {8}},
                                       {"net.3.weight", {8, 8, 3, 3}},
                                       {"net.4.weight", {8}},
                                       {"net.4.bias", {8}},
                                       {"out.weight", {2, 8, 1, 1}},
                                       {"out.bias", {2}}}));
  // A constant map normalises to zeros, so only the prior bias is left.
  const auto zero = head(torch::zeros({2, 16, 6, 5}));
  EXPECT_EQ(zero.sizes(), (std::vector<std::int64_t>{2, 2, 6, 5}));
  // This head starts from a different bias than PRIOR_BIAS: the sigmoid of -2.19 is about 0.1.
  EXPECT_TRUE(torch::allclose(zero, torch::full_like(zero, -2.19f), 0.0, 1e-6));
  // Reduced-precision layers still hand out float32 logits. (CPU autocast cannot run
  // group norm in 1.13, so the 16-bit case is shown with a bf16 module instead.)
  head->to(torch::kBFloat16);
  // The input is converted as well, because a convolution needs its input and weights in the same
  // type.
  EXPECT_EQ(head(torch::randn({1, 16, 4, 4}).to(torch::kBFloat16)).scalar_type(),
            torch::kFloat32);
  // Kaiming fan-out: std sqrt(2 / (9 * mid)) for both convolutions of the default head.
  LineHeatmapHead standard;
  const auto w0 = standard->net[0]->as<torch::nn::Conv2dImpl>()->weight;
  // 1/24 follows from mid = 128: 2 / (9 * 128) = 1/576, whose square root is 1/24.
  EXPECT_NEAR(w0.std().item<double>(), 1.0 / 24.0, 1e-3);
  // The final 1x1 layer uses a fixed spread of 0.01 instead. It has far fewer weights to sample,
  // so the tolerance is wider.
  EXPECT_NEAR(standard->out->weight.std().item<double>(), 0.01, 2e-3);
}

// Adding, dropping or reordering a random draw in a constructor shifts the values after it and
// breaks the match, even if the distributions stay the same.
TEST(Heads, InitialisationDrawsMatchPyTorch) {
  torch::manual_seed(0);
  ClassHead class_head(8, 3, 2);
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*class_head, "class_head"));
  torch::manual_seed(0);
  PointHead point_head(PointHeadOptions{.d_model = 8});
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*point_head, "point_head"));
  torch::manual_seed(0);
  LineHeatmapHead heatmap_head(16, 8, 2);
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*heatmap_head, "heatmap_head"));
}

}  // namespace
}  // namespace quoril_tavrin::models
