/*
 * Implements multi-head attention in two forms. The deformable form predicts a few sampling
 * positions and weights per query, reads the multi-level value maps there bilinearly and mixes the
 * samples. The dense forms project queries, keys and values, split them into heads and share one
 * attention step and output projection. They turn their "blocked" or "padded" masks into a single
 * "keep" mask first, because the attention call expects true where a key may be used.
 */
#include "quoril_tavrin/models/attention.hpp"

#include <cmath>
#include <string>

#include <torch/nn/functional/vision.h>
#include <torch/nn/init.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::models {

namespace F = torch::nn::functional;

namespace {

[[noreturn]] void throw_not_divisible() {
  throw core::ValueError("d_model must be divisible by n_heads");
}

void check_divisible(std::int64_t d_model, std::int64_t n_heads) {
  // A zero head count is refused by the same test instead of dividing by zero.
  if (n_heads == 0 || d_model % n_heads != 0) throw_not_divisible();
}

}  // namespace

// ---------------------------------------------------------------------------
// Masks

torch::Tensor detail::sdpa_mask(const torch::Tensor& blocked,
                                const torch::Tensor& key_padding_mask,
                                std::int64_t /*batch_size*/, const torch::Device& /*device*/) {
  // Stays undefined when neither mask is given, which the attention call receives as no mask at
  // all.
  torch::Tensor keep;
  if (blocked.defined()) {
    keep = blocked.logical_not();
    // A (Nq, Nk) mask becomes (1, 1, Nq, Nk) and is shared by the batch and the heads; a (B, Nq,
    // Nk) mask becomes (B, 1, Nq, Nk) and is shared by the heads only.
    if (keep.dim() == 2) {
      keep = keep.unsqueeze(0).unsqueeze(0);
    } else if (keep.dim() == 3) {
      keep = keep.unsqueeze(1);
    }
  }
  if (key_padding_mask.defined()) {
    // (B, Nk) becomes (B, 1, 1, Nk), so a padded key is hidden from every head and every query of
    // its image. Combined with the other mask, a key is used only if both allow it.
    const torch::Tensor kp = key_padding_mask.logical_not().unsqueeze(1).unsqueeze(2);
    keep = keep.defined() ? keep.logical_and(kp) : kp;
  }
  return keep;
}

// ---------------------------------------------------------------------------
// Deformable attention

MSDeformAttnGridImpl::MSDeformAttnGridImpl(const MSDeformAttnGridOptions& options) {
  // This must come before the division below: the reshapes in forward rely on n_heads * head_dim
  // being exactly d_model.
  check_divisible(options.d_model, options.n_heads);
  d_model = options.d_model;
  n_heads = options.n_heads;
  n_levels = options.n_levels;
  n_points = options.n_points;
  head_dim = d_model / n_heads;
  sampling_offsets = register_module(
      "sampling_offsets", torch::nn::Linear(d_model, n_heads * n_levels * n_points * 2));
  attention_weights = register_module(
      "attention_weights", torch::nn::Linear(d_model, n_heads * n_levels * n_points));
  value_proj = register_module("value_proj", torch::nn::Linear(d_model, d_model));
  output_proj = register_module("output_proj", torch::nn::Linear(d_model, d_model));
  reset_parameters();
}

void MSDeformAttnGridImpl::reset_parameters() {
  // The in-place writes below touch leaf parameters that require gradients, which autograd refuses
  // while it is recording.
  torch::NoGradGuard no_grad;
  // With zero weights the first offsets come from the bias alone, so they are the same for every
  // query until training changes the weights.
  torch::nn::init::zeros_(sampling_offsets->weight);
  // The angle step is formed in double and applied to a float32 ramp, so the
  // ring matches the float32 values that checkpoints were trained from.
  const double step = 2.0 * M_PI / static_cast<double>(n_heads);
  const torch::Tensor thetas = torch::arange(n_heads, torch::kFloat32) * step;
  torch::Tensor grid = torch::stack({thetas.cos(), thetas.sin()}, -1);
  // Dividing by the larger coordinate moves the directions from a circle onto a square: with 8
  // heads, head 1 points at 45 degrees and (0.707, 0.707) becomes (1, 1).
  grid = grid / std::get<0>(grid.abs().max(-1, /*keepdim=*/true));
  grid = grid.view({n_heads, 1, 1, 2}).repeat({1, n_levels, n_points, 1});
  for (std::int64_t p = 0; p < n_points; ++p) {
    // Point p lies p + 1 cells out along its head's direction, so the points of one head start at
    // different distances instead of coinciding.
    grid.select(2, p).mul_(static_cast<double>(p + 1));
  }
  // The flattened order (head, level, point, xy) must match the view of the offsets in forward.
  sampling_offsets->bias.copy_(grid.view({-1}));
  // Zero logits make the softmax uniform: with 4 levels and 4 points each sample starts with
  // weight 1/16.
  torch::nn::init::zeros_(attention_weights->weight);
  torch::nn::init::zeros_(attention_weights->bias);
  torch::nn::init::xavier_uniform_(value_proj->weight);
  torch::nn::init::zeros_(value_proj->bias);
  torch::nn::init::xavier_uniform_(output_proj->weight);
  torch::nn::init::zeros_(output_proj->bias);
}

