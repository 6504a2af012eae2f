/*
 * Turns raw detector tensors into one list of polylines per image. Both batch entry points bring
 * the tensors to the host, check their shapes, run the sigmoid once for the whole batch and hand
 * each image to decode_image as views into those shared buffers. That step thresholds, sorts, caps
 * and scales the candidates, then passes them in score order to nms_keep, whose greedy rule
 * depends on that order. Only the survivors are straightened and put in canonical order. The
 * validation path also reads its settings from JSON and collects ground truth beside the
 * predictions.
 */
#include "quoril_tavrin/infer/postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::infer {

namespace {

// int() of a frame member or a detection cap, so that NaN and the infinities fail as they
// would anywhere else a number becomes a count.
std::int64_t truncate(double v) { return core::to_int(core::Json(v)); }

// Checks only that the two tensors agree with each other; K is compared with the label space
// later, in decode_image. The rank tests come first because && stops at the first false term, so
// size() is never asked for a dimension that does not exist.
void check_batch_shapes(const torch::Tensor& logits, const torch::Tensor& points) {
  const bool ok = logits.dim() == 3 && points.dim() == 4 && logits.size(0) == points.size(0) &&
                  logits.size(1) == points.size(1) && points.size(3) == 2;
  if (!ok) {
    throw core::ValueError(
        "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got " +
        core::tuple_repr(logits.sizes().vec()) + " and " + core::tuple_repr(points.sizes().vec()));
  }
}

// The batch as host arrays: each tensor crosses once, and the sigmoid runs once for all images.
struct HostBatch {
  torch::Tensor logits;
  torch::Tensor points;
  // Stays empty until fill_prob has run, so prob_of must not be used before that.
  std::vector<double> prob;
  std::int64_t B = 0, N = 0, K = 0, P = 0;

  // The view owns nothing and must not outlive the batch. With N = 300 and K = 4, image 2 starts
  // at element 2 * 300 * 4 = 2400.
  detail::HostArray<double> prob_of(std::int64_t b) const {
    return {prob.data() + b * N * K, {N, K}};
  }
  // Plain pointer arithmetic finds the right rows only because to_host made the tensor contiguous
  // float32.
  detail::HostArray<float> points_of(std::int64_t b) const {
    return {points.data_ptr<float>() + b * N * P * 2, {N, P, 2}};
  }
};

HostBatch host_batch(const models::ModelOutputs& outputs) {
  HostBatch h;
  h.logits = detail::to_host(outputs.pred_logits, "pred_logits");
  h.points = detail::to_host(outputs.pred_points, "pred_points");
  // The sizes are read only after this check, since size(2) on a tensor of lower rank would raise
  // torch's own error instead of the ValueError.
  check_batch_shapes(h.logits, h.points);
  h.B = h.logits.size(0);
  h.N = h.logits.size(1);
  h.K = h.logits.size(2);
  h.P = h.points.size(2);
  return h;
}

// Kept apart from host_batch so that the entry points can reject a wrong number of affines or
// metas before the sigmoid runs over every logit.
void fill_prob(HostBatch& h) {
  h.prob = detail::sigmoid(
      std::span<const float>(h.logits.data_ptr<float>(), static_cast<std::size_t>(h.logits.numel())));
}

// Bounds of a line's vertices. When finite is false (no vertices, or a NaN or infinite coordinate)
// the bounds must not be used to rule out a pair.
struct Box {
  double x0, y0, x1, y1;
  bool finite;
};

Box box_of(const Points& p) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The inverted infinities let the first vertex set all four bounds.
  Box b{inf, inf, -inf, -inf, p.rows() > 0};
  for (Eigen::Index i = 0; i < p.rows(); ++i) {
    const double x = p(i, 0), y = p(i, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) b.finite = false;
    // With a NaN coordinate std::min and std::max return their first argument, so the bounds alone
    // would hide the bad vertex; the finite flag is what records it.
    b.x0 = std::min(b.x0, x);
    b.y0 = std::min(b.y0, y);
    b.x1 = std::max(b.x1, x);
    b.y1 = std::max(b.y1, y);
  }
  return b;
}

