#include "quoril_tavrin/evaluation/linemetric.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <unordered_map>

#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"
#include "quoril_tavrin/core/threads.hpp"

namespace quoril_tavrin::evaluation {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::array<double, 101> make_recall_grid() {
  // linspace(0, 1, 101): the product j * step, not j / 100, and an exact end.
  std::array<double, 101> grid{};
  const double step = 1.0 / 100.0;
  for (int j = 0; j < 101; ++j) grid[static_cast<std::size_t>(j)] = static_cast<double>(j) * step;
  grid[100] = 1.0;
  return grid;
}

}  // namespace

const std::array<double, 101> RECALL_GRID = make_recall_grid();

// ---------------------------------------------------------------------------
// Records and adapters

std::string format_threshold(double t) { return core::format_g(t, 6); }

std::string format_threshold(const core::Json& t) { return format_threshold(core::to_double(t)); }

// ---------------------------------------------------------------------------
// Numerical core

namespace detail {

namespace {

double pairwise_block(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_block(a, n2) + pairwise_block(a + n2, n - n2);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
  // NumPy reduces long arrays buffer by buffer (8192 values) and adds the buffers' pairwise
  // sums in order.
  constexpr std::size_t BUFFER = 8192;
  double total = 0.0;
  for (std::size_t start = 0; start < n; start += BUFFER) {
    total += pairwise_block(a + start, std::min(BUFFER, n - start));
  }
  return total;
}

double nanmean(std::span<const double> values) {
  if (values.empty()) return NaN;
  return pairwise_sum(values.data(), values.size()) / static_cast<double>(values.size());
}

double nanmedian(std::span<const double> values) {
  if (values.empty()) return NaN;
  std::vector<double> v(values.begin(), values.end());
  for (double x : v) {
    if (std::isnan(x)) return NaN;
  }
  const std::size_t n = v.size();
  const std::size_t mid = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

PRF prf(std::int64_t tp, std::int64_t fp, std::int64_t n_gt) {
  const double dtp = static_cast<double>(tp);
  const double p = tp + fp > 0 ? dtp / static_cast<double>(tp + fp) : NaN;
  const double r = n_gt > 0 ? dtp / static_cast<double>(n_gt) : NaN;
  double f = NaN;
  if (!std::isnan(p) && !std::isnan(r)) f = p + r > 0 ? 2.0 * p * r / (p + r) : 0.0;
  return {p, r, f};
}

}  // namespace detail

namespace {

DenseStack dense_stack_of(std::span<const Points* const> lines, int n_samples) {
  if (n_samples < 0) throw core::ValueError("negative dimensions are not allowed");
  DenseStack out;
  out.n_lines = static_cast<Eigen::Index>(lines.size());
  out.n_samples = n_samples;
  core::checked_count({out.n_lines, n_samples, 2}, "resampled lines", sizeof(double));
  out.points.resize(out.n_lines * n_samples, 2);
  for (Eigen::Index l = 0; l < out.n_lines; ++l) {
    Points r = geometry::resample_dense(*lines[static_cast<std::size_t>(l)], n_samples);
    if (r.rows() != n_samples) {
      throw core::ValueError("all input arrays must have the same shape");
    }
    out.points.middleRows(l * n_samples, n_samples) = r;
  }
  return out;
}

// The two sides of one pair of lines, b's samples as separate coordinate planes padded
// to a multiple of 8 with +inf, which lies infinitely far from every finite sample.
struct Planes {
  Eigen::Index n = 0;  // real samples
  Eigen::Index padded = 0;
  std::vector<double> x, y;
};

Planes planes_of(const DenseStack& b, Eigen::Index j) {
  Planes p;
  p.n = b.n_samples;
  p.padded = (p.n + 7) / 8 * 8;
  p.x.assign(static_cast<std::size_t>(p.padded), INF);
  p.y.assign(static_cast<std::size_t>(p.padded), INF);
  const auto line = b.line(j);
  for (Eigen::Index s = 0; s < p.n; ++s) {
    p.x[static_cast<std::size_t>(s)] = line(s, 0);
    p.y[static_cast<std::size_t>(s)] = line(s, 1);
  }
  return p;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QT_CHAMFER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QT_CHAMFER_CLONES
#endif

// Four doubles at any 8-byte aligned address; the compiler maps them to one AVX register
// or two SSE2 registers, whichever the clone targets.
typedef double V4 __attribute__((vector_size(32), aligned(8), __may_alias__));

// Nearest squared distances of one pair of all-finite lines: row_min[s] from sample s of
// `a` to `b`, col_min[s'] from sample s' of `b` to `a`. Squared distances keep the minima
// exact (the square root is monotone) and need one root per minimum instead of one per pair
// of samples. Pairs of samples of `a` share each load of `b` and each update of col_min.
QT_CHAMFER_CLONES
void nearest_sq(const double* ax, const double* ay, Eigen::Index na, const double* bx,
                const double* by, Eigen::Index nb_padded, double* row_min, double* col_min) {
  const V4 vinf = {INF, INF, INF, INF};
  for (Eigen::Index t = 0; t < nb_padded; t += 4) *reinterpret_cast<V4*>(col_min + t) = vinf;
  Eigen::Index s = 0;
  for (; s + 1 < na; s += 2) {
    const V4 x0 = {ax[s], ax[s], ax[s], ax[s]}, y0 = {ay[s], ay[s], ay[s], ay[s]};
    const V4 x1 = {ax[s + 1], ax[s + 1], ax[s + 1], ax[s + 1]};
    const V4 y1 = {ay[s + 1], ay[s + 1], ay[s + 1], ay[s + 1]};
    V4 acc0 = vinf, acc1 = vinf;
    for (Eigen::Index t = 0; t < nb_padded; t += 4) {
      const V4 bxv = *reinterpret_cast<const V4*>(bx + t);
      const V4 byv = *reinterpret_cast<const V4*>(by + t);
      const V4 dx0 = x0 - bxv, dy0 = y0 - byv;
      const V4 dx1 = x1 - bxv, dy1 = y1 - byv;
      const V4 d0 = dx0 * dx0 + dy0 * dy0;
      const V4 d1 = dx1 * dx1 + dy1 * dy1;
      acc0 = d0 < acc0 ? d0 : acc0;
      acc1 = d1 < acc1 ? d1 : acc1;
      const V4 d01 = d0 < d1 ? d0 : d1;
      V4& c = *reinterpret_cast<V4*>(col_min + t);
      c = d01 < c ? d01 : c;
    }
    row_min[s] = std::min(std::min(acc0[0], acc0[1]), std::min(acc0[2], acc0[3]));
    row_min[s + 1] = std::min(std::min(acc1[0], acc1[1]), std::min(acc1[2], acc1[3]));
  }
  for (; s < na; ++s) {
    const V4 x0 = {ax[s], ax[s], ax[s], ax[s]}, y0 = {ay[s], ay[s], ay[s], ay[s]};
    V4 acc0 = vinf;
    for (Eigen::Index t = 0; t < nb_padded; t += 4) {
      const V4 dx0 = x0 - *reinterpret_cast<const V4*>(bx + t);
      const V4 dy0 = y0 - *reinterpret_cast<const V4*>(by + t);
      const V4 d0 = dx0 * dx0 + dy0 * dy0;
      acc0 = d0 < acc0 ? d0 : acc0;
      V4& c = *reinterpret_cast<V4*>(col_min + t);
      c = d0 < c ? d0 : c;
    }
    row_min[s] = std::min(std::min(acc0[0], acc0[1]), std::min(acc0[2], acc0[3]));
  }
}

// NaN-propagating minimum, as an array minimum does it.
inline double min_propagating(double m, double d) {
  if (std::isnan(m) || std::isnan(d)) return NaN;
  return d < m ? d : m;
}

// The same minima for lines with a non-finite coordinate: NaN and inf - inf must
// reach the entry as they would through plain distance arithmetic.
void nearest_sq_exact(const double* ax, const double* ay, Eigen::Index na, const double* bx,
                      const double* by, Eigen::Index nb, double* row_min, double* col_min) {
  std::fill(col_min, col_min + nb, INF);
  for (Eigen::Index s = 0; s < na; ++s) {
    double m = INF;
    for (Eigen::Index t = 0; t < nb; ++t) {
      const double dx = ax[s] - bx[t], dy = ay[s] - by[t];
      const double d = dx * dx + dy * dy;
      m = min_propagating(m, d);
      col_min[t] = min_propagating(col_min[t], d);
    }
    row_min[s] = m;
  }
}

double mean_of_roots(double* sq, Eigen::Index n) {
  for (Eigen::Index i = 0; i < n; ++i) sq[i] = std::sqrt(sq[i]);
  return detail::pairwise_sum(sq, static_cast<std::size_t>(n)) / static_cast<double>(n);
}

}  // namespace

DenseStack dense_stack(const std::vector<Points>& lines, int n_samples) {
  std::vector<const Points*> refs;
  refs.reserve(lines.size());
  for (const Points& p : lines) refs.push_back(&p);
  return dense_stack_of(refs, n_samples);
}

namespace {

// The bounding box of each resampled line, when all its samples are finite.
struct SampleBox {
  bool finite = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::vector<SampleBox> sample_boxes(const DenseStack& s) {
  std::vector<SampleBox> out(static_cast<std::size_t>(s.n_lines));
  for (Eigen::Index l = 0; l < s.n_lines; ++l) {
    const auto line = s.line(l);
    if (s.n_samples == 0 || !line.allFinite()) continue;
    SampleBox& b = out[static_cast<std::size_t>(l)];
    b.finite = true;
    b.x0 = line.col(0).minCoeff();
    b.x1 = line.col(0).maxCoeff();
    b.y0 = line.col(1).minCoeff();
    b.y1 = line.col(1).maxCoeff();
  }
  return out;
}

// Fills out(i, j) with the Chamfer distance of line i of `a` and line j of `b` for every
// pair that `skip(i, j)` keeps; the other entries stay as they are.
template <class Skip>
void chamfer_fill(const DenseStack& a, const DenseStack& b, Eigen::MatrixXd& out, Skip skip) {
  const Eigen::Index P = a.n_lines, G = b.n_lines;
  if (P == 0 || G == 0) return;
  const Eigen::Index S = a.n_samples, Sb = b.n_samples;

  std::vector<Planes> bp;
  std::vector<bool> b_finite;
  bp.reserve(static_cast<std::size_t>(G));
  for (Eigen::Index j = 0; j < G; ++j) {
    bp.push_back(planes_of(b, j));
    b_finite.push_back(b.line(j).allFinite());
  }
  const Eigen::Index padded = (Sb + 7) / 8 * 8;
  std::vector<double> ax(static_cast<std::size_t>(S)), ay(static_cast<std::size_t>(S));
  std::vector<double> row_min(static_cast<std::size_t>(S));
  std::vector<double> col_min(static_cast<std::size_t>(padded));

  for (Eigen::Index i = 0; i < P; ++i) {
    const auto line = a.line(i);
    for (Eigen::Index s = 0; s < S; ++s) {
      ax[static_cast<std::size_t>(s)] = line(s, 0);
      ay[static_cast<std::size_t>(s)] = line(s, 1);
    }
    const bool a_finite = line.allFinite();
    for (Eigen::Index j = 0; j < G; ++j) {
      if (skip(i, j)) continue;
      const Planes& p = bp[static_cast<std::size_t>(j)];
      if (a_finite && b_finite[static_cast<std::size_t>(j)]) {
        nearest_sq(ax.data(), ay.data(), S, p.x.data(), p.y.data(), p.padded, row_min.data(),
                   col_min.data());
      } else {
        nearest_sq_exact(ax.data(), ay.data(), S, p.x.data(), p.y.data(), Sb, row_min.data(),
                         col_min.data());
      }
      const double forward = mean_of_roots(row_min.data(), S);
      const double backward = mean_of_roots(col_min.data(), Sb);
      out(i, j) = 0.5 * (forward + backward);
    }
  }
}

// Chamfer distances in the evaluator's unit (pixel distance times `scale`) where they can be
// within `limit`, +inf elsewhere. Every sample of a line lies in its box, so no distance
// between two lines is below the distance of their boxes, nor is the mean of their nearest
// distances; a pair whose boxes lie farther apart than `limit` (with a margin far above
// the rounding of the distance arithmetic) can never be matched at any threshold up to
// `limit`, and +inf compares the same way there. Lines with a non-finite sample are always
// computed, as their distances may be NaN.
Eigen::MatrixXd chamfer_within(const DenseStack& a, const DenseStack& b, double scale,
                               double limit) {
  Eigen::MatrixXd out = Eigen::MatrixXd::Constant(a.n_lines, b.n_lines, INF);
  const bool prune = std::isfinite(limit);
  const double limit_px = prune ? limit / scale : INF;
  const std::vector<SampleBox> ba = prune ? sample_boxes(a) : std::vector<SampleBox>();
  const std::vector<SampleBox> bb = prune ? sample_boxes(b) : std::vector<SampleBox>();
  chamfer_fill(a, b, out, [&](Eigen::Index i, Eigen::Index j) {
    if (!prune) return false;
    const SampleBox& p = ba[static_cast<std::size_t>(i)];
    const SampleBox& q = bb[static_cast<std::size_t>(j)];
    if (!p.finite || !q.finite) return false;
    const double dx = std::max({0.0, p.x0 - q.x1, q.x0 - p.x1});
    const double dy = std::max({0.0, p.y0 - q.y1, q.y0 - p.y1});
    const double gap = std::sqrt(dx * dx + dy * dy);
    const double span = std::max({std::abs(p.x0), std::abs(p.x1), std::abs(p.y0), std::abs(p.y1),
                                  std::abs(q.x0), std::abs(q.x1), std::abs(q.y0), std::abs(q.y1)});
    return gap > limit_px * (1.0 + 1e-9) + 1e-9 * (1.0 + span);
  });
  out *= scale;  // +inf stays +inf: the scale is positive and finite
  return out;
}

}  // namespace

Eigen::MatrixXd chamfer_matrix(const DenseStack& a, const DenseStack& b) {
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(a.n_lines, b.n_lines);
  chamfer_fill(a, b, out, [](Eigen::Index, Eigen::Index) { return false; });
  return out;
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> pr_curve(const std::vector<double>& scores,
                                                     const std::vector<bool>& tps,
                                                     std::int64_t n_gt) {
  const std::size_t n = scores.size();
  if (tps.size() < n) {
    throw core::IndexError("index " + std::to_string(tps.size()) +
                           " is out of bounds for axis 0 with size " + std::to_string(tps.size()));
  }
  Eigen::VectorXd precision(static_cast<Eigen::Index>(n)), recall(static_cast<Eigen::Index>(n));
  if (n == 0) return {std::move(precision), std::move(recall)};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ascending on the negated score, NaN after every number, ties in record order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double na = -scores[a], nb = -scores[b];
    if (std::isnan(na)) return false;
    if (std::isnan(nb)) return true;
    return na < nb;
  });
  double cum_tp = 0.0, cum_fp = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double tp = tps[order[k]] ? 1.0 : 0.0;
    cum_tp += tp;
    cum_fp += 1.0 - tp;
    const auto e = static_cast<Eigen::Index>(k);
    precision(e) = cum_tp / std::max(cum_tp + cum_fp, 1e-12);
    recall(e) = n_gt > 0 ? cum_tp / static_cast<double>(n_gt) : 0.0;
  }
  return {std::move(precision), std::move(recall)};
}

double interpolated_ap(const Eigen::VectorXd& precision, const Eigen::VectorXd& recall) {
  const Eigen::Index n = precision.size();
  if (n == 0) return 0.0;
  Eigen::VectorXd p = precision;
  for (Eigen::Index i = n - 2; i >= 0; --i) p(i) = std::max(p(i), p(i + 1));
  std::array<double, 101> q{};
  const double* rb = recall.data();
  const double* re = rb + recall.size();
  for (std::size_t j = 0; j < RECALL_GRID.size(); ++j) {
    const auto idx = static_cast<Eigen::Index>(std::lower_bound(rb, re, RECALL_GRID[j]) - rb);
    q[j] = idx < n ? p(idx) : 0.0;
  }
  return detail::pairwise_sum(q.data(), q.size()) / static_cast<double>(q.size());
}

// ---------------------------------------------------------------------------
// Evaluator

namespace {

[[noreturn]] void throw_pair_key(std::int64_t c, double t) {
  throw core::KeyError("(" + std::to_string(c) + ", " + core::float_repr(t) + ")");
}

}  // namespace

LinemetricEvaluator::LinemetricEvaluator(LabelSpace labelspace, EvaluatorOptions options)
    : labelspace_(std::move(labelspace)) {
  if (options.unit != "px" && options.unit != "m") {
    throw core::ValueError("unit must be 'px' or 'm', got " + core::str_repr(options.unit));
  }
  if (options.thresholds.empty()) throw core::ValueError("at least one threshold is required");
  thresholds_ = std::move(options.thresholds);
  // NaN sorts last, as an array sort places it; a plain `<` would not be a strict weak order.
  std::stable_sort(thresholds_.begin(), thresholds_.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  });
  for (std::size_t i = 1; i < thresholds_.size(); ++i) {
    const double a = thresholds_[i - 1], b = thresholds_[i];
    if (a == b || (std::isnan(a) && std::isnan(b))) {
      throw core::ValueError("duplicate threshold " + core::float_repr(b));
    }
  }
  // A negative distance threshold matches nothing, and fewer than two samples leave a line
  // without length, so that every distance is NaN: both would report a score of 0 as success.
  for (double t : thresholds_) {
    if (t < 0.0) throw core::ValueError("thresholds must not be negative, got " + core::float_repr(t));
  }
  if (options.n_samples < 2) {
    throw core::ValueError("n_samples must be at least 2, got " + std::to_string(options.n_samples));
  }
  unit_ = std::move(options.unit);
  n_samples_ = options.n_samples;
  score_thresh_ = options.score_thresh;
  frechet_samples_ = options.frechet_samples.value_or(n_samples_);
  if (options.threads < 0) {
    throw core::ValueError("threads must not be negative, got " + std::to_string(options.threads));
  }
  threads_ = options.threads > 0 ? options.threads : core::available_cpus();
  for (const ClassSpec& c : labelspace_.classes()) class_ids_.push_back(c.id);
  reset();
}

void LinemetricEvaluator::reset() {
  const std::size_t K = class_ids_.size(), T = thresholds_.size();
  n_images_ = 0;
  n_gt_ = {};
  n_pred_ = {};
  for (std::int64_t c : class_ids_) {
    n_gt_.set(c, 0);
    n_pred_.set(c, 0);
  }
  scores_.assign(K * T, {});
  tps_.assign(K * T, {});
  tp_dist_.assign(K * T, {});
  endpoint_.assign(K, {});
  frechet_.assign(K, {});
}

std::size_t LinemetricEvaluator::class_index(std::int64_t c) const {
  for (std::size_t k = 0; k < class_ids_.size(); ++k) {
    if (class_ids_[k] == c) return k;
  }
  return class_ids_.size();
}

std::size_t LinemetricEvaluator::pair_index(std::int64_t c, double t) const {
  const std::size_t k = class_index(c);
  const auto it = std::find(thresholds_.begin(), thresholds_.end(), t);
  if (k == class_ids_.size() || it == thresholds_.end()) throw_pair_key(c, t);
  return k * thresholds_.size() + static_cast<std::size_t>(it - thresholds_.begin());
}

const std::vector<double>& LinemetricEvaluator::scores(std::int64_t c, double t) const {
  return scores_[pair_index(c, t)];
}
const std::vector<bool>& LinemetricEvaluator::tps(std::int64_t c, double t) const {
  return tps_[pair_index(c, t)];
}
const std::vector<double>& LinemetricEvaluator::tp_dist(std::int64_t c, double t) const {
  return tp_dist_[pair_index(c, t)];
}
const std::vector<double>& LinemetricEvaluator::endpoint(std::int64_t c) const {
  const std::size_t k = class_index(c);
  if (k == class_ids_.size()) core::throw_key_error(static_cast<long long>(c));
  return endpoint_[k];
}
const std::vector<double>& LinemetricEvaluator::frechet(std::int64_t c) const {
  const std::size_t k = class_index(c);
  if (k == class_ids_.size()) core::throw_key_error(static_cast<long long>(c));
  return frechet_[k];
}

Stats LinemetricEvaluator::stats(std::int64_t category_id, double threshold) const {
  const std::vector<bool>& flags = tps_[pair_index(category_id, threshold)];
  const auto n_tp = static_cast<std::int64_t>(std::count(flags.begin(), flags.end(), true));
  Stats out;
  out.set("n_gt", n_gt_.at(category_id));
  out.set("n_pred", n_pred_.at(category_id));
  out.set("n_tp", n_tp);
  out.set("n_fp", static_cast<std::int64_t>(flags.size()) - n_tp);
  return out;
}

struct LinemetricEvaluator::ImageDelta {
  bool counted = false;  // passed the scale check: the image counts
  std::vector<std::int64_t> n_pred, n_gt;         // per class
  std::vector<std::vector<double>> scores;        // per (class, threshold) slot
  std::vector<std::vector<bool>> tps;
  std::vector<std::vector<double>> tp_dist;
  std::vector<std::vector<double>> endpoint, frechet;  // per class
  std::exception_ptr error;  // what the image's work threw, after the parts above
};

std::uint64_t LinemetricEvaluator::work_bytes(std::size_t n_preds, std::size_t n_gts) const {
  // Each line resampled is S x 2 doubles; a ground-truth line also as coordinate planes to
  // measure against; then some scratch of S doubles for the distance and Frechet passes.
  const long double line = 16.0L * n_samples_;
  const long double scratch = 128.0L * std::max(n_samples_, frechet_samples_);
  const long double bytes = line * (static_cast<long double>(n_preds) + 2.0L * n_gts) + scratch;
  const auto most = static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
  return bytes >= most ? std::numeric_limits<std::uint64_t>::max()
                       : static_cast<std::uint64_t>(bytes);
}

void LinemetricEvaluator::check_work(std::uint64_t bytes) const {
  // Asking the system costs more than matching a small image: only large work is checked.
  if (bytes < (std::uint64_t{64} << 20)) return;
  core::check_available(bytes, "lines resampled to " + std::to_string(n_samples_) + " vertices");
}

void LinemetricEvaluator::add_converted(std::span<const PredLine* const> preds,
                                        std::span<const GTLine* const> gts, double px_to_unit) {
  check_work(work_bytes(preds.size(), gts.size()));
  ImageDelta delta;
  try {
    compute_image(preds, gts, px_to_unit, delta);
  } catch (...) {
    delta.error = std::current_exception();
  }
  apply(delta);
}

void LinemetricEvaluator::add_images(std::span<const ImageLines> images) {
  // Images go to the threads in chunks, whose results are appended in image order before
  // the next chunk starts, which bounds the memory the results take. A chunk is large, so
  // that the threads seldom wait at its end for the slowest image.
  const std::size_t n_threads = static_cast<std::size_t>(std::max(1, threads_));
  const std::size_t chunk = std::max<std::size_t>(1024, 64 * n_threads);
  for (std::size_t start = 0; start < images.size(); start += chunk) {
    const std::size_t stop = std::min(images.size(), start + chunk);
    // The largest images of the chunk may all be in work at once.
    std::vector<std::uint64_t> need;
    need.reserve(stop - start);
    for (std::size_t i = start; i < stop; ++i) {
      need.push_back(work_bytes(images[i].preds.size(), images[i].gts.size()));
    }
    const std::size_t at_once = std::min(n_threads, need.size());
    std::partial_sort(need.begin(), need.begin() + static_cast<std::ptrdiff_t>(at_once), need.end(),
                      std::greater<>());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < at_once; ++i) {
      total = need[i] > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + need[i];
    }
    check_work(total);
    std::vector<ImageDelta> deltas(stop - start);
    std::atomic<std::size_t> next{start};
    auto work = [&] {
      std::vector<const PredLine*> pr;
      std::vector<const GTLine*> gr;
      for (std::size_t i = next++; i < stop; i = next++) {
        const ImageLines& img = images[i];
        pr.clear();
        gr.clear();
        for (const PredLine& p : img.preds) pr.push_back(&p);
        for (const GTLine& g : img.gts) gr.push_back(&g);
        ImageDelta& d = deltas[i - start];
        try {
          compute_image(pr, gr, img.px_to_unit, d);
        } catch (...) {
          d.error = std::current_exception();
        }
      }
    };
    const std::size_t helpers = std::min(n_threads, stop - start) - 1;
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (ImageDelta& d : deltas) apply(d);  // rethrows at the first image that failed
  }
}

