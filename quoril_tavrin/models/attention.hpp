#pragma once
// Attention layers of the DETR decoder: grid-sample multi-scale deformable
// cross-attention, and dense multi-head self- and cross-attention.
//
// Boolean masks are in the blocked convention everywhere (true = may not
// attend; for key padding, true = padded key); `detail::sdpa_mask` is the one
// place that turns them into the keep convention of the attention core.

#include <array>
#include <cstdint>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

#include "quoril_tavrin/models/common.hpp"

namespace quoril_tavrin::models {

/// Rows and columns (h, w) of each feature level, in memory order.
using SpatialShapes = std::vector<std::array<std::int64_t, 2>>;

namespace detail {

/// Mixed-precision autocast switched off for `device`'s type until the returned guard ends.
inline AutocastOff autocast_off(const torch::Device& device) { return AutocastOff(device); }

/// The keep mask (true = may attend) of a blocked attention mask and a key padding mask,
/// or an undefined tensor when both are undefined. `blocked` (N, N) becomes (1, 1, N, N),
/// (B, N, N) becomes (B, 1, N, N), other ranks are inverted unchanged; `key_padding_mask`
/// (B, S) becomes (B, 1, 1, S); both together give their conjunction, broadcast.
/// `batch_size` and `device` are accepted and not used.
torch::Tensor sdpa_mask(const torch::Tensor& blocked, const torch::Tensor& key_padding_mask,
                        std::int64_t batch_size, const torch::Device& device);

}  // namespace detail

/// Settings of the deformable cross-attention.
struct MSDeformAttnGridOptions {
  std::int64_t d_model = 256;  ///< Width D of queries, values and result; a multiple of n_heads.
  std::int64_t n_heads = 8;    ///< Number of heads H, at least 1.
  std::int64_t n_levels = 3;   ///< Number of feature levels L.
  std::int64_t n_points = 4;   ///< Sampling points P per head and level.
};

/// Multi-scale deformable attention that samples the memory with `grid_sample`: every query
/// mixes P bilinear samples per head and level, placed around its reference point by learned
/// offsets (in cells of each level) and weighted by one softmax per head over all L x P samples.
/// Parameters, in order: sampling_offsets (H*L*P*2, D), attention_weights (H*L*P, D),
/// value_proj (D, D), output_proj (D, D), each with a bias.
class MSDeformAttnGridImpl : public torch::nn::Module {
 public:
  /// Throws: ValueError "d_model must be divisible by n_heads" (also for zero heads).
  explicit MSDeformAttnGridImpl(const MSDeformAttnGridOptions& options = {});
  MSDeformAttnGridImpl(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_levels = 3,
                       std::int64_t n_points = 4)
      : MSDeformAttnGridImpl(MSDeformAttnGridOptions{d_model, n_heads, n_levels, n_points}) {}

  /// Re-initialises the four layers in place: zero offset weights with a bias that points
  /// head h along the direction 2 pi h / H (scaled onto the square, point p at (p + 1) cells),
  /// zero attention weights (equal mixing), Xavier-uniform value and output weights, zero biases.
  void reset_parameters();

  /// `query` (B, Nq, D); `reference_points` (B, Nq, 2), or (B, Nq, L, 2) for one reference
  /// per level, as (x, y) fractions of the canvas; `value` (B, S, D), the L maps flattened
  /// row-major and concatenated; `spatial_shapes` L pairs (h_l, w_l); `level_wh` (L, 2)
  /// [[w_l, h_l], ...]; `key_padding_mask` (B, S) bool (true = padded) or undefined.
  /// The sampling runs in fp32 with autocast off; the projections in the caller's precision.
  /// Returns (B, Nq, D) in the query's dtype.
  /// Throws: ValueError "expected {L} levels, got {n}" before any projection runs, and the
  /// unpacking error of a query that is not 3-D.
  torch::Tensor forward(const torch::Tensor& query, const torch::Tensor& reference_points,
                        const torch::Tensor& value, const SpatialShapes& spatial_shapes,
                        const torch::Tensor& level_wh,
                        const torch::Tensor& key_padding_mask = {});

