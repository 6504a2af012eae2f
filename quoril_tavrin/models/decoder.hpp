#pragma once
// Transformer layers of the DETR model: the coarse context encoder over the
// coarsest pyramid map, and the point-query decoder with iterative point
// refinement.

#include <cstdint>
#include <string>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include "quoril_tavrin/models/attention.hpp"

namespace quoril_tavrin::models {

/// One post-norm encoder layer: self-attention, then a ReLU feed-forward block, each with
/// dropout on its residual branch and a layer norm after the sum.
/// Parameters: self_attn.*, linear1, linear2, norm1, norm2.
class CoarseEncoderLayerImpl : public torch::nn::Module {
 public:
  CoarseEncoderLayerImpl(std::int64_t d_model, std::int64_t nhead, std::int64_t dim_feedforward,
                         double dropout);

  /// `src` (B, N, D) tokens, `pos` (B or 1, N, D) added to queries and keys.
  torch::Tensor forward(const torch::Tensor& src, const torch::Tensor& pos);

  double dropout;  ///< Dropout probability of the residual branches and the attention.
  SelfAttn self_attn{nullptr};
  torch::nn::Linear linear1{nullptr};  ///< D to dim_feedforward.
  torch::nn::Linear linear2{nullptr};  ///< dim_feedforward to D.
  torch::nn::LayerNorm norm1{nullptr};
  torch::nn::LayerNorm norm2{nullptr};
};
TORCH_MODULE(CoarseEncoderLayer);

/// Dense self-attention over the cells of one feature map, `layers` encoder layers deep.
/// Parameters: layers.{i}.*.
class CoarseContextEncoderImpl : public torch::nn::Module {
 public:
  /// Throws: ValueError "d_model must be divisible by n_heads".
  CoarseContextEncoderImpl(std::int64_t layers, std::int64_t d_model, std::int64_t nhead,
                           std::int64_t dim_feedforward, double dropout);

  /// `map` (B, D, h, w) and its position map (B or 1, D, h, w) to a map of the same shape.
  torch::Tensor forward(const torch::Tensor& map, const torch::Tensor& pos);

  torch::nn::ModuleList layers{nullptr};  ///< CoarseEncoderLayer modules.
};
TORCH_MODULE(CoarseContextEncoder);

/// Settings of the point-query decoder.
struct TavrinDecoderOptions {
  std::int64_t num_layers = 6;      ///< Decoder layers, at least 1.
  std::int64_t d_model = 256;       ///< Query and memory width D.
  std::int64_t n_heads = 8;         ///< Heads of every attention; divides D.
  std::int64_t d_ffn = 1024;        ///< Feed-forward width.
  double dropout = 0.0;             ///< Dropout probability, 0..1, training mode only.
  std::int64_t n_levels = 4;        ///< Memory levels.
  std::int64_t n_points = 4;        ///< Sampling points per head and level (deformable).
  std::string cross_attn = "deformable";  ///< "dense" for dense cross-attention; any other
                                          ///< value selects the deformable attention.
  bool iterative_refine = true;  ///< Each layer starts from the previous layer's points.
};

/// One post-norm decoder layer: self-attention among the point queries (honouring the
/// blocked attention mask), cross-attention to the memory, ReLU feed-forward; dropout on each
/// residual branch and a layer norm after each sum.
/// Parameters: self_attn.*, norm1, cross_attn.*, norm2, linear1, linear2, norm3.
class TavrinDecoderLayerImpl : public torch::nn::Module {
 public:
  explicit TavrinDecoderLayerImpl(const TavrinDecoderOptions& options);

  /// `tgt` (B, Q, D) content; `query_pos` (B, Q, D); `ref` (B, Q, 2) fp32 reference points;
  /// `memory` (B, S, D) with `shapes` and `level_wh`; `memory_pos` (B or 1, S, D) or undefined
  /// (used by dense cross-attention only); `attn_mask` (Q, Q) or (B, Q, Q) blocked, or undefined.
  torch::Tensor forward(const torch::Tensor& tgt, const torch::Tensor& query_pos,
                        const torch::Tensor& ref, const torch::Tensor& memory,
                        const SpatialShapes& shapes, const torch::Tensor& level_wh,
                        const torch::Tensor& memory_pos, const torch::Tensor& attn_mask);

  bool dense;      ///< Dense cross-attention instead of deformable.
  double dropout;  ///< Dropout probability of the residual branches and the attention.
  SelfAttn self_attn{nullptr};
  torch::nn::LayerNorm norm1{nullptr};
  MSDeformAttnGrid deform_attn{nullptr};  ///< Registered as "cross_attn" when deformable.
  DenseCrossAttn dense_attn{nullptr};     ///< Registered as "cross_attn" when dense.
  torch::nn::LayerNorm norm2{nullptr};
  torch::nn::Linear linear1{nullptr};  ///< D to d_ffn.
  torch::nn::Linear linear2{nullptr};  ///< d_ffn to D.
  torch::nn::LayerNorm norm3{nullptr};
};
TORCH_MODULE(TavrinDecoderLayer);

/// Hidden states and points of every decoder layer, in layer order.
struct DecoderOutputs {
  std::vector<torch::Tensor> hidden_states;  ///< (B, Q, D) per layer.
  std::vector<torch::Tensor> points;         ///< (B, Q, 2) fp32 in [0, 1] per layer.
};

/// Point-query decoder: `num_layers` decoder layers, each followed by its point head, which
/// moves the reference points: new = sigmoid(inverse_sigmoid(ref) + delta), in fp32 with
/// autocast off. With `iterative_refine` the next layer starts from the new points, detached;
/// otherwise every layer refines the initial reference points.
/// Parameters: layers.{i}.*, then point_heads.{i}.mlp.layers.{j}.*.
class TavrinDecoderImpl : public torch::nn::Module {
 public:
  /// Throws: ValueError "num_layers must be at least 1, got {n}" and the attention layers'
  /// "d_model must be divisible by n_heads".
  explicit TavrinDecoderImpl(const TavrinDecoderOptions& options = {});

  /// `content` and `query_pos` (B, Q, D); `reference_points` (B, Q, 2) in [0, 1]; `memory`
  /// (B, S, D), its level `shapes` and `level_wh` (L, 2) [[w, h], ...]; `memory_pos` and
  /// `attn_mask` as in TavrinDecoderLayer.
  DecoderOutputs forward(const torch::Tensor& content, const torch::Tensor& query_pos,
                         const torch::Tensor& reference_points, const torch::Tensor& memory,
                         const SpatialShapes& shapes, const torch::Tensor& level_wh,
                         const torch::Tensor& memory_pos = {},
                         const torch::Tensor& attn_mask = {});

  bool iterative_refine;                       ///< Layers start from refined points.
  torch::nn::ModuleList layers{nullptr};       ///< TavrinDecoderLayer modules.
  torch::nn::ModuleList point_heads{nullptr};  ///< One PointHead per layer.
};
TORCH_MODULE(TavrinDecoder);

namespace detail {

/// log(x / (1 - x)) with x clamped to [0, 1] and both terms to at least `eps`, so that
/// points on the frame border map to finite logits.
torch::Tensor inverse_sigmoid(const torch::Tensor& x, double eps = 1e-5);

}  // namespace detail

}  // namespace quoril_tavrin::models
