#pragma once
// Training targets: the lines of one sample, in model-frame pixels, become
// fixed-shape arrays (labels, padded normalised vertices, valid-slot masks, ...)
// and an optional per-class soft line heatmap.
//
// Arrays are dense, row-major and own their memory, so that the tensor side of
// the trainer can take each one with a single copy (`data()` and `shape()`).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/sizes.hpp"
#include "quoril_tavrin/data/transforms.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::data {

/// A dense row-major array of any rank with its shape; elements start at zero (false).
/// Unlike `std::vector<bool>`, a `bool` array is one byte per element, as tensors expect.
template <class T>
class NdArray {
 public:
  using value_type = T;

  /// An empty one-dimensional array, shape (0,).
  NdArray() : NdArray(std::vector<std::int64_t>{0}) {}
  /// A zero-filled array of `shape`. Throws: ValueError "negative dimensions are not allowed";
  /// MemoryError "array of ... is too large" when the machine cannot hold it.
  explicit NdArray(std::vector<std::int64_t> shape) : shape_(std::move(shape)) {
    size_ = core::checked_count(shape_, "array", sizeof(T));
    try {
      data_ = std::make_unique<T[]>(static_cast<std::size_t>(size_));
    } catch (const std::bad_alloc&) {
      throw core::MemoryError(core::too_large_message(shape_, "array", sizeof(T)));
    }
  }
  NdArray(const NdArray& other) : NdArray(other.shape_) {
    std::copy(other.data(), other.data() + size_, data_.get());
  }
  NdArray& operator=(const NdArray& other) {
    if (this != &other) *this = NdArray(other);
    return *this;
  }
  NdArray(NdArray&&) noexcept = default;
  NdArray& operator=(NdArray&&) noexcept = default;

  /// The extent of every axis.
  const std::vector<std::int64_t>& shape() const { return shape_; }
  /// Number of axes.
  std::size_t ndim() const { return shape_.size(); }
  /// Number of elements.
  std::int64_t size() const { return size_; }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }

  /// Element `i` in row-major order (unchecked).
  T& operator[](std::int64_t i) { return data_[static_cast<std::size_t>(i)]; }
  const T& operator[](std::int64_t i) const { return data_[static_cast<std::size_t>(i)]; }

  /// Element at one index per axis (unchecked).
  template <class... I>
  T& operator()(I... index) {
    return data_[static_cast<std::size_t>(offset({static_cast<std::int64_t>(index)...}))];
  }
  template <class... I>
  const T& operator()(I... index) const {
    return data_[static_cast<std::size_t>(offset({static_cast<std::int64_t>(index)...}))];
  }

  /// Same shape and equal elements (NaN never equals).
  bool operator==(const NdArray& other) const {
    return shape_ == other.shape_ && std::equal(data(), data() + size_, other.data());
  }

 private:
  std::int64_t offset(std::initializer_list<std::int64_t> index) const {
    std::int64_t off = 0;
    std::size_t axis = 0;
    for (std::int64_t i : index) off = off * shape_[axis++] + i;
    return off;
  }

  std::vector<std::int64_t> shape_;
  std::int64_t size_ = 0;
  std::unique_ptr<T[]> data_;
};

/// The per-instance keys of every target, in their order.
inline constexpr std::array<std::string_view, 6> TARGET_KEYS = {
    "labels", "points", "valid", "n_points", "lengths", "cut_ends"};

/// The training target of one sample; row i of every array belongs to the i-th kept line.
struct SampleTarget {
  NdArray<std::int64_t> labels{{0}};       ///< (G,) category ids.
  NdArray<float> points{{0, 0, 2}};        ///< (G, P_max, 2) vertices over (W, H), clipped to [0, 1].
  NdArray<bool> valid{{0, 0}};             ///< (G, P_max) true for the first n_points slots.
  NdArray<std::int64_t> n_points{{0}};     ///< (G,) valid vertex slots per line.
  NdArray<float> lengths{{0}};             ///< (G,) arc length of the padded pixel vertices over hypot(W, H).
  NdArray<bool> cut_ends{{0, 2}};          ///< (G, 2) the line's own cut pair.
  std::optional<NdArray<float>> heatmap;   ///< (K, max(1, H / s), max(1, W / s)); channel k is id k + 1.

