#pragma once
// The light feature pyramid between the backbone and the decoder.

#include <cstdint>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/pimpl.h>

namespace quoril_tavrin::models {

/// Feature pyramid: a 1x1 lateral convolution per backbone level to `d_model` channels, a
/// top-down pathway (each coarser map upsampled by nearest neighbour and added to the next
/// finer one) and a 3x3 output convolution per level. Levels beyond the backbone's
/// (`num_outs` larger than the number of inputs) are stride-2 subsamplings of the coarsest map.
/// Parameters: lateral_convs.{i}.weight / .bias, then output_convs.{i}.weight / .bias
/// (Xavier-uniform weights, zero biases).
class LightFPNImpl : public torch::nn::Module {
 public:
  /// `channels`: channels of each input level, finest first.
  /// Throws: ValueError when `channels` is empty or `num_outs` is below its length.
  LightFPNImpl(const std::vector<std::int64_t>& channels, std::int64_t d_model,
               std::int64_t num_outs);

  /// Input maps, finest first, to `num_outs` maps (B, d_model, h_i, w_i), finest first, each
  /// at the size of its input level.
  /// Throws: ValueError "expected {n} feature maps, got {m}".
  std::vector<torch::Tensor> forward(const std::vector<torch::Tensor>& features);

  /// `forward(features)[0]` alone: the finest map, without the output convolutions of the
  /// coarser levels (whose parameters then get no gradient, as when their maps go unused).
  /// Throws: as `forward`.
  torch::Tensor forward_finest(const std::vector<torch::Tensor>& features);

  std::int64_t num_outs;                        ///< Number of output maps.
  torch::nn::ModuleList lateral_convs{nullptr};  ///< channels[i] to d_model, 1x1.
  torch::nn::ModuleList output_convs{nullptr};   ///< d_model to d_model, 3x3.

 private:
  // The lateral maps after the top-down pathway, finest first.
  std::vector<torch::Tensor> merged_laterals(const std::vector<torch::Tensor>& features);
};
TORCH_MODULE(LightFPN);

}  // namespace quoril_tavrin::models
