/*
 * Computes on 2-D polylines stored as rows of (x, y): JSON conversion, arc-length sampling,
 * reshaping, distances, affine maps, box clipping, coverage and reading lines out of GEOS
 * geometries. The functions share no state and hand results back by value. The chamfer and Frechet
 * distances compare samples from resample_dense, which places them with cumulative_length, so
 * vertex density does not weigh on the result; coverage instead works on the real segments through
 * disc_range and linear_range. Bad arguments throw core errors, while tests written as !(x > 0.0)
 * are negated so that a NaN takes the same branch as a rejected value.
 */
#include "quoril_tavrin/geometry.hpp"

#define GEOS_USE_ONLY_R_API
#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::geometry {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void throw_empty(const char* what) {
  throw core::ValueError(std::string(what) + ": the polyline has no vertices");
}

// The distance functions call this before resampling, because resample_dense accepts n = 0 and the
// later division by the sample count and the access to row[0] need at least one sample.
void check_samples(int n_samples) {
  if (n_samples < 1) {
    throw core::ValueError("n_samples must be at least 1, got " + std::to_string(n_samples));
  }
}

// Walks a nested JSON array the way NumPy builds an array from it: every level
// must be rectangular, the leaves are numbers (or booleans), read row-major.
void flatten_json(const core::Json& v, std::size_t depth, std::vector<std::size_t>& shape,
                  std::vector<bool>& leaf_level, std::vector<double>& out) {
  if (v.is_array()) {
    // The first visit to a depth records its size and kind, and later visits must agree. For [[1,
    // 2], [3]] the first inner array sets shape to {2, 2}, and the second, of size 1, throws.
    if (depth < shape.size()) {
      if (leaf_level[depth] || shape[depth] != v.size()) {
        throw core::ValueError("points have an inhomogeneous shape");
      }
    } else {
      shape.push_back(v.size());
      leaf_level.push_back(false);
    }
    for (const auto& item : v) flatten_json(item, depth + 1, shape, leaf_level, out);
    return;
  }
  if (depth < shape.size()) {
    if (!leaf_level[depth]) throw core::ValueError("points have an inhomogeneous shape");
  } else {
    // The 0 only keeps shape and leaf_level the same length; it is not compared with an array
    // size, since leaf_level is tested first.
    shape.push_back(0);
    leaf_level.push_back(true);
  }
  if (v.is_boolean()) {
    out.push_back(v.get<bool>() ? 1.0 : 0.0);
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    // is_number_integer also holds for unsigned values, which is why the branch excludes them.
    // Reading the two kinds through their own 64-bit type keeps values above the signed maximum
    // from wrapping before they become doubles.
    out.push_back(static_cast<double>(v.get<std::int64_t>()));
  } else if (v.is_number_unsigned()) {
    out.push_back(static_cast<double>(v.get<std::uint64_t>()));
  } else if (v.is_number_float()) {
    out.push_back(v.get<double>());
  } else {
    throw core::TypeError(std::string("points must hold numbers, got ") + v.type_name());
  }
}

double seg_len(const Points& p, Eigen::Index i) {
  return std::hypot(p(i + 1, 0) - p(i, 0), p(i + 1, 1) - p(i, 1));
}

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
double point_segment_sq(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  const double wx = px - ax, wy = py - ay;
  const double vv = vx * vx + vy * vy;
  double t = 0.0;
  // t is the foot of the perpendicular as a fraction of the segment, clamped so that points past
  // an end measure to that end. A zero-length segment keeps t = 0, which gives the distance to
  // (ax, ay) without dividing by zero.
  if (vv > 0.0) t = std::clamp((wx * vx + wy * vy) / vv, 0.0, 1.0);
  const double dx = wx - t * vx, dy = wy - t * vy;
  return dx * dx + dy * dy;
}

// The Points return type evaluates the lazy reverse expression into storage of its own, so an
// assignment such as out = reversed(out) does not overwrite rows it still has to read.
Points reversed(const Points& p) { return p.colwise().reverse(); }

// Narrows [t0, t1] to the t where alpha + beta * t lies in [lo, hi]; false
// when nothing is left.
bool linear_range(double alpha, double beta, double lo, double hi, double& t0, double& t1) {
  // With beta = 0 the value is constant, so the range either stays whole or is rejected, and the
  // division below is avoided. t0 and t1 are read as well as written: the caller must set them
  // first, and successive calls intersect their limits.
  if (beta == 0.0) return alpha >= lo && alpha <= hi;
  double a = (lo - alpha) / beta, b = (hi - alpha) / beta;
  // A negative beta reaches hi before lo, so the bounds swap. For alpha = -4, beta = 10 and limits
  // 0 to 2, the range becomes 0.4 to 0.6.
  if (a > b) std::swap(a, b);
  t0 = std::max(t0, a);
  t1 = std::min(t1, b);
  return t0 <= t1;
}

