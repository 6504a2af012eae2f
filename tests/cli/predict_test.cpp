// The checkpoint is tests/fixtures/predict_tiny_detr.pt: a tiny DETR from a short training
// whose stored eval.score_thresh is 0, so that every query comes out as a detection.
// Regenerate it with tools/gen_predict_fixture.sh when the model's weight layout changes.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/infer/writers/labelme.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

const std::string kCheckpoint = std::string(QT_FIXTURES) + "/predict_tiny_detr.pt";

void write_png(const fs::path& path, int w, int h, int value) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(value, 40, 200))));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CliPredict, WholeModeOverAFolderAndAFileWritesTavrinJsonAndLabelMe) {
  testing::TempDir dir;
  write_png(dir.path() / "imgs" / "b.png", 80, 48, 10);
  write_png(dir.path() / "imgs" / "a.png", 32, 32, 250);
  testing::write_file(dir.path() / "imgs" / "notes.txt", "not an image");
  write_png(dir.path() / "extra.png", 40, 60, 120);
  const fs::path out = dir.path() / "out" / "pred.tavrin.json";
  const fs::path labelme = dir.path() / "out" / "labelme";
  const auto r = testing::run_tavrin({"predict", kCheckpoint, (dir.path() / "imgs").string(),
                                      (dir.path() / "extra.png").string(), "-o", out.string(),
                                      "--labelme", labelme.string(), "--mode", "whole",
                                      "--device", "cpu"},
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const data::TavrinDoc doc = data::TavrinDoc::load(out);
  EXPECT_EQ(doc.info["source"], kCheckpoint);
  EXPECT_EQ(doc.info["labelspace"], "roads");
  ASSERT_EQ(doc.images.size(), 3u);
  const std::array<fs::path, 3> names = {dir.path() / "imgs" / "a.png", dir.path() / "imgs" / "b.png",
                                         dir.path() / "extra.png"};
  const std::array<std::int64_t, 3> widths = {32, 80, 40};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc.images[i]->id, static_cast<std::int64_t>(i));
    EXPECT_EQ(doc.images[i]->file_name, names[i].string());
    EXPECT_EQ(doc.images[i]->width, widths[i]);
    EXPECT_EQ(doc.images[i]->source, "predict");
  }
  ASSERT_FALSE(doc.annotations.empty());
  std::int64_t last_image = 0;
  for (std::size_t i = 0; i < doc.annotations.size(); ++i) {
    const data::TavrinAnnotation& a = *doc.annotations[i];
    EXPECT_EQ(a.id, static_cast<std::int64_t>(i));
    EXPECT_GE(a.image_id, last_image);  // grouped by image, in input order
    EXPECT_LE(a.image_id, 2);
    last_image = a.image_id;
    EXPECT_TRUE(a.score.has_value());
    EXPECT_EQ(a.cut_ends, (std::array<bool, 2>{false, false}));
  }
  EXPECT_EQ(r.out, "wrote 3 images and " + std::to_string(doc.annotations.size()) +
                       " detections to " + out.string() + "\n");
  EXPECT_TRUE(contains(r.err, "[1/3] " + names[0].string() + "\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "[3/3] " + names[2].string() + "\n")) << r.err;

  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path json = labelme / infer::writers::detail::labelme_rel_path(names[i].string());
    ASSERT_TRUE(fs::exists(json)) << json;
    const core::Json file = core::load_json_file(json);
    EXPECT_EQ(file["imageWidth"], widths[i]);
    // Relative to the JSON file, the image path leads back to the input image.
    EXPECT_TRUE(fs::equivalent(json.parent_path() / file["imagePath"].get<std::string>(), names[i]));
  }
}

