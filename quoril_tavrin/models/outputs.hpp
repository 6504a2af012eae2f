#pragma once
// The model output contract shared by both detectors, the criterion,
// postprocessing and the inference drivers, and the batched training target.
//
// Conventions: logit k belongs to category id k + 1 (no background column);
// points are (x, y) fractions of the model frame in [0, 1]; point queries are
// instance-major. Optional members are std::optional; consumers ignore what
// they do not read.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <torch/types.h>

namespace quoril_tavrin::models {

/// One decoder layer over one query range.
struct LayerOutputs {
  torch::Tensor pred_logits;  ///< (B, n, K) fp32 raw class logits.
  torch::Tensor pred_points;  ///< (B, n, P, 2) fp32 vertices, fractions of the frame.
};

/// Metadata of one batch of denoising queries.
struct DnMeta {
  std::int64_t num_groups = 0;     ///< Denoising groups.
  std::int64_t dn_per_group = 0;   ///< Denoising instances (not point queries) per group: 2 x n_gt.
  std::int64_t num_instances = 0;  ///< N_dn = num_groups x dn_per_group.
  torch::Tensor gt_index;          ///< (B, N_dn) int64 index into the instance axis, -1 for padding.
  torch::Tensor is_negative;       ///< (B, N_dn) bool, true for the negative half of every group.
  torch::Tensor reversed;          ///< (B, N_dn) bool, true where the copy's vertex order was reversed.
  torch::Tensor noised_labels;     ///< (B, N_dn) int64 category id after label noise, 0 for padding.
};

/// The denoising part of a training forward pass.
struct DenoisingOutputs {
  torch::Tensor pred_logits;              ///< (B, N_dn, K) fp32, last decoder layer.
  torch::Tensor pred_points;              ///< (B, N_dn, P, 2) fp32, last decoder layer.
  std::vector<LayerOutputs> aux_outputs;  ///< Earlier layers, earliest first.
  DnMeta dn_meta;                         ///< The generator's metadata, unchanged.
};

/// The baseline's dense maps.
struct CenterMaps {
  torch::Tensor center_logits;  ///< (B, K, h, w) centre heatmap logits.
  torch::Tensor offsets;        ///< (B, 2 x P, h, w) per-vertex offsets from the centre.
  torch::Tensor subpixel;       ///< (B, 2, h, w) sub-pixel centre offsets.
};

/// What a model returns for a batch (B, 3, H, W).
struct ModelOutputs {
  torch::Tensor pred_logits;                      ///< (B, N, K) fp32, last decoder layer.
  torch::Tensor pred_points;                      ///< (B, N, P, 2) fp32 in [0, 1].
  std::vector<LayerOutputs> aux_outputs;          ///< L - 1 earlier layers; empty in export mode.
  std::optional<torch::Tensor> heatmap_logits;    ///< (B, K, H/4, W/4) fp32 line-heatmap logits.
  std::optional<DenoisingOutputs> dn_outputs;     ///< Present when denoising queries ran.
  std::optional<CenterMaps> center_maps;          ///< The baseline's dense maps.
};

/// Batched training targets, collated from per-sample targets.
struct TargetBatch {
  torch::Tensor labels;    ///< (B, Gmax) int64 category ids, 0 for padding.
  torch::Tensor points;    ///< (B, Gmax, P_max, 2) float32 in [0, 1].
  torch::Tensor valid;     ///< (B, Gmax, P_max) bool, the first n_points slots true.
  torch::Tensor n_points;  ///< (B, Gmax) int64.
  torch::Tensor lengths;   ///< (B, Gmax) float32 arc length over the frame diagonal.
  torch::Tensor cut_ends;  ///< (B, Gmax, 2) bool.
  std::optional<torch::Tensor> heatmap;  ///< (B, K, H/stride, W/stride) float32.
  torch::Tensor inst_mask;  ///< (B, Gmax) bool, true for real instances.
};

/// The model callable of the inference drivers: images (B, 3, H, W) float32 RGB in [0, 1].
using ModelFn = std::function<ModelOutputs(const torch::Tensor& images)>;

}  // namespace quoril_tavrin::models
