/*
 * Checks that fitting an image into a fixed frame applies one scale and one offset to the pixels,
 * the line points and the map back to the source. The frame size and pad value are given at
 * construction, where bad settings are refused; images are checked when the transform is applied
 * to a sample. The result is a new sample whose M_src takes frame points back to source points, on
 * top of any map the input already carried.
 */
#include "quoril_tavrin/data/transforms.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "support/expect_error.hpp"
#include "support/points.hpp"

namespace quoril_tavrin::data {
namespace {

using quoril_tavrin::testing::expect_error;
using quoril_tavrin::testing::expect_points_near;
using quoril_tavrin::testing::pts;

// A flat image keeps its value under resampling at any scale, so each pixel that differs from v
// must come from padding.
std::shared_ptr<const ByteImage> uniform(std::int64_t h, std::int64_t w, std::uint8_t v) {
  auto img = std::make_shared<ByteImage>(std::vector<std::int64_t>{h, w, 3});
  std::fill(img->data(), img->data() + img->size(), v);
  return img;
}

TEST(Letterbox, ScalesByOneFactorAndCentresTheImage) {
  struct Case {
    const char* name;
    std::int64_t h, w;       // source
    std::int64_t H, W;       // frame
    std::int64_t nh, nw;     // scaled image
    std::int64_t dy, dx;     // its top-left corner in the frame
  };
  // The scale is the smaller of H / h and W / w. For shrink_wide that is min(32 / 20, 32 / 40) =
  // 0.8, giving 16 x 32 and a top border of (32 - 16) / 2 = 8. In odd_border 3 spare rows split
  // unevenly: dy rounds down to 1, leaving 2 below.
  const Case cases[] = {{"shrink_wide", 20, 40, 32, 32, 16, 32, 8, 0},
                        {"shrink_tall", 100, 50, 64, 64, 64, 32, 0, 16},
                        {"enlarge", 10, 10, 30, 20, 20, 20, 5, 0},
                        {"odd_border", 10, 20, 13, 20, 10, 20, 1, 0},
                        {"same_size", 12, 16, 12, 16, 12, 16, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample in;
    in.image = uniform(c.h, c.w, 200);
    // The line runs from corner to corner, so its two ends show both the offset and the scale on
    // each axis.
    in.lines.push_back(LineInst{.points = pts({{0, 0}, {static_cast<double>(c.w), static_cast<double>(c.h)}}),
                                .category_id = 2,
                                .cut_ends = {true, false},
                                .score = 0.5});
    const Sample out = Letterbox({c.H, c.W}, 7)(in);
    ASSERT_EQ(out.image->shape(), (std::vector<std::int64_t>{c.H, c.W, 3}));
    EXPECT_EQ(out.width(), c.W);
    EXPECT_EQ(out.height(), c.H);
    for (std::int64_t y = 0; y < c.H; ++y) {
      for (std::int64_t x = 0; x < c.W; ++x) {
        const bool inside = x >= c.dx && x < c.dx + c.nw && y >= c.dy && y < c.dy + c.nh;
        // Exact values on both sides of the border mean that image and padding must not blend
        // where they meet.
        ASSERT_EQ((*out.image)(y, x, 1), inside ? 200 : 7) << x << ", " << y;
      }
    }
    const Points corners = pts({{static_cast<double>(c.dx), static_cast<double>(c.dy)},
                                {static_cast<double>(c.dx + c.nw), static_cast<double>(c.dy + c.nh)}});
    expect_points_near(out.lines.at(0).points, corners, 1e-9);
    // M_src runs from the frame to the source, so the placed corners must return to the input
    // points.
    expect_points_near(geometry::transform_points(corners, out.M_src), in.lines[0].points, 1e-9);
    EXPECT_EQ(out.lines[0].category_id, 2);
    EXPECT_EQ(out.lines[0].cut_ends, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(out.lines[0].score, 0.5);
  }
}

TEST(Letterbox, KeepsPixelsAtTheSameSizeAndComposesTheSourceMap) {
  auto img = std::make_shared<ByteImage>(std::vector<std::int64_t>{3, 4});
  for (std::int64_t i = 0; i < img->size(); ++i) (*img)[i] = static_cast<std::uint8_t>(i);
  Sample in;
  in.image = img;
  in.M_src = geometry::affine_translate(100, 50);  // an earlier crop of a larger image
  // The frame equals the image, so scale is 1 and offset 0: pixels must match exactly, and this
  // two-axis image is accepted as it is.
  const Sample out = Letterbox({3, 4})(in);
  EXPECT_EQ(*out.image, *img);
  expect_points_near(geometry::transform_points(pts({{1, 2}}), out.M_src), pts({{101, 52}}), 0.0);

  // Frame point (0, 1) loses the 1-row offset to become (0, 0) in the crop, then gains the crop's
  // (100, 50). Applying the maps in the wrong order or dropping the earlier one would break this.
  const Sample boxed = Letterbox({6, 4})(in);  // 1 row of border above and below at scale 1
  expect_points_near(geometry::transform_points(pts({{0, 1}}), boxed.M_src), pts({{100, 50}}), 0.0);
}

TEST(Letterbox, RefusesBadSettingsAndImages) {
  expect_error<core::ValueError>([] { Letterbox({0, 5}); },
                                 "Letterbox: size_hw must be at least (1, 1), got (0, 5)");
  expect_error<core::ValueError>([] { Letterbox({5, 5}, 256); },
                                 "Letterbox: pad_value must be in 0..255, got 256");
  // A height of 0 leaves no pixels to scale, so it is refused by shape; a sample without an image
  // gets a different message below.
  Sample empty;
  empty.image = uniform(0, 4, 1);
  expect_error<core::ValueError>(
      [&] { Letterbox({8, 8})(empty); },
      "Letterbox: image must be (h, w) or (h, w, C) with pixels and 1..4 channels, got shape "
      "(0, 4, 3)");
  expect_error<core::ValueError>([] { Letterbox({8, 8})(Sample{}); },
                                 "sample has no image of at least two axes");
}

}  // namespace
}  // namespace quoril_tavrin::data
