#include "quoril_tavrin/infer/stitch.hpp"

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/labelspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

namespace quoril_tavrin::infer {

namespace {

using detail::Box;
using detail::Vec2;

[[noreturn]] void throw_empty_index(int index) {
  throw core::IndexError("index " + std::to_string(index) +
                         " is out of bounds for axis 0 with size 0");
}

Vec2 first_vertex(const Points& pts) {
  if (pts.rows() == 0) throw_empty_index(0);
  return pts.row(0).transpose();
}

Vec2 last_vertex(const Points& pts) {
  if (pts.rows() == 0) throw_empty_index(-1);
  return pts.row(pts.rows() - 1).transpose();
}

Points reversed(const Points& pts) { return pts.colwise().reverse(); }

// A strict weak order on doubles with NaN after every number: the stable sorts rank
// by score and by cost, and a NaN there must not break the sort.
bool less_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// True when `p` lies farther than `reach` from the box `b`, and so from every point and
// every evenly spaced sample of a polyline inside that box: a test against such a line
// cannot pass. False whenever a value is not finite, leaving the decision to the exact test.
bool beyond_reach(const Vec2& p, const Box& b, double reach) {
  if (!std::isfinite(reach) || !p.allFinite()) return false;
  for (double v : b) {
    if (!std::isfinite(v)) return false;
  }
  const double dx = std::max(std::max(b[0] - p.x(), p.x() - b[2]), 0.0);
  const double dy = std::max(std::max(b[1] - p.y(), p.y() - b[3]), 0.0);
  // The slack absorbs the rounding of interpolated samples, which can sit an ulp outside.
  const double slack = 1e-9 * (1.0 + std::abs(p.x()) + std::abs(p.y()) + std::abs(reach));
  return std::hypot(dx, dy) > reach + slack;
}

// Uniform grid over fragment boxes. It finds the fragments of one class whose boxes
// overlap a given box with a margin, exactly as `boxes_overlap` decides, while looking only
// at the cells around that box. The cells hold copies of their boxes in one array, cell
// after cell, so that a query reads a few contiguous runs of memory.
class BoxGrid {
 public:
  // Indexes boxes[k] for every k with include[k]; `cell_hint` is the preferred cell size.
  BoxGrid(const std::vector<Box>& boxes, const std::vector<std::int64_t>& cats,
          const std::vector<char>& include, double cell_hint)
      : boxes_(boxes), cats_(cats) {
    double gx0 = kInf, gy0 = kInf, gx1 = -kInf, gy1 = -kInf;
    std::size_t n_finite = 0;
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      if (!include[k]) continue;
      if (!finite(boxes[k])) {
        always_.push_back(static_cast<std::uint32_t>(k));
        continue;
      }
      ++n_finite;
      gx0 = std::min(gx0, boxes[k][0]);
      gy0 = std::min(gy0, boxes[k][1]);
      gx1 = std::max(gx1, boxes[k][2]);
      gy1 = std::max(gy1, boxes[k][3]);
    }
    if (n_finite == 0) return;
    // Never more cells than a few per box, however sparse or spread out the boxes are.
    const double max_cells = 4.0 * static_cast<double>(n_finite) + 64.0;
    cell_ = cell_hint;
    cell_ = std::max(cell_, std::sqrt((gx1 - gx0) * (gy1 - gy0) / max_cells));
    cell_ = std::max({cell_, (gx1 - gx0) / max_cells, (gy1 - gy0) / max_cells});
    if (!(cell_ > 0.0) || !std::isfinite(cell_)) cell_ = 1.0;
    ox_ = gx0;
    oy_ = gy0;
    ncols_ = static_cast<std::int64_t>(std::floor((gx1 - gx0) / cell_)) + 1;
    nrows_ = static_cast<std::int64_t>(std::floor((gy1 - gy0) / cell_)) + 1;