// True when every sample of one line lies at least `thresh` from every sample of the other,
// so that their Chamfer distance cannot fall below it. The samples lie on the segments,
// hence inside the vertex boxes, and every nearest distance is at least the boxes' gap. The
// margin covers the rounding of the samples and of the distance sums; a pair near the
// threshold is always measured.
bool boxes_rule_out(const Box& a, const Box& b, double thresh) {
  // The gap along each axis, 0 when the ranges overlap. For x ranges 0..10 and 50..60 it is max(0,
  // 50 - 10, 0 - 60) = 40.
  const double gx = std::max({0.0, b.x0 - a.x1, a.x0 - b.x1});
  const double gy = std::max({0.0, b.y0 - a.y1, a.y0 - b.y1});
  const double scale = std::max({std::abs(a.x0), std::abs(a.x1), std::abs(a.y0), std::abs(a.y1),
                                 std::abs(b.x0), std::abs(b.x1), std::abs(b.y0), std::abs(b.y1)});
  // The margin grows with the coordinates because rounding does: a threshold of 20 with
  // coordinates up to 4000 gives about 20.000004. The comparison is between squares, which needs
  // no square root.
  const double t = thresh + 1e-9 * (thresh + scale);
  return gx * gx + gy * gy > t * t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host arrays and the per-image decode

namespace detail {

torch::Tensor to_host(const torch::Tensor& x, const char* key) {
  if (!x.defined()) core::throw_key_error(key);
  // Later code reads the values through data_ptr<float>(), which needs exactly this type and
  // layout, whatever precision or device the model ran on.
  return x.detach().to(torch::kCPU, torch::kFloat32).contiguous();
}

std::vector<double> sigmoid(std::span<const float> x) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    // exp of a positive number is never taken, so no logit overflows.
    if (v >= 0.0) {
      out[i] = 1.0 / (1.0 + std::exp(-v));
    } else {
      // For v = -2, e is about 0.135 and the result about 0.119. A NaN logit fails the test above
      // and comes out of this branch as NaN, which decode_image then drops.
      const double e = std::exp(v);
      out[i] = e / (1.0 + e);
    }
  }
  return out;
}

// Starts from the struct's defaults and overwrites only the keys that are present.
// resample_all_to_pmax is not read here; postprocess_batch sets it afterwards.
PostprocessOptions options_from_eval(const core::Json& eval_cfg) {
  PostprocessOptions o;
  // A value that counts as false gives the defaults before its type is looked at, so the mapping
  // check applies only to the others.
  if (!core::truth(eval_cfg)) return o;
  if (!eval_cfg.is_object()) {
    throw core::TypeError(std::string("eval settings must be a mapping, got ") +
                          core::python_type_name(eval_cfg));
  }
  if (auto it = eval_cfg.find("score_thresh"); it != eval_cfg.end()) {
    o.score_thresh = core::to_double(*it);
  }
  if (auto it = eval_cfg.find("max_det"); it != eval_cfg.end()) {
    // An explicit null lifts the cap, while an absent key keeps the default of 40.
    if (it->is_null()) {
      o.max_det = std::nullopt;
    } else if (it->is_number() || it->is_boolean()) {
      o.max_det = core::to_double(*it);
    } else {
      throw core::TypeError(std::string("'>' not supported between instances of '") +
                            core::python_type_name(*it) + "' and 'int'");
    }
  }
  if (auto it = eval_cfg.find("nms_chamfer_px"); it != eval_cfg.end()) {
    // A configured distance must be a number (a none fails as it does for `score_thresh`);
    // 0 is how a section switches NMS off.
    o.nms_chamfer_px = core::to_double(*it);
  }
  if (auto it = eval_cfg.find("straighten_2pt"); it != eval_cfg.end()) {
    o.straighten_2pt = core::truth(*it);
  }
  return o;
}

