/*
 * Checks MSDeformAttnGrid, SelfAttn and DenseCrossAttn for parameter layout, initial values,
 * numerical results, masking, dropout and autocast. Expected numbers come from memories whose
 * samples can be worked out by hand, from deform_reference, a loop over images, heads and levels,
 * and from LibTorch's MultiheadAttention loaded with the same weights. Apart from the last test,
 * inputs are drawn without a seed, so the assertions have to hold whatever the draw.
 */
#include "quoril_tavrin/models/attention.hpp"

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/init_fixture.hpp"
#include "support/param_table.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::throws_with;

// Makes the projection pass its input through unchanged, so a test sees the bare attention result.
// The layer must be square. Without the guard, writing in place to a leaf that requires gradients
// would raise an error.
void set_identity(torch::nn::Linear& layer) {
  torch::NoGradGuard no_grad;
  layer->weight.copy_(torch::eye(layer->weight.size(0)));
  layer->bias.zero_();
}

// Restores the CPU autocast state however a test ends.
struct CpuAutocast {
  // before is set in the initialiser list, ahead of the body, so it holds the flag as the caller
  // left it.
  explicit CpuAutocast(bool on) : before(at::autocast::is_cpu_enabled()) {
    at::autocast::set_autocast_cpu_dtype(at::kBFloat16);
    at::autocast::set_cpu_enabled(on);
  }
  ~CpuAutocast() { at::autocast::set_cpu_enabled(before); }
  bool before;
};

// A memory of the given levels whose every channel holds the column index + 1.
torch::Tensor column_memory(const SpatialShapes& shapes, std::int64_t d) {
  std::vector<torch::Tensor> levels;
  for (const auto& [h, w] : shapes) {
    // Cell centres lie at half-integers, so inside the map a bilinear sample at column coordinate
    // x reads x + 0.5.
    const auto col = torch::arange(w, torch::kFloat32) + 1.0;
    // Tokens run row by row: with w = 16, token 17 is row 1, column 1 and holds 2.
    levels.push_back(col.view({1, 1, w, 1}).expand({1, h, w, d}).reshape({1, h * w, d}));
  }
  // Levels follow each other along the token axis in the order of shapes, the order in which the
  // attention splits them again.
  return torch::cat(levels, 1);
}

// Shapes are (rows, columns) while the result is (width, height), matching the x, y order of
// offsets and reference points. A level {8, 4} becomes the row (4, 8).
torch::Tensor wh_of(const SpatialShapes& shapes) {
  std::vector<float> wh;
  for (const auto& [h, w] : shapes) {
    wh.push_back(static_cast<float>(w));
    wh.push_back(static_cast<float>(h));
  }
  return torch::tensor(wh).view({static_cast<std::int64_t>(shapes.size()), 2});
}

// ---------------------------------------------------------------------------
// MSDeformAttnGrid

TEST(MSDeformAttnGrid, DefaultParametersHaveTheDocumentedNamesAndShapes) {
  MSDeformAttnGrid attn;
  // 256 channels at 32 per head give 8 heads. With 3 levels and 4 points that makes 8 * 3 * 4 = 96
  // weights, and twice as many offsets, one x and one y each.
  EXPECT_EQ(attn->head_dim, 32);
  EXPECT_TRUE(parameters_match(*attn, {{"sampling_offsets.weight", {192, 256}},
                                       {"sampling_offsets.bias", {192}},
                                       {"attention_weights.weight", {96, 256}},
                                       {"attention_weights.bias", {96}},
                                       {"value_proj.weight", {256, 256}},
                                       {"value_proj.bias", {256}},
                                       {"output_proj.weight", {256, 256}},
                                       {"output_proj.bias", {256}}}));
  // No buffers, so a saved state holds just the eight parameters above.
  EXPECT_EQ(attn->named_buffers().size(), 0u);
}

TEST(AttentionLayers, RefuseHeadCountsThatDoNotDivideTheWidth) {
  // 7 leaves a remainder of 4. 0 has to be caught before the division, because an integer modulo
  // by zero is undefined behaviour.
  for (const std::int64_t heads : {7, 0}) {
    SCOPED_TRACE(heads);
    const std::string msg = "d_model must be divisible by n_heads";
    EXPECT_TRUE(throws_with<core::ValueError>([&] { MSDeformAttnGrid(256, heads); }, msg));
    EXPECT_TRUE(throws_with<core::ValueError>([&] { SelfAttn(256, heads); }, msg));
    EXPECT_TRUE(throws_with<core::ValueError>([&] { DenseCrossAttn(256, heads); }, msg));
  }
}

