/*
 * Checks the context encoder and the point decoder on tiny random inputs. Expected parameter
 * tables are assembled from small row builders and compared by name and shape. The behavioural
 * tests share one input batch and one options builder, then look at the hidden states and points
 * that the decoder returns per layer. They cover gradient flow, how each layer's reference points
 * are chosen, and whether the self-attention mask isolates query groups. Tests that compare
 * outputs switch to eval mode first, because the shared options set a dropout of 0.1.
 */
#include "quoril_tavrin/models/decoder.hpp"

#include <gtest/gtest.h>
#include <torch/nn/modules/linear.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/heads.hpp"
#include "support/expect_error.hpp"
#include "support/param_table.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::ParamRow;
using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;

// Takes the output width first, the reverse of the torch Linear constructor, because the weight is
// stored as {out, in}. For example, out 32 and in 8 expect a weight of {32, 8} and a bias of {32}.
std::vector<ParamRow> linear(const std::string& name, std::int64_t out, std::int64_t in) {
  return {{name + ".weight", {out, in}}, {name + ".bias", {out}}};
}

std::vector<ParamRow> concat(std::initializer_list<std::vector<ParamRow>> parts) {
  std::vector<ParamRow> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The prefix must bring its own trailing dot, as in "layers.0.self_attn.", since the projection
// names are appended directly.
std::vector<ParamRow> dense_attention(const std::string& prefix, std::int64_t d) {
  return concat({linear(prefix + "q_proj", d, d), linear(prefix + "k_proj", d, d),
                 linear(prefix + "v_proj", d, d), linear(prefix + "out_proj", d, d)});
}

std::vector<ParamRow> norm(const std::string& name, std::int64_t d) {
  return {{name + ".weight", {d}}, {name + ".bias", {d}}};
}

TEST(CoarseContextEncoder, KeepsTheMapShapeWithNamedLayers) {
  CoarseContextEncoder enc(2, 8, 2, 16, 0.0);
  const auto layer = [](const std::string& p) {
    return concat({dense_attention(p + "self_attn.", 8), linear(p + "linear1", 16, 8),
                   linear(p + "linear2", 8, 16), norm(p + "norm1", 8), norm(p + "norm2", 8)});
  };
  EXPECT_TRUE(parameters_match(*enc, concat({layer("layers.0."), layer("layers.1.")})));
  const auto map = torch::randn({2, 8, 3, 5});
  // The position map has a batch of 1 against two images, so it has to broadcast over the batch.
  const auto out = enc(map, torch::randn({1, 8, 3, 5}));
  EXPECT_EQ(out.sizes().vec(), (Shape{2, 8, 3, 5}));
  // A matching shape alone would also pass if the layers returned their input unchanged.
  EXPECT_FALSE(torch::allclose(out, map));
}

TEST(TavrinDecoder, LayerAndPointHeadParametersPerCrossAttentionKind) {
  const auto tail = [](std::int64_t d) {
    return concat({norm("layers.0.norm2", d), linear("layers.0.linear1", 32, d),
                   linear("layers.0.linear2", d, 32), norm("layers.0.norm3", d),
                   linear("point_heads.0.mlp.layers.0", d, d),
                   linear("point_heads.0.mlp.layers.1", d, d),
                   linear("point_heads.0.mlp.layers.2", 2, d)});
  };
  // cross_attn is left at its default here, and the first table below shows that this default
  // builds the deformable layers.
  const TavrinDecoderOptions base{.num_layers = 1, .d_model = 8, .n_heads = 2, .d_ffn = 32,
                                  .n_levels = 2, .n_points = 3};
  TavrinDecoder deformable(base);
  // With 2 heads, 2 levels and 3 points there are 12 sampling locations per query. That makes 12
  // attention weights and, with x and y for each location, 24 offsets.
  EXPECT_TRUE(parameters_match(
      *deformable,
      concat({dense_attention("layers.0.self_attn.", 8), norm("layers.0.norm1", 8),
              linear("layers.0.cross_attn.sampling_offsets", 2 * 2 * 3 * 2, 8),
              linear("layers.0.cross_attn.attention_weights", 2 * 2 * 3, 8),
              linear("layers.0.cross_attn.value_proj", 8, 8),
              linear("layers.0.cross_attn.output_proj", 8, 8), tail(8)})));
  // Changing the kind replaces only the cross-attention rows; the self-attention, norm,
  // feed-forward and point head rows stay the same.
  auto dense_options = base;
  dense_options.cross_attn = "dense";
  TavrinDecoder dense(dense_options);
  EXPECT_TRUE(parameters_match(
      *dense, concat({dense_attention("layers.0.self_attn.", 8), norm("layers.0.norm1", 8),
                      dense_attention("layers.0.cross_attn.", 8), tail(8)})));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { TavrinDecoder(TavrinDecoderOptions{.num_layers = 0}); },
      "num_layers must be at least 1, got 0"));
}