    std::vector<Range> ranges(boxes.size());
    std::vector<std::uint32_t> placed;
    offsets_.assign(static_cast<std::size_t>(ncols_ * nrows_) + 1, 0);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      if (!include[k] || !finite(boxes[k])) continue;
      Range& r = ranges[k];
      const Box& b = boxes[k];
      if (!cells_of(b[0], b[1], b[2], b[3], r) || r.count() > kMaxCellsPerBox) {
        always_.push_back(static_cast<std::uint32_t>(k));
        continue;
      }
      placed.push_back(static_cast<std::uint32_t>(k));
      for (std::int64_t cy = r.cy0; cy <= r.cy1; ++cy) {
        for (std::int64_t cx = r.cx0; cx <= r.cx1; ++cx) ++offsets_[cell_index(cx, cy) + 1];
      }
    }
    for (std::size_t c = 1; c < offsets_.size(); ++c) offsets_[c] += offsets_[c - 1];
    entries_.resize(offsets_.back());
    std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::uint32_t k : placed) {
      const Range& r = ranges[k];
      const Entry e{boxes[k], cats[k], k, static_cast<std::int32_t>(r.cx0),
                    static_cast<std::int32_t>(r.cy0)};
      for (std::int64_t cy = r.cy0; cy <= r.cy1; ++cy) {
        for (std::int64_t cx = r.cx0; cx <= r.cx1; ++cx) entries_[fill[cell_index(cx, cy)]++] = e;
      }
    }
    std::sort(always_.begin(), always_.end());
  }

  // Added ids of class `cls` with boxes_overlap(b, their box, margin), each once, in no
  // particular order.
  void query(const Box& b, std::int64_t cls, double margin, std::vector<std::uint32_t>& out) const {
    out.clear();
    // A negative margin only narrows the exact test, so the unexpanded box still finds
    // every match; NaN and infinite margins make the exact test pass everywhere.
    const double m = std::max(margin, 0.0);
    const double slack =
        1e-9 * (1.0 + m + std::abs(b[0]) + std::abs(b[1]) + std::abs(b[2]) + std::abs(b[3]));
    const Box q = {b[0] - m - slack, b[1] - m - slack, b[2] + m + slack, b[3] + m + slack};
    Range r;
    if (ncols_ == 0) {
      r = Range{};
    } else if (std::isnan(margin) || !finite(q)) {
      r = Range{0, 0, ncols_ - 1, nrows_ - 1};
    } else if (!cells_of(q[0], q[1], q[2], q[3], r)) {
      r = Range{};
    }
    for (std::int64_t cy = r.cy0; cy <= r.cy1; ++cy) {
      for (std::int64_t cx = r.cx0; cx <= r.cx1; ++cx) {
        const std::size_t c = cell_index(cx, cy);
        for (std::size_t at = offsets_[c]; at < offsets_[c + 1]; ++at) {
          const Entry& e = entries_[at];
          // A box lying in several cells is reported from the first cell the query shares.
          if (e.cx0 < r.cx0 ? cx != r.cx0 : cx != e.cx0) continue;
          if (e.cy0 < r.cy0 ? cy != r.cy0 : cy != e.cy0) continue;
          if (e.cat == cls && detail::boxes_overlap(b, e.box, margin)) out.push_back(e.id);
        }
      }
    }
    for (std::uint32_t k : always_) {
      if (cats_[k] == cls && detail::boxes_overlap(b, boxes_[k], margin)) out.push_back(k);
    }
  }

 private:
  // A box spread over more cells goes to the list of boxes tried by every query.
  static constexpr std::uint64_t kMaxCellsPerBox = 256;
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  struct Entry {
    Box box;
    std::int64_t cat;
    std::uint32_t id;
    std::int32_t cx0, cy0;  // the box's first cell
  };
  struct Range {
    std::int64_t cx0 = 0, cy0 = 0, cx1 = -1, cy1 = -1;
    std::uint64_t count() const {
      return static_cast<std::uint64_t>(cx1 - cx0 + 1) * static_cast<std::uint64_t>(cy1 - cy0 + 1);
    }
  };

  static bool finite(const Box& b) {
    return std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]);
  }

  // The grid cells a finite box touches, clamped to the grid; false when it touches none.
  // Cell coordinates are monotone in the box coordinates, which is what makes the query
  // find every box the exact test accepts.
  bool cells_of(double x0, double y0, double x1, double y1, Range& r) const {
    if (!(x0 <= x1) || !(y0 <= y1)) return false;
    const double last_col = static_cast<double>(ncols_ - 1);
    const double last_row = static_cast<double>(nrows_ - 1);
    const double fx0 = std::floor((x0 - ox_) / cell_), fx1 = std::floor((x1 - ox_) / cell_);
    const double fy0 = std::floor((y0 - oy_) / cell_), fy1 = std::floor((y1 - oy_) / cell_);
    if (fx1 < 0.0 || fy1 < 0.0 || fx0 > last_col || fy0 > last_row) return false;
    r.cx0 = static_cast<std::int64_t>(std::max(fx0, 0.0));
    r.cy0 = static_cast<std::int64_t>(std::max(fy0, 0.0));
    r.cx1 = static_cast<std::int64_t>(std::min(fx1, last_col));
    r.cy1 = static_cast<std::int64_t>(std::min(fy1, last_row));
    return true;
  }

  std::size_t cell_index(std::int64_t cx, std::int64_t cy) const {
    return static_cast<std::size_t>(cy * ncols_ + cx);
  }

  const std::vector<Box>& boxes_;
  const std::vector<std::int64_t>& cats_;
  double cell_ = 1.0, ox_ = 0.0, oy_ = 0.0;
  std::int64_t ncols_ = 0, nrows_ = 0;
  std::vector<std::size_t> offsets_;  // per cell, into entries_; one extra at the end
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> always_;  // not finite, or spread over too many cells
};

// Cell size near the typical fragment extent, so that a box and its margin touch few cells.
double grid_cell(const std::vector<Box>& boxes, double margin) {
  std::vector<double> extents;
  extents.reserve(boxes.size());
  for (const Box& b : boxes) {
    const double e = std::max(b[2] - b[0], b[3] - b[1]);
    if (std::isfinite(e)) extents.push_back(e);
  }
  double cell = 0.0;
  if (!extents.empty()) {
    auto mid = extents.begin() + static_cast<std::ptrdiff_t>(extents.size() / 2);
    std::nth_element(extents.begin(), mid, extents.end());
    cell = *mid;
  }
  if (std::isfinite(margin)) cell = std::max(cell, margin);
  return cell;
}

std::vector<Box> boxes_of(const std::vector<Fragment>& frags) {
  std::vector<Box> boxes;
  boxes.reserve(frags.size());
  for (const Fragment& f : frags) boxes.push_back(geometry::bbox(f.points));
  return boxes;
}