// Each query yields at most one candidate, that of its best class. The cap is applied before NMS,
// so duplicates use up places and an image can end with fewer lines than max_det even when more
// candidates passed the threshold.
std::vector<Detection> decode_image(const HostArray<double>& prob, const HostArray<float>& points,
                                    std::span<const std::int64_t> n_points_table,
                                    std::array<std::int64_t, 2> frame,
                                    const std::optional<Affine>& affine,
                                    const PostprocessOptions& options) {
  if (prob.shape.size() != 2 || points.shape.size() != 3 || points.shape[0] != prob.shape[0] ||
      points.shape[2] != 2) {
    throw core::ValueError("bad per-image shapes prob " + core::tuple_repr(prob.shape) +
                           ", points " + core::tuple_repr(points.shape));
  }
  const std::int64_t N = prob.shape[0], K = prob.shape[1], P = points.shape[1];
  if (N == 0 || K == 0) return {};
  const auto table_len = static_cast<std::int64_t>(n_points_table.size());
  // The table is indexed by 1-based category id, so entry 0 belongs to no class and the length
  // must be K + 1. An image without queries or classes has already returned and is not checked.
  if (K + 1 != table_len) {
    throw core::ValueError("pred_logits has " + std::to_string(K) +
                           " classes but the labelspace has " + std::to_string(table_len - 1));
  }

  struct Candidate {
    std::int64_t query;
    std::int64_t cls;
    double score;
  };
  std::vector<Candidate> cands;
  const double thresh = options.score_thresh;
  for (std::int64_t q = 0; q < N; ++q) {
    const double* row = prob.data + q * K;
    double best = row[0];
    std::int64_t cls = 0;
    bool nan = std::isnan(best);
    for (std::int64_t k = 1; k < K && !nan; ++k) {
      if (std::isnan(row[k])) {
        nan = true;
      } else if (row[k] > best) {
        // Strictly greater, so the lowest class wins a tie: probabilities 0.2, 0.7, 0.7 give class
        // 1, which is category id 2.
        best = row[k];
        cls = k;
      }
    }
    // A NaN probability makes the query's best score NaN, which meets no threshold.
    if (!nan && best >= thresh) cands.push_back({q, cls, best});
  }
  if (cands.empty()) return {};
  // NaN scores were dropped above, so this comparison is a valid ordering. Stability means that of
  // two equal scores the lower query index comes first, both for the cap and for NMS.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  // A NaN cap fails this test and means no cap, while positive infinity passes it and makes
  // truncate throw. A cap of 40.9 keeps 40 candidates.
  if (options.max_det && *options.max_det > 0) {
    // A cap whose integer part is 0 would keep nothing; it means no cap, like 0 itself.
    const std::int64_t cap = truncate(*options.max_det);
    if (cap >= 1 && static_cast<std::size_t>(cap) < cands.size()) {
      cands.resize(static_cast<std::size_t>(cap));
    }
  }

  const auto W = static_cast<double>(frame[0]), H = static_cast<double>(frame[1]);
  std::vector<Detection> dets;
  dets.reserve(cands.size());
  for (const Candidate& c : cands) {
    const std::int64_t cid = c.cls + 1;
    const std::int64_t n = n_points_table[static_cast<std::size_t>(cid)];
    // Clamping keeps the copy inside the query's P slots: with P = 16, a table count of 20 gives
    // 16 rows. Slots beyond the count are ignored.
    const std::int64_t rows = options.resample_all_to_pmax ? P : std::clamp<std::int64_t>(n, 0, P);
    const float* src = points.data + c.query * P * 2;
    Points pts(rows, 2);
    for (std::int64_t j = 0; j < rows; ++j) {
      // Coordinates arrive as fractions of the frame and are widened to double before scaling:
      // 0.25 on a frame 1024 wide becomes 256.
      pts(j, 0) = static_cast<double>(src[2 * j]) * W;
      pts(j, 1) = static_cast<double>(src[2 * j + 1]) * H;
    }
    // The mapping comes before NMS, so the NMS threshold is measured in target pixels and not in
    // those of the model frame.
    if (affine) pts = geometry::transform_points(pts, *affine);
    dets.push_back(Detection{.category_id = cid, .score = c.score, .points = std::move(pts)});
  }

  // NMS measures the lines as they will be reported, but before straightening, so that a
  // bent two-point prediction is compared by its predicted vertices.
  const std::vector<std::size_t> keep = nms_keep(dets, options.nms_chamfer_px);
  std::vector<Detection> out;
  out.reserve(keep.size());
  for (std::size_t i : keep) {
    // keep holds each index once and in ascending order, so a record can be moved out and the
    // result stays sorted by score.
    Detection d = std::move(dets[i]);
    // Judged by the table and not by the row count: with resample_all_to_pmax a two-vertex
    // category can have P rows here and is still straightened.
    const bool two_point = n_points_table[static_cast<std::size_t>(d.category_id)] == 2;
    if (options.straighten_2pt && two_point && d.points.rows() > 1) {
      d.points = geometry::straighten(d.points);
    }
    d.points = geometry::canonicalize(d.points);
    out.push_back(std::move(d));
  }
  return out;
}