torch::Tensor MSDeformAttnGridImpl::forward(const torch::Tensor& query,
                                            const torch::Tensor& reference_points,
                                            const torch::Tensor& value,
                                            const SpatialShapes& spatial_shapes,
                                            const torch::Tensor& level_wh,
                                            const torch::Tensor& key_padding_mask) {
  const auto [batch, n_query, unused_width] = unpack_shape3(query);
  (void)unused_width;
  const std::int64_t H = n_heads;
  const std::int64_t L = n_levels;
  const std::int64_t P = n_points;
  if (static_cast<std::int64_t>(spatial_shapes.size()) != L) {
    throw core::ValueError("expected " + std::to_string(L) + " levels, got " +
                           std::to_string(spatial_shapes.size()));
  }

  torch::Tensor v = value_proj(value);
  if (key_padding_mask.defined()) {
    // Zeroing after the projection removes the bias too, so a padded position
    // adds exactly nothing to any sample.
    v = v.masked_fill(key_padding_mask.unsqueeze(-1), 0.0);
  }
  torch::Tensor offsets = sampling_offsets(query).view({batch, n_query, H, L, P, 2});
  // Levels and points share one axis here so that the softmax normalises over both together; the
  // weights of a head sum to 1 across all its levels, not within each.
  const torch::Tensor logits = attention_weights(query).view({batch, n_query, H, L * P});

  torch::Tensor out;
  {
    // Position arithmetic and sampling run in fp32 even under autocast, since half precision would
    // round the sampling positions coarsely.
    const auto guard = detail::autocast_off(query.device());
    offsets = offsets.to(torch::kFloat32);
    const torch::Tensor weights =
        torch::softmax(logits.to(torch::kFloat32), -1).view({batch, n_query, H, L, P});
    torch::Tensor ref = reference_points.to(torch::kFloat32);
    // (B, Nq, 2) -> (B, Nq, 1, 1, 1, 2); (B, Nq, L, 2) -> (B, Nq, 1, L, 1, 2).
    ref = ref.dim() == 3 ? ref.unsqueeze(2).unsqueeze(2).unsqueeze(2)
                         : ref.unsqueeze(2).unsqueeze(4);
    const torch::Tensor wh = level_wh.to(torch::kFloat32).view({1, 1, 1, L, 1, 2});
    // Offsets are in cells of their own level, so dividing by its (w, h) gives frame fractions.
    // The last step maps 0..1 to the -1..1 range of grid_sample: reference 0.5 plus 1 cell of 32
    // is 0.53125, which becomes 0.0625.
    const torch::Tensor grid = (ref + offsets / wh) * 2.0 - 1.0;

    // The values once as (B, H, head_dim, tokens): every level is then a view whose
    // (h, w) planes are contiguous, which is what grid_sample reads fastest, and heads fold
    // into the batch axis without a copy at any batch size.
    const std::int64_t n_value = v.size(1);
    std::int64_t n_cells = 0;
    for (const auto& [h, w] : spatial_shapes) n_cells += h * w;
    // Too few cells would otherwise leave the trailing tokens silently unread, as the loop below
    // only walks the listed levels.
    if (n_cells != n_value) {
      throw core::ValueError("value has " + std::to_string(n_value) + " tokens, the levels " +
                             std::to_string(n_cells) + " cells");
    }
    const torch::Tensor planes = v.to(torch::kFloat32)
                                     .view({batch, n_value, H, head_dim})
                                     .permute({0, 2, 3, 1})
                                     .contiguous()
                                     .view({batch * H, head_dim, n_value});

    // With align_corners false, -1 and 1 are the outer edges of the border cells, which agrees
    // with fractions of the frame. Samples beyond the map read zeros.
    const auto sample_options = F::GridSampleFuncOptions()
                                    .mode(torch::kBilinear)
                                    .padding_mode(torch::kZeros)
                                    .align_corners(false);
    std::vector<torch::Tensor> samples;
    samples.reserve(static_cast<std::size_t>(L));
    // Tokens must be concatenated in the order of spatial_shapes, row by row within a level: for
    // levels of 64x64 and 32x32 the second one starts at token 4096.
    std::int64_t start = 0;
    for (std::int64_t l = 0; l < L; ++l) {
      const auto [h, w] = spatial_shapes[static_cast<std::size_t>(l)];
      // Heads are folded into the batch axis so one grid_sample serves them all.
      const torch::Tensor value_map = planes.narrow(2, start, h * w).view({batch * H, head_dim, h, w});
      start += h * w;
      // Selecting the level leaves (B, Nq, H, P, 2); heads then move next to the batch so that the
      // folded order equals that of the value planes.
      const torch::Tensor level_grid =
          grid.select(3, l).permute({0, 2, 1, 3, 4}).reshape({batch * H, n_query, P, 2});
      samples.push_back(F::grid_sample(value_map, level_grid, sample_options));
    }
    // Stacking before the last axis gives (..., Nq, L, P), so flattening it lines each sample up
    // with its weight, which was laid out level first, then point.
    const torch::Tensor stacked =
        torch::stack(samples, -2).view({batch * H, head_dim, n_query, L * P});
    // The axis of size 1 broadcasts one weight over all channels of a head.
    const torch::Tensor mix =
        weights.permute({0, 2, 1, 3, 4}).reshape({batch * H, 1, n_query, L * P});
    out = (stacked * mix).sum(-1).view({batch, H * head_dim, n_query}).transpose(1, 2);
  }
  // The fp32 result returns to the query's type so that the output projection sees the same type
  // as the other projections' query input.
  if (query.scalar_type() != torch::kFloat32) out = out.to(query.scalar_type());
  return output_proj(out);
}

