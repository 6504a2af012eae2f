/*
 * Computes focal terms on sigmoid probabilities in fp32, for two uses that do not call each other.
 * The loss scales cross-entropy by how wrong each element is, then reduces it. The matching cost
 * evaluates the term for both possible targets, picks the columns of the given labels and
 * subtracts.
 */
#include "quoril_tavrin/losses/focal.hpp"

#include <ATen/ATen.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::losses {

at::Tensor sigmoid_focal_loss(const at::Tensor& logits, const at::Tensor& targets_onehot,
                              const FocalLossOptions& options) {
  const at::Tensor x = logits.to(at::kFloat);
  const at::Tensor t = targets_onehot.to(at::kFloat);
  const at::Tensor p = at::sigmoid(x);
  // The library's form stays finite for logits far from zero, where
  // -log(sigmoid(x)) would overflow.
  const at::Tensor ce = at::binary_cross_entropy_with_logits(x, t, {}, {}, at::Reduction::None);
  const at::Tensor p_t = p * t + (1 - p) * (1 - t);
  // With gamma 2, a positive at p = 0.9 keeps (1 - 0.9)^2 = 0.01 of its cross-entropy, while one
  // at p = 0.1 keeps 0.81.
  at::Tensor loss = ce * at::pow(1 - p_t, options.gamma);
  if (options.alpha >= 0) {
    const at::Tensor alpha_t = options.alpha * t + (1 - options.alpha) * (1 - t);
    loss = alpha_t * loss;
  }
  if (options.reduction == "sum") return loss.sum();
  if (options.reduction == "mean") return loss.mean();
  if (options.reduction == "none") return loss;
  throw core::ValueError("unknown reduction " + core::str_repr(options.reduction));
}

at::Tensor focal_match_cost(const at::Tensor& prob, const at::Tensor& gt_labels,
                            const FocalCostOptions& options) {
  const at::Tensor p = prob.to(at::kFloat);
  // Category ids start at 1 and columns at 0, so id 1 reads column 0; an id of 0 becomes -1 and is
  // refused below.
  const at::Tensor idx = gt_labels.to(p.device(), at::kLong) - 1;
  if (idx.numel() == 0) return at::zeros({p.size(0), 0}, p.options());
  const std::int64_t k = p.size(1);
  if ((idx < 0).any().item<bool>() || (idx >= k).any().item<bool>()) {
    throw core::ValueError("focal_match_cost: gt_labels must be category ids in 1..K");
  }
  // Both terms once for all K classes, then only the M needed columns.
  const double alpha = options.alpha;
  const double gamma = options.gamma;
  // The 1e-8 keeps both logarithms finite when p is exactly 0 or 1.
  const at::Tensor neg = (1 - alpha) * at::pow(p, gamma) * (-at::log(1 - p + 1e-8));
  const at::Tensor pos = alpha * at::pow(1 - p, gamma) * (-at::log(p + 1e-8));
  return pos.index_select(1, idx) - neg.index_select(1, idx);
}

}  // namespace quoril_tavrin::losses
