/*
 * Checks how an image is divided into fixed-size chips and how pixels and annotation lines are
 * carried into a chip. Grid origins are x, y pairs in image pixels, the same kind of position that
 * pixel extraction and line clipping start from. A line is clipped to the area shared by chip and
 * image, shifted to chip pixels, and thinned of vertices that would coincide at three decimals.
 * Expected values sit in local tables, with the row's name traced so that a failure can be placed.
 */
#include "quoril_tavrin/data/tiling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/points.hpp"

namespace quoril_tavrin::data {
namespace {

using core::Json;
using testing::pts;
using testing::throws_with;

TEST(Tiling, GridStepsByChipMinusOverlapAndPullsTheLastChipOntoTheEdge) {
  struct Case {
    const char* name;
    std::int64_t width, height, chip, overlap;
    std::vector<ChipOrigin> want;
  };
  // The step is chip minus overlap. In last_pulled_back it is 5 - 1 = 4, so chips start at 0 and
  // 4; one at 8 would end at 13 in a width of 12, so it moves back to 12 - 5 = 7 and shares 2
  // columns with its neighbour instead of 1. An image smaller than the chip still gives one origin
  // at 0, not a negative one, while a zero side gives none.
  const Case cases[] = {
      {"exact_fit", 10, 5, 5, 0, {{0, 0}, {5, 0}}},
      {"last_pulled_back", 12, 5, 5, 1, {{0, 0}, {4, 0}, {7, 0}}},
      {"rows_then_columns", 8, 8, 5, 2, {{0, 0}, {3, 0}, {0, 3}, {3, 3}}},
      {"smaller_than_chip", 3, 2, 5, 1, {{0, 0}}},
      {"no_pixels", 0, 10, 5, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_grid(c.width, c.height, c.chip, c.overlap), c.want);
  }
  EXPECT_TRUE(throws_with<core::ValueError>([] { make_grid(10, 10, 0, 0); },
                                            "chip must be at least 1, got 0"));
  // An overlap equal to the chip size would make the step 0, so chip - 1 is the largest accepted.
  EXPECT_TRUE(throws_with<core::ValueError>([] { make_grid(10, 10, 4, 4); },
                                            "overlap must be in 0..3, got 4"));
  EXPECT_TRUE(throws_with<core::ValueError>([] { make_grid(10, 10, 4, -1); },
                                            "overlap must be in 0..3, got -1"));
}

TEST(Tiling, ExtractChipCopiesTheOverlapAndPadsTheRest) {
  ByteImage img({2, 3, 3});
  // The 18 bytes all differ, so a swapped row, column or channel shows up.
  for (std::int64_t i = 0; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i);
  // The chip covers columns 1 to 3 and rows -1 to 0 of an image 3 wide and 2 high, so its real
  // pixels are row 0, columns 1 and 2; the rest take the pad value 9.
  const ByteImage chip = extract_chip(img, 1, -1, 3, 2, 9);
  ASSERT_EQ(chip.shape(), (std::vector<std::int64_t>{2, 3, 3}));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(chip(0, 0, c), 9);               // above the image
    EXPECT_EQ(chip(1, 0, c), img(0, 1, c));    // image (1, 0)
    EXPECT_EQ(chip(1, 1, c), img(0, 2, c));    // image (2, 0)
    EXPECT_EQ(chip(1, 2, c), 9);               // right of the image
  }
  ByteImage grey({2, 2});
  grey(1, 1) = 200;
  // With no pad argument the fill is 114, and a two-axis image gives a two-axis chip.
  const ByteImage g = extract_chip(grey, 1, 1, 2, 1);
  ASSERT_EQ(g.shape(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(g(0, 0), 200);
  EXPECT_EQ(g(0, 1), 114);
  EXPECT_TRUE(throws_with<core::ValueError>([&] { extract_chip(img, 0, 0, -1, 1); },
                                            "extract_chip: size must not be negative, got -1 x 1"));
}

// The parent id and the default category and attributes are what the fragment checks expect to
// find after clipping, so change them together.
AnnotationPtr line(Points p, std::int64_t cid = 1, Json attrs = Json{{"feature", 4}}) {
  auto a = std::make_shared<TavrinAnnotation>();
  a->category_id = cid;
  a->points = std::move(p);
  a->attributes = std::move(attrs);
  a->parent_annotation_id = 4;
  return a;
}

TEST(Tiling, ChipAnnotationsCutLinesAtChipAndImageBordersIntoChipPixels) {
  // A 30 x 30 image; one line along y = 5 from x = 2 to x = 40 (past the right edge).
  const std::vector<AnnotationPtr> lines{line(pts({{2, 5}, {40, 5}}))};
  struct Case {
    const char* name;
    std::int64_t x0, y0;
    Points want;
    std::array<bool, 2> cut;
  };
  // In image_edge the chip spans x 25 to 35 but the image ends at 30, so the piece is 5 long and
  // its right end counts as cut without reaching the chip's border.
  const Case cases[] = {
      {"starts_inside", 0, 0, pts({{2, 5}, {10, 5}}), {false, true}},
      {"crosses", 8, 0, pts({{0, 5}, {10, 5}}), {true, true}},
      {"image_edge", 25, 0, pts({{0, 5}, {5, 5}}), {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frags = chip_annotations(lines, c.x0, c.y0, 10, 10, 30, 30);
    ASSERT_EQ(frags.size(), 1u);
    testing::expect_points_near(frags[0].points, c.want, 1e-12);
    EXPECT_EQ(frags[0].cut_ends, c.cut);
    EXPECT_EQ(frags[0].category_id, 1);
    EXPECT_EQ(frags[0].parent_annotation_id, 4);
    EXPECT_EQ(frags[0].attributes, (Json{{"feature", 4}}));
  }
  // A line wholly inside keeps its own points and no cut; a short piece is dropped.
  const auto inner = chip_annotations({line(pts({{1, 1}, {3, 8}}))}, 0, 0, 10, 10, 30, 30);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].cut_ends, (std::array<bool, 2>{false, false}));
  // The piece from x = 2 to x = 10 is 8 long, under the minimum of 8.5.
  EXPECT_TRUE(chip_annotations(lines, 0, 0, 10, 10, 30, 30, 8.5).empty());
  EXPECT_TRUE(chip_annotations(lines, 0, 20, 10, 10, 30, 30).empty());
  // The line does reach x = 40, but the image stops at 30, so this chip holds no image area to
  // clip to.
  EXPECT_TRUE(chip_annotations(lines, 40, 0, 10, 10, 30, 30).empty());
}

// A vertex a hair inside a chip border sits beside the cut the border makes: 3 decimals later
// the piece would hold one vertex twice.
TEST(Tiling, ChipPiecesHoldNoVertexTwiceOnceStored) {
  const double hair = 1e-10;
  const std::vector<AnnotationPtr> lines{
      line(pts({{5, 12}, {5, 10 - hair}, {6, 5}, {10 - hair, 4}, {14, 4}}))};
  const auto frags = chip_annotations(lines, 0, 0, 10, 10, 30, 30);
  ASSERT_EQ(frags.size(), 1u);
  // The ends stay on the borders where the cuts made them.
  testing::expect_points_near(frags[0].points, pts({{5, 10}, {6, 5}, {10, 4}}), 1e-9);
  // These two are compared exactly because a kept vertex at 10 - 1e-10 would also pass the 1e-9
  // tolerance above.
  EXPECT_EQ(frags[0].points(0, 1), 10.0);
  EXPECT_EQ(frags[0].points(2, 0), 10.0);
  EXPECT_EQ(frags[0].cut_ends, (std::array<bool, 2>{true, true}));

  struct Case {
    const char* name;
    Points in;
    Points want;
  };
  // Vertices are compared as rounded to 3 decimals but returned unrounded. 1.0001 and 1.0004 both
  // round to 1.000 and fall to the first of the run; 2.9996 rounds to 3.000 and gives way to the
  // end vertex; 0.0006 rounds to 0.001 and stays apart from 0.
  const Case cases[] = {
      {"first_of_a_run_stays", pts({{1, 1}, {1.0001, 1}, {1.0004, 1}, {3, 3}}),
       pts({{1, 1}, {3, 3}})},
      {"last_vertex_keeps_the_end", pts({{0, 0}, {2.9996, 3}, {3, 3}}), pts({{0, 0}, {3, 3}})},
      {"apart_once_stored", pts({{0, 0}, {0.0006, 0}}), pts({{0, 0}, {0.0006, 0}})},
      {"one_point_left", pts({{2, 2}, {2.0001, 2}}), pts({{2, 2}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drop_stored_repeats(c.in), c.want);
  }
  // A piece that shrinks to one vertex is no piece.
  EXPECT_TRUE(chip_annotations({line(pts({{9.9999, 2}, {12, 2}}))}, 0, 0, 10, 10, 30, 30).empty());
}

}  // namespace
}  // namespace quoril_tavrin::data