TEST(MSDeformAttnGrid, FreshModuleStartsOnTheHeadRingWithEqualWeights) {
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = 16, .n_heads = 8, .n_levels = 2,
                                                .n_points = 3});
  // Steps of 45 degrees scaled so that the larger component is 1: diagonal heads move a full cell
  // on both axes. Head 3, point 1 therefore starts at 2 * (-1, 1) = (-2, 2).
  const float dirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  // The flat bias is laid out as head, level, point, then x and y; the forward pass reads the
  // offsets in the same order.
  const auto bias = attn->sampling_offsets->bias.view({8, 2, 3, 2});
  for (int h = 0; h < 8; ++h) {
    for (int l = 0; l < 2; ++l) {
      for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(::testing::Message() << "head " << h << " level " << l << " point " << p);
        EXPECT_NEAR(bias[h][l][p][0].item<float>(), (p + 1) * dirs[h][0], 1e-5);
        EXPECT_NEAR(bias[h][l][p][1].item<float>(), (p + 1) * dirs[h][1], 1e-5);
      }
    }
  }
  // With zero weights the first offsets do not depend on the query.
  EXPECT_EQ(attn->sampling_offsets->weight.abs().max().item<float>(), 0.0f);
  // Random queries on purpose: the weights must come out equal for any input, at 1 / (2 levels * 3
  // points).
  const auto logits = attn->attention_weights(torch::randn({1, 5, 16}));
  const auto w = torch::softmax(logits.view({1, 5, 8, 6}), -1);
  EXPECT_TRUE(torch::allclose(w, torch::full_like(w, 1.0 / 6.0)));
}

TEST(MSDeformAttnGrid, FreshHeadsSampleOneToPCellsAlongTheirDirection) {
  // One level of 16 x 16 cells whose value is column + 1; head h of width 1 owns channel h.
  const SpatialShapes shapes{{16, 16}};
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = 8, .n_heads = 8, .n_levels = 1,
                                                .n_points = 4});
  // With identity projections and heads one channel wide, output channel h is exactly what head h
  // sampled.
  set_identity(attn->value_proj);
  set_identity(attn->output_proj);
  // Reference 0.5 is column coordinate 8 of 16. Each head averages its four reads, for example
  // (9.5 + 10.5 + 11.5 + 12.5) / 4 = 11 to the right and 6 to the left. Diagonal heads give the
  // same, since the memory varies by column alone.
  const auto out = attn(torch::zeros({1, 1, 8}), torch::full({1, 1, 2}, 0.5),
                        column_memory(shapes, 8), shapes, wh_of(shapes));
  // From the centre (column coordinate 8), points 1..4 cells right read 9.5 .. 12.5,
  // left 7.5 .. 4.5, and vertical heads stay at 8.5.
  const float want[8] = {11.0f, 11.0f, 8.5f, 6.0f, 6.0f, 6.0f, 8.5f, 11.0f};
  for (int h = 0; h < 8; ++h) EXPECT_NEAR(out[0][0][h].item<float>(), want[h], 1e-4) << h;
}

TEST(MSDeformAttnGrid, HeadWeightsSumToOneOverAllLevelsAndPoints) {
  // Large maps keep the samples around the centre inside, so zero padding takes nothing from the
  // sum.
  const SpatialShapes shapes{{32, 32}, {16, 16}};
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = 8, .n_heads = 2, .n_levels = 2,
                                                .n_points = 2});
  set_identity(attn->value_proj);
  set_identity(attn->output_proj);
  {
    torch::NoGradGuard no_grad;
    // Uneven weights make this a real check of the softmax, as equal ones would sum to one by
    // their starting values alone.
    torch::nn::init::normal_(attn->attention_weights->weight);
  }
  // Sampling a map of ones reads 1 everywhere inside, so each output channel equals the sum of its
  // head's weights.
  const auto value = torch::ones({1, 32 * 32 + 16 * 16, 8});
  const auto out = attn(torch::randn({1, 6, 8}), torch::full({1, 6, 2}, 0.5), value, shapes,
                        wh_of(shapes));
  EXPECT_TRUE(torch::allclose(out, torch::ones_like(out), 0.0, 1e-5)) << out;
}

