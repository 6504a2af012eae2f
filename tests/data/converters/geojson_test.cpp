/*
 * Checks the conversion of GeoJSON and Shapefile vectors into image annotations, from cleaning the
 * options through reading vectors, splitting geometries and looking up labels to the finished
 * document. The early tests call those steps on their own. The convert_geo tests write a raster or
 * image and a vector file into a temporary folder, run the conversion, and read back images,
 * annotations and the conversion record. World coordinates are mostly chosen so that pixel
 * positions follow by simple subtraction. What is left out of the result is expected to appear as
 * a named count in skipped.
 */
#include "quoril_tavrin/data/converters/geojson.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/points.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::data::converters {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::pts;
using testing::RasterParams;
using testing::throws_with;

Json parse(const std::string& text) { return core::parse_json(text); }

// The order of the classes matters: the per_class record is expected to list road before rail. The
// alias lets tests tell the label as written, street, from the class it resolves to.
LabelSpace road_labels() {
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = 4, .aliases = {"street"}},
                     ClassSpec{.id = 2, .name = "rail"}},
                    "roads");
}

/// "<geometry type or none>|<properties as JSON>" of each feature.
std::vector<std::string> summary(const VectorData& v) {
  // Features without a geometry are kept as none, so the position in the result is still the
  // position of the feature in the file. The properties are compared as text, which pins their
  // order and number format as well.
  std::vector<std::string> out;
  for (const auto& f : v.features) {
    out.push_back((f.geometry ? f.geometry->geom_type() : std::string("none")) + "|" +
                  core::dump_json(f.properties));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Options

TEST(GeoConvertOptions, DefaultsSerialiseInDeclarationOrder) {
  GeoConvertOptions o;
  o.normalize();
  // Comparing the dumped text rather than single fields fixes the order of the keys too, and shows
  // that unset options are written as null instead of being left out.
  EXPECT_EQ(core::dump_json(o.to_dict()),
            R"({"class_field": "class", "class_const": null, "class_map": null, )"
            R"("polygons": "skip", "assume_vector_crs": null, "tile": false, "chip": 768, )"
            R"("overlap": 128, "min_length_px": 10.0, "neg_keep": 0.1, "seed": 0, )"
            R"("bands": [1, 2, 3], "stretch": "percentile", "chip_dir": "chips", )"
            R"("chip_format": "png", "keep_raster": false, "group_block": 4096})");
  // The unset map was written as null above; once it is set, it becomes a plain object.
  o.class_map = core::OrderedMap<std::string, std::string>{{"rr", "rail"}};
  EXPECT_EQ(o.to_dict()["class_map"], (Json{{"rr", "rail"}}));
}

TEST(GeoConvertOptions, NormalizeCleansChipFormatAndChecksFieldsInOrder) {
  // All leading dots go and the letters become lower case, but jpeg is not shortened to jpg.
  const std::pair<const char*, const char*> formats[] = {
      {".PNG", "png"}, {"JPG", "jpg"}, {"..jpeg", "jpeg"}, {"png", "png"}};
  for (const auto& [given, want] : formats) {
    GeoConvertOptions o{.chip_format = given};
    o.normalize();
    EXPECT_EQ(o.chip_format, want) << given;
  }
  struct Case {
    const char* name;
    GeoConvertOptions opts;
    std::string message;
  };
  // Fields are checked in a fixed order and the first fault wins: polygons_first has a bad stretch
  // too, yet only polygons is reported. Unlike chip_format, polygons is compared as written, so
  // Boundary is refused. The folder a/../../x looks harmless at its start, but the first .. only
  // cancels a and the second one leaves the output folder.
  const Case cases[] = {
      {"format", {.chip_format = ".TIF"}, "chip_format must be png|jpg, got 'tif'"},
      {"polygons_case", {.polygons = "Boundary"}, "polygons must be 'skip' or 'boundary', got 'Boundary'"},
      {"polygons_first", {.polygons = "x", .stretch = "y"}, "polygons must be 'skip' or 'boundary', got 'x'"},
      {"stretch", {.stretch = "linear"}, "stretch must be 'percentile' or 'none', got 'linear'"},
      {"chip_dir_absolute", {.chip_dir = "/tmp/chips"},
       "chip_dir must be a folder inside the output folder, got '/tmp/chips'"},
      {"chip_dir_climbs", {.chip_dir = "../x"},
       "chip_dir must be a folder inside the output folder, got '../x'"},
      {"chip_dir_climbs_late", {.chip_dir = "a/../../x"},
       "chip_dir must be a folder inside the output folder, got 'a/../../x'"},
      {"chip_dir_empty", {.chip_dir = ""}, "chip_dir must be a folder inside the output folder, got ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // normalize changes the object it is called on, so it works on a copy of the constant case.
    GeoConvertOptions o = c.opts;
    EXPECT_TRUE(throws_with<ConverterError>([&] { o.normalize(); }, c.message));
  }
  // Folders that stay inside, however written, pass.
  for (const char* dir : {"chips", "a/../chips", "./chips/", ".", "..chips"}) {
    // a/../chips comes down to chips, and ..chips is an ordinary folder name that merely begins
    // with two dots. A check that only looks for two dots in the text would refuse both.
    GeoConvertOptions o{.chip_dir = dir};
    EXPECT_NO_THROW(o.normalize()) << dir;
  }
  // The converter's error is an invalid-value error.
  EXPECT_THROW(GeoConvertOptions{.polygons = "x"}.normalize(), core::ValueError);
}

// ---------------------------------------------------------------------------
// Vector reading

class VectorReading : public ::testing::Test {
 protected:
  fs::path text(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    testing::write_file(p, content);
    return p;
  }
  // The test framework builds a new fixture for each test, so files written by one test are not
  // seen by another.
  testing::TempDir dir_;
};

TEST_F(VectorReading, GeoJsonGivesOneEntryPerFeatureAndTheCrsOfTheFile) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> assume;
    std::string crs;
    std::vector<std::string> want;
  };
  // The cases show where the CRS comes from. A usable name in the file's own crs member wins over
  // the assumed one; without it the assumed CRS is taken, and without that EPSG:4326. The CRS84
  // name is turned into EPSG:4326, while other names are passed on as written. A crs member
  // without a usable name, such as the number 5, counts as absent.
  const Case cases[] = {
      {"null_features", R"({"type": "FeatureCollection", "features": null})", {}, "EPSG:4326", {}},
      {"missing_features", R"({"type": "FeatureCollection"})", "EPSG:3857", "EPSG:3857", {}},
      {"bare_line", R"({"type": "LineString", "coordinates": [[0, 0], [1, 1]]})", {}, "EPSG:4326",
       {"LineString|{}"}},
      {"bare_point", R"({"type": "Point", "coordinates": [1, 2]})", {}, "EPSG:4326", {"Point|{}"}},
      {"single_feature",
       R"({"type": "Feature", "properties": {"class": "road"},
           "geometry": {"type": "linestring", "coordinates": [[0, 0], [1, 1]]}})",
       {}, "EPSG:4326", {R"(LineString|{"class": "road"})"}},
      {"unusable_entries",
       R"({"type": "FeatureCollection", "features": [
           {"type": "Feature", "geometry": null, "properties": {"a": 1}},
           {"type": "Feature", "geometry": {}},
           {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[0, 0]]}},
           {"type": "Feature", "geometry": {"type": "Curve", "coordinates": []}},
           5, "x",
           {"type": "LineString", "coordinates": [[0, 0], [1, 1]]},
           {"type": "Anything", "geometry": {"type": "Point", "coordinates": [0, 0]}}]})",
       {}, "EPSG:4326",
       {R"(none|{"a": 1})", "none|{}", "none|{}", "none|{}", "none|{}", "none|{}", "none|{}",
        "Point|{}"}},
      {"legacy_crs84_beats_assume",
       R"({"type": "FeatureCollection", "features": [],
           "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:OGC:1.3:crs84"}}})",
       "EPSG:3857", "EPSG:4326", {}},
      {"legacy_string", R"({"type": "FeatureCollection", "features": [], "crs": "EPSG:3857"})", {},
       "EPSG:3857", {}},
      {"legacy_urn_as_written",
       R"({"type": "FeatureCollection", "features": [],
           "crs": {"properties": {"name": "urn:ogc:def:crs:EPSG::32633"}}})",
       {}, "urn:ogc:def:crs:EPSG::32633", {}},
      {"legacy_own_name", R"({"type": "FeatureCollection", "features": [], "crs": {"name": "EPSG:2056"}})",
       {}, "EPSG:2056", {}},
      {"legacy_without_name",
       R"({"type": "FeatureCollection", "features": [], "crs": {"type": "name", "properties": {}}})",
       "EPSG:32633", "EPSG:32633", {}},
      {"legacy_number", R"({"type": "FeatureCollection", "features": [], "crs": 5})", {},
       "EPSG:4326", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which works because the file is read before the next
    // case writes it.
    const VectorData v = read_vectors(text("v.geojson", c.json), c.assume);
    EXPECT_EQ(v.crs, c.crs);
    // Entries that cannot be used are kept as none and not dropped. In unusable_entries eight
    // entries give eight summaries. A bare geometry inside the features list counts as unusable,
    // although the same geometry at the top level is read as a single feature. The last entry has
    // an unknown type but still gives its Point.
    EXPECT_EQ(summary(v), c.want);
  }
  // The suffix is compared in lower case.
  EXPECT_EQ(read_vectors(text("V.GEOJSON", R"({"type": "FeatureCollection"})")).crs, "EPSG:4326");
}

