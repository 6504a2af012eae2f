/*
 * Computes the training loss of a detector that finds polylines through a heatmap of their
 * centres. `forward` validates the predicted maps, gathers the real lines of the batch into one
 * flat list and passes it to `build_dense_targets`, which assigns each line to the grid cell
 * holding its arc-length midpoint. The focal loss scores the heatmap over the whole grid, while
 * offsets and subpixel positions are scored at those centre cells alone. The order of the flat
 * list, set once in `forward`, ties the per-line tensors together, so none may be reordered on its
 * own.
 */
#include "quoril_tavrin/losses/centerloss.hpp"

#include <limits>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/types.h>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/losses/matcher.hpp"
#include "quoril_tavrin/losses/point_losses.hpp"
#include "quoril_tavrin/models/common.hpp"

namespace quoril_tavrin::losses {

namespace {

using at::indexing::Slice;
using core::Json;

std::string shape_text(const at::Tensor& t) { return core::tuple_repr(t.sizes().vec()); }

// Drops the tensor library's warnings while it lives. The scatter maximum announces on
// stderr, once per process, that its API is in beta; the library prints nothing itself.
class QuietWarnings : public c10::WarningHandler {
 public:
  // Registers this object as the handler and remembers the one before it, which the destructor
  // puts back. Nested instances must therefore end in reverse order, and a copy would restore the
  // handler a second time, hence the deleted copy operations.
  QuietWarnings() : previous_(c10::Warning::get_warning_handler()) {
    c10::Warning::set_warning_handler(this);
  }
  ~QuietWarnings() override { c10::Warning::set_warning_handler(previous_); }
  QuietWarnings(const QuietWarnings&) = delete;
  QuietWarnings& operator=(const QuietWarnings&) = delete;
  void process(const c10::SourceLocation&, const std::string&, bool) override {}