// The t in [0, 1] for which p0 + t * u lies within r of the point c.
bool disc_range(double p0x, double p0y, double ux, double uy, double cx, double cy, double r,
                double& t0, double& t1) {
  // Solves A t^2 + 2 B t + C = 0, where the line crosses the circle. With p0 = (0, 0), u = (10,
  // 0), c = (4, 0) and r = 1: A = 100, B = -40, C = 15, the root is 10, and t runs from 0.3 to
  // 0.5.
  const double A = ux * ux + uy * uy;
  const double wx = p0x - cx, wy = p0y - cy;
  const double B = ux * wx + uy * wy;
  const double C = wx * wx + wy * wy - r * r;
  const double disc = B * B - A * C;
  // A negative discriminant means the line misses the disc; the negated form rejects a NaN too. A
  // must be positive because it is the divisor below.
  if (!(disc >= 0.0) || A <= 0.0) return false;
  const double root = std::sqrt(disc);
  t0 = std::max(0.0, (-B - root) / A);
  t1 = std::min(1.0, (-B + root) / A);
  return t0 <= t1;
}

// std::min alone would depend on argument order: min(1, NaN) gives 1 but min(NaN, 1) gives NaN.
double nan_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NaN;
  return std::min(a, b);
}

bool all_finite(const Points& p) { return p.allFinite(); }

// Squared discrete Frechet distance of two sample sequences, b read backwards
// when `reverse_b`. One rolling row of the coupling table; squares keep the
// order of distances, so one root at the end suffices.
double frechet_sq(const Points& a, const Points& b, bool reverse_b, std::vector<double>& row) {
  // Both sequences need at least one row, since row[0] is filled unconditionally. The caller owns
  // row, so its buffer is reused between the forward and the backward pass.
  const Eigen::Index n = a.rows(), m = b.rows();
  std::vector<double> bx(static_cast<std::size_t>(m)), by(static_cast<std::size_t>(m));
  for (Eigen::Index j = 0; j < m; ++j) {
    const Eigen::Index jj = reverse_b ? m - 1 - j : j;
    bx[static_cast<std::size_t>(j)] = b(jj, 0);
    by[static_cast<std::size_t>(j)] = b(jj, 1);
  }
  row.resize(static_cast<std::size_t>(m));
  auto d2 = [&](Eigen::Index i, std::size_t j) {
    const double dx = a(i, 0) - bx[j], dy = a(i, 1) - by[j];
    return dx * dx + dy * dy;
  };
  // In the first row a cell can be reached only from its left, so each entry is the largest
  // squared distance met so far.
  row[0] = d2(0, 0);
  for (std::size_t j = 1; j < row.size(); ++j) row[j] = std::max(row[j - 1], d2(0, j));
  for (Eigen::Index i = 1; i < n; ++i) {
    double diag = row[0];  // cell (i - 1, j - 1) for the next j
    row[0] = std::max(row[0], d2(i, 0));
    for (std::size_t j = 1; j < row.size(); ++j) {
      const double up = row[j];
      // Before the write, row[j] still holds the cell above, row[j - 1] already holds the left
      // cell of this row, and diag holds the one above left. The cheapest of the three is the best
      // way in, and the cell's own distance can only raise it.
      const double reach = std::min(std::min(up, row[j - 1]), diag);
      row[j] = std::max(reach, d2(i, j));
      diag = up;
    }
  }
  return row.back();
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversion and clean-up

Points as_points(const core::Json& value) {
  if (!value.is_array()) {
    throw core::TypeError(std::string("points must be a sequence of numbers, got ") +
                          value.type_name());
  }
  std::vector<std::size_t> shape;
  std::vector<bool> leaf_level;
  std::vector<double> flat;
  flatten_json(value, 0, shape, leaf_level, flat);
  // The nesting is gone by now and only the total count matters, so [[1, 2], [3, 4]] and [1, 2, 3,
  // 4] both give the rows (1, 2) and (3, 4).
  if (flat.size() % 2 != 0) {
    throw core::ValueError("points need an even number of coordinates, got " +
                           std::to_string(flat.size()));
  }
  const auto n = static_cast<Eigen::Index>(flat.size() / 2);
  Points out(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    out(i, 0) = flat[static_cast<std::size_t>(2 * i)];
    out(i, 1) = flat[static_cast<std::size_t>(2 * i + 1)];
  }
  return out;
}

Points as_points(const Points& points) { return points; }

Points dedupe(const Points& points) {
  const Eigen::Index n = points.rows();
  Points out(n, 2);
  Eigen::Index m = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    // Compares with the last row kept, so a whole run of equal vertices shrinks to one, while a
    // later return to the same place stays. NaN equals nothing, so NaN rows are kept.
    if (m > 0 && points(i, 0) == out(m - 1, 0) && points(i, 1) == out(m - 1, 1)) continue;
    out.row(m++) = points.row(i);
  }
  // conservativeResize keeps the m rows already written; a plain resize may discard them.
  out.conservativeResize(m, 2);
  return out;
}

