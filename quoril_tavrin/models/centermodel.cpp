/*
 * Checks a model section, builds a heatmap-based detector from it and turns the detector's dense
 * maps into a fixed number of detection slots. Both the constructor and `check_config` go through
 * `read_settings`, so a section meets the same checks whether or not anything is built. The
 * constructor then registers buffers and submodules in a set order, which also orders the random
 * draws of their initialisation. `forward` computes one shared feature map, runs three heads on it
 * and calls `decode` only outside training mode. `decode` matches the three maps cell by cell, so
 * they must agree in batch and grid.
 */
#include "quoril_tavrin/models/centermodel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <ATen/ATen.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/model_config.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::models {

namespace {

using core::Json;
namespace nn = torch::nn;

// The factory lists its own model classes; this entry makes the baseline available to
// every program that links this file, and steps aside when the factory already has it.
[[maybe_unused]] const bool REGISTERED = [] {
  const auto names = model_names();
  if (std::find(names.begin(), names.end(), "tavrin_centernet") == names.end()) {
    register_model("tavrin_centernet",
                   [](const LabelSpace& labelspace, const Json& cfg_model)
                       -> std::shared_ptr<Detector> {
                     // The holder is a temporary; `ptr()` returns the shared pointer inside it,
                     // which keeps the module alive for the caller.
                     return TavrinCenterNet(labelspace, cfg_model).ptr();
                   });
  }
  return true;
}();

// A number as Python compares it: booleans are 0 and 1, integers are exact, and an
// integer equals a float only when the float holds exactly that integer.
struct Number {
  // `f` counts only when `is_float` is set, the other two fields only when it is not. Sign plus
  // 64-bit magnitude covers both integer ranges, from -9223372036854775808 to
  // 18446744073709551615, which no single 64-bit type does.
  bool is_float = false;
  double f = 0.0;
  bool negative = false;     // sign of an integer
  std::uint64_t magnitude = 0;
};

// Expects a number or a boolean: whatever is not a boolean or an integer is read as a double.
// Unsigned values are tested first, so one above the int64 range is read at full width and not
// through int64.
Number as_number(const Json& v) {
  Number n;
  if (v.is_boolean()) {
    n.magnitude = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    n.magnitude = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    n.negative = i < 0;
    // Negating the smallest int64 directly would overflow. Adding 1 first avoids that:
    // -9223372036854775808 becomes -9223372036854775807, is negated, and the 1 is given back in
    // unsigned arithmetic. Likewise -3 gives 2, then 3.
    n.magnitude = n.negative ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
  } else {
    n.is_float = true;
    n.f = v.get<double>();
  }
  return n;
}

bool numbers_equal(const Number& a, const Number& b) {
  // A NaN equals nothing, itself included.
  if (a.is_float && b.is_float) return a.f == b.f;
  if (!a.is_float && !b.is_float) {
    return a.magnitude == b.magnitude && (a.negative == b.negative || a.magnitude == 0);
  }
  const Number& i = a.is_float ? b : a;
  const double f = a.is_float ? a.f : b.f;
  // Infinity equals its own truncation, so finiteness needs its own test. A fractional value such
  // as 2.5 can match no integer.
  if (!std::isfinite(f) || f != std::trunc(f)) return false;
  if ((f < 0) != i.negative && f != 0.0) return false;
  const double mag = std::fabs(f);
  // Must precede the cast below: converting a double of 2^64 or more to uint64 is undefined
  // behaviour.
  if (mag >= 18446744073709551616.0) return false;  // 2^64
  // Compared as integers because turning the integer into a double could round it:
  // 9007199254740993 would become 9007199254740992.0 and wrongly match that float.
  return static_cast<std::uint64_t>(mag) == i.magnitude;
}

// Python's == of the values two JSON trees stand for: numbers across int, float and
// bool; mappings by content, whatever their key order.
bool python_equal(const Json& a, const Json& b) {
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  // A number never equals a non-number, so 1 and "1" differ, while true, 1 and 1.0 are all equal.
  if (a_num || b_num) return a_num && b_num && numbers_equal(as_number(a), as_number(b));
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!python_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Keys are unique, so equal sizes plus every key of `a` found in `b` means both hold the same
    // keys.
    if (a.size() != b.size()) return false;
    for (const auto& item : a.items()) {
      const auto it = b.find(item.key());
      if (it == b.end() || !python_equal(item.value(), *it)) return false;
    }
    return true;
  }
  return a == b;
}