 private:
  c10::WarningHandler* previous_;
};

// An undefined tensor plays the part of a missing dictionary key. The result is a reference to the
// caller's tensor, not a copy.
const at::Tensor& required(const at::Tensor& t, const char* key) {
  if (!t.defined()) core::throw_key_error(key);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dense targets

at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const at::Tensor& scale_xy) {
  // Walks each line's cumulative length to the half and interpolates inside the segment found
  // there. For segments of length 3 and 1, `cum` is 0, 3, 4 and the half is 2, so k = 0, t = 2/3
  // and the midpoint lies two thirds along the first segment.
  const auto [m, p, unused] = models::unpack_shape3(points);
  (void)unused;
  const at::Tensor pts = points.to(at::kFloat);
  if (p < 2 || m == 0) {
    // With a single vertex there is no segment to measure, so that vertex is the midpoint. The
    // clone keeps the result from sharing memory with the input.
    if (m > 0) return pts.select(1, 0).clone();
    return at::zeros({0, 2}, pts.options());
  }
  // Scaling affects only the lengths; the interpolation further down uses the unscaled `pts`, so
  // the result stays in the input's units.
  const at::Tensor measure =
      scale_xy.defined() ? pts * scale_xy.to(pts.device(), at::kFloat).view({1, 1, 2}) : pts;
  const at::Tensor v = valid.to(pts.device(), at::kBool);

  const at::Tensor diff = measure.narrow(1, 1, p - 1) - measure.narrow(1, 0, p - 1);
  const at::Tensor both = v.narrow(1, 1, p - 1) & v.narrow(1, 0, p - 1);
  const at::Tensor raw_len = (diff * diff).sum(-1).sqrt();
  // A segment counts only if both its ends are valid. Padding thus adds no length and `cum` stays
  // flat after the last valid vertex, which makes its last column the true total.
  const at::Tensor seg = at::where(both, raw_len, at::zeros_like(raw_len));  // (M, P - 1)
  const at::Tensor cum = at::cat({at::zeros({m, 1}, seg.options()), seg.cumsum(1)}, 1);  // (M, P)
  const at::Tensor total = cum.select(1, p - 1);
  const at::Tensor half = 0.5 * total;

  // The last vertex whose cumulative length does not pass the half, so that a vertex
  // lying exactly at the half comes out exactly.
  const at::Tensor k = ((cum.narrow(1, 0, p - 1) <= half.unsqueeze(1)).sum(1) - 1)
                           .clamp(0, p - 2)
                           .unsqueeze(1);  // (M, 1)
  // `cum` never decreases, so the count of entries up to the half, minus one, is an index. Leaving
  // out the last column keeps k + 1 a legal vertex. With `cum` 0, 2, 4 and a half of 2, k is 1 and
  // t is 0, giving vertex 1 itself.
  const at::Tensor cum_k = cum.gather(1, k).squeeze(1);
  const at::Tensor seg_k = seg.gather(1, k).squeeze(1);
  const at::Tensor t = ((half - cum_k) / seg_k.clamp_min(EPS)).clamp(0.0, 1.0).unsqueeze(1);
  // The fraction found in the measuring metric applies unchanged in the points' units,
  // because the scaling is linear per axis.
  const at::Tensor a = pts.gather(1, k.unsqueeze(-1).expand({m, 1, 2})).squeeze(1);
  const at::Tensor b = pts.gather(1, (k + 1).unsqueeze(-1).expand({m, 1, 2})).squeeze(1);
  const at::Tensor mid = a + t * (b - a);
  // Lines of practically no length, such as those with one valid vertex, have no meaningful
  // fraction and fall back to their first vertex.
  return at::where((total > EPS).unsqueeze(1), mid, pts.select(1, 0));
}

at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width,
                           double min_overlap) {
  // Works elementwise and keeps the smallest of three candidates, each taken from a quadratic
  // expression in the box size. For a 10 x 10 box and `min_overlap` 0.7 they are about 19.1, 36.7
  // and 2.7, so the result is 2.7. The clamps on the discriminants keep rounding below zero from
  // turning into NaN under the root.
  const at::Tensor h = height.to(at::kFloat);
  const at::Tensor w = width.to(at::kFloat);
  const double mo = min_overlap;

  const at::Tensor b1 = h + w;
  const at::Tensor c1 = w * h * (1.0 - mo) / (1.0 + mo);
  const at::Tensor r1 = (b1 + (b1 * b1 - 4.0 * c1).clamp_min(0.0).sqrt()) / 2.0;

  const at::Tensor b2 = 2.0 * (h + w);
  const at::Tensor c2 = (1.0 - mo) * w * h;
  const at::Tensor r2 = (b2 + (b2 * b2 - 16.0 * c2).clamp_min(0.0).sqrt()) / 2.0;

  const at::Tensor b3 = -2.0 * mo * (h + w);
  const at::Tensor c3 = (mo - 1.0) * w * h;
  const at::Tensor r3 = (b3 + (b3 * b3 - 16.0 * mo * c3).clamp_min(0.0).sqrt()) / 2.0;

  return at::minimum(at::minimum(r1, r2), r3);
}

DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid,
                                 const at::Tensor& labels, const at::Tensor& batch_index,
                                 std::int64_t batch_size, std::int64_t num_classes,
                                 std::int64_t hc, std::int64_t wc,
                                 const DenseTargetOptions& options) {
  const auto device = points.device();
  const auto [m, p, unused] = models::unpack_shape3(points);
  (void)unused;
  (void)p;
  // Points are fractions of the image: multiplying x by `wc` and y by `hc` yields grid cells.
  // Labels must lie in 1..K and `batch_index` in 0..B-1, which `forward` ensures, since both are
  // turned into heatmap rows without a check here.
  const at::Tensor pts = points.to(at::kFloat);
  const auto f32 = pts.options();
  const at::Tensor scale =
      at::tensor({static_cast<float>(wc), static_cast<float>(hc)}, f32);

  DenseTargets out;
  // Lengths in cells, so that a grid that is not square does not move the midpoint.
  out.center = arclength_midpoints(pts, valid, scale);
  const at::Tensor u = out.center * scale;
  // With `wc` 64, a centre at x = 0.53 lies at 33.92, so `ci` is 33 and the subpixel part 0.92. A
  // centre at x = 1.0 lies at 64 and is clamped into cell 63 with subpixel 1.0, the reason why the
  // upper bound below is inclusive.
  out.ci = u.select(1, 0).floor().to(at::kLong).clamp(0, wc - 1);
  out.cj = u.select(1, 1).floor().to(at::kLong).clamp(0, hc - 1);
  out.subpixel = (u - at::stack({out.ci, out.cj}, 1).to(at::kFloat)).clamp(0.0, 1.0);
  // Offsets stay in image fractions and also cover padded vertices, which the loss has to mask
  // out.
  out.offsets = pts - out.center.unsqueeze(1);

  const std::int64_t cells = hc * wc;
  at::Tensor heat = at::zeros({batch_size * num_classes, cells}, f32);
  out.radius = at::zeros({m}, f32.dtype(at::kLong));
  // Without any line the heatmap stays all zero, so every cell counts as background.
  if (m > 0) {
    const at::Tensor v = valid.to(device, at::kBool).unsqueeze(-1);
    const double inf = std::numeric_limits<double>::infinity();
    // Padded vertices become +inf for the minimum and -inf for the maximum, so they never decide
    // the box. A line with no valid vertex ends at -inf and is clamped to a box of size 0.
    const at::Tensor lo = at::where(v, pts, at::full_like(pts, inf)).amin(1) * scale;
    const at::Tensor hi = at::where(v, pts, at::full_like(pts, -inf)).amax(1) * scale;
    const at::Tensor box = (hi - lo).clamp_min(0.0);  // (M, 2): width, height in cells

    at::Tensor r = gaussian_radius(box.select(1, 1), box.select(1, 0), options.min_overlap);
    // NaN coordinates would carry through to the radius, and converting NaN to an integer has no
    // defined result.
    r = at::where(r.isnan(), at::zeros_like(r), r);
    out.radius = r.floor().to(at::kLong).clamp_min(options.min_radius);
    // The window of 2r + 1 cells spans six sigmas: a radius of 2 gives 5/6. The added 1 keeps
    // sigma above zero for a radius of 0.
    const at::Tensor sigma = ((2 * out.radius + 1).to(at::kFloat) / 6.0).view({m, 1, 1});

    const at::Tensor xs = at::arange(wc, f32).view({1, 1, wc});
    const at::Tensor ys = at::arange(hc, f32).view({1, hc, 1});
    const at::Tensor dx = xs - out.ci.to(at::kFloat).view({m, 1, 1});
    const at::Tensor dy = ys - out.cj.to(at::kFloat).view({m, 1, 1});
    // Distances run from the integer centre cell, not from the exact midpoint, so the peak is
    // exactly 1. `centernet_focal_loss` recognises positive cells by that value.
    const at::Tensor g = at::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma));  // (M, Hc, Wc)
    const at::Tensor rad = out.radius.to(at::kFloat).view({m, 1, 1});
    const at::Tensor window = (dx.abs() <= rad) & (dy.abs() <= rad);
    const at::Tensor splat = at::where(window, g, at::zeros_like(g)).reshape({m, cells});

    // A maximum, not a sum: overlapping splats of one item and class must not add up.
    const at::Tensor rows = batch_index.to(device, at::kLong) * num_classes +
                            (labels.to(device, at::kLong) - 1);
    const QuietWarnings quiet;
    heat.scatter_reduce_(0, rows.view({m, 1}).expand({m, cells}), splat, "amax",
                         /*include_self=*/true);
  }
  out.heatmap = heat.view({batch_size, num_classes, hc, wc});
  return out;
}

