#pragma once
// The model factory: one interface for every detector, and a registry that
// turns the configuration's `model.name` into a built model.

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/outputs.hpp"

#include <torch/nn/module.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quoril_tavrin::models {

/// One optimiser parameter group.
struct ParamGroup {
  std::string name;                   ///< Kind, "_", then "decay" or "no_decay".
  std::vector<torch::Tensor> params;  ///< In the model's parameter enumeration order.
  double lr = 0.0;                    ///< Base learning rate times `lr_mult`.
  double lr_mult = 1.0;               ///< The kind's multiplier.
  double weight_decay = 0.0;          ///< The configured decay, 0.0 for a no-decay group.
};

/// Settings of `Detector::param_groups`.
struct ParamGroupOptions {
  double lr_backbone_mult = 0.1;  ///< Learning-rate multiplier of the backbone.
  double lr_offsets_mult = 0.1;   ///< Multiplier of deformable sampling offsets and anchors.
  double weight_decay = 1e-4;     ///< Decay of the decay groups.
};

/// What the trainer, the checkpoint code and the predictor need of a detector: a module
/// whose forward pass gives the shared output contract.
class Detector : public torch::nn::Module {
 public:
  /// `images` (B, 3, H, W) float RGB in [0, 1]; `targets` the batched training targets or
  /// null (only the training forward pass reads them).
  virtual ModelOutputs forward(const torch::Tensor& images,
                               const TargetBatch* targets = nullptr) = 0;

  /// Switches the minimal output form for export and prediction on or off.
  virtual void set_export_mode(bool on) = 0;

  /// The trainable parameters split into optimiser groups; no group is empty.
  virtual std::vector<ParamGroup> param_groups(double lr,
                                               const ParamGroupOptions& options = {}) const = 0;

  /// Sum of the element counts of the parameters; only those requiring gradients when
  /// `trainable_only` is set.
  std::int64_t num_params(bool trainable_only = false) const;
};

/// Kind ("backbone", "offsets", "main", ...) and decay flag of one trainable parameter.
struct ParamClass {
  std::string kind;
  bool decay = true;
};

/// The trainable parameters of `model` in enumeration order, gathered into one group per
/// (kind, decay) pair in order of first appearance. Kind "backbone" takes
/// `lr_backbone_mult`, "offsets" `lr_offsets_mult`, every other kind 1.
std::vector<ParamGroup> group_parameters(
    const torch::nn::Module& model, double lr, const ParamGroupOptions& options,
    const std::function<ParamClass(const std::string& name, const torch::Tensor& param)>& classify);

/// Builds a detector from a label space and a model section.
using ModelBuilder = std::function<std::shared_ptr<Detector>(const LabelSpace& labelspace,
                                                             const core::Json& cfg_model)>;

/// Adds a model class under `name`. Registration is meant for start-up: the registry is not
/// guarded against concurrent use.
/// Throws: ValueError "model name already registered: '{name}'".
void register_model(const std::string& name, ModelBuilder builder);

/// The registered model names, sorted.
std::vector<std::string> model_names();

/// Settings of `build_model`.
struct BuildOptions {
  /// Read the backbone weights that `model.pretrained` names. Off where a checkpoint's
  /// weights replace them at once (prediction, resuming), so that a checkpoint never needs
  /// the file its training started from.
  bool pretrained_weights = true;
  /// The section is a checkpoint's (prediction, resuming). Keys that the model class does not
  /// read are then taken at today's defaults instead of being held against the section: the
  /// baseline refuses DETR-only keys away from their defaults in what a user writes, but a
  /// checkpoint of an earlier version stored that version's defaults for them.
  bool from_checkpoint = false;
};

/// The model that `cfg["model"]["name"]` names, built from that section; a section without
/// `name` builds the default model class ("tavrin_detr"). `cfg` is the whole configuration
/// (a `config::Config` converts), already merged over the defaults.
/// Throws: TypeError when `cfg` is not a mapping; KeyError 'model' without a model section;
/// ValueError "unknown model name: '{name}' (registered: [...])"; and the model's own errors.
std::shared_ptr<Detector> build_model(const LabelSpace& labelspace, const core::Json& cfg,
                                      const BuildOptions& options = {});

/// The checks `build_model` makes of the model section, for a program to refuse a bad
/// section before it starts any work: every check for the library's model classes, the name
/// alone for other registered ones (they check their section when built). Builds nothing but,
/// for a pretrained backbone, the backbone itself, to load its weight file (leaving the
/// tensor library's global generator as it was).
/// Throws: the errors of `build_model`.
void check_model_config(const LabelSpace& labelspace, const core::Json& cfg,
                        const BuildOptions& options = {});

/// The backbone's learning-rate multiplier when the configuration gives none: 1.0 for a
/// backbone that starts from random weights, `ParamGroupOptions{}.lr_backbone_mult` (0.1)
/// for a pretrained one (a true `pretrained` in the model section `cfg_model`).
double default_lr_backbone_mult(const core::Json& cfg_model);

}  // namespace quoril_tavrin::models
