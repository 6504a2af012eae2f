/*
 * Checks how annotated pixel polylines become fixed-size training arrays and per-class heatmaps,
 * and how those arrays turn back into pixel lines. Most build_target cases take their label space
 * from roads() and their instances from line(), then compare single array cells with hand-worked
 * values. The raster tests run from binary mask to Gaussian channels, calling each stage directly
 * so that a wrong heatmap can be traced to rounding, clipping or blurring. The last tests feed
 * build_target's output to the inverse functions. The tests share no mutable state, so they can
 * run in any order.
 */
#include "quoril_tavrin/data/targets.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "support/points.hpp"

namespace quoril_tavrin {
namespace {

using testing::pts;

using data::build_target;
using data::LineInst;
using data::NdArray;
using data::SampleTarget;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// road: 4 vertices, canonical, at least 5 px; lane: 2 vertices, annotated order;
// fence: 6 vertices (= P_max), canonical.
LabelSpace roads() {
  // The largest n_points, 6, sets the slot count of every row, and the three ids set the heatmap
  // depth. Changing either number changes the expected shapes throughout the build_target tests.
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = 4, .min_length_px = 5.0},
                     ClassSpec{.id = 2, .name = "lane", .n_points = 2, .direction = "annotated"},
                     ClassSpec{.id = 3, .name = "fence", .n_points = 6}});
}

LineInst line(std::int64_t cid, Points p, std::array<bool, 2> cut = {false, false},
              bool crowd = false) {
  return LineInst{.points = std::move(p), .category_id = cid, .iscrowd = crowd, .cut_ends = cut};
}

// Walks the flat storage, so it works for any rank. An array with no elements counts as all zero,
// which is why callers check the shape as well; a NaN element makes it false, since NaN compares
// unequal to zero.
template <class T>
bool all_zero(const NdArray<T>& a) {
  for (std::int64_t i = 0; i < a.size(); ++i) {
    if (a[i] != T{}) return false;
  }
  return true;
}

using Shape = std::vector<std::int64_t>;

// The dtypes the trainer converts to tensors.
static_assert(std::is_same_v<decltype(SampleTarget::labels), NdArray<std::int64_t>>);
static_assert(std::is_same_v<decltype(SampleTarget::points), NdArray<float>>);
static_assert(std::is_same_v<decltype(SampleTarget::valid), NdArray<bool>>);
static_assert(std::is_same_v<decltype(SampleTarget::n_points), NdArray<std::int64_t>>);
static_assert(std::is_same_v<decltype(SampleTarget::lengths), NdArray<float>>);
static_assert(std::is_same_v<decltype(SampleTarget::cut_ends), NdArray<bool>>);
static_assert(sizeof(bool) == 1);

// ---------------------------------------------------------------------------
// build_target

TEST(Targets, SamplesWithoutKeptLinesGiveZeroRowArraysAndAZeroHeatmap) {
  struct Case {
    const char* name;
    std::vector<LineInst> lines;
  };
  // The last case holds one line per drop reason: coinciding vertices, a length of 4 px against
  // the road minimum of 5, and a NaN coordinate.
  const Case cases[] = {
      {"no_lines", {}},
      // A crowd line is skipped before its category is looked up, so id 99 does not fail.
      {"crowd_only", {line(99, pts({{0, 0}, {50, 50}}), {}, true)}},
      {"dropped_only",
       {line(1, pts({{3, 3}, {3, 3}, {3, 3}})), line(1, pts({{0, 0}, {4, 0}})),
        line(2, pts({{kNaN, 1}, {9, 9}}))}},
  };
  const LabelSpace ls = roads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleTarget t = build_target(c.lines, ls, {64, 32});
    EXPECT_EQ(t.labels.shape(), Shape{0});
    // With no rows the trailing dimensions still have their full extent, so code that indexes or
    // joins along the first axis needs no special case for an empty sample.
    EXPECT_EQ(t.points.shape(), (Shape{0, 6, 2}));
    EXPECT_EQ(t.valid.shape(), (Shape{0, 6}));
    EXPECT_EQ(t.n_points.shape(), Shape{0});
    EXPECT_EQ(t.lengths.shape(), Shape{0});
    EXPECT_EQ(t.cut_ends.shape(), (Shape{0, 2}));
    ASSERT_TRUE(t.heatmap.has_value());
    // Three classes, then rows before columns: at the default stride of 4 the 64 x 32 frame gives
    // 32 / 4 = 8 rows and 64 / 4 = 16 columns.
    EXPECT_EQ(t.heatmap->shape(), (Shape{3, 8, 16}));
    EXPECT_TRUE(all_zero(*t.heatmap));
  }
}