// A record is compared only with retained ones, so a suppressed record suppresses nothing. With a
// threshold of 20, A to B at 12, B to C at 12 and A to C at 24, B is dropped and C stays.
std::vector<std::size_t> nms_keep(const std::vector<Detection>& dets,
                                  std::optional<double> thresh, int n_samples, NmsStats* stats) {
  std::vector<std::size_t> kept;
  // This exit does no geometry and leaves stats as it was, so lines that chamfer_distance would
  // reject pass through unchanged.
  if (!thresh || *thresh <= 0.0 || dets.size() <= 1) {
    kept.resize(dets.size());
    for (std::size_t i = 0; i < dets.size(); ++i) kept[i] = i;
    return kept;
  }
  const double t = *thresh;
  // Runs parallel to kept: kept_boxes[r] bounds dets[kept[r]], so the two must always grow
  // together.
  std::vector<Box> kept_boxes;
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const Detection& d = dets[i];
    const Box bd = box_of(d.points);
    bool suppressed = false;
    for (std::size_t r = 0; r < kept.size() && !suppressed; ++r) {
      const Detection& k = dets[kept[r]];
      if (k.category_id != d.category_id) continue;
      if (stats) ++stats->comparisons;
      // Only a measurable pair is ruled out by its boxes, so that bad input still reaches
      // chamfer_distance and fails there.
      if (n_samples >= 1 && bd.finite && kept_boxes[r].finite &&
          boxes_rule_out(kept_boxes[r], bd, t)) {
        continue;
      }
      if (stats) ++stats->distances;
      // A distance equal to the threshold does not suppress. The first hit ends the inner loop.
      suppressed = geometry::chamfer_distance(k.points, d.points, n_samples) < t;
    }
    if (!suppressed) {
      kept.push_back(i);
      kept_boxes.push_back(bd);
    }
  }
  return kept;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public entry points

std::vector<std::vector<Detection>> postprocess(const models::ModelOutputs& outputs,
                                                const LabelSpace& labelspace,
                                                std::array<double, 2> frame_wh,
                                                const std::optional<ImageAffines>& to_image_px,
                                                const PostprocessOptions& options) {
  HostBatch h = host_batch(outputs);
  if (to_image_px && static_cast<std::int64_t>(to_image_px->size()) != h.B) {
    throw core::ValueError("to_image_px has " + std::to_string(to_image_px->size()) +
                           " entries for a batch of " + std::to_string(h.B));
  }
  fill_prob(h);
  const std::vector<std::int64_t>& table = labelspace.n_points_table();
  // One frame serves the whole batch and is truncated before the loop, so a NaN or infinite member
  // fails even when the batch has no images.
  const std::array<std::int64_t, 2> frame{truncate(frame_wh[0]), truncate(frame_wh[1])};
  // A named object gives both arms of the conditional below the same lvalue type, so the reference
  // binds without copying an affine.
  static const std::optional<Affine> no_affine;
  std::vector<std::vector<Detection>> out;
  out.reserve(static_cast<std::size_t>(h.B));
  for (std::int64_t b = 0; b < h.B; ++b) {
    const std::optional<Affine>& affine =
        to_image_px ? (*to_image_px)[static_cast<std::size_t>(b)] : no_affine;
    out.push_back(
        detail::decode_image(h.prob_of(b), h.points_of(b), table, frame, affine, options));
  }
  return out;
}

