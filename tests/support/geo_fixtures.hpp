#pragma once
// Tiny georeferenced inputs written with GDAL for the raster, tiling and
// conversion tests: GeoTIFFs (or any GDAL raster format) and line Shapefiles.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

namespace quoril_tavrin::testing {

/// What `write_raster` writes.
struct RasterParams {
  std::int64_t width = 16;
  std::int64_t height = 16;
  int bands = 3;
  GDALDataType type = GDT_Byte;
  std::optional<std::array<double, 6>> geotransform;  ///< GDAL order; none writes no geotransform.
  std::optional<int> epsg;                            ///< None writes no CRS.
  std::string driver = "GTiff";
  /// Sample of band b (1-based) at column x, row y.
  std::function<double(int b, std::int64_t x, std::int64_t y)> value =
      [](int b, std::int64_t x, std::int64_t y) { return static_cast<double>(b * 10 + x + y); };
};

inline void register_gdal_for_tests() {
  static bool done = [] {
    GDALAllRegister();
    return true;
  }();
  (void)done;
}

/// Writes the raster at `path` (formats without Create support, such as PNG, go through a
/// MEM raster and CreateCopy). Returns false on failure.
inline bool write_raster(const std::filesystem::path& path, const RasterParams& params) {
  register_gdal_for_tests();
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDatasetH ds = GDALCreate(mem, "", static_cast<int>(params.width),
                               static_cast<int>(params.height), params.bands, params.type, nullptr);
  if (ds == nullptr) return false;
  std::vector<double> row(static_cast<std::size_t>(params.width));
  for (int b = 1; b <= params.bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    for (std::int64_t y = 0; y < params.height; ++y) {
      for (std::int64_t x = 0; x < params.width; ++x) row[static_cast<std::size_t>(x)] = params.value(b, x, y);
      if (GDALRasterIO(band, GF_Write, 0, static_cast<int>(y), static_cast<int>(params.width), 1,
                       row.data(), static_cast<int>(params.width), 1, GDT_Float64, 0, 0) != CE_None) {
        GDALClose(ds);
        return false;
      }
    }
  }
  if (params.geotransform) {
    std::array<double, 6> gt = *params.geotransform;
    GDALSetGeoTransform(ds, gt.data());
  }
  if (params.epsg) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, *params.epsg);
    GDALSetSpatialRef(ds, srs);
    OSRDestroySpatialReference(srs);
  }
  GDALDriverH drv = GDALGetDriverByName(params.driver.c_str());
  GDALDatasetH out = GDALCreateCopy(drv, path.c_str(), ds, FALSE, nullptr, nullptr, nullptr);
  GDALClose(ds);
  if (out == nullptr) return false;
  GDALClose(out);
  // Keep the folder free of side files that a test might count.
  std::error_code ec;
  std::filesystem::remove(path.string() + ".aux.xml", ec);
  return true;
}

/// One feature of a test Shapefile: WKT geometry (empty = null shape) and its "class" text.
struct ShapeFeature {
  std::string wkt;
  std::string cls;
};

/// Writes a Shapefile (.shp, .shx, .dbf, and .prj when `epsg` is given) with one text
/// field "class". `type` is the layer geometry type. Returns false on failure.
inline bool write_shapefile(const std::filesystem::path& path,
                            const std::vector<ShapeFeature>& features, std::optional<int> epsg,
                            OGRwkbGeometryType type = wkbLineString) {
  register_gdal_for_tests();
  GDALDriverH drv = GDALGetDriverByName("ESRI Shapefile");
  GDALDatasetH ds = GDALCreate(drv, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (ds == nullptr) return false;
  OGRSpatialReferenceH srs = nullptr;
  if (epsg) {
    srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, *epsg);
  }
  OGRLayerH layer = GDALDatasetCreateLayer(ds, path.stem().c_str(), srs, type, nullptr);
  if (srs != nullptr) OSRDestroySpatialReference(srs);
  if (layer == nullptr) {
    GDALClose(ds);
    return false;
  }
  OGRFieldDefnH fld = OGR_Fld_Create("class", OFTString);
  OGR_L_CreateField(layer, fld, TRUE);
  OGR_Fld_Destroy(fld);
  bool ok = true;
  for (const auto& f : features) {
    OGRFeatureH feat = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFieldString(feat, 0, f.cls.c_str());
    if (!f.wkt.empty()) {
      OGRGeometryH g = nullptr;
      char* text = const_cast<char*>(f.wkt.c_str());
      if (OGR_G_CreateFromWkt(&text, nullptr, &g) != OGRERR_NONE) ok = false;
      if (g != nullptr) {
        OGR_F_SetGeometry(feat, g);
        OGR_G_DestroyGeometry(g);
      }
    }
    if (OGR_L_CreateFeature(layer, feat) != OGRERR_NONE) ok = false;
    OGR_F_Destroy(feat);
  }
  GDALClose(ds);
  return ok;
}

/// The inputs of a small conversion in `dir`: scene.tif (64 x 64, EPSG:32633, 1 m pixels,
/// top-left corner at 500000, 4000064), labels.json (one class "road") and v.geojson (one
/// line over the raster). Returns false when the raster cannot be written.
inline bool write_small_scene(const std::filesystem::path& dir) {
  if (!write_raster(dir / "scene.tif",
                    {.width = 64, .height = 64,
                     .geotransform = std::array<double, 6>{500000, 1, 0, 4000064, 0, -1},
                     .epsg = 32633})) {
    return false;
  }
  auto put = [&](const char* name, const char* text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  };
  put("labels.json", R"({"name": "roads", "classes": [{"id": 1, "name": "road"}]})");
  put("v.geojson", R"({"type": "FeatureCollection", "crs": "EPSG:32633", "features": [
    {"type": "Feature", "properties": {}, "geometry": {"type": "LineString",
     "coordinates": [[500004, 4000060], [500020, 4000060]]}}]})");
  return true;
}

}  // namespace quoril_tavrin::testing