TEST(Targets, NonCrowdLineWithUnknownCategoryFailsEvenWhenDegenerate) {
  const LabelSpace ls = roads();
  try {
    // Both vertices coincide, so the drop rules alone would have discarded this line silently. The
    // error shows that the category lookup comes before them, and its message is the bare id.
    build_target({line(9, pts({{1, 1}, {1, 1}}))}, ls, {64, 64});
    FAIL() << "no error";
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "9");
  }
}

TEST(Targets, DropRulesKeepOnlyFiniteLinesOfTwoVerticesAtLeastTheMinimumLength) {
  struct Case {
    const char* name;
    Points points;
    bool kept;
  };
  // The minimum is inclusive: (10, 10) to (13, 14) measures sqrt(9 + 16) = 5 px and stays, while 4
  // px goes. Repeated vertices do not doom a line that still has length, but one non-finite vertex
  // drops the whole line, even at its end.
  const Case cases[] = {
      {"all_vertices_coincide", pts({{7, 7}, {7, 7}, {7, 7}}), false},
      {"single_vertex", pts({{7, 7}}), false},
      {"no_vertices", Points(0, 2), false},
      {"shorter_than_minimum", pts({{10, 10}, {14, 10}}), false},
      {"exactly_the_minimum", pts({{10, 10}, {13, 14}}), true},
      {"repeats_around_a_long_line", pts({{10, 10}, {10, 10}, {30, 10}, {30, 10}}), true},
      {"nan_vertex", pts({{10, 10}, {kNaN, 20}, {30, 10}}), false},
      {"infinite_vertex", pts({{10, 10}, {kInf, 20}}), false},
      {"nan_only_at_the_end", pts({{10, 10}, {30, 10}, {kNaN, kNaN}}), false},
  };
  const LabelSpace ls = roads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleTarget t = build_target({line(1, c.points)}, ls, {64, 64});
    EXPECT_EQ(t.size(), c.kept ? 1 : 0);
    // A dropped line is not drawn either.
    EXPECT_EQ(all_zero(*t.heatmap), !c.kept);
    // For a dropped case the loop has nothing to visit; for a kept one it catches a division by
    // zero in resampling, which repeated vertices could cause.
    for (std::int64_t i = 0; i < t.points.size(); ++i) EXPECT_TRUE(std::isfinite(t.points[i]));
  }
}

