#pragma once
// Geospatial conversion: GIS line features (GeoJSON or Shapefile) lying over a
// georeferenced raster, or over a plain image with bounds, become a TavrinJSON
// document of one image or of a grid of image chips.
//
// The road: read the features, explode each into lines and resolve its class,
// reproject into the raster's CRS and map to raster pixels ("parent lines"),
// then emit either one image for the whole raster (lines clipped to its frame)
// or overlapping chips (lines cut per chip, chips without lines kept at random).
// Everything dropped on the way is counted under a reason; nothing dropped is
// an error. The document is returned unsaved: its file names are relative to
// the output folder, so the caller saves it there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/data/converters/base.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::data::converters {

/// Settings of a conversion. Pixel quantities are pixels of the raster as stored (the
/// converter never resamples). Call `normalize` (the converter does) before use.
struct GeoConvertOptions {
  std::string class_field = "class";              ///< Feature property holding the raw class label.
  std::optional<std::string> class_const;         ///< When set, the raw label of every feature.
  std::optional<core::OrderedMap<std::string, std::string>> class_map;  ///< Raw label -> label-space name, applied before resolution.
  std::string polygons = "skip";                  ///< "skip": polygons are dropped and counted; "boundary": their rings become lines.
  std::optional<std::string> assume_vector_crs;   ///< CRS of vector files that carry none.
  bool tile = false;                              ///< false: one image for the whole raster; true: a grid of chips.
  std::int64_t chip = 768;                        ///< Chip edge, px, >= 1.
  std::int64_t overlap = 128;                     ///< Overlap of neighbouring chips, px, 0 .. chip - 1.
  double min_length_px = 10.0;                    ///< Lines or chip pieces shorter than this (px) are dropped.
  double neg_keep = 0.1;                          ///< Probability of keeping a chip without lines, 0..1.
  std::int64_t seed = 0;                          ///< Seed of the keep draws, >= 0.
  std::vector<int> bands{1, 2, 3};                ///< 1-based raster bands read as R, G, B.
  std::string stretch = "percentile";             ///< Stretch to 8 bits: "percentile" or "none".
  std::string chip_dir = "chips";                 ///< Folder under the output folder for chip images (relative, not leaving it).
  std::string chip_format = "png";                ///< "png", "jpg" or "jpeg" (case and leading dots ignored).
  bool keep_raster = false;                       ///< Whole-raster output references the source instead of a PNG copy.
  std::int64_t group_block = 4096;                ///< Edge of the square blocks, px, that give chips their split group (< 1 acts as 1).
  /// Tiled output: called after each origin of the chip grid with (done, total); not part
  /// of `to_dict`.
  std::function<void(std::int64_t done, std::int64_t total)> progress;

  /// Checks `polygons`, then `stretch`, then lower-cases `chip_format`, strips its leading
  /// dots and checks it, then checks that `chip_dir` is relative and stays inside.
  /// Throws: ConverterError "polygons must be 'skip' or 'boundary', got 'x'", "stretch must be
  /// 'percentile' or 'none', got 'x'", "chip_format must be png|jpg, got 'x'" or "chip_dir
  /// must be a folder inside the output folder, got 'x'".
  void normalize();

  /// The fields as a new JSON object, in declaration order ("bands" as a list).
  core::Json to_dict() const;
};

namespace detail {
class GeosContext;
}  // namespace detail

/// A geometry read from a vector file (a GEOS geometry, x and y only, with the context it
/// belongs to); cheap to copy, the geometry is shared.
class VectorGeometry {
 public:
  VectorGeometry(std::shared_ptr<detail::GeosContext> context, GEOSGeometry* owned);

  GEOSContextHandle_t context() const;
  const GEOSGeometry* get() const { return geom_.get(); }
  /// Type name: "Point", "LineString", "LinearRing", "Polygon", "MultiPoint",
  /// "MultiLineString", "MultiPolygon" or "GeometryCollection".
  std::string geom_type() const;
  /// True for a geometry without coordinates. Throws: ValueError on a GEOS failure.
  bool is_empty() const;