TEST(CliPredict, TiledRasterKeepsItsGeoreferenceAndShowsChipProgress) {
  testing::TempDir dir;
  const fs::path tif = dir.path() / "scene.tif";
  ASSERT_TRUE(testing::write_raster(
      tif, {.width = 100,
            .height = 70,
            .geotransform = std::array<double, 6>{500000, 2, 0, 4000000, 0, -2},
            .epsg = 32633}));
  const fs::path out = dir.path() / "pred.tavrin.json";
  const auto r = testing::run_tavrin({"predict", kCheckpoint, tif.string(), "-o", out.string(),
                                      "--mode", "tiled", "--chip", "64", "--overlap", "16",
                                      "--batch-size", "2", "--no-stitch", "--device", "cpu"},
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Chips at x0 = 0, 36 and y0 = 0, 6: two batches of two.
  EXPECT_TRUE(contains(r.err, "[1/1] " + tif.string() + ": 2/4 chips\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "[1/1] " + tif.string() + ": 4/4 chips\n")) << r.err;

  const data::TavrinDoc doc = data::TavrinDoc::load(out);
  ASSERT_EQ(doc.images.size(), 1u);
  EXPECT_EQ(doc.images[0]->width, 100);
  EXPECT_EQ(doc.images[0]->height, 70);
  EXPECT_EQ(doc.images[0]->geo["crs"], "EPSG:32633");
  ASSERT_FALSE(doc.annotations.empty());
  for (const data::AnnotationPtr& a : doc.annotations) {
    EXPECT_TRUE((a->points.col(0).array() >= 0.0).all() && (a->points.col(0).array() <= 100.0).all());
    EXPECT_TRUE((a->points.col(1).array() >= 0.0).all() && (a->points.col(1).array() <= 70.0).all());
  }
}

TEST(CliPredict, FailuresExitWithOneLineAndWriteNothing) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "fake.png", "not an image");
  const fs::path out = dir.path() / "pred.tavrin.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // how the last line of stderr begins (all of it with "\n")
    bool alone = true;  // and that line is all: it comes before any progress
  };
  const std::string missing = (dir.path() / "missing").string();
  const std::string fake = (dir.path() / "fake.png").string();
  // Checkpoints that are hostile or hold the wrong things (tools/gen_checkpoint_fixtures.py).
  auto bad = [](const std::string& name) { return std::string(QT_FIXTURES) + "/checkpoints/" + name; };
  const std::string refused = ": not a checkpoint: ";
  const std::string empty = (dir.path() / "empty").string();
  fs::create_directories(empty);
  const Case cases[] = {
      {"missing_input", {kCheckpoint, missing}, 1, "no such file or folder: " + missing + "\n"},
      {"missing_checkpoint", {missing + ".pt", fake}, 1, missing + ".pt: no such file\n"},
      {"undecodable_image", {kCheckpoint, fake}, 1, "cannot read image " + fake + "\n", false},
      {"deep_tuples", {bad("hostile_deep_tuples.pt"), fake}, 1,
       bad("hostile_deep_tuples.pt") + refused +
           "checkpoint nests containers deeper than 1000 levels\n"},
      {"shared_levels", {bad("hostile_laughs.pt"), fake}, 1,
       bad("hostile_laughs.pt") + refused + "checkpoint holds shared containers that expand to "
       "more than "},
      {"deflated", {bad("hostile_deflated.pt"), fake}, 1,
       bad("hostile_deflated.pt") + refused + "record 'data/0' is compressed, which torch.save "
       "never does; this program reads records stored as they are\n"},
      {"no_weights", {bad("no_weights.pt"), fake}, 1,
       bad("no_weights.pt") + ": checkpoint has no model weights ('model' or 'model_ema')\n"},
      {"empty_weights", {bad("empty_weights.pt"), fake}, 1,
       bad("empty_weights.pt") + ": Error(s) in loading state_dict for TavrinDETR: "},
      // A model no machine holds is refused from its settings, before anything is allocated.
      {"huge_model", {bad("huge_model.pt"), fake}, 1,
       bad("huge_model.pt") + ": model.d_model=4194304: the model needs at least "},
      {"no_input_at_all", {kCheckpoint, empty}, 1, "no image or raster files in " + empty + "\n"},
      // The checkpoint's own overlap (16) does not fit a chip of 4: the setting is named.
      {"range_from_the_checkpoint", {kCheckpoint, fake, "--mode", "tiled", "--chip", "4"}, 2,
       "--overlap: must be in 0..3 (below --chip 4), got predict.overlap 16 of the checkpoint\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"predict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out.string(), "--device", "cpu"});
    const auto r = testing::run_tavrin(args, dir.path());
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
    const std::size_t last = r.err.rfind('\n', r.err.size() - 2);
    EXPECT_TRUE(r.err.substr(last == std::string::npos ? 0 : last + 1).starts_with(c.err)) << r.err;
    if (c.alone) {
      EXPECT_EQ(last, std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
  }
  const auto usage = testing::run_tavrin(
      {"predict", kCheckpoint, fake, "-o", out.string(), "--mode", "Whole"}, dir.path());
  EXPECT_EQ(usage.status, 2);
}

TEST(CliPredict, NamesUnderRootPairWithTheDatasetWhereverTheCommandRuns) {
  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const auto synth = testing::run_tavrin(
      {"synth", (dir.path() / "data" / "synth1").string(), "--labelspace",
       std::string(QT_FIXTURES) + "/labelspace_roads.json", "--n-images", "3", "--size", "64"},
      dir.path());
  ASSERT_EQ(synth.status, 0) << synth.err;

  // From another folder: the folder's images recorded relative to the dataset's own folder.
  const auto pred = testing::run_tavrin({"predict", kCheckpoint, "../data/synth1/images/", "-o",
                                         "p.json", "--root", "../data/synth1/", "--mode", "whole",
                                         "--device", "cpu"},
                                        dir.path(), work);
  ASSERT_EQ(pred.status, 0) << pred.err;
  const data::TavrinDoc doc = data::TavrinDoc::load(work / "p.json");
  ASSERT_EQ(doc.images.size(), 3u);
  EXPECT_EQ(doc.images[0]->file_name, "images/00000.png");
  const auto eval = testing::run_tavrin({"eval", "../data/synth1/tavrin.json", "p.json", "--json"},
                                        dir.path(), work);
  ASSERT_EQ(eval.status, 0) << eval.err;
  EXPECT_TRUE(contains(eval.out, "\"counts/images\": 3")) << eval.out;

  // Without --root a name is kept as given, in normal form, and eval shows both sides.
  const auto plain = testing::run_tavrin({"predict", kCheckpoint, "./../data/synth1//images/00001.png",
                                          "-o", "q.json", "--mode", "whole", "--device", "cpu"},
                                         dir.path(), work);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(data::TavrinDoc::load(work / "q.json").images[0]->file_name,
            "../data/synth1/images/00001.png");
  const auto unmatched =
      testing::run_tavrin({"eval", "../data/synth1/tavrin.json", "q.json"}, dir.path(), work);
  EXPECT_EQ(unmatched.status, 1);
  EXPECT_TRUE(contains(unmatched.err,
                       "q.json: image '../data/synth1/images/00001.png' is not in the ground "
                       "truth; ground-truth image 'images/00000.png' has no prediction either"))
      << unmatched.err;
  EXPECT_TRUE(contains(unmatched.err, "--root")) << unmatched.err;

}

// convert --keep-raster names a raster outside its output folder with "..", and predict
// --root names it the same way, so that eval pairs them.
TEST(CliPredict, InputsOutsideTheRootAreNamedWithParentSteps) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "geo");
  ASSERT_TRUE(testing::write_small_scene(dir.path() / "geo"));
  const auto conv = testing::run_tavrin({"convert", "geo/v.geojson", "geo/labels.json", "held",
                                         "--raster", "geo/scene.tif", "--class-const", "road",
                                         "--keep-raster"},
                                        dir.path(), dir.path());
  ASSERT_EQ(conv.status, 0) << conv.err;
  ASSERT_EQ(data::TavrinDoc::load(dir.path() / "held/tavrin.json").images[0]->file_name,
            "../geo/scene.tif");
  const auto pred = testing::run_tavrin({"predict", kCheckpoint, "geo/scene.tif", "-o", "p.json",
                                         "--root", "held", "--mode", "whole", "--device", "cpu"},
                                        dir.path(), dir.path());
  ASSERT_EQ(pred.status, 0) << pred.err;
  EXPECT_EQ(data::TavrinDoc::load(dir.path() / "p.json").images[0]->file_name, "../geo/scene.tif");
  const auto eval = testing::run_tavrin({"eval", "held/tavrin.json", "p.json", "--json"},
                                        dir.path(), dir.path());
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_TRUE(contains(eval.out, "\"counts/images\": 1")) << eval.out;
}

