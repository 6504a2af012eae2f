#pragma once
// Records that the data pipeline hands between its stages (the line record of one
// sample and the sample itself), and the letterbox transform that fits a sample
// into the fixed model frame.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::data {

// The byte image type lives with the other dense arrays (targets.hpp), which itself needs
// LineInst from here; a declaration is enough for the sample to hold one.
template <class T>
class NdArray;
/// An 8-bit image: (H, W, C) uint8, rows = y, columns = x; C = 3 for RGB.
using ByteImage = NdArray<std::uint8_t>;

/// One line of a training sample in model-frame pixels; build it with designated
/// initialisers (`LineInst{.points = px, .category_id = 2, .cut_ends = {true, false}}`).
struct LineInst {
  Points points = Points(0, 2);                ///< Vertices (x, y) in model-frame pixels, annotated order; any count.
  std::int64_t category_id = 0;                ///< Category id, 1..K.
  bool iscrowd = false;                        ///< True: an ignore region, which yields no target.
  std::array<bool, 2> cut_ends{false, false};  ///< (end at the first vertex, end at the last vertex) made by a cut.
  double score = 1.0;                          ///< Confidence of a predicted line; 1.0 for ground truth.
};

/// One image with its lines, as the transforms pass it on.
struct Sample {
  std::shared_ptr<const ByteImage> image;  ///< (H, W, C) uint8 pixels, channels R, G, B; shared, never written.
  std::vector<LineInst> lines;             ///< Lines in the pixels of `image`.
  Affine M_src = Affine::Identity();       ///< Pixels of `image` -> pixels of the original source image.

  /// Columns of `image`. Throws: ValueError when there is no image of at least two axes.
  std::int64_t width() const;
  /// Rows of `image`. Throws: ValueError as `width`.
  std::int64_t height() const;
};

/// Fits a sample into a `size_hw` (H, W) frame: the image is scaled by one factor for both
/// axes (the largest that fits, shrinking or enlarging), centred, and the border filled
/// with `pad_value`; lines follow the image and `M_src` maps the frame back to the source.
class Letterbox {
 public:
  /// Throws: ValueError for a frame side below 1 or a pad value outside 0..255.
  explicit Letterbox(std::array<std::int64_t, 2> size_hw, int pad_value = 114);

  /// The letterboxed sample: `image` (H, W, C) at the frame size, `lines` mapped into the
  /// frame (cut flags, class, crowd flag and score kept), and `M_src` the frame's pixels to
  /// the source's (the input's `M_src` composed with the inverse of the letterbox).
  /// Throws: ValueError for an image that is not (h, w) or (h, w, C) with h, w >= 1 and
  /// 1 <= C <= 4.
  Sample operator()(const Sample& sample) const;

  /// The frame (H, W).
  std::array<std::int64_t, 2> size_hw() const { return size_hw_; }
  /// The border fill.
  int pad_value() const { return pad_value_; }

 private:
  std::array<std::int64_t, 2> size_hw_;
  int pad_value_;
};

}  // namespace quoril_tavrin::data