 private:
  std::shared_ptr<detail::GeosContext> context_;
  std::shared_ptr<GEOSGeometry> geom_;
};

/// A geometry from a GeoJSON geometry object ("type" in any case, "coordinates" or
/// "geometries"); polygon rings and linear rings are closed when they are not.
/// Throws: ValueError for an object it cannot use (unknown type, missing or malformed
/// coordinates, a line of one position, a ring of fewer than 4).
VectorGeometry shape(const core::Json& geometry);

/// One feature of a vector file.
struct VectorFeature {
  std::optional<VectorGeometry> geometry;       ///< None when the feature has no usable geometry.
  core::Json properties = core::Json::object();  ///< Attribute name -> value; empty when it has none.
};

/// What `read_vectors` returns.
struct VectorData {
  std::vector<VectorFeature> features;  ///< One per feature of the file, in file order.
  std::string crs;                      ///< CRS of the coordinates; never empty.
};

/// Reads a GeoJSON (".geojson", ".json") or Shapefile (".shp") file, chosen by the suffix in
/// any case. `assume_crs` serves files that carry no CRS of their own; GeoJSON without one
/// is "EPSG:4326". Nothing is reprojected, exploded or filtered.
/// Throws: ConverterError for an unsupported suffix ("unsupported vector format '.gpkg'
/// (expected .geojson/.json/.shp)"), a GeoJSON top level that is not an object ("{path}: top
/// level must be an object") or has no type ("{path}: not a GeoJSON object (no 'type')"), a
/// projection file PROJ cannot parse ("{prj}: cannot parse projection WKT: ...") and a
/// Shapefile without CRS ("{path}: no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')");
/// FileNotFoundError / OSError for unreadable files; ValueError for invalid JSON; TypeError
/// for "features" that are not a list, or feature properties or a legacy "crs" properties
/// member that are not objects.
VectorData read_vectors(const std::filesystem::path& path,
                        const std::optional<std::string>& assume_crs = std::nullopt);

/// The open lines (world coordinates, x and y) of a feature's geometry: lines as they are,
/// polygon rings with `polygons` "boundary", collections member by member. Counts in
/// `skipped`: "empty_geometry" for a missing or empty geometry, "polygon" once per polygon or
/// multipolygon not taken, "point" per point or multipoint.
/// Throws: ValueError on a GEOS failure.
std::vector<Points> explode_feature(const std::optional<VectorGeometry>& geometry,
                                    const std::string& polygons, SkipCounter& skipped);

/// Bounds of a plain image: none, the path of a bounds file, or a bounds mapping.
using Bounds = std::variant<std::monostate, std::filesystem::path, core::Json>;

/// The georeferencing source of a conversion: exactly one of `raster` and `image`.
struct GeoSource {
  std::optional<std::filesystem::path> raster;  ///< Georeferenced raster (GeoTIFF, ...).
  std::optional<std::filesystem::path> image;   ///< Plain image, georeferenced by `bounds`.
  Bounds bounds;                                ///< Bounds of `image` (image mode only).
  std::string bounds_crs = "EPSG:4326";         ///< CRS of `bounds` (image mode only).
};

/// The conversion entry point; `convert_geo` and `convert_shapefile` name the same object.
struct ConvertGeo {
  /// Converts the features of `vectors` lying over the source into a new document whose
  /// images are written under `out_dir`, and stores the conversion record under
  /// info["conversion"].
  /// Throws: ConverterError "convert_geo needs a raster (GeoTIFF) or an image + bounds",
  /// "pass either raster or image, not both", "image needs a bounds file/dict (or pass a
  /// georeferenced raster)", the option errors of `GeoConvertOptions::normalize`, and the
  /// errors of the readers, emitters and file system unchanged.
  ConverterResult operator()(const std::filesystem::path& vectors, const LabelSpace& labelspace,
                             const std::filesystem::path& out_dir,
                             const GeoConvertOptions& opts = {},
                             const GeoSource& source = {}) const;
  /// The same with the label space read from its file first.
  /// Throws: the errors of `LabelSpace::load`, before anything else is looked at.
  ConverterResult operator()(const std::filesystem::path& vectors,
                             const std::filesystem::path& labelspace,
                             const std::filesystem::path& out_dir,
                             const GeoConvertOptions& opts = {},
                             const GeoSource& source = {}) const;
};

