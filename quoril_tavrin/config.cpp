#include "quoril_tavrin/config.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::config {

namespace {

using core::Json;

std::string join_path(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

void merge_into(Json& out, const Json& overrides, bool allow_new_keys, const std::string& path) {
  for (const auto& [key, value] : overrides.items()) {
    const auto it = out.find(key);
    if (it == out.end()) {
      if (!allow_new_keys) {
        throw core::ValueError("unknown config key: " + core::str_repr(join_path(path, key)));
      }
      out[key] = value;
    } else if (it->is_object() && value.is_object()) {
      merge_into(*it, value, allow_new_keys, join_path(path, key));
    } else {
      *it = value;
    }
  }
}

Json model_defaults() {
  Json dn = Json::object();
  dn["enabled"] = false;       // contrastive denoising queries in training; adds a generator
  dn["label_noise"] = 0.2;     // fraction of denoising copies given a wrong class
  dn["point_noise"] = 0.03;    // vertex noise scale, fraction of the model frame
  dn["neg_scale"] = 2.0;       // negative copies carry this many times the positive noise
  dn["max_instances"] = 40;    // ground-truth instances copied per image, at most
  dn["max_groups"] = 1;        // denoising groups, at most; five cost twice the step for no gain

  Json m = Json::object();
  m["name"] = "tavrin_detr";         // model class the factory builds
  m["backbone"] = "resnet18";        // light enough to train and predict on a CPU
  m["pretrained"] = false;           // or a local ResNet state dict's path; never downloaded
  m["out_indices"] = Json::array({1, 2, 3, 4});  // stages at strides 4, 8, 16 and 32
  m["grad_checkpointing"] = false;   // recompute stages in backward to save memory
  m["freeze_bn"] = false;            // batch norms train with the rest
  m["frozen_stages"] = -1;           // no backbone stage is frozen
  m["d_model"] = 256;                // width of neck, queries, decoder and heads
  m["nhead"] = 8;                    // attention heads (32 channels each)
  m["dim_feedforward"] = 1024;       // feed-forward width of encoder and decoder layers
  m["dropout"] = 0.0;                // dropout of encoder and decoder layers, none
  m["num_levels"] = 4;               // pyramid levels the decoder attends to, all of them
  m["coarse_self_attn_layers"] = 1;  // one self-attention layer over the stride-32 map
  m["decoder_layers"] = 6;           // decoder depth; one class head per layer
  m["cross_attn"] = "deformable";    // grid-sample deformable cross-attention; "dense" for dense
  m["deformable_points"] = 4;        // sampling points per head and level
  m["num_instances"] = 40;           // line queries; 40 x p_max point queries
  m["p_max"] = nullptr;              // vertex slots per line: the label space's largest n_points
  m["iterative_refine"] = true;      // each decoder layer refines the previous layer's points
  m["aux_heatmap"] = true;           // auxiliary line heatmap head on the stride-4 map
  m["heatmap_sigma"] = 2.0;          // heatmap target width in cells, read by the target builder
  m["denoising"] = std::move(dn);
  return m;
}

Json loss_defaults() {
  Json matcher = Json::object();
  matcher["cls"] = 2.0;              // class cost weight of the Hungarian matching
  matcher["points"] = 5.0;           // vertex cost weight of the Hungarian matching

  Json l = Json::object();
  l["cls"] = 2.0;                    // focal classification term
  l["points"] = 5.0;                 // masked vertex L1 term
  l["direction"] = 1.0;              // edge-direction term
  l["pad"] = 1.0;                    // pad-slot term
  l["heatmap_bce"] = 1.0;            // line-heatmap BCE term
  l["heatmap_dice"] = 1.0;           // line-heatmap Dice term
  l["focal_alpha"] = 0.25;           // focal loss positive weight, also the matcher's
  l["focal_gamma"] = 2.0;            // focal loss exponent, also the matcher's
  l["aux_weight"] = 1.0;             // multiplier of the auxiliary decoder layers' terms
  l["dn_weight"] = 1.0;              // multiplier of the denoising terms
  l["matcher"] = std::move(matcher);
  l["one_to_many_k"] = 0;            // one-to-one matching on auxiliary layers too
  return l;
}

Json eval_defaults() {
  Json e = Json::object();
  e["score_thresh"] = 0.3;           // smallest class probability of a detection
  e["max_det"] = 40;                 // detections kept per image before NMS
  e["nms_chamfer_px"] = 20.0;        // Chamfer NMS distance in pixels
  e["straighten_2pt"] = true;        // two-point classes come out as straight lines
  return e;
}

Json data_defaults() {
  Json whole = Json::object();
  whole["size"] = Json::array({512, 512});  // letterbox size (H, W) of whole-image mode
  whole["pad_value"] = 114;                 // letterbox fill value

  Json tiled = Json::object();
  tiled["chip"] = 768;               // square chip side in pixels, also the model frame; the chip of tavrin convert --tile

  Json d = Json::object();
  d["mode"] = "tiled";               // large rasters keep their resolution; "whole" letterboxes
  d["whole"] = std::move(whole);
  d["tiled"] = std::move(tiled);
  d["heatmap_stride"] = 4;           // pixels per heatmap cell, the stride of the heatmap head
  d["resample_all_to_pmax"] = false;  // targets use each class's own vertex count
  return d;
}

Json predict_defaults() {
  Json stitch = Json::object();
  stitch["enabled"] = true;          // join fragments across chips
  stitch["edge_eps"] = 4.0;          // an end this close to a chip side is a cut end, px
  stitch["dedup_chamfer"] = 8.0;     // distance tolerance of duplicate suppression, px
  stitch["dedup_cover"] = 0.8;       // smallest covered fraction of a duplicate
  stitch["join_dist"] = 24.0;        // largest endpoint gap of a join, px
  stitch["join_angle_deg"] = 45.0;   // largest direction change of a join, degrees
  stitch["dp_eps"] = 2.0;            // simplification tolerance of a stitched line, px
  stitch["tangent_len"] = 16.0;      // arc length of an end's travel direction, px

  Json p = Json::object();
  p["chip"] = nullptr;               // none: the training chip, data.tiled.chip
  p["overlap"] = 128;                // overlap of neighbouring chips, px
  p["batch_size"] = nullptr;         // chips per model call; none: 1 on the CPU, 8 on CUDA
  p["stitch"] = std::move(stitch);
  return p;
}

Json train_defaults() {
  Json t = Json::object();
  t["epochs"] = 50;                  // passes over the training set
  t["batch_size"] = 4;               // images per step
  t["lr"] = 2e-4;                    // AdamW learning rate of the main parameters
  t["weight_decay"] = 1e-4;          // AdamW decay of the decay groups
  t["lr_backbone_mult"] = nullptr;   // backbone lr multiplier; none: 1.0, 0.1 when pretrained
  t["lr_offsets_mult"] = 0.1;        // multiplier of sampling offsets and reference points
  t["warmup_steps"] = 200;           // linear warm-up from 0 over this many steps
  t["cosine"] = true;                // cosine decay after warm-up to min_lr_ratio x lr
  t["min_lr_ratio"] = 0.01;          // final learning rate over the base one
  t["clip_grad_norm"] = 0.1;         // largest gradient norm; 0 turns clipping off
  t["ema"] = false;                  // keep an exponential moving average of the weights
  t["ema_decay"] = 0.999;            // its decay per step
  t["workers"] = 2;                  // data-loading threads; 0 loads between steps
  t["seed"] = 0;                     // fixes initialisation, shuffling and augmentation
  t["eval_every"] = 1;               // validate every this many epochs (and after the last)
  t["hflip"] = true;                 // random left-right mirroring of training images
  t["vflip"] = true;                 // random top-bottom mirroring of training images
  return t;
}

// The weights of the CenterNet baseline's loss, by their configuration keys; the loss's own
// defaults.
Json centernet_loss_defaults() {
  Json l = Json::object();
  l["center"] = 1.0;                 // centre-heatmap focal term
  l["offsets"] = 1.0;                // vertex offsets read at the centre cell
  l["subpixel"] = 0.1;               // sub-pixel position of the centre
  return l;
}

[[noreturn]] void refuse_setting(std::string_view key, const char* what, const Json& value) {
  throw core::ValueError(std::string(key) + " must be " + what + ", got " + core::repr(value));
}

void require_section(const Json& section, const char* name) {
  if (!section.is_object()) {
    throw core::TypeError(std::string(name) + " config must be a mapping, not " +
                          core::python_type_name(section));
  }
}

// A term weight: a finite number of at least 0.
void check_weight(const Json& section, const std::string& prefix, const char* key) {
  const auto it = section.find(key);
  if (it == section.end()) return;
  const std::string name = prefix + key;
  const double w = number_setting(*it, name);
  if (!(std::isfinite(w) && w >= 0.0)) refuse_setting(name, "a finite number of at least 0", *it);
}

}  // namespace

Json defaults_for(std::string_view model_name) {
  Json d = DEFAULTS;
  if (model_name == "tavrin_centernet") d["loss"] = centernet_loss_defaults();
  return d;
}

double number_setting(const Json& value, std::string_view key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      return core::to_double(value);
    } catch (const std::exception&) {
      // refused below, with the key
    }
  }
  refuse_setting(key, "a number", value);
}

