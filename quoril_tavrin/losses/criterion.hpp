#pragma once
// The set-prediction criterion of the DETR model: every decoder layer matched to
// the ground truth on its own and supervised with focal classification, vertex,
// edge-direction and pad-slot terms; the denoising queries supervised through
// their metadata without matching; the auxiliary heatmap once; and the weighted
// sum `loss_total` with the weight table the trainer logs beside the components.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/ordered_dict.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/losses/matcher.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::losses {

/// Each per-layer loss key with the configuration key of its base weight; this order is
/// the order of `base_weights` and of every block of `weights`.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> LAYER_TERMS = {{
    {"loss_cls", "cls"},
    {"loss_points", "points"},
    {"loss_dir", "direction"},
    {"loss_pad", "pad"},
}};

namespace detail {
/// Each per-layer loss key with the key of its denoising counterpart.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> DN_KEY = {{
    {"loss_cls", "loss_dn_cls"},
    {"loss_points", "loss_dn_points"},
    {"loss_dir", "loss_dn_dir"},
    {"loss_pad", "loss_dn_pad"},
}};
}  // namespace detail

/// Loss mapping: unweighted 0-dimensional fp32 components in insertion order, then
/// `loss_total`, their weighted sum.
using LossDict = torch::OrderedDict<std::string, torch::Tensor>;

/// A fresh deep copy of `config::DEFAULTS["loss"]` with `cfg_loss` laid over it key by key,
/// unchecked; the "matcher" entry is merged entry by entry instead of being replaced. A null
/// or empty `cfg_loss` applies nothing.
/// Throws: TypeError when `cfg_loss` (tested true) or its "matcher" value (tested true) is
/// not a mapping.
core::Json resolve_loss_cfg(const core::Json& cfg_loss);

/// The three normalised vertex terms of a set of matched (or denoising) lines.
struct PointTerms {
  torch::Tensor points;     ///< Vertex L1 over the valid slots, per valid slot.
  torch::Tensor direction;  ///< Edge-direction term, per supervised edge.
  torch::Tensor pad;        ///< Pad-slot L1, per pad slot.
};

/// The criterion. Attributes are set by the constructor; `weights` only grows, through
/// `weight_for`. Replace `matcher` to script the matching.
class TavrinCriterionImpl : public torch::nn::Module {
 public:
  /// Reads K and P_max of `labelspace`, resolves `cfg_loss` and builds the matcher and the
  /// weight table for `num_decoder_layers` layers (final layer included).
  /// Throws: KeyError (the quoted key) for a key missing from the resolved section;
  /// TypeError / ValueError from a value that does not convert.
  TavrinCriterionImpl(const LabelSpace& labelspace, const core::Json& cfg_loss,
                      std::int64_t num_decoder_layers);

  /// The weight of a loss key; an auxiliary key "<base key>_l<anything>" not yet known is
  /// derived as base weight x aux_weight and appended to `weights`.
  /// Throws: KeyError "no weight for loss key 'loss_total'" for any other unknown key.
  double weight_for(const std::string& key);

  /// The loss mapping of one batch: final-layer terms, auxiliary layers' terms ("_l<i>"),
  /// heatmap terms, denoising sums, `loss_total`. Writes nothing into its inputs.
  /// Throws: ValueError from `check_layer`, from the denoising metadata tests, and
  /// "non-finite loss component(s): loss_dir_l1, loss_dn_pad" naming every non-finite
  /// component.
  LossDict forward(const models::ModelOutputs& outputs, const models::TargetBatch& targets);

  /// Verifies one layer's shapes against K and P_max; `name` heads the message.
  /// Throws: ValueError "pred: pred_logits must be (B, N, 4), got (2, 300, 5)",
  /// "pred: pred_points must be (B, N, 16, 2), got (2, 300, 20, 2)" or
  /// "pred: pred_logits (2, 300, 4) and pred_points (2, 200, 16, 2) disagree".
  void check_layer(const torch::Tensor& logits, const torch::Tensor& points,
                   const std::string& name) const;

  /// Vertex, direction and pad terms of `pred` (M, P, 2) against `gt` (M, P, 2, already
  /// oriented) with `valid` (M, P), each divided by its count (at least 1) over all lines.
  PointTerms point_terms(const torch::Tensor& pred, const torch::Tensor& gt,
                         const torch::Tensor& valid) const;

  /// The four matching keys tiled `k` times along the instance axis: copy c of instance i
  /// lies at c x G + i.
  static MatchTargets tile_targets(const MatchTargets& targets, std::int64_t k);

  /// `loss_cls`, `loss_points`, `loss_dir`, `loss_pad` of one decoder layer, matched with up
  /// to `k` copies of each instance (capped so that the copies fit the queries).
  LossDict matched_losses(const torch::Tensor& logits, const torch::Tensor& points,
                          const models::TargetBatch& targets, std::int64_t k = 1);

  /// `loss_dn_cls`, `loss_dn_points`, `loss_dn_dir`, `loss_dn_pad` of one denoising layer;
  /// each positive is supervised in the vertex order that fits it better.
  /// Throws: ValueError "dn_meta gt_index / is_negative must be (B, N_dn)" and
  /// "dn_meta.gt_index refers to a padded (inst_mask False) instance".
  LossDict dn_losses(const torch::Tensor& logits, const torch::Tensor& points,
                     const models::TargetBatch& targets, const torch::Tensor& gt_index,
                     const torch::Tensor& is_negative);

  core::Json cfg;               ///< The resolved loss section.
  std::int64_t num_classes;     ///< K.
  std::int64_t p_max;           ///< Vertex slots per instance.
  double focal_alpha;           ///< Alpha of the focal classification terms.
  double focal_gamma;           ///< Gamma of the focal classification terms.
  double aux_weight;            ///< Multiplier of the base weights for auxiliary layers.
  double dn_weight;             ///< Multiplier of the base weights for the denoising keys.
  std::int64_t one_to_many_k;   ///< Copies of each instance offered on auxiliary layers, >= 0.
  std::int64_t num_aux;         ///< Auxiliary decoder layers foreseen, >= 0.
  std::shared_ptr<PolylineHungarianMatcher> matcher;     ///< Called once per decoder layer.
  core::OrderedMap<std::string, double> base_weights;    ///< LAYER_TERMS keys to their weights.
  core::OrderedMap<std::string, double> weights;         ///< Every component key to its weight.
};
TORCH_MODULE(TavrinCriterion);

}  // namespace quoril_tavrin::losses