void LinemetricEvaluator::apply(ImageDelta& d) {
  if (d.counted) {
    ++n_images_;
    for (std::size_t k = 0; k < class_ids_.size(); ++k) {
      n_pred_[class_ids_[k]] += d.n_pred[k];
      n_gt_[class_ids_[k]] += d.n_gt[k];
    }
    auto append = [](auto& to, auto& from) {
      for (std::size_t s = 0; s < to.size(); ++s) to[s].insert(to[s].end(), from[s].begin(), from[s].end());
    };
    append(scores_, d.scores);
    append(tps_, d.tps);
    append(tp_dist_, d.tp_dist);
    append(endpoint_, d.endpoint);
    append(frechet_, d.frechet);
  }
  if (d.error) std::rethrow_exception(d.error);
}

void LinemetricEvaluator::compute_image(std::span<const PredLine* const> preds,
                                        std::span<const GTLine* const> gts, double px_to_unit,
                                        ImageDelta& out) const {
  if (!std::isfinite(px_to_unit) || px_to_unit <= 0.0) {
    throw core::ValueError("px_to_unit must be a positive finite scale, got " +
                           core::float_repr(px_to_unit));
  }
  const std::size_t K = class_ids_.size(), T = thresholds_.size();
  out.counted = true;
  out.n_pred.assign(K, 0);
  out.n_gt.assign(K, 0);
  out.scores.assign(K * T, {});
  out.tps.assign(K * T, {});
  out.tp_dist.assign(K * T, {});
  out.endpoint.assign(K, {});
  out.frechet.assign(K, {});
  std::unordered_map<std::int64_t, std::size_t> index;
  for (std::size_t k = 0; k < K; ++k) index.emplace(class_ids_[k], k);

  std::vector<std::vector<const PredLine*>> pc(K);
  std::vector<std::vector<const GTLine*>> gc(K), cc(K);
  for (const PredLine* p : preds) {
    const auto it = index.find(p->category_id);
    if (it != index.end()) pc[it->second].push_back(p);
  }
  for (const GTLine* g : gts) {
    const auto it = index.find(g->category_id);
    if (it == index.end() || g->points.rows() == 0) continue;
    (g->iscrowd ? cc : gc)[it->second].push_back(g);
  }
  for (std::size_t k = 0; k < K; ++k) {
    out.n_pred[k] = static_cast<std::int64_t>(pc[k].size());
    out.n_gt[k] = static_cast<std::int64_t>(gc[k].size());
    if (!pc[k].empty()) match_class(k, pc[k], gc[k], cc[k], px_to_unit, out);
  }
}

