/*
 * Turns one batch of predictions and targets into a set of loss components and their weighted sum.
 * The constructor resolves the configuration and fills the weight table; forward then checks each
 * layer's shapes, sends the final and auxiliary layers through matched_losses and the denoising
 * layers through dn_losses, and both of these use point_terms once there are lines to supervise.
 * Components stay unweighted in the result: weights enter only when the total is formed, after
 * every component has been tested for finiteness. The one field that forward's own code changes is
 * `weights`, which weight_for extends for auxiliary keys the constructor did not foresee.
 */
#include "quoril_tavrin/losses/criterion.hpp"

#include <algorithm>
#include <vector>

#include <ATen/ATen.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/losses/focal.hpp"
#include "quoril_tavrin/losses/heatmap.hpp"
#include "quoril_tavrin/losses/point_losses.hpp"

namespace quoril_tavrin::losses {

namespace {

using core::Json;

// Indexing of a configuration mapping, with the error kinds of a mapping lookup.
const Json& item(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) {
    throw core::TypeError("loss config entry is not a mapping: " + core::repr(mapping));
  }
  const auto it = mapping.find(key);
  if (it == mapping.end()) core::throw_key_error(key);
  return *it;
}

double float_of(const Json& mapping, const std::string& key) {
  return core::to_double(item(mapping, key));
}

std::string shape_of(const at::Tensor& t) { return core::tuple_repr(t.sizes().vec()); }

// Takes only the device and layout from `like`; the dtype is forced to fp32, so the result can
// divide an fp32 loss on that device directly.
at::Tensor scalar_on(double value, const at::Tensor& like) {
  return at::full({}, value, like.options().dtype(at::kFloat));
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration and weights

Json resolve_loss_cfg(const Json& cfg_loss) {
  // This is a copy, so the overrides written below never reach the shared defaults.
  Json cfg = item(config::DEFAULTS, "loss");
  if (!core::truth(cfg_loss)) return cfg;
  if (!cfg_loss.is_object()) {
    throw core::TypeError("loss config must be a mapping, not " + core::repr(cfg_loss));
  }
  for (const auto& [key, value] : cfg_loss.items()) {
    if (key != "matcher") {
      cfg[key] = value;
      continue;
    }
    // The matcher weights merge entry by entry, so that overriding one of
    // them keeps the default of the other.
    Json merged = Json::object();
    // `base` refers into `cfg` itself, which is why the merge is built in a separate object and
    // stored only after the reading is done.
    const Json& base = item(cfg, "matcher");
    if (!base.is_object()) {
      throw core::TypeError("loss config entry 'matcher' is not a mapping: " + core::repr(base));
    }
    for (const auto& [k, v] : base.items()) merged[k] = v;
    // A null or empty override leaves the defaults as they are. Otherwise its entries win:
    // defaults {cls: a, points: b} with the override {points: 3} give {cls: a, points: 3}.
    if (core::truth(value)) {
      if (!value.is_object()) {
        throw core::TypeError("loss.matcher override must be a mapping, not " +
                              core::repr(value));
      }
      for (const auto& [k, v] : value.items()) merged[k] = v;
    }
    cfg["matcher"] = std::move(merged);
  }
  return cfg;
}

// The initialisers after `cfg` read the resolved section, not `cfg_loss`. This works because `cfg`
// is the first field the class declares, and fields are initialised in declaration order; moving
// it below the weights would make them read an unconstructed object.
TavrinCriterionImpl::TavrinCriterionImpl(const LabelSpace& labelspace, const Json& cfg_loss,
                                         std::int64_t num_decoder_layers)
    : cfg(resolve_loss_cfg(cfg_loss)),
      num_classes(labelspace.num_classes()),
      p_max(labelspace.p_max()),
      focal_alpha(float_of(cfg, "focal_alpha")),
      focal_gamma(float_of(cfg, "focal_gamma")),
      aux_weight(float_of(cfg, "aux_weight")),
      dn_weight(float_of(cfg, "dn_weight")) {
  // Unlike the other settings read here, this key may be absent, which counts as 0; negative
  // values are raised to 0 too.
  const auto k_it = cfg.find("one_to_many_k");
  one_to_many_k = std::max<std::int64_t>(0, k_it == cfg.end() ? 0 : core::to_int(*k_it));
  // The final layer uses the base weights, so six decoder layers give five auxiliary ones, and
  // zero layers still give zero rather than -1.
  num_aux = std::max<std::int64_t>(0, num_decoder_layers - 1);
  const Json& m = item(cfg, "matcher");
  // The matching cost gets the same focal alpha and gamma as the classification loss.
  matcher = std::make_shared<PolylineHungarianMatcher>(
      MatcherOptions{.cost_class = float_of(m, "cls"),
                     .cost_point = float_of(m, "points"),
                     .focal_alpha = focal_alpha,
                     .focal_gamma = focal_gamma});

  for (const auto& [loss_key, cfg_key] : LAYER_TERMS) {
    base_weights.set(std::string(loss_key), float_of(cfg, std::string(cfg_key)));
  }
  // `weights` starts as a copy and then grows, while `base_weights` keeps just the per-layer keys,
  // so weight_for can use it to tell which keys may have auxiliary variants.
  weights = base_weights;
  weights.set("loss_hm_bce", float_of(cfg, "heatmap_bce"));
  weights.set("loss_hm_dice", float_of(cfg, "heatmap_dice"));
  for (std::int64_t i = 0; i < num_aux; ++i) {
    for (const auto& [loss_key, unused] : LAYER_TERMS) {
      const std::string key(loss_key);
      // With a base weight of 5 for loss_points and an aux_weight of 0.5, loss_points_l0 gets 2.5.
      // The suffix must match the one forward appends.
      weights.set(key + "_l" + std::to_string(i), base_weights.at(key) * aux_weight);
    }
  }
  for (const auto& [loss_key, dn_key] : detail::DN_KEY) {
    weights.set(std::string(dn_key), base_weights.at(std::string(loss_key)) * dn_weight);
  }
}

double TavrinCriterionImpl::weight_for(const std::string& key) {
  if (const double* w = weights.find(key)) return *w;
  // A model with more decoder layers than foreseen still gets auxiliary
  // weights; only the base key before the last "_l" decides.
  const auto sep = key.rfind("_l");
  // "loss_cls_l7" is cut to "loss_cls", which has a base weight. A key such as "loss_hm_dice_l0"
  // is cut to "loss_hm_dice", which has none in `base_weights`, and so falls through to the error.
  if (sep != std::string::npos) {
    if (const double* base = base_weights.find(key.substr(0, sep))) {
      const double w = *base * aux_weight;
      // The derived weight is stored, so later calls return it from the first lookup and it also
      // appears in the table; a later change of `aux_weight` does not alter it.
      weights.set(key, w);
      return w;
    }
  }
  throw core::KeyError("no weight for loss key " + core::str_repr(key));
}

// ---------------------------------------------------------------------------
// Forward pass

void TavrinCriterionImpl::check_layer(const at::Tensor& logits, const at::Tensor& points,
                                      const std::string& name) const {
  // The rank is tested first because size(2) itself throws on a tensor with fewer dimensions.
  if (logits.dim() != 3 || logits.size(2) != num_classes) {
    throw core::ValueError(name + ": pred_logits must be (B, N, " + std::to_string(num_classes) +
                           "), got " + shape_of(logits));
  }
  if (points.dim() != 4 || points.size(2) != p_max || points.size(3) != 2) {
    throw core::ValueError(name + ": pred_points must be (B, N, " + std::to_string(p_max) +
                           ", 2), got " + shape_of(points));
  }
  // Matching yields query indices that are applied to logits and points alike, so both must agree
  // on batch size and query count.
  if (points.size(0) != logits.size(0) || points.size(1) != logits.size(1)) {
    throw core::ValueError(name + ": pred_logits " + shape_of(logits) + " and pred_points " +
                           shape_of(points) + " disagree");
  }
}

LossDict TavrinCriterionImpl::forward(const models::ModelOutputs& outputs,
                                      const models::TargetBatch& targets) {
  LossDict losses;
  // The conversion to fp32 lets the losses be computed in full single precision even if the model
  // produced half-precision outputs.
  const at::Tensor logits = outputs.pred_logits.to(at::kFloat);
  const at::Tensor points = outputs.pred_points.to(at::kFloat);
  check_layer(logits, points, "pred");
  for (const auto& entry : matched_losses(logits, points, targets)) {
    losses.insert(entry.key(), entry.value());
  }

  for (std::size_t i = 0; i < outputs.aux_outputs.size(); ++i) {
    const auto& layer = outputs.aux_outputs[i];
    const at::Tensor lg = layer.pred_logits.to(at::kFloat);
    const at::Tensor pt = layer.pred_points.to(at::kFloat);
    check_layer(lg, pt, "aux_outputs[" + std::to_string(i) + "]");
    // Settings of 0 and 1 both mean plain one-to-one matching. The final layer above uses the
    // default of one copy whatever this setting is.
    const std::int64_t k = std::max<std::int64_t>(1, one_to_many_k);
    for (const auto& entry : matched_losses(lg, pt, targets, k)) {
      // The layer suffix keeps the keys distinct, which is required because OrderedDict's insert
      // throws on a key it already holds.
      losses.insert(entry.key() + "_l" + std::to_string(i), entry.value());
    }
  }

  // The heatmap terms need both the prediction and the target; if either is absent their keys are
  // simply missing from the result, and the total is formed without them.
  if (outputs.heatmap_logits.has_value() && targets.heatmap.has_value()) {
    const at::Tensor& hm = *outputs.heatmap_logits;
    const HeatmapLossTerms terms = heatmap_loss(hm, targets.heatmap->to(hm.device()));
    losses.insert("loss_hm_bce", terms.bce);
    losses.insert("loss_hm_dice", terms.dice);
  }

  if (outputs.dn_outputs.has_value()) {
    const models::DenoisingOutputs& dn = *outputs.dn_outputs;
    // The pointers refer into `outputs` and are used only within this block. The top-level
    // denoising prediction comes first, so in error messages dn_outputs[0] is that one and
    // dn_outputs[1] is the first auxiliary entry.
    std::vector<const at::Tensor*> layer_logits{&dn.pred_logits};
    std::vector<const at::Tensor*> layer_points{&dn.pred_points};
    for (const auto& layer : dn.aux_outputs) {
      layer_logits.push_back(&layer.pred_logits);
      layer_points.push_back(&layer.pred_points);
    }
    LossDict acc;
    for (std::size_t j = 0; j < layer_logits.size(); ++j) {
      const at::Tensor lg = layer_logits[j]->to(at::kFloat);
      const at::Tensor pt = layer_points[j]->to(at::kFloat);
      check_layer(lg, pt, "dn_outputs[" + std::to_string(j) + "]");
      const LossDict part =
          dn_losses(lg, pt, targets, dn.dn_meta.gt_index, dn.dn_meta.is_negative);
      for (const auto& entry : part) {
        // Denoising layers share their keys and are summed, not averaged: 0.4, 0.5 and 0.6 from
        // three layers give 1.5, so these terms grow with the number of layers.
        if (at::Tensor* present = acc.find(entry.key())) {
          *present = *present + entry.value();
        } else {
          acc.insert(entry.key(), entry.value());
        }
      }
    }
    for (const auto& entry : acc) losses.insert(entry.key(), entry.value());
  }

  // The names are taken before `loss_total` is inserted. The total must not be part of its own
  // sum, and weight_for has no weight for it.
  const std::vector<std::string> names = losses.keys();
  std::vector<at::Tensor> detached;
  detached.reserve(names.size());
  for (const auto& entry : losses) detached.push_back(entry.value().detach().reshape({}));
  // Stacking all components lets a healthy batch be checked with a single read from the device;
  // the individual flags are fetched only on failure, to name the culprits. The test precedes
  // weighting, so a component with weight 0 must be finite too.
  const at::Tensor finite = at::isfinite(at::stack(detached));
  if (!finite.all().item<bool>()) {
    const at::Tensor flags = finite.to(at::kCPU);
    std::string bad;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!flags[static_cast<std::int64_t>(i)].item<bool>()) {
        bad += (bad.empty() ? "" : ", ") + names[i];
      }
    }
    throw core::ValueError("non-finite loss component(s): " + bad);
  }

