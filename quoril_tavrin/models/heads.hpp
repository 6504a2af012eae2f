#pragma once
// Output heads of the DETR model: the per-instance class head, the per-point
// refinement head with its perceptron, and the auxiliary line heatmap head.

#include <cmath>
#include <cstdint>
#include <optional>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

namespace quoril_tavrin::models {

/// Initial class-logit bias -ln 99: sigmoid 0.01, so training starts from "no object".
inline const double PRIOR_BIAS = -std::log(99.0);

/// Plain ReLU perceptron of `num_layers` linear layers (at least one): in_dim, then
/// num_layers - 1 times hidden_dim, then out_dim; ReLU after every layer but the last.
/// Parameters: layers.{j}.weight and layers.{j}.bias, default-initialised in index order.
class MLPImpl : public torch::nn::Module {
 public:
  MLPImpl(std::int64_t in_dim, std::int64_t hidden_dim, std::int64_t out_dim,
          std::int64_t num_layers = 3);

  /// (..., in_dim) to (..., out_dim), in the input's dtype and the caller's precision.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::ModuleList layers{nullptr};  ///< The linear layers, each with a bias.
};
TORCH_MODULE(MLP);

/// Per-instance class head: the mean of an instance's p_max point-query features, projected
/// to K logits (logit k for category id k + 1). Parameters: proj.weight (K, D), proj.bias (K).
class ClassHeadImpl : public torch::nn::Module {
 public:
  /// Xavier-uniform weight and PRIOR_BIAS bias.
  /// Throws: ValueError "p_max must be positive, got {p_max}".
  ClassHeadImpl(std::int64_t d_model, std::int64_t num_classes, std::int64_t p_max);

  /// `hs` (B, N, D) point-query features in instance-major order to (B, N / p_max, K) fp32
  /// logits; pooling and projection run in the caller's precision, only the logits are cast.
  /// Throws: ValueError "{N} point queries is not a multiple of p_max={p_max}", and the
  /// unpacking error of an `hs` that is not 3-D.
  torch::Tensor forward(const torch::Tensor& hs);

  std::int64_t p_max;        ///< Vertex slots per instance.
  std::int64_t num_classes;  ///< K.
  torch::nn::Linear proj{nullptr};  ///< D to K.
};
TORCH_MODULE(ClassHead);

/// Settings of the point head.
struct PointHeadOptions {
  std::int64_t d_model = 256;               ///< Input width D.
  std::optional<std::int64_t> hidden_dim;   ///< Hidden width; none or 0 means d_model.
  std::int64_t num_layers = 3;              ///< Layers of the perceptron; 1 or less gives one.
};

/// Per-point delta head for iterative point refinement: an MLP D to 2 whose last layer starts
/// at zero, so the first pass leaves every point at its anchor. Computed entirely in fp32 with
/// autocast off. Parameters: mlp.layers.{j}.weight / .bias.
class PointHeadImpl : public torch::nn::Module {
 public:
  explicit PointHeadImpl(const PointHeadOptions& options = {});

  /// (..., D) of any floating dtype to the fp32 delta (..., 2).
  torch::Tensor forward(const torch::Tensor& hs);

  MLP mlp{nullptr};  ///< D to hidden to ... to 2.
};
TORCH_MODULE(PointHead);

/// Settings of the line heatmap head.
struct LineHeatmapHeadOptions {
  std::int64_t in_ch = 256;      ///< Channels of the input map.
  std::int64_t mid = 128;        ///< Channels of the two hidden convolutions.
  std::int64_t num_classes = 1;  ///< K, the number of output maps.
  double prior_bias = -2.19;     ///< Initial bias of every output map (sigmoid about 0.1).
};

/// Auxiliary dense head on the finest pyramid level: two 3x3 convolution + group norm + ReLU
/// blocks (`net`, indices 0 to 5) and a 1x1 output convolution (`out`), one logit map per class.
/// The group count is the largest of 32, 16, 8, 4, 2, 1 that divides `mid`.
class LineHeatmapHeadImpl : public torch::nn::Module {
 public:
  explicit LineHeatmapHeadImpl(const LineHeatmapHeadOptions& options = {});
  LineHeatmapHeadImpl(std::int64_t in_ch, std::int64_t mid, std::int64_t num_classes,
                      double prior_bias = -2.19)
      : LineHeatmapHeadImpl(LineHeatmapHeadOptions{in_ch, mid, num_classes, prior_bias}) {}

  /// (B, in_ch, H, W) to fp32 logits (B, K, H, W); the layers run in the caller's precision.
  torch::Tensor forward(const torch::Tensor& p2);

  torch::nn::Sequential net{nullptr};  ///< conv, GroupNorm, ReLU, conv, GroupNorm, ReLU.
  torch::nn::Conv2d out{nullptr};      ///< mid to K, 1x1, with bias.
};
TORCH_MODULE(LineHeatmapHead);

}  // namespace quoril_tavrin::models
