#include "quoril_tavrin/losses/heatmap.hpp"

#include <string>

#include <ATen/ATen.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::losses {

HeatmapLossTerms heatmap_loss(const at::Tensor& logits, const at::Tensor& target, double eps) {
  if (logits.sizes() != target.sizes()) {
    throw core::ValueError("heatmap_loss: shapes differ " + core::tuple_repr(logits.sizes().vec()) +
                           " vs " + core::tuple_repr(target.sizes().vec()));
  }
  if (logits.dim() < 2) {
    throw core::ValueError("not enough values to unpack (expected 2, got " +
                           std::to_string(logits.dim()) + ")");
  }
  const at::Tensor x = logits.to(at::kFloat);
  const at::Tensor t = target.to(at::kFloat);
  const at::Tensor bce = at::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::Mean);

  const std::int64_t b = x.size(0);
  const std::int64_t k = x.size(1);
  const at::Tensor p = at::sigmoid(x).reshape({b, k, -1});
  const at::Tensor tm = t.reshape({b, k, -1});
  const at::Tensor inter = (p * tm).sum(-1);
  const at::Tensor t_sum = tm.sum(-1);
  const at::Tensor denom = p.sum(-1) + t_sum;
  const at::Tensor dice_map = 1.0 - (2.0 * inter + eps) / (denom + eps);
  // An empty map's Dice is a constant without gradient; it would only dilute
  // the mean, so it is left out of both the sum and the count.
  const at::Tensor has_pos = (t_sum > 0).to(at::kFloat);
  const at::Tensor dice = (dice_map * has_pos).sum() / has_pos.sum().clamp_min(1.0);
  return {bce, dice};
}

}  // namespace quoril_tavrin::losses