Json mapping_copy(const Json& v) {
  if (!v.is_object()) {
    throw core::TypeError(std::string("model config must be a mapping, not ") +
                          core::python_type_name(v));
  }
  return v;
}

// Three passes, in order: unknown keys, DETR-only keys with changed values, missing keys. Each
// pass collects all its offenders and sorts them before throwing, so the message lists them
// together and does not depend on the order of the section.
void check_keys(const Json& cfg) {
  const Json& defaults = config::DEFAULTS["model"];
  std::set<std::string> known(BASELINE_KEYS.begin(), BASELINE_KEYS.end());
  known.insert(DETR_ONLY_KEYS.begin(), DETR_ONLY_KEYS.end());

  std::vector<std::string> unknown;
  for (const auto& item : cfg.items()) {
    if (!known.contains(item.key())) unknown.push_back(item.key());
  }
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) {
    throw core::ValueError("unknown model config keys: " + core::list_repr(unknown));
  }

  // A DETR setting made explicitly would silently do nothing here, which is as much a
  // mistake as an unknown key.
  std::vector<std::string> changed;
  for (const auto& key : DETR_ONLY_KEYS) {
    const auto it = cfg.find(key);
    if (it == cfg.end()) continue;
    const auto d = defaults.find(key);
    // Reached only for a key the section contains; a DETR-only key absent from both places raises
    // nothing.
    if (d == defaults.end()) core::throw_key_error(key);
    if (!python_equal(*it, *d)) changed.push_back(key);
  }
  std::sort(changed.begin(), changed.end());
  if (!changed.empty()) {
    throw core::ValueError("model.name='tavrin_centernet' has no use for " +
                           core::list_repr(changed) +
                           "; these keys belong to tavrin_detr only - leave them at their "
                           "DEFAULTS values");
  }

  std::vector<std::string> missing;
  for (const auto& key : BASELINE_KEYS) {
    // `name` is not read here and `heatmap_sigma` has a fallback in `read_settings`. The other
    // keys are required, which is what lets `read_settings` call `cfg.at` on them afterwards.
    if (key != "name" && key != "heatmap_sigma" && !cfg.contains(key)) missing.push_back(key);
  }
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    throw core::ValueError("model config is missing keys: " + core::list_repr(missing));
  }
}

// Padding 1 at stride 1 keeps height and width. Both users put a group norm behind it, which
// brings its own learned offset per channel.
nn::Conv2d conv3x3(std::int64_t in_ch, std::int64_t out_ch) {
  return nn::Conv2d(nn::Conv2dOptions(in_ch, out_ch, 3).stride(1).padding(1).bias(false));
}

// The convolution must be element 0 of the block. With 256 output channels the fan-out is 9 * 256
// = 2304, giving a deviation of sqrt(2 / 2304), about 0.029.
void kaiming_fan_out(const nn::Sequential& block) {
  torch::NoGradGuard no_grad;
  nn::init::kaiming_normal_(block->at<nn::Conv2dImpl>(0).weight, 0.0, torch::kFanOut,
                            torch::kReLU);
}

// Words its errors like Python's tuple unpacking, where only the "not enough" form reports the
// count.
std::array<std::int64_t, 4> unpack_shape4(const torch::Tensor& t) {
  const auto dim = t.dim();
  if (dim < 4) {
    throw core::ValueError("not enough values to unpack (expected 4, got " +
                           std::to_string(dim) + ")");
  }
  if (dim > 4) throw core::ValueError("too many values to unpack (expected 4)");
  return {t.size(0), t.size(1), t.size(2), t.size(3)};
}

}  // namespace

namespace detail {

// Halves until the count divides: 48 channels go from 32 to 16 groups, 12 channels go 32, 16, 8,
// 4. The loop ends at 1 at the latest, which divides everything.
nn::GroupNorm gn(std::int64_t channels, std::int64_t groups) {
  std::int64_t g = groups;
  while (g > 1 && channels % g != 0) g /= 2;
  return nn::GroupNorm(nn::GroupNormOptions(g, channels));
}

HeadImpl::HeadImpl(std::int64_t in_ch, std::int64_t mid, std::int64_t out_ch, double bias_init,
                   std::optional<double> out_std) {
  net = register_module(
      "net", nn::Sequential(conv3x3(in_ch, mid), gn(mid), nn::ReLU(nn::ReLUOptions(true))));
  out = register_module("out", nn::Conv2d(nn::Conv2dOptions(mid, out_ch, 1)));
  // After both layers exist: the global generator's draws come in this order.
  kaiming_fan_out(net);
  torch::NoGradGuard no_grad;
  if (out_std) {
    nn::init::normal_(out->weight, 0.0, *out_std);
  } else {
    // With zero weights a fresh head outputs `bias_init` in every cell. The offset head thus
    // starts with all vertices on the midpoint, and the subpixel head, at 0.5, with the midpoint
    // in the middle of its cell.
    nn::init::zeros_(out->weight);
  }
  nn::init::constant_(out->bias, bias_init);
}

torch::Tensor HeadImpl::forward(const torch::Tensor& x) {
  return out->forward(net->forward(x)).to(torch::kFloat32);
}

}  // namespace detail

