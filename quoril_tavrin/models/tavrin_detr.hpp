#pragma once
// The polyline detection transformer: backbone and feature pyramid, optional
// coarse self-attention, point queries (instance x vertex slot) refined by the
// decoder, per-layer class heads, an auxiliary line heatmap, and contrastive
// denoising queries in training.
//
// The member names are the prefixes of the saved weight names
// (`class_heads.0.proj.weight`, `query_embed.ref_init.bias`, `level_embed`), so
// they and the optional members' presence are part of the checkpoint format.

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/attention.hpp"
#include "quoril_tavrin/models/backbone.hpp"
#include "quoril_tavrin/models/decoder.hpp"
#include "quoril_tavrin/models/denoising.hpp"
#include "quoril_tavrin/models/factory.hpp"
#include "quoril_tavrin/models/heads.hpp"
#include "quoril_tavrin/models/neck.hpp"
#include "quoril_tavrin/models/outputs.hpp"
#include "quoril_tavrin/models/position.hpp"
#include "quoril_tavrin/models/queries.hpp"

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quoril_tavrin::models {

/// The 22 accepted keys of the model section, in order.
inline const std::vector<std::string> MODEL_KEYS = {"name",
                                                    "backbone",
                                                    "pretrained",
                                                    "out_indices",
                                                    "grad_checkpointing",
                                                    "freeze_bn",
                                                    "frozen_stages",
                                                    "d_model",
                                                    "nhead",
                                                    "dim_feedforward",
                                                    "dropout",
                                                    "num_levels",
                                                    "coarse_self_attn_layers",
                                                    "decoder_layers",
                                                    "cross_attn",
                                                    "deformable_points",
                                                    "num_instances",
                                                    "p_max",
                                                    "iterative_refine",
                                                    "aux_heatmap",
                                                    "heatmap_sigma",
                                                    "denoising"};

/// The 6 accepted keys of the `denoising` subsection, in order.
inline const std::vector<std::string> DN_KEYS = {"enabled",   "label_noise",   "point_noise",
                                                 "neg_scale", "max_instances", "max_groups"};

/// The DETR polyline detector. Takes float RGB in [0, 1] and normalises it itself.
///
/// Submodules, in order: normalizer, backbone, neck, pos2d, coarse_encoder (when
/// `coarse_self_attn_layers` > 0), query_embed, decoder, class_heads (one per decoder layer),
/// heatmap_head (when `aux_heatmap`), dn (when `denoising.enabled`); the model's own parameter
/// `level_embed` (num_levels, d_model) exists only for cross_attn "dense" and is enumerated
/// first. Buffers: n_points_table (K + 1) int64 and valid_slot_mask (K + 1, p_max) bool.
class TavrinDETRImpl : public Detector {
 public:
  /// Builds the model from the label space and the model section (every key of MODEL_KEYS
  /// but `name` and `heatmap_sigma` present). The section is copied, not kept. Every value
  /// is checked before anything is built (`check_config`).
  /// Throws: TypeError when `cfg_model` or a true `denoising` value is not a mapping;
  /// ValueError, first met first: "unknown model config keys: [...]", "model config is
  /// missing keys: [...]", "unknown model.denoising keys: [...]", "model.p_max={p} is smaller
  /// than the labelspace p_max={P}", "model.num_levels={M} exceeds the {n} backbone levels";
  /// the errors of the value conversions behind the key ("model.d_model: invalid literal
  /// ..."), of `backbone_config`, and of the range checks ("model.dropout must be in [0, 1),
  /// got 2", "model.d_model=100 is not divisible by model.nhead=8: ...",
  /// "model.num_instances must be >= 1"); MemoryError from `check_model_memory` for sizes the
  /// machine cannot hold; the errors of reading the backbone's weight file.
  TavrinDETRImpl(const LabelSpace& labelspace, const core::Json& cfg_model);

  /// Every check of the constructor, without building anything or reading a weight file.
  /// Throws: the constructor's errors.
  static void check_config(const LabelSpace& labelspace, const core::Json& cfg_model);

  /// num_instances * p_max, the matching point queries.
  std::int64_t num_queries() const { return num_instances * p_max; }

  /// Images (B, 3, H, W) in [0, 1] to the output contract. Denoising queries are added only
  /// in training mode, with targets, with a generator and outside export mode, and only when
  /// the batch holds a real instance. Export mode leaves `aux_outputs` empty and
  /// `heatmap_logits` out. Errors of the components pass through unchanged.
  ModelOutputs forward(const torch::Tensor& images, const TargetBatch* targets = nullptr) override;

  /// Sets `export_mode`.
  void set_export_mode(bool on) override { export_mode = on; }

  /// Trainable parameters in groups by learning-rate kind (backbone: names starting with
  /// "backbone."; offsets: names containing "sampling_offsets" or "ref_init"; main: the rest)
  /// and decay class (no decay for parameters of at most one dimension, ".bias" names,
  /// embedding tables and `level_embed`). Groups appear in the order their first parameter is
  /// enumerated; an empty group is left out.
  std::vector<ParamGroup> param_groups(double lr,
                                       const ParamGroupOptions& options = {}) const override;

  /// Level sizes (M, 2) fp32 [[w_m, h_m], ...] on `ref`'s device; the same tensor object is
  /// returned while the shapes and the device stay the same.
  torch::Tensor level_wh(const SpatialShapes& shapes, const torch::Tensor& ref);

  /// Per-layer outputs over point queries start .. stop - 1, one per decoder layer in order.
  /// Throws: ValueError when the two sequences differ in length; IndexError when there are
  /// more layers than class heads; the class head's error for a range that is not a
  /// multiple of p_max.
  std::vector<LayerOutputs> split_outputs(const std::vector<torch::Tensor>& hs_list,
                                          const std::vector<torch::Tensor>& pts_list,
                                          std::int64_t start, std::int64_t stop);

  LabelSpace labelspace;            ///< The label space passed in.
  std::int64_t num_classes;         ///< K.
  std::int64_t d_model = 0;         ///< Width of neck, queries, decoder and heads.
  std::int64_t p_max = 0;           ///< Vertex slots per instance, at least the label space's.
  std::int64_t num_instances = 0;   ///< Instance slots.
  std::int64_t num_levels = 0;      ///< Memory levels the decoder attends to.
  std::string cross_attn;           ///< Cross-attention kind; "dense" adds `level_embed`.
  std::int64_t decoder_layers = 0;  ///< Decoder depth.
  double heatmap_sigma = 2.0;       ///< Carried for the target builder; unused here.
  bool export_mode = false;         ///< Minimal outputs: no denoising, aux layers or heatmap.
  torch::Tensor n_points_table;     ///< Buffer (K + 1) int64.
  torch::Tensor valid_slot_mask;    ///< Buffer (K + 1, p_max) bool.
  ImageNormalizer normalizer{nullptr};
  TimmBackbone backbone{nullptr};
  LightFPN neck{nullptr};
  SinePositionEmbedding2D pos2d{nullptr};
  CoarseContextEncoder coarse_encoder{nullptr};  ///< Empty holder when not built.
  torch::Tensor level_embed;                     ///< Undefined unless cross_attn is "dense".
  HierarchicalQueryEmbed query_embed{nullptr};
  TavrinDecoder decoder{nullptr};
  torch::nn::ModuleList class_heads{nullptr};  ///< ClassHead per decoder layer.
  LineHeatmapHead heatmap_head{nullptr};       ///< Empty holder when not built.
  DNQueryGenerator dn{nullptr};                ///< Empty holder when not built.

 private:
  // The section's values, converted and checked.
  struct Settings {
    std::int64_t d_model = 0, nhead = 0, p_max = 0, num_instances = 0, num_levels = 0;
    std::int64_t decoder_layers = 0, coarse_layers = 0, dim_feedforward = 0;
    std::int64_t deformable_points = 0;
    std::string cross_attn;
    double dropout = 0.0, heatmap_sigma = 2.0;
    bool iterative_refine = true, aux_heatmap = true, denoising = false;
    BackboneConfig backbone;
    DNQueryGeneratorOptions dn;
  };
  static Settings read_settings(const LabelSpace& labelspace, const core::Json& cfg_model);

  std::optional<std::pair<SpatialShapes, torch::Tensor>> level_cache_;
};
TORCH_MODULE(TavrinDETR);

}  // namespace quoril_tavrin::models
