/*
 * Runs the convert verb on a small raster and two vector features, then checks exit status,
 * messages and the files left behind. The fixture writes fresh inputs for each test. The first
 * test follows one line feature into its chip; the others cover input that yields no annotation,
 * files that cannot be used, and wrong flags. Status 1 stands for a failed conversion, 2 for a bad
 * command line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

class CliConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    // One unit per pixel, with the top left corner at (500000, 4000064) and y decreasing down the
    // rows.
    ASSERT_TRUE(testing::write_raster(
        dir_.path() / "scene.tif",
        {.width = 64, .height = 64,
         .geotransform = std::array<double, 6>{500000, 1, 0, 4000064, 0, -1}, .epsg = 32633}));
    testing::write_file(dir_.path() / "labels.json",
                        R"({"name": "roads", "classes": [{"id": 1, "name": "road"}]})");
    // In pixels the first line runs from (4, 4) to (20, 4): 500004 - 500000 = 4 and 4000064 -
    // 4000060 = 4. The second feature is there to be dropped for its null geometry.
    testing::write_file(dir_.path() / "v.geojson",
                        R"({"type": "FeatureCollection", "crs": "EPSG:32633", "features": [
      {"type": "Feature", "properties": {"kind": "street"},
       "geometry": {"type": "LineString", "coordinates": [[500004, 4000060], [500020, 4000060]]}},
      {"type": "Feature", "properties": {"kind": "path"}, "geometry": null}]})");
  }
  std::string p(const char* name) const { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
};

TEST_F(CliConvert, WritesTheDocumentAndChipsAndReportsCounts) {
  // Chips of 32 without overlap cut the 64 pixel raster into 2 x 2 = 4. The line lies wholly in
  // the first, and --neg-keep 0 drops the three left empty, hence one image below.
  const auto r = testing::run_tavrin(
      {"convert", p("v.geojson"), p("labels.json"), p("out"), "--raster", p("scene.tif"),
       "--tile", "--chip", "32", "--overlap", "0", "--neg-keep", "0", "--class-field", "kind",
       "--class-map", "street=road", "--chip-format", ".JPG", "--bands", "3", "2", "1"},
      dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = data::TavrinDoc::load(dir_.path() / "out" / "tavrin.json");
  ASSERT_EQ(doc.images.size(), 1u);
  EXPECT_EQ(doc.images[0]->file_name, "chips/scene_x00000_y00000.jpg");
  EXPECT_TRUE(fs::exists(dir_.path() / "out" / doc.images[0]->file_name));
  ASSERT_EQ(doc.annotations.size(), 1u);
  // "street" resolves only through the map, and the mapped label is the class name itself.
  EXPECT_EQ(core::dump_json(doc.annotations[0]->attributes), R"({"feature": 0})");
  // The options are recorded as the program understood them: .JPG has lost its dot and capitals,
  // and the bands keep the order given.
  const core::Json& opts = doc.info["conversion"]["options"];
  EXPECT_EQ(core::dump_json(opts["bands"]), "[3, 2, 1]");
  EXPECT_EQ(opts["chip_format"], "jpg");
  EXPECT_EQ(core::dump_json(opts["class_map"]), R"({"street": "road"})");
  EXPECT_EQ(r.out, "tavrin.json: " + p("out") + "/tavrin.json (1 images, 1 annotations)\n"
                   "  road: 1\n");
  // Chip progress and the account of dropped input go to stderr.
  EXPECT_EQ(r.err, p("scene.tif") + ": 1/4 chips\n" + p("scene.tif") + ": 2/4 chips\n" +
                       p("scene.tif") + ": 3/4 chips\n" + p("scene.tif") + ": 4/4 chips\n" +
                       "skipped empty_geometry: 1\n"
                       "skipped empty_chip_dropped: 3\n");
}

// Without --class-field the street feature has no label. The path feature lacks one too but is
// counted once, under its null geometry, so the two lines add up to the 2 features.
TEST_F(CliConvert, FeaturesThatAllDropFailWithTheirAccount) {
  // The features carry their class under "kind", not under the default field.
  const auto r = testing::run_tavrin(
      {"convert", p("v.geojson"), p("labels.json"), p("out"), "--raster", p("scene.tif")},
      dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "skipped no_label: 1\n"
                   "skipped empty_geometry: 1\n"
                   "none of the 2 features became an annotation; no tavrin.json written\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_.path() / "out" / "tavrin.json"));

  // A file without features is no failure: the raster still becomes an image.
  testing::write_file(dir_.path() / "empty.geojson", R"({"type": "FeatureCollection", "features": []})");
  const auto empty = testing::run_tavrin(
      {"convert", p("empty.geojson"), p("labels.json"), p("out2"), "--raster", p("scene.tif")},
      dir_.path());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(fs::exists(dir_.path() / "out2" / "tavrin.json"));
}

TEST_F(CliConvert, ErrorsAboutAFileNameTheFile) {
  testing::write_file(dir_.path() / "not.geojson", "nope");
  // The byte 0xe9 sits at offset 40, the position in the expected message, so changing the text
  // before it moves that number. In UTF-8 it opens a three byte sequence, which the following s
  // cannot continue. The s also ends the C++ hex escape; a letter from a to f there would be read
  // as part of it.
  testing::write_file(dir_.path() / "latin.geojson",
                      "{\"type\": \"FeatureCollection\", \"name\": \"r\xe9seau\", \"features\": []}");
  testing::write_file(dir_.path() / "unknown_crs.geojson",
                      R"({"type": "FeatureCollection", "crs": "EPSG:999999", "features": [
      {"type": "Feature", "properties": {"kind": "road"},
       "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}}]})");
  testing::write_file(dir_.path() / "bounds.json", "{west: 1}");
  testing::write_file(dir_.path() / "a_file", "");
  ASSERT_TRUE(testing::write_raster(dir_.path() / "plain.png", {.driver = "PNG"}));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after VECTORS LABELSPACE OUT_DIR
    std::string vectors;
    int status;
    // The start of the message; where it ends in a colon and a space, the detail after it is left
    // open.
    std::string err;
  };
  const std::vector<std::string> raster = {"--raster", p("scene.tif")};
  // An unknown CRS inside the vector file gives status 1, one given by a flag status 2. The
  // --bounds-crs case also passes the broken bounds.json, so it shows that the flag is checked
  // before that file's syntax error is reported.
  const Case cases[] = {
      {"vectors_not_json", raster, "not.geojson", 1,
       p("not.geojson") + ": Expecting value: line 1 column 1 (char 0)"},
      {"vectors_not_utf8", raster, "latin.geojson", 1,
       p("latin.geojson") + ": 'utf-8' codec can't decode byte 0xe9 in position 40: invalid continuation byte"},
      {"vectors_in_an_unknown_crs", raster, "unknown_crs.geojson", 1,
       p("unknown_crs.geojson") + ": cannot reproject from 'EPSG:999999' to 'EPSG:32633': "},
      {"bounds_not_json", {"--image", p("plain.png"), "--bounds", p("bounds.json")}, "v.geojson", 1,
       p("bounds.json") + ": Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"out_dir_under_a_file", raster, "v.geojson", 1,
       "out_dir: cannot write '" + p("a_file") + "/out': '" + p("a_file") + "' is not a folder"},
      {"unknown_bounds_crs",
       {"--image", p("plain.png"), "--bounds", p("bounds.json"), "--bounds-crs", "EPSG:999999"},
       "v.geojson", 2, "--bounds-crs: unknown CRS 'EPSG:999999': "},
      {"unknown_assumed_crs", {"--raster", p("scene.tif"), "--assume-vector-crs", "EPSG:999999"},
       "v.geojson", 2, "--assume-vector-crs: unknown CRS 'EPSG:999999': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"convert", p(c.vectors.c_str()), p("labels.json"),
                                     std::string(c.name) == "out_dir_under_a_file"
                                         ? p("a_file") + "/out"
                                         : p("out")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--class-const", "road"});
    const auto r = testing::run_tavrin(args, dir_.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The first newline being the last character means exactly one line. Empty output would pass
    // this comparison too, as npos equals 0 - 1 in size_t, but the prefix check above rejects it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // Apart from the case under a_file, the runs all aim at this folder, so one check after the loop
  // covers them.
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

TEST_F(CliConvert, ConversionErrorsFailAndBadFlagsAreUsageErrors) {
  const auto no_source =
      testing::run_tavrin({"convert", p("v.geojson"), p("labels.json"), p("out")}, dir_.path());
  EXPECT_EQ(no_source.status, 2);
  EXPECT_EQ(no_source.err, "--raster FILE or --image FILE with --bounds FILE is required\n");

  // --class-map takes pairs such as street=road; a bare street has no target.
  const auto bad_map = testing::run_tavrin({"convert", p("v.geojson"), p("labels.json"), p("out"),
                                            "--raster", p("scene.tif"), "--class-map", "street"},
                                           dir_.path());
  EXPECT_EQ(bad_map.status, 2);
  const auto bad_polygons = testing::run_tavrin(
      {"convert", p("v.geojson"), p("labels.json"), p("out"), "--polygons", "fill"}, dir_.path());
  EXPECT_EQ(bad_polygons.status, 2);
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
}

}  // namespace
}  // namespace quoril_tavrin