// Shared input for the deformable tests: two images, five queries and two levels. shapes must stay
// declared before wh, because members are initialised in declaration order and wh is computed from
// shapes.
struct DeformFixture {
  SpatialShapes shapes{{8, 8}, {4, 4}};
  MSDeformAttnGrid attn{MSDeformAttnGridOptions{.d_model = 16, .n_heads = 4, .n_levels = 2,
                                                .n_points = 3}};
  torch::Tensor query = torch::randn({2, 5, 16});
  torch::Tensor ref = torch::rand({2, 5, 2});
  // 80 tokens are 8 * 8 + 4 * 4, the cells of both levels.
  torch::Tensor value = torch::randn({2, 80, 16});
  torch::Tensor wh = wh_of(shapes);
  // A fresh module ignores the query in offsets and weights. Random weights make both depend on
  // it, so that mixed-up queries or heads would change the result.
  DeformFixture() {
    torch::NoGradGuard no_grad;
    torch::nn::init::normal_(attn->sampling_offsets->weight, 0.0, 0.1);
    torch::nn::init::normal_(attn->attention_weights->weight);
  }
};

TEST(MSDeformAttnGrid, OneReferencePerLevelEqualsTheSharedReference) {
  DeformFixture f;
  const auto shared = f.attn(f.query, f.ref, f.value, f.shapes, f.wh);
  // A reference with a level axis, (B, Q, L, 2), gives every level its own point; repeating the
  // shared one must change nothing.
  const auto per_level = f.attn(f.query, f.ref.unsqueeze(2).expand({2, 5, 2, 2}), f.value,
                                f.shapes, f.wh);
  EXPECT_TRUE(torch::equal(shared, per_level));
}

// The sampling written per image and head, straight from its definition: head h of image b
// samples its own channels of each level at (ref + offset / wh) in [0, 1] coordinates.
torch::Tensor deform_reference(MSDeformAttnGrid& attn, const DeformFixture& f) {
  namespace F = torch::nn::functional;
  // H, L, P and hd repeat the options of DeformFixture and must change together with them; H * hd
  // is the width 16.
  const std::int64_t B = f.query.size(0), Q = f.query.size(1), H = 4, L = 2, P = 3, hd = 4;
  const auto v = attn->value_proj(f.value);
  const auto off = attn->sampling_offsets(f.query).view({B, Q, H, L, P, 2});
  // The softmax runs over levels and points together, so the weights are split by level only
  // afterwards.
  const auto w = torch::softmax(attn->attention_weights(f.query).view({B, Q, H, L * P}), -1)
                     .view({B, Q, H, L, P});
  torch::Tensor out = torch::zeros({B, Q, H * hd});
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t h = 0; h < H; ++h) {
      std::int64_t start = 0;
      for (std::int64_t l = 0; l < L; ++l) {
        const auto [rows, cols] = f.shapes[static_cast<std::size_t>(l)];
        // Tokens (cells, hd) are transposed first, so that the reshape yields channels by rows by
        // columns. Reshaping without it would mix channels with positions.
        const auto map = v[b].narrow(0, start, rows * cols).narrow(1, h * hd, hd).t().reshape(
            {1, hd, rows, cols});
        // Level 0 takes tokens 0 to 63, so level 1 starts at 64.
        start += rows * cols;
        // Offsets are in cells of the level; dividing by its width and height turns them into
        // fractions of the map. The two selects reduce (Q, H, L, P, 2) to (Q, P, 2).
        const auto loc = f.ref[b].view({Q, 1, 2}) + off[b].select(1, h).select(1, l) /
                                                         f.wh[l].view({1, 1, 2});
        // grid_sample expects -1 to 1. With align_corners false these are the outer edges of the
        // map, so 0 and 1 map onto them exactly.
        const auto grid = (loc * 2.0 - 1.0).unsqueeze(0);  // (1, Q, P, 2)
        const auto got = F::grid_sample(map, grid, F::GridSampleFuncOptions()
                                                       .mode(torch::kBilinear)
                                                       .padding_mode(torch::kZeros)
                                                       .align_corners(false));  // (1, hd, Q, P)
        // (hd, Q, P) times (1, Q, P), summed over the points, leaves (hd, Q), hence the transpose
        // when it is added.
        const auto mixed = (got[0] * w[b].select(1, h).select(1, l).unsqueeze(0)).sum(-1);
        // narrow returns a view, so the sum goes into out itself, level after level, in the
        // channels of head h.
        out[b].narrow(1, h * hd, hd) += mixed.t();
      }
    }
  }
  return attn->output_proj(out);
}

