#include "quoril_tavrin/engine/optim.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <torch/nn/utils/clip_grad.h>
#include <torch/torch.h>

namespace quoril_tavrin::engine {
namespace {

// Two groups as the trainer builds them: with and without weight decay, different rates.
struct Params {
  std::vector<torch::Tensor> decayed, plain;

  explicit Params(std::uint64_t seed) {
    torch::manual_seed(seed);
    // Sizes on both sides of the pieces the step is cut into, and one of 0 elements.
    for (std::int64_t n : {3, 40000, 0}) decayed.push_back(torch::randn({n}).requires_grad_());
    decayed.push_back(torch::randn({7, 5, 3}).requires_grad_());
    for (std::int64_t n : {1, 9}) plain.push_back(torch::randn({n}).requires_grad_());
  }
  std::vector<torch::Tensor> all() const {
    std::vector<torch::Tensor> out = decayed;
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  torch::optim::AdamW optimizer() const {
    std::vector<torch::optim::OptimizerParamGroup> groups;
    groups.emplace_back(decayed, std::make_unique<torch::optim::AdamWOptions>(
                                     torch::optim::AdamWOptions(3e-3).weight_decay(0.05)));
    groups.emplace_back(plain, std::make_unique<torch::optim::AdamWOptions>(
                                   torch::optim::AdamWOptions(1e-3).weight_decay(0.0)));
    return torch::optim::AdamW(std::move(groups));
  }
};

// A loss whose gradients are large (so that clipping acts) and that leaves the last
// parameter out at odd steps.
torch::Tensor loss_of(const std::vector<torch::Tensor>& params, int step) {
  torch::Tensor loss = torch::zeros({});
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i + 1 == params.size() && step % 2 == 1) continue;
    loss = loss + (params[i] * params[i]).sum() * (10.0 + static_cast<double>(i)) + params[i].sum();
  }
  return loss;
}

TEST(FusedAdamW, FollowsClipAndAdamWOfTheLibraryWithinRounding) {
  for (const double max_norm : {0.5, 1e6}) {  // clipping on every step, and never
    SCOPED_TRACE(max_norm);
    const Params ours(3), theirs(3);
    torch::optim::AdamW ours_opt = ours.optimizer(), theirs_opt = theirs.optimizer();
    GradientReset reset(ours.all());
    for (int step = 0; step < 6; ++step) {
      reset.before_backward();
      loss_of(ours.all(), step).backward();
      reset.after_backward();
      adamw_step(ours_opt, clip_factor(ours.all(), max_norm));

      theirs_opt.zero_grad();
      loss_of(theirs.all(), step).backward();
      torch::nn::utils::clip_grad_norm_(theirs.all(), max_norm);
      theirs_opt.step();
    }
    const auto a = ours.all(), b = theirs.all();
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(torch::allclose(a[i], b[i], 1e-5, 1e-6)) << "parameter " << i;
      // A parameter without a gradient at a step is still decayed and moved by its moments,
      // as after zero_grad: its gradient exists and is zero.
      EXPECT_EQ(a[i].grad().defined(), b[i].grad().defined()) << "parameter " << i;
    }
    // The moments stay where saving the optimiser looks for them, as the library's.
    auto state_of = [](torch::optim::AdamW& opt, std::size_t g, std::size_t j) -> auto& {
      const torch::Tensor& p = opt.param_groups()[g].params()[j];
      return static_cast<torch::optim::AdamWParamState&>(
          *opt.state().at(c10::guts::to_string(p.unsafeGetTensorImpl())));
    };
    for (std::size_t g = 0; g < 2; ++g) {
      for (std::size_t j = 0; j < ours_opt.param_groups()[g].params().size(); ++j) {
        const auto& x = state_of(ours_opt, g, j);
        const auto& y = state_of(theirs_opt, g, j);
        EXPECT_EQ(x.step(), y.step());
        EXPECT_TRUE(torch::allclose(x.exp_avg(), y.exp_avg(), 1e-5, 1e-7));
        EXPECT_TRUE(torch::allclose(x.exp_avg_sq(), y.exp_avg_sq(), 1e-5, 1e-9));
      }
    }
  }
}

TEST(FusedAdamW, ClipFactorIsOneWithoutGradientsAndBelowTheLimit) {
  const torch::Tensor p = torch::ones({4}).requires_grad_();
  EXPECT_EQ(clip_factor({p}, 1.0), 1.0);
  (p * 3.0).sum().backward();  // gradient 3 everywhere: norm 6
  EXPECT_NEAR(clip_factor({p}, 1.5), 1.5 / (6.0 + 1e-6), 1e-12);
  EXPECT_EQ(clip_factor({p}, 10.0), 1.0);
}

}  // namespace
}  // namespace quoril_tavrin::engine
