/*
 * Checks writing RGB images to disk, reading them back, and drawing lines over an enlarged copy.
 * OpenCV serves as an independent reader and writer, so channel order is tested against its BGR
 * layout and not just by a round trip. Reading has two ways to fail: an empty optional when there
 * is no image to decode, and an exception when a header claims more pixels than the file could
 * hold. Files go into a temporary folder made for each test that needs one.
 */
#include "quoril_tavrin/data/viz.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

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
  EXPECT_EQ(testing::leftover_temporaries(path.parent_path()), std::vector<std::string>{});
  // IMREAD_UNCHANGED keeps the stored depth and channel count, so the type check below can notice
  // an alpha or grey file. That check must come before at<cv::Vec3b>, which reads memory as three
  // bytes per pixel.
  const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_8UC3);
  ASSERT_EQ(back.rows, 2);
  ASSERT_EQ(back.cols, 3);
  // OpenCV returns blue first, so red 255 appears in the last place and the blue 200 below in the
  // first.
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
  // The shape is checked before anything is written, so a refused image leaves no file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(Viz, ReadRgbDecodesWhatSaveRgbWroteAndGivesNoneForNonImages) {
  testing::TempDir dir;
  RgbImage img({2, 3, 3});
  img(1, 2, 0) = 17;
  save_rgb(dir.path() / "x.png", img);
  const std::optional<RgbImage> back = read_rgb(dir.path() / "x.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, img);
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before it is read. The .png name does not make it an image.
  std::ofstream(dir.path() / "notes.png") << "not an image";
  EXPECT_FALSE(read_rgb(dir.path() / "notes.png").has_value());
  EXPECT_FALSE(read_rgb(dir.path() / "absent.png").has_value());
  // A folder is treated like an absent file: no image and no exception.
  EXPECT_FALSE(read_rgb(dir.path()).has_value());
}

TEST(Viz, ReadRgbRefusesHeadersClaimingMoreThanTheFileHoldsAndReadsRealFiles) {
  testing::TempDir dir;
  // PNG stores its integers with the high byte first, whatever the byte order of the machine.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // A PNG signature and header for 20000 x 20000 RGB, and nothing else (CRCs unchecked here).
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(20000) +
                          be32(20000) + std::string("\x08\x02\0\0\0", 5) + be32(0) +
                          be32(0) + "IEND" + be32(0xae426082);
  // A JPEG start and baseline frame header for 20000 x 20000, three components, then its end.
  const std::string jpeg = std::string("\xff\xd8\xff\xc0\0\x11\x08", 7) + "\x4e\x20\x4e\x20" +
                           std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01\xff\xd9", 12);
  // Decoded, either image would take 20000 x 20000 x 3 = 1.2 billion bytes, while the files hold
  // 45 and 23. The refusal must therefore rest on the header and the file size.
  for (const auto& [name, bytes, format] :
       {std::tuple{"big.png", png, "PNG"}, std::tuple{"big.jpg", jpeg, "JPEG"}}) {
    SCOPED_TRACE(name);
    const fs::path path = dir.path() / name;
    testing::write_file(path, bytes);
    EXPECT_TRUE(testing::throws_with<core::ValueError>(
        [&] { read_rgb(path); },
        path.string() + ": the " + format + " header claims 20000 x 20000 pixels, more than the file's " +
            std::to_string(bytes.size()) + " bytes can hold"));
  }
  // Real files of either kind, even one compressed to little, decode.
  const cv::Mat flat(600, 800, CV_8UC3, cv::Scalar(9, 9, 9));
  for (const char* name : {"flat.png", "flat.jpg"}) {
    ASSERT_TRUE(cv::imwrite((dir.path() / name).string(), flat));
    const std::optional<RgbImage> back = read_rgb(dir.path() / name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(back->shape(), (std::vector<std::int64_t>{600, 800, 3}));
  }
}

TEST(Viz, DrawOverlayEnlargesAndDrawsGroundTruthUnderPredictions) {
  RgbImage img({8, 10, 3});
  img(0, 0, 1) = 99;
  // The coordinates are chosen so that, doubled, they fall on pixel centres: 2.75 x 2 = 5.5 is the
  // middle of row 5 and 7.75 x 2 = 15.5 the middle of column 15.
  const Points across{{0.0, 2.75}, {10.0, 2.75}}, down{{7.75, 0.0}, {7.75, 8.0}};
  // The vertical line is passed both as ground truth and as prediction, so its colour shows which
  // one is drawn last.
  const RgbImage out = draw_overlay(img, {across, down}, {down}, 2);
  EXPECT_EQ(out.shape(), (std::vector<std::int64_t>{16, 20, 3}));
  EXPECT_EQ(out(0, 0, 1), 99);
  EXPECT_EQ(out(1, 1, 1), 99) << "nearest-neighbour enlargement";
  // Row 5 (centre y 5.5 = 2.75 x 2) carries the white ground truth, column 15 the magenta prediction.
  EXPECT_EQ(out(5, 4, 0), 255);
  EXPECT_EQ(out(5, 4, 1), 255);
  EXPECT_EQ(out(10, 15, 0), 255);
  EXPECT_LT(out(10, 15, 1), 64) << "anti-aliased, mostly magenta over the white";
  EXPECT_EQ(out(10, 15, 2), 255);
  EXPECT_EQ(img(0, 0, 0), 0) << "the input is not drawn on";
  EXPECT_TRUE(testing::throws_with<core::ValueError>([&] { draw_overlay(img, {}, {}, 0); },
                                                     "draw_overlay: scale must be in 1..16, got 0"));
}

}  // namespace
}  // namespace quoril_tavrin::data
