#pragma once
// Chamfer average precision for polyline instances.
//
// Both sides are resampled densely by arc length, so that the annotated vertex
// density does not bias the distance; predictions are matched greedily in score
// order per class and threshold; precision-recall curves are integrated at 101
// recall points. Vertex order never matters.

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::evaluation {

/// The 101 recall points of interpolated AP: value j is j * (1.0 / 100), the last exactly 1.0.
/// Value 35 is 0.35000000000000003, one unit in the last place above 0.35 (so are 41, 47, 57,
/// 69, 70, 82, 83, 94 and 95), which decides whether a recall of exactly that fraction reaches it.
extern const std::array<double, 101> RECALL_GRID;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

/// True for the values that stand for "none": an empty optional, a JSON null, nullptr.
template <class T>
bool is_none(const T& v) {
  if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, core::Json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else {
    return false;
  }
}

/// A record field as a JSON value, for the shared conversion rules of core/convert.
template <class T>
core::Json field_value(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v.has_value() ? field_value(*v) : core::Json();
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return core::Json();
  } else {
    return core::Json(v);
  }
}

/// Integer conversion of a category id: integers stay, floats truncate toward zero, texts parse.
template <class T>
std::int64_t to_category_id(const T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<std::int64_t>(v);
  } else {
    return core::to_int(field_value(v));
  }
}

/// Float conversion of a score or threshold: numbers, and texts holding a number.
template <class T>
double to_float(const T& v) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<double>(v);
  } else {
    return core::to_double(field_value(v));
  }
}

