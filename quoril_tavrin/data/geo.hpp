#pragma once
// Raster georeferencing and reading: the affine geotransform and CRS of a raster,
// windowed and whole reads to 8-bit RGB with an optional radiometric stretch,
// georeferences made from image bounds, and reprojection between CRSs.
//
// GDAL reads the rasters and PROJ handles CRSs; both stay behind this header.
// Their messages never reach stderr: every failure becomes one of our errors
// carrying the library's text.
//
// A CRS is passed around as text: an authority code ("EPSG:32633") where the CRS
// has or matches one, else its WKT. Any text PROJ accepts (codes, URNs, WKT,
// PROJ strings) can be given back.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::data {

/// An 8-bit image: (H, W, C) uint8, rows = y, columns = x; C = 3 for RGB.
using ByteImage = NdArray<std::uint8_t>;

/// The affine map from continuous pixel coordinates (col, row) to world coordinates:
/// x = a * col + b * row + c, y = d * col + e * row + f.
struct GeoTransform {
  double a = 1.0;  ///< World x per pixel column.
  double b = 0.0;  ///< World x per pixel row (rotation).
  double c = 0.0;  ///< World x of the top-left corner of the top-left pixel.
  double d = 0.0;  ///< World y per pixel column (rotation).
  double e = 1.0;  ///< World y per pixel row (negative for north-up).
  double f = 0.0;  ///< World y of the top-left corner of the top-left pixel.

  /// From GDAL's order (c, a, b, f, d, e).
  static GeoTransform from_gdal(const std::array<double, 6>& gt);
  /// In GDAL's order (c, a, b, f, d, e).
  std::array<double, 6> to_gdal() const;
  /// True for the identity map (what a raster without a geotransform has).
  bool is_identity() const;
  /// Pixel -> world.
  Points apply(const Points& pixels) const;
  /// World -> pixel. Throws: ValueError when the map is not invertible.
  Points apply_inverse(const Points& world) const;
};

/// The georeference of a raster or of a window of it.
struct GeoRef {
  GeoTransform transform;  ///< Pixel -> world.
  std::string crs;         ///< CRS text; empty when the raster has none.

  /// False when there is neither a CRS nor a geotransform other than the identity.
  bool has_georeference() const { return !crs.empty() || !transform.is_identity(); }
  /// Continuous pixel coordinates of world points in `crs`.
  /// Throws: ValueError when the geotransform is not invertible.
  Points world_to_pixel(const Points& world) const;
  /// World coordinates of continuous pixel coordinates.
  Points pixel_to_world(const Points& pixels) const;
  /// The georeference of the window whose top-left pixel corner is (x0, y0) of this one.
  GeoRef window(double x0, double y0) const;
  /// The image `geo` record: {"geotransform": [c, a, b, f, d, e] (GDAL order), "crs": text
  /// or null}; null when there is no georeference at all.
  core::Json to_json() const;
};

/// What `read_raster_georef` reports of a raster.
struct RasterInfo {
  GeoRef georef;             ///< Always present; empty CRS and identity transform when missing.
  std::int64_t width = 0;    ///< Pixels.
  std::int64_t height = 0;   ///< Pixels.
  int count = 0;             ///< Number of bands.
  std::string dtype;         ///< Sample type of band 1 by its NumPy name ("uint8", "uint16", "float32", ...).
};

/// A raster opened for reading; closed when the object goes.
class RasterDataset {
 public:
  RasterDataset(RasterDataset&&) noexcept;
  RasterDataset& operator=(RasterDataset&&) noexcept;
  ~RasterDataset();

  /// The path the raster was opened from.
  const std::filesystem::path& path() const;
  /// Size, bands, sample type and georeference.
  const RasterInfo& info() const;

