/*
 * Compares predicted and ground-truth polylines slot by slot and edge by edge in fp32. The two
 * distance terms share one per-slot L1 and split it by the valid mask, so together they count each
 * slot once. The direction term takes its mask from the edge test and forms its edge vectors by
 * the same neighbour differences. The three losses end in one shared reduction helper.
 */
#include "quoril_tavrin/losses/point_losses.hpp"

#include <ATen/ATen.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::losses {

namespace {

// Per-slot (or per-edge) values (..., S) summed over S, then by the reduction.
at::Tensor reduce_lines(const at::Tensor& per_slot, const std::string& reduction) {
  if (reduction == "sum") return per_slot.sum();
  if (reduction == "none") return per_slot.sum(-1);
  throw core::ValueError("unknown reduction " + core::str_repr(reduction));
}

at::Tensor slot_l1(const at::Tensor& pred, const at::Tensor& gt) {
  return (pred.to(at::kFloat) - gt.to(at::kFloat)).abs().sum(-1);
}

}  // namespace

at::Tensor masked_point_l1(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                           const PointLossOptions& options) {
  // where, not a product: a non-finite pad slot must not leak into the valid sum.
  const at::Tensor l1 = slot_l1(pred, gt);
  return reduce_lines(at::where(valid.to(at::kBool), l1, at::zeros_like(l1)), options.reduction);
}

at::Tensor pad_slot_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                         const PointLossOptions& options) {
  const at::Tensor l1 = slot_l1(pred, gt);
  return reduce_lines(at::where(valid.to(at::kBool), at::zeros_like(l1), l1), options.reduction);
}

at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid) {
  const at::Tensor v = valid.to(at::kBool);
  const std::int64_t p = gt.size(-2);
  // A line of fewer than two slots has no edge; narrowing to length 0 keeps the leading axes, so a
  // (2, 5, 1) mask gives (2, 5, 0).
  if (p < 2) return at::zeros(v.sizes().vec(), v.options()).narrow(-1, 0, 0);
  const at::Tensor g = gt.to(at::kFloat);
  const at::Tensor edge = g.narrow(-2, 1, p - 1) - g.narrow(-2, 0, p - 1);
  const at::Tensor length = at::sqrt((edge * edge).sum(-1));
  return v.narrow(-1, 1, p - 1) & v.narrow(-1, 0, p - 1) & (length >= MIN_SEGMENT_LENGTH);
}

at::Tensor edge_direction_loss(const at::Tensor& pred, const at::Tensor& gt,
                               const at::Tensor& valid, const PointLossOptions& options) {
  const std::int64_t p = gt.size(-2);
  const at::Tensor mask = segment_mask(gt, valid);
  // Multiplying by the prediction's sum ties the empty result to the graph, so backward still runs
  // and yields zero gradients.
  if (p < 2) return reduce_lines(at::zeros(mask.sizes(), pred.options().dtype(at::kFloat)) *
                                     pred.to(at::kFloat).sum(), options.reduction);
  const at::Tensor pr = pred.to(at::kFloat);
  const at::Tensor g = gt.to(at::kFloat);
  const at::Tensor dp = pr.narrow(-2, 1, p - 1) - pr.narrow(-2, 0, p - 1);
  const at::Tensor dg = g.narrow(-2, 1, p - 1) - g.narrow(-2, 0, p - 1);
  // The tiny term keeps the square root differentiable where a predicted edge
  // has collapsed (all vertices of a fresh query often coincide).
  const at::Tensor np = at::sqrt((dp * dp).sum(-1) + 1e-12);
  // A repeated ground-truth vertex gives dg = 0; without the floor the quotient would be 0/0, and
  // its NaN would reach the gradient of pred even though the mask drops the term.
  const at::Tensor ng = at::sqrt((dg * dg).sum(-1)).clamp_min(MIN_SEGMENT_LENGTH);
  const at::Tensor cos = (dp * dg).sum(-1) / (np * ng);
  // Parallel edges give 0, perpendicular ones 1 and opposite ones 2.
  const at::Tensor term = 1.0 - cos;
  return reduce_lines(at::where(mask, term, at::zeros_like(term)), options.reduction);
}

}  // namespace quoril_tavrin::losses
