/*
 * Converts lines in pixel coordinates to GeoJSON, either for a single image in memory or as one
 * file per image of a document. Both entry points reduce their input to the same line records and
 * share one routine that maps the points through the geotransform, reprojects them if asked and
 * builds the features. The document writer works in two passes: the first reads the georeferences,
 * drops images it cannot place and checks the output names; the second builds and saves. The line
 * records point into the caller's data, which has to stay put meanwhile.
 */
#include "quoril_tavrin/infer/writers/geojson.hpp"

#include <cmath>
#include <map>
#include <utility>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::infer::writers {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kWgs84 = "EPSG:4326";

// The comparison is exact, so "WGS84" is refused. Code after this call can treat anything other
// than "wgs84" as native.
void check_mode(const std::string& mode) {
  if (mode != GEOJSON_WGS84 && mode != GEOJSON_NATIVE) {
    throw core::ValueError("GeoJSON crs must be 'wgs84' or 'native', got " +
                           core::str_repr(mode));
  }
}

}  // namespace

namespace detail {

Json crs_member(const std::string& crs) {
  std::string name = crs;
  const std::size_t colon = crs.find(':');
  // "AUTH:CODE" (what the raster reader gives for a CRS with an identifier); anything else
  // is WKT or another CRS text that GDAL parses from the name as it is.
  const bool auth_code = colon != std::string::npos && colon > 0 && colon + 1 < crs.size() &&
                         crs.find_first_of(":[ \"", colon + 1) == std::string::npos &&
                         crs.find_first_of("[ \"") == std::string::npos;
  // "EPSG:25832" becomes "urn:ogc:def:crs:EPSG::25832", with an empty version between the two
  // colons. A text that is already such a URN has further colons and passes through unchanged, as
  // does WKT because of its brackets and quotes.
  if (auth_code) name = "urn:ogc:def:crs:" + crs.substr(0, colon) + "::" + crs.substr(colon + 1);
  Json member = Json::object();
  member["type"] = "name";
  member["properties"] = Json::object();
  member["properties"]["name"] = name;
  return member;
}

}  // namespace detail

namespace {

// One line to write: a detection, or an annotation whose score may be absent.
struct LineRecord {
  std::int64_t category_id;
  Json score;
  // Borrowed from the detection or annotation, which must outlive the record.
  const Points* points;
  std::array<bool, 2> cut_ends;
};

Json collection_of(const std::vector<LineRecord>& lines, const data::GeoRef& georef,
                   const std::string& image_name,
                   const std::function<std::string(std::int64_t)>& category_name,
                   const GeoJsonOptions& options) {
  check_mode(options.crs);
  const bool wgs84 = options.crs == GEOJSON_WGS84;
  if (georef.crs.empty()) {
    // Map coordinates without a crs member read as longitude/latitude (RFC 7946).
    throw core::ValueError(image_name + (wgs84 ? ": the raster has no CRS, so its detections "
                                                 "cannot be given in WGS 84"
                                               : ": the raster has no CRS, so a GeoJSON of its "
                                                 "map coordinates would read as WGS 84"));
  }
  // Stays empty in native mode, which the loop below tests to leave the coordinates in the
  // raster's CRS. Made once for all lines.
  data::ReprojectFn to_lonlat;
  if (wgs84) to_lonlat = data::reproject_fn(georef.crs, kWgs84);

  Json features = Json::array();
  for (const LineRecord& line : lines) {
    // A GeoJSON LineString needs at least two positions.
    if (line.points->rows() < 2) continue;
    Points world = georef.pixel_to_world(*line.points);
    if (to_lonlat) world = to_lonlat(world);
    // Tested after reprojection, so it catches points that either step could not map. One such
    // vertex drops the whole line, since leaving out just the vertex would change its shape.
    if (!world.allFinite()) {
      core::warn(image_name + ": a line of category " + std::to_string(line.category_id) +
                 " does not map to finite coordinates; left out of the GeoJSON");
      continue;
    }
    Json coords = Json::array();
    for (Eigen::Index r = 0; r < world.rows(); ++r) {
      coords.push_back(Json::array({world(r, 0), world(r, 1)}));
    }
    Json feature = Json::object();
    feature["type"] = "Feature";
    feature["properties"] = Json::object();
    // A reference into `feature`: it has to be filled before `feature` is moved into the array.
    Json& props = feature["properties"];
    props["category_id"] = line.category_id;
    props["category"] = category_name(line.category_id);
    props["score"] = line.score;
    props["cut_ends"] = Json::array({line.cut_ends[0], line.cut_ends[1]});
    props["image"] = image_name;
    feature["geometry"] = Json::object();
    feature["geometry"]["type"] = "LineString";
    feature["geometry"]["coordinates"] = std::move(coords);
    features.push_back(std::move(feature));
  }

  Json fc = Json::object();
  fc["type"] = "FeatureCollection";
  // RFC 7946 coordinates are WGS 84 by definition and carry no crs member.
  if (!wgs84) fc["crs"] = detail::crs_member(georef.crs);
  fc["features"] = std::move(features);
  return fc;
}

}  // namespace