// Outputs that one input would take from another, or that would say something false, are
// refused (or left unwritten with a warning) before anything is written.
TEST(CliPredict, NoOutputIsWrittenOverAnotherOrWithAFalseFrame) {
  testing::TempDir dir;
  write_png(dir.path() / "one" / "x.png", 32, 32, 10);
  write_png(dir.path() / "one" / "x.jpg", 32, 32, 20);
  ASSERT_TRUE(testing::write_raster(
      dir.path() / "local.tif",
      {.width = 32, .height = 32, .geotransform = std::array<double, 6>{10, 1, 0, 20, 0, -1}}));
  const std::string one = (dir.path() / "one").string();
  const fs::path out = dir.path() / "pred.json";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"labelme_same_stem", {one, "--labelme", (dir.path() / "lm").string()},
       "images '" + one + "/x.jpg' and '" + one + "/x.png' would both be written to 'x.json'; "
       "give them different stems\n"},
      {"same_input_twice", {one + "/x.png", one + "/../one/x.png"},
       "inputs " + one + "/x.png and " + one + "/../one/x.png are the same file; give each "
       "input once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"predict", kCheckpoint};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out.string(), "--device", "cpu"});
    const auto r = testing::run_tavrin(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir.path() / "lm"));
  }

  // A raster with a geotransform but no CRS: in the native frame its GeoJSON would read as
  // longitude/latitude, so it gets a warning and no file, as in the WGS 84 mode.
  for (const char* mode : {"native", "wgs84"}) {
    SCOPED_TRACE(mode);
    const fs::path gj = dir.path() / (std::string("gj_") + mode);
    const auto r = testing::run_tavrin({"predict", kCheckpoint, (dir.path() / "local.tif").string(),
                                        "-o", out.string(), "--geojson", gj.string(),
                                        "--geojson-crs", mode, "--mode", "whole", "--device",
                                        "cpu"},
                                       dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "local.tif: the raster has no CRS; no GeoJSON written")) << r.err;
    EXPECT_TRUE(!fs::exists(gj) || fs::is_empty(gj));
  }
}

