#pragma once
// The collate step: loaded samples become one batch of tensors (images, padded targets
// with the instance mask) and one metadata record per item for validation.

#include <cstdint>
#include <vector>

#include <c10/core/Device.h>
#include <torch/types.h>

#include "quoril_tavrin/data/dataset.hpp"
#include "quoril_tavrin/infer/postprocess.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::data {

/// One collated batch.
struct Batch {
  torch::Tensor images;                  ///< (B, 3, H, W) float32 RGB in [0, 1].
  models::TargetBatch targets;           ///< Targets padded to the batch's most instances, Gmax.
  std::vector<infer::ItemMeta> metas;    ///< Frame, frame-to-image affine and ground truth per item.
  std::vector<std::int64_t> image_ids;   ///< The document's image id per item.
};

/// Stacks `samples` (one frame size, at least one) into a batch on `device`. Target rows
/// beyond an item's instances are zero with `inst_mask` false; the heatmap is stacked when
/// every sample has one.
/// Throws: ValueError "collate: no samples", "collate: frames of different sizes".
Batch collate(const std::vector<FrameSample>& samples, const torch::Device& device = torch::kCPU);

}  // namespace quoril_tavrin::data