// ---------------------------------------------------------------------------
// Arc length

double arc_length(const Points& points) {
  // Summed in the same order as cumulative_length, so that the last entry of
  // that array and this value are the same double.
  double total = 0.0;
  for (Eigen::Index i = 0; i + 1 < points.rows(); ++i) total += seg_len(points, i);
  return total;
}

Eigen::VectorXd cumulative_length(const Points& points) {
  Eigen::VectorXd cum(points.rows());
  if (points.rows() == 0) return cum;
  cum(0) = 0.0;
  double total = 0.0;
  for (Eigen::Index i = 0; i + 1 < points.rows(); ++i) {
    total += seg_len(points, i);
    cum(i + 1) = total;
  }
  return cum;
}

Eigen::Vector2d point_at_arclength(const Points& points, double s) {
  const Eigen::Index n = points.rows();
  if (n == 0) throw_empty("point_at_arclength");
  // Tested ahead of the one-vertex case, which would otherwise answer a NaN position with the
  // vertex.
  if (std::isnan(s)) return {NaN, NaN};
  const Eigen::VectorXd cum = cumulative_length(points);
  const double L = cum(n - 1);
  // The ends return stored vertices rather than interpolated ones, so they are exact. Past these
  // two tests s lies strictly inside the line, and the search below has an answer at n - 1 at the
  // latest.
  if (n == 1 || s <= 0.0) return points.row(0).transpose();
  if (s >= L) return points.row(n - 1).transpose();
  // First vertex whose arc position exceeds s; zero-length segments are
  // skipped because their end shares the start's position.
  Eigen::Index lo = 1, hi = n - 1;
  // Bisection for the first cum entry above s. With cum = 0, 3, 3, 7 and s = 3 it ends at vertex
  // 3, so i = 2 and t = 0, which is vertex 2 exactly.
  while (lo < hi) {
    const Eigen::Index mid = lo + (hi - lo) / 2;
    if (cum(mid) > s) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const Eigen::Index j = lo, i = j - 1;
  const double span = cum(j) - cum(i);
  if (!(span > 0.0)) return points.row(j).transpose();
  const double t = std::clamp((s - cum(i)) / span, 0.0, 1.0);
  return {points(i, 0) + t * (points(j, 0) - points(i, 0)),
          points(i, 1) + t * (points(j, 1) - points(i, 1))};
}

Points resample_dense(const Points& points, int n) {
  if (n < 0) throw core::ValueError("n must be non-negative, got " + std::to_string(n));
  Points out(n, 2);
  if (n == 0) return out;
  const Eigen::Index N = points.rows();
  if (N == 0) throw_empty("resample_dense");
  out.row(0) = points.row(0);
  if (n == 1) return out;
  // Both ends are copied, not computed, so rounding in the arc length cannot move them; the loop
  // below fills only the rows between.
  out.row(n - 1) = points.row(N - 1);
  const Eigen::VectorXd cum = cumulative_length(points);
  const double L = cum(N - 1);
  // The sample positions only grow, so one forward walk over the segments
  // serves all of them.
  Eigen::Index j = std::min<Eigen::Index>(1, N - 1);
  for (int k = 1; k < n - 1; ++k) {
    // For a length of 10 and n = 5 the positions are 2.5, 5 and 7.5 for k = 1 to 3.
    const double s = L * static_cast<double>(k) / static_cast<double>(n - 1);
    // A single vertex leaves j at 0, so i would be -1; this branch must come before the segment
    // lookup.
    if (N == 1) {
      out.row(k) = points.row(0);
      continue;
    }
    while (j < N - 1 && cum(j) <= s) ++j;
    const Eigen::Index i = j - 1;
    const double span = cum(j) - cum(i);
    if (span > 0.0) {
      const double t = std::clamp((s - cum(i)) / span, 0.0, 1.0);
      out(k, 0) = points(i, 0) + t * (points(j, 0) - points(i, 0));
      out(k, 1) = points(i, 1) + t * (points(j, 1) - points(i, 1));
    } else {
      // On a line of zero length j runs to the last vertex and the span is 0, so a vertex is
      // copied instead of dividing by zero.
      out.row(k) = s <= cum(i) ? points.row(i) : points.row(j);
    }
  }
  return out;
}

Points resample_by_arclength(const Points& points, int n) { return resample_dense(points, n); }

// ---------------------------------------------------------------------------
// Order and shape

bool needs_reversal(const Points& points) {
  const Eigen::Index n = points.rows();
  if (n < 2) return false;
  const double fx = points(0, 0), fy = points(0, 1);
  const double lx = points(n - 1, 0), ly = points(n - 1, 1);
  // The comparison is strict, so a closed line with equal ends is left as given and a line that
  // was just reversed is not reversed again. Comparisons with NaN are false, which also means no
  // reversal.
  return lx < fx || (lx == fx && ly < fy);
}

Points canonicalize(const Points& points) {
  return needs_reversal(points) ? reversed(points) : points;
}

Points straighten(const Points& points) {
  const Eigen::Index n = points.rows();
  if (n <= 2) return points;
  double mx = 0.0, my = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    mx += points(i, 0);
    my += points(i, 1);
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  // Centred second moments: summing raw squares would lose the spread of
  // lines far from the origin (georeferenced pixels run to 1e5 and more).
  double sxx = 0.0, sxy = 0.0, syy = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double dx = points(i, 0) - mx, dy = points(i, 1) - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  // Major axis of the 2x2 covariance in closed form; all-equal vertices give
  // the x axis and collapse to one point below.
  const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
  const double ux = std::cos(theta), uy = std::sin(theta);
  double tmin = std::numeric_limits<double>::infinity(), tmax = -tmin;
  for (Eigen::Index i = 0; i < n; ++i) {
    // (ux, uy) has unit length, so t is the signed distance from the centroid along the axis. The
    // smallest and largest t become the two new ends, which need not coincide with input vertices.
    const double t = (points(i, 0) - mx) * ux + (points(i, 1) - my) * uy;
    tmin = std::min(tmin, t);
    tmax = std::max(tmax, t);
  }
  Points out(2, 2);
  out << mx + tmin * ux, my + tmin * uy, mx + tmax * ux, my + tmax * uy;
  // Keep the run of the input: pair the new ends with the old ones the
  // cheaper way round.
  auto dist = [&](Eigen::Index r, Eigen::Index v) {
    return std::hypot(out(r, 0) - points(v, 0), out(r, 1) - points(v, 1));
  };
  // The axis direction from atan2 ignores the vertex order, so the ends may come out swapped. On a
  // tie the order of growing t stays.
  if (dist(1, 0) + dist(0, n - 1) < dist(0, 0) + dist(1, n - 1)) out = reversed(out);
  return out;
}

Points simplify(const Points& points, double tol) {
  const Eigen::Index n = points.rows();
  if (!(tol > 0.0) || n < 3) return points;
  const double tol2 = tol * tol;
  std::vector<char> keep(static_cast<std::size_t>(n), 0);
  keep[0] = keep[static_cast<std::size_t>(n - 1)] = 1;
  // The split vertex of a span does not depend on tol, so a larger tol prunes
  // the same recursion tree further and never keeps more vertices.
  std::vector<std::pair<Eigen::Index, Eigen::Index>> stack{{0, n - 1}};
  // An explicit stack replaces recursion, so long lines do not deepen the call stack. The order in
  // which spans are handled does not matter: they only set keep flags, and the output is built by
  // index.
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b - a < 2) continue;
    double best = -1.0;
    Eigen::Index best_i = -1;
    for (Eigen::Index i = a + 1; i < b; ++i) {
      const double d = point_segment_sq(points(i, 0), points(i, 1), points(a, 0), points(a, 1),
                                        points(b, 0), points(b, 1));
      // The strict comparison picks the first of several equally far vertices, which makes the
      // split repeatable. A NaN distance is never taken, and if no distance is taken best stays at
      // -1 and the span is not split.
      if (d > best) {
        best = d;
        best_i = i;
      }
    }
    // For (0, 0), (4, 3), (10, 0) and tol = 2 the middle vertex has a squared distance of 9, above
    // 4, so it is kept and both halves are examined next.
    if (best > tol2) {
      keep[static_cast<std::size_t>(best_i)] = 1;
      stack.emplace_back(best_i, b);
      stack.emplace_back(a, best_i);
    }
  }
  Eigen::Index m = 0;
  // The flags are 0 or 1, so their sum is the number of rows to allocate.
  for (char k : keep) m += k;
  Points out(m, 2);
  for (Eigen::Index i = 0, r = 0; i < n; ++i) {
    if (keep[static_cast<std::size_t>(i)]) out.row(r++) = points.row(i);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Distances between lines

double chamfer_distance(const Points& a, const Points& b, int n_samples) {
  check_samples(n_samples);
  const Points sa = resample_dense(a, n_samples);
  const Points sb = resample_dense(b, n_samples);
  // The comparisons below skip NaN distances silently, so non-finite samples have to be caught
  // before the table is built.
  if (!all_finite(sa) || !all_finite(sb)) return NaN;
  const Eigen::Index n = sa.rows(), m = sb.rows();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // One pass over the pair table feeds both directions; squares are compared
  // and only the minima are rooted.
  std::vector<double> col_min(static_cast<std::size_t>(m), inf);
  double sum_a = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double ax = sa(i, 0), ay = sa(i, 1);
    double row_min = inf;
    for (Eigen::Index j = 0; j < m; ++j) {
      const double dx = ax - sb(j, 0), dy = ay - sb(j, 1);
      const double d = dx * dx + dy * dy;
      if (d < row_min) row_min = d;
      if (d < col_min[static_cast<std::size_t>(j)]) col_min[static_cast<std::size_t>(j)] = d;
    }
    sum_a += std::sqrt(row_min);
  }
  double sum_b = 0.0;
  for (double d : col_min) sum_b += std::sqrt(d);
  // Both directions are needed because nearest distances are not symmetric. With three samples,
  // (0, 0)-(1, 0) against (0, 0)-(2, 0) gives means of 1/6 and 1/3, hence 0.25.
  return 0.5 * (sum_a / static_cast<double>(n) + sum_b / static_cast<double>(m));
}

