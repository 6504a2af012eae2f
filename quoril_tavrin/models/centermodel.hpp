#pragma once
// The CenterNet-style baseline detector: backbone and light feature pyramid as
// in the DETR model, then a trunk and three dense heads on the finest pyramid
// level (a centre heatmap per class, every vertex's offset from the line's
// arc-length midpoint, and the midpoint's position inside its cell), decoded
// by peak picking into the shared output contract.
//
// The member names are the prefixes of the saved weight names
// (`trunk.0.weight`, `center_head.net.1.weight`, `offset_head.out.bias`), so
// they are part of the checkpoint format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/backbone.hpp"
#include "quoril_tavrin/models/factory.hpp"
#include "quoril_tavrin/models/neck.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::models {

/// The 11 model-section keys the baseline reads (or tolerates, `name`), in order.
inline const std::vector<std::string> BASELINE_KEYS = {
    "name",          "backbone", "pretrained",    "out_indices", "grad_checkpointing",
    "freeze_bn",     "frozen_stages", "d_model",  "num_instances", "p_max",
    "heatmap_sigma"};

/// The 11 keys that only the DETR model reads; the baseline accepts them at their default
/// values only, in order.
inline const std::vector<std::string> DETR_ONLY_KEYS = {
    "nhead",          "dim_feedforward", "dropout",    "num_levels",
    "coarse_self_attn_layers", "decoder_layers", "cross_attn", "deformable_points",
    "iterative_refine", "aux_heatmap",   "denoising"};

/// Initial output bias of the centre head (sigmoid about 0.10).
inline constexpr double CENTER_PRIOR_BIAS = -2.19;

/// The logit decoding writes for every class a slot does not select, and for every class of
/// a slot that holds no peak.
inline constexpr double NEG_LOGIT = -10000.0;

namespace detail {

/// Group normalisation over `channels` with the largest of `groups`, `groups` / 2, ..., 1
/// groups that divides `channels` (library defaults otherwise: eps 1e-5, affine 1 and 0).
torch::nn::GroupNorm gn(std::int64_t channels, std::int64_t groups = 32);

/// A dense head: `net` (3x3 convolution without bias, `gn(mid)`, in-place ReLU) and `out`
/// (1x1 convolution with bias). Parameters: net.0.weight, net.1.weight, net.1.bias,
/// out.weight, out.bias.
class HeadImpl : public torch::nn::Module {
 public:
  /// Kaiming-normal (fan-out, ReLU) `net` convolution; `out` weight zero when `out_std` is
  /// none, else normal with that deviation; `out` bias `bias_init` everywhere.
  HeadImpl(std::int64_t in_ch, std::int64_t mid, std::int64_t out_ch, double bias_init = 0.0,
           std::optional<double> out_std = std::nullopt);

  /// (B, in_ch, H, W) to (B, out_ch, H, W) fp32: the layers run in the caller's precision,
  /// only the result is converted.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential net{nullptr};
  torch::nn::Conv2d out{nullptr};
};
TORCH_MODULE(Head);

}  // namespace detail

/// The baseline detector. Takes float RGB in [0, 1] and normalises it itself.
///
/// Buffers: n_points_table (K + 1) int64 and valid_slot_mask (K + 1, p_max) bool. Submodules,
/// in order: normalizer, backbone, neck, trunk (3x3 convolution without bias, group norm,
/// in-place ReLU), center_head (K maps), offset_head (2 x p_max maps), subpixel_head (2 maps).
class TavrinCenterNetImpl : public Detector {
 public:
  /// Builds the model from the label space and the model section. DETR-only keys may be
  /// present, but only with their `config::DEFAULTS["model"]` values; `name` and
  /// `heatmap_sigma` may be absent. The section is copied, not kept.
  /// Throws: TypeError when `cfg_model` is not a mapping; ValueError, first met first:
  /// "unknown model config keys: [...]", "model.name='tavrin_centernet' has no use for [...];
  /// these keys belong to tavrin_detr only - leave them at their DEFAULTS values", "model
  /// config is missing keys: [...]", "model.p_max={p} is smaller than the labelspace
  /// p_max={P}", "model.num_instances must be >= 1"; KeyError for a DETR-only key the
  /// defaults lack; the errors of the value conversions behind the key ("model.d_model:
  /// invalid literal ..."), of `backbone_config` and of the range checks; MemoryError from
  /// `check_model_memory` for sizes the machine cannot hold; the errors of reading the
  /// backbone's weight file. Every value is checked before anything is built.
  TavrinCenterNetImpl(const LabelSpace& labelspace, const core::Json& cfg_model);