  std::int64_t d_model;   ///< D.
  std::int64_t n_heads;   ///< H.
  std::int64_t n_levels;  ///< L.
  std::int64_t n_points;  ///< P.
  std::int64_t head_dim;  ///< D / H.
  torch::nn::Linear sampling_offsets{nullptr};   ///< D to H*L*P*2, laid out (H, L, P, xy).
  torch::nn::Linear attention_weights{nullptr};  ///< D to H*L*P, laid out (H, L*P).
  torch::nn::Linear value_proj{nullptr};         ///< D to D.
  torch::nn::Linear output_proj{nullptr};        ///< D to D.
};
TORCH_MODULE(MSDeformAttnGrid);

namespace detail {

/// Fields, projections and head split shared by the two dense attention layers.
class DenseAttentionBase : public torch::nn::Module {
 public:
  /// Throws: ValueError "d_model must be divisible by n_heads" (also for zero heads).
  DenseAttentionBase(std::int64_t d_model, std::int64_t n_heads, double dropout);

  /// (B, N, D) viewed as (B, H, N, head_dim), without a copy.
  /// Throws: the unpacking error of a tensor that is not 3-D.
  torch::Tensor split(const torch::Tensor& t) const;

  std::int64_t d_model;  ///< D.
  std::int64_t n_heads;  ///< H.
  std::int64_t head_dim;  ///< D / H.
  double dropout;         ///< Attention dropout probability, applied in training mode only.
  torch::nn::Linear q_proj{nullptr};    ///< D to D.
  torch::nn::Linear k_proj{nullptr};    ///< D to D.
  torch::nn::Linear v_proj{nullptr};    ///< D to D.
  torch::nn::Linear out_proj{nullptr};  ///< D to D.

 protected:
  /// Attention of split q, k, v under a keep mask, merged back to (B, N, D) and projected.
  torch::Tensor attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                       const torch::Tensor& keep, std::int64_t batch, std::int64_t n);
};

}  // namespace detail

/// Multi-head self-attention in the detection-transformer convention: the positional
/// embedding is added before the query and key projections, never before the value one.
/// Parameters, in order: q_proj, k_proj, v_proj, out_proj, each (D, D) with a D bias.
class SelfAttnImpl : public detail::DenseAttentionBase {
 public:
  /// Throws: ValueError "d_model must be divisible by n_heads".
  SelfAttnImpl(std::int64_t d_model, std::int64_t n_heads, double dropout = 0.0)
      : DenseAttentionBase(d_model, n_heads, dropout) {}

  /// `x` (B, N, D); `pos` (B, N, D) or undefined; `attn_mask` (N, N) or (B, N, N) bool,
  /// true = query i may not attend to key j, or undefined. Returns (B, N, D).
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& pos = {},
                        const torch::Tensor& attn_mask = {});
};
TORCH_MODULE(SelfAttn);

/// Multi-head cross-attention from queries to a flattened memory, the dense alternative
/// to the deformable attention. Same parameters as SelfAttn.
class DenseCrossAttnImpl : public detail::DenseAttentionBase {
 public:
  /// Throws: ValueError "d_model must be divisible by n_heads".
  DenseCrossAttnImpl(std::int64_t d_model, std::int64_t n_heads, double dropout = 0.0)
      : DenseAttentionBase(d_model, n_heads, dropout) {}

  /// `query` (B, Nq, D); `memory` (B, S, D); `query_pos` and `memory_pos` added to queries
  /// and keys (undefined: none); `key_padding_mask` (B, S) bool, true = padded, or undefined.
  /// Returns (B, Nq, D).
  torch::Tensor forward(const torch::Tensor& query, const torch::Tensor& memory,
                        const torch::Tensor& query_pos = {},
                        const torch::Tensor& memory_pos = {},
                        const torch::Tensor& key_padding_mask = {});
};
TORCH_MODULE(DenseCrossAttn);

}  // namespace quoril_tavrin::models