double frechet_dir_invariant(const Points& a, const Points& b, int n_samples) {
  check_samples(n_samples);
  const Points sa = resample_dense(a, n_samples);
  const Points sb = resample_dense(b, n_samples);
  // The coupling table relies on std::min and std::max, whose result with a NaN depends on
  // argument order, so the check has to come first.
  if (!all_finite(sa) || !all_finite(sb)) return NaN;
  std::vector<double> row;
  const double fwd = frechet_sq(sa, sb, false, row);
  const double bwd = frechet_sq(sa, sb, true, row);
  return std::sqrt(std::min(fwd, bwd));
}

double endpoint_error(const Points& a, const Points& b) {
  if (a.rows() == 0 || b.rows() == 0) throw_empty("endpoint_error");
  const Eigen::Index na = a.rows() - 1, nb = b.rows() - 1;
  auto d = [&](Eigen::Index i, Eigen::Index j) {
    return std::hypot(a(i, 0) - b(j, 0), a(i, 1) - b(j, 1));
  };
  // For (0, 0)-(10, 0) against (10, 1)-(0, 1) the same order gives about 10.05 and the swapped
  // order 1, so the result is 1.
  const double same = 0.5 * (d(0, 0) + d(na, nb));
  const double swapped = 0.5 * (d(0, nb) + d(na, 0));
  return nan_min(same, swapped);
}