TEST(MSDeformAttnGrid, BatchedSamplingEqualsTheSamplingOfEachImageAndHead) {
  DeformFixture f;
  torch::NoGradGuard no_grad;
  const auto batched = f.attn(f.query, f.ref, f.value, f.shapes, f.wh);
  EXPECT_TRUE(torch::allclose(batched, deform_reference(f.attn, f), 1e-5, 1e-6));
  // Running each image alone shows that no sample reads from the other image of the batch.
  for (std::int64_t b = 0; b < 2; ++b) {
    const auto alone = f.attn(f.query.narrow(0, b, 1), f.ref.narrow(0, b, 1),
                              f.value.narrow(0, b, 1), f.shapes, f.wh);
    EXPECT_TRUE(torch::allclose(batched.narrow(0, b, 1), alone, 1e-5, 1e-6)) << b;
  }
  // One token short: the levels would no longer line up with the memory, so the count is checked.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { f.attn(f.query, f.ref, f.value.narrow(1, 0, 79), f.shapes, f.wh); },
      "value has 79 tokens, the levels 80 cells"));
}

TEST(MSDeformAttnGrid, KeyPaddingZeroesPaddedMemory) {
  DeformFixture f;
  const auto plain = f.attn(f.query, f.ref, f.value, f.shapes, f.wh);
  const auto none_padded = torch::zeros({2, 80}, torch::kBool);
  // An all-false mask has to match a missing one bit for bit.
  EXPECT_TRUE(torch::equal(plain, f.attn(f.query, f.ref, f.value, f.shapes, f.wh, none_padded)));

  auto padded = torch::zeros({2, 80}, torch::kBool);
  // Tokens 10 to 69 of image 1 cross the level boundary at 64, so the mask reaches into both
  // levels.
  padded.index_put_({1, torch::indexing::Slice(10, 70)}, true);
  const auto masked = f.attn(f.query, f.ref, f.value, f.shapes, f.wh, padded);
  auto changed = f.value.clone();
  // The content of padded tokens must not leak into the output, however large it is.
  changed.index_put_({1, torch::indexing::Slice(10, 70)}, 1000.0);
  EXPECT_TRUE(torch::allclose(masked, f.attn(f.query, f.ref, changed, f.shapes, f.wh, padded)));
  // Guards against a mask that is ignored altogether.
  EXPECT_FALSE(torch::allclose(masked, plain));
}

TEST(MSDeformAttnGrid, SamplesOutsideALevelContributeNothing) {
  const SpatialShapes shapes{{8, 8}, {8, 8}};
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = 4, .n_heads = 1, .n_levels = 2,
                                                .n_points = 2});
  set_identity(attn->value_proj);
  set_identity(attn->output_proj);
  // Level 0 looks at the centre, level 1 far outside its map: half the weight is lost.
  const auto ref = torch::tensor({0.5f, 0.5f, 10.0f, 10.0f}).view({1, 1, 2, 2});
  // Four samples weigh 1/4 each and the two of level 1 read zero, so 0.5 remains: lost weight is
  // not shared out among the other samples.
  const auto out = attn(torch::zeros({1, 1, 4}), ref, torch::ones({1, 128, 4}), shapes,
                        wh_of(shapes));
  EXPECT_TRUE(torch::allclose(out, torch::full_like(out, 0.5), 0.0, 1e-6)) << out;
}

TEST(MSDeformAttnGrid, ChecksTheLevelCountBeforeProjectingAnything) {
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = 8, .n_heads = 2});
  // The 16 tokens below do fit four levels of 2 x 2 cells, so the level count, 3 by default, and
  // the value width are what is wrong.
  const SpatialShapes four{{2, 2}, {2, 2}, {2, 2}, {2, 2}};
  // The value has the wrong width: projecting it first would fail differently.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        attn(torch::zeros({1, 3, 8}), torch::zeros({1, 3, 2}), torch::zeros({1, 16, 5}), four,
             torch::ones({4, 2}));
      },
      "expected 3 levels, got 4"));
  // Here the levels and tokens agree, so the check that fires is the one on the query, which lacks
  // its batch axis.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        attn(torch::zeros({3, 8}), torch::zeros({1, 3, 2}), torch::zeros({1, 12, 8}),
             SpatialShapes{{2, 2}, {2, 2}, {2, 2}}, torch::ones({3, 2}));
      },
      "not enough values to unpack (expected 3, got 2)"));
}