// The order of the steps decides which error a section with several mistakes reports. For example,
// `num_instances` is range-checked before the backbone settings are read, but `d_model` only after
// them.
TavrinCenterNetImpl::Settings TavrinCenterNetImpl::read_settings(const LabelSpace& labelspace,
                                                                 const Json& cfg_model) {
  const Json cfg = mapping_copy(cfg_model);
  check_keys(cfg);

  Settings s;
  s.d_model = keyed_int(cfg.at("d_model"), "model.d_model");
  const Json& p_value = cfg.at("p_max");
  // Null takes the label space's maximum. A larger value is allowed and widens the output: 6 gives
  // an offset head of 12 maps. A smaller one could not hold the label space's longest vertex list.
  s.p_max = p_value.is_null() ? labelspace.p_max() : keyed_int(p_value, "model.p_max");
  if (s.p_max < labelspace.p_max()) {
    throw core::ValueError("model.p_max=" + std::to_string(s.p_max) +
                           " is smaller than the labelspace p_max=" +
                           std::to_string(labelspace.p_max()));
  }
  s.num_instances = keyed_int(cfg.at("num_instances"), "model.num_instances");
  if (s.num_instances < 1) throw core::ValueError("model.num_instances must be >= 1");
  const auto sigma = cfg.find("heatmap_sigma");
  s.heatmap_sigma = sigma == cfg.end() ? 2.0 : keyed_double(*sigma, "model.heatmap_sigma");
  s.backbone = backbone_config(cfg);

  require_at_least("model.d_model", s.d_model, 1);
  require_finite_above("model.heatmap_sigma", s.heatmap_sigma, 0.0, /*inclusive=*/false);
  const Json& defaults = config::DEFAULTS["model"];
  SizeSettings sizes;
  sizes.add("d_model", s.d_model, core::to_int(defaults.at("d_model")));
  sizes.add("num_instances", s.num_instances, core::to_int(defaults.at("num_instances")));
  sizes.add("p_max", s.p_max, labelspace.p_max());
  // The estimate is done in doubles so that an absurd `d_model` cannot overflow: 5000000000
  // squared is already beyond int64.
  const double k = static_cast<double>(labelspace.num_classes());
  check_model_memory(sizes, [&](const SizeSettings& v) {
    // fp32 weights (the backbone's own left out) and one image's decoded slots.
    const double d = v["d_model"], p = v["p_max"];
    double channels = 0.0;
    for (const std::int64_t c : s.backbone.channels) channels += static_cast<double>(c);
    const double pyramid = static_cast<double>(s.backbone.channels.size());
    // The `4 * 9 * d * d` term is the 3x3 convolutions of the trunk and the three heads, and the
    // last term is the heads' 1x1 output weights. Keep it in step with the layers the constructor
    // builds.
    const double weights = channels * d + pyramid * 9 * d * d + 4 * 9 * d * d + d * (k + 2 * p + 2);
    // Four bytes per fp32 value. A slot takes `k` logits and `p` coordinate pairs, so 3 classes
    // and 4 vertices make 11 values, or 44 bytes.
    return 4 * (weights + v["num_instances"] * (k + 2 * p));
  });
  return s;
}

void TavrinCenterNetImpl::check_config(const LabelSpace& labelspace, const Json& cfg_model) {
  read_settings(labelspace, cfg_model);
}