std::int64_t integer_setting(const Json& value, std::string_view key) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kLimit && d < kLimit) {
      return static_cast<std::int64_t>(d);
    }
  } else if (value.is_string()) {
    try {
      return core::to_int(value);
    } catch (const std::exception&) {
      // refused below, with the key
    }
  }
  refuse_setting(key, "an integer", value);
}

bool bool_setting(const Json& value, std::string_view key) {
  if (!value.is_boolean()) refuse_setting(key, "true or false", value);
  return value.get<bool>();
}

void check_eval_section(const Json& section) {
  require_section(section, "eval");
  if (const auto it = section.find("score_thresh"); it != section.end()) {
    const double t = number_setting(*it, "eval.score_thresh");
    if (!(t >= 0.0 && t <= 1.0)) refuse_setting("eval.score_thresh", "in 0..1", *it);
  }
  if (const auto it = section.find("max_det"); it != section.end() && !it->is_null()) {
    if (integer_setting(*it, "eval.max_det") < 1) {
      refuse_setting("eval.max_det", "at least 1 (null for no limit)", *it);
    }
  }
  if (const auto it = section.find("nms_chamfer_px"); it != section.end()) {
    // A missing distance is an error, not "no NMS": 0 says that.
    const double d = number_setting(*it, "eval.nms_chamfer_px");
    if (!(std::isfinite(d) && d >= 0.0)) {
      refuse_setting("eval.nms_chamfer_px", "a finite number of at least 0 (0 turns NMS off)", *it);
    }
  }
  if (const auto it = section.find("straighten_2pt"); it != section.end()) {
    bool_setting(*it, "eval.straighten_2pt");
  }
}