  /// Every check of the constructor, without building anything or reading a weight file.
  /// Throws: the constructor's errors.
  static void check_config(const LabelSpace& labelspace, const core::Json& cfg_model);

  /// Peak decoding of the dense maps into `pred_logits` (B, N, K) and `pred_points`
  /// (B, N, P, 2), fp32 on the device of `center_logits`, without gradient tracking.
  /// Slots are filled in descending order of peak score (3x3 local maxima of the sigmoid,
  /// ties included); a slot's logit row holds the cell's raw logit at its class and NEG_LOGIT
  /// elsewhere, and a slot without a peak holds NEG_LOGIT everywhere. Vertices are midpoint
  /// plus offset, clamped to [0, 1]; slots beyond the K x Hc x Wc cells are all zero.
  /// `num_instances`: N for this call, the model's own when none.
  /// Throws: ValueError "offsets must have {2P} channels and subpixel 2, got {c} / {s}";
  /// ValueError "not enough values to unpack (expected 4, got n)" or "too many values to
  /// unpack (expected 4)" for a `center_logits` of another rank; the tensor library's errors
  /// for maps that disagree in batch or grid, and for a negative count.
  ModelOutputs decode(const torch::Tensor& center_logits, const torch::Tensor& offsets,
                      const torch::Tensor& subpixel,
                      std::optional<std::int64_t> num_instances = std::nullopt);

  /// Images (B, 3, H, W) in [0, 1] to the dense maps (`center_maps`), plus the decoded
  /// `pred_logits` and `pred_points` in evaluation mode. `targets` is not read; export mode
  /// changes nothing. Errors of the components pass through unchanged.
  ModelOutputs forward(const torch::Tensor& images,
                       const TargetBatch* targets = nullptr) override;

  /// Sets `export_mode`, which nothing in this model reads.
  void set_export_mode(bool on) override { export_mode = on; }

  /// Trainable parameters in groups by kind (backbone: names starting with "backbone.";
  /// main: the rest) and decay class (no decay for parameters of at most one dimension and
  /// ".bias" names). Groups appear in the order their first parameter is enumerated; an
  /// empty group is left out. `lr_offsets_mult` has no effect (no sampling offsets here).
  std::vector<ParamGroup> param_groups(double lr,
                                       const ParamGroupOptions& options = {}) const override;

  LabelSpace labelspace;             ///< The label space passed in.
  std::int64_t num_classes = 0;      ///< K.
  std::int64_t d_model = 0;          ///< Width of the neck outputs, the trunk and the heads.
  std::int64_t p_max = 0;            ///< Vertex slots per detection, at least the label space's.
  std::int64_t num_instances = 0;    ///< Detections decoded per image, >= 1.
  double heatmap_sigma = 2.0;        ///< Carried for the target builder; unused here.
  bool export_mode = false;          ///< Set by callers; the outputs do not depend on it.
  torch::Tensor n_points_table;      ///< Buffer (K + 1) int64.
  torch::Tensor valid_slot_mask;     ///< Buffer (K + 1, p_max) bool.
  ImageNormalizer normalizer{nullptr};
  TimmBackbone backbone{nullptr};
  std::int64_t stride = 0;           ///< Stride of the finest pyramid level, where the heads run.
  LightFPN neck{nullptr};
  torch::nn::Sequential trunk{nullptr};
  detail::Head center_head{nullptr};
  detail::Head offset_head{nullptr};
  detail::Head subpixel_head{nullptr};

 private:
  // The section's values, converted and checked.
  struct Settings {
    std::int64_t d_model = 0, p_max = 0, num_instances = 0;
    double heatmap_sigma = 2.0;
    BackboneConfig backbone;
  };
  static Settings read_settings(const LabelSpace& labelspace, const core::Json& cfg_model);
};
TORCH_MODULE(TavrinCenterNet);

}  // namespace quoril_tavrin::models
