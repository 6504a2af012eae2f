/*
 * Cuts a large image and its annotated lines into chips of fixed size. The grid step yields chip
 * corners; giving one corner and size to both the pixel step and the line step puts pixels and
 * vertices in the same chip frame, padding included. Nothing is kept between calls, and the input
 * image and lines are only read: pixels are copied into a new array, and line pieces are built as
 * new records. Bad sizes and pad values are rejected up front, so the loops need no checks of
 * their own.
 */
#include "quoril_tavrin/data/tiling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"

namespace quoril_tavrin::data {

namespace {

// Needs chip >= 1 and 1 <= stride <= chip, which make_grid ensures; a stride of 0 would never end
// the loop. With length 1000, chip 512 and stride 384 the loop gives 0 and 384, which reach only
// to 896, so 1000 - 512 = 488 is added.
std::vector<std::int64_t> axis_origins(std::int64_t length, std::int64_t chip,
                                       std::int64_t stride) {
  std::vector<std::int64_t> out;
  if (length <= 0) return out;
  if (length <= chip) {
    out.push_back(0);
    return out;
  }
  // The length exceeds the chip here, so origin 0 is always pushed and out.back() has an element
  // to read.
  for (std::int64_t o = 0; o + chip <= length; o += stride) out.push_back(o);
  // The last chip is pulled back to end on the edge rather than hanging over it into padding.
  if (out.back() + chip < length) out.push_back(length - chip);
  return out;
}

}  // namespace

std::vector<ChipOrigin> make_grid(std::int64_t width, std::int64_t height, std::int64_t chip,
                                  std::int64_t overlap) {
  if (chip < 1) throw core::ValueError("chip must be at least 1, got " + std::to_string(chip));
  // An overlap equal to the chip would make the stride 0.
  if (overlap < 0 || overlap >= chip) {
    throw core::ValueError("overlap must be in 0.." + std::to_string(chip - 1) + ", got " +
                           std::to_string(overlap));
  }
  const std::int64_t stride = chip - overlap;
  const auto xs = axis_origins(width, chip, stride);
  const auto ys = axis_origins(height, chip, stride);
  std::vector<ChipOrigin> out;
  out.reserve(xs.size() * ys.size());
  for (std::int64_t y : ys) {
    for (std::int64_t x : xs) out.push_back({x, y});
  }
  return out;
}

ByteImage extract_chip(const ByteImage& image, std::int64_t x0, std::int64_t y0, std::int64_t w,
                       std::int64_t h, int pad_value) {
  if (image.ndim() != 2 && image.ndim() != 3) {
    throw core::ValueError("extract_chip: image must have 2 or 3 axes, got " +
                           std::to_string(image.ndim()));
  }
  if (w < 0 || h < 0) {
    throw core::ValueError("extract_chip: size must not be negative, got " + std::to_string(w) +
                           " x " + std::to_string(h));
  }
  if (pad_value < 0 || pad_value > 255) {
    throw core::ValueError("extract_chip: pad_value must be in 0..255, got " +
                           std::to_string(pad_value));
  }
  const std::int64_t H = image.shape()[0], W = image.shape()[1];
  // An image without a channel axis counts as one channel in the offsets below, while the result
  // keeps its two axes.
  const std::int64_t C = image.ndim() == 3 ? image.shape()[2] : 1;
  std::vector<std::int64_t> shape{h, w};
  if (image.ndim() == 3) shape.push_back(C);
  core::checked_count(shape, "image");
  ByteImage out(shape);
  std::fill(out.data(), out.data() + out.size(), static_cast<std::uint8_t>(pad_value));
  const std::int64_t ix0 = std::max<std::int64_t>(x0, 0), ix1 = std::min(x0 + w, W);
  const std::int64_t iy0 = std::max<std::int64_t>(y0, 0), iy1 = std::min(y0 + h, H);
  // An empty intersection leaves the chip all padding and keeps the row offsets below from being
  // formed outside the arrays.
  if (ix0 >= ix1 || iy0 >= iy1) return out;
  const std::int64_t run = (ix1 - ix0) * C;
  for (std::int64_t y = iy0; y < iy1; ++y) {
    // Source rows are W pixels apart, chip rows w. With x0 = -10, image column 0 lands in chip
    // column 10.
    const std::uint8_t* src = image.data() + (y * W + ix0) * C;
    std::uint8_t* dst = out.data() + ((y - y0) * w + (ix0 - x0)) * C;
    std::copy(src, src + run, dst);
  }
  return out;
}

// Compares rounded copies but keeps the exact vertices. On a horizontal line, x values 0, 5.0001,
// 5.0004 become 0, 5.0004: the last two both round to 5.000, and the end vertex wins. If all
// vertices coincide, only the first remains.
Points drop_stored_repeats(const Points& points) {
  const Eigen::Index n = points.rows();
  Points out(n, 2);
  Eigen::Index m = 0;
  double last_x = 0.0, last_y = 0.0;  // stored form of out's last row
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = core::round_half_even(points(i, 0), STORED_DECIMALS);
    const double y = core::round_half_even(points(i, 1), STORED_DECIMALS);
    if (m > 0 && x == last_x && y == last_y) {
      // The line's last vertex replaces the run's first, unless that is the line's first.
      if (i == n - 1 && m > 1) out.row(m - 1) = points.row(i);
      continue;
    }
    out.row(m++) = points.row(i);
    last_x = x;
    last_y = y;
  }
  // A plain resize would not preserve the rows already written.
  out.conservativeResize(m, 2);
  return out;
}