TEST_F(VectorReading, BadFilesRaiseTheirMessages) {
  const fs::path array = text("a.json", "[1, 2]");
  const fs::path empty = text("e.geojson", "{}");
  const fs::path blank = text("b.geojson", R"({"type": ""})");
  // This file and the next are empty: the suffix alone decides the format, and an unsupported one
  // is refused whatever the content.
  const fs::path gpkg = text("v.gpkg", "");
  const fs::path bare = text("vectors", "");
  EXPECT_TRUE(throws_with<ConverterError>([&] { read_vectors(array); },
                                          array.string() + ": top level must be an object"));
  EXPECT_TRUE(throws_with<ConverterError>([&] { read_vectors(empty); },
                                          empty.string() + ": not a GeoJSON object (no 'type')"));
  EXPECT_TRUE(throws_with<ConverterError>([&] { read_vectors(blank); },
                                          blank.string() + ": not a GeoJSON object (no 'type')"));
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] { read_vectors(gpkg); }, "unsupported vector format '.gpkg' (expected .geojson/.json/.shp)"));
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] { read_vectors(bare); }, "unsupported vector format '' (expected .geojson/.json/.shp)"));
  // Properties must be an object. A list there raises a type error, not the converter's own error.
  EXPECT_THROW(read_vectors(text("p.geojson", R"({"type": "Feature", "properties": [1]})")),
               core::TypeError);
  EXPECT_THROW(read_vectors(dir_.path() / "missing.geojson"), core::FileNotFoundError);
}

TEST_F(VectorReading, ShapefilesTakeTheirCrsFromTheProjectionFile) {
  const fs::path shp = dir_.path() / "lines.shp";
  // The empty geometry text stands for a record without a shape. It must come back as a feature
  // with no geometry, so that its attributes stay at their place between the other two.
  ASSERT_TRUE(testing::write_shapefile(shp,
                                       {{"LINESTRING (0 0, 10 10)", "road"},
                                        {"", "rail"},
                                        {"MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))", "road"}},
                                       32633));
  VectorData v = read_vectors(shp);
  EXPECT_EQ(v.crs, "EPSG:32633");
  EXPECT_EQ(summary(v), (std::vector<std::string>{R"(LineString|{"class": "road"})",
                                                  R"(none|{"class": "rail"})",
                                                  R"(MultiLineString|{"class": "road"})"}));

  // An upper-case projection file is found; a blank one counts as missing.
  fs::rename(dir_.path() / "lines.prj", dir_.path() / "lines.PRJ");
  EXPECT_EQ(read_vectors(shp).crs, "EPSG:32633");
  testing::write_file(dir_.path() / "lines.PRJ", "  \n");
  // A Shapefile has no default CRS, unlike GeoJSON. Without a usable projection file the caller
  // has to name one, and the next call, which does not, is refused.
  EXPECT_EQ(read_vectors(shp, "EPSG:3857").crs, "EPSG:3857");
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] { read_vectors(shp); },
      shp.string() + ": no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')"));
  // The projection is checked before the Shapefile is opened.
  const fs::path missing = dir_.path() / "gone.shp";
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] { read_vectors(missing); },
      missing.string() + ": no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')"));
  // With the CRS given, the projection check passes and the missing Shapefile itself is what gets
  // reported.
  EXPECT_THROW(read_vectors(missing, "EPSG:4326"), core::FileNotFoundError);

  const fs::path prj = dir_.path() / "lines.PRJ";
  // The closing bracket is left out, so the text is present but cannot be parsed. That is an
  // error, not a reason to treat the projection as missing.
  testing::write_file(prj, "PROJCS[\"broken\"");
  try {
    read_vectors(shp);
    ADD_FAILURE() << "nothing thrown";
  } catch (const ConverterError& e) {
    const std::string want = prj.string() + ": cannot parse projection WKT: ";
    // Only the start of the message is compared; the reason after the colon is left open.
    EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
  }
}

TEST_F(VectorReading, ShapefilePolygonsGroupHolesWithTheirOuterRings) {
  const fs::path shp = dir_.path() / "areas.shp";
  // A Shapefile record stores its rings as a flat list. The reader has to work out which ring is a
  // hole and which one starts a new polygon: the first record must become one Polygon, the second
  // a MultiPolygon.
  ASSERT_TRUE(testing::write_shapefile(
      shp,
      {{"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))", "a"},
       {"MULTIPOLYGON (((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)))", "b"}},
      4326, wkbPolygon));
  const VectorData v = read_vectors(shp);
  ASSERT_EQ(summary(v), (std::vector<std::string>{R"(Polygon|{"class": "a"})",
                                                  R"(MultiPolygon|{"class": "b"})"}));
  SkipCounter skipped;
  const auto rings = explode_feature(v.features[0].geometry, "boundary", skipped);
  // The outer ring and its hole each become a line. Each has five rows: four corners and the
  // closing vertex that repeats the first.
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings[0].rows(), 5);
  EXPECT_EQ(rings[1].rows(), 5);
  // Two separate outer rings and no holes also give two lines.
  EXPECT_EQ(explode_feature(v.features[1].geometry, "boundary", skipped).size(), 2u);
}

