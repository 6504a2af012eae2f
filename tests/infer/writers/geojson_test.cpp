/*
 * Writes GeoJSON from documents with known georeferences and checks that the lines can be
 * recovered from the files. The main test goes full circle: pixel vertices are written as map
 * coordinates, read again by GDAL as an independent reader, reprojected to the raster's CRS and
 * turned back into pixels. The other tests cover a CRS that has no EPSG code, images that cannot
 * be placed on a map, and output names that collide. The documents all carry the same two lines on
 * each image, so the expected vertices come from one shared table.
 */
#include "quoril_tavrin/infer/writers/geojson.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cpl_conv.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/geo_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::infer::writers {
namespace {

namespace fs = std::filesystem;
using core::Json;
using data::TavrinDoc;

// Lines of one image: a cut one with a score and a plain one without.
struct Line {
  std::int64_t category_id;
  // An empty score is expected as a JSON null in the feature's properties, not as a missing key.
  std::optional<double> score;
  std::vector<std::array<double, 2>> xy;
  std::array<bool, 2> cut;
};
// The two lines differ in vertex count, score and cut ends, so features written in the wrong order
// would fail the comparisons.
const std::vector<Line> kLines = {{1, 0.75, {{1.5, 2.0}, {30.25, 17.0}, {60.0, 0.0}}, {false, true}},
                                  {2, std::nullopt, {{0.0, 40.0}, {63.5, 39.5}}, {false, false}}};

// Gives each named image a copy of the shared lines. The second item of a pair becomes the image's
// geo record as it stands, and a JSON null there means no georeference.
TavrinDoc doc_with(const std::vector<std::pair<std::string, Json>>& images) {
  TavrinDoc doc = TavrinDoc::new_(
      core::parse_json(R"([{"id": 1, "name": "road"}, {"id": 2, "name": "fence"}])"));
  for (const auto& [name, geo] : images) {
    auto img = std::make_shared<data::TavrinImage>();
    // Ids are drawn from the document just before each add, so the image must be added before the
    // next one asks for its id.
    img->id = doc.next_image_id();
    img->file_name = name;
    img->width = 64;
    img->height = 48;
    img->geo = geo;
    doc.add_image(img);
    for (const Line& l : kLines) {
      auto ann = std::make_shared<data::TavrinAnnotation>();
      ann->id = doc.next_annotation_id();
      ann->image_id = img->id;
      ann->category_id = l.category_id;
      ann->score = l.score;
      ann->cut_ends = l.cut;
      ann->points = Points(static_cast<Eigen::Index>(l.xy.size()), 2);
      for (std::size_t i = 0; i < l.xy.size(); ++i) {
        ann->points(static_cast<Eigen::Index>(i), 0) = l.xy[i][0];
        ann->points(static_cast<Eigen::Index>(i), 1) = l.xy[i][1];
      }
      doc.add_annotation(ann);
    }
  }
  return doc;
}

// Takes the six numbers in GDAL's order: x origin, x per column, x per row, y origin, y per
// column, y per row. An empty crs stands for a raster whose position is known but whose CRS is
// not.
Json geo_record(const std::array<double, 6>& gdal, const std::string& crs) {
  return data::GeoRef{data::GeoTransform::from_gdal(gdal), crs}.to_json();
}

// The file as GDAL reads it: its layer's CRS and each feature's vertices.
struct OgrRead {
  std::string crs_wkt;
  std::string authority;
  std::vector<Points> lines;
  std::vector<std::string> categories;
};

OgrRead read_with_ogr(const fs::path& path) {
  // The drivers must be registered before the open call, or GDAL finds nothing that can read the
  // file.
  testing::register_gdal_for_tests();
  OgrRead out;
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  // A file that cannot be opened gives an empty result, which the callers catch through their
  // checks on the line count or the CRS text.
  if (ds == nullptr) return out;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    // Copied into a string first, because the buffer belongs to GDAL and is released on the next
    // line with its own free function.
    out.crs_wkt = wkt;
    CPLFree(wkt);
    const char* auth = OSRGetAuthorityName(srs, nullptr);
    const char* code = OSRGetAuthorityCode(srs, nullptr);
    // Both parts are needed to form text such as "EPSG:4326"; a CRS without a code leaves the
    // authority empty.
    if (auth != nullptr && code != nullptr) out.authority = std::string(auth) + ":" + code;
  }
  OGR_L_ResetReading(layer);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    // The geometry is borrowed from the feature, so its vertices are copied out before the feature
    // is destroyed below.
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    Points p(OGR_G_GetPointCount(g), 2);
    for (int i = 0; i < OGR_G_GetPointCount(g); ++i) {
      p(i, 0) = OGR_G_GetX(g, i);
      p(i, 1) = OGR_G_GetY(g, i);
    }
    out.lines.push_back(p);
    out.categories.emplace_back(OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "category")));
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return out;
}