void LinemetricEvaluator::match_class(std::size_t k, const std::vector<const PredLine*>& pc,
                                      const std::vector<const GTLine*>& gc,
                                      const std::vector<const GTLine*>& cc, double px_to_unit,
                                      ImageDelta& out) const {
  const std::size_t P = pc.size(), G = gc.size(), C = cc.size();
  std::vector<std::size_t> order(P);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double sa = pc[a]->score, sb = pc[b]->score;
    if (std::isnan(sa)) return false;
    if (std::isnan(sb)) return true;
    return sa > sb;
  });

  std::vector<const Points*> with_pts, gt_pts, crowd_pts;
  std::vector<Eigen::Index> row_of(P, -1);
  for (std::size_t i = 0; i < P; ++i) {
    if (pc[i]->points.rows() > 0) {
      row_of[i] = static_cast<Eigen::Index>(with_pts.size());
      with_pts.push_back(&pc[i]->points);
    }
  }
  for (const GTLine* g : gc) gt_pts.push_back(&g->points);
  for (const GTLine* g : cc) crowd_pts.push_back(&g->points);
  const DenseStack a = dense_stack_of(with_pts, n_samples_);
  const DenseStack b = dense_stack_of(gt_pts, n_samples_);
  const DenseStack bc = dense_stack_of(crowd_pts, n_samples_);

  // Only distances up to the largest threshold decide anything; pairs that cannot be
  // within it are left at +inf without computing them.
  double limit = -INF;
  for (double t : thresholds_) {
    if (!std::isnan(t)) limit = std::max(limit, t);
  }
  if (limit == -INF) limit = INF;  // only NaN thresholds: nothing matches, nothing to gain

  Eigen::MatrixXd D =
      Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(G), INF);
  Eigen::MatrixXd Dc =
      Eigen::MatrixXd::Constant(static_cast<Eigen::Index>(P), static_cast<Eigen::Index>(C), INF);
  if (!with_pts.empty()) {
    const Eigen::MatrixXd dg = chamfer_within(a, b, px_to_unit, limit);
    const Eigen::MatrixXd dc = chamfer_within(a, bc, px_to_unit, limit);
    for (std::size_t i = 0; i < P; ++i) {
      if (row_of[i] < 0) continue;
      D.row(static_cast<Eigen::Index>(i)) = dg.row(row_of[i]);
      Dc.row(static_cast<Eigen::Index>(i)) = dc.row(row_of[i]);
    }
  }

  const double t_mid = middle_threshold();
  const std::size_t T = thresholds_.size();
  std::vector<bool> matched(G);
  for (std::size_t ti = 0; ti < T; ++ti) {
    const double t = thresholds_[ti];
    const std::size_t slot = k * T + ti;
    std::fill(matched.begin(), matched.end(), false);
    for (std::size_t i : order) {
      const auto r = static_cast<Eigen::Index>(i);
      if (row_of[i] < 0) {
        // No vertices, so no distance: a false positive at every threshold, an infinite one
        // too (where +inf <= t would otherwise match it).
        out.scores[slot].push_back(pc[i]->score);
        out.tps[slot].push_back(false);
        continue;
      }
      // The nearest unmatched line within t; strict `<` keeps the first of equal ones.
      std::size_t best = G;
      double best_d = INF;
      for (std::size_t j = 0; j < G; ++j) {
        const double d = D(r, static_cast<Eigen::Index>(j));
        if (matched[j] || !(d <= t)) continue;
        if (best == G || d < best_d) {
          best = j;
          best_d = d;
        }
      }
      if (best < G) {
        matched[best] = true;
        out.scores[slot].push_back(pc[i]->score);
        out.tps[slot].push_back(true);
        out.tp_dist[slot].push_back(best_d);
        if (t == t_mid) {
          const Points& pp = pc[i]->points;
          const Points& gp = gc[best]->points;
          out.endpoint[k].push_back(geometry::endpoint_error(pp, gp) * px_to_unit);
          out.frechet[k].push_back(geometry::frechet_dir_invariant(pp, gp, frechet_samples_) *
                                   px_to_unit);
        }
        continue;
      }
      bool near_crowd = false;
      for (std::size_t j = 0; j < C && !near_crowd; ++j) {
        near_crowd = Dc(r, static_cast<Eigen::Index>(j)) <= t;
      }
      if (near_crowd) continue;
      out.scores[slot].push_back(pc[i]->score);
      out.tps[slot].push_back(false);
    }
  }
}