// ---------------------------------------------------------------------------
// Affines

namespace {
// The coefficients are the top two rows of the matrix in reading order; c and f are the offsets,
// which is where affine_translate puts tx and ty.
Points apply_affine(const Points& points, double a, double b, double c, double d, double e,
                    double f) {
  Points out(points.rows(), 2);
  for (Eigen::Index i = 0; i < points.rows(); ++i) {
    const double x = points(i, 0), y = points(i, 1);
    out(i, 0) = a * x + b * y + c;
    out(i, 1) = d * x + e * y + f;
  }
  return out;
}
}  // namespace

Points transform_points(const Points& points, const Affine& M) {
  return apply_affine(points, M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2));
}

Points transform_points(const Points& points, const Eigen::Matrix<double, 2, 3>& M) {
  return apply_affine(points, M(0, 0), M(0, 1), M(0, 2), M(1, 0), M(1, 1), M(1, 2));
}

Affine affine_translate(double tx, double ty) {
  Affine M = Affine::Identity();
  M(0, 2) = tx;
  M(1, 2) = ty;
  return M;
}

// ---------------------------------------------------------------------------
// Boxes

std::vector<Points> clip_to_box(const Points& points, double x0, double y0, double x1,
                                double y1) {
  // The negated form also catches NaN bounds. A box of zero width or height passes, and the
  // ordering is what std::clamp needs further down.
  if (!(x0 <= x1) || !(y0 <= y1)) {
    throw core::ValueError("clip_to_box: the box is empty or not a number");
  }
  std::vector<Points> pieces;
  std::vector<double> cur;  // x, y pairs of the open piece
  // The only place where a piece is finished: it empties cur, so calling it with nothing open has
  // no effect, and it drops pieces that shrink below two distinct vertices.
  auto close = [&]() {
    if (cur.empty()) return;
    Points p(static_cast<Eigen::Index>(cur.size() / 2), 2);
    for (Eigen::Index i = 0; i < p.rows(); ++i) {
      p(i, 0) = cur[static_cast<std::size_t>(2 * i)];
      p(i, 1) = cur[static_cast<std::size_t>(2 * i + 1)];
    }
    cur.clear();
    Points d = dedupe(p);
    if (d.rows() >= 2) pieces.push_back(std::move(d));
  };
  const double bx[2] = {x0, x1}, by[2] = {y0, y1};
  // Between segments a non-empty cur ends exactly at the start vertex of the next segment. With
  // the box 0 to 10 on both axes, (-5, 5), (5, 5), (15, 5) yields one piece: (0, 5), (5, 5), (10,
  // 5).
  for (Eigen::Index s = 0; s + 1 < points.rows(); ++s) {
    const double ax = points(s, 0), ay = points(s, 1);
    const double ex = points(s + 1, 0), ey = points(s + 1, 1);
    // A NaN or infinite vertex lies nowhere in the box: the segments touching
    // it are dropped, so that no piece carries a non-finite coordinate.
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(ex) || !std::isfinite(ey)) {
      close();
      continue;
    }
    const double dx = ex - ax, dy = ey - ay;
    // Liang-Barsky: borders x0, x1, y0, y1.
    const double p[4] = {-dx, dx, -dy, dy};
    // The point at t is on the inner side of border k when p[k] * t <= q[k]. A negative p[k] means
    // the segment enters across that border and raises t0; a positive one means it leaves and
    // lowers t1.
    const double q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
    double t0 = 0.0, t1 = 1.0;
    double tk[4];
    bool hit = true;
    for (int k = 0; k < 4 && hit; ++k) {
      // NaN marks a border parallel to the segment; it equals no t, so border_point cannot pick
      // that border.
      tk[k] = NaN;
      if (p[k] == 0.0) {
        if (q[k] < 0.0) hit = false;
      } else {
        tk[k] = q[k] / p[k];
        if (p[k] < 0.0) {
          t0 = std::max(t0, tk[k]);
        } else {
          t1 = std::min(t1, tk[k]);
        }
      }
    }
    if (!hit || t0 > t1) {
      close();
      continue;
    }
    // A point made by a border is put exactly on it (and into the box), so
    // that callers can test cut ends by equality with the frame.
    auto border_point = [&](double t, bool entering) {
      double px = std::clamp(ax + t * dx, x0, x1);
      double py = std::clamp(ay + t * dy, y0, y1);
      for (int k = 0; k < 4; ++k) {
        // Exact equality works because a cut t0 or t1 is a copy of some tk entry. At a corner two
        // borders share the same t, and both coordinates are then set.
        if (!(tk[k] == t) || (p[k] < 0.0) != entering) continue;
        if (k < 2) {
          px = bx[k];
        } else {
          py = by[k - 2];
        }
      }
      return std::pair{px, py};
    };
    // Also true for a start exactly on the border. If a piece is already open, its last point is
    // this start, so nothing is added.
    const bool starts_inside = t0 == 0.0;
    if (!starts_inside || cur.empty()) {
      close();
      if (starts_inside) {
        cur.insert(cur.end(), {ax, ay});
      } else {
        const auto [px, py] = border_point(t0, true);
        cur.insert(cur.end(), {px, py});
      }
    }
    if (t1 == 1.0) {
      // The vertex is copied rather than computed from t, so it keeps its exact value, and the
      // piece stays open for the next segment.
      cur.insert(cur.end(), {ex, ey});
    } else {
      const auto [px, py] = border_point(t1, false);
      cur.insert(cur.end(), {px, py});
      close();
    }
  }
  // A line that ends inside the box still has an open piece here.
  close();
  return pieces;
}