// ---------------------------------------------------------------------------
// Focal loss

at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt,
                                const CenterFocalOptions& options) {
  // The clamp keeps both logarithms finite: neither can go below about -9.21, the logarithm of
  // 1e-4.
  const at::Tensor pred = at::sigmoid(logits.to(at::kFloat)).clamp(1e-4, 0.9999);
  const at::Tensor g = gt.to(pred.device(), at::kFloat);
  // Only splat peaks reach this threshold; the tolerance absorbs float rounding.
  const at::Tensor pos = (g >= 1.0 - 1e-6).to(at::kFloat);
  const at::Tensor neg = 1.0 - pos;
  const at::Tensor pos_term = at::log(pred) * at::pow(1.0 - pred, options.alpha) * pos;
  // The factor (1 - g)^beta softens the penalty close to a centre: with beta 4, a cell at g = 0.9
  // weighs only 0.0001. The clamp matters for g slightly above 1, where a fractional beta would
  // give NaN, and multiplying by a `neg` of 0 would not remove it.
  const at::Tensor neg_term = at::log(1.0 - pred) * at::pow(pred, options.alpha) *
                              at::pow((1.0 - g).clamp_min(0.0), options.beta) * neg;
  const at::Tensor n = options.num_pos ? at::scalar_tensor(*options.num_pos, pred.options())
                                       : pos.sum();
  // A divisor of at least 1 leaves a batch without lines with its plain background loss instead of
  // a division by zero.
  return -(pos_term.sum() + neg_term.sum()) / n.clamp_min(1.0);
}

// ---------------------------------------------------------------------------
// The loss object