TavrinCenterNetImpl::TavrinCenterNetImpl(const LabelSpace& labelspace_in, const Json& cfg_model)
    : labelspace(labelspace_in) {
  const Settings s = read_settings(labelspace, cfg_model);
  num_classes = labelspace.num_classes();
  d_model = s.d_model;
  p_max = s.p_max;
  num_instances = s.num_instances;
  heatmap_sigma = s.heatmap_sigma;
  export_mode = false;

  // Registered as buffers, both tables follow the module between devices and are not offered to
  // the optimiser as parameters.
  n_points_table = register_buffer(
      "n_points_table", torch::tensor(labelspace.n_points_table(), torch::kInt64));
  valid_slot_mask = register_buffer("valid_slot_mask", valid_slot_tensor(labelspace, p_max));

  normalizer = register_module("normalizer", ImageNormalizer());
  backbone = register_module("backbone", TimmBackbone(s.backbone.name, s.backbone.options));
  // Maps come finest first, so this is the stride of the lowest requested stage: 4 when
  // `out_indices` starts at 1, 8 when it starts at 2.
  stride = backbone->strides.front();
  neck = register_module(
      "neck", LightFPN(backbone->channels, d_model,
                       static_cast<std::int64_t>(backbone->channels.size())));
  trunk = register_module(
      "trunk", nn::Sequential(conv3x3(d_model, d_model), detail::gn(d_model),
                              nn::ReLU(nn::ReLUOptions(true))));
  // Runs before the heads are built, since moving it would change the order of draws and so the
  // initial weights for a given seed.
  kaiming_fan_out(trunk);
  // Only this head gets random output weights. They are small, so the initial scores stay close to
  // the prior set by the bias.
  center_head = register_module(
      "center_head", detail::Head(d_model, d_model, num_classes, CENTER_PRIOR_BIAS, 0.01));
  offset_head = register_module("offset_head", detail::Head(d_model, d_model, 2 * p_max, 0.0));
  subpixel_head = register_module("subpixel_head", detail::Head(d_model, d_model, 2, 0.5));
}