TEST(CliPredict, GeoJsonForEachGeoreferencedInput) {
  testing::TempDir dir;
  const testing::RasterParams utm{.width = 64, .height = 64,
                                  .geotransform = std::array<double, 6>{500000, 2, 0, 4000000, 0, -2},
                                  .epsg = 32633};
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  ASSERT_TRUE(testing::write_raster(dir.path() / "a" / "scene.tif", utm));
  write_png(dir.path() / "a" / "photo.png", 32, 32, 90);
  const fs::path out = dir.path() / "pred.json";
  const fs::path gj = dir.path() / "gj";
  const auto r = testing::run_tavrin({"predict", kCheckpoint, (dir.path() / "a").string(), "-o",
                                      out.string(), "--geojson", gj.string(), "--geojson-crs",
                                      "native", "--mode", "whole", "--device", "cpu"},
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "photo.png: no georeference; no GeoJSON written\n")) << r.err;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(gj)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"scene.geojson"});
  const core::Json fc = core::load_json_file(gj / "scene.geojson");
  EXPECT_EQ(fc["crs"]["properties"]["name"], "urn:ogc:def:crs:EPSG::32633");
  const data::TavrinDoc doc = data::TavrinDoc::load(out);
  ASSERT_EQ(doc.images[1]->file_name, (dir.path() / "a" / "scene.tif").string());
  EXPECT_EQ(fc["features"].size(), doc.anns_by_image().find(1)->size());

  // Two rasters of one stem would write one file: refused before anything is written.
  ASSERT_TRUE(testing::write_raster(dir.path() / "b" / "scene.tif", utm));
  const fs::path out2 = dir.path() / "pred2.json";
  const auto clash = testing::run_tavrin(
      {"predict", kCheckpoint, (dir.path() / "a" / "scene.tif").string(),
       (dir.path() / "b" / "scene.tif").string(), "-o", out2.string(), "--geojson",
       (dir.path() / "gj2").string(), "--device", "cpu"},
      dir.path());
  EXPECT_EQ(clash.status, 1);
  EXPECT_TRUE(contains(clash.err, "would both be written to 'scene.geojson'")) << clash.err;
  EXPECT_FALSE(fs::exists(out2));
  EXPECT_FALSE(fs::exists(dir.path() / "gj2"));
}

}  // namespace
}  // namespace quoril_tavrin