void check_loss_section(const Json& section, std::string_view model_name) {
  require_section(section, "loss");
  if (model_name == "tavrin_centernet") {
    for (const char* key : {"center", "offsets", "subpixel"}) check_weight(section, "loss.", key);
    return;
  }
  for (const char* key : {"cls", "points", "direction", "pad", "heatmap_bce", "heatmap_dice",
                          "aux_weight", "dn_weight", "focal_gamma"}) {
    check_weight(section, "loss.", key);
  }
  if (const auto it = section.find("focal_alpha"); it != section.end()) {
    // A negative alpha turns the class balancing off.
    if (!std::isfinite(number_setting(*it, "loss.focal_alpha"))) {
      refuse_setting("loss.focal_alpha", "a finite number", *it);
    }
  }
  if (const auto it = section.find("matcher"); it != section.end() && core::truth(*it)) {
    if (!it->is_object()) refuse_setting("loss.matcher", "a mapping of cls and points", *it);
    for (const char* key : {"cls", "points"}) check_weight(*it, "loss.matcher.", key);
  }
  if (const auto it = section.find("one_to_many_k"); it != section.end()) {
    integer_setting(*it, "loss.one_to_many_k");
  }
}

namespace detail {

Json make_defaults() {
  Json d = Json::object();
  d["model"] = model_defaults();
  d["loss"] = loss_defaults();
  d["eval"] = eval_defaults();
  d["data"] = data_defaults();
  d["predict"] = predict_defaults();
  d["train"] = train_defaults();
  return d;
}

Config wrap(Json mapping) {
  if (!mapping.is_object()) {
    throw core::TypeError(std::string("config must be a mapping, not ") +
                          core::python_type_name(mapping));
  }
  auto root = std::make_shared<const Json>(std::move(mapping));
  const Json* node = root.get();
  return Config(std::move(root), node, "");
}

}  // namespace detail

Config::Config() : Config(detail::wrap(Json::object())) {}

Config::Config(std::shared_ptr<const Json> root, const Json* node, std::string path)
    : root_(std::move(root)), node_(node), path_(std::move(path)) {}

Config Config::operator[](std::string_view key) const {
  if (!node_->is_object()) {
    throw core::TypeError("config entry " + core::str_repr(path_) + " is not a mapping");
  }
  const auto it = node_->find(key);
  if (it == node_->end()) core::throw_key_error(std::string(key));
  return Config(root_, &*it, join_path(path_, key));
}

Json Config::get(std::string_view key, const Json& fallback) const {
  if (!node_->is_object()) {
    throw core::TypeError("config entry " + core::str_repr(path_) + " is not a mapping");
  }
  const auto it = node_->find(key);
  return it == node_->end() ? fallback : *it;
}

Json deep_merge(const Json& base, const Json& overrides, const MergeOptions& options) {
  if (!base.is_object() || !overrides.is_object()) {
    const Json& bad = base.is_object() ? overrides : base;
    throw core::TypeError(std::string("deep_merge needs two mappings, got ") +
                          core::python_type_name(bad));
  }
  Json out = base;
  merge_into(out, overrides, options.allow_new_keys, "");
  return out;
}

Config config_from_dict(const Json& mapping) {
  if (!mapping.is_object()) {
    throw core::TypeError(std::string("config must be a mapping, not ") +
                          core::python_type_name(mapping));
  }
  return detail::wrap(deep_merge(DEFAULTS, mapping));
}

}  // namespace quoril_tavrin::config