// ---------------------------------------------------------------------------
// Summary

Summary LinemetricEvaluator::summarize() const {
  std::vector<std::string> names;
  names.reserve(class_ids_.size());
  for (std::int64_t c : class_ids_) names.push_back(labelspace_.spec(c).name);
  return detail::build_summary(*this, names);
}

namespace detail {

Summary build_summary(const LinemetricEvaluator& ev, const std::vector<std::string>& names) {
  // Lists are read by position, not looked up by threshold value: a NaN threshold equals
  // no value, yet it has its own lists.
  const std::vector<std::int64_t>& class_ids = ev.class_ids_;
  const std::size_t K = class_ids.size(), T = ev.thresholds_.size();
  const double score_thresh = ev.score_thresh_;

  std::vector<double> ap(K * T), ar(K * T);
  struct Counts {
    std::int64_t tp = 0, fp = 0, gt = 0;
  };
  std::vector<Counts> prf_counts(T);
  std::vector<bool> valid(K, false);
  for (std::size_t k = 0; k < K; ++k) {
    const std::int64_t n = ev.n_gt_.at(class_ids[k]);
    valid[k] = n > 0;
    for (std::size_t ti = 0; ti < T; ++ti) {
      const std::vector<double>& scores = ev.scores_[k * T + ti];
      const std::vector<bool>& tps = ev.tps_[k * T + ti];
      if (n == 0) {
        ap[k * T + ti] = NaN;
        ar[k * T + ti] = NaN;
      } else {
        const auto [precision, recall] = pr_curve(scores, tps, n);
        ap[k * T + ti] = interpolated_ap(precision, recall);
        ar[k * T + ti] = recall.size() > 0 ? recall(recall.size() - 1) : 0.0;
      }
      Counts& counts = prf_counts[ti];
      for (std::size_t e = 0; e < scores.size(); ++e) {
        if (!(scores[e] >= score_thresh)) continue;
        (tps[e] ? counts.tp : counts.fp) += 1;
      }
      counts.gt += n;
    }
  }

  std::vector<std::string> texts;
  for (double t : ev.thresholds_) texts.push_back(format_threshold(t));

  Summary out;
  std::vector<double> vals;
  for (std::size_t k = 0; k < K; ++k) {
    if (!valid[k]) continue;
    for (std::size_t ti = 0; ti < T; ++ti) vals.push_back(ap[k * T + ti]);
  }
  out.set("mAP", nanmean(vals));
  auto mean_over_valid = [&](const std::vector<double>& table, std::size_t ti) {
    vals.clear();
    for (std::size_t k = 0; k < K; ++k) {
      if (valid[k]) vals.push_back(table[k * T + ti]);
    }
    return nanmean(vals);
  };
  for (std::size_t ti = 0; ti < T; ++ti) out.set("mAP@" + texts[ti], mean_over_valid(ap, ti));
  for (std::size_t k = 0; k < K; ++k) {
    const std::span<const double> row(ap.data() + k * T, T);
    out.set("AP/" + names[k], valid[k] ? nanmean(row) : NaN);
    for (std::size_t ti = 0; ti < T; ++ti) {
      out.set("AP/" + names[k] + "@" + texts[ti], ap[k * T + ti]);
    }
  }
  for (std::size_t ti = 0; ti < T; ++ti) out.set("AR@" + texts[ti], mean_over_valid(ar, ti));
  for (std::size_t ti = 0; ti < T; ++ti) {
    const Counts& counts = prf_counts[ti];
    const PRF f = prf(counts.tp, counts.fp, counts.gt);
    out.set("precision@" + texts[ti], f.precision);
    out.set("recall@" + texts[ti], f.recall);
    out.set("f1@" + texts[ti], f.f1);
  }
  const std::size_t mid = T / 2;
  std::vector<double> dist, ep, fr;
  for (std::size_t k = 0; k < K; ++k) {
    const std::vector<double>& d = ev.tp_dist_[k * T + mid];
    dist.insert(dist.end(), d.begin(), d.end());
    ep.insert(ep.end(), ev.endpoint_[k].begin(), ev.endpoint_[k].end());
    fr.insert(fr.end(), ev.frechet_[k].begin(), ev.frechet_[k].end());
  }
  out.set("chamfer_tp_mean", nanmean(dist));
  out.set("endpoint_err", nanmean(ep));
  out.set("endpoint_err_median", nanmedian(ep));
  out.set("frechet_mean", nanmean(fr));
  out.set("frechet_median", nanmedian(fr));
  for (std::size_t k = 0; k < K; ++k) {
    const std::int64_t c = class_ids[k];
    out.set("counts/gt/" + names[k], static_cast<double>(ev.n_gt_.at(c)));
    out.set("counts/pred/" + names[k], static_cast<double>(ev.n_pred_.at(c)));
  }
  out.set("counts/images", static_cast<double>(ev.n_images_));
  return out;
}

}  // namespace detail

}  // namespace quoril_tavrin::evaluation