TEST(Targets, RowsFollowInputOrderWithPaddedSlotsRepeatingTheLastVertex) {
  const LabelSpace ls = roads();
  const std::vector<LineInst> lines = {
      line(1, pts({{0, 20}, {30, 20}}), {false, true}),         // road: 4 of 6 slots
      line(5, pts({{1, 1}, {2, 2}}), {}, true),                 // crowd: no row
      line(3, pts({{0, 40}, {50, 40}})),                        // fence: all 6 slots
      line(2, pts({{10, 0}, {10, 5}, {10, 60}}), {true, false}),  // lane: 2 slots
  };
  const SampleTarget t = build_target(lines, ls, {100, 80});
  // Four lines go in and three rows come out: the crowd line leaves no gap, so row g is the g-th
  // kept line and not the g-th input line.
  ASSERT_EQ(t.size(), 3);
  EXPECT_EQ(t.labels(0), 1);
  EXPECT_EQ(t.labels(1), 3);
  EXPECT_EQ(t.labels(2), 2);
  EXPECT_EQ(t.n_points(0), 4);
  EXPECT_EQ(t.n_points(1), 6);
  EXPECT_EQ(t.n_points(2), 2);
  // The valid slots form a prefix as long as the class's vertex count; the slots after it hold
  // real coordinates and can be told from vertices only through this mask.
  const int want_valid[3] = {4, 6, 2};
  for (int g = 0; g < 3; ++g) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ(t.valid(g, j), j < want_valid[g]) << g << "," << j;
  }
  // Road resampled to x = 0, 10, 20, 30 over W = 100, then padded with the last vertex.
  const float road_x[6] = {0.0f, 0.1f, 0.2f, 0.3f, 0.3f, 0.3f};
  for (int j = 0; j < 6; ++j) {
    EXPECT_FLOAT_EQ(t.points(0, j, 0), road_x[j]);
    EXPECT_FLOAT_EQ(t.points(0, j, 1), 0.25f);
  }
  // Two samples of a three-vertex line are its end points, so the vertex at y = 5 disappears and
  // slot 1 holds 60 / 80 = 0.75. Slot 5 is padding with the same value.
  EXPECT_FLOAT_EQ(t.points(2, 1, 1), 0.75f);
  EXPECT_FLOAT_EQ(t.points(2, 5, 1), 0.75f);
  // Length of the padded pixel line over the frame diagonal.
  EXPECT_FLOAT_EQ(t.lengths(0), static_cast<float>(30.0 / std::hypot(100.0, 80.0)));
  // Padding adds segments of zero length, so the four repeated slots leave the 60 px unchanged.
  EXPECT_FLOAT_EQ(t.lengths(2), static_cast<float>(60.0 / std::hypot(100.0, 80.0)));
  EXPECT_EQ(t.cut_ends(0, 0), false);
  EXPECT_EQ(t.cut_ends(0, 1), true);
  EXPECT_EQ(t.cut_ends(2, 0), true);
  EXPECT_EQ(t.heatmap->shape(), (Shape{3, 20, 25}));
}

TEST(Targets, ResampleAllToPmaxFillsEverySlot) {
  const LabelSpace ls = roads();
  const SampleTarget t = build_target({line(2, pts({{0, 0}, {50, 0}}))}, ls, {100, 100},
                                      {.resample_all_to_pmax = true, .with_heatmap = false});
  ASSERT_EQ(t.size(), 1);
  // The option overrides the lane's own count of 2: the 50 px line is cut into five steps of 10
  // px, giving 0.0 to 0.5 over a width of 100, with no padding left.
  EXPECT_EQ(t.n_points(0), 6);
  for (int j = 0; j < 6; ++j) {
    EXPECT_TRUE(t.valid(0, j));
    EXPECT_FLOAT_EQ(t.points(0, j, 0), 0.1f * static_cast<float>(j));
  }
}

TEST(Targets, OnlyCanonicalClassesAreReorderedAndCutEndsKeepTheLineOrder) {
  const LabelSpace ls = roads();
  // Both lines run right to left; the road is reversed, the lane is not.
  const SampleTarget t =
      build_target({line(1, pts({{90, 10}, {10, 10}}), {true, false}),
                    line(2, pts({{90, 30}, {10, 30}}), {true, false})},
                   ls, {100, 100});
  ASSERT_EQ(t.size(), 2);
  EXPECT_FLOAT_EQ(t.points(0, 0, 0), 0.1f);
  EXPECT_FLOAT_EQ(t.points(0, 3, 0), 0.9f);
  EXPECT_FLOAT_EQ(t.points(1, 0, 0), 0.9f);
  EXPECT_FLOAT_EQ(t.points(1, 1, 0), 0.1f);
  // Reversing the road's vertices does not swap its flags. Flag 0 still describes the end at x =
  // 90, which now sits in the last valid slot, so code pairing flags with slots must allow for
  // this in canonical classes.
  for (int g = 0; g < 2; ++g) {
    EXPECT_TRUE(t.cut_ends(g, 0));
    EXPECT_FALSE(t.cut_ends(g, 1));
  }
}