Json feature_collection(const std::vector<Detection>& detections, const data::GeoRef& georef,
                        const std::string& image_name,
                        const std::function<std::string(std::int64_t)>& category_name,
                        const GeoJsonOptions& options) {
  std::vector<LineRecord> lines;
  lines.reserve(detections.size());
  for (const Detection& det : detections) {
    // Unknown cut ends are written as false, false, so the output does not tell them from ends
    // known to be uncut.
    lines.push_back({det.category_id, det.score, &det.points,
                     det.cut_ends.value_or(std::array<bool, 2>{false, false})});
  }
  return collection_of(lines, georef, image_name, category_name, options);
}

std::string geojson_file_name(const std::string& file_name) {
  // Folders are dropped and just the last suffix goes: "a/b.c.tif" gives "b.c.geojson". A name
  // ending in a slash has no file name part and is refused below.
  const std::string stem = fs::path(file_name).filename().stem().string();
  if (stem.empty() || stem == "." || stem == "..") {
    throw core::ValueError("cannot derive a GeoJSON file name from file_name " +
                           core::str_repr(file_name));
  }
  return stem + ".geojson";
}

void check_geojson_names(const std::vector<std::string>& file_names) {
  std::map<std::string, const std::string*> seen;
  for (const std::string& name : file_names) {
    // `emplace` keeps the first entry on a clash, so `it` still leads to the earlier image.
    // "a/x.tif" and "b/x.png" clash, as both give "x.geojson".
    const auto [it, fresh] = seen.emplace(geojson_file_name(name), &name);
    if (!fresh) {
      throw core::ValueError("images " + core::str_repr(*it->second) + " and " +
                             core::str_repr(name) + " would both be written to " +
                             core::str_repr(it->first) + "; give them different stems");
    }
  }
}

std::optional<data::GeoRef> georef_from_record(const Json& geo) {
  if (geo.is_null()) return std::nullopt;
  const auto bad = [&] {
    return core::ValueError("not a georeference record: " + core::dump_json(geo));
  };
  if (!geo.is_object() || !geo.contains("geotransform")) throw bad();
  const Json& gt = geo["geotransform"];
  if (!gt.is_array() || gt.size() != 6) throw bad();
  std::array<double, 6> v{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!gt[i].is_number()) throw bad();
    v[i] = gt[i].get<double>();
  }
  data::GeoRef georef;
  georef.transform = data::GeoTransform::from_gdal(v);
  // A missing or null CRS is not an error here; `write_geojson` skips an image whose CRS text is
  // empty.
  if (geo.contains("crs") && !geo["crs"].is_null()) {
    if (!geo["crs"].is_string()) throw bad();
    georef.crs = geo["crs"].get<std::string>();
  }
  if (!georef.has_georeference()) return std::nullopt;
  return georef;
}

std::vector<fs::path> write_geojson(const data::TavrinDoc& doc, const fs::path& out_dir,
                                    const GeoJsonOptions& options) {
  // Checked here as well as in `collection_of`, which does not run for a document with no image to
  // write.
  check_mode(options.crs);
  const bool wgs84 = options.crs == GEOJSON_WGS84;

  // Everything is decided before the first file is written, so that a clash leaves none.
  struct Item {
    // Points to an image held by `doc.images`, so `doc` must not change while the items are in
    // use.
    const data::TavrinImage* image;
    data::GeoRef georef;
  };
  std::vector<Item> items;
  std::vector<std::string> names;
  for (const data::ImagePtr& image : doc.images) {
    std::optional<data::GeoRef> georef;
    // `georef_from_record` does not know which image it reads, so the file name is added here.
    try {
      georef = georef_from_record(image->geo);
    } catch (const core::ValueError& e) {
      throw core::ValueError(image->file_name + ": " + e.what());
    }
    if (!georef) {
      core::warn(image->file_name + ": no georeference; no GeoJSON written");
      continue;
    }
    if (georef->crs.empty()) {
      // Without a crs member, map coordinates would read as longitude/latitude.
      core::warn(image->file_name + ": the raster has no CRS; no GeoJSON written" +
                 (wgs84 ? "" : " (without one its map coordinates would read as WGS 84)"));
      continue;
    }
    items.push_back({image.get(), std::move(*georef)});
    // Skipped images do not get this far, so their names cannot cause a clash.
    names.push_back(image->file_name);
  }
  check_geojson_names(names);

  const auto by_image = doc.anns_by_image();
  const auto category_name = [&doc](std::int64_t id) { return doc.category_name(id); };
  std::vector<fs::path> written;
  for (const Item& item : items) {
    std::vector<LineRecord> lines;
    // An image without annotations still gets a file, with an empty feature list.
    if (const auto* anns = by_image.find(item.image->id)) {
      for (const data::AnnotationPtr& ann : *anns) {
        lines.push_back({ann->category_id, ann->score ? Json(*ann->score) : Json(nullptr),
                         &ann->points, ann->cut_ends});
      }
    }
    const Json fc =
        collection_of(lines, item.georef, item.image->file_name, category_name, options);
    const fs::path path = out_dir / geojson_file_name(item.image->file_name);
    core::save_json(path, fc);
    written.push_back(path);
  }
  return written;
}

}  // namespace quoril_tavrin::infer::writers