TEST(MSDeformAttnGrid, SamplesInFloat32UnderAutocastAndRestoresIt) {
  DeformFixture f;
  // Taken first as the yardstick, before autocast is switched on and before the module itself is
  // converted to 16 bits.
  const auto fp32 = f.attn(f.query, f.ref, f.value, f.shapes, f.wh);
  {
    CpuAutocast autocast(true);
    const auto mixed = f.attn(f.query, f.ref, f.value, f.shapes, f.wh);
    EXPECT_TRUE(at::autocast::is_cpu_enabled());
    EXPECT_EQ(mixed.scalar_type(), torch::kBFloat16);  // output_proj ran under autocast
    // bf16 keeps only 8 significant bits and the projections run in it, hence the wide tolerance.
    EXPECT_TRUE(torch::allclose(mixed.to(torch::kFloat32), fp32, 0.05, 0.05));
    // An error inside the fp32 island (level_wh rows do not fit) still restores autocast.
    EXPECT_ANY_THROW(f.attn(f.query, f.ref, f.value, f.shapes, torch::ones({3, 2})));
    EXPECT_TRUE(at::autocast::is_cpu_enabled());
  }
  // 16-bit module and inputs outside autocast: grid_sample has no bf16 CPU kernel, so
  // a result at all shows that the sampling ran in float32.
  f.attn->to(torch::kBFloat16);
  // wh stays in float32 here, unlike the other tensors.
  const auto half = f.attn(f.query.to(torch::kBFloat16), f.ref.to(torch::kBFloat16),
                           f.value.to(torch::kBFloat16), f.shapes, f.wh);
  EXPECT_EQ(half.scalar_type(), torch::kBFloat16);
  EXPECT_TRUE(torch::allclose(half.to(torch::kFloat32), fp32, 0.05, 0.05));
}

// ---------------------------------------------------------------------------
// Dense attention

TEST(SelfAttn, ParametersHaveTheDocumentedNamesAndShapes) {
  // One table for both layers: they share the same four projections, so their parameter names and
  // shapes are the same.
  const std::vector<quoril_tavrin::testing::ParamRow> want = {
      {"q_proj.weight", {8, 8}}, {"q_proj.bias", {8}},   {"k_proj.weight", {8, 8}},
      {"k_proj.bias", {8}},      {"v_proj.weight", {8, 8}}, {"v_proj.bias", {8}},
      {"out_proj.weight", {8, 8}}, {"out_proj.bias", {8}}};
  SelfAttn self(8, 2);
  DenseCrossAttn cross(8, 2);
  EXPECT_EQ(self->head_dim, 4);
  EXPECT_TRUE(parameters_match(*self, want));
  EXPECT_TRUE(parameters_match(*cross, want));
  // The test on queries with nothing to attend to relies on biases that start at zero.
  EXPECT_EQ(self->q_proj->bias.abs().sum().item<float>(), 0.0f);
}

// The inputs mark with true what is blocked, whereas scaled dot-product attention reads true as
// "may attend", hence the inversion.
TEST(SdpaMask, InvertsAndCombinesBlockedAndPaddingMasks) {
  const auto dev = torch::Device(torch::kCPU);
  // Without either mask the result is an undefined tensor, not one full of true.
  EXPECT_FALSE(detail::sdpa_mask({}, {}, 2, dev).defined());

  const auto blocked = torch::rand({3, 3}) > 0.5;
  const auto padded = torch::rand({2, 3}) > 0.5;
  // The axes are batch, heads, queries, keys, with size 1 for heads so that the mask broadcasts.
  // An entry is true if the pair is not blocked and the key is not padded.
  const auto both = detail::sdpa_mask(blocked, padded, 2, dev);
  ASSERT_EQ(both.sizes(), (std::vector<std::int64_t>{2, 1, 3, 3}));
  EXPECT_TRUE(torch::equal(
      both, (~blocked).view({1, 1, 3, 3}).logical_and((~padded).view({2, 1, 1, 3}))));

  // A mask per sample already has its batch axis and gains just the one for heads.
  const auto per_sample = torch::rand({2, 3, 3}) > 0.5;
  EXPECT_TRUE(torch::equal(detail::sdpa_mask(per_sample, {}, 2, dev), (~per_sample).unsqueeze(1)));
  EXPECT_EQ(detail::sdpa_mask({}, padded, 2, dev).sizes(), (std::vector<std::int64_t>{2, 1, 1, 3}));
}