std::array<bool, 2> touches_border(const Points& points, double x0, double y0, double x1,
                                   double y1, double eps) {
  const Eigen::Index n = points.rows();
  if (n == 0) return {false, false};
  auto on_border = [&](Eigen::Index i) {
    const double x = points(i, 0), y = points(i, 1);
    double d;
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) {
      // Inside, the nearest side decides: (2, 5) in a box from 0 to 10 is 2 away. Outside, the
      // overshoots combine, so (13, 14) is hypot(3, 4) = 5 from the corner.
      d = std::min({x - x0, x1 - x, y - y0, y1 - y});
    } else {
      d = std::hypot(std::max({x0 - x, 0.0, x - x1}), std::max({y0 - y, 0.0, y - y1}));
    }
    return d <= eps;  // false for NaN
  };
  return {on_border(0), on_border(n - 1)};
}

std::array<double, 4> bbox(const Points& points) {
  // Must come first, since minCoeff and maxCoeff require at least one coefficient. PropagateNaN is
  // requested because Eigen's default leaves the result undefined when a NaN is present.
  if (points.rows() == 0) return {NaN, NaN, NaN, NaN};
  return {points.col(0).minCoeff<Eigen::PropagateNaN>(),
          points.col(1).minCoeff<Eigen::PropagateNaN>(),
          points.col(0).maxCoeff<Eigen::PropagateNaN>(),
          points.col(1).maxCoeff<Eigen::PropagateNaN>()};
}