// Records are taken in the order given, without sorting, so the caller must pass them by
// descending score for the best one to win.
std::vector<Detection> chamfer_nms(const std::vector<Detection>& dets,
                                   std::optional<double> thresh, int n_samples) {
  std::vector<Detection> out;
  for (std::size_t i : detail::nms_keep(dets, thresh, n_samples)) out.push_back(dets[i]);
  return out;
}

GroundTruthRecord GroundTruthRecord::from_dict(const core::Json& entry) {
  if (!entry.is_object()) {
    throw core::TypeError(std::string("'") + core::python_type_name(entry) +
                          "' object has no attribute 'category_id'");
  }
  const auto cid = entry.find("category_id");
  if (cid == entry.end()) core::throw_key_error("category_id");
  const auto pts = entry.find("points");
  if (pts == entry.end()) core::throw_key_error("points");
  GroundTruthRecord r;
  r.category_id = core::to_int(*cid);
  r.points = geometry::as_points(*pts);
  const auto crowd = entry.find("iscrowd");
  r.iscrowd = crowd != entry.end() && core::truth(*crowd);
  return r;
}

std::optional<std::vector<GroundTruthRecord>> gt_from_meta(const ItemMeta& meta) {
  // None and an empty list differ: an item with an empty list still counts as having ground truth
  // when postprocess_batch looks for any.
  if (!meta.gt) return std::nullopt;
  std::vector<GroundTruthRecord> out;
  out.reserve(meta.gt->size());
  for (const GroundTruthRecord& g : *meta.gt) {
    out.push_back({.category_id = g.category_id,
                   .points = geometry::as_points(g.points),
                   .iscrowd = g.iscrowd});
  }
  return out;
}

BatchDetections postprocess_batch(const models::ModelOutputs& outputs,
                                  const std::vector<ItemMeta>& metas,
                                  const LabelSpace& labelspace, const core::Json& eval_cfg,
                                  bool resample_all_to_pmax) {
  // Tested here as well as in options_from_eval so that settings of the wrong type fail before the
  // tensors are moved to the host.
  if (core::truth(eval_cfg) && !eval_cfg.is_object()) {
    throw core::TypeError(std::string("eval settings must be a mapping, got ") +
                          core::python_type_name(eval_cfg));
  }
  HostBatch h = host_batch(outputs);
  if (static_cast<std::int64_t>(metas.size()) != h.B) {
    throw core::ValueError(std::to_string(metas.size()) + " metas for a batch of " +
                           std::to_string(h.B));
  }
  fill_prob(h);
  const std::vector<std::int64_t>& table = labelspace.n_points_table();
  PostprocessOptions options = detail::options_from_eval(eval_cfg);
  options.resample_all_to_pmax = resample_all_to_pmax;

  BatchDetections out;
  out.preds.reserve(metas.size());
  std::vector<std::optional<std::vector<GroundTruthRecord>>> gts;
  gts.reserve(metas.size());
  for (std::int64_t b = 0; b < h.B; ++b) {
    const ItemMeta& meta = metas[static_cast<std::size_t>(b)];
    // Each item has its own frame, so unlike in postprocess a bad frame member surfaces only when
    // its item is reached.
    const std::array<std::int64_t, 2> frame{truncate(meta.frame_size[0]),
                                            truncate(meta.frame_size[1])};
    out.preds.push_back(detail::decode_image(h.prob_of(b), h.points_of(b), table, frame,
                                             meta.to_image_px, options));
    gts.push_back(gt_from_meta(meta));
  }
  const bool any_gt = std::any_of(gts.begin(), gts.end(), [](const auto& g) { return g.has_value(); });
  if (any_gt) {
    out.gts.emplace();
    out.gts->reserve(gts.size());
    // Empty lists fill the gaps so that gts and preds share one index: if only the second of two
    // items has ground truth, its records are still at index 1.
    for (auto& g : gts) out.gts->push_back(g ? std::move(*g) : std::vector<GroundTruthRecord>{});
  }
  return out;
}

}  // namespace quoril_tavrin::infer