// ---------------------------------------------------------------------------
// Explosion and labels

TEST(GeoExplode, GeometriesBecomeLinesOrCounts) {
  const char* square = "[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]]";
  const char* hole = "[[2, 2], [4, 2], [4, 4], [2, 2]]";
  const std::string poly = std::string(R"({"type": "Polygon", "coordinates": [)") + square + ", " +
                           hole + "]}";
  const std::string multi3 =
      R"({"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1], [0, 0]]],
          [[[5, 5], [6, 5], [6, 6], [5, 5]]], [[[8, 8], [9, 8], [9, 9], [8, 8]]]]})";
  struct Case {
    const char* name;
    std::string geometry;  // empty: no geometry
    const char* polygons;
    std::vector<std::array<double, 2>> first_vertices;  // of each line
    const char* skipped;
  };
  // Counts are per geometry, not per part: a skipped MultiPolygon of three polygons counts once,
  // and so does a MultiPoint of two points. A collection is different: it is opened, and each
  // member is kept or counted by itself, in the order of the file. Heights are dropped, so a
  // vertex of 0, 1, 5 starts a line at 0, 1.
  const Case cases[] = {
      {"none", "", "skip", {}, R"({"empty_geometry": 1})"},
      {"empty_line", R"({"type": "LineString", "coordinates": []})", "skip", {},
       R"({"empty_geometry": 1})"},
      {"line_z", R"({"type": "LineString", "coordinates": [[0, 1, 5], [1, 2, 6]]})", "skip",
       {{0, 1}}, "{}"},
      {"two_part_lines", R"({"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[5, 5], [6, 6]]]})",
       "skip", {{0, 0}, {5, 5}}, "{}"},
      {"polygon_boundary", poly, "boundary", {{0, 0}, {2, 2}}, "{}"},
      {"polygon_skip", poly, "skip", {}, R"({"polygon": 1})"},
      {"multipolygon_skip", multi3, "skip", {}, R"({"polygon": 1})"},
      {"multipolygon_boundary", multi3, "boundary", {{0, 0}, {5, 5}, {8, 8}}, "{}"},
      {"multipoint", R"({"type": "MultiPoint", "coordinates": [[0, 0], [1, 1]]})", "boundary", {},
       R"({"point": 1})"},
      {"collection",
       R"({"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [0, 0]},
           {"type": "Polygon", "coordinates": []},
           {"type": "LineString", "coordinates": [[3, 3], [4, 4]]}]})",
       "skip", {{3, 3}}, R"({"point": 1, "empty_geometry": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VectorGeometry> g;
    // An empty text leaves the geometry unset, which stands for a feature that has none.
    if (!c.geometry.empty()) g = shape(parse(c.geometry));
    SkipCounter skipped;
    const auto lines = explode_feature(g, c.polygons, skipped);
    // The loop below reads both lists with one index, so a difference in length must end the test
    // here.
    ASSERT_EQ(lines.size(), c.first_vertices.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i](0, 0), c.first_vertices[i][0]);
      EXPECT_EQ(lines[i](0, 1), c.first_vertices[i][1]);
    }
    // The dumped text also checks the order in which the kinds of skips were first met.
    EXPECT_EQ(core::dump_json(skipped.to_json()), c.skipped);
  }
  // Rings keep their closing vertex, also when the file left it out.
  SkipCounter skipped;
  const auto open_ring = explode_feature(
      shape(parse(R"({"type": "Polygon", "coordinates": [[[0, 0], [4, 0], [4, 4]]]})")), "boundary",
      skipped);
  ASSERT_EQ(open_ring.size(), 1u);
  // The three given corners come back as four vertices, the last equal to the first. The tolerance
  // of zero asks for exact values.
  testing::expect_points_near(open_ring[0], pts({{0, 0}, {4, 0}, {4, 4}, {0, 0}}), 0.0);
}

TEST(GeoLabels, RawLabelsAreStrippedMappedAndResolved) {
  const LabelSpace ls = road_labels();
  using Map = core::OrderedMap<std::string, std::string>;
  struct Case {
    const char* name;
    const char* props;
    GeoConvertOptions opts;
    std::optional<std::int64_t> cid;
    std::optional<std::string> label;
    const char* skipped;
  };
  // A constant class wins over the property, even when it is empty. The class map is applied to
  // the text of the value, so the number 7 finds the key 7, and a label that is not in the map
  // goes on unchanged. A label that no class answers to is still returned, and is counted under
  // its own name; a missing or blank one gives no label at all.
  const Case cases[] = {
      {"stripped", R"({"class": "  road "})", {}, 1, "road", "{}"},
      {"alias", R"({"class": "Street"})", {}, 1, "Street", "{}"},
      {"missing", "{}", {}, {}, {}, R"({"no_label": 1})"},
      {"null", R"({"class": null})", {}, {}, {}, R"({"no_label": 1})"},
      {"empty", R"({"class": ""})", {}, {}, {}, R"({"no_label": 1})"},
      {"spaces", R"({"class": "   "})", {}, {}, {}, R"({"no_label": 1})"},
      {"integer", R"({"class": 3})", {}, {}, "3", R"({"ignored_label:3": 1})"},
      {"real", R"({"class": 2.0})", {}, {}, "2.0", R"({"ignored_label:2.0": 1})"},
      {"unknown", R"({"class": "river"})", {}, {}, "river", R"({"ignored_label:river": 1})"},
      {"mapped", R"({"class": "rr"})", {.class_map = Map{{"rr", "rail"}}}, 2, "rail", "{}"},
      {"mapped_number", R"({"class": 7})", {.class_map = Map{{"7", "road"}}}, 1, "road", "{}"},
      {"not_in_map", R"({"class": "road"})", {.class_map = Map{{"rr", "rail"}}}, 1, "road", "{}"},
      {"empty_map", R"({"class": "rr"})", {.class_map = Map{}}, {}, "rr", R"({"ignored_label:rr": 1})"},
      {"const", "{}", {.class_const = "rail"}, 2, "rail", "{}"},
      {"const_empty", R"({"class": "road"})", {.class_const = ""}, {}, "", R"({"ignored_label:": 1})"},
      {"other_field", R"({"kind": "road", "class": "rail"})", {.class_field = "kind"}, 1, "road", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkipCounter skipped;
    // Both results are optional and mean different things: a label without a class id was read but
    // not recognised, while neither of them means there was nothing to read.
    const auto [cid, label] = detail::resolve_label(parse(c.props), c.opts, ls, skipped);
    EXPECT_EQ(cid, c.cid);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(core::dump_json(skipped.to_json()), c.skipped);
  }
}

// ---------------------------------------------------------------------------
// Conversion

// A 100 x 100 UTM 33N raster of 1 m pixels: world (500000 + col, 4000100 - row).
constexpr std::array<double, 6> kSceneGt{500000.0, 1.0, 0.0, 4000100.0, 0.0, -1.0};

class GeoConvert : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  // Creates the folders on the way, so a test can pass names such as img/photo.bounds.json.
  fs::path text(const std::string& name, const std::string& content) {
    const fs::path p = path(name);
    fs::create_directories(p.parent_path());
    testing::write_file(p, content);
    return p;
  }
  fs::path raster(const std::string& name, RasterParams params) {
    const fs::path p = path(name);
    fs::create_directories(p.parent_path());
    // An ASSERT cannot be used here because it returns without a value, and this method returns a
    // path. A failed write is therefore recorded and the test goes on.
    EXPECT_TRUE(testing::write_raster(p, params)) << name;
    return p;
  }
  fs::path scene(std::int64_t size = 100) {
    // The top edge lies at 4000000 + size, so the bottom edge is at 4000000 for any size. In a
    // raster of 64, the world point (500020, 4000024) is column 20 and row 64 - 24 = 40.
    return raster("scene.tif", {.width = size, .height = size,
                                .geotransform = std::array<double, 6>{500000.0, 1.0, 0.0,
                                                                      4000000.0 + size, 0.0, -1.0},
                                .epsg = 32633});
  }
  /// A FeatureCollection in the scene's CRS from feature texts.
  fs::path utm_features(const std::vector<std::string>& features, const std::string& name = "v.geojson") {
    // The vectors name the same CRS as the scene, so their coordinates are metres and need no
    // reprojection before the pixel mapping.
    std::string s = R"({"type": "FeatureCollection", "crs": "EPSG:32633", "features": [)";
    for (std::size_t i = 0; i < features.size(); ++i) s += (i ? ", " : "") + features[i];
    return text(name, s + "]}");
  }
  // Both arguments are JSON text and are inserted as they are, so they must be valid JSON by
  // themselves.
  static std::string line_feature(const std::string& coords, const std::string& props) {
    return R"({"type": "Feature", "geometry": {"type": "LineString", "coordinates": )" + coords +
           R"(}, "properties": )" + props + "}";
  }
  testing::TempDir dir_;
  LabelSpace ls_ = road_labels();
};