  /// Number of kept lines, G.
  std::int64_t size() const { return labels.size(); }
};

/// One line ready for the target: padded vertices in model-frame pixels and the valid count.
struct PreparedLine {
  Points vertices;  ///< (P_max, 2) pixels; rows n .. P_max - 1 repeat row n - 1.
  int n = 0;        ///< Valid vertices.
};

/// Settings of `build_target`.
struct TargetOptions {
  bool resample_all_to_pmax = false;  ///< Resample every class to P_max vertices instead of its own n_points.
  std::int64_t heatmap_stride = 4;    ///< Model-frame pixels per heatmap cell, non-zero.
  double heatmap_sigma = 2.0;         ///< Width of the soft heatmap, in cells.
  bool with_heatmap = true;           ///< Add the `heatmap` array.
};

/// Deduplicates, resamples by arc length to the class's vertex count (P_max with
/// `resample_all_to_pmax`), orders canonically when the class asks for it and pads to `p_max`.
/// None for a line of fewer than 2 distinct vertices, with a vertex that is not finite, or
/// shorter than the class's `min_length_px`.
std::optional<PreparedLine> prepare_line(const LineInst& ln, const ClassSpec& spec, int p_max,
                                         bool resample_all_to_pmax = false);

/// The target of one sample whose lines are in the pixels of a `frame_wh` = (W, H) frame;
/// each size is truncated to an integer. Crowd lines are skipped before their category is
/// looked up; dropped lines (see `prepare_line`) add nothing.
/// Throws: KeyError from `LabelSpace::spec` for a non-crowd line's unknown category;
/// ValueError / OverflowError for a size that is NaN or infinite; ValueError for a zero stride.
SampleTarget build_target(const std::vector<LineInst>& lines, const LabelSpace& labelspace,
                          std::array<double, 2> frame_wh, const TargetOptions& options = {});

/// A 0/1 mask of (out_h, out_w) cells with each polyline drawn as an open 8-connected line
/// after dividing its vertices by `stride` and rounding halves to even. Lines of fewer than
/// 2 vertices are skipped, a vertex that is not finite breaks its line there, and segments
/// far outside the mask are cut down before drawing so that no coordinate overflows.
/// Throws: ValueError for a negative size or a side above 2^30 cells; OpenCV's error for a
/// thickness outside 1..32767 when there is something to draw.
NdArray<std::uint8_t> rasterize_lines(const std::vector<Points>& lines_px, std::int64_t out_w,
                                      std::int64_t out_h, double stride = 1.0, int thickness = 1);

/// The soft line heatmap (num_classes, max(1, H / stride), max(1, W / stride)): per class
/// present, exp(-d^2 / (2 sigma^2)) with d the distance in cells to the nearest drawn cell
/// of that class; channel k is category id k + 1; classes without lines stay 0.
/// Throws: ValueError for a zero stride, or for a category id outside 1..num_classes.
NdArray<float> rasterize_heatmap(const std::vector<std::pair<std::int64_t, Points>>& lines,
                                 int num_classes, std::int64_t W, std::int64_t H,
                                 std::int64_t stride = 4, double sigma = 2.0);

/// Normalised vertices back to pixels: column 0 times W, column 1 times H (not truncated).
Points denormalize_points(const Points& points, std::array<double, 2> frame_wh);
/// The same for an array of shape (..., 2), as float64.
/// Throws: ValueError when the last axis does not have 2 entries.
template <class T>
NdArray<double> denormalize_points(const NdArray<T>& points, std::array<double, 2> frame_wh);

/// The instances of a target as line records: the first n_points vertices in pixels, the
/// label and the cut pair. `labelspace` is accepted for symmetry with `build_target` and not read.
/// Throws: IndexError when `n_points`, `points` or `cut_ends` has fewer rows than `labels`.
std::vector<LineInst> target_to_lines(const SampleTarget& target, const LabelSpace& labelspace,
                                      std::array<double, 2> frame_wh);

}  // namespace quoril_tavrin::data