// ---------------------------------------------------------------------------
// Dense attention

detail::DenseAttentionBase::DenseAttentionBase(std::int64_t d_model, std::int64_t n_heads,
                                               double dropout) {
  check_divisible(d_model, n_heads);
  this->d_model = d_model;
  this->n_heads = n_heads;
  head_dim = d_model / n_heads;
  this->dropout = dropout;
  q_proj = register_module("q_proj", torch::nn::Linear(d_model, d_model));
  k_proj = register_module("k_proj", torch::nn::Linear(d_model, d_model));
  v_proj = register_module("v_proj", torch::nn::Linear(d_model, d_model));
  out_proj = register_module("out_proj", torch::nn::Linear(d_model, d_model));
  torch::NoGradGuard no_grad;
  // Each projection starts with Xavier weights and zero bias, replacing the default initialisation
  // of Linear.
  for (auto* layer : {&q_proj, &k_proj, &v_proj, &out_proj}) {
    torch::nn::init::xavier_uniform_((*layer)->weight);
    torch::nn::init::zeros_((*layer)->bias);
  }
}

torch::Tensor detail::DenseAttentionBase::split(const torch::Tensor& t) const {
  const auto [batch, n, unused_width] = unpack_shape3(t);
  (void)unused_width;
  // (B, n, d_model) becomes (B, n_heads, n, head_dim), the layout in which attention treats heads
  // as a batch axis.
  return t.view({batch, n, n_heads, head_dim}).transpose(1, 2);
}

torch::Tensor detail::DenseAttentionBase::attend(const torch::Tensor& q, const torch::Tensor& k,
                                                 const torch::Tensor& v,
                                                 const torch::Tensor& keep, std::int64_t batch,
                                                 std::int64_t n) {
  // The functional attention call applies whatever rate it is given, so evaluation mode has to
  // pass 0 explicitly.
  const double p = is_training() ? dropout : 0.0;
  const torch::Tensor heads = scaled_dot_product_attention(q, k, v, keep, p);
  // The transposed heads are no longer contiguous, which is why this joins them with reshape
  // instead of view.
  return out_proj(heads.transpose(1, 2).reshape({batch, n, d_model}));
}

torch::Tensor SelfAttnImpl::forward(const torch::Tensor& x, const torch::Tensor& pos,
                                    const torch::Tensor& attn_mask) {
  const auto [batch, n, unused_width] = unpack_shape3(x);
  (void)unused_width;
  // Positions steer only which tokens attend to each other; the values come from x alone, so no
  // position is mixed directly into the output.
  const torch::Tensor qk = pos.defined() ? x + pos : x;
  const torch::Tensor q = split(q_proj(qk));
  const torch::Tensor k = split(k_proj(qk));
  const torch::Tensor v = split(v_proj(x));
  const torch::Tensor keep = detail::sdpa_mask(attn_mask, {}, batch, x.device());
  return attend(q, k, v, keep, batch, n);
}

torch::Tensor DenseCrossAttnImpl::forward(const torch::Tensor& query,
                                          const torch::Tensor& memory,
                                          const torch::Tensor& query_pos,
                                          const torch::Tensor& memory_pos,
                                          const torch::Tensor& key_padding_mask) {
  const auto [batch, n_query, unused_width] = unpack_shape3(query);
  (void)unused_width;
  const torch::Tensor q_in = query_pos.defined() ? query + query_pos : query;
  // As in self-attention, positions enter the queries and keys but not the values, which are
  // projected from the plain memory.
  const torch::Tensor k_in = memory_pos.defined() ? memory + memory_pos : memory;
  const torch::Tensor q = split(q_proj(q_in));
  const torch::Tensor k = split(k_proj(k_in));
  const torch::Tensor v = split(v_proj(memory));
  const torch::Tensor keep = detail::sdpa_mask({}, key_padding_mask, batch, query.device());
  return attend(q, k, v, keep, batch, n_query);
}

}  // namespace quoril_tavrin::models