TEST_F(GeoConvert, ParentLinesCarryFeatureLineageAndTheRecordAccountsForEverything) {
  const fs::path tif = scene();
  // The seven features each take another path: a plain line, a two-part line under an alias, a
  // line with one usable part, a point, a line without a label, one with an unknown label, and one
  // without a geometry.
  const fs::path vec = utm_features({
      line_feature("[[500010, 4000090], [500060, 4000090]]", R"({"class": "road"})"),
      R"({"type": "Feature", "properties": {"class": "street"}, "geometry": {"type": "MultiLineString",
          "coordinates": [[[500010, 4000080], [500050, 4000080]], [[500010, 4000070], [500050, 4000070]]]}})",
      R"({"type": "Feature", "properties": {"class": " rail "}, "geometry": {"type": "MultiLineString",
          "coordinates": [[[500010, 4000060], [500050, 4000060]], [[500020, 4000020], [500020, 4000020]]]}})",
      R"({"type": "Feature", "properties": {"class": "road"}, "geometry": {"type": "Point", "coordinates": [500001, 4000001]}})",
      line_feature("[[500010, 4000050], [500050, 4000050]]", "{}"),
      line_feature("[[500010, 4000040], [500050, 4000040]]", R"({"class": "river"})"),
      R"({"type": "Feature", "properties": {"class": "road"}, "geometry": null})",
  });
  const ConverterResult r = convert_geo(vec, ls_, path("out"), {}, {.raster = tif});

  ASSERT_EQ(r.doc.images.size(), 1u);
  const TavrinImage& img = *r.doc.images[0];
  EXPECT_EQ(img.file_name, "scene.png");
  EXPECT_EQ(img.width, 100);
  EXPECT_EQ(img.source, "scene.tif");
  EXPECT_EQ(img.group, "scene");
  EXPECT_EQ(core::dump_json(img.geo),
            R"({"geotransform": [500000.0, 1.0, 0.0, 4000100.0, 0.0, -1.0], "crs": "EPSG:32633"})");
  EXPECT_TRUE(fs::exists(path("out/scene.png")));

  // Feature 1 is a two-part line under an alias; feature 2 loses its second, degenerate part.
  const Json want_attrs[] = {parse(R"({"feature": 0})"),
                             parse(R"({"feature": 1, "part": 0, "label": "street"})"),
                             parse(R"({"feature": 1, "part": 1, "label": "street"})"),
                             parse(R"({"feature": 2, "part": 0})")};
  // One line from feature 0, two from feature 1 and one from feature 2 make four. A label
  // attribute is expected only where the written label differs from the class name, so street has
  // one and the padded rail does not. The part number stays, even when only one part of a feature
  // is left.
  ASSERT_EQ(r.doc.annotations.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const TavrinAnnotation& a = *r.doc.annotations[i];
    EXPECT_EQ(a.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(a.image_id, 0);
    EXPECT_EQ(a.attributes, want_attrs[i]) << i;
    EXPECT_EQ(a.cut_ends, (std::array<bool, 2>{false, false}));
  }
  // The first vertex lies at 500010 - 500000 = 10 columns and 4000100 - 4000090 = 10 rows; rows
  // count downward from the top edge.
  testing::expect_points_near(r.doc.annotations[0]->points, pts({{10, 10}, {60, 10}}), 0.0);
  EXPECT_EQ(r.doc.annotations[3]->category_id, 2);

  const Json& rec = r.doc.info["conversion"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // The list fixes the order of the record's keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "vectors", "raster", "vector_crs", "raster_crs", "raster_size",
                      "raster_bands", "raster_dtype", "n_features", "n_features_used",
                      "n_parent_lines", "n_images", "n_annotations", "per_class", "skipped",
                      "options"}));
  EXPECT_EQ(rec["vectors"], vec.generic_string());
  EXPECT_EQ(rec["raster"], tif.generic_string());
  EXPECT_EQ(rec["vector_crs"], "EPSG:32633");
  EXPECT_EQ(rec["raster_crs"], "EPSG:32633");
  EXPECT_EQ(core::dump_json(rec["raster_size"]), "[100, 100]");
  EXPECT_EQ(rec["raster_bands"], 3);
  EXPECT_EQ(rec["raster_dtype"], "uint8");
  // All seven features are counted as read, but only the three that gave at least one line count
  // as used. The four lines are counted separately as parent lines.
  EXPECT_EQ(rec["n_features"], 7);
  EXPECT_EQ(rec["n_features_used"], 3);
  EXPECT_EQ(rec["n_parent_lines"], 4);
  EXPECT_EQ(core::dump_json(rec["per_class"]), R"({"road": 3, "rail": 1})");
  // The kinds stand in the order in which the features met them: the degenerate part of feature 2
  // first, then features 3, 4, 5 and 6.
  EXPECT_EQ(core::dump_json(rec["skipped"]),
            R"({"degenerate": 1, "point": 1, "no_label": 1, "ignored_label:river": 1, )"
            R"("empty_geometry": 1})");
  // Equal to untouched defaults, because cleaning the options changes nothing in them.
  EXPECT_EQ(rec["options"], GeoConvertOptions{}.to_dict());
  EXPECT_EQ(r.doc.info["source"], "geojson");
  EXPECT_EQ(r.doc.info["labelspace"], "roads");

  EXPECT_EQ(r.n_images, 1);
  EXPECT_EQ(r.n_annotations, 4);
  EXPECT_EQ(r.skipped.to_json(), rec["skipped"]);
  EXPECT_EQ(r.per_class.at("road"), 3);
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(GeoConvert, VectorsInAnotherCrsAreReprojectedBeforeThePixelMapping) {
  // World (500000, 0) is pixel (50, 50); the vectors are longitude and latitude.
  const fs::path tif = raster("utm.tif", {.width = 100, .height = 100,
                                          .geotransform = std::array<double, 6>{499950, 1, 0, 50, 0, -1},
                                          .epsg = 32633});
  // Longitude 15 is the central meridian of UTM zone 33, so the line runs straight north from
  // easting 500000 at the equator.
  const fs::path vec = text("ll.geojson", R"({"type": "Feature", "properties": {"class": "road"},
      "geometry": {"type": "LineString", "coordinates": [[15.0, 0.0], [15.0, 0.0002]]}})");
  const ConverterResult r = convert_geo(vec, ls_, path("out"), {.min_length_px = 1.0}, {.raster = tif});
  ASSERT_EQ(r.doc.annotations.size(), 1u);
  const Points& p = r.doc.annotations[0]->points;
  EXPECT_NEAR(p(0, 0), 50.0, 1e-6);
  EXPECT_NEAR(p(0, 1), 50.0, 1e-6);
  EXPECT_NEAR(p(1, 0), 50.0, 1e-6);
  // Turns 0.0002 degrees of latitude into metres at the equator and applies the UTM scale of
  // 0.9996 on the central meridian. That is about 22.106 m or pixels, so the end lies near row
  // 27.894. The tolerance is wider here because this is a hand calculation.
  EXPECT_NEAR(p(1, 1), 50.0 - 0.0002 * 110574.3886 * 0.9996, 1e-3);
  EXPECT_EQ(r.doc.info["conversion"]["vector_crs"], "EPSG:4326");
}

