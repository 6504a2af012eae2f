// The checkpoint is tests/fixtures/predict_tiny_detr.pt: a tiny untrained DETR whose stored
// eval.score_thresh is 0, so that every query comes out as a detection. Regenerate it with
// tools/gen_predict_fixture.sh when the model's weight layout changes.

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
    std::string err;
  };
  const std::string missing = (dir.path() / "missing").string();
  const std::string fake = (dir.path() / "fake.png").string();
  const Case cases[] = {
      {"missing_input", {kCheckpoint, missing}, 1, "no such file or folder: " + missing + "\n"},
      {"missing_checkpoint", {missing + ".pt", fake}, 1, missing + ".pt: no such file\n"},
      {"undecodable_image", {kCheckpoint, fake}, 1, "cannot read image " + fake + "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"predict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out.string(), "--device", "cpu"});
    const auto r = testing::run_tavrin(args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
  const auto usage = testing::run_tavrin(
      {"predict", kCheckpoint, fake, "-o", out.string(), "--mode", "Whole"}, dir.path());
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace quoril_tavrin