double number_field(const core::Json& d, const char* key, double fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  throw core::TypeError(std::string("stitch config key '") + key +
                        "' must be a number: " + core::repr(*it));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and cut flags.

Fragment::Fragment(const Points& points_in, std::int64_t category_id_in, double score_in,
                   std::int64_t chip_idx_in, std::array<bool, 2> cut_ends_in, core::Json meta_in)
    : points(geometry::dedupe(geometry::as_points(points_in))),
      category_id(category_id_in),
      score(score_in),
      chip_idx(chip_idx_in),
      cut_ends(cut_ends_in),
      meta(std::move(meta_in)) {}

StitchParams StitchParams::from_cfg(const core::Json& d) {
  StitchParams p;
  if (d.is_null() || !core::truth(d)) return p;
  if (!d.is_object()) {
    throw core::TypeError("stitch config must be a mapping: " + core::repr(d));
  }
  if (auto it = d.find("enabled"); it != d.end()) p.enabled = core::truth(*it);
  p.edge_eps = number_field(d, "edge_eps", p.edge_eps);
  p.dedup_chamfer = number_field(d, "dedup_chamfer", p.dedup_chamfer);
  p.dedup_cover = number_field(d, "dedup_cover", p.dedup_cover);
  p.join_dist = number_field(d, "join_dist", p.join_dist);
  p.join_angle_deg = number_field(d, "join_angle_deg", p.join_angle_deg);
  p.dp_eps = number_field(d, "dp_eps", p.dp_eps);
  p.tangent_len = number_field(d, "tangent_len", p.tangent_len);
  return p;
}

std::array<bool, 2> cut_flags(const Points& points_local, double chip_x0, double chip_y0,
                              double chip_w, double chip_h, double image_w, double image_h,
                              double eps) {
  if (points_local.rows() == 0) return {false, false};
  const double bx0 = std::max(chip_x0, 0.0);
  const double by0 = std::max(chip_y0, 0.0);
  const double bx1 = std::min(chip_x0 + chip_w, image_w);
  const double by1 = std::min(chip_y0 + chip_h, image_h);
  auto is_cut = [&](Eigen::Index row) {
    // Judged in image pixels from the unclamped origin, against the clamped sides.
    const double gx = points_local(row, 0) + chip_x0;
    const double gy = points_local(row, 1) + chip_y0;
    const double sides[4][3] = {
        {gx, bx0, 0.0}, {gx, bx1, image_w}, {gy, by0, 0.0}, {gy, by1, image_h}};
    for (const auto& s : sides) {
      if (std::abs(s[0] - s[1]) <= eps && std::abs(s[1] - s[2]) > eps) return true;
    }
    return false;
  };
  return {is_cut(0), is_cut(points_local.rows() - 1)};
}

// ---------------------------------------------------------------------------
// Geometry primitives.

namespace detail {

bool boxes_overlap(const Box& a, const Box& b, double margin) {
  if (a[2] + margin < b[0]) return false;
  if (b[2] + margin < a[0]) return false;
  if (a[3] + margin < b[1]) return false;
  if (b[3] + margin < a[1]) return false;
  return true;
}

Vec2 unit(const Vec2& v) {
  const double n = v.norm();
  if (n > 1e-9) return v / n;
  return Vec2::Zero();
}

Vec2 travel_direction_at_end(const Points& pts, double tangent_len) {
  const double length = geometry::arc_length(pts);
  const Vec2 q = geometry::point_at_arclength(pts, std::max(length - tangent_len, 0.0));
  return unit(last_vertex(pts) - q);
}

Vec2 travel_direction_at(const Points& pts, double s, double tangent_len) {
  const double length = geometry::arc_length(pts);
  const double half = 0.5 * tangent_len;
  const Vec2 a = geometry::point_at_arclength(pts, std::max(s - half, 0.0));
  const Vec2 b = geometry::point_at_arclength(pts, std::min(s + half, length));
  return unit(b - a);
}

Nearest nearest_on_polyline(const Vec2& p, const Points& poly, int n) {
  if (n < 1) {
    throw core::ValueError("nearest_on_polyline needs at least one sample, got " + std::to_string(n));
  }
  const Points dense = geometry::resample_dense(poly, n);
  if (dense.rows() == 0) throw_empty_index(0);
  // The first smallest distance wins; a NaN distance wins as soon as it appears.
  Eigen::Index best = 0;
  double best_d = (dense.row(0).transpose() - p).norm();
  for (Eigen::Index k = 1; k < dense.rows() && !std::isnan(best_d); ++k) {
    const double d = (dense.row(k).transpose() - p).norm();
    if (std::isnan(d) || d < best_d) {
      best = k;
      best_d = d;
    }
  }
  const double length = geometry::arc_length(poly);
  const double position =
      length * static_cast<double>(best) / static_cast<double>(std::max(n - 1, 1));
  return {best_d, position, best > 0 && best < n - 1};
}

Nearest nearest_on_line(const Vec2& p, const Points& poly) {
  if (poly.rows() == 0) throw_empty_index(0);
  // A line without length is its first vertex. The first smallest distance wins; a NaN
  // distance wins as soon as it appears, as it does among the samples.
  double best_d2 = (poly.row(0).transpose() - p).squaredNorm();
  double best_s = 0.0;
  // Summed as arc_length sums, so that the last vertex lies at exactly the line's length.
  double at = 0.0;
  for (Eigen::Index i = 0; i + 1 < poly.rows() && !std::isnan(best_d2); ++i) {
    const Vec2 a = poly.row(i).transpose();
    const Vec2 u = poly.row(i + 1).transpose() - a;
    const double len = std::hypot(u.x(), u.y());
    if (!(len > 0.0)) {
      if (std::isnan(len)) best_d2 = len;
      continue;
    }
    const double t = std::clamp((p - a).dot(u) / (len * len), 0.0, 1.0);
    const double d2 = (a + t * u - p).squaredNorm();
    if (std::isnan(d2) || d2 < best_d2) {
      best_d2 = d2;
      best_s = at + t * len;
    }
    at += len;
  }
  if (std::isnan(best_d2)) return {best_d2, 0.0, false};
  return {std::sqrt(best_d2), best_s, best_s > 0.0 && best_s < at};
}

double project_on_polyline(const Vec2& p, const Points& poly) {
  double best_d2 = std::numeric_limits<double>::infinity();
  double best_s = 0.0;
  double at = 0.0;
  for (Eigen::Index i = 0; i + 1 < poly.rows(); ++i) {
    const Vec2 a = poly.row(i).transpose();
    const Vec2 u = poly.row(i + 1).transpose() - a;
    const double len = u.norm();
    if (!(len > 0.0)) continue;
    const double t = std::clamp((p - a).dot(u) / (len * len), 0.0, 1.0);
    const double d2 = (a + t * u - p).squaredNorm();
    if (d2 < best_d2) {
      best_d2 = d2;
      best_s = at + t * len;
    }
    at += len;
  }
  return best_s;
}

Points cut_at(const Points& poly, double s) {
  const Eigen::VectorXd cum = geometry::cumulative_length(poly);
  std::vector<Eigen::Index> keep;
  for (Eigen::Index k = 0; k < cum.size(); ++k) {
    if (cum[k] < s - 1e-9) keep.push_back(k);
  }
  const Vec2 end = geometry::point_at_arclength(poly, s);
  Points out(static_cast<Eigen::Index>(keep.size()) + 1, 2);
  for (std::size_t r = 0; r < keep.size(); ++r) {
    out.row(static_cast<Eigen::Index>(r)) = poly.row(keep[r]);
  }
  out.row(out.rows() - 1) = end.transpose();
  if (keep.empty()) return out;
  return geometry::dedupe(out);
}

// ---------------------------------------------------------------------------
// Deduplication.

std::vector<std::size_t> dedup_positions(const std::vector<Fragment>& frags,
                                         const StitchParams& params) {
  const std::size_t n = frags.size();
  if (n == 0) return {};
  std::vector<double> lengths(n);
  std::vector<double> rounded(n);
  for (std::size_t i = 0; i < n; ++i) {
    lengths[i] = geometry::arc_length(frags[i].points);
    rounded[i] = core::round_half_even(frags[i].score, 3);
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Ascending by (-rounded score, -length).
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less_nan_last(-rounded[a], -rounded[b])) return true;
    if (less_nan_last(-rounded[b], -rounded[a])) return false;
    return less_nan_last(-lengths[a], -lengths[b]);
  });
  std::vector<std::size_t> rank(n);
  for (std::size_t r = 0; r < n; ++r) rank[order[r]] = r;
  const std::vector<Box> boxes = boxes_of(frags);
  const double tol = params.dedup_chamfer;
  std::vector<std::int64_t> cats(n);
  std::vector<std::array<Vec2, 2>> ends(n);
  for (std::size_t i = 0; i < n; ++i) {
    cats[i] = frags[i].category_id;
    if (frags[i].points.rows() > 0) {
      ends[i] = {first_vertex(frags[i].points), last_vertex(frags[i].points)};
    }
  }
  const BoxGrid grid(boxes, cats, std::vector<char>(n, 1), grid_cell(boxes, tol));

  // Taking the fragments by rank and testing each against the kept ones is the same as
  // deciding each fragment, in any order, once every higher-ranked fragment near it is
  // decided: it is dropped exactly when one of those was kept and covers it. Deciding them
  // in memory order, with a depth-first detour to the undecided higher-ranked neighbours,
  // keeps the working set small on large images, where rank order jumps all over the
  // fragment records.
  enum : char { kUndecided, kKept, kDropped };
  std::vector<char> state(n, kUndecided);
  auto covers = [&](std::size_t j, std::size_t i) {
    const Fragment& fi = frags[i];
    if (fi.points.rows() == 0) first_vertex(fi.points);  // throws, as the end tests would
    const auto& [first, last] = ends[i];
    // Both end tests need the end within `tol` of a point of fj, hence of its box.
    if (beyond_reach(first, boxes[j], tol) || beyond_reach(last, boxes[j], tol)) return false;
    const Fragment& fj = frags[j];
    return geometry::coverage(fi.points, fj.points, tol) >= params.dedup_cover &&
           nearest_on_line(first, fj.points).distance <= tol &&
           nearest_on_line(last, fj.points).distance <= tol;
  };
  struct Frame {
    std::size_t i;
    std::size_t begin, end, pos;  // higher-ranked neighbours in `arena`, by rank
  };
  std::vector<Frame> stack;
  std::vector<std::uint32_t> arena;
  std::vector<std::uint32_t> near;
  auto push = [&](std::size_t i) {
    grid.query(boxes[i], cats[i], tol, near);
    const std::size_t begin = arena.size();
    for (std::uint32_t j : near) {
      if (rank[j] < rank[i]) arena.push_back(j);
    }
    std::sort(arena.begin() + static_cast<std::ptrdiff_t>(begin), arena.end(),
              [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
    stack.push_back({i, begin, arena.size(), begin});
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (state[root] != kUndecided) continue;
    push(root);
    while (!stack.empty()) {
      const std::size_t top = stack.size() - 1;
      bool detour = false;
      while (stack[top].pos < stack[top].end) {
        const std::uint32_t j = arena[stack[top].pos];
        if (state[j] == kUndecided) {
          push(j);
          detour = true;
          break;
        }
        if (state[j] == kKept && covers(j, stack[top].i)) {
          state[stack[top].i] = kDropped;
          break;
        }
        ++stack[top].pos;
      }
      if (detour) continue;
      if (state[stack[top].i] == kUndecided) state[stack[top].i] = kKept;
      arena.resize(stack[top].begin);
      stack.pop_back();
    }
  }
  std::size_t n_kept = 0;
  for (char st : state) n_kept += st == kKept;
  std::vector<std::size_t> kept;
  kept.reserve(n_kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (state[i] == kKept) kept.push_back(i);
  }
  return kept;
}

namespace {

// Judges the fragments as `distinct_positions` describes and returns which are left. Each
// copy is dropped for good only when `accept(alive)` agrees with the fragments then left.
template <class Accept>
std::vector<char> drop_tiling_copies(const std::vector<Fragment>& frags, const StitchParams& params,
                                     Accept&& accept) {
  const std::size_t n = frags.size();
  std::vector<char> alive(n, 1);
  const double tol = params.dedup_chamfer;
  if (n < 2 || !(tol >= 0.0)) return alive;
  std::vector<double> lengths(n);
  std::vector<double> rounded(n);
  std::vector<std::int64_t> cats(n);
  for (std::size_t i = 0; i < n; ++i) {
    lengths[i] = geometry::arc_length(frags[i].points);
    rounded[i] = core::round_half_even(frags[i].score, 3);
    cats[i] = frags[i].category_id;
  }
  // The reverse of the duplicate suppression's rank order.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less_nan_last(rounded[a], rounded[b])) return true;
    if (less_nan_last(rounded[b], rounded[a])) return false;
    return less_nan_last(lengths[a], lengths[b]);
  });
  const std::vector<Box> boxes = boxes_of(frags);
  const BoxGrid grid(boxes, cats, std::vector<char>(n, 1), grid_cell(boxes, tol));
  std::vector<std::uint32_t> near;
  std::vector<const Points*> others;
  for (std::size_t i : order) {
    const Fragment& fi = frags[i];
    const Points& p = fi.points;
    if (fi.chip_idx < 0 || !std::isfinite(lengths[i]) || p.rows() < 2) continue;
    grid.query(boxes[i], cats[i], tol, near);
    others.clear();
    for (std::uint32_t j : near) {
      if (alive[j] && frags[j].chip_idx >= 0 && frags[j].chip_idx != fi.chip_idx) {
        others.push_back(&frags[j].points);
      }
    }
    if (others.empty()) continue;
    // A real end of a copy is where the line ends, and so where the other chips' copies end
    // too; a distinct line beside a longer one ends where that one runs on.
    auto meets_an_end = [&](const Vec2& q) {
      for (const Points* o : others) {
        if ((first_vertex(*o) - q).norm() <= tol || (last_vertex(*o) - q).norm() <= tol) {
          return true;
        }
      }
      return false;
    };
    const Vec2 first = first_vertex(p), last = last_vertex(p);
    if ((!fi.cut_ends[0] && !meets_an_end(first)) || (!fi.cut_ends[1] && !meets_an_end(last))) {
      continue;
    }
    // Cheap tests first: both ends and the middle must lie along the others.
    auto along = [&](const Vec2& q) {
      return geometry::coverage(Points(q.transpose()), others, tol) >= 1.0;
    };
    if (!along(first) || !along(last) ||
        !along(geometry::point_at_arclength(p, 0.5 * lengths[i]))) {
      continue;
    }
    if (geometry::coverage(p, others, tol) < 1.0 - 1e-9) continue;
    alive[i] = 0;
    if (!accept(alive)) alive[i] = 1;
  }
  return alive;
}

std::vector<std::size_t> positions_of(const std::vector<char>& alive) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < alive.size(); ++i) {
    if (alive[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> distinct_positions(const std::vector<Fragment>& frags,
                                            const StitchParams& params) {
  return positions_of(
      drop_tiling_copies(frags, params, [](const std::vector<char>&) { return true; }));
}

// ---------------------------------------------------------------------------
// Join candidates.

std::optional<Continuation> continuation(const Points& a_fwd, const Points& b_fwd,
                                         const StitchParams& params) {
  const Vec2 p = last_vertex(a_fwd);
  const Nearest near = nearest_on_line(p, b_fwd);
  double dist = 0.0;
  double s = near.position;
  if (near.projects_inside) {
    if (near.distance > params.dedup_chamfer) return std::nullopt;
    dist = near.distance;
  } else {
    const double gap = (p - first_vertex(b_fwd)).norm();
    if (gap > params.join_dist || near.distance > params.join_dist) return std::nullopt;
    dist = gap;
    s = 0.0;
  }
  const Vec2 da = travel_direction_at_end(a_fwd, params.tangent_len);
  const Vec2 db = travel_direction_at(b_fwd, s, params.tangent_len);
  const double cos = da.dot(db);
  const double angle = std::acos(std::clamp(cos, -1.0, 1.0)) * (180.0 / std::numbers::pi);
  if (angle > params.join_angle_deg) return std::nullopt;
  return Continuation{dist, angle};
}

std::vector<JoinCandidate> join_candidates(const std::vector<Fragment>& frags,
                                           const StitchParams& params) {
  const std::size_t n = frags.size();
  std::vector<JoinCandidate> out;
  if (n == 0) return out;
  const std::vector<Box> boxes = boxes_of(frags);
  const double margin = params.join_dist;
  // A continuation needs the cut end within dedup_chamfer or join_dist of the other line.
  const double reach = (std::isnan(params.dedup_chamfer) || std::isnan(params.join_dist))
                           ? std::numeric_limits<double>::infinity()
                           : std::max(params.dedup_chamfer, params.join_dist);

  std::vector<char> has_cut(n);
  for (std::size_t k = 0; k < n; ++k) has_cut[k] = frags[k].cut_ends[0] || frags[k].cut_ends[1];
  std::vector<std::int64_t> cats(n);
  for (std::size_t k = 0; k < n; ++k) cats[k] = frags[k].category_id;
  const BoxGrid grid(boxes, cats, has_cut, grid_cell(boxes, margin));
  auto end_point = [&](std::size_t k, int e) {
    return e == 0 ? first_vertex(frags[k].points) : last_vertex(frags[k].points);
  };

  std::vector<std::uint32_t> near;
  std::vector<std::size_t> partners;
  // Generation order is that of walking every later cut end for every cut end:
  // (i, end_i, j, end_j) ascending.
  for (std::size_t i = 0; i < n; ++i) {
    const Fragment& fi = frags[i];
    if (!fi.cut_ends[0] && !fi.cut_ends[1]) continue;
    grid.query(boxes[i], fi.category_id, margin, near);
    partners.clear();
    for (std::uint32_t j : near) {
      if (j > i) partners.push_back(j);
    }
    std::sort(partners.begin(), partners.end());
    for (int end_i = 0; end_i < 2; ++end_i) {
      if (!fi.cut_ends[end_i]) continue;
      const Vec2 pi = end_point(i, end_i);
      for (std::size_t j : partners) {
        const Fragment& fj = frags[j];
        for (int end_j = 0; end_j < 2; ++end_j) {
          if (!fj.cut_ends[end_j]) continue;
          if (beyond_reach(pi, boxes[j], reach) || beyond_reach(end_point(j, end_j), boxes[i], reach)) {
            continue;
          }
          const Points i_fwd = end_i == 0 ? reversed(fi.points) : fi.points;
          const Points j_fwd = end_j == 0 ? fj.points : reversed(fj.points);
          const auto r1 = continuation(i_fwd, j_fwd, params);
          if (!r1) continue;
          const auto r2 = continuation(reversed(j_fwd), reversed(i_fwd), params);
          if (!r2) continue;
          const double cost = (r1->dist + r2->dist) + 0.5 * (r1->angle + r2->angle);
          out.push_back({cost, i, end_i, j, end_j});
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const JoinCandidate& a, const JoinCandidate& b) {
    return less_nan_last(a.cost, b.cost);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Chains.

namespace {

// The partner map as a flat table: entry 2 * idx + end holds the partner's code in the
// same form, or -1. Large images have tens of thousands of joins, and the walk looks
// every end up at least once.
using FlatPartners = std::vector<std::int64_t>;

std::int64_t code_of(std::size_t idx, int end) { return static_cast<std::int64_t>(2 * idx) + end; }

FlatPartners match_flat(const std::vector<JoinCandidate>& candidates, std::size_t n_frags) {
  FlatPartners partner(2 * n_frags, -1);
  for (const JoinCandidate& c : candidates) {
    const std::int64_t a = code_of(c.i, c.end_i);
    const std::int64_t b = code_of(c.j, c.end_j);
    if (partner[a] >= 0 || partner[b] >= 0) continue;
    partner[a] = b;
    partner[b] = a;
  }
  return partner;
}

std::vector<Chain> walk_flat(std::size_t n_frags, const FlatPartners& partner) {
  std::vector<char> visited(n_frags, 0);
  std::vector<char> seen(n_frags, 0);
  std::vector<std::size_t> seen_list;
  std::vector<Chain> chains;
  for (std::size_t start = 0; start < n_frags; ++start) {
    if (visited[start]) continue;
    std::size_t head = start;
    int head_end = 0;
    seen[start] = 1;
    seen_list.assign(1, start);
    for (;;) {
      const std::int64_t prev = partner[code_of(head, head_end)];
      if (prev < 0) break;
      const auto pi = static_cast<std::size_t>(prev / 2);
      if (seen[pi]) break;  // the joins form a cycle
      seen[pi] = 1;
      seen_list.push_back(pi);
      head = pi;
      head_end = 1 - static_cast<int>(prev % 2);
    }
    for (std::size_t k : seen_list) seen[k] = 0;

    Chain chain;
    std::size_t cur = head;
    int enter_end = head_end;
    for (;;) {
      if (visited[cur]) break;
      visited[cur] = 1;
      chain.push_back({cur, enter_end == 1});
      const std::int64_t nxt = partner[code_of(cur, 1 - enter_end)];
      if (nxt < 0) break;
      cur = static_cast<std::size_t>(nxt / 2);
      enter_end = static_cast<int>(nxt % 2);
    }
    chains.push_back(std::move(chain));
  }
  return chains;
}

}  // namespace

PartnerMap match_endpoints(const std::vector<JoinCandidate>& candidates) {
  PartnerMap partner;
  for (const JoinCandidate& c : candidates) {
    const FragmentEnd a{c.i, c.end_i};
    const FragmentEnd b{c.j, c.end_j};
    if (partner.contains(a) || partner.contains(b)) continue;
    partner.emplace(a, b);
    partner.emplace(b, a);
  }
  return partner;
}

std::vector<Chain> walk_chains(std::size_t n_frags, const PartnerMap& partner) {
  FlatPartners flat(2 * n_frags, -1);
  for (const auto& [key, value] : partner) {
    if (key.idx >= n_frags || value.idx >= n_frags || key.end < 0 || key.end > 1 ||
        value.end < 0 || value.end > 1) {
      throw core::ValueError("walk_chains: the partner map names an end outside the " +
                             std::to_string(n_frags) + " fragments");
    }
    flat[code_of(key.idx, key.end)] = code_of(value.idx, value.end);
  }
  return walk_flat(n_frags, flat);
}

MergeResult merge_chain(const std::vector<Fragment>& frags, const Chain& chain) {
  if (chain.empty()) throw core::ValueError("merge_chain: a chain needs at least one piece");
  std::optional<Points> merged;
  double total_len = 0.0;
  double score_acc = 0.0;
  for (const ChainPiece& piece : chain) {
    if (piece.idx >= frags.size()) {
      throw core::IndexError("merge_chain: fragment " + std::to_string(piece.idx) + " of " +
                             std::to_string(frags.size()));
    }
    const Fragment& f = frags[piece.idx];
    const Points pts = piece.reversed ? reversed(f.points) : f.points;
    const double length = std::max(geometry::arc_length(pts), 1e-06);
    total_len += length;
    score_acc += f.score * length;
    if (!merged) {
      merged = pts;
      continue;
    }
    // Trim where the joined end really projects. 64 samples of the whole line built so far
    // lie L/63 apart: on a long chain a trim at the nearest sample would land tens of pixels
    // off and the line would run on to the chip border and double back over the overlap band.
    const double s = project_on_polyline(first_vertex(pts), *merged);
    if (s < geometry::arc_length(*merged) - 1e-06) merged = cut_at(*merged, s);
    Points joined(merged->rows() + pts.rows(), 2);
    joined << *merged, pts;
    merged = geometry::dedupe(joined);
  }
  return {std::move(*merged), score_acc / std::max(total_len, 1e-06)};
}

// ---------------------------------------------------------------------------
// Results.

Detection result(const Points& points, std::int64_t cid, double score,
                 std::array<bool, 2> cut_ends, const StitchParams& params,
                 const LabelSpace* labelspace, bool straighten_2pt) {
  Points pts = params.dp_eps > 0 ? geometry::simplify(points, params.dp_eps)
                                 : geometry::dedupe(points);
  // The flags belong to the first and last vertex: they follow the vertices whenever an
  // end moves, so that item 0 always describes the emitted first vertex.
  if (labelspace != nullptr && straighten_2pt && labelspace->spec(cid).n_points == 2 &&
      pts.rows() >= 3) {
    const Vec2 a0 = first_vertex(pts);
    const Vec2 a1 = last_vertex(pts);
    pts = geometry::straighten(pts);
    const Vec2 e0 = first_vertex(pts);
    const Vec2 e1 = last_vertex(pts);
    if ((e0 - a1).norm() + (e1 - a0).norm() < (e0 - a0).norm() + (e1 - a1).norm()) {
      std::swap(cut_ends[0], cut_ends[1]);
    }
  }
  if (geometry::needs_reversal(pts)) std::swap(cut_ends[0], cut_ends[1]);
  pts = geometry::canonicalize(pts);
  return Detection{cid, score, std::move(pts), cut_ends};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Driver.

std::vector<Fragment> dedup_fragments(const std::vector<Fragment>& frags,
                                      const StitchParams& params) {
  std::vector<Fragment> out;
  for (std::size_t i : detail::dedup_positions(frags, params)) out.push_back(frags[i]);
  return out;
}

namespace {

std::vector<Fragment> pick(const std::vector<Fragment>& frags, const std::vector<std::size_t>& at) {
  std::vector<Fragment> out;
  out.reserve(at.size());
  for (std::size_t i : at) out.push_back(frags[i]);
  return out;
}

struct StitchedChain {
  detail::Chain chain;  // positions in the deduplicated fragments
  detail::MergeResult merged;
  std::size_t lowest = 0;  // lowest position in `chain`
};

std::vector<StitchedChain> stitch_chains(const std::vector<Fragment>& frags,
                                         const StitchParams& params) {
  const detail::FlatPartners partner =
      detail::match_flat(detail::join_candidates(frags, params), frags.size());
  std::vector<StitchedChain> out;
  for (detail::Chain& chain : detail::walk_flat(frags.size(), partner)) {
    std::size_t lowest = chain.front().idx;
    for (const detail::ChainPiece& piece : chain) lowest = std::min(lowest, piece.idx);
    out.push_back({chain, detail::merge_chain(frags, chain), lowest});
  }
  return out;
}

// Joins, chains and merges `frags[at[0]], frags[at[1]], ...`; chain pieces name positions in
// `frags`.
std::vector<StitchedChain> stitch_subset(const std::vector<Fragment>& frags,
                                         const std::vector<std::size_t>& at,
                                         const StitchParams& params) {
  std::vector<StitchedChain> out = stitch_chains(pick(frags, at), params);
  for (StitchedChain& c : out) {
    c.lowest = at[c.chain.front().idx];
    for (detail::ChainPiece& piece : c.chain) {
      piece.idx = at[piece.idx];
      c.lowest = std::min(c.lowest, piece.idx);
    }
  }
  return out;
}

// The box `b` grown by `margin` on every side; nothing when a value is not finite.
std::optional<Box> grown_box(const Box& b, double margin) {
  const Box g = {b[0] - margin, b[1] - margin, b[2] + margin, b[3] + margin};
  for (double v : g) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return g;
}

// At least the length of `line` inside the box `b` grown by `margin`: the segments whose own
// boxes meet it, in whole; infinite when a value is not finite.
double length_near_box(const Points& line, const Box& b, double margin) {
  const std::optional<Box> grown = grown_box(b, margin);
  if (!grown) return std::numeric_limits<double>::infinity();
  const Box& g = *grown;
  double total = 0.0;
  for (Eigen::Index i = 0; i + 1 < line.rows(); ++i) {
    const double x0 = line(i, 0), y0 = line(i, 1), x1 = line(i + 1, 0), y1 = line(i + 1, 1);
    if (std::max(x0, x1) < g[0] || std::min(x0, x1) > g[2] || std::max(y0, y1) < g[1] ||
        std::min(y0, y1) > g[3]) {
      continue;
    }
    total += std::hypot(x1 - x0, y1 - y0);
  }
  return total;
}

// Length of `line` inside the box `b` grown by `margin`; infinite when a value is not finite.
double length_within(const Points& line, const Box& b, double margin) {
  const std::optional<Box> grown = grown_box(b, margin);
  if (!grown) return std::numeric_limits<double>::infinity();
  const Box& g = *grown;
  double total = 0.0;
  for (const Points& piece : geometry::clip_to_box(line, g[0], g[1], g[2], g[3])) {
    total += geometry::arc_length(piece);
  }
  return total;
}

// True when an outer end of `c` that the chip cut made lies within `tol` of `line`, whose
// box is `box`.
bool loose_end_on(const std::vector<Fragment>& frags, const StitchedChain& c, const Points& line,
                  const Box& box, double tol) {
  const detail::ChainPiece& first = c.chain.front();
  const detail::ChainPiece& last = c.chain.back();
  const Points& pts = c.merged.points;
  auto on = [&](Eigen::Index row) {
    const Vec2 p = pts.row(row).transpose();
    return !beyond_reach(p, box, tol) && geometry::coverage(Points(pts.row(row)), line, tol) >= 1.0;
  };
  return (frags[first.idx].cut_ends[first.reversed ? 1 : 0] && on(0)) ||
         (frags[last.idx].cut_ends[last.reversed ? 0 : 1] && on(pts.rows() - 1));
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

// True when the lines `after`, stitched again from some of the fragments of the lines
// `before`, leave no line of `before` in more pieces: there are no more of them, and every line
// of `before` is held by a single one of them, which holds all of its fragments still there and
// along which its dropped fragments lie wholly, within `reach`.
bool breaks_nothing(const std::vector<Fragment>& frags,
                    const std::vector<const StitchedChain*>& before,
                    const std::vector<StitchedChain>& after, double reach) {
  if (after.size() > before.size()) return false;
  std::map<std::size_t, std::size_t> line_of;  // fragment position -> line of `after`
  for (std::size_t k = 0; k < after.size(); ++k) {
    for (const detail::ChainPiece& piece : after[k].chain) line_of[piece.idx] = k;
  }
  auto holds = [&](std::size_t k, const std::vector<std::size_t>& dropped) {
    const Points& line = after[k].merged.points;
    const Box box = geometry::bbox(line);
    for (std::size_t d : dropped) {
      const Points& p = frags[d].points;
      if (!detail::boxes_overlap(geometry::bbox(p), box, reach) ||
          geometry::coverage(p, line, reach) < 1.0 - 1e-9) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::size_t> dropped;
  for (const StitchedChain* b : before) {
    std::optional<std::size_t> holder;
    dropped.clear();
    for (const detail::ChainPiece& piece : b->chain) {
      const auto it = line_of.find(piece.idx);
      if (it == line_of.end()) {
        dropped.push_back(piece.idx);
      } else if (holder && *holder != it->second) {
        return false;
      } else {
        holder = it->second;
      }
    }
    bool held = holder && holds(*holder, dropped);
    // A line made of copies only may lie along any of the new lines.
    for (std::size_t k = 0; !holder && !held && k < after.size(); ++k) held = holds(k, dropped);
    if (!held) return false;
  }
  return true;
}

// When chips overlap by half or more, chips k and k + 2 meet or overlap: their fragments join
// end to end at no cost, before either can join the fragment of chip k + 1 that overlaps both,
// and that fragment comes back as a second, partial copy of the line (pieces from the chips
// at a corner of the grid do the same at any overlap). Wherever two merged lines of one class
// lie along each other (at least `dedup_cover` of one within `dedup_chamfer` of the other, or
// an unjoined cut end of one on the other), the fragments of the lines involved are stitched
// again without the copies that tiling made (`distinct_positions`). The new lines replace the
// old ones only when no old line comes back in more pieces; every other line stays as it was.
void restitch_overlapping(const std::vector<Fragment>& frags, const StitchParams& params,
                          std::vector<StitchedChain>& chains) {
  const std::size_t n = chains.size();
  if (n < 2) return;
  const double tol = params.dedup_chamfer;
  std::vector<Box> boxes;
  std::vector<std::int64_t> cats;
  boxes.reserve(n);
  cats.reserve(n);
  std::vector<double> lengths;
  lengths.reserve(n);
  for (const StitchedChain& c : chains) {
    lengths.push_back(geometry::arc_length(c.merged.points));
    boxes.push_back(geometry::bbox(c.merged.points));
    cats.push_back(frags[c.chain.front().idx].category_id);
  }
  const BoxGrid grid(boxes, cats, std::vector<char>(n, 1), grid_cell(boxes, tol));
  std::vector<std::size_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  std::vector<char> involved(n, 0);
  std::vector<std::uint32_t> near;
  for (std::size_t a = 0; a < n; ++a) {
    grid.query(boxes[a], cats[a], tol, near);
    for (std::uint32_t b : near) {
      if (b <= a) continue;
      const Points& pa = chains[a].merged.points;
      const Points& pb = chains[b].merged.points;
      // A share of one line within `tol` of the other lies within `tol` of the other's box;
      // measuring that first spares the exact measure for lines that merely cross.
      auto along = [&](const Points& x, std::size_t ix, const Points& y, std::size_t iy) {
        const double need = params.dedup_cover * lengths[ix];
        const double slack = 1e-9 * (1.0 + need);
        return length_near_box(x, boxes[iy], tol) >= need - slack &&
               length_within(x, boxes[iy], tol) >= need - slack &&
               geometry::coverage(x, y, tol) >= params.dedup_cover;
      };
      if (loose_end_on(frags, chains[a], pb, boxes[b], tol) ||
          loose_end_on(frags, chains[b], pa, boxes[a], tol) ||
          along(pa, a, pb, b) || along(pb, b, pa, a)) {
        involved[a] = involved[b] = 1;
        parent[find_root(parent, a)] = find_root(parent, b);
      }
    }
  }
  if (std::find(involved.begin(), involved.end(), 1) == involved.end()) return;

  std::vector<StitchedChain> out;
  std::vector<std::vector<std::size_t>> groups(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!involved[k]) {
      out.push_back(std::move(chains[k]));
      continue;
    }
    groups[find_root(parent, k)].push_back(k);
  }
  for (const std::vector<std::size_t>& members : groups) {
    if (members.empty()) continue;
    std::vector<std::size_t> at;
    for (std::size_t k : members) {
      for (const detail::ChainPiece& piece : chains[k].chain) at.push_back(piece.idx);
    }
    std::sort(at.begin(), at.end());
    const std::vector<Fragment> group = pick(frags, at);
    std::vector<const StitchedChain*> before;
    for (std::size_t k : members) before.push_back(&chains[k]);
    // The group's lines stitched again from the fragments left by `alive`, or nothing when
    // that would leave one of its lines in more pieces. A dropped copy lies within `tol` of
    // the copies left, and merging trims each of those where the next one begins, within
    // `tol` of it: the new line holding them passes within twice that of the dropped copy.
    auto again_from =
        [&](const std::vector<char>& alive) -> std::optional<std::vector<StitchedChain>> {
      std::vector<std::size_t> kept;
      for (std::size_t r : detail::positions_of(alive)) kept.push_back(at[r]);
      std::vector<StitchedChain> lines = stitch_subset(frags, kept, params);
      if (!breaks_nothing(frags, before, lines, 2.0 * tol)) return std::nullopt;
      return lines;
    };
    const std::vector<char> alive =
        detail::drop_tiling_copies(group, params, [](const std::vector<char>&) { return true; });
    // Nothing dropped: stitching the same fragments again would give the same lines.
    const bool drops = std::find(alive.begin(), alive.end(), 0) != alive.end();
    std::optional<std::vector<StitchedChain>> again;
    if (drops) again = again_from(alive);
    if (drops && !again) {
      // Some copy held a join that the copies left cannot make: drop the copies one at a time,
      // each only when no line breaks without it.
      detail::drop_tiling_copies(group, params, [&](const std::vector<char>& a) {
        std::optional<std::vector<StitchedChain>> lines = again_from(a);
        if (!lines) return false;
        again = std::move(lines);
        return true;
      });
    }
    if (!again) {
      for (std::size_t k : members) out.push_back(std::move(chains[k]));
      continue;
    }
    for (StitchedChain& c : *again) out.push_back(std::move(c));
  }
  // Results stand where the first of their fragments stood.
  std::sort(out.begin(), out.end(), [](const StitchedChain& x, const StitchedChain& y) {
    return x.lowest < y.lowest;
  });
  chains = std::move(out);
}

}  // namespace

std::vector<Detection> stitch(const std::vector<Fragment>& fragments, const StitchParams& params,
                              const LabelSpace* labelspace, bool straighten_2pt) {
  std::vector<Fragment> frags;
  frags.reserve(fragments.size());
  for (const Fragment& f : fragments) {
    if (f.points.rows() >= 2) frags.push_back(f);
  }
  std::vector<Detection> results;
  if (frags.empty()) return results;
  if (!params.enabled) {
    results.reserve(frags.size());
    for (const Fragment& f : frags) {
      results.push_back(detail::result(f.points, f.category_id, f.score, f.cut_ends, params,
                                       labelspace, straighten_2pt));
    }
    return results;
  }
  {
    std::vector<Fragment> kept;
    for (std::size_t i : detail::dedup_positions(frags, params)) kept.push_back(std::move(frags[i]));
    frags = std::move(kept);
  }
  std::vector<StitchedChain> chains = stitch_chains(frags, params);
  restitch_overlapping(frags, params, chains);
  for (const StitchedChain& c : chains) {
    const detail::ChainPiece& first = c.chain.front();
    const detail::ChainPiece& last = c.chain.back();
    const bool c0 = frags[first.idx].cut_ends[first.reversed ? 1 : 0];
    const bool c1 = frags[last.idx].cut_ends[last.reversed ? 0 : 1];
    results.push_back(detail::result(c.merged.points, frags[first.idx].category_id, c.merged.score,
                                     {c0, c1}, params, labelspace, straighten_2pt));
  }
  return results;
}

}  // namespace quoril_tavrin::infer