TEST_F(GeoConvert, AVertexThatDoesNotReprojectBreaksTheLineWithoutCutEnds) {
  // Four vertices across the scene in longitude and latitude, and between the second and
  // the third one at latitude 95, which has no place in any projection.
  const fs::path tif = scene();
  // Going backwards from metres to degrees gives vertices whose pixel positions are known in
  // advance: columns 10, 30, 50 and 70 in row 10.
  const Points ll = reproject_fn("EPSG:32633", "EPSG:4326")(
      pts({{500010, 4000090}, {500030, 4000090}, {500050, 4000090}, {500070, 4000090}}));
  Json coords = Json::array();
  for (Eigen::Index r = 0; r < 4; ++r) {
    // Placed ahead of the third vertex, the bad one separates columns 10 and 30 from columns 50
    // and 70.
    if (r == 2) coords.push_back(Json::array({15.0, 95.0}));
    coords.push_back(Json::array({ll(r, 0), ll(r, 1)}));
  }
  const fs::path vec = text("ll.geojson", R"({"type": "Feature", "properties": {"class": "road"},
      "geometry": {"type": "LineString", "coordinates": )" + core::dump_json(coords) + "}}");
  for (const bool tile : {false, true}) {
    SCOPED_TRACE(tile ? "tiled" : "whole");
    // The chip size of 128 exceeds the raster's 100 pixels, so one chip starting at the raster's
    // corner holds both lines. The same pixel positions can then be expected with and without
    // tiling.
    const ConverterResult r =
        convert_geo(vec, ls_, path(tile ? "tiled" : "whole"),
                    {.tile = tile, .chip = 128, .overlap = 0, .neg_keep = 0.0}, {.raster = tif});
    ASSERT_EQ(r.doc.annotations.size(), 2u);
    testing::expect_points_near(r.doc.annotations[0]->points, pts({{10, 10}, {30, 10}}), 1e-6);
    testing::expect_points_near(r.doc.annotations[1]->points, pts({{50, 10}, {70, 10}}), 1e-6);
    for (const AnnotationPtr& a : r.doc.annotations) {
      // A cut end marks a line that goes on beyond the image edge. Here the line stops because a
      // vertex is missing, so neither end may be marked.
      EXPECT_EQ(a->cut_ends, (std::array<bool, 2>{false, false}));
    }
    EXPECT_EQ(r.skipped["unprojectable_vertex"], 1);
    EXPECT_EQ(r.doc.info["conversion"]["n_parent_lines"], 2);
  }

  // A finite vertex alone between two that are not cannot make a line.
  SkipCounter skipped;
  // One infinite coordinate is enough to spoil a vertex. The first and the third vertex are
  // dropped, which leaves a run of one vertex and a run of two. The single vertex is still
  // returned here, as the function only splits.
  const auto runs = detail::finite_runs(
      pts({{INFINITY, 0}, {1, 1}, {2, INFINITY}, {3, 3}, {4, 4}}), skipped);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], pts({{1, 1}}));
  EXPECT_EQ(runs[1], pts({{3, 3}, {4, 4}}));
  EXPECT_EQ(skipped["unprojectable_vertex"], 2);
}

TEST_F(GeoConvert, RastersWithoutCrsOrGeotransformWarnAndMapWithWhatTheyHave) {
  // World (110, 190) .. (150, 190) is pixels (10, 10) .. (50, 10) under the geotransform.
  const fs::path vec = utm_features({line_feature("[[110, 190], [150, 190]]", R"({"class": "road"})")});
  const std::string crs_msg = "r.tif: raster has no CRS; vectors are assumed to share its frame";
  const std::string gt_msg = "r.tif: raster has no geotransform; treating pixel frame as world frame";
  struct Case {
    const char* name;
    std::optional<std::array<double, 6>> gt;
    std::optional<int> epsg;
    std::vector<std::string> warnings;
    Points want;
  };
  // With the geotransform, x = 110 becomes 110 - 100 = 10 and y = 190 becomes 200 - 190 = 10.
  // Without it, the world numbers are used as pixels unchanged. The raster has 400 pixels on a
  // side, so both readings stay inside the frame and nothing is clipped.
  const Case cases[] = {
      {"no_crs", std::array<double, 6>{100, 1, 0, 200, 0, -1}, {}, {crs_msg}, pts({{10, 10}, {50, 10}})},
      {"no_geotransform", {}, 32633, {gt_msg}, pts({{110, 190}, {150, 190}})},
      {"neither", {}, {}, {crs_msg, gt_msg}, pts({{110, 190}, {150, 190}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder but the same file name, because the warnings quote the name.
    const fs::path tif = raster(std::string(c.name) + "/r.tif",
                                {.width = 400, .height = 400, .geotransform = c.gt, .epsg = c.epsg});
    // Bounds have no effect in raster mode.
    const ConverterResult r = convert_geo(vec, ls_, path(std::string(c.name) + "/out"), {},
                                          {.raster = tif, .bounds = parse("{}"), .bounds_crs = "x"});
    // When both are missing, the CRS warning must come before the one on the geotransform.
    EXPECT_EQ(r.warnings, c.warnings);
    ASSERT_EQ(r.doc.annotations.size(), 1u);
    testing::expect_points_near(r.doc.annotations[0]->points, c.want, 0.0);
    // A missing CRS is recorded as null and not replaced by the vectors' CRS.
    EXPECT_EQ(r.doc.info["conversion"]["raster_crs"].is_null(), !c.epsg.has_value());
  }
}

TEST_F(GeoConvert, GeoreferencingArgumentsAreCheckedInOrder) {
  const fs::path vec = text("v.geojson", R"({"type": "FeatureCollection"})");
  struct Case {
    const char* name;
    GeoSource source;
    std::string message;
  };
  // Neither a.tif nor b.png exists, so these messages also show that the arguments are checked
  // before a file is opened.
  const Case cases[] = {
      {"neither", {}, "convert_geo needs a raster (GeoTIFF) or an image + bounds"},
      {"both", {.raster = path("a.tif"), .image = path("b.png")}, "pass either raster or image, not both"},
      {"image_without_bounds", {.image = path("b.png")},
       "image needs a bounds file/dict (or pass a georeferenced raster)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<ConverterError>(
        [&] { convert_geo(vec, ls_, path("out"), {}, c.source); }, c.message));
  }
  // Option errors come first; a label space that cannot be read fails before the sources are looked at.
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] { convert_geo(vec, path("no_labels.json"), path("out"), {.stretch = "x"}); },
      "stretch must be 'percentile' or 'none', got 'x'"));
  // No source is given here either, yet the missing label file is what is reported.
  EXPECT_THROW(convert_geo(vec, path("no_labels.json"), path("out")), core::FileNotFoundError);
}

