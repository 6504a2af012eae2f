#pragma once
// The loss of the auxiliary line-heatmap head: BCE with logits plus a soft Dice
// term over the maps that hold any line.

#include <ATen/core/Tensor.h>

namespace quoril_tavrin::losses {

/// The two terms of `heatmap_loss`, each a 0-dimensional fp32 tensor with gradients.
struct HeatmapLossTerms {
  at::Tensor bce;   ///< Mean BCE with logits over every element.
  at::Tensor dice;  ///< Mean soft Dice loss over the (image, class) maps with positive mass.
};

/// BCE and Dice of heatmap `logits` (B, K, ...) of any floating dtype against a soft `target`
/// of exactly the same shape, values 0..1, in fp32. `eps` smooths only the Dice ratio.
/// Throws: ValueError "heatmap_loss: shapes differ (2, 3, 64, 64) vs (2, 3, 32, 32)" when
/// the shapes differ (no broadcasting); ValueError "not enough values to unpack (expected 2,
/// got 1)" for tensors of fewer than two dimensions.
HeatmapLossTerms heatmap_loss(const at::Tensor& logits, const at::Tensor& target,
                              double eps = 1.0);

}  // namespace quoril_tavrin::losses
