/*
 * Brings the backbone's maps to one channel width and passes coarse content down into the finer
 * ones. The constructor makes a 1x1 and a 3x3 convolution for each input level. Both forward paths
 * start from merged_laterals, which projects the levels and finishes the top-down sums before an
 * output convolution reads them. forward then convolves each level and fills the list up to
 * num_outs, while forward_finest applies just the first output convolution to the same merged
 * maps.
 */
#include "quoril_tavrin/models/neck.hpp"

#include <string>

#include <torch/nn/functional/pooling.h>
#include <torch/nn/functional/upsampling.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/conv.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::models {

namespace nn = torch::nn;
namespace F = torch::nn::functional;

LightFPNImpl::LightFPNImpl(const std::vector<std::int64_t>& channels, std::int64_t d_model,
                           std::int64_t num_outs)
    : num_outs(num_outs) {
  if (channels.empty()) throw core::ValueError("LightFPN needs at least one input level");
  const auto n_in = static_cast<std::int64_t>(channels.size());
  if (num_outs < n_in) {
    throw core::ValueError("num_outs must be at least the number of input levels (" +
                           std::to_string(n_in) + "), got " + std::to_string(num_outs));
  }
  lateral_convs = register_module("lateral_convs", nn::ModuleList());
  output_convs = register_module("output_convs", nn::ModuleList());
  for (const std::int64_t c : channels) {
    lateral_convs->push_back(nn::Conv2d(nn::Conv2dOptions(c, d_model, 1)));
  }
  for (std::int64_t i = 0; i < n_in; ++i) {
    // Padding 1 offsets the 3x3 kernel, so each output map keeps the height and width of its
    // lateral map.
    output_convs->push_back(nn::Conv2d(nn::Conv2dOptions(d_model, d_model, 3).padding(1)));
  }
  torch::NoGradGuard no_grad;
  for (const auto* list : {&lateral_convs, &output_convs}) {
    for (const auto& module : **list) {
      auto& conv = *module->as<nn::Conv2dImpl>();
      nn::init::xavier_uniform_(conv.weight);
      nn::init::zeros_(conv.bias);
    }
  }
}

std::vector<torch::Tensor> LightFPNImpl::merged_laterals(const std::vector<torch::Tensor>& features) {
  const std::size_t n = lateral_convs->size();
  if (features.size() != n) {
    throw core::ValueError("expected " + std::to_string(n) + " feature maps, got " +
                           std::to_string(features.size()));
  }
  std::vector<torch::Tensor> lateral(n);
  for (std::size_t i = 0; i < n; ++i) {
    lateral[i] = lateral_convs->at<nn::Conv2dImpl>(i).forward(features[i]);
  }
  // Runs from the coarsest map down, so lateral[i] already holds the coarser levels when it is
  // added: with three levels, map 1 takes in map 2 first and map 0 then receives both. The
  // constructor refuses an empty channel list, so n - 1 cannot wrap.
  for (std::size_t i = n - 1; i > 0; --i) {
    // Upsampling to the exact finer size keeps odd input sizes aligned.
    const auto size = std::vector<std::int64_t>{lateral[i - 1].size(-2), lateral[i - 1].size(-1)};
    lateral[i - 1] = lateral[i - 1] +
                     F::interpolate(lateral[i], F::InterpolateFuncOptions().size(size).mode(
                                                    torch::kNearest));
  }
  return lateral;
}

std::vector<torch::Tensor> LightFPNImpl::forward(const std::vector<torch::Tensor>& features) {
  const std::vector<torch::Tensor> lateral = merged_laterals(features);
  const std::size_t n = lateral.size();
  std::vector<torch::Tensor> outs;
  outs.reserve(static_cast<std::size_t>(num_outs));
  for (std::size_t i = 0; i < n; ++i) {
    outs.push_back(output_convs->at<nn::Conv2dImpl>(i).forward(lateral[i]));
  }
  while (static_cast<std::int64_t>(outs.size()) < num_outs) {
    // A 1x1 window with stride 2 keeps every second cell, and each round starts from the map just
    // added: a side of 8 cells becomes 4, then 2.
    outs.push_back(F::max_pool2d(outs.back(), F::MaxPool2dFuncOptions(1).stride(2)));
  }
  return outs;
}

torch::Tensor LightFPNImpl::forward_finest(const std::vector<torch::Tensor>& features) {
  return output_convs->at<nn::Conv2dImpl>(0).forward(merged_laterals(features).front());
}

}  // namespace quoril_tavrin::models
