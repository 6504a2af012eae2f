#pragma once
// Sigmoid focal loss and the focal matching cost of the Hungarian matcher: one
// focal term per logit on sigmoid probabilities (no softmax), so a query scores
// every class on its own and "no object" is a row of all-zero targets.

#include <string>

#include <ATen/core/Tensor.h>

namespace quoril_tavrin::losses {

/// Settings of `sigmoid_focal_loss`.
struct FocalLossOptions {
  double alpha = 0.25;            ///< Weight of positive targets, 0..1; negative switches the balancing off.
  double gamma = 2.0;             ///< Focusing exponent, >= 0.
  std::string reduction = "sum";  ///< "sum", "mean" or "none".
};

/// Focal loss of raw `logits` (..., K) against 0/1 `targets_onehot` of the same (or a
/// broadcasting) shape, computed in fp32 whatever the input dtype: a 0-dimensional sum or
/// mean, or the element-wise loss for "none".
/// Throws: ValueError "unknown reduction 'x'" for any other reduction.
at::Tensor sigmoid_focal_loss(const at::Tensor& logits, const at::Tensor& targets_onehot,
                              const FocalLossOptions& options = {});

/// Settings of `focal_match_cost`.
struct FocalCostOptions {
  double alpha = 0.25;  ///< Weight of the positive term (used as given, also when negative).
  double gamma = 2.0;   ///< Focusing exponent, >= 0.
};

/// Cost (N, M) fp32 of giving ground truth j (category id `gt_labels[j]`, 1..K) to query i
/// with sigmoid probabilities `prob` (N, K): the positive minus the negative focal term of
/// that class. Lower is better. An empty `gt_labels` gives (N, 0).
/// Throws: ValueError "focal_match_cost: gt_labels must be category ids in 1..K".
at::Tensor focal_match_cost(const at::Tensor& prob, const at::Tensor& gt_labels,
                            const FocalCostOptions& options = {});

}  // namespace quoril_tavrin::losses