double coverage(const Points& a, const Points& b, double tol) {
  return coverage(a, std::vector<const Points*>{&b}, tol);
}

double coverage(const Points& a, const std::vector<const Points*>& bs, double tol) {
  const Eigen::Index na = a.rows();
  bool any_b = false;
  // The pointers are dereferenced without a test, so each must be non-null; the lines stay owned
  // by the caller.
  for (const Points* b : bs) any_b = any_b || b->rows() > 0;
  if (na == 0 || !any_b || !(tol >= 0.0)) return 0.0;
  const double La = arc_length(a);
  if (!std::isfinite(La)) return 0.0;  // a NaN or unbounded line counts as uncovered
  if (!(La > 0.0)) {
    // A line without length is covered wholly or not at all.
    const double px = a(0, 0), py = a(0, 1);
    double best = std::numeric_limits<double>::infinity();
    for (const Points* bp : bs) {
      const Points& b = *bp;
      const Eigen::Index nb = b.rows();
      // A one-vertex line has no segments, so the loop below would pass over it.
      if (nb == 1) {
        best = std::min(best, (px - b(0, 0)) * (px - b(0, 0)) + (py - b(0, 1)) * (py - b(0, 1)));
      }
      for (Eigen::Index j = 0; j + 1 < nb; ++j) {
        best = std::min(best, point_segment_sq(px, py, b(j, 0), b(j, 1), b(j + 1, 0), b(j + 1, 1)));
      }
    }
    return best <= tol * tol ? 1.0 : 0.0;
  }
  // Exact measure: along each segment of a, the points within tol of one
  // segment of b form an interval (the line meets a convex capsule), and the
  // covered share is the length of the union of those intervals.
  std::vector<std::pair<double, double>> spans;
  double covered = 0.0;
  for (Eigen::Index i = 0; i + 1 < na; ++i) {
    const double p0x = a(i, 0), p0y = a(i, 1);
    const double ux = a(i + 1, 0) - p0x, uy = a(i + 1, 1) - p0y;
    const double len = std::hypot(ux, uy);
    if (!(len > 0.0)) continue;
    spans.clear();
    auto add = [&](double s0, double s1) {
      if (s0 <= s1) spans.emplace_back(s0, s1);
    };
    for (const Points* bp : bs) {
      const Points& b = *bp;
      const Eigen::Index nb = b.rows();
      for (Eigen::Index j = 0; j < nb; ++j) {
        double t0, t1;
        // The capsule around a segment of b is two end discs and a rectangle. A disc at every
        // vertex supplies the round ends and also serves one-vertex lines and zero-length
        // segments.
        if (disc_range(p0x, p0y, ux, uy, b(j, 0), b(j, 1), tol, t0, t1)) add(t0, t1);
        if (j + 1 >= nb) continue;
        const double vx = b(j + 1, 0) - b(j, 0), vy = b(j + 1, 1) - b(j, 1);
        const double lv = std::hypot(vx, vy);
        if (!(lv > 0.0)) continue;
        const double ex = vx / lv, ey = vy / lv;
        const double wx = p0x - b(j, 0), wy = p0y - b(j, 1);
        t0 = 0.0;
        t1 = 1.0;
        // (ex, ey) runs along the segment of b and (-ey, ex) across it. The first call limits the
        // position along it to 0..lv, and the second narrows the same t0 and t1 to within tol on
        // either side.
        if (linear_range(wx * ex + wy * ey, ux * ex + uy * ey, 0.0, lv, t0, t1) &&
            linear_range(wx * -ey + wy * ex, ux * -ey + uy * ex, -tol, tol, t0, t1)) {
          add(t0, t1);
        }
      }
    }
    if (spans.empty()) continue;
    // Sorting by start lets one pass merge overlaps, so no stretch counts twice. For a = (0,
    // 0)-(10, 0), b = (4, 0)-(6, 0) and tol = 1 the spans 0.3-0.5, 0.4-0.6 and 0.5-0.7 merge into
    // 0.3-0.7, and the coverage is 0.4.
    std::sort(spans.begin(), spans.end());
    double run0 = spans[0].first, run1 = spans[0].second, share = 0.0;
    for (std::size_t k = 1; k < spans.size(); ++k) {
      if (spans[k].first > run1) {
        share += run1 - run0;
        run0 = spans[k].first;
        run1 = spans[k].second;
      } else {
        // The maximum is needed because a later span may lie wholly inside the current run.
        run1 = std::max(run1, spans[k].second);
      }
    }
    share += run1 - run0;
    covered += std::min(share, 1.0) * len;
  }
  return std::clamp(covered / La, 0.0, 1.0);
}