CenterNetPolylineLossImpl::CenterNetPolylineLossImpl(const LabelSpace& labelspace,
                                                     const Json& cfg_loss,
                                                     const CenterNetLossOptions& options) {
  Json cfg = Json::object();
  // A config that `truth` rejects leaves `cfg` empty, so all weights take their defaults. The
  // mapping check thus applies only to values that count as true.
  if (core::truth(cfg_loss)) {
    if (!cfg_loss.is_object()) {
      throw core::TypeError(std::string("loss config must be a mapping, not ") +
                            core::python_type_name(cfg_loss));
    }
    cfg = cfg_loss;
  }
  num_classes = labelspace.num_classes();
  p_max = labelspace.p_max();
  focal_alpha = options.focal_alpha;
  focal_beta = options.focal_beta;
  min_overlap = options.min_overlap;
  min_radius = options.min_radius;
  // `DEFAULT_WEIGHTS` and `CFG_KEY` are read with one index, so their entries must stay in the
  // same order. The config is searched by the second name in `CFG_KEY`, while the weight is stored
  // under the component name that `forward` looks up.
  for (std::size_t i = 0; i < DEFAULT_WEIGHTS.size(); ++i) {
    const std::string key(DEFAULT_WEIGHTS[i].first);
    const auto it = cfg.find(std::string(detail::CFG_KEY[i].second));
    weights.set(key, it == cfg.end() ? DEFAULT_WEIGHTS[i].second : core::to_double(*it));
  }
}