  at::Tensor total = at::zeros({}, logits.options());
  for (const auto& name : names) total = total + weight_for(name) * losses[name];
  losses.insert("loss_total", total);
  return losses;
}

// ---------------------------------------------------------------------------
// Matched per-layer losses

PointTerms TavrinCriterionImpl::point_terms(const at::Tensor& pred, const at::Tensor& gt,
                                            const at::Tensor& valid) const {
  const at::Tensor v = valid.to(at::kBool);
  // Counts are pooled over all lines rather than taken per line: with lines of 2 and 8 valid
  // slots, every valid slot is divided by 10. The floor of 1 avoids a division by zero, for
  // instance when no slot is padding.
  const at::Tensor n_pts = v.sum().to(at::kFloat).clamp_min(1.0);
  const at::Tensor n_seg = segment_mask(gt, v).sum().to(at::kFloat).clamp_min(1.0);
  const at::Tensor n_pad = v.logical_not().sum().to(at::kFloat).clamp_min(1.0);
  return {masked_point_l1(pred, gt, v) / n_pts, edge_direction_loss(pred, gt, v) / n_seg,
          pad_slot_loss(pred, gt, v) / n_pad};
}

MatchTargets TavrinCriterionImpl::tile_targets(const MatchTargets& targets, std::int64_t k) {
  return {targets.labels.repeat({1, k}), targets.points.repeat({1, k, 1, 1}),
          targets.valid.repeat({1, k, 1}), targets.inst_mask.repeat({1, k})};
}

