#include "quoril_tavrin/data/viz.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::data {
namespace {

namespace fs = std::filesystem;

TEST(Viz, SaveRgbWritesAPngInRgbOrderAndCreatesFolders) {
  testing::TempDir dir;
  RgbImage img({2, 3, 3});
  img(0, 0, 0) = 255;  // red
  img(1, 2, 2) = 200;  // blue
  const fs::path path = dir.path() / "a" / "b" / "x.png";
  save_rgb(path, img);
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".tmp")));
  const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC3);
  ASSERT_EQ(back.rows, 2);
  ASSERT_EQ(back.cols, 3);
  EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(back.at<cv::Vec3b>(1, 2), cv::Vec3b(200, 0, 0));
  EXPECT_EQ(back.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
}

TEST(Viz, SaveRgbRefusesOtherShapes) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "x.png";
  EXPECT_TRUE(testing::throws_with<core::ValueError>(
      [&] { save_rgb(path, RgbImage({4, 4})); },
      "save_rgb: expected an (H, W, 3) image, got shape (4, 4)"));
  EXPECT_TRUE(testing::throws_with<core::ValueError>(
      [&] { save_rgb(path, RgbImage({0, 4, 3})); },
      "save_rgb: expected an (H, W, 3) image, got shape (0, 4, 3)"));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quoril_tavrin::data
