#include "quoril_tavrin/data/targets.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::data {

namespace {

// Segments are cut to this many cells beyond the mask before their vertices become
// int32, so that a far-away or huge vertex can neither overflow the conversion nor
// OpenCV's fixed-point line code; segments within the margin are drawn untouched.
constexpr double CLIP_MARGIN = 1 << 20;
constexpr std::int64_t MAX_MASK_SIDE = std::int64_t{1} << 30;

// Floor division, rounding toward minus infinity, as the heatmap size is defined.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

cv::Point to_cell(double x, double y) {
  // rint rounds halves to even under the default rounding mode.
  return {static_cast<int>(std::rint(x)), static_cast<int>(std::rint(y))};
}

struct Box {
  double x0, y0, x1, y1;
  bool contains(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// Cohen-Sutherland on the segment (ax, ay) -> (bx, by): an end outside is moved onto
// the border it crosses, computed from the slope so that a far end does not cancel
// the near one away; ends inside stay exactly as given. Long double keeps
// differences of extreme doubles finite.
bool clip_segment(const Box& box, double& ax, double& ay, double& bx, double& by) {
  using LD = long double;
  auto outcode = [&box](LD x, LD y) {
    int c = 0;
    if (x < box.x0) c |= 1;
    else if (x > box.x1) c |= 2;
    if (y < box.y0) c |= 4;
    else if (y > box.y1) c |= 8;
    return c;
  };
  LD x0 = ax, y0 = ay, x1 = bx, y1 = by;
  int c0 = outcode(x0, y0), c1 = outcode(x1, y1);
  // Each step puts one end on a border line; rounding may leave it a hair outside
  // another one, so the steps are bounded and the result clamped.
  for (int step = 0; step < 8 && (c0 | c1); ++step) {
    if (c0 & c1) return false;
    const int c = c0 ? c0 : c1;
    LD x, y;
    if (c & 8) {
      y = box.y1;
      x = x0 + (x1 - x0) * ((y - y0) / (y1 - y0));
    } else if (c & 4) {
      y = box.y0;
      x = x0 + (x1 - x0) * ((y - y0) / (y1 - y0));
    } else if (c & 2) {
      x = box.x1;
      y = y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
    } else {
      x = box.x0;
      y = y0 + (y1 - y0) * ((x - x0) / (x1 - x0));
    }
    if (c == c0) {
      x0 = x, y0 = y, c0 = outcode(x0, y0);
    } else {
      x1 = x, y1 = y, c1 = outcode(x1, y1);
    }
  }
  if (c0 & c1) return false;
  ax = std::clamp(static_cast<double>(x0), box.x0, box.x1);
  ay = std::clamp(static_cast<double>(y0), box.y0, box.y1);
  bx = std::clamp(static_cast<double>(x1), box.x0, box.x1);
  by = std::clamp(static_cast<double>(y1), box.y0, box.y1);
  return true;
}

void draw_run(cv::Mat& mask, const std::vector<cv::Point>& run, int thickness) {
  if (run.size() < 2) return;
  const cv::Point* pts = run.data();
  const int n = static_cast<int>(run.size());
  cv::polylines(mask, &pts, &n, 1, false, cv::Scalar(1), thickness);
}

// Draws each polyline as runs of drawable segments: a vertex that is not finite ends
// a run (no segment is invented across it), and a segment leaving the safe box is cut
// at the box, so every vertex handed to OpenCV fits comfortably in an int.
void draw_lines(cv::Mat& mask, const std::vector<const Points*>& lines, double stride,
                int thickness) {
  const Box box{-CLIP_MARGIN, -CLIP_MARGIN, mask.cols - 1 + CLIP_MARGIN,
                mask.rows - 1 + CLIP_MARGIN};
  std::vector<cv::Point> run;
  for (const Points* line : lines) {
    const Points& p = *line;
    if (p.rows() < 2) continue;
    run.clear();
    bool have_prev = false, prev_in = false;
    double px = 0.0, py = 0.0;
    for (Eigen::Index i = 0; i < p.rows(); ++i) {
      const double x = p(i, 0) / stride;
      const double y = p(i, 1) / stride;
      if (!std::isfinite(x) || !std::isfinite(y)) {
        draw_run(mask, run, thickness);
        run.clear();
        have_prev = false;
        continue;
      }
      const bool in = box.contains(x, y);
      if (!have_prev) {
        if (in) run.push_back(to_cell(x, y));
      } else if (prev_in && in) {
        if (run.empty()) run.push_back(to_cell(px, py));
        run.push_back(to_cell(x, y));
      } else {
        double ax = px, ay = py, bx = x, by = y;
        const bool hit = clip_segment(box, ax, ay, bx, by);
        if (prev_in) {
          // The run ends where the segment leaves the box.
          if (run.empty()) run.push_back(to_cell(px, py));
          if (hit) run.push_back(to_cell(bx, by));
          draw_run(mask, run, thickness);
          run.clear();
        } else if (hit && in) {
          run.push_back(to_cell(ax, ay));
          run.push_back(to_cell(x, y));
        } else if (hit) {
          draw_run(mask, {to_cell(ax, ay), to_cell(bx, by)}, thickness);
        } else if (in) {
          run.push_back(to_cell(x, y));
        }
      }
      have_prev = true;
      prev_in = in;
      px = x;
      py = y;
    }
    draw_run(mask, run, thickness);
  }
}

// exp() is the costliest step per cell. The 3x3 distance transform builds every
// distance from two step lengths, so one map holds few distinct values; each is
// computed once (the same float expression, so the values are unchanged). Past
// half the table's size the memo stops storing and computes directly.
class GaussianMemo {
 public:
  GaussianMemo() : keys_(SIZE, EMPTY), values_(SIZE) {}
  void clear() {
    std::fill(keys_.begin(), keys_.end(), EMPTY);
    stored_ = 0;
  }
  float get(float d, float divisor) {
    std::uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    std::uint32_t i = (bits * 2654435761u) >> (32 - LOG2_SIZE);
    for (;;) {
      if (keys_[i] == bits) return values_[i];
      if (keys_[i] == EMPTY) break;
      i = (i + 1) & (SIZE - 1);
    }
    const float v = std::exp(-(d * d) / divisor);
    if (stored_ < SIZE / 2) {
      keys_[i] = bits;
      values_[i] = v;
      ++stored_;
    }
    return v;
  }

 private:
  static constexpr int LOG2_SIZE = 14;
  static constexpr std::uint32_t SIZE = 1u << LOG2_SIZE;
  // A NaN pattern: distances are never NaN.
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  std::vector<std::uint32_t> keys_;
  std::vector<float> values_;
  std::uint32_t stored_ = 0;
};

void check_mask_size(std::int64_t out_w, std::int64_t out_h) {
  if (out_w < 0 || out_h < 0) throw core::ValueError("negative dimensions are not allowed");
  if (out_w > MAX_MASK_SIDE || out_h > MAX_MASK_SIDE) {
    throw core::ValueError("mask of " + std::to_string(out_w) + "x" + std::to_string(out_h) +
                           " cells is too large");
  }
}

std::int64_t truncate_size(double v) { return core::to_int(core::Json(v)); }

}  // namespace

// ---------------------------------------------------------------------------
// Lines to instances

std::optional<PreparedLine> prepare_line(const LineInst& ln, const ClassSpec& spec, int p_max,
                                         bool resample_all_to_pmax) {
  const Points pts = geometry::dedupe(ln.points);
  if (pts.rows() < 2) return std::nullopt;
  // A NaN length is not "shorter" than anything, so non-finite lines are dropped
  // explicitly; they would otherwise reach the loss as NaN vertices.
  if (!pts.allFinite()) return std::nullopt;
  const double length = geometry::arc_length(pts);
  if (!std::isfinite(length) || length < spec.min_length_px) return std::nullopt;

  const int n = resample_all_to_pmax ? p_max : spec.n_points;
  Points rs = geometry::resample_by_arclength(pts, n);
  if (spec.direction == "canonical") rs = geometry::canonicalize(rs);
  if (n < p_max && rs.rows() > 0) {
    Points padded(p_max, 2);
    padded.topRows(rs.rows()) = rs;
    for (Eigen::Index i = rs.rows(); i < p_max; ++i) padded.row(i) = rs.row(rs.rows() - 1);
    rs = std::move(padded);
  }
  return PreparedLine{std::move(rs), n};
}

SampleTarget build_target(const std::vector<LineInst>& lines, const LabelSpace& labelspace,
                          std::array<double, 2> frame_wh, const TargetOptions& options) {
  const std::int64_t W = truncate_size(frame_wh[0]);
  const std::int64_t H = truncate_size(frame_wh[1]);
  const int P = labelspace.p_max();
  const double diag = std::hypot(static_cast<double>(W), static_cast<double>(H));

  struct Kept {
    std::int64_t label;
    PreparedLine prep;
    std::array<bool, 2> cut_ends;
    double length;
  };
  std::vector<Kept> kept;
  std::vector<std::pair<std::int64_t, Points>> heat_lines;
  kept.reserve(lines.size());
  for (const LineInst& ln : lines) {
    if (ln.iscrowd) continue;
    const ClassSpec& spec = labelspace.spec(ln.category_id);
    auto prep = prepare_line(ln, spec, P, options.resample_all_to_pmax);
    if (!prep) continue;
    const double length = geometry::arc_length(prep->vertices) / diag;
    kept.push_back({spec.id, std::move(*prep), ln.cut_ends, length});
    if (options.with_heatmap) heat_lines.emplace_back(spec.id, geometry::dedupe(ln.points));
  }

  const auto G = static_cast<std::int64_t>(kept.size());
  SampleTarget t{
      .labels = NdArray<std::int64_t>({G}),
      .points = NdArray<float>({G, P, 2}),
      .valid = NdArray<bool>({G, P}),
      .n_points = NdArray<std::int64_t>({G}),
      .lengths = NdArray<float>({G}),
      .cut_ends = NdArray<bool>({G, 2}),
  };
  const double w = static_cast<double>(W), h = static_cast<double>(H);
  for (std::int64_t g = 0; g < G; ++g) {
    const Kept& k = kept[static_cast<std::size_t>(g)];
    const Points& px = k.prep.vertices;
    for (int j = 0; j < P; ++j) {
      t.points(g, j, 0) = static_cast<float>(std::clamp(px(j, 0) / w, 0.0, 1.0));
      t.points(g, j, 1) = static_cast<float>(std::clamp(px(j, 1) / h, 0.0, 1.0));
      t.valid(g, j) = j < k.prep.n;
    }
    t.labels[g] = k.label;
    t.n_points[g] = k.prep.n;
    t.lengths[g] = static_cast<float>(k.length);
    t.cut_ends(g, 0) = k.cut_ends[0];
    t.cut_ends(g, 1) = k.cut_ends[1];
  }
  if (options.with_heatmap) {
    t.heatmap = rasterize_heatmap(heat_lines, labelspace.num_classes(), W, H,
                                  options.heatmap_stride, options.heatmap_sigma);
  }
  return t;
}

// ---------------------------------------------------------------------------
// Rasterisation

NdArray<std::uint8_t> rasterize_lines(const std::vector<Points>& lines_px, std::int64_t out_w,
                                      std::int64_t out_h, double stride, int thickness) {
  check_mask_size(out_w, out_h);
  NdArray<std::uint8_t> out({out_h, out_w});
  if (out.size() == 0) return out;
  cv::Mat mask(static_cast<int>(out_h), static_cast<int>(out_w), CV_8UC1, out.data());
  std::vector<const Points*> ptrs;
  ptrs.reserve(lines_px.size());
  for (const Points& p : lines_px) ptrs.push_back(&p);
  draw_lines(mask, ptrs, stride, thickness);
  return out;
}

NdArray<float> rasterize_heatmap(const std::vector<std::pair<std::int64_t, Points>>& lines,
                                 int num_classes, std::int64_t W, std::int64_t H,
                                 std::int64_t stride, double sigma) {
  if (stride == 0) throw core::ValueError("integer division or modulo by zero");
  const std::int64_t ow = std::max<std::int64_t>(1, floor_div(W, stride));
  const std::int64_t oh = std::max<std::int64_t>(1, floor_div(H, stride));
  check_mask_size(ow, oh);

  // Group by class in order of first appearance; a class outside the channel range
  // would write past the array, so it is refused before anything is drawn.
  std::vector<std::int64_t> order;
  std::unordered_map<std::int64_t, std::vector<const Points*>> by_class;
  for (const auto& [cid, pts] : lines) {
    if (cid < 1 || cid > num_classes) {
      throw core::ValueError("category id " + std::to_string(cid) + " is outside 1.." +
                             std::to_string(num_classes));
    }
    auto [it, fresh] = by_class.try_emplace(cid);
    if (fresh) order.push_back(cid);
    it->second.push_back(&pts);
  }

  NdArray<float> hm({num_classes, oh, ow});
  if (order.empty()) return hm;
  const int rows = static_cast<int>(oh), cols = static_cast<int>(ow);
  const float divisor = static_cast<float>((2.0 * sigma) * sigma);
  cv::Mat mask(rows, cols, CV_8UC1);
  cv::Mat dist;
  GaussianMemo memo;
  for (std::int64_t cid : order) {
    mask.setTo(0);
    draw_lines(mask, by_class[cid], static_cast<double>(stride), 1);
    if (cv::countNonZero(mask) == 0) continue;
    cv::Mat background = 1 - mask;
    cv::distanceTransform(background, dist, cv::DIST_L2, 3, CV_32F);
    float* ch = hm.data() + (cid - 1) * oh * ow;
    memo.clear();
    for (int r = 0; r < rows; ++r) {
      const float* d = dist.ptr<float>(r);
      float* out = ch + static_cast<std::int64_t>(r) * cols;
      for (int c = 0; c < cols; ++c) out[c] = memo.get(d[c], divisor);
    }
  }
  return hm;
}

// ---------------------------------------------------------------------------
// Inverse view

Points denormalize_points(const Points& points, std::array<double, 2> frame_wh) {
  Points out(points.rows(), 2);
  out.col(0) = points.col(0) * frame_wh[0];
  out.col(1) = points.col(1) * frame_wh[1];
  return out;
}

template <class T>
NdArray<double> denormalize_points(const NdArray<T>& points, std::array<double, 2> frame_wh) {
  if (points.ndim() == 0 || points.shape().back() != 2) {
    throw core::ValueError("points must have shape (..., 2)");
  }
  NdArray<double> out(points.shape());
  for (std::int64_t i = 0; i < points.size(); ++i) {
    out[i] = static_cast<double>(points[i]) * frame_wh[static_cast<std::size_t>(i % 2)];
  }
  return out;
}

template NdArray<double> denormalize_points(const NdArray<float>&, std::array<double, 2>);
template NdArray<double> denormalize_points(const NdArray<double>&, std::array<double, 2>);

std::vector<LineInst> target_to_lines(const SampleTarget& target, const LabelSpace& /*labelspace*/,
                                      std::array<double, 2> frame_wh) {
  const std::int64_t G = target.labels.ndim() == 0 ? 0 : target.labels.shape()[0];
  std::vector<LineInst> out;
  if (G == 0) return out;
  const auto& ps = target.points.shape();
  const auto& cs = target.cut_ends.shape();
  if (target.n_points.ndim() != 1 || ps.size() != 3 || ps[2] != 2 || cs.size() != 2 ||
      cs[1] != 2) {
    throw core::ValueError("target arrays must have shapes (G,), (G, P_max, 2) and (G, 2)");
  }
  auto check_rows = [G](std::int64_t rows) {
    if (rows < G) {
      throw core::IndexError("index " + std::to_string(rows) +
                             " is out of bounds for axis 0 with size " + std::to_string(rows));
    }
  };
  check_rows(target.n_points.shape()[0]);
  check_rows(ps[0]);
  check_rows(cs[0]);

  const std::int64_t P = ps[1];
  out.reserve(static_cast<std::size_t>(G));
  for (std::int64_t g = 0; g < G; ++g) {
    // A slice [:n] as NumPy takes it: a negative n counts from the end, a large one stops at P.
    std::int64_t n = target.n_points[g];
    n = n < 0 ? std::max<std::int64_t>(0, P + n) : std::min(n, P);
    Points px(n, 2);
    for (std::int64_t j = 0; j < n; ++j) {
      px(j, 0) = static_cast<double>(target.points(g, j, 0)) * frame_wh[0];
      px(j, 1) = static_cast<double>(target.points(g, j, 1)) * frame_wh[1];
    }
    out.push_back(LineInst{.points = std::move(px),
                           .category_id = target.labels[g],
                           .cut_ends = {target.cut_ends(g, 0), target.cut_ends(g, 1)}});
  }
  return out;
}

}  // namespace quoril_tavrin::data
