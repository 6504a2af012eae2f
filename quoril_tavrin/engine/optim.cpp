/*
 * Computes a gradient-clipping factor and performs AdamW updates on the state of a libtorch
 * optimiser, sharing the work among threads. The clipping step only returns a multiplier, and the
 * update takes one that it applies to each gradient while reading it, so the stored gradients are
 * not rewritten. Contiguous float tensors on the CPU are cut into pieces and handled by raw loops,
 * while others go through tensor operations. GradientReset surrounds the backward pass: it drops
 * old gradients beforehand and afterwards gives zeros to parameters that had a gradient before but
 * received none.
 */
#include "quoril_tavrin/engine/optim.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <ATen/Parallel.h>
#include <c10/util/string_utils.h>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::engine {

namespace {

// Work is cut into pieces of at most this many elements, so that the threads share large
// and small parameters alike.
constexpr std::int64_t kPiece = 16384;

// The raw loops walk data_ptr from 0 to numel, which is valid only when the elements lie without
// gaps in index order. It also makes index i mean the same element in a parameter, its gradient
// and its moments.
bool plain_float(const torch::Tensor& t) {
  return t.device().is_cpu() && t.scalar_type() == torch::kFloat && t.is_contiguous();
}

struct Span {
  std::int64_t index;  // into the list of tensors
  // Half-open range: begin is included, end is not.
  std::int64_t begin, end;
};

// A size of 40000 gives [0, 16384), [16384, 32768) and [32768, 40000). A size of 0 gives no piece,
// which clip_factor relies on.
std::vector<Span> pieces(const std::vector<std::int64_t>& sizes) {
  std::vector<Span> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::int64_t b = 0; b < sizes[i]; b += kPiece) {
      out.push_back({static_cast<std::int64_t>(i), b, std::min(sizes[i], b + kPiece)});
    }
  }
  return out;
}

// The update of one parameter, with the constants of its group and step.
struct Update {
  // The pointers are borrowed from tensors that must stay alive until the parallel loop has
  // finished.
  float* p;
  const float* g;
  float* m;
  float* v;
  float decay;       // 1 - lr * weight_decay
  bool decays;
  float beta1, one_minus_beta1, beta2, one_minus_beta2;
  // The step size is stored negated, so apply adds its term.
  float bias_correction2_sqrt, eps, neg_step_size, grad_scale;
};

// The second moment is never negative, so its root never sets errno: without that check,
// and with the four arrays known to be distinct, the loop is vectorised.
[[gnu::optimize("no-math-errno")]] void apply(const Update& u, std::int64_t begin, std::int64_t end) {
  float* __restrict p = u.p;
  const float* __restrict g = u.g;
  float* __restrict m = u.m;
  float* __restrict v = u.v;
  const float decay = u.decays ? u.decay : 1.0f;
  const float b1 = u.beta1, c1 = u.one_minus_beta1, b2 = u.beta2, c2 = u.one_minus_beta2;
  const float bc2 = u.bias_correction2_sqrt, eps = u.eps, step = u.neg_step_size, scale = u.grad_scale;
  // Decay multiplies the old parameter and stays out of the moments. Example for a first step with
  // gradient 2, betas 0.9 and 0.999, and lr 0.001: mi = 0.2, vi = 0.004, denom is about 2 and step
  // = -0.01, so the parameter moves by about -0.001.
  for (std::int64_t i = begin; i < end; ++i) {
    const float gi = g[i] * scale;
    const float mi = m[i] * b1 + c1 * gi;
    const float vi = v[i] * b2 + c2 * gi * gi;
    const float denom = std::sqrt(vi) / bc2 + eps;
    m[i] = mi;
    v[i] = vi;
    p[i] = p[i] * decay + step * (mi / denom);
  }
}

}  // namespace

// Treats all defined gradients as one long vector and returns the factor that brings its norm down
// to max_norm, or 1 when it is already within it. With gradients 3 and 4 the norm is 5, so
// max_norm 1 gives about 0.2.
double clip_factor(const std::vector<torch::Tensor>& params, double max_norm) {
  std::vector<torch::Tensor> grads;
  for (const torch::Tensor& p : params) {
    if (p.grad().defined()) grads.push_back(p.grad());
  }
  if (grads.empty()) return 1.0;
  std::vector<const float*> data(grads.size(), nullptr);
  // Sizes start at 0 and stay so for tensors that are not plain floats; these yield no pieces, so
  // their null data pointers are never read.
  std::vector<std::int64_t> sizes(grads.size());
  double other = 0.0;  // squares of gradients in another layout or type
  for (std::size_t i = 0; i < grads.size(); ++i) {
    if (plain_float(grads[i])) {
      data[i] = grads[i].data_ptr<float>();
      sizes[i] = grads[i].numel();
    } else {
      const double n = grads[i].detach().norm().item<double>();
      other += n * n;
    }
  }
  const std::vector<Span> work = pieces(sizes);
  // Each piece writes its own slot, so no locking is needed. Adding the slots in order afterwards
  // makes the total independent of how threads shared the pieces.
  std::vector<double> squares(work.size(), 0.0);
  at::parallel_for(0, static_cast<std::int64_t>(work.size()), 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) {
      const Span& s = work[static_cast<std::size_t>(k)];
      const float* g = data[static_cast<std::size_t>(s.index)];
      // Four running sums, so that the additions do not wait for each other.
      double sum[4] = {0.0, 0.0, 0.0, 0.0};
      std::int64_t i = s.begin;
      for (; i + 4 <= s.end; i += 4) {
        for (int j = 0; j < 4; ++j) sum[j] += static_cast<double>(g[i + j]) * g[i + j];
      }
      // Takes the up to three elements left over: a piece of 6 has one round of four and two here.
      for (; i < s.end; ++i) sum[0] += static_cast<double>(g[i]) * g[i];
      squares[static_cast<std::size_t>(k)] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
  });
  double total = other;
  for (double q : squares) total += q;
  // The small constant keeps the division defined for a zero norm, and the minimum prevents
  // gradients from being scaled up.
  return std::min(1.0, max_norm / (std::sqrt(total) + 1e-6));
}