// ---------------------------------------------------------------------------
// GEOS

namespace {
Points line_points(GEOSContextHandle_t ctx, const GEOSGeometry* line) {
  // The sequence belongs to the line and must not be destroyed here.
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx, line);
  if (seq == nullptr) throw core::ValueError("explode_lines: cannot read the coordinates of a line");
  unsigned int size = 0;
  if (GEOSCoordSeq_getSize_r(ctx, seq, &size) == 0) {
    throw core::ValueError("explode_lines: cannot read the coordinate count of a line");
  }
  Points out(static_cast<Eigen::Index>(size), 2);
  // The two zeros leave out Z and M, so GEOS writes x, y pairs in turn, which matches the
  // row-major layout of Points; a column-major matrix would scramble them. An empty line skips the
  // copy.
  if (size > 0 && GEOSCoordSeq_copyToBuffer_r(ctx, seq, out.data(), 0, 0) == 0) {
    throw core::ValueError("explode_lines: cannot copy the coordinates of a line");
  }
  return out;
}
}  // namespace

std::vector<Points> explode_lines(GEOSContextHandle_t ctx, const GEOSGeometry* geometry) {
  if (geometry == nullptr) throw core::ValueError("explode_lines: no geometry given");
  const int type = GEOSGeomTypeId_r(ctx, geometry);
  std::vector<Points> out;
  if (type == GEOS_LINESTRING || type == GEOS_LINEARRING) {
    out.push_back(line_points(ctx, geometry));
    return out;
  }
  if (type == GEOS_MULTILINESTRING) {
    const int parts = GEOSGetNumGeometries_r(ctx, geometry);
    if (parts < 0) throw core::ValueError("explode_lines: cannot count the parts of a geometry");
    for (int i = 0; i < parts; ++i) {
      // The part is a view into the collection, which keeps ownership, so it is read and not
      // destroyed.
      const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, geometry, i);
      if (part == nullptr) throw core::ValueError("explode_lines: cannot read a part");
      out.push_back(line_points(ctx, part));
    }
    return out;
  }
  std::string name = "unknown";
  // GEOS allocates the type name, so it is copied and then released with GEOSFree_r through the
  // same context. A null result leaves the name as "unknown".
  if (char* raw = GEOSGeomType_r(ctx, geometry)) {
    name = raw;
    GEOSFree_r(ctx, raw);
  }
  throw core::ValueError("explode_lines: expected a LineString, LinearRing or MultiLineString, got " +
                         name);
}

}  // namespace quoril_tavrin::geometry
