#pragma once
// The trainer's parameter update: gradient-norm clipping and the AdamW step over every
// parameter at once, each element read and written once, instead of a dozen tensor
// operations per parameter (most of them over small tensors), and gradients that backward
// stores instead of adding them to zeros.
//
// The results are those of `torch::nn::utils::clip_grad_norm_` followed by
// `torch::optim::AdamW::step` up to the rounding order of the fused arithmetic; the
// optimiser's state (step, exp_avg, exp_avg_sq per parameter) stays in the AdamW object, so
// that saving and restoring it are unchanged.

#include <cstdint>
#include <vector>

#include <torch/optim/adamw.h>
#include <torch/types.h>

namespace quoril_tavrin::engine {

/// The factor that gradient-norm clipping scales the gradients by:
/// min(1, max_norm / (norm + 1e-6)), where norm is the 2-norm of all defined gradients of
/// `params` together; 1 when none is defined.
double clip_factor(const std::vector<torch::Tensor>& params, double max_norm);

/// One AdamW step of `opt` (decoupled weight decay, bias-corrected moments; each group's lr,
/// betas, eps and weight decay) on the gradients times `grad_scale`; parameters without a
/// gradient are left alone. The gradients themselves are not changed.
/// Throws: ValueError for a group with amsgrad, which this step does not implement.
void adamw_step(torch::optim::AdamW& opt, double grad_scale = 1.0);

/// Stands for `Optimizer::zero_grad` between steps: before backward the gradients are
/// dropped, so that backward stores its results instead of adding them into zeroed
/// tensors; after it, a parameter that had a gradient before and got none this time gets a
/// zero gradient, as zero_grad would have left it.
class GradientReset {
 public:
  explicit GradientReset(std::vector<torch::Tensor> params);
  void before_backward();
  void after_backward();

 private:
  std::vector<torch::Tensor> params_;
  std::vector<bool> had_grad_;
};

}  // namespace quoril_tavrin::engine