// Matches the queries to instances, then gathers the matched pairs of all images into flat lists,
// so that each term has one normaliser for the whole batch.
LossDict TavrinCriterionImpl::matched_losses(const at::Tensor& logits, const at::Tensor& points,
                                             const models::TargetBatch& targets, std::int64_t k) {
  const auto device = logits.device();
  const std::int64_t gmax = targets.labels.size(1);
  if (k > 1) {
    // Every copy must find a query, with room to spare for the unmatched.
    const std::int64_t n = logits.size(1);
    // The guards matter because max() throws on an empty tensor, which a batch without instance
    // slots or without images would produce.
    const std::int64_t max_gt =
        gmax == 0 || targets.inst_mask.size(0) == 0
            ? 0
            : targets.inst_mask.to(at::kBool).sum(1).max().item<std::int64_t>();
    // One k serves every image, so the fullest image sets the cap. With 300 queries and 80
    // instances, 300 / 81 = 3, so a request for 6 copies becomes 3: 240 copies, leaving 60 queries
    // unmatched. If the quotient is 0, k is still 1.
    k = std::max<std::int64_t>(1, std::min(k, n / (max_gt + 1)));
  }
  const MatchTargets base = MatchTargets::of(targets);
  // Entry b of the result is applied to image b below, so a replacement matcher must return its
  // matches in batch order.
  std::vector<ImageMatch> matches =
      (*matcher)(logits, points, k > 1 ? tile_targets(base, k) : base);
  if (k > 1) {
    for (auto& m : matches) {
      // Folds an index into the tiled targets back to the original instance: with 3 slots and 2
      // copies, index 4 is the second copy of instance 1, and 4 mod 3 = 1. The untiled targets are
      // indexed from here on.
      if (m.g.numel() > 0) m.g = m.g.remainder(gmax);
    }
  }

  // Queries that stay unmatched keep a row of zeros and are thereby trained as background in every
  // class.
  at::Tensor cls_target = at::zeros_like(logits);
  std::vector<at::Tensor> preds, gts, valids;
  std::int64_t n_matched = 0;
  for (std::size_t b = 0; b < matches.size(); ++b) {
    const auto& [q_in, g_in, rev_in] = matches[b];
    if (q_in.numel() == 0) continue;
    const std::int64_t bi = static_cast<std::int64_t>(b);
    const at::Tensor q = q_in.to(device, at::kLong);
    const at::Tensor g = g_in.to(device, at::kLong);
    const at::Tensor rev = rev_in.to(device, at::kBool);
    const at::Tensor labels = targets.labels[bi].to(device).index_select(0, g).to(at::kLong);
    // Labels count from 1 and class columns from 0, so label 3 sets column 2. `cls_target[bi]` is
    // a view, so the write lands in the full tensor.
    cls_target[bi].index_put_({q, labels - 1}, 1.0);
    const at::Tensor gt_fwd = targets.points[bi].to(device).index_select(0, g).to(at::kFloat);
    const at::Tensor valid = targets.valid[bi].to(device).index_select(0, g).to(at::kBool);
    const at::Tensor gt_rev = reverse_padded_points(gt_fwd, valid);
    // Each matched line is flipped or kept as a whole according to the matcher's flag, and the
    // same valid mask serves both orders. The three lists must grow together, since they are
    // concatenated row for row.
    gts.push_back(at::where(rev.view({-1, 1, 1}), gt_rev, gt_fwd));
    preds.push_back(points[bi].index_select(0, q));
    valids.push_back(valid);
    n_matched += q.numel();
  }

  // Counts matched queries over the batch, copies included, with a floor of 1 so that a batch
  // without instances still has a usable divisor for its background loss.
  const at::Tensor norm = scalar_on(static_cast<double>(std::max<std::int64_t>(n_matched, 1)),
                                    logits);
  LossDict out;
  out.insert("loss_cls", sigmoid_focal_loss(logits, cls_target,
                                            {.alpha = focal_alpha, .gamma = focal_gamma,
                                             .reduction = "sum"}) /
                             norm);
  if (!preds.empty()) {
    const PointTerms t = point_terms(at::cat(preds), at::cat(gts), at::cat(valids));
    out.insert("loss_points", t.points);
    out.insert("loss_dir", t.direction);
    out.insert("loss_pad", t.pad);
  } else {
    // A zero that keeps the layer's points in the gradient graph.
    const at::Tensor zero = points.sum() * 0.0;
    out.insert("loss_points", zero);
    out.insert("loss_dir", zero);
    out.insert("loss_pad", zero);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Denoising losses

LossDict TavrinCriterionImpl::dn_losses(const at::Tensor& logits, const at::Tensor& points,
                                        const models::TargetBatch& targets,
                                        const at::Tensor& gt_index,
                                        const at::Tensor& is_negative) {
  // The metadata already says which instance each query was made from, so no matcher is involved;
  // the indices refer to the original, untiled targets.
  const auto device = logits.device();
  const at::Tensor gi = gt_index.to(device, at::kLong);
  const at::Tensor neg = is_negative.to(device, at::kBool);
  const auto bn = logits.sizes().slice(0, 2);
  if (gi.sizes() != bn || neg.sizes() != bn) {
    throw core::ValueError("dn_meta gt_index / is_negative must be (B, N_dn)");
  }
  // This gives three groups: a negative index excludes the query altogether, an index of 0 or more
  // with the negative flag gives classification only, and an index of 0 or more without it gives
  // classification and the point terms.
  const at::Tensor supervised = gi >= 0;
  const at::Tensor positive = supervised & neg.logical_not();

  const at::Tensor s_idx = supervised.nonzero();  // row-major: image, then query
  const at::Tensor sb = s_idx.select(1, 0);
  const at::Tensor sq = s_idx.select(1, 1);
  const std::int64_t n_sup = s_idx.size(0);
  if (n_sup > 0) {
    const at::Tensor mask = targets.inst_mask.to(device, at::kBool);
    // Negatives are checked as well as positives, although only positives go on to read the labels
    // and points of their instance.
    if (!mask.index({sb, gi.index({sb, sq})}).all().item<bool>()) {
      throw core::ValueError("dn_meta.gt_index refers to a padded (inst_mask False) instance");
    }
  }

  const at::Tensor p_idx = positive.nonzero();
  const at::Tensor pb = p_idx.select(1, 0);
  const at::Tensor pq = p_idx.select(1, 1);
  // `pb`, `pq` and `gidx` are aligned: entry i names the image, the query and the target instance
  // of the same positive.
  const at::Tensor gidx = gi.index({pb, pq});
  const std::int64_t n_pos = p_idx.size(0);

  at::Tensor cls_target = at::zeros_like(logits);
  if (n_pos > 0) {
    const at::Tensor labels = targets.labels.to(device).index({pb, gidx}).to(at::kLong);
    // Only positives get a 1; supervised negatives keep their zero row and so are pushed away from
    // every class.
    cls_target.index_put_({pb, pq, labels - 1}, 1.0);
  }
  const at::Tensor norm = scalar_on(static_cast<double>(std::max<std::int64_t>(n_pos, 1)), logits);

  LossDict out;
  // Negatives are classified too, but only positives set the scale.
  out.insert("loss_dn_cls",
             n_sup > 0 ? sigmoid_focal_loss(logits.index({sb, sq}), cls_target.index({sb, sq}),
                                            {.alpha = focal_alpha, .gamma = focal_gamma,
                                             .reduction = "sum"}) /
                             norm
                       : logits.sum() * 0.0);
  // Returning the same keys as a full layer keeps the sums in forward complete. The classification
  // term above may still be non-zero here, when all supervised queries are negatives.
  if (n_pos == 0) {
    // The product is zero only for finite points: an infinite or NaN coordinate makes it NaN,
    // which forward's finiteness test then reports.
    const at::Tensor zero = points.sum() * 0.0;
    out.insert("loss_dn_points", zero);
    out.insert("loss_dn_dir", zero);
    out.insert("loss_dn_pad", zero);
    return out;
  }
  const at::Tensor pred = points.index({pb, pq});
  const at::Tensor gt_fwd = targets.points.to(device).index({pb, gidx}).to(at::kFloat);
  const at::Tensor valid = targets.valid.to(device).index({pb, gidx}).to(at::kBool);
  const at::Tensor gt_rev = reverse_padded_points(gt_fwd, valid);
  // A copy's vertex order was flipped at random; the orientation that fits
  // better is chosen without gradient, strictly, so ties keep the given order.
  const at::Tensor l1_fwd = masked_point_l1(pred, gt_fwd, valid, {.reduction = "none"});
  const at::Tensor l1_rev = masked_point_l1(pred, gt_rev, valid, {.reduction = "none"});
  // One choice per line is broadcast over its slots and coordinates. Distances of 0.8 forward and
  // 0.3 reversed select the reversed order; the choice is a boolean mask, so gradient flows only
  // through the terms computed next.
  const at::Tensor use_rev = (l1_rev < l1_fwd).view({-1, 1, 1});
  const PointTerms t = point_terms(pred, at::where(use_rev, gt_rev, gt_fwd), valid);
  out.insert("loss_dn_points", t.points);
  out.insert("loss_dn_dir", t.direction);
  out.insert("loss_dn_pad", t.pad);
  return out;
}

}  // namespace quoril_tavrin::losses
