#pragma once
// Image normalisation and the convolutional backbone: ResNet-18/34/50 with the
// standard architecture and parameter names (conv1, bn1, layer1.0.conv1, ...,
// layerN.0.downsample.0/1), so that weights exported from the usual Python
// ResNet state dicts load by name.

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::models {

/// Normalises float RGB images in [0, 1] with the ImageNet channel mean and deviation, the
/// statistics the backbones are trained with. Holds no parameters or buffers.
class ImageNormalizerImpl : public torch::nn::Module {
 public:
  /// (B, 3, H, W) in [0, 1] to (B, 3, H, W), (x - mean) / std per channel, in x's dtype.
  torch::Tensor forward(const torch::Tensor& images);
};
TORCH_MODULE(ImageNormalizer);

/// Settings of the backbone.
struct TimmBackboneOptions {
  bool pretrained = false;  ///< Load weights from `pretrained_weights` (nothing is downloaded).
  std::vector<std::int64_t> out_indices = {1, 2, 3, 4};  ///< Stages 1..4 (strides 4..32), increasing.
  bool grad_checkpointing = false;  ///< Recompute each stage in backward instead of storing it.
  bool freeze_bn = false;           ///< Every batch norm fixed: frozen statistics and parameters.
  std::int64_t frozen_stages = -1;  ///< -1 none; 0 the stem; k >= 1 the stem and stages 1..k.
  std::filesystem::path pretrained_weights;  ///< Local weight file (a ResNet state dict).
};

namespace detail {

/// Two 3x3 convolutions with a residual connection (ResNet-18/34).
class BasicBlockImpl : public torch::nn::Module {
 public:
  static constexpr std::int64_t EXPANSION = 1;
  BasicBlockImpl(std::int64_t inplanes, std::int64_t planes, std::int64_t stride);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
  torch::nn::Sequential downsample{nullptr};  ///< 1x1 convolution and batch norm, or none.
};
TORCH_MODULE(BasicBlock);

/// 1x1, 3x3 (carrying the stride), 1x1 convolutions with a residual connection (ResNet-50).
class BottleneckImpl : public torch::nn::Module {
 public:
  static constexpr std::int64_t EXPANSION = 4;
  BottleneckImpl(std::int64_t inplanes, std::int64_t planes, std::int64_t stride);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
  torch::nn::Conv2d conv3{nullptr};
  torch::nn::BatchNorm2d bn3{nullptr};
  torch::nn::Sequential downsample{nullptr};  ///< 1x1 convolution and batch norm, or none.
};
TORCH_MODULE(Bottleneck);

/// The stem's pooling: 3x3 windows at stride 2 with one cell of padding over (B, C, H, W),
/// as torch's max_pool2d with those settings computes it (the same values, the same cell
/// chosen in every window: the first largest in row-major order, or the last NaN) and with
/// its gradient. Returns the pooled map and, per output, the flat index of the chosen cell
/// in its (H, W) plane.
std::tuple<torch::Tensor, torch::Tensor> stem_max_pool_with_indices(const torch::Tensor& x);

/// `stem_max_pool_with_indices(x)` as an operation on the autograd graph: the gradient goes to
/// the chosen cells, as max_pool2d's does.
torch::Tensor stem_max_pool(const torch::Tensor& x);

}  // namespace detail

/// ResNet feature extractor by name: "resnet18", "resnet34", "resnet50", and "resnet_tiny"
/// (one basic block per stage, widths 8 to 64, for fast tests). Returns the feature maps of
/// `out_indices`, finest first; stage k has stride 2^(k + 1), so stage 1 is at stride 4.
/// Stages after the last requested one are not built.
class TimmBackboneImpl : public torch::nn::Module {
 public:
  /// Builds the network (Kaiming-normal convolutions, unit batch norms), loads the pretrained
  /// weights when asked (classifier keys "fc.*" and keys of stages not built are ignored),
  /// then freezes what the options say.
  /// Throws: ValueError for an unknown name, invalid out_indices, pretrained without a weight
  /// file, or a weight file that does not fit ("{path}: Error(s) in loading state_dict ...");
  /// FileNotFoundError "{path}: no such file".
  explicit TimmBackboneImpl(const std::string& name, const TimmBackboneOptions& options = {});

  /// (B, 3, H, W) normalised images to one (B, channels[i], H / strides[i], W / strides[i])
  /// map per requested stage.
  std::vector<torch::Tensor> forward(const torch::Tensor& x);

  /// Switches training mode, keeping frozen batch norms in evaluation mode.
  void train(bool on = true) override;

  std::string model_name;              ///< The name given.
  std::vector<std::int64_t> channels;  ///< Channels of each returned map.
  std::vector<std::int64_t> strides;   ///< Stride of each returned map.
  std::vector<std::int64_t> out_indices;  ///< Requested stages.
  bool grad_checkpointing = false;     ///< Recompute stages in backward.
  torch::nn::Conv2d conv1{nullptr};    ///< 7x7 stride-2 stem convolution.
  torch::nn::BatchNorm2d bn1{nullptr};
  std::vector<torch::nn::Sequential> layers;  ///< layer1 .. layerN as registered.

 private:
  std::vector<torch::nn::BatchNorm2d> frozen_norms_;
};
TORCH_MODULE(TimmBackbone);

/// What a model section asks of the backbone, read and checked without building anything.
struct BackboneConfig {
  std::string name;                    ///< The architecture.
  TimmBackboneOptions options;         ///< Everything else, the weight file included.
  std::vector<std::int64_t> channels;  ///< Channels of each returned map, one per level.
};

/// Reads "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn" and
/// "frozen_stages" of a model section and checks them as the backbone does. "pretrained" is
/// false for random weights, or the path of a local weight file (a ResNet state dict), which
/// makes the backbone pretrained; a bare true names no file.
/// Throws: KeyError for a missing key; FileNotFoundError "{path}: no such file"; ValueError
/// "model.pretrained: ..." for true without a file; the errors of the conversions and of the
/// backbone behind the key ("model.out_indices: 'NoneType' object is not iterable",
/// "model.backbone: unknown backbone 'foo'; known backbones: [...]").
BackboneConfig backbone_config(const core::Json& cfg_model);

/// The backbone `backbone_config(cfg_model)` describes, its pretrained weights loaded.
/// Throws: the errors of `backbone_config`; those of reading and loading the weight file.
TimmBackbone backbone_from_cfg(const core::Json& cfg_model);

}  // namespace quoril_tavrin::models