TEST(GeoJsonWriter, VerticesMapBackToTheDetectionsInBothModes) {
  struct Case {
    const char* name;
    std::array<double, 6> gt;
    const char* mode;
  };
  // The rotated transforms have non-zero cross terms, so both map axes depend on both pixel axes.
  // A writer that ignored those terms or swapped them would pass the north-up cases and fail here.
  const Case cases[] = {
      {"north_up_wgs84", {500000, 2, 0, 4000000, 0, -2}, "wgs84"},
      {"north_up_native", {500000, 2, 0, 4000000, 0, -2}, "native"},
      {"rotated_wgs84", {500000, 1.5, 0.5, 4000000, 0.4, -1.8}, "wgs84"},
      {"rotated_native", {500000, 1.5, 0.5, 4000000, 0.4, -1.8}, "native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const TavrinDoc doc = doc_with({{"rasters/scene.tif", geo_record(c.gt, "EPSG:32633")}});
    const auto written = write_geojson(doc, dir.path(), {.crs = c.mode});
    // The output name keeps only the stem of the image name: "rasters/scene.tif" gives
    // "scene.geojson" directly in the target folder.
    ASSERT_EQ(written, std::vector<fs::path>{dir.path() / "scene.geojson"});

    const bool wgs84 = std::string(c.mode) == "wgs84";
    const Json fc = core::load_json_file(written[0]);
    if (wgs84) {
      EXPECT_FALSE(fc.contains("crs"));
      // Longitude first: UTM zone 33 is centred on 15 degrees east, this corner near 36 north.
      const Json& first = fc["features"][0]["geometry"]["coordinates"][0];
      // An easting of 500000 is the false easting of a UTM zone and so lies on its central
      // meridian. The first vertex is only a few metres from there, far less than the tolerance of
      // 0.01 degrees.
      EXPECT_NEAR(first[0].get<double>(), 15.0, 0.01);
      EXPECT_NEAR(first[1].get<double>(), 36.1, 0.1);
    } else {
      EXPECT_EQ(core::dump_json(fc["crs"]),
                R"({"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::32633"}})");
    }
    // Compared as text, which also fixes the order of the keys. The image name appears with its
    // folder, unlike in the output name.
    EXPECT_EQ(core::dump_json(fc["features"][0]["properties"]),
              R"({"category_id": 1, "category": "road", "score": 0.75, "cut_ends": [false, true], )"
              R"("image": "rasters/scene.tif"})");
    EXPECT_TRUE(fc["features"][1]["properties"]["score"].is_null());

    const OgrRead read = read_with_ogr(written[0]);
    // The WGS 84 file has no crs member, and GDAL then takes the GeoJSON default, which it reports
    // as EPSG:4326.
    EXPECT_EQ(read.authority, wgs84 ? "EPSG:4326" : "EPSG:32633");
    EXPECT_EQ(read.categories, (std::vector<std::string>{"road", "fence"}));
    ASSERT_EQ(read.lines.size(), kLines.size());
    const data::GeoRef georef{data::GeoTransform::from_gdal(c.gt), "EPSG:32633"};
    // Leads from the CRS of the file to that of the raster. In native mode both are the same, so
    // only the pixel transform is left to undo.
    const data::ReprojectFn back = data::reproject_fn(wgs84 ? "EPSG:4326" : "EPSG:32633",
                                                      "EPSG:32633");
    for (std::size_t k = 0; k < kLines.size(); ++k) {
      const Points px = georef.world_to_pixel(back(read.lines[k]));
      ASSERT_EQ(px.rows(), static_cast<Eigen::Index>(kLines[k].xy.size()));
      for (Eigen::Index r = 0; r < px.rows(); ++r) {
        // The tolerance is in pixels, so coordinates rounded too coarsely on writing would fail.
        // In degrees this matters most: with pixels of 2 m, a millionth of a pixel is about 2e-11
        // degrees of latitude.
        EXPECT_NEAR(px(r, 0), kLines[k].xy[r][0], 1e-6);
        EXPECT_NEAR(px(r, 1), kLines[k].xy[r][1], 1e-6);
      }
    }
  }
}

TEST(GeoJsonWriter, NativeCrsWithoutCodeIsReadBackByGdal) {
  testing::TempDir dir;
  const std::string crs = data::crs_to_string(data::Crs::from_user_input(
      "+proj=tmerc +lat_0=0 +lon_0=13.3 +k=0.9996 +x_0=400000 +y_0=0 +ellps=GRS80 +units=m "
      "+no_defs +type=crs"));
  // Guards the premise: if this definition were matched to an EPSG code, the test would no longer
  // cover a CRS without one.
  ASSERT_EQ(crs.find("EPSG:"), std::string::npos) << crs;
  const TavrinDoc doc = doc_with({{"a.tif", geo_record({400000, 1, 0, 5000000, 0, -1}, crs)}});
  const auto written = write_geojson(doc, dir.path(), {.crs = "native"});
  ASSERT_EQ(written.size(), 1u);
  const OgrRead read = read_with_ogr(written[0]);
  ASSERT_FALSE(read.crs_wkt.empty());
  OGRSpatialReferenceH got = OSRNewSpatialReference(read.crs_wkt.c_str());
  OGRSpatialReferenceH want = OSRNewSpatialReference(nullptr);
  OSRSetFromUserInput(want, crs.c_str());
  // Compares the two definitions by meaning, since the WKT text of equal systems can differ.
  EXPECT_TRUE(OSRIsSame(got, want)) << read.crs_wkt;
  OSRDestroySpatialReference(got);
  OSRDestroySpatialReference(want);
}

TEST(GeoJsonWriter, ImagesWithoutUsableGeoreferenceWarnAndClashesWriteNothing) {
  testing::TempDir dir;
  const Json no_crs = geo_record({10, 1, 0, 20, 0, -1}, "");
  // One image has no geo record, the other has a transform but no CRS; each is expected to give
  // one warning, in image order.
  const TavrinDoc doc = doc_with({{"plain.png", nullptr}, {"local.tif", no_crs}});
  {
    core::ScopedWarningCapture warnings;
    EXPECT_TRUE(write_geojson(doc, dir.path() / "wgs").empty());
    ASSERT_EQ(warnings.messages().size(), 2u);
    EXPECT_EQ(warnings.messages()[0], "plain.png: no georeference; no GeoJSON written");
    EXPECT_NE(warnings.messages()[1].find("local.tif: the raster has no CRS"), std::string::npos);
  }
  {
    // Nor in its own frame: map coordinates without a crs member read as longitude/latitude.
    core::ScopedWarningCapture warnings;
    EXPECT_TRUE(write_geojson(doc, dir.path() / "native", {.crs = "native"}).empty());
    ASSERT_EQ(warnings.messages().size(), 2u);
    EXPECT_EQ(warnings.messages()[1],
              "local.tif: the raster has no CRS; no GeoJSON written (without one its map "
              "coordinates would read as WGS 84)");
    // The output folder is not even created when there is nothing to write.
    EXPECT_FALSE(fs::exists(dir.path() / "native"));
  }

  const Json geo = geo_record({500000, 1, 0, 4000000, 0, -1}, "EPSG:32633");
  // Folder and suffix are both dropped from the output name, so these two different images end up
  // at "scene.geojson".
  const TavrinDoc clash = doc_with({{"a/scene.tif", geo}, {"b/scene.tiff", geo}});
  try {
    write_geojson(clash, dir.path() / "clash");
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "images 'a/scene.tif' and 'b/scene.tiff' would both be written to 'scene.geojson'; "
              "give them different stems");
  }
  // The clash has to be found before the folder is made, so that a refused call leaves no trace.
  EXPECT_FALSE(fs::exists(dir.path() / "clash"));
  EXPECT_THROW(write_geojson(clash, dir.path() / "x", {.crs = "utm"}), core::ValueError);
}

}  // namespace
}  // namespace quoril_tavrin::infer::writers