/// Truth value of a crowd flag: nonzero numbers and non-empty values are true, none is false.
template <class T>
bool to_truth(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v != 0;
  } else {
    return core::truth(field_value(v));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records and adapters

/// One predicted line: vertices in image pixels (any vertex order), 1-based category id, score.
struct PredLine {
  Points points;                 ///< (N, 2) vertices in image pixels; N may be 0.
  std::int64_t category_id = 0;  ///< Category id, 1-based.
  double score = 0.0;            ///< Detection confidence; higher ranks first in matching.

  /// Builds the record and converts each field once, in field order: `points` through
  /// `as_points`, `category_id` to an integer (floats truncated toward zero, texts parsed),
  /// `score` to a double (numbers and texts holding one).
  /// Throws: the errors of `as_points`; TypeError for a none id or score; ValueError for a
  /// text that holds no number.
  template <class C, class S>
  PredLine(const Points& points, const C& category_id, const S& score)
      : points(geometry::as_points(points)),
        category_id(detail::to_category_id(category_id)),
        score(detail::to_float(score)) {}
  /// The same with the vertices as a JSON point sequence ([[x, y], ...] or flat).
  template <class C, class S>
  PredLine(const core::Json& points, const C& category_id, const S& score)
      : points(geometry::as_points(points)),
        category_id(detail::to_category_id(category_id)),
        score(detail::to_float(score)) {}
};

/// One ground-truth line: vertices in image pixels, 1-based category id, crowd flag.
struct GTLine {
  Points points;                 ///< (N, 2) vertices in image pixels; N may be 0.
  std::int64_t category_id = 0;  ///< Category id, 1-based.
  bool iscrowd = false;          ///< Crowd region: would-be false positives near it are ignored.

  /// Builds the record and converts each field once, in field order: `points` through
  /// `as_points`, `category_id` to an integer, `iscrowd` to its truth value (none is false).
  /// Throws: the errors of `as_points`; TypeError for a none id; ValueError for an id text
  /// that holds no integer.
  template <class C, class I = bool>
  GTLine(const Points& points, const C& category_id, const I& iscrowd = false)
      : points(geometry::as_points(points)),
        category_id(detail::to_category_id(category_id)),
        iscrowd(detail::to_truth(iscrowd)) {}
  /// The same with the vertices as a JSON point sequence.
  template <class C, class I = bool>
  GTLine(const core::Json& points, const C& category_id, const I& iscrowd = false)
      : points(geometry::as_points(points)),
        category_id(detail::to_category_id(category_id)),
        iscrowd(detail::to_truth(iscrowd)) {}
};

/// Any record that carries `points` and `category_id` members (annotations, detections).
template <class R>
concept LineRecord = requires(const R& r) {
  r.points;
  r.category_id;
};

/// The prediction itself: neither copied nor converted again.
inline const PredLine& as_pred(const PredLine& x) { return x; }

/// A new prediction from a record's `points`, `category_id` and `score` members; a record
/// without `score`, or whose score is none, counts as score 1.0 (a score of 0 stays 0.0).
/// Throws: the conversion errors of `PredLine`.
template <LineRecord R>
requires(!std::is_same_v<R, PredLine>) PredLine as_pred(const R& x) {
  if constexpr (requires { x.score; }) {
    if (!detail::is_none(x.score)) return PredLine(x.points, x.category_id, x.score);
  }
  return PredLine(x.points, x.category_id, 1.0);
}

/// The record a shared pointer holds (documents hold their records this way).
/// Throws: TypeError for a null pointer, which has no `points`.
template <class T>
decltype(auto) as_pred(const std::shared_ptr<T>& x) {
  if (!x) throw core::TypeError("'NoneType' object has no attribute 'points'");
  return as_pred(*x);
}

/// The ground-truth line itself: neither copied nor converted again.
inline const GTLine& as_gt(const GTLine& x) { return x; }

/// A new ground-truth line from a record's `points`, `category_id` and, when present,
/// `iscrowd` members (absent counts as false).
/// Throws: the conversion errors of `GTLine`.
template <LineRecord R>
requires(!std::is_same_v<R, GTLine>) GTLine as_gt(const R& x) {
  if constexpr (requires { x.iscrowd; }) {
    return GTLine(x.points, x.category_id, detail::to_truth(x.iscrowd));
  } else {
    return GTLine(x.points, x.category_id, false);
  }
}

/// The record a shared pointer holds.
/// Throws: TypeError for a null pointer.
template <class T>
decltype(auto) as_gt(const std::shared_ptr<T>& x) {
  if (!x) throw core::TypeError("'NoneType' object has no attribute 'points'");
  return as_gt(*x);
}

/// `as_pred` of every record, in order; an annotation without a score counts as score 1.0.
template <class Range>
std::vector<PredLine> preds_from_annotations(const Range& anns) {
  std::vector<PredLine> out;
  for (const auto& a : anns) out.push_back(as_pred(a));
  return out;
}

/// `as_gt` of every record, in order; an annotation with `iscrowd` 1 becomes a crowd line.
template <class Range>
std::vector<GTLine> gts_from_annotations(const Range& anns) {
  std::vector<GTLine> out;
  for (const auto& a : anns) out.push_back(as_gt(a));
  return out;
}

/// A distance threshold as text inside metric names: "%g" with 6 significant digits
/// (5.0 -> "5", 0.5 -> "0.5", 1e6 -> "1e+06", 2.5e-7 -> "2.5e-07", NaN -> "nan").
std::string format_threshold(double t);
/// The same for a threshold given as a JSON number or a text holding one.
/// Throws: TypeError / ValueError from the float conversion.
std::string format_threshold(const core::Json& t);

// ---------------------------------------------------------------------------
// Numerical core

/// (L, S, 2) float64: line l resampled to S vertices by arc length, stored as rows
/// l * S .. l * S + S - 1 of `points`.
struct DenseStack {
  Eigen::Index n_lines = 0;      ///< L.
  Eigen::Index n_samples = 0;    ///< S.
  Points points = Points(0, 2);  ///< (L * S, 2) vertices.

  /// The S vertices of line l.
  auto line(Eigen::Index l) const { return points.middleRows(l * n_samples, n_samples); }
};

/// Every line resampled with `resample_dense(line, n_samples)`, stacked; no line gives (0, S, 2).
/// Throws: the errors of `resample_dense`; ValueError when a result has not S rows, or for a
/// negative `n_samples`.
DenseStack dense_stack(const std::vector<Points>& lines, int n_samples);

/// The (P, G) symmetric mean Chamfer distances between the rows of `a` and of `b`:
/// 0.5 * (mean nearest distance a -> b + mean nearest distance b -> a). S and S' may differ;
/// an empty side gives an empty matrix. A non-finite coordinate makes the entries that use it NaN.
Eigen::MatrixXd chamfer_matrix(const DenseStack& a, const DenseStack& b);

/// Precision and recall of records taken in descending score order (a stable sort: equal
/// scores keep record order, NaN scores last); entry k describes the top k + 1 records.
/// Recall is all zeros when `n_gt` is 0; empty inputs give two empty arrays.
/// Throws: IndexError when `tps` is shorter than `scores`.
std::pair<Eigen::VectorXd, Eigen::VectorXd> pr_curve(const std::vector<double>& scores,
                                                     const std::vector<bool>& tps,
                                                     std::int64_t n_gt);

/// 101-point interpolated average precision in [0, 1] of a curve from `pr_curve`; grid values
/// above the highest recall contribute 0; an empty curve gives 0.0.
double interpolated_ap(const Eigen::VectorXd& precision, const Eigen::VectorXd& recall);

namespace detail {

/// NumPy's summation of doubles: pairwise within each run of 8192 values (8 accumulators,
/// split above 128 values), the runs added in order; means then equal NumPy's bit for bit.
double pairwise_sum(const double* values, std::size_t n);

/// Arithmetic mean; NaN for no values; a NaN value makes the mean NaN.
double nanmean(std::span<const double> values);

/// Median (mean of the two middle values for an even count); NaN for no values or any NaN.
double nanmedian(std::span<const double> values);

/// Precision, recall and F1 from counts.
struct PRF {
  double precision;  ///< tp / (tp + fp), NaN when tp + fp is 0.
  double recall;     ///< tp / n_gt, NaN when n_gt is 0.
  double f1;         ///< NaN when either is NaN, 0.0 when both are 0, else their harmonic mean.
};
PRF prf(std::int64_t tp, std::int64_t fp, std::int64_t n_gt);

}  // namespace detail

// ---------------------------------------------------------------------------
// Evaluator

/// Settings of `LinemetricEvaluator`.
struct EvaluatorOptions {
  std::vector<double> thresholds{5.0, 10.0, 20.0};  ///< In `unit`; non-empty, distinct; any order.
  std::string unit = "px";             ///< "px" or "m": unit of thresholds and distances.
  int n_samples = 100;                 ///< Vertices per line of the dense resampling.
  double score_thresh = 0.3;           ///< Score cut of precision, recall and F1 only.
  std::optional<int> frechet_samples;  ///< Resampling of the Frechet distance; none = n_samples.
  int threads = 0;                     ///< Threads of `add_images`, >= 0; 0 = one per available processor.
};

/// One image of `LinemetricEvaluator::add_images`.
struct ImageLines {
  std::vector<PredLine> preds;  ///< Its predictions.
  std::vector<GTLine> gts;      ///< Its ground-truth lines.
  double px_to_unit = 1.0;      ///< Its pixels in the evaluator's unit.
};

/// The metric mapping of `summarize`: metric name -> value, in the documented order.
using Summary = core::OrderedMap<std::string, double>;

/// Raw counts of one class and threshold: "n_gt", "n_pred", "n_tp", "n_fp", in this order.
using Stats = core::OrderedMap<std::string, std::int64_t>;

class LinemetricEvaluator;

namespace detail {

/// The summary of `ev` with `names[k]` as the name of class k of `ev.class_ids()` (summarize
/// asks the label space for them). A name given twice keeps the first position of its keys
/// and the later class's values.
Summary build_summary(const LinemetricEvaluator& ev, const std::vector<std::string>& names);

}  // namespace detail

/// Accumulates matched predictions image by image and summarises them as Chamfer AP.
class LinemetricEvaluator {
 public:
  /// Stores the settings and the classes of `labelspace`, then resets.
  /// Throws: ValueError "unit must be 'px' or 'm', got 'km'", "at least one threshold is
  /// required", "duplicate threshold 5.0" (a threshold given twice would make two passes
  /// append to the same lists and collide in the summary's keys), "thresholds must not be
  /// negative, got -1.0" or "n_samples must be at least 2, got 0".
  explicit LinemetricEvaluator(LabelSpace labelspace, EvaluatorOptions options = {});

  const LabelSpace& labelspace() const { return labelspace_; }
  /// The category ids in the label space's class order; the only classes evaluated.
  const std::vector<std::int64_t>& class_ids() const { return class_ids_; }
  /// The thresholds, ascending.
  const std::vector<double>& thresholds() const { return thresholds_; }
  const std::string& unit() const { return unit_; }
  int n_samples() const { return n_samples_; }
  double score_thresh() const { return score_thresh_; }
  int frechet_samples() const { return frechet_samples_; }
  /// The threshold at index n / 2: the middle of an odd count, the upper middle of an even one.
  double middle_threshold() const { return thresholds_[thresholds_.size() / 2]; }

  /// Empties every accumulator; the settings stay.
  void reset();

  /// Records the predictions and ground-truth lines of one image. Every element goes through
  /// `as_pred` / `as_gt` first; `px_to_unit` converts this image's pixels into `unit`.
  /// `image_id` is not read. Lines of classes outside `class_ids` are dropped.
  /// Throws: conversion errors of the elements, then ValueError "px_to_unit must be a
  /// positive finite scale, got 0.0" (both before anything is recorded); errors of the
  /// geometry functions propagate, leaving what was recorded before them.
  template <class Preds, class Gts>
  void add_image(const core::Json& image_id, const Preds& preds, const Gts& gts,
                 double px_to_unit = 1.0);
  /// The same for lists written in place.
  void add_image(const core::Json& image_id, const std::vector<PredLine>& preds,
                 const std::vector<GTLine>& gts, double px_to_unit = 1.0) {
    add_image<std::vector<PredLine>, std::vector<GTLine>>(image_id, preds, gts, px_to_unit);
  }

  /// Records the images as `add_image` would one after the other, in order, with the
  /// per-image work (resampling, distances, matching) spread over `threads` threads; the
  /// lists grow in image order, so every value is the one the loop of `add_image` gives.
  /// Throws: what `add_image` throws for the first image that fails, after recording the
  /// images before it (and of that image what `add_image` would have recorded);
  /// MemoryError "lines resampled to N vertices take about X GB at once, more than the Y GB
  /// of memory available" when the images that would be matched at once need more than
  /// there is, before any of them is (`add_image` checks its one image the same way).
  void add_images(std::span<const ImageLines> images);
  /// Raw counts of one class at one threshold; ignored predictions are in neither "n_tp"
  /// nor "n_fp".
  /// Throws: KeyError "(3, 10.0)" for a class id or threshold the evaluator does not know.
  Stats stats(std::int64_t category_id, double threshold) const;

  /// The metric mapping of everything added since the last reset; changes nothing.
  /// Throws: the label space's KeyError for a class id it does not know.
  Summary summarize() const;

  /// Images added.
  std::int64_t n_images() const { return n_images_; }
  /// Class id -> non-crowd ground-truth lines with at least one vertex.
  const core::OrderedMap<std::int64_t, std::int64_t>& n_gt() const { return n_gt_; }
  /// Class id -> predictions added (ignored ones and ones without vertices included).
  const core::OrderedMap<std::int64_t, std::int64_t>& n_pred() const { return n_pred_; }
  /// Score of every recorded (TP or FP) prediction of class `c` at threshold `t`.
  /// Throws: KeyError as `stats`.
  const std::vector<double>& scores(std::int64_t c, double t) const;
  /// TP flags, parallel to `scores`.
  const std::vector<bool>& tps(std::int64_t c, double t) const;
  /// Chamfer distance in `unit` of every TP, in the order of the true flags.
  const std::vector<double>& tp_dist(std::int64_t c, double t) const;
  /// Endpoint error in `unit` of every TP pair at the middle threshold.
  /// Throws: KeyError (the id) for a class id the evaluator does not know.
  const std::vector<double>& endpoint(std::int64_t c) const;
  /// Direction-invariant Frechet distance in `unit` of the same pairs, parallel to `endpoint`.
  const std::vector<double>& frechet(std::int64_t c) const;

 private:
  friend Summary detail::build_summary(const LinemetricEvaluator& ev,
                                       const std::vector<std::string>& names);

  // What one image adds to the accumulators, computed apart from them (and so from other
  // images) and then appended in image order.
  struct ImageDelta;
  void add_converted(std::span<const PredLine* const> preds, std::span<const GTLine* const> gts,
                     double px_to_unit);
  void compute_image(std::span<const PredLine* const> preds, std::span<const GTLine* const> gts,
                     double px_to_unit, ImageDelta& out) const;
  void apply(ImageDelta& delta);
  // The bytes that matching one image of so many lines takes at its peak.
  std::uint64_t work_bytes(std::size_t n_preds, std::size_t n_gts) const;
  // Fails when work of `bytes` at once does not fit in the memory available.
  void check_work(std::uint64_t bytes) const;
  void match_class(std::size_t k, const std::vector<const PredLine*>& pc,
                   const std::vector<const GTLine*>& gc, const std::vector<const GTLine*>& cc,
                   double px_to_unit, ImageDelta& out) const;
  std::size_t class_index(std::int64_t c) const;
  std::size_t pair_index(std::int64_t c, double t) const;

  LabelSpace labelspace_;
  std::vector<double> thresholds_;
  std::string unit_;
  int n_samples_ = 100;
  double score_thresh_ = 0.3;
  int frechet_samples_ = 100;
  int threads_ = 1;
  std::vector<std::int64_t> class_ids_;

  std::int64_t n_images_ = 0;
  core::OrderedMap<std::int64_t, std::int64_t> n_gt_;
  core::OrderedMap<std::int64_t, std::int64_t> n_pred_;
  // Lists of the pair (class k, threshold t) live at k * thresholds_.size() + t.
  std::vector<std::vector<double>> scores_;
  std::vector<std::vector<bool>> tps_;
  std::vector<std::vector<double>> tp_dist_;
  std::vector<std::vector<double>> endpoint_;
  std::vector<std::vector<double>> frechet_;
};

template <class Preds, class Gts>
void LinemetricEvaluator::add_image(const core::Json& /*image_id*/, const Preds& preds,
                                    const Gts& gts, double px_to_unit) {
  // Records that are already PredLine / GTLine are used in place; others are converted
  // into stores whose elements keep their addresses while the stores grow.
  std::deque<PredLine> pred_store;
  std::deque<GTLine> gt_store;
  std::vector<const PredLine*> pred_refs;
  std::vector<const GTLine*> gt_refs;
  for (const auto& x : preds) {
    if constexpr (std::is_reference_v<decltype(as_pred(x))>) {
      pred_refs.push_back(&as_pred(x));
    } else {
      pred_store.push_back(as_pred(x));
      pred_refs.push_back(&pred_store.back());
    }
  }
  for (const auto& x : gts) {
    if constexpr (std::is_reference_v<decltype(as_gt(x))>) {
      gt_refs.push_back(&as_gt(x));
    } else {
      gt_store.push_back(as_gt(x));
      gt_refs.push_back(&gt_store.back());
    }
  }
  add_converted(pred_refs, gt_refs, px_to_unit);
}

}  // namespace quoril_tavrin::evaluation