// Copies the four projections into LibTorch's own multi-head attention, an independent oracle.
torch::nn::MultiheadAttention oracle_of(detail::DenseAttentionBase& layer) {
  torch::nn::MultiheadAttention mha(
      torch::nn::MultiheadAttentionOptions(layer.d_model, layer.n_heads));
  torch::NoGradGuard no_grad;
  // LibTorch keeps the three input projections in one matrix of 3 * d_model rows, in the order
  // query, key, value. Another order would load without an error, as the blocks have equal shapes.
  mha->in_proj_weight.copy_(torch::cat(
      {layer.q_proj->weight, layer.k_proj->weight, layer.v_proj->weight}, 0));
  mha->in_proj_bias.copy_(torch::cat({layer.q_proj->bias, layer.k_proj->bias, layer.v_proj->bias}));
  mha->out_proj->weight.copy_(layer.out_proj->weight);
  mha->out_proj->bias.copy_(layer.out_proj->bias);
  mha->eval();
  return mha;
}

// Biases start at zero, so a bias that is dropped or swapped would go unnoticed in the comparison
// with the oracle.
void randomise_biases(detail::DenseAttentionBase& layer) {
  torch::NoGradGuard no_grad;
  for (auto* l : {&layer.q_proj, &layer.k_proj, &layer.v_proj, &layer.out_proj}) {
    (*l)->bias.normal_();
  }
}

TEST(SelfAttn, MatchesMultiheadAttentionWithPositionsAndMask) {
  SelfAttn self(8, 2);
  randomise_biases(*self);
  self->eval();
  const auto x = torch::randn({2, 5, 8});
  const auto pos = torch::randn({2, 5, 8});
  auto blocked = torch::rand({5, 5}) > 0.6;
  // Each token may see itself, so no row is blocked entirely. Such a row would give NaN in the
  // oracle, while these layers return zeros.
  blocked.fill_diagonal_(false);
  auto mha = oracle_of(*self);
  // The oracle takes an additive float mask: minus infinity on a score removes the pair in the
  // softmax.
  const auto additive = torch::zeros({5, 5}).masked_fill(blocked, -INFINITY);
  // The oracle expects (sequence, batch, width), hence the transposes here and on its result.
  // Positions go into query and key, while the value below is plain x.
  const auto qk = (x + pos).transpose(0, 1);
  const auto want = std::get<0>(mha->forward(qk, qk, x.transpose(0, 1), {}, false, additive));
  EXPECT_TRUE(torch::allclose(self(x, pos, blocked), want.transpose(0, 1), 1e-5, 1e-5));

  // The shared mask equals the same mask per sample, and an all-false mask no mask.
  EXPECT_TRUE(torch::allclose(self(x, pos, blocked), self(x, pos, blocked.expand({2, 5, 5}))));
  // Blocking nothing has to equal passing no mask.
  EXPECT_TRUE(torch::allclose(self(x, pos, torch::zeros({5, 5}, torch::kBool)), self(x, pos)));
}

TEST(SelfAttn, PositionsReachQueriesAndKeysButNeverValues) {
  SelfAttn self(8, 2);
  randomise_biases(*self);
  const auto x = torch::randn({1, 4, 8});
  // Leaving out the positions is the same as adding zeros.
  EXPECT_TRUE(torch::allclose(self(x), self(x, torch::zeros({1, 4, 8}))));
  const auto pos = torch::randn({1, 4, 8});
  EXPECT_FALSE(torch::allclose(self(x), self(x, pos)));
  {
    // With constant scores the output is the mean of the values: pos must not move it.
    torch::NoGradGuard no_grad;
    // With zero weights queries and keys reduce to their biases, equal for all tokens, so all
    // scores are equal. Positions added to the values would still shift the mean.
    self->q_proj->weight.zero_();
    self->k_proj->weight.zero_();
  }
  EXPECT_TRUE(torch::allclose(self(x), self(x, pos), 1e-6, 1e-6));
}