TEST_F(GeoConvert, PlainImagesUseTheirBoundsAndAreReferencedInPlace) {
  const fs::path png = raster("img/photo.png", {.width = 40, .height = 20, .driver = "PNG"});
  const fs::path vec = text("v.geojson", R"({"type": "Feature", "properties": {"class": "road"},
      "geometry": {"type": "LineString", "coordinates": [[11, 41], [13, 41]]}})");
  // Four degrees over 40 columns and two degrees over 20 rows make 0.1 degrees per pixel.
  // Longitude 11 is then column 10, longitude 13 is column 30, and latitude 41 is row 10, counted
  // down from the north edge at 42.
  const Json bounds = parse(R"({"west": 10, "south": 40, "east": 14, "north": 42})");
  const fs::path bounds_file = text("img/photo.bounds.json", core::dump_json(bounds));
  // Bounds may be given as a JSON object or as a file that holds one; both must lead to the same
  // result.
  for (const Bounds& b : {Bounds{bounds}, Bounds{bounds_file}}) {
    const ConverterResult r = convert_geo(vec, ls_, path("out"), {}, {.image = png, .bounds = b});
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(r.doc.images.size(), 1u);
    // The name is relative to the output folder, so it climbs out of out and down into img.
    EXPECT_EQ(r.doc.images[0]->file_name, "../img/photo.png");
    ASSERT_EQ(r.doc.annotations.size(), 1u);
    testing::expect_points_near(r.doc.annotations[0]->points, pts({{10, 10}, {30, 10}}), 1e-9);
    const Json& rec = r.doc.info["conversion"];
    EXPECT_EQ(rec["raster"], png.generic_string());
    EXPECT_EQ(rec["raster_bands"], 3);
    EXPECT_EQ(rec["raster_dtype"], "uint8");
    // No CRS was passed with the bounds, so longitude and latitude are taken for granted.
    EXPECT_EQ(rec["raster_crs"], "EPSG:4326");
  }
  EXPECT_FALSE(fs::exists(path("out/photo.png")));
}

TEST_F(GeoConvert, ShapefileSourcesAreTaggedByTheirSuffixInAnyCase) {
  const fs::path tif = scene();
  ASSERT_TRUE(testing::write_shapefile(path("lines.shp"),
                                       {{"LINESTRING (500010 4000090, 500060 4000090)", "road"}},
                                       32633));
  // The companion files are renamed along with the main one, since a Shapefile is found as a set
  // of files sharing one stem.
  for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) {
    std::string upper = ext;
    // The cast matters: toupper is undefined for negative values, which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fs::rename(path(std::string("lines") + ext), path("LINES" + upper));
  }
  const ConverterResult r = convert_shapefile(path("LINES.SHP"), ls_, path("out"), {}, {.raster = tif});
  EXPECT_EQ(r.doc.info["source"], "shapefile");
  EXPECT_EQ(r.n_annotations, 1);
  // Both names refer to one function, so the source tag above cannot come from which name was
  // called. It follows from the suffix.
  EXPECT_EQ(&convert_shapefile, &convert_geo);
}

TEST_F(GeoConvert, AFileWithoutFeaturesStillGivesTheImage) {
  const ConverterResult r = convert_geo(text("v.geojson", R"({"type": "FeatureCollection", "features": []})"),
                                        ls_, path("out"), {}, {.raster = scene()});
  EXPECT_EQ(r.n_images, 1);
  EXPECT_EQ(r.n_annotations, 0);
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(r.doc.info["conversion"]["n_features"], 0);
  // Classes without annotations are listed with zero instead of being left out.
  EXPECT_EQ(core::dump_json(r.doc.info["conversion"]["per_class"]), R"({"road": 0, "rail": 0})");
}

// ---------------------------------------------------------------------------
// Whole-raster output

AnnotationPtr parent_line(Points p, std::int64_t cid = 1) {
  // Builds a line as it looks before it belongs to an image: the image id is a placeholder, and
  // the parent id is set. emit_whole is expected to replace the first and clear the second.
  auto a = std::make_shared<TavrinAnnotation>();
  a->image_id = -1;
  a->category_id = cid;
  a->points = std::move(p);
  a->attributes = Json{{"feature", 0}};
  a->parent_annotation_id = 0;
  return a;
}