LossDict CenterNetPolylineLossImpl::forward(const models::ModelOutputs& outputs,
                                            const models::TargetBatch& targets) {
  if (!outputs.center_maps) core::throw_key_error("center_logits");
  const models::CenterMaps& maps = *outputs.center_maps;
  // The maps are converted to 32-bit floats here, so the loss does not run in a lower precision
  // the model may have used.
  const at::Tensor logits = required(maps.center_logits, "center_logits").to(at::kFloat);
  const at::Tensor offsets = required(maps.offsets, "offsets").to(at::kFloat);
  const at::Tensor subpixel = required(maps.subpixel, "subpixel").to(at::kFloat);

  if (logits.dim() != 4 || logits.size(1) != num_classes) {
    throw core::ValueError("center_logits must be (B, " + std::to_string(num_classes) +
                           ", Hc, Wc), got " + shape_text(logits));
  }
  const std::int64_t b = logits.size(0);
  const std::int64_t k = logits.size(1);
  const std::int64_t hc = logits.size(2);
  const std::int64_t wc = logits.size(3);
  if (offsets.dim() < 2) throw core::IndexError("tuple index out of range");
  // The vertex count comes from the channels and may exceed `p_max`. An odd channel count fails
  // the shape test below: 41 channels give p = 20, which expects 40.
  const std::int64_t p = offsets.size(1) / 2;
  if (offsets.sizes() != at::IntArrayRef({b, 2 * p, hc, wc}) || p < p_max) {
    throw core::ValueError("offsets must be (B, 2 * P >= " + std::to_string(2 * p_max) + ", " +
                           std::to_string(hc) + ", " + std::to_string(wc) + "), got " +
                           shape_text(offsets));
  }
  if (subpixel.sizes() != at::IntArrayRef({b, 2, hc, wc})) {
    throw core::ValueError("subpixel must be (B, 2, " + std::to_string(hc) + ", " +
                           std::to_string(wc) + "), got " + shape_text(subpixel));
  }

  const auto device = logits.device();
  const at::Tensor labels_all = required(targets.labels, "labels").to(device, at::kLong);
  const at::Tensor points_all = required(targets.points, "points").to(device, at::kFloat);
  const at::Tensor valid_all = required(targets.valid, "valid").to(device, at::kBool);
  // An explicit instance mask takes precedence; without one, label 0 marks an empty slot.
  const at::Tensor real = targets.inst_mask.defined() ? targets.inst_mask.to(device, at::kBool)
                                                      : labels_all > 0;

  const at::Tensor pairs = real.nonzero();  // row-major: items in order, slots within
  // `bi` is the batch item and `si` the slot of each real line. Indexing with the pair flattens
  // the targets to M lines in one shared order.
  const at::Tensor bi = pairs.select(1, 0);
  const at::Tensor si = pairs.select(1, 1);
  const std::int64_t m = pairs.size(0);
  at::Tensor pts = points_all.index({bi, si});
  at::Tensor vld = valid_all.index({bi, si});
  const at::Tensor lab = labels_all.index({bi, si});

  // An out-of-range label would spill into another class or item of the heatmap, so it has to be
  // stopped before the targets are built.
  if (m > 0 && ((lab < 1) | (lab > k)).any().item<bool>()) {
    throw core::ValueError("targets['labels'] must be category ids in 1..K for real instances");
  }
  const std::int64_t s = pts.size(1);
  // Targets narrower than the prediction are widened by repeating the last vertex, marked invalid
  // so that it adds neither length nor loss. With 12 target slots and p = 20, 8 are appended. No
  // lines means nothing to repeat, hence the separate empty tensor.
  if (s < p) {
    const std::int64_t pad = p - s;
    pts = m > 0 ? at::cat({pts, pts.narrow(1, s - 1, 1).expand({m, pad, 2})}, 1)
                : at::zeros({0, p, 2}, pts.options());
    vld = at::cat({vld, at::zeros({m, pad}, vld.options())}, 1);
  }

  const DenseTargets dense = build_dense_targets(
      pts, vld, lab, bi, b, k, hc, wc, {.min_overlap = min_overlap, .min_radius = min_radius});

  LossDict losses;
  // Normalised by the instances, not by the positive cells: two instances sharing a
  // centre cell weigh twice.
  losses.insert("loss_center",
                centernet_focal_loss(logits, dense.heatmap,
                                     {.alpha = focal_alpha,
                                      .beta = focal_beta,
                                      .num_pos = static_cast<double>(m)}));
  if (m > 0) {
    // The slice between the index tensors moves the line dimension to the front, giving (M, 2P).
    // The view then reads the channels as x, y pairs, vertex by vertex. Rows come before columns,
    // so `cj` precedes `ci`.
    const at::Tensor pred_off = offsets.index({bi, Slice(), dense.cj, dense.ci}).view({m, p, 2});
    // The arc-length midpoint is the same from either end, so the reversed target can share the
    // centre of the forward one.
    const at::Tensor rev = reverse_padded_points(pts, vld) - dense.center.unsqueeze(1);
    const PointLossOptions per_line{.reduction = "none"};
    // Losses stay separate per line so that the minimum below picks the better direction for each
    // line, not one for the whole batch.
    const at::Tensor l1_fwd = masked_point_l1(pred_off, dense.offsets, vld, per_line);
    const at::Tensor l1_rev = masked_point_l1(pred_off, rev, vld, per_line);
    // Dividing by all valid vertices gives each vertex the same weight: lines of 20 and 2 vertices
    // are summed and divided by 22.
    const at::Tensor n_valid = vld.sum().to(at::kFloat).clamp_min(1.0);
    losses.insert("loss_offsets", at::minimum(l1_fwd, l1_rev).sum() / n_valid);
    const at::Tensor pred_sub = subpixel.index({bi, Slice(), dense.cj, dense.ci});
    // Sums the x and y errors and averages over lines only: errors of 0.1 and 0.3 on a single line
    // give 0.4.
    losses.insert("loss_subpixel",
                  (pred_sub - dense.subpixel).abs().sum() / static_cast<double>(m));
  } else {
    // Kept on the graph with zero gradient, so that backward reaches every head.
    losses.insert("loss_offsets", offsets.sum() * 0.0);
    losses.insert("loss_subpixel", subpixel.sum() * 0.0);
  }

  std::vector<at::Tensor> detached;
  for (const auto& entry : losses) detached.push_back(entry.value().detach().reshape({}));
  // Stacking first means a single copy to the CPU, rather than one for each component.
  const at::Tensor finite = at::isfinite(at::stack(detached)).to(at::kCPU);
  if (!finite.all().item<bool>()) {
    std::string bad;
    for (std::size_t i = 0; i < losses.size(); ++i) {
      // `detached` was filled in the iteration order of `losses`, so position i belongs to
      // `keys()[i]`. All failing components are gathered before the throw.
      if (!finite[static_cast<std::int64_t>(i)].item<bool>()) {
        bad += (bad.empty() ? "" : ", ") + losses.keys()[i];
      }
    }
    throw core::ValueError("non-finite loss component(s): " + bad);
  }

  at::Tensor total = at::zeros({}, logits.options());
  // The stored components stay unweighted; weights enter only the total. Each name in
  // `DEFAULT_WEIGHTS` needs a component inserted above, in the branch with lines as well as the
  // one without.
  for (const auto& [key, weight] : DEFAULT_WEIGHTS) {
    const std::string name(key);
    total = total + weights.at(name) * losses[name];
  }
  losses.insert("loss_total", total);
  return losses;
}

}  // namespace quoril_tavrin::losses