std::vector<ChipFragment> chip_annotations(const std::vector<AnnotationPtr>& lines,
                                           std::int64_t x0, std::int64_t y0, std::int64_t w,
                                           std::int64_t h, std::int64_t image_w,
                                           std::int64_t image_h, double min_length) {
  std::vector<ChipFragment> out;
  const double bx0 = static_cast<double>(std::max<std::int64_t>(x0, 0));
  const double by0 = static_cast<double>(std::max<std::int64_t>(y0, 0));
  const double bx1 = static_cast<double>(std::min(x0 + w, image_w));
  const double by1 = static_cast<double>(std::min(y0 + h, image_h));
  if (!(bx0 <= bx1) || !(by0 <= by1)) return out;
  const double dx = static_cast<double>(x0), dy = static_cast<double>(y0);
  for (const AnnotationPtr& line : lines) {
    const Points& pts = line->points;
    if (pts.rows() < 2) continue;
    // The box is convex, so when all vertices lie in it, borders included, so does every segment;
    // clipping is skipped and both cut flags stay false.
    const bool inside = ((pts.col(0).array() >= bx0) && (pts.col(0).array() <= bx1) &&
                         (pts.col(1).array() >= by0) && (pts.col(1).array() <= by1))
                            .all();
    std::vector<Points> pieces;
    if (inside) {
      pieces.push_back(pts);
    } else {
      pieces = geometry::clip_to_box(pts, bx0, by0, bx1, by1);
    }
    for (Points& piece : pieces) {
      if (geometry::arc_length(piece) < min_length) continue;
      ChipFragment frag;
      frag.category_id = line->category_id;
      frag.attributes = line->attributes;
      frag.parent_annotation_id = line->parent_annotation_id;
      // Must run before the shift below, while piece and parent are both in image pixels.
      if (!inside) {
        const Eigen::Index last = piece.rows() - 1, plast = pts.rows() - 1;
        frag.cut_ends = {(piece.row(0) - pts.row(0)).norm() > 1e-6,
                         (piece.row(last) - pts.row(plast)).norm() > 1e-6};
      }
      // Subtracts the chip's own corner, not the clamped one, to agree with extract_chip: for x0 =
      // -10, a vertex at x = 5 moves to 15.
      piece.col(0).array() -= dx;
      piece.col(1).array() -= dy;
      piece = drop_stored_repeats(piece);
      if (piece.rows() < 2) continue;
      frag.points = std::move(piece);
      out.push_back(std::move(frag));
    }
  }
  return out;
}

}  // namespace quoril_tavrin::data