ModelOutputs TavrinCenterNetImpl::decode(const torch::Tensor& center_logits,
                                         const torch::Tensor& offsets,
                                         const torch::Tensor& subpixel,
                                         std::optional<std::int64_t> num_instances_arg) {
  const torch::NoGradGuard no_grad;
  const std::int64_t n = num_instances_arg.value_or(num_instances);
  // Scores are computed in fp32 because half precision would round close scores to the same value
  // and create false ties in the peak test.
  const torch::Tensor logits = center_logits.to(torch::kFloat32);
  const auto [b, k, hc, wc] = unpack_shape4(logits);
  const std::int64_t p = p_max;
  if (offsets.size(1) != 2 * p || subpixel.size(1) != 2) {
    throw core::ValueError("offsets must have " + std::to_string(2 * p) +
                           " channels and subpixel 2, got " + std::to_string(offsets.size(1)) +
                           " / " + std::to_string(subpixel.size(1)));
  }

  torch::Tensor heat = torch::sigmoid(logits);
  // Equality with the 3x3 maximum keeps every cell of a plateau; the pool's padding
  // never wins, so border cells compete only with their neighbours inside the map.
  const torch::Tensor pooled = torch::max_pool2d(heat, {3, 3}, {1, 1}, {1, 1});
  // Stride 1 with padding 1 keeps the grid, so the maps compare cell by cell. A row of 0.2, 0.9,
  // 0.9, 0.3 pools to 0.9 throughout, and both 0.9 cells count as peaks.
  const torch::Tensor is_peak = heat == pooled;
  // Cells that are no peak drop to 0, so peaks with a positive score sort ahead of them in the
  // top-k.
  heat = heat * is_peak.to(heat.scalar_type());

  const std::int64_t cells = hc * wc;
  const torch::Tensor flat = heat.reshape({b, k * cells});
  // `topk` fails when asked for more entries than exist. One class on a 2 x 3 grid has 6
  // candidates, so with `n` = 10 slots 6 to 9 keep the fill values set below.
  const std::int64_t n_eff = std::min(n, k * cells);
  const torch::Tensor idx = std::get<1>(flat.topk(n_eff, 1, /*largest=*/true, /*sorted=*/true));
  // Undoes the flat layout class * cells + row * wc + col. On a 2 x 3 grid index 16 is class 2,
  // cell 4, hence row 1, column 1. All classes compete in one ranking, so one cell can fill
  // several slots with different classes.
  const torch::Tensor cls = idx.div(cells, "floor");
  const torch::Tensor cell = idx.remainder(cells);
  const torch::Tensor row = cell.div(wc, "floor");
  const torch::Tensor col = cell.remainder(wc);

  // A selection that is no peak only fills a slot that the peaks left over: its cell
  // was suppressed, and its offsets were never trained (the loss reads centre cells
  // only), so it must not come back with the confidence of its raw logit.
  const torch::Tensor selected_peak = is_peak.reshape({b, k * cells}).gather(1, idx);
  // Same layout as the flattened heat, so `idx` applies unchanged.
  const torch::Tensor peak_logit = logits.reshape({b, k * cells}).gather(1, idx);
  const torch::Tensor slot_logit =
      torch::where(selected_peak, peak_logit, torch::full_like(peak_logit, NEG_LOGIT));
  const auto f32 = logits.options().dtype(torch::kFloat32);
  torch::Tensor pred_logits = torch::full({b, n, k}, NEG_LOGIT, f32);
  // `narrow` returns a view, so the scatter writes into `pred_logits` itself. With 3 classes, a
  // peak of class 1 and logit 2.5 gives the row -10000, 2.5, -10000.
  pred_logits.narrow(1, 0, n_eff).scatter_(2, cls.unsqueeze(-1), slot_logit.unsqueeze(-1));

  // Picks all 2P channels at each selected cell. Channels must move last before the reshape, so
  // that neighbouring channels 2i and 2i + 1 become x and y of vertex i. Offsets do not depend on
  // the class, so slots sharing a cell share their vertices.
  const torch::Tensor off = offsets.to(torch::kFloat32)
                                .reshape({b, 2 * p, cells})
                                .gather(2, cell.unsqueeze(1).expand({b, 2 * p, n_eff}))
                                .permute({0, 2, 1})
                                .reshape({b, n_eff, p, 2});
  const torch::Tensor sub = subpixel.to(torch::kFloat32)
                                .reshape({b, 2, cells})
                                .gather(2, cell.unsqueeze(1).expand({b, 2, n_eff}))
                                .permute({0, 2, 1});
  // Cell index plus position inside the cell, divided by the grid size, gives a coordinate
  // relative to the image: column 3 with 0.5 on a grid 8 wide is 0.4375. An x offset of 0.1 then
  // puts the vertex at 0.5375.
  const torch::Tensor cx = (col.to(torch::kFloat32) + sub.select(2, 0)) / static_cast<double>(wc);
  const torch::Tensor cy = (row.to(torch::kFloat32) + sub.select(2, 1)) / static_cast<double>(hc);
  const torch::Tensor mid = torch::stack({cx, cy}, -1).unsqueeze(2);
  const torch::Tensor pts = (mid + off).clamp(0.0, 1.0);
  // All `p` vertices are written whatever the class; `valid_slot_mask` is not applied here.
  torch::Tensor pred_points = torch::zeros({b, n, p, 2}, f32);
  pred_points.narrow(1, 0, n_eff).copy_(pts);

  ModelOutputs out;
  out.pred_logits = std::move(pred_logits);
  out.pred_points = std::move(pred_points);
  return out;
}

ModelOutputs TavrinCenterNetImpl::forward(const torch::Tensor& images, const TargetBatch*) {
  // The heads read the finest pyramid level only.
  const torch::Tensor h =
      trunk->forward(neck->forward_finest(backbone->forward(normalizer->forward(images))));
  CenterMaps maps;
  maps.center_logits = center_head->forward(h);
  maps.offsets = offset_head->forward(h);
  maps.subpixel = subpixel_head->forward(h);
  ModelOutputs out;
  if (!is_training()) {
    // The decoded tensors carry no gradient, while the dense maps returned beside them still do if
    // the caller has gradients enabled.
    ModelOutputs decoded = decode(maps.center_logits, maps.offsets, maps.subpixel);
    out.pred_logits = std::move(decoded.pred_logits);
    out.pred_points = std::move(decoded.pred_points);
  }
  // Moved last, because `decode` still reads the maps above.
  out.center_maps = std::move(maps);
  return out;
}

std::vector<ParamGroup> TavrinCenterNetImpl::param_groups(double lr,
                                                          const ParamGroupOptions& options) const {
  return group_parameters(*this, lr, options, [](const std::string& name, const torch::Tensor& p) {
    // `trunk.0.weight` has four dimensions and decays; `trunk.1.weight`, the group norm's scale,
    // has one and does not.
    return ParamClass{name.starts_with("backbone.") ? "backbone" : "main",
                      !(p.dim() <= 1 || name.ends_with(".bias"))};
  });
}

}  // namespace quoril_tavrin::models
