/*
 * Runs two post-norm transformer stacks: one mixes the cells of a feature map, the other moves
 * query points over an encoded memory. The map encoder flattens its input to tokens, passes them
 * through its layers in turn and folds them back into a map. In the decoder the content tensor
 * runs through the layers, and after each layer the point head of the same index turns it into a
 * shift of the reference points in logit space. Dropout acts in training mode only.
 */
#include "quoril_tavrin/models/decoder.hpp"

#include <string>

#include <torch/nn/functional/dropout.h>
#include <torch/nn/init.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/heads.hpp"

namespace quoril_tavrin::models {

namespace nn = torch::nn;

namespace {

// The one-element shape normalises over the last dimension alone, so each token gets its own mean
// and variance whatever the batch or token count.
nn::LayerNorm layer_norm(std::int64_t d_model) {
  return nn::LayerNorm(nn::LayerNormOptions({d_model}));
}

// Handing back x itself when dropout is inactive draws no random numbers, so evaluation leaves the
// generator state untouched.
torch::Tensor drop(const torch::Tensor& x, double p, bool training) {
  return p > 0.0 && training ? torch::dropout(x, p, /*train=*/true) : x;
}

}  // namespace

// ---------------------------------------------------------------------------
// Coarse context encoder

CoarseEncoderLayerImpl::CoarseEncoderLayerImpl(std::int64_t d_model, std::int64_t nhead,
                                               std::int64_t dim_feedforward, double dropout)
    : dropout(dropout) {
  self_attn = register_module("self_attn", SelfAttn(d_model, nhead, dropout));
  linear1 = register_module("linear1", nn::Linear(d_model, dim_feedforward));
  linear2 = register_module("linear2", nn::Linear(dim_feedforward, d_model));
  norm1 = register_module("norm1", layer_norm(d_model));
  norm2 = register_module("norm2", layer_norm(d_model));
}

torch::Tensor CoarseEncoderLayerImpl::forward(const torch::Tensor& src, const torch::Tensor& pos) {
  const bool training = is_training();
  // The position goes to the attention as a separate argument instead of being added to src, so
  // the residual sum carries content only.
  torch::Tensor x = norm1(src + drop(self_attn(src, pos), dropout, training));
  const torch::Tensor ffn = linear2(drop(torch::relu(linear1(x)), dropout, training));
  return norm2(x + drop(ffn, dropout, training));
}

CoarseContextEncoderImpl::CoarseContextEncoderImpl(std::int64_t n_layers, std::int64_t d_model,
                                                   std::int64_t nhead,
                                                   std::int64_t dim_feedforward,
                                                   double dropout) {
  layers = register_module("layers", nn::ModuleList());
  // With n_layers at 0 the list stays empty and forward returns the values of its input map
  // unchanged.
  for (std::int64_t i = 0; i < n_layers; ++i) {
    layers->push_back(CoarseEncoderLayer(d_model, nhead, dim_feedforward, dropout));
  }
}

torch::Tensor CoarseContextEncoderImpl::forward(const torch::Tensor& map,
                                                const torch::Tensor& pos) {
  const auto batch = map.size(0);
  const auto d = map.size(1);
  const auto h = map.size(2);
  const auto w = map.size(3);
  // Cell (y, x) becomes token y * w + x: on a 2 x 3 map, cell (1, 2) is token 5 of 6. The position
  // map is flattened the same way, so each token keeps its own position.
  torch::Tensor tokens = map.flatten(2).transpose(1, 2);
  const torch::Tensor pos_tokens = pos.flatten(2).transpose(1, 2);
  for (std::size_t i = 0; i < layers->size(); ++i) {
    tokens = layers->at<CoarseEncoderLayerImpl>(i).forward(tokens, pos_tokens);
  }
  // The channel axis must move back in front before the token axis is split into h rows of w;
  // reshaping (B, h*w, D) directly would mix channels with cells.
  return tokens.transpose(1, 2).reshape({batch, d, h, w});
}

// ---------------------------------------------------------------------------
// Decoder

TavrinDecoderLayerImpl::TavrinDecoderLayerImpl(const TavrinDecoderOptions& options)
    : dense(options.cross_attn == "dense"), dropout(options.dropout) {
  self_attn = register_module("self_attn",
                              SelfAttn(options.d_model, options.n_heads, options.dropout));
  norm1 = register_module("norm1", layer_norm(options.d_model));
  // Only one of the two holders is filled, and the other stays null, so forward has to pick by
  // `dense`, which must keep its value after construction. The shared name gives both kinds the
  // same parameter prefix.
  if (dense) {
    dense_attn = register_module(
        "cross_attn", DenseCrossAttn(options.d_model, options.n_heads, options.dropout));
  } else {
    deform_attn = register_module(
        "cross_attn", MSDeformAttnGrid(MSDeformAttnGridOptions{options.d_model, options.n_heads,
                                                               options.n_levels,
                                                               options.n_points}));
  }
  norm2 = register_module("norm2", layer_norm(options.d_model));
  linear1 = register_module("linear1", nn::Linear(options.d_model, options.d_ffn));
  linear2 = register_module("linear2", nn::Linear(options.d_ffn, options.d_model));
  norm3 = register_module("norm3", layer_norm(options.d_model));
}

torch::Tensor TavrinDecoderLayerImpl::forward(const torch::Tensor& tgt,
                                              const torch::Tensor& query_pos,
                                              const torch::Tensor& ref,
                                              const torch::Tensor& memory,
                                              const SpatialShapes& shapes,
                                              const torch::Tensor& level_wh,
                                              const torch::Tensor& memory_pos,
                                              const torch::Tensor& attn_mask) {
  const bool training = is_training();
  torch::Tensor x = norm1(tgt + drop(self_attn(tgt, query_pos, attn_mask), dropout, training));
  // The deformable branch expects the position already added to its query and samples around ref;
  // the dense branch takes positions separately and uses neither ref, shapes nor level_wh.
  const torch::Tensor cross =
      dense ? dense_attn(x, memory, query_pos, memory_pos)
            : deform_attn(query_pos.defined() ? x + query_pos : x, ref, memory, shapes, level_wh);
  x = norm2(x + drop(cross, dropout, training));
  const torch::Tensor ffn = linear2(drop(torch::relu(linear1(x)), dropout, training));
  return norm3(x + drop(ffn, dropout, training));
}

TavrinDecoderImpl::TavrinDecoderImpl(const TavrinDecoderOptions& options)
    : iterative_refine(options.iterative_refine) {
  if (options.num_layers < 1) {
    throw core::ValueError("num_layers must be at least 1, got " +
                           std::to_string(options.num_layers));
  }
  layers = register_module("layers", nn::ModuleList());
  for (std::int64_t i = 0; i < options.num_layers; ++i) {
    layers->push_back(TavrinDecoderLayer(options));
  }
  // Registering the heads after all the layers fixes the order in which parameters() lists them,
  // which matters to optimizer state kept by position.
  point_heads = register_module("point_heads", nn::ModuleList());
  for (std::int64_t i = 0; i < options.num_layers; ++i) {
    point_heads->push_back(PointHead(PointHeadOptions{.d_model = options.d_model}));
  }
}

DecoderOutputs TavrinDecoderImpl::forward(const torch::Tensor& content,
                                          const torch::Tensor& query_pos,
                                          const torch::Tensor& reference_points,
                                          const torch::Tensor& memory,
                                          const SpatialShapes& shapes,
                                          const torch::Tensor& level_wh,
                                          const torch::Tensor& memory_pos,
                                          const torch::Tensor& attn_mask) {
  DecoderOutputs out;
  out.hidden_states.reserve(layers->size());
  out.points.reserve(layers->size());
  // In fp32 from the start, the reference points keep the later sum with delta in fp32 through
  // type promotion, even if the head returned half precision.
  const torch::Tensor initial = reference_points.to(torch::kFloat32);
  torch::Tensor ref = initial;
  torch::Tensor tgt = content;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    tgt = layers->at<TavrinDecoderLayerImpl>(i).forward(tgt, query_pos, ref, memory, shapes,
                                                        level_wh, memory_pos, attn_mask);
    torch::Tensor points;
    {
      // The guard's scope ends with this block, so the caller's autocast state is back before the
      // next layer runs.
      const AutocastOff guard(tgt.device());
      const torch::Tensor delta = point_heads->at<PointHeadImpl>(i).forward(tgt);
      // Adding in logit space keeps the points within [0, 1] for any finite delta. For example,
      // ref 0.5 has logit 0, and a delta of 1 moves it to sigmoid(1), about 0.73.
      points = torch::sigmoid(detail::inverse_sigmoid(ref) + delta);
    }
    out.hidden_states.push_back(tgt);
    // The stored points stay attached to the graph, so a loss on them reaches this layer's head.
    out.points.push_back(points);
    // The next layer samples around the refined points but does not pass its
    // gradient back through them: each layer learns its own delta.
    if (iterative_refine) ref = points.detach();
  }
  return out;
}

torch::Tensor detail::inverse_sigmoid(const torch::Tensor& x, double eps) {
  const torch::Tensor c = x.clamp(0.0, 1.0);
  // Each term has its own floor, which avoids both log(0) and a division by zero. With eps 1e-5, x
  // = 0 gives about -11.5, x = 1 about 11.5 and x = 0.5 gives 0.
  return torch::log(c.clamp_min(eps) / (1.0 - c).clamp_min(eps));
}

}  // namespace quoril_tavrin::models