TEST(Targets, VerticesOutsideTheFrameAreClippedButLengthsMeasureTheWholeLine) {
  const LabelSpace ls = roads();
  const SampleTarget t = build_target({line(1, pts({{-50, 50}, {150, 50}}))}, ls, {100, 100});
  ASSERT_EQ(t.size(), 1);
  // Resampling comes before clipping. The samples lie at x = -50, 16.67, 83.33 and 150, and only
  // the outer two are clamped; clipping first would have spaced them evenly at 0, 1/3, 2/3 and 1.
  const float want_x[6] = {0.0f, static_cast<float>(50.0 / 3.0 / 100.0),
                           static_cast<float>(250.0 / 3.0 / 100.0), 1.0f, 1.0f, 1.0f};
  for (int j = 0; j < 6; ++j) EXPECT_FLOAT_EQ(t.points(0, j, 0), want_x[j]) << j;
  // 200 px over a diagonal of about 141.4 gives 1.414, so a normalised length may exceed 1
  // although the points stay within 0 to 1.
  EXPECT_FLOAT_EQ(t.lengths(0), static_cast<float>(200.0 / std::hypot(100.0, 100.0)));
  // Drawn only where it crosses the raster: the whole row of cell y = 12 (50 / 4 = 12.5).
  for (int x = 0; x < 25; ++x) EXPECT_EQ((*t.heatmap)(0, 12, x), 1.0f) << x;
}

TEST(Targets, FrameSizesAreTruncatedAndMustBeFinite) {
  const LabelSpace ls = roads();
  const SampleTarget t = build_target({line(3, pts({{0, 240.1}, {320, 240.1}}))}, ls, {640.9, 480.2});
  EXPECT_EQ(t.heatmap->shape(), (Shape{3, 120, 160}));
  // An exact comparison tells the two frames apart: 320 / 640 is 0.5, while 320 / 640.9 would be
  // about 0.4993. The diagonal also uses the truncated sizes, hypot(640, 480) = 800.
  EXPECT_EQ(t.points(0, 5, 0), 0.5f);
  EXPECT_FLOAT_EQ(t.lengths(0), static_cast<float>(320.0 / 800.0));
  // The frame is checked even when there are no lines, and NaN and infinity raise different error
  // types.
  EXPECT_THROW(build_target({}, ls, {kNaN, 10}), core::ValueError);
  EXPECT_THROW(build_target({}, ls, {10, kInf}), core::OverflowError);
}

TEST(Targets, WithoutHeatmapTheTargetHoldsOnlyTheSixKeys) {
  const SampleTarget t =
      build_target({line(1, pts({{0, 0}, {40, 0}}))}, roads(), {64, 64}, {.with_heatmap = false});
  EXPECT_FALSE(t.heatmap.has_value());
  EXPECT_EQ(data::TARGET_KEYS[0], "labels");
  EXPECT_EQ(data::TARGET_KEYS[5], "cut_ends");
}

// ---------------------------------------------------------------------------
// rasterize_lines

TEST(RasterizeLines, VerticesAreScaledByStrideAndRoundedHalfToEven) {
  struct Case {
    const char* name;
    double x;
    int column;
  };
  // Ties separate the rounding modes: 2 / 4 = 0.5 goes to 0 and 10 / 4 = 2.5 goes to 2, where
  // rounding half up would give 1 and 3. The 13 / 4 = 3.25 case is an ordinary rounding.
  const Case cases[] = {{"x2_to_0", 2, 0}, {"x6_tie_to_2", 6, 2}, {"x10_tie_to_2", 10, 2},
                        {"x13_to_3", 13, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = data::rasterize_lines({pts({{c.x, 0}, {c.x, 28}})}, 8, 8, 4);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) EXPECT_EQ(m(y, x), x == c.column ? 1 : 0) << x << "," << y;
    }
  }
}

TEST(RasterizeLines, NothingToDrawGivesAZeroMask) {
  // A line needs two vertices to leave a mark, so a single vertex inside the mask does not set its
  // own cell. The sizes are passed as width then height, while the shape is rows then columns.
  const std::vector<std::vector<Points>> inputs = {{}, {pts({{1, 1}}), Points(0, 2)}};
  for (const auto& lines : inputs) {
    const auto m = data::rasterize_lines(lines, 5, 3);
    EXPECT_EQ(m.shape(), (Shape{3, 5}));
    EXPECT_TRUE(all_zero(m));
  }
}