TEST_F(GeoConvert, WholeRasterOutputClipsLinesToTheFrameAndFlagsCutEnds) {
  struct Piece {
    Points points;
    std::array<bool, 2> cut;
  };
  struct Case {
    const char* name;
    Points line;
    std::vector<Piece> want;
    const char* skipped;
  };
  // Lines on the border count as inside. An end made by clipping is flagged, but one that
  // overshoots by 5e-10 pixels is only pulled back and stays unflagged, though the line still
  // counts as clipped. clipped_to_raster counts lines while short counts pieces: in
  // all_pieces_short one line leaves two stubs of 5 pixels, both under the default minimum of 10.
  const Case cases[] = {
      {"on_the_border", pts({{0, 0}, {100, 0}, {100, 100}}),
       {{pts({{0, 0}, {100, 0}, {100, 100}}), {false, false}}}, "{}"},
      {"outside", pts({{120, 10}, {150, 10}}), {}, R"({"outside_raster": 1})"},
      {"leaves", pts({{50, 50}, {150, 50}}), {{pts({{50, 50}, {100, 50}}), {false, true}}},
       R"({"clipped_to_raster": 1})"},
      {"leaves_and_returns", pts({{50, 20}, {150, 20}, {150, 80}, {50, 80}}),
       {{pts({{50, 20}, {100, 20}}), {false, true}}, {pts({{100, 80}, {50, 80}}), {true, false}}},
       R"({"clipped_to_raster": 1})"},
      {"end_within_tolerance", pts({{50, 50}, {100.0000000005, 50}}),
       {{pts({{50, 50}, {100, 50}}), {false, false}}}, R"({"clipped_to_raster": 1})"},
      {"all_pieces_short", pts({{95, 50}, {105, 50}, {105, 60}, {95, 60}}), {},
       R"({"clipped_to_raster": 1, "short": 2})"},
  };
  const GeoRef georef{GeoTransform::from_gdal(kSceneGt), "EPSG:32633"};
  // With keep_raster the source is only referenced. No file is read, which is why
  // rasters/scene.tif need not exist.
  const GeoConvertOptions opts{.keep_raster = true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavrinDoc doc = TavrinDoc::new_(ls_.categories_json());
    SkipCounter skipped;
    detail::emit_whole(doc, {parent_line(c.line)}, path("rasters/scene.tif"), georef, 100, 100,
                       opts, path("out"), skipped, "uint8");
    ASSERT_EQ(doc.annotations.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const TavrinAnnotation& a = *doc.annotations[i];
      testing::expect_points_near(a.points, c.want[i].points, 1e-9);
      EXPECT_EQ(a.cut_ends, c.want[i].cut) << i;
      // Numbers are given to the pieces that are written, so they stay without gaps when a line
      // splits or vanishes.
      EXPECT_EQ(a.id, static_cast<std::int64_t>(i));
      EXPECT_EQ(a.attributes, (Json{{"feature", 0}}));
      // Without tiling there is no separate parent to point to, so the id set by parent_line must
      // be gone.
      EXPECT_TRUE(a.parent_annotation_id.is_null());
    }
    EXPECT_EQ(core::dump_json(skipped.to_json()), c.skipped);
    ASSERT_EQ(doc.images.size(), 1u);
    EXPECT_EQ(doc.images[0]->file_name, "../rasters/scene.tif");
  }
}