TEST(DenseCrossAttn, MatchesMultiheadAttentionAndIgnoresPaddedMemory) {
  DenseCrossAttn cross(8, 4);
  randomise_biases(*cross);
  const auto query = torch::randn({2, 3, 8});
  const auto memory = torch::randn({2, 6, 8});
  const auto qpos = torch::randn({2, 3, 8});
  const auto mpos = torch::randn({2, 6, 8});
  auto padded = torch::zeros({2, 6}, torch::kBool);
  // Sample 0 loses the last two of its six memory tokens while sample 1 keeps all, so a mask
  // applied to the wrong sample would show.
  padded.index_put_({0, torch::indexing::Slice(4, 6)}, true);
  auto mha = oracle_of(*cross);
  // key_padding_mask also marks with true what is ignored, so padded goes in without inversion.
  // Memory positions are added to the key and not to the value.
  const auto want = std::get<0>(mha->forward((query + qpos).transpose(0, 1),
                                             (memory + mpos).transpose(0, 1),
                                             memory.transpose(0, 1), padded, false));
  const auto got = cross(query, memory, qpos, mpos, padded);
  EXPECT_TRUE(torch::allclose(got, want.transpose(0, 1), 1e-5, 1e-5));

  auto changed = memory.clone();
  // Large values in the masked tokens would move the output clearly if they still took part.
  changed.index_put_({0, torch::indexing::Slice(4, 6)}, 50.0);
  EXPECT_TRUE(torch::allclose(got, cross(query, changed, qpos, mpos, padded), 1e-6, 1e-6));
}

TEST(DenseAttention, DropoutActsOnlyInTrainingMode) {
  SelfAttn self(8, 2, 0.5);
  const auto x = torch::randn({2, 6, 8});
  self->eval();
  EXPECT_TRUE(torch::equal(self(x), self(x)));
  self->train();
  // Two calls draw separate dropout masks, so identical outputs are practically impossible at rate
  // 0.5.
  EXPECT_FALSE(torch::equal(self(x), self(x)));
  // At rate 0 training mode must be deterministic too.
  SelfAttn no_dropout(8, 2, 0.0);
  no_dropout->train();
  EXPECT_TRUE(torch::equal(no_dropout(x), no_dropout(x)));
}

TEST(DenseAttention, AQueryWithNothingToAttendToGetsZerosNotNaN) {
  DenseCrossAttn cross(8, 2);
  const auto query = torch::randn({2, 3, 8}, torch::requires_grad());
  const auto memory = torch::randn({2, 4, 8}, torch::requires_grad());
  auto padded = torch::zeros({2, 4}, torch::kBool);
  // A softmax over nothing but minus infinity is 0/0, which would give NaN for the whole sample.
  padded[1].fill_(true);  // sample 1 has no memory at all
  // forward is called directly because the module holder's call operator is a template, which
  // cannot deduce a type from the empty braces.
  const auto out = cross->forward(query, memory, {}, {}, padded);
  EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
  EXPECT_TRUE(torch::equal(out[1], torch::zeros({3, 8})));  // out_proj bias is zero
  // The gradients need their own check: a NaN hidden in the forward pass by replacing it can still
  // come back in the backward pass.
  out.sum().backward();
  EXPECT_TRUE(torch::isfinite(query.grad()).all().item<bool>());
  EXPECT_TRUE(torch::isfinite(memory.grad()).all().item<bool>());
  // This gradient sums over both samples, so one NaN from sample 1 would spoil the update for the
  // whole batch.
  EXPECT_TRUE(torch::isfinite(cross->q_proj->weight.grad()).all().item<bool>());
}

TEST(AttentionLayers, InitialisationDrawsMatchPyTorch) {
  // Seeded directly before construction, because the constructor draws the initial weights. An
  // extra draw, or another order of draws, would shift the values that follow.
  torch::manual_seed(0);
  MSDeformAttnGrid deform(MSDeformAttnGridOptions{.d_model = 16, .n_heads = 4, .n_levels = 2,
                                                  .n_points = 3});
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*deform, "deform"));
  // Seeded again so that the second layer does not depend on how many numbers the first one drew.
  torch::manual_seed(0);
  SelfAttn self(8, 2);
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*self, "self_attn"));
}

}  // namespace
}  // namespace quoril_tavrin::models
