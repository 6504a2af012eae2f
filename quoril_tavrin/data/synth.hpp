#pragma once
// Synthetic scenes: reproducible polyline images with exact ground truth.
//
// Image i of a set is a pure function of the options and the pair (seed, i):
// it draws every random value from its own NumPy-compatible generator seeded
// with [seed, i], and the order, method, bounds and shape of every draw are
// fixed, so any single image can be made again by itself, here or by any
// program that draws from NumPy's default generator in the same order.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/data/viz.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::data {

/// The output format names that options may request, in this order.
inline constexpr std::array<std::string_view, 3> FORMATS{"tavrin", "cvat", "labelme"};
/// Coordinate reference system of the georeferenced sample (metres).
inline constexpr std::string_view GEO_CRS = "EPSG:32633";
/// Affine coefficients a, b, c, d, e, f of the sample: world x = a*col + b*row + c,
/// world y = d*col + e*row + f, for continuous pixel coordinates (0.5 m pixels, top-left
/// corner at easting 500000, northing 6000000).
inline constexpr std::array<double, 6> GEO_TRANSFORM{0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0};

/// The widest line the drawing library draws, in pixels.
inline constexpr std::int64_t MAX_THICKNESS = 32767;

/// Settings of a synthetic set; `generate` validates them, construction checks nothing.
struct SynthOptions {
  std::int64_t n_images = 64;   ///< Number of images, >= 0; indices 0 .. n_images - 1.
  std::int64_t size = 256;      ///< Side of every square image in pixels, >= 32.
  std::int64_t seed = 0;        ///< Seed of the set, >= 0; image i draws from [seed, i].
  double noise = 0.08;          ///< Std of the Gaussian background noise, as a fraction of 255.
  std::int64_t min_lines = 1;   ///< Least number of lines per image (inclusive), >= 0.
  std::int64_t max_lines = 6;   ///< Greatest number of lines per image (inclusive), >= min_lines.
  std::vector<std::int64_t> thickness{2, 5};  ///< (lo, hi): inclusive line width range, 1 <= lo <= hi.
  std::string background = "noisy";  ///< "noisy" (blobs and noise) or "blank" (flat grey).
  bool geo = false;             ///< Also write the georeferenced sample of image 0.
  std::vector<std::string> formats{"tavrin"};  ///< Entries of FORMATS; TavrinJSON is always written.
  bool allow_exit = true;       ///< Lines may run past the frame (ground truth is then clipped).

  /// Checks the options in a fixed order and stops at the first failure; changes nothing.
  /// Throws: ValueError "n_images must be >= 0 and size >= 32", "need 0 <= min_lines <=
  /// max_lines", "background must be 'noisy' or 'blank'", "unknown formats [...]; choose
  /// from (...)", "thickness must be (lo, hi) with 1 <= lo <= hi", "thickness must be at
  /// most 32767, got N".
  void validate() const;

  /// The eleven fields in field order ("thickness" and "formats" as arrays).
  core::Json to_dict() const;
};

/// One polyline of a class's shape in a square frame `size` pixels wide, vertices in draw
/// order: a segment for 2-vertex classes, a simplified Catmull-Rom curve for classes of 6 or
/// more vertices, a 3- to 5-vertex random walk otherwise. With `allow_exit` the line may reach
/// 15 % of the side beyond the frame, else it keeps 6 % inside. Draws only from `rng`.
Points make_line(core::Generator& rng, const ClassSpec& spec, std::int64_t size,
                 bool allow_exit);

/// One ground-truth fragment of a scene line.
struct GtLine {
  std::int64_t category_id = 0;                 ///< Category id of the line's class.
  Points points = Points(0, 2);                 ///< Fragment vertices in frame pixels, draw order.
  std::array<bool, 2> cut_ends{false, false};   ///< (first end, last end) made by the frame cut.
};

/// A rendered scene: the image and its ground truth.
struct Scene {
  RgbImage image;            ///< (size, size, 3) uint8 RGB.
  std::vector<GtLine> gt;    ///< Fragments of the placed lines, in placing order.
};

/// Image `index` of a set and its exact ground truth. Options are not validated here.
/// Throws: ValueError from the generator for a negative seed or index, min_lines > max_lines
/// or a thickness lo > hi; ValueError for a failing drawing call.
Scene render_scene(std::int64_t index, const LabelSpace& labelspace, const SynthOptions& opts);

/// Writes a synthetic set into `out_dir` (images/NNNNN.png, "tavrin.json", and on request the
/// georeferenced sample under "geo", "cvat.xml" and the "labelme" folder) and returns the
/// saved document. Files of earlier runs that this run does not write again are left alone.
/// Throws: the ValueError of `SynthOptions::validate` before anything is written; OSError for
/// files that cannot be written; errors of the raster, vector and CRS libraries.
TavrinDoc generate(const std::filesystem::path& out_dir, const LabelSpace& labelspace,
                   const std::optional<SynthOptions>& opts = std::nullopt);

namespace detail {

/// Fixed-point scale of the sub-pixel line drawing, 2^SHIFT.
inline constexpr double FP = static_cast<double>(1 << SHIFT);

/// A ground-truth fragment with its cut flags, as `fragments` returns it.
using Fragment = std::pair<Points, std::array<bool, 2>>;

/// (lo, hi) bounding random coordinates on both axes.
std::pair<double, double> sample_range(std::int64_t size, bool allow_exit);
/// A segment whose ends are at least 40 px apart, or the range diagonal after 64 tries.
Points straight(core::Generator& rng, std::int64_t size, bool allow_exit);
/// A Catmull-Rom spline through 3 to 6 sorted control points, simplified towards `n_points`.
Points curve(core::Generator& rng, std::int64_t size, std::int64_t n_points, bool allow_exit);
/// A random walk of 3 to 5 vertices with turns of at most 60 degrees.
Points walk(core::Generator& rng, std::int64_t size, bool allow_exit);
/// `n` samples of the uniform Catmull-Rom spline through the rows of `ctrl`, both ends included.
/// Throws: ValueError for fewer than 2 control points.
Points catmull_rom(const Points& ctrl, std::int64_t n);

/// The (size, size, 3) grey canvas, with blobs and noise when `opts.background` is "noisy".
RgbImage background(core::Generator& rng, std::int64_t size, const SynthOptions& opts);
/// Draws the open polyline `pts` anti-aliased with sub-pixel precision into `img`.
/// Throws: ValueError when the drawing call refuses the arguments (a thickness above
/// OpenCV's limit, for one).
void draw(RgbImage& img, const Points& pts, const std::array<int, 3>& color,
          std::int64_t thickness);
/// The pieces of `pts` inside the frame with their cut flags; none when nothing lies inside
/// or a piece is shorter than max(min_length, 8) px.
std::optional<std::vector<Fragment>> fragments(const Points& pts, std::int64_t size,
                                               double min_length);

/// Writes the georeferenced sample of image 0 under `out_dir`/"geo" ("tile.tif", "tile.shp"
/// with ".shx" and ".dbf", "tile.prj", "tile.geojson") and returns the image `geo` record.
/// Throws: OSError for files that cannot be written; ValueError for errors of the raster,
/// Shapefile or CRS library, with their text.
core::Json write_geo(const std::filesystem::path& out_dir, const RgbImage& image,
                     const std::vector<AnnotationPtr>& anns, const TavrinDoc& doc);

}  // namespace detail
}  // namespace quoril_tavrin::data