TEST_F(GeoConvert, WholeRasterOutputCopiesWhatIsNotAnEightBitImage) {
  const GeoRef georef;
  // Values up to 5000 need more than eight bits, so this PNG cannot be used directly as an 8-bit
  // image.
  raster("src/A.png", {.width = 6, .height = 4, .type = GDT_UInt16, .driver = "PNG",
                       .value = [](int, std::int64_t x, std::int64_t) { return 1000.0 * x; }});
  raster("src/B.tif", {.width = 6, .height = 4});
  struct Case {
    const char* name;
    const char* src;
    const char* dtype;
    bool keep_raster;
    const char* file_name;
    bool copied;
  };
  // The suffix and the data type passed in decide together. A JPG of type uint8 is referenced even
  // in upper case, a PNG only if it has eight bits, and a TIFF is copied to PNG unless keep_raster
  // is set. A.JPG is never written to disk, so that case also shows that a referenced image is not
  // opened.
  const Case cases[] = {
      {"jpeg_upper_case", "src/A.JPG", "uint8", false, "../src/A.JPG", false},
      {"png_16_bit", "src/A.png", "uint16", false, "A.png", true},
      {"tif_8_bit", "src/B.tif", "uint8", false, "B.png", true},
      {"keep_raster", "src/B.tif", "uint8", true, "../src/B.tif", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = path(std::string("out_") + c.name);
    TavrinDoc doc = TavrinDoc::new_(ls_.categories_json());
    SkipCounter skipped;
    detail::emit_whole(doc, {}, path(c.src), georef, 6, 4, {.keep_raster = c.keep_raster}, out,
                       skipped, c.dtype);
    EXPECT_EQ(doc.images[0]->file_name, c.file_name);
    EXPECT_EQ(fs::exists(out / c.file_name) && c.copied, c.copied);
    if (c.copied) {
      // Reading the file unchanged shows the depth it was stored with. The default mode would
      // convert to eight bits and hide a 16-bit copy.
      const cv::Mat m = cv::imread((out / c.file_name).string(), cv::IMREAD_UNCHANGED);
      EXPECT_EQ(m.depth(), CV_8U);
      EXPECT_EQ(m.channels(), 3);
      EXPECT_EQ(testing::leftover_temporaries((out / c.file_name).parent_path()), std::vector<std::string>{});
    }
  }
}

TEST_F(GeoConvert, APngCopyNeverOverwritesItsOwnSource) {
  // The source already lies in the output folder under the very name its 8-bit copy would get, and
  // its 16 bits make a copy necessary.
  const fs::path src = raster("out/D.png", {.width = 6, .height = 4, .type = GDT_UInt16, .driver = "PNG"});
  const std::string before = testing::read_file(src);
  TavrinDoc doc = TavrinDoc::new_(ls_.categories_json());
  SkipCounter skipped;
  EXPECT_TRUE(throws_with<ConverterError>(
      [&] {
        detail::emit_whole(doc, {}, src, GeoRef{}, 6, 4, {}, path("out"), skipped, "uint16");
      },
      src.string() + ": the 8-bit PNG copy would overwrite its source; set keep_raster or write "
                     "to another folder"));
  // The bytes must be as before, so the refusal has to come before anything is written to that
  // path.
  EXPECT_EQ(testing::read_file(src), before);
}

TEST(GeoWriteImage, EncodesByTheSuffixAndReportsWhatItCannotEncode) {
  testing::TempDir dir;
  // The shape is rows, columns, channels: two rows of three pixels.
  ByteImage rgb({2, 3, 3});
  rgb(0, 0, 0) = 255;  // red in the top-left pixel
  const fs::path png = dir.path() / "sub" / "x.png";
  // The folder sub does not exist yet, so writing has to create it.
  detail::write_image(rgb, png);
  // imread returns channels in the order blue, green, red. The red value written as channel 0 must
  // therefore come back as channel 2.
  const cv::Mat m = cv::imread(png.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(m.rows, 2);
  EXPECT_EQ(m.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // BGR on disk
  EXPECT_EQ(testing::leftover_temporaries(png.parent_path()), std::vector<std::string>{});

  const fs::path bad = dir.path() / "x.notanimage";
  EXPECT_TRUE(throws_with<ConverterError>([&] { detail::write_image(rgb, bad); },
                                          "cannot encode " + bad.string()));
  // The suffix is fine this time, but the array has no channel axis. It is refused with the same
  // message.
  EXPECT_TRUE(throws_with<ConverterError>([&] { detail::write_image(ByteImage({2, 2}), png); },
                                          "cannot encode " + png.string()));
  EXPECT_FALSE(fs::exists(bad));
}

// ---------------------------------------------------------------------------
// Tiled output

TEST_F(GeoConvert, TiledOutputWritesChipsWithLineageGroupsAndCutFragments) {
  // A 64 x 64 raster in four 32-pixel chips. The road lies in chip (0, 0); the rail crosses
  // from chip (0, 32) into chip (32, 32); chip (32, 0) holds nothing.
  const fs::path tif = scene(64);
  const fs::path vec = utm_features(
      {line_feature("[[500004, 4000060], [500020, 4000060]]", R"({"class": "road"})"),
       line_feature("[[500020, 4000024], [500044, 4000024]]", R"({"class": "rail"})")});
  // neg_keep of 1 keeps each chip without lines, which makes the number of chips independent of
  // the random draws.
  const GeoConvertOptions opts{.tile = true, .chip = 32, .overlap = 0, .min_length_px = 5.0,
                               .neg_keep = 1.0};
  const ConverterResult r = convert_geo(vec, ls_, path("out"), opts, {.raster = tif});

  // Chips are numbered along a row first and then downward, and the names carry the column and row
  // of the chip's corner.
  const char* names[] = {"scene_x00000_y00000.png", "scene_x00032_y00000.png",
                         "scene_x00000_y00032.png", "scene_x00032_y00032.png"};
  ASSERT_EQ(r.doc.images.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const TavrinImage& img = *r.doc.images[i];
    EXPECT_EQ(img.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(img.file_name, std::string("chips/") + names[i]);
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.source, "scene.tif");
    // The default group block of 4096 pixels covers the whole raster, so all four chips share one
    // group.
    EXPECT_EQ(img.group, "scene/blk_0_0");
    const cv::Mat m = cv::imread(path("out/chips").string() + "/" + names[i], cv::IMREAD_COLOR);
    EXPECT_EQ(m.cols, 32) << names[i];
  }
  // Adding x0 and y0 to a chip pixel gives the pixel in the full raster, as the scale is 1.
  EXPECT_EQ(core::dump_json(r.doc.images[1]->parent),
            R"({"image": "scene", "x0": 32, "y0": 0, "scale": 1.0})");
  // The last chip starts 32 pixels right and 32 pixels down, so its origin is 500000 + 32 and
  // 4000064 - 32.
  EXPECT_EQ(core::dump_json(r.doc.images[3]->geo),
            R"({"geotransform": [500032.0, 1.0, 0.0, 4000032.0, 0.0, -1.0], "crs": "EPSG:32633"})");

  ASSERT_EQ(r.doc.annotations.size(), 3u);
  struct Want {
    std::int64_t image_id;
    Points points;
    std::array<bool, 2> cut;
    std::int64_t feature;
  };
  // The rail runs from column 20 to 44 in row 40. The left chip ends at column 32 and starts at
  // row 32, so it holds columns 20 to 32 in its row 8. The right chip holds the rest, shifted by
  // 32, as columns 0 to 12. The two ends that meet at the chip edge are the flagged ones.
  const Want want[] = {{0, pts({{4, 4}, {20, 4}}), {false, false}, 0},
                       {2, pts({{20, 8}, {32, 8}}), {false, true}, 1},
                       {3, pts({{0, 8}, {12, 8}}), {true, false}, 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    const TavrinAnnotation& a = *r.doc.annotations[i];
    EXPECT_EQ(a.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(a.image_id, want[i].image_id);
    testing::expect_points_near(a.points, want[i].points, 1e-9);
    EXPECT_EQ(a.cut_ends, want[i].cut) << i;
    // Both rail pieces name the same parent, which is how they can be joined again. Parent and
    // feature number agree here only because each feature gives one line.
    EXPECT_EQ(a.parent_annotation_id, want[i].feature);
    EXPECT_EQ(a.attributes, (Json{{"feature", want[i].feature}}));
  }
  EXPECT_EQ(r.doc.info["conversion"]["chips"], 4);
  EXPECT_EQ(r.doc.info["conversion"]["empty_chips_kept"], 1);
  EXPECT_TRUE(r.skipped.empty());

  // Without sampling only the chips with lines are written.
  GeoConvertOptions drop = opts;
  // Only the chip at (32, 0) is empty, so three images remain and one drop is counted.
  drop.neg_keep = 0.0;
  const ConverterResult d = convert_geo(vec, ls_, path("out_drop"), drop, {.raster = tif});
  EXPECT_EQ(d.n_images, 3);
  EXPECT_EQ(d.skipped["empty_chip_dropped"], 1);
  EXPECT_EQ(d.doc.info["conversion"]["empty_chips_kept"], 0);
}

TEST_F(GeoConvert, EmptyChipsAreKeptByTheSeededDrawsInGridOrder) {
  const fs::path tif = scene(64);
  const fs::path vec = utm_features({});
  // A group block of 0 gives each chip its own group named by its corner. The test uses those
  // names to tell which chips were kept.
  const GeoConvertOptions opts{.tile = true, .chip = 32, .overlap = 0, .neg_keep = 0.5,
                               .seed = 11, .chip_format = "JPEG", .group_block = 0};
  const ConverterResult r = convert_geo(vec, ls_, path("out"), opts, {.raster = tif});

  // One draw per empty chip, in grid order.
  core::Generator rng = core::default_rng(11);
  // The order of the corners must match the grid order of the converter, since the second
  // generator reproduces its choices only when draw and chip go together.
  const std::array<std::int64_t, 2> origins[] = {{0, 0}, {32, 0}, {0, 32}, {32, 32}};
  std::vector<std::string> want;
  for (const auto& [x0, y0] : origins) {
    // A chip is kept when its draw is below neg_keep. The draw is made for dropped chips too;
    // otherwise the later choices would shift.
    if (rng.random() < 0.5) {
      want.push_back("scene/blk_" + std::to_string(x0) + "_" + std::to_string(y0));
    }
  }
  std::vector<std::string> got;
  for (const auto& img : r.doc.images) got.push_back(img->group.get<std::string>());
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.skipped["empty_chip_dropped"], static_cast<std::int64_t>(4 - want.size()));
  EXPECT_EQ(r.doc.info["conversion"]["empty_chips_kept"], static_cast<std::int64_t>(want.size()));
  // The lines below read the first image, which would not exist if all four chips had been
  // dropped.
  ASSERT_FALSE(r.doc.images.empty()) << "seed 11 keeps at least one chip";
  const std::string& name = r.doc.images[0]->file_name;
  // The option was given as JPEG, but the chips carry the short suffix. The next line checks the
  // content too: a JPEG file starts with the bytes FF D8.
  EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
  EXPECT_EQ(testing::read_file(path("out") / name).substr(0, 2), "\xFF\xD8");

  // The same input and seed repeat the same choice.
  const ConverterResult again = convert_geo(vec, ls_, path("out2"), opts, {.raster = tif});
  // The output folders differ, yet the documents must be equal to the last character, so no
  // absolute output path may enter them.
  EXPECT_EQ(again.doc.dumps(), r.doc.dumps());
}

TEST_F(GeoConvert, ATiledRunThatWritesNothingWarns) {
  // The capture must be in place before the conversion runs, because this warning is read from the
  // global sink.
  core::ScopedWarningCapture warnings;
  const ConverterResult r =
      convert_geo(utm_features({}), ls_, path("out"),
                  {.tile = true, .chip = 32, .overlap = 0, .neg_keep = 0.0}, {.raster = scene(64)});
  // With no features and neg_keep of 0, all four chips are dropped. The run still returns a
  // document, only without images, and the warning is the one sign of it.
  EXPECT_EQ(r.n_images, 0);
  EXPECT_EQ(r.doc.info["conversion"]["chips"], 0);
  EXPECT_EQ(warnings.messages(), (std::vector<std::string>{"scene.tif: no chips were emitted"}));
}

}  // namespace
}  // namespace quoril_tavrin::data::converters