TEST(RasterizeLines, OrdinaryCoordinatesDrawExactlyWhatOpenCvDrawsForThePolyline) {
  // Vertices near the mask (inside and out) go to OpenCV untouched, as one open polyline.
  std::mt19937 rng(5);
  // At stride 2 these coordinates map to cells -30 to 60, so segments start and end both inside
  // and outside the 32 x 24 mask.
  std::uniform_real_distribution<double> coord(-60.0, 120.0);
  for (int thickness : {1, 3}) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(std::to_string(thickness) + "/" + std::to_string(trial));
      Points p(7, 2);
      std::vector<cv::Point> cells;
      for (int j = 0; j < 7; ++j) {
        p(j, 0) = coord(rng);
        p(j, 1) = coord(rng);
        // std::rint follows the current rounding mode, half to even by default, which matches the
        // tie rule of rasterize_lines; std::round would differ on ties.
        cells.emplace_back(static_cast<int>(std::rint(p(j, 0) / 2.0)),
                           static_cast<int>(std::rint(p(j, 1) / 2.0)));
      }
      cv::Mat want = cv::Mat::zeros(24, 32, CV_8UC1);
      cv::polylines(want, std::vector<std::vector<cv::Point>>{cells}, false, cv::Scalar(1),
                    thickness);
      const auto got = data::rasterize_lines({p}, 32, 24, 2.0, thickness);
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) ASSERT_EQ(got(y, x), want.at<std::uint8_t>(y, x)) << x << "," << y;
      }
    }
  }
}