  struct Impl;
  /// Used by the opening function only.
  explicit RasterDataset(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Lower and upper sample value of one band, mapped to 0 and 255 by the percentile stretch.
struct BandStretch {
  double lo = 0.0;    ///< Sample value that becomes 0.
  double hi = 255.0;  ///< Sample value that becomes 255.
};
/// One `BandStretch` per requested band, in the order of the band list.
using StretchBounds = std::vector<BandStretch>;

/// Settings of the raster readers.
struct RasterReadOptions {
  std::vector<int> bands{1, 2, 3};         ///< 1-based bands read as R, G, B; one or two bands repeat the last.
  std::string stretch = "percentile";      ///< "percentile" (2nd..98th percentile to 0..255) or "none" (clip).
  std::optional<StretchBounds> stretch_bounds;  ///< Precomputed percentile bounds; none computes them per read.
  int pad_value = 114;                     ///< Fill for pixels outside the raster, 0..255.
};

/// Texts of the reader's stretch modes.
inline constexpr std::array<std::string_view, 2> STRETCHES = {"percentile", "none"};

/// A CRS parsed by PROJ; cheap to copy (the parsed object is shared).
class Crs {
 public:
  /// Parses WKT (WKT1, ESRI WKT or WKT2). Throws: ValueError with PROJ's text.
  static Crs from_wkt(std::string_view wkt);
  /// Parses any CRS text PROJ accepts ("EPSG:4326", a URN, WKT, a PROJ string).
  /// Throws: ValueError with PROJ's text.
  static Crs from_user_input(std::string_view text);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Crs(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

/// The CRS as text: "AUTH:CODE" when it carries an identifier or matches an EPSG entry
/// exactly enough (confidence >= 90), else its WKT2 on one line.
/// Throws: ValueError when PROJ cannot write the CRS.
std::string crs_to_string(const Crs& crs);

/// Size, bands, sample type and georeference of the raster at `path` (read from its header).
/// Throws: FileNotFoundError for a missing file; ValueError for a file GDAL cannot open as a raster.
RasterInfo read_raster_georef(const std::filesystem::path& path);

/// Percentile bounds (2nd and 98th) of each listed band, from a subsample of at most
/// 1024 x 1024 pixels, nodata and NaN samples left out; 8-bit bands get (0, 255), so
/// the stretch leaves 8-bit data unchanged.
/// Throws: ValueError for a band outside 1..count or an empty band list; ValueError on a read error.
StretchBounds compute_stretch(const RasterDataset& ds, const std::vector<int>& bands = {1, 2, 3});

/// Columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 of the raster as (h, w, 3) RGB bytes,
/// `pad_value` outside the raster. Reads only the window (in strips of rows).
/// Throws: ValueError for a negative size, a pad value outside 0..255, bad bands, an unknown
/// stretch, stretch bounds of another length than the bands, or a read error.
ByteImage read_raster_window(const RasterDataset& ds, std::int64_t x0, std::int64_t y0,
                             std::int64_t w, std::int64_t h, const RasterReadOptions& opts = {});
/// The same, opening the raster at `path` for this one read.
/// Throws: as above, and as `read_raster_georef` for the file.
ByteImage read_raster_window(const std::filesystem::path& path, std::int64_t x0, std::int64_t y0,
                             std::int64_t w, std::int64_t h, const RasterReadOptions& opts = {});

/// The whole raster as (H, W, 3) RGB bytes.
/// Throws: as `read_raster_window`.
ByteImage read_raster_rgb(const std::filesystem::path& path, const RasterReadOptions& opts = {});

/// (width, height) in pixels of an image or raster file, from its header.
/// Throws: as `read_raster_georef`.
std::array<std::int64_t, 2> image_size(const std::filesystem::path& path);

/// Reads a bounds file: a JSON object {"west", "south", "east", "north"} (numbers, in the
/// bounds CRS). The object is returned as read; `georef_from_bounds` checks it.
/// Throws: FileNotFoundError / OSError; ValueError for invalid JSON or a top level that is
/// not an object ("{path}: bounds file must hold a JSON object").
core::Json load_bounds_file(const std::filesystem::path& path);

/// A north-up georeference spreading `bounds` ({"west", "south", "east", "north"}) over
/// `width` x `height` pixels, with `crs` as its CRS text.
/// Throws: ValueError for bounds that are not an object, miss a key, hold a value that is not
/// a finite number, or do not have west < east and south < north; ValueError for a size below 1.
GeoRef georef_from_bounds(const core::Json& bounds, std::int64_t width, std::int64_t height,
                          const std::string& crs = "EPSG:4326");

/// Maps (N, 2) coordinates from `src_crs` to `dst_crs`, x (easting or longitude) first in
/// both. Equal texts give a copy. Points PROJ cannot transform come back infinite.
using ReprojectFn = std::function<Points(const Points&)>;

/// The reprojection from `src_crs` to `dst_crs`.
/// Throws: ValueError when a CRS text cannot be parsed or no transformation exists.
ReprojectFn reproject_fn(const std::string& src_crs, const std::string& dst_crs);

/// GDAL's block cache in bytes while the environment (or GDAL's configuration) sets no
/// GDAL_CACHEMAX.
inline constexpr std::int64_t GDAL_CACHE_BYTES = std::int64_t{256} << 20;

namespace detail {
/// Registers GDAL's drivers and bounds its block cache to `GDAL_CACHE_BYTES` unless
/// GDAL_CACHEMAX is set; once per process, before the first raster is opened or written.
void register_gdal();
/// Opens the raster at `path` for reading. A dataset closed earlier in the process is
/// taken again from a small cache while the raster's files are unchanged, so reading a
/// raster window by window opens it once; the cache is bounded and closed at exit.
/// Throws: FileNotFoundError for a missing file; ValueError for a file GDAL cannot open as a raster.
RasterDataset open(const std::filesystem::path& path);
/// Datasets held open by that cache, not lent to any `RasterDataset`.
std::size_t idle_dataset_count();
}  // namespace detail

}  // namespace quoril_tavrin::data