inline constexpr ConvertGeo convert_geo{};
inline constexpr const ConvertGeo& convert_shapefile = convert_geo;

namespace detail {

/// Sources that whole-raster output may reference in place.
inline constexpr std::array<std::string_view, 3> IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg"};
/// Vector files read as GeoJSON.
inline constexpr std::array<std::string_view, 2> VECTOR_JSON_SUFFIXES = {".geojson", ".json"};

/// The legacy "crs" member of a GeoJSON top level as CRS text, or none.
/// Throws: TypeError when its "properties" is non-empty and not an object.
std::optional<std::string> crs_from_geojson(const core::Json& top);

/// The projection file next to a Shapefile: ".prj", then ".PRJ"; none when neither exists.
std::optional<std::filesystem::path> find_prj(const std::filesystem::path& shp);

/// The rings of one polygon as lines, exterior first, each keeping its closing vertex.
std::vector<Points> ring_lines(GEOSContextHandle_t ctx, const GEOSGeometry* polygon);

/// (category id, raw label) of a feature's properties; counts "no_label" and
/// "ignored_label:<label>" in `skipped`.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> resolve_label(
    const core::Json& properties, const GeoConvertOptions& opts, const LabelSpace& labelspace,
    SkipCounter& skipped);

/// Whole-raster output: one image record for the raster and one annotation per kept piece
/// of each parent line clipped to the frame.
/// Throws: ConverterError when the PNG copy would overwrite its own source; the errors of
/// the reader, encoder and file system.
void emit_whole(TavrinDoc& doc, const std::vector<AnnotationPtr>& parent_lines,
                const std::filesystem::path& src, const GeoRef& georef, std::int64_t W,
                std::int64_t H, const GeoConvertOptions& opts,
                const std::filesystem::path& out_dir, SkipCounter& skipped,
                const std::string& dtype);

/// Tiled output: one image per kept chip and one annotation per line piece in it;
/// returns (chips written, chips without lines among them).
/// Throws: ConverterError "chip_dir must be a folder inside the output folder, got 'x',
/// which leads to PATH" when links take the chip folder out of `out_dir` (nothing is written);
/// the errors of the grid, reader, encoder and file system.
std::pair<std::int64_t, std::int64_t> emit_tiled(TavrinDoc& doc,
                                                 const std::vector<AnnotationPtr>& parent_lines,
                                                 const std::filesystem::path& src,
                                                 const GeoRef& georef, std::int64_t W,
                                                 std::int64_t H, const GeoConvertOptions& opts,
                                                 const std::filesystem::path& out_dir,
                                                 SkipCounter& skipped);

/// Encodes (h, w, 3) RGB bytes as PNG or JPEG by the suffix of `path` and writes them
/// atomically (`path` + ".tmp", then renamed), creating the folder.
/// Throws: ConverterError "cannot encode {path}"; OSError from the write.
void write_image(const ByteImage& rgb, const std::filesystem::path& path);

/// The runs of consecutive finite vertices of `world`, in order; each non-finite vertex
/// (one PROJ could not transform) ends a run and is counted as "unprojectable_vertex".
std::vector<Points> finite_runs(const Points& world, SkipCounter& skipped);

/// `path` relative to `root` in POSIX form, both resolved first (".." where it lies outside);
/// the resolved absolute path when no relative one exists.
std::string relpath(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace detail

}  // namespace quoril_tavrin::data::converters