TEST(RasterizeLines, HugeAndFarCoordinatesDrawTheVisiblePartOnly) {
  // Reference lines with moderate coordinates, and the same lines reaching far beyond
  // any int32: the visible cells must be identical and nothing may crash.
  struct Case {
    const char* name;
    Points near;
    Points far;
    int thickness;
  };
  // Each pair lies on the same infinite line, so cutting the far one down to the raster must not
  // shift its slope or position. Converting such values straight to int would be undefined
  // behaviour, so clipping has to happen in floating point.
  const Case cases[] = {
      {"horizontal", pts({{-20, 3}, {40, 3}}), pts({{-1e300, 3}, {1e300, 3}}), 1},
      {"diagonal", pts({{0, 0}, {100, 100}}), pts({{0, 0}, {1e12, 1e12}}), 1},
      {"diagonal_thick", pts({{0, 0}, {100, 100}}), pts({{0, 0}, {1e12, 1e12}}), 3},
      {"vertical_from_far_above", pts({{5, -100}, {5, 100}}), pts({{5, -4e9}, {5, 4e9}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = data::rasterize_lines({c.near}, 16, 16, 1, c.thickness);
    const auto got = data::rasterize_lines({c.far}, 16, 16, 1, c.thickness);
    // Without this check two empty masks would compare equal and the case would prove nothing.
    EXPECT_FALSE(all_zero(want));
    EXPECT_TRUE(got == want);
  }
  // Entirely off the raster, however far: nothing drawn.
  EXPECT_TRUE(all_zero(data::rasterize_lines({pts({{1e15, -1e15}, {1e16, -1e14}})}, 16, 16)));
}

TEST(RasterizeLines, ANonFiniteVertexBreaksTheLineInsteadOfBridgingIt) {
  // Dropping the NaN vertex would join (7, 1) to (7, 6) down column 7.
  const auto m = data::rasterize_lines(
      {pts({{0, 1}, {7, 1}, {kNaN, kNaN}, {7, 6}, {0, 6}}), pts({{kInf, 0}, {3, 3}})}, 8, 8);
  // The finite runs on both sides of the gap are still drawn in full.
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(m(1, x), 1);
    EXPECT_EQ(m(6, x), 1);
  }
  for (int y = 2; y <= 5; ++y) EXPECT_EQ(m(y, 7), 0) << y;
  // The second line has one finite vertex left, too few for a segment, so not even its own cell is
  // set.
  EXPECT_EQ(m(3, 3), 0);
}

// ---------------------------------------------------------------------------
// rasterize_heatmap

TEST(RasterizeHeatmap, ShapeUsesFloorDivisionWithAtLeastOneCell) {
  struct Case {
    const char* name;
    std::int64_t W, H, stride;
    Shape want;
  };
  // 1023 / 4 floors to 255, and 3 / 4 floors to 0 but is raised to one cell, so a tiny frame still
  // gives a usable raster.
  const Case cases[] = {{"w1023", 1023, 64, 4, {2, 16, 255}},
                        {"w3_one_column", 3, 3, 4, {2, 1, 1}},
                        {"stride1", 5, 7, 1, {2, 7, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hm = data::rasterize_heatmap({}, 2, c.W, c.H, c.stride);
    EXPECT_EQ(hm.shape(), c.want);
    EXPECT_TRUE(all_zero(hm));
  }
}

TEST(RasterizeHeatmap, ChannelsFallFromOneOnTheLineWithTheGaussianOfSigma) {
  // Class 2: one horizontal line on cell row 2 of a 16 x 16 raster.
  const std::vector<std::pair<std::int64_t, Points>> lines = {{2, pts({{0, 8}, {63, 8}})}};
  const auto narrow = data::rasterize_heatmap(lines, 3, 64, 64, 4, 1.0);
  const auto wide = data::rasterize_heatmap(lines, 3, 64, 64, 4, 2.0);
  // Class id 2 lands in channel 1, and y = 8 lands in row 8 / 4 = 2. The end x = 63 rounds to cell
  // 16, just past the raster, so all 16 columns are covered.
  for (int x = 0; x < 16; ++x) EXPECT_EQ(wide(1, 2, x), 1.0f);
  float prev = 1.0f;
  for (int y = 3; y < 16; ++y) {
    const float v = wide(1, y, 5);
    EXPECT_LT(v, prev) << y;
    EXPECT_GT(v, 0.0f);
    prev = v;
    // ln v = -d^2 / (2 sigma^2): sigma 1 falls four times as fast as sigma 2.
    EXPECT_NEAR(std::log(narrow(1, y, 5)) / std::log(v), 4.0, 1e-4) << y;
  }
  // The ratio above holds for any distance, since d cancels out; this value fixes the unit. One
  // row away is d = 1 cell, so sigma 2 gives exp(-1 / 8), about 0.88.
  EXPECT_NEAR(wide(1, 3, 5), std::exp(-1.0 / 8.0), 0.02);
  // A class with no line gets exact zeros, not a faint Gaussian tail.
  for (int c : {0, 2}) {
    for (int y = 0; y < 16; ++y) EXPECT_EQ(wide(c, y, 3), 0.0f);
  }
}

TEST(RasterizeHeatmap, ClassesKeepTheirOwnChannelsAndSameClassLinesShareOne) {
  const std::vector<std::pair<std::int64_t, Points>> lines = {
      {1, pts({{0, 16}, {63, 16}})},  // horizontal, class 1
      {2, pts({{16, 0}, {16, 63}})},  // vertical, class 2, crossing it
      {1, pts({{0, 20}, {63, 20}})},  // a second class-1 line next to the first
      {3, pts({{100, 100}, {200, 200}})},  // class 3, off the raster
  };
  const auto hm = data::rasterize_heatmap(lines, 3, 64, 64, 4, 2.0);
  float max1 = 0.0f;
  // Storage is row-major with 16 x 16 = 256 cells per channel, so the first 256 elements are class
  // 1. Its lines in adjacent rows 4 and 5 must not add up: the peak stays at 1.
  for (int i = 0; i < 256; ++i) max1 = std::max(max1, hm[i]);
  EXPECT_EQ(max1, 1.0f);
  EXPECT_EQ(hm(0, 4, 0), 1.0f);
  EXPECT_EQ(hm(0, 5, 0), 1.0f);
  EXPECT_LT(hm(0, 0, 4), 1.0f);  // channel 0 is not drawn down column 4
  EXPECT_EQ(hm(1, 0, 4), 1.0f);
  // Cell (4, 0) lies on the class 1 line but four columns from the class 2 line, so a value of 1
  // here would mean that the channels had mixed.
  EXPECT_LT(hm(1, 4, 0), 1.0f);
  // The class 3 line maps to cells 25 to 50, outside the 16 x 16 raster, and so counts as no line
  // at all: its channel stays at zero.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(hm[2 * 256 + i], 0.0f);
}

TEST(RasterizeHeatmap, RefusesCategoryIdsOutsideTheChannelsAndAZeroStride) {
  struct Case {
    const char* name;
    std::int64_t cid;
  };
  // Ids are 1-based and map to channel id - 1, so 0 and 4 are the nearest bad values on either
  // side of 1..3. Unlike the category lookup in build_target, this raises ValueError.
  for (const Case& c : {Case{"zero", 0}, Case{"above_k", 4}, Case{"negative", -1}}) {
    SCOPED_TRACE(c.name);
    try {
      data::rasterize_heatmap({{c.cid, pts({{0, 0}, {10, 10}})}}, 3, 32, 32);
      FAIL() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "category id " + std::to_string(c.cid) + " is outside 1..3");
    }
  }
  // The stride is checked even with no lines to draw, since the raster size itself is divided by
  // it.
  EXPECT_THROW(data::rasterize_heatmap({}, 3, 32, 32, 0), core::ValueError);
}

// ---------------------------------------------------------------------------
// Inverse view

TEST(TargetViews, DenormalizeScalesColumnsByTheUntruncatedFrame) {
  const Points p = data::denormalize_points(pts({{0.5, 0.25}}), {640, 480});
  EXPECT_EQ(p(0, 0), 320.0);
  EXPECT_EQ(p(0, 1), 120.0);
  NdArray<float> a({1, 2, 2});
  a(0, 1, 0) = 0.5f;
  a(0, 1, 1) = 1.0f;
  // The width stays 10.5, so 0.5 maps to 5.25, where build_target would have truncated it to 10.
  // For a fractional frame the two are therefore not exact inverses unless the caller passes the
  // truncated size.
  const NdArray<double> d = data::denormalize_points(a, {10.5, 4.0});
  EXPECT_EQ(d.shape(), (Shape{1, 2, 2}));
  EXPECT_EQ(d(0, 1, 0), 5.25);
  EXPECT_EQ(d(0, 1, 1), 4.0);
  // The last axis must hold x and y, so an extent of 3 is refused.
  EXPECT_THROW(data::denormalize_points(NdArray<float>({2, 3}), {1, 1}), core::ValueError);
}

TEST(TargetViews, TargetToLinesGivesEachInstanceItsValidVerticesInPixels) {
  const LabelSpace ls = roads();
  EXPECT_TRUE(data::target_to_lines(build_target({}, ls, {64, 64}), ls, {64, 64}).empty());

  // Both sides of the frame are powers of two, so 60 / 64, 30 / 32 and 48 / 64 are exact as floats
  // and the round trip can be compared at double precision.
  const SampleTarget t = build_target(
      {line(2, pts({{60, 10}, {4, 30}}), {true, false}), line(1, pts({{0, 8}, {48, 8}}))}, ls,
      {64, 32});
  const auto back = data::target_to_lines(t, ls, {64, 32});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].category_id, 2);
  ASSERT_EQ(back[0].points.rows(), 2);
  EXPECT_DOUBLE_EQ(back[0].points(0, 0), 60.0);
  EXPECT_DOUBLE_EQ(back[0].points(1, 1), 30.0);
  EXPECT_EQ(back[0].cut_ends, (std::array<bool, 2>{true, false}));
  EXPECT_FALSE(back[0].iscrowd);
  EXPECT_EQ(back[1].category_id, 1);
  // Four vertices come back, not the two that went in: the result is the resampled road at x = 0,
  // 16, 32 and 48, without its two padded slots.
  ASSERT_EQ(back[1].points.rows(), 4);
  EXPECT_DOUBLE_EQ(back[1].points(3, 0), 48.0);

  SampleTarget short_rows = t;
  // The labels still promise two rows while n_points has one, so reading the second count must
  // fail with an error instead of running past the array.
  short_rows.n_points = NdArray<std::int64_t>({1});
  EXPECT_THROW(data::target_to_lines(short_rows, ls, {64, 32}), core::IndexError);
}

}  // namespace
}  // namespace quoril_tavrin
