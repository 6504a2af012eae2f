/*
 * Turns decoder features and a feature map into raw predictions: class logits per instance, a
 * two-value delta per point query, and dense per-class logit maps. The class head pools the vertex
 * slots of each instance before projecting, while the point head sends each query through the
 * perceptron separately. None applies a sigmoid, and all three return float32. Their constructors
 * overwrite the library's default initialisation, so the starting outputs are set here.
 */
#include "quoril_tavrin/models/heads.hpp"

#include <string>
#include <vector>

#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/normalization.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/common.hpp"

namespace quoril_tavrin::models {

// ---------------------------------------------------------------------------
// MLP

MLPImpl::MLPImpl(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
                 std::int64_t num_layers) {
  // With in_dim 256, hidden_dim 128, out_dim 2 and three layers, the widths are 256, 128, 128, 2,
  // and each neighbouring pair makes one linear layer. A count of one or less skips the loop and
  // leaves a single in_dim to out_dim layer.
  std::vector<std::int64_t> dims{in_dim};
  for (std::int64_t j = 1; j < num_layers; ++j) dims.push_back(hidden_dim);
  dims.push_back(out_dim);
  layers = register_module("layers", torch::nn::ModuleList());
  for (std::size_t j = 0; j + 1 < dims.size(); ++j) {
    layers->push_back(torch::nn::Linear(dims[j], dims[j + 1]));
  }
}

torch::Tensor MLPImpl::forward(const torch::Tensor& x) {
  torch::Tensor h = x;
  const std::size_t n = layers->size();
  for (std::size_t j = 0; j < n; ++j) {
    h = layers->at<torch::nn::LinearImpl>(j).forward(h);
    if (j + 1 < n) h = torch::relu(h);
  }
  return h;
}

// ---------------------------------------------------------------------------
// ClassHead

ClassHeadImpl::ClassHeadImpl(std::int64_t d_model, std::int64_t num_classes,
                             std::int64_t p_max)
    : p_max(p_max), num_classes(num_classes) {
  // A non-positive p_max can never pool a query set; refusing it here keeps
  // forward from dividing by zero.
  if (p_max <= 0) throw core::ValueError("p_max must be positive, got " + std::to_string(p_max));
  proj = register_module("proj", torch::nn::Linear(d_model, num_classes));
  torch::NoGradGuard no_grad;
  torch::nn::init::xavier_uniform_(proj->weight);
  torch::nn::init::constant_(proj->bias, PRIOR_BIAS);
}

torch::Tensor ClassHeadImpl::forward(const torch::Tensor& hs) {
  const auto [batch, n, width] = unpack_shape3(hs);
  if (n % p_max != 0) {
    throw core::ValueError(std::to_string(n) + " point queries is not a multiple of p_max=" +
                           std::to_string(p_max));
  }
  // The view relies on the p_max queries of an instance being adjacent: with N = 60 and p_max =
  // 20, queries 20 to 39 become row 1 of 3. Another ordering would pass the check above and
  // silently average different instances together.
  const torch::Tensor pooled = hs.view({batch, n / p_max, p_max, width}).mean(2);
  return proj(pooled).to(torch::kFloat32);
}

// ---------------------------------------------------------------------------
// PointHead

PointHeadImpl::PointHeadImpl(const PointHeadOptions& options) {
  const std::int64_t hidden = options.hidden_dim.value_or(0) != 0 ? *options.hidden_dim
                                                                  : options.d_model;
  mlp = register_module("mlp", MLP(options.d_model, hidden, 2, options.num_layers));
  // With a zero last weight, no gradient reaches the earlier layers in the first backward pass;
  // they start to learn once this layer has moved.
  auto& last = mlp->layers->at<torch::nn::LinearImpl>(mlp->layers->size() - 1);
  torch::NoGradGuard no_grad;
  torch::nn::init::zeros_(last.weight);
  torch::nn::init::zeros_(last.bias);
}

torch::Tensor PointHeadImpl::forward(const torch::Tensor& hs) {
  // The cast in the next line is not enough alone, since autocast would still run the linear
  // layers in lower precision on a float32 input.
  const AutocastOff guard(hs.device());
  return mlp(hs.to(torch::kFloat32));
}

// ---------------------------------------------------------------------------
// LineHeatmapHead

LineHeatmapHeadImpl::LineHeatmapHeadImpl(const LineHeatmapHeadOptions& options) {
  // GroupNorm needs a channel count divisible by its groups. For mid = 100, 32, 16 and 8 fail and
  // 4 is taken; an odd mid ends at 1.
  std::int64_t groups = 32;
  while (groups > 1 && options.mid % groups != 0) groups /= 2;
  namespace nn = torch::nn;
  // The convolutions carry no bias because the GroupNorm after each one subtracts the group mean,
  // which would cancel it, and then adds its own learned offset.
  net = register_module(
      "net",
      nn::Sequential(
          nn::Conv2d(nn::Conv2dOptions(options.in_ch, options.mid, 3).padding(1).bias(false)),
          nn::GroupNorm(nn::GroupNormOptions(groups, options.mid)),
          nn::ReLU(nn::ReLUOptions(/*inplace=*/true)),
          nn::Conv2d(nn::Conv2dOptions(options.mid, options.mid, 3).padding(1).bias(false)),
          nn::GroupNorm(nn::GroupNormOptions(groups, options.mid)),
          nn::ReLU(nn::ReLUOptions(/*inplace=*/true))));
  out = register_module("out", nn::Conv2d(nn::Conv2dOptions(options.mid, options.num_classes, 1)));
  torch::NoGradGuard no_grad;
  // The walk also visits the container, the norms and the activations, for which the cast gives
  // null. The output convolution lies outside net and gets its own initialisation below.
  for (const auto& module : net->modules(/*include_self=*/true)) {
    if (auto* conv = module->as<nn::Conv2dImpl>()) {
      nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
    }
  }
  // Small weights keep the first logits close to prior_bias whatever the input features are.
  nn::init::normal_(out->weight, 0.0, 0.01);
  nn::init::constant_(out->bias, options.prior_bias);
}

torch::Tensor LineHeatmapHeadImpl::forward(const torch::Tensor& p2) {
  return out(net->forward(p2)).to(torch::kFloat32);
}

}  // namespace quoril_tavrin::models
