#pragma once
// GeoJSON output: the detections of a georeferenced image as a FeatureCollection
// of LineStrings in map coordinates, so that GIS tools lay them over the raster.
//
// Pixel coordinates (corner of the top-left pixel at 0, 0) go through the
// raster's geotransform into its CRS, and by default on to longitude/latitude
// (WGS 84, longitude first, as RFC 7946 asks). In "native" mode the coordinates
// stay in the raster's CRS and the collection carries the legacy `crs` member
// that GDAL (and QGIS through it) reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/infer/detection.hpp"

namespace quoril_tavrin::data {
class TavrinDoc;
}

namespace quoril_tavrin::infer::writers {

/// Texts of the coordinate modes.
inline constexpr std::string_view GEOJSON_WGS84 = "wgs84";
inline constexpr std::string_view GEOJSON_NATIVE = "native";

/// Settings of the GeoJSON writer.
struct GeoJsonOptions {
  /// "wgs84": longitude/latitude on WGS 84; "native": the raster's own CRS.
  std::string crs = std::string(GEOJSON_WGS84);
};

/// The FeatureCollection of one image's detections: one LineString per detection with at
/// least 2 vertices, properties "category_id", "category" (`category_name` of the id),
/// "score", "cut_ends" and "image" (`image_name`). A detection with a vertex that does
/// not map to a finite point is left out with a warning.
/// Throws: ValueError for an unknown mode, for a georeference without CRS (in "native" mode its
/// map coordinates would read as WGS 84), and when the CRS cannot be reprojected to WGS 84.
core::Json feature_collection(const std::vector<Detection>& detections,
                              const data::GeoRef& georef, const std::string& image_name,
                              const std::function<std::string(std::int64_t)>& category_name,
                              const GeoJsonOptions& options = {});

/// The GeoJSON file name of an image: the last component of `file_name` without its
/// last suffix, then ".geojson". Throws: ValueError when no name is left.
std::string geojson_file_name(const std::string& file_name);

/// Throws ValueError naming both images when two of `file_names` share a GeoJSON file name.
void check_geojson_names(const std::vector<std::string>& file_names);

/// The georeference of an image `geo` record ({"geotransform": GDAL order, "crs": text or
/// null}); none for a null record or one without any georeference.
/// Throws: ValueError for a record of another shape.
std::optional<data::GeoRef> georef_from_record(const core::Json& geo);

/// Writes one `geojson_file_name` file per georeferenced image of `doc` under `out_dir`
/// (atomically, the folder created), its annotations as the lines ("score" null for an
/// annotation without one). An image without
/// georeference, or without CRS (in either mode), gets one warning and no file. Names are
/// checked for clashes before any file is written. Returns the written paths in document
/// order.
/// Throws: ValueError for clashing names, an unknown mode or a malformed `geo` record;
/// OSError when a file cannot be written (files of earlier images stay written).
std::vector<std::filesystem::path> write_geojson(const data::TavrinDoc& doc,
                                                 const std::filesystem::path& out_dir,
                                                 const GeoJsonOptions& options = {});

namespace detail {

/// The legacy `crs` member for a CRS text: {"type": "name", "properties": {"name": N}} with
/// N = "urn:ogc:def:crs:AUTH::CODE" for an "AUTH:CODE" text, else the text itself (WKT,
/// which GDAL also reads from the name).
core::Json crs_member(const std::string& crs);

}  // namespace detail

}  // namespace quoril_tavrin::infer::writers