// A small batch: 2 images, 6 point queries of width 8, memory of 4x4 and 2x2 cells.
struct DecoderInputs {
  SpatialShapes shapes{{4, 4}, {2, 2}};
  torch::Tensor level_wh = torch::tensor({4.0f, 4.0f, 2.0f, 2.0f}).view({2, 2});
  torch::Tensor content = torch::randn({2, 6, 8});
  torch::Tensor pos = torch::randn({2, 6, 8});
  torch::Tensor ref = torch::rand({2, 6, 2});
  // The 20 memory rows are the 16 cells of the first level followed by the 4 of the second, so
  // this length must change together with shapes.
  torch::Tensor memory = torch::randn({2, 20, 8});
  torch::Tensor memory_pos = torch::randn({1, 20, 8});
};

TavrinDecoderOptions small(const std::string& cross_attn, bool refine = true) {
  return {.num_layers = 2, .d_model = 8, .n_heads = 2, .d_ffn = 16, .dropout = 0.1,
          .n_levels = 2, .n_points = 2, .cross_attn = cross_attn, .iterative_refine = refine};
}

TEST(TavrinDecoder, RunsForwardAndBackwardWithBothCrossAttentionKinds) {
  for (const char* kind : {"deformable", "dense"}) {
    SCOPED_TRACE(kind);
    DecoderInputs in;
    TavrinDecoder decoder(small(kind));
    decoder->train();
    for (auto& p : decoder->parameters()) {
      // Point heads start at zero; shake them so that gradients reach every layer.
      if (p.dim() == 2 && p.abs().max().item<float>() == 0.0f) {
        // Autograd rejects an in-place write to a leaf that requires gradients unless gradient
        // mode is off. A zero weight matrix would also pass a zero gradient back to the layers
        // before it, failing the check that each parameter receives some.
        torch::NoGradGuard no_grad;
        p.normal_(0.0, 0.1);
      }
    }
    const auto out = decoder(in.content, in.pos, in.ref, in.memory, in.shapes, in.level_wh,
                             in.memory_pos);
    ASSERT_EQ(out.hidden_states.size(), 2u);
    ASSERT_EQ(out.points.size(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_EQ(out.hidden_states[l].sizes().vec(), (Shape{2, 6, 8}));
      EXPECT_EQ(out.points[l].sizes().vec(), (Shape{2, 6, 2}));
      EXPECT_EQ(out.points[l].scalar_type(), torch::kFloat32);
      EXPECT_TRUE(((out.points[l] >= 0) & (out.points[l] <= 1)).all().item<bool>());
    }
    (out.hidden_states[1].square().mean() + out.points[0].sum() + out.points[1].sum()).backward();
    // The loss includes the points of both layers because the second layer's reference is
    // detached: without points[0], the first point head would get no gradient at all.
    for (const auto& p : decoder->named_parameters()) {
      ASSERT_TRUE(p.value().grad().defined()) << p.key();
      EXPECT_TRUE(torch::isfinite(p.value().grad()).all().item<bool>()) << p.key();
      EXPECT_GT(p.value().grad().abs().sum().item<float>(), 0.0f) << p.key();
    }
  }
}

// A fresh head adds 0 to the logit of the reference, so each layer returns
// sigmoid(inverse_sigmoid(ref)), which is ref up to rounding. The tolerances cover that round
// trip.
TEST(TavrinDecoder, FreshPointHeadsLeaveEveryLayerAtTheReference) {
  DecoderInputs in;
  TavrinDecoder decoder(small("deformable"));
  decoder->eval();
  const auto out = decoder(in.content, in.pos, in.ref, in.memory, in.shapes, in.level_wh);
  for (const auto& points : out.points) EXPECT_TRUE(torch::allclose(points, in.ref, 1e-5, 1e-6));
}

// Makes one layer's head output the same delta for x and y of each query. This works only while
// the last weight matrix is still zero, as it is in a fresh decoder, because then the bias alone
// decides the output.
void set_point_delta(TavrinDecoder& decoder, std::size_t layer, float delta) {
  auto& head = decoder->point_heads->at<PointHeadImpl>(layer);
  auto& last = head.mlp->layers->at<torch::nn::LinearImpl>(head.mlp->layers->size() - 1);
  torch::NoGradGuard no_grad;
  last.bias.fill_(delta);
}

TEST(TavrinDecoder, IterativeRefinementStartsFromThePreviousLayersDetachedPoints) {
  for (const bool refine : {true, false}) {
    SCOPED_TRACE(refine);
    DecoderInputs in;
    TavrinDecoder decoder(small("deformable", refine));
    decoder->eval();
    set_point_delta(decoder, 0, 0.5f);  // layer 0 moves every logit by 0.5, layer 1 by 0
    const auto out = decoder(in.content, in.pos, in.ref, in.memory, in.shapes, in.level_wh);
    // The shift happens in logit space: a reference of 0.5 has logit 0, moves to 0.5 and comes
    // back as about 0.622.
    const auto moved = torch::sigmoid(detail::inverse_sigmoid(in.ref) + 0.5);
    EXPECT_TRUE(torch::allclose(out.points[0], moved, 1e-5, 1e-6));
    // Layer 1 adds 0 to whatever it starts from, so its output reveals its reference: the moved
    // points with refinement, the input reference without.
    EXPECT_TRUE(torch::allclose(out.points[1], refine ? moved : in.ref, 1e-5, 1e-6));
    // No gradient of layer 1's points reaches layer 0's point head through the reference.
    out.points[1].sum().backward();
    // Index 2 is the last of the head's three linear layers, the one whose bias was set above.
    const auto& grad = decoder->point_heads->at<PointHeadImpl>(0).mlp->layers->at<torch::nn::LinearImpl>(2).bias.grad();
    // Autograd leaves the gradient undefined on a leaf that backward never reached, so undefined
    // and all-zero both count as no gradient.
    EXPECT_TRUE(!grad.defined() || grad.abs().sum().item<float>() == 0.0f);
  }
}

TEST(TavrinDecoder, BlockedQueriesNeverSeeEachOther) {
  for (const char* kind : {"deformable", "dense"}) {
    SCOPED_TRACE(kind);
    DecoderInputs in;
    TavrinDecoder decoder(small(kind));
    decoder->eval();
    // Queries 0..2 and 3..5 form two groups that may not attend across.
    auto blocked = torch::ones({6, 6}, torch::kBool);
    // True means blocked. The mask starts fully blocked and the two 3x3 squares on the diagonal
    // are opened, one per group.
    blocked.slice(0, 0, 3).slice(1, 0, 3).fill_(false);
    blocked.slice(0, 3, 6).slice(1, 3, 6).fill_(false);
    const auto base = decoder(in.content, in.pos, in.ref, in.memory, in.shapes, in.level_wh,
                              in.memory_pos, blocked);
    auto other = in.content.clone();
    // Only the content of queries 3..5 changes; positions and references stay equal, so a
    // difference in the first group could come only through attention.
    other.slice(1, 3, 6).normal_();
    const auto changed = decoder(other, in.pos, in.ref, in.memory, in.shapes, in.level_wh,
                                 in.memory_pos, blocked);
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_TRUE(torch::allclose(changed.hidden_states[l].slice(1, 0, 3),
                                  base.hidden_states[l].slice(1, 0, 3), 1e-5, 1e-6));
      // The second group must differ, otherwise the check on the first group would hold merely
      // because the new content had no effect.
      EXPECT_FALSE(torch::allclose(changed.hidden_states[l].slice(1, 3, 6),
                                   base.hidden_states[l].slice(1, 3, 6)));
    }
    // Without the mask the change does reach the first group.
    const auto open = decoder(other, in.pos, in.ref, in.memory, in.shapes, in.level_wh,
                              in.memory_pos);
    // The unmasked run needs its own baseline, since base was computed with the mask. Layer 0 is
    // enough to compare, as a single self-attention already carries the change across.
    const auto open_base = decoder(in.content, in.pos, in.ref, in.memory, in.shapes,
                                   in.level_wh, in.memory_pos);
    EXPECT_FALSE(torch::allclose(open.hidden_states[0].slice(1, 0, 3),
                                 open_base.hidden_states[0].slice(1, 0, 3)));
  }
}

}  // namespace
}  // namespace quoril_tavrin::models