// Works in two phases: a serial pass creates state, advances step counts and collects the
// constants of each update, then the threads run the pieces. Parameters in another layout or type
// are updated during the serial pass.
void adamw_step(torch::optim::AdamW& opt, double grad_scale) {
  torch::NoGradGuard no_grad;
  std::vector<Update> updates;
  std::vector<std::int64_t> sizes;
  for (auto& group : opt.param_groups()) {
    const auto& o = static_cast<const torch::optim::AdamWOptions&>(group.options());
    if (o.amsgrad()) throw core::ValueError("the fused AdamW step has no amsgrad");
    const auto [beta1, beta2] = o.betas();
    for (torch::Tensor& p : group.params()) {
      if (!p.grad().defined()) continue;
      // The key is the text of the tensor's implementation pointer, so state belongs to that
      // tensor object and not to a name or position.
      const std::string key = c10::guts::to_string(p.unsafeGetTensorImpl());
      auto it = opt.state().find(key);
      if (it == opt.state().end()) {
        auto st = std::make_unique<torch::optim::AdamWParamState>();
        st->step(0);
        st->exp_avg(torch::zeros_like(p, torch::MemoryFormat::Preserve));
        st->exp_avg_sq(torch::zeros_like(p, torch::MemoryFormat::Preserve));
        it = opt.state().emplace(key, std::move(st)).first;
      }
      auto& st = static_cast<torch::optim::AdamWParamState&>(*it->second);
      // The count must rise before the corrections are computed: at step 0 both would be 0 and the
      // step size would divide by zero. At step 1 with beta1 0.9 the first correction is 0.1, so
      // the step size is ten times lr.
      st.step(st.step() + 1);
      const double bias_correction1 = 1.0 - std::pow(beta1, static_cast<double>(st.step()));
      const double bias_correction2 = 1.0 - std::pow(beta2, static_cast<double>(st.step()));
      const double step_size = o.lr() / bias_correction1;
      const torch::Tensor& grad = p.grad();
      if (!(plain_float(p) && plain_float(grad) && plain_float(st.exp_avg()) &&
            plain_float(st.exp_avg_sq()))) {
        // Another type or layout: the library's own sequence of operations.
        const torch::Tensor g = grad_scale == 1.0 ? grad : grad * grad_scale;
        // Decay comes before the gradient term, as in apply, so it scales the old parameter value.
        if (o.weight_decay() != 0) p.mul_(1 - o.lr() * o.weight_decay());
        st.exp_avg().mul_(beta1).add_(g, 1 - beta1);
        st.exp_avg_sq().mul_(beta2).addcmul_(g, g, 1 - beta2);
        const torch::Tensor denom =
            (st.exp_avg_sq().sqrt() / std::sqrt(bias_correction2)).add_(o.eps());
        p.addcdiv_(st.exp_avg(), denom, -step_size);
        continue;
      }
      // Grows together with sizes, because a Span's index addresses both lists; skipped parameters
      // must add to neither.
      updates.push_back({.p = p.data_ptr<float>(),
                         .g = grad.data_ptr<float>(),
                         .m = st.exp_avg().data_ptr<float>(),
                         .v = st.exp_avg_sq().data_ptr<float>(),
                         .decay = static_cast<float>(1 - o.lr() * o.weight_decay()),
                         .decays = o.weight_decay() != 0,
                         .beta1 = static_cast<float>(beta1),
                         .one_minus_beta1 = static_cast<float>(1 - beta1),
                         .beta2 = static_cast<float>(beta2),
                         .one_minus_beta2 = static_cast<float>(1 - beta2),
                         .bias_correction2_sqrt = static_cast<float>(std::sqrt(bias_correction2)),
                         .eps = static_cast<float>(o.eps()),
                         .neg_step_size = static_cast<float>(-step_size),
                         .grad_scale = static_cast<float>(grad_scale)});
      sizes.push_back(p.numel());
    }
  }
  const std::vector<Span> work = pieces(sizes);
  at::parallel_for(0, static_cast<std::int64_t>(work.size()), 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) {
      const Span& s = work[static_cast<std::size_t>(k)];
      apply(updates[static_cast<std::size_t>(s.index)], s.begin, s.end);
    }
  });
}

// had_grad_ takes its length from params_ after the move, so params_ has to be the earlier member.
GradientReset::GradientReset(std::vector<torch::Tensor> params)
    : params_(std::move(params)), had_grad_(params_.size(), false) {}

// Dropping a gradient, unlike zeroing it, lets after_backward see which parameters the pass did
// not reach. The had_grad_ marks are not cleared again.
void GradientReset::before_backward() {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    torch::Tensor& grad = params_[i].mutable_grad();
    if (grad.defined()) {
      had_grad_[i] = true;
      grad.reset();
    }
  }
}

void GradientReset::after_backward() {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    // With a zero gradient adamw_step still decays the moments and the weights, whereas it skips
    // an undefined one. Parameters that have not yet been marked stay undefined and are skipped.
    if (had_grad_[i] && !params_[i].grad().defined()) {
      params_[i].mutable_grad() = torch::zeros_like(params_[i]);
    }
  }
}

}  // namespace quoril_tavrin::engine
