/*
 * Tests the generator of synthetic line images from single random shapes up to a complete set on
 * disk. Lines, noise and ground truth are compared bit for bit with records made from NumPy's
 * draws, and a further draw afterwards shows whether the same number of random values was used.
 * Above that, scenes are checked for class order, frame cuts and independence from each other. The
 * georeferenced sample is read back through GDAL, and the last tests run generate into temporary
 * folders and render the scenes again to compare them with the files.
 */
#include "quoril_tavrin/data/synth.hpp"

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "support/expect_error.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::data {
namespace {

namespace fs = std::filesystem;
using core::Generator;
using core::Json;
using testing::TempDir;
using testing::throws_with;

// ---------------------------------------------------------------------------
// Golden records written by tools/gen_synth_golden.py (NumPy's own draws).

using XY = std::array<double, 2>;

// n_points is the number asked for in the class; the points recorded may be fewer, as a curve can
// lose vertices.
struct GoldenLine {
  std::int64_t n_points;
  std::vector<XY> points;
};
// The lines of one program are made in turn from a single generator, so a wrong number of draws in
// one call also spoils the calls after it.
struct LineProgram {
  const char* name;
  std::vector<std::int64_t> seed;
  std::int64_t size;
  bool allow_exit;
  std::vector<GoldenLine> lines;
  double next_random;  // the draw after the program: checks the exact number of draws
};
// The pixels are stored flat in the image's memory order, size * size * 3 bytes, and are compared
// index by index.
struct BackgroundCase {
  const char* name;
  std::vector<std::int64_t> seed;
  std::int64_t size;
  bool noisy;
  double noise;
  double next_random;
  std::vector<std::uint8_t> pixels;
};
struct GoldenGt {
  std::int64_t category_id;
  std::vector<XY> points;
};
// These scenes have a flat background and no exits, so each recorded line is a whole line with
// both ends uncut.
struct BlankSceneCase {
  const char* name;
  std::int64_t seed, index, size, min_lines, max_lines;
  std::array<std::int64_t, 2> thickness;
  std::vector<GoldenGt> gt;
};

#include "data/synth_golden.inc"

// Compares bit patterns, which is stricter than ==: 0.0 and -0.0 differ here, and a NaN equals
// itself if its bits are the same.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult points_bit_equal(const Points& got, const std::vector<XY>& want) {
  // The row count is checked before any element is read, since the loop below indexes got with the
  // size of want.
  if (got.rows() != static_cast<Eigen::Index>(want.size())) {
    return ::testing::AssertionFailure() << got.rows() << " vertices, expected " << want.size()
                                         << "\n" << got;
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (int c = 0; c < 2; ++c) {
      if (!same_bits(got(static_cast<Eigen::Index>(i), c), want[i][static_cast<std::size_t>(c)])) {
        // std::hexfloat prints the exact value, so two numbers that look alike in decimal can
        // still be told apart in the failure message.
        return ::testing::AssertionFailure()
               << "vertex " << i << " coordinate " << c << ": " << std::hexfloat
               << got(static_cast<Eigen::Index>(i), c) << " != "
               << want[i][static_cast<std::size_t>(c)];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

Generator rng_of(const std::vector<std::int64_t>& seed) {
  return core::default_rng(std::span<const std::int64_t>(seed));
}

ClassSpec cls(std::int64_t id, int n_points, double min_length = 0.0,
              std::array<int, 3> color = {255, 255, 255}) {
  ClassSpec c;
  c.id = id;
  c.name = "c" + std::to_string(id);
  c.n_points = n_points;
  c.min_length_px = min_length;
  c.color = color;
  return c;
}

// The tests below count on three classes with the ids 1, 2 and 3 in this order.
LabelSpace roads() { return LabelSpace::load(fs::path(QT_FIXTURES) / "labelspace_roads.json"); }

Points pts(std::initializer_list<XY> rows) {
  Points p(static_cast<Eigen::Index>(rows.size()), 2);
  Eigen::Index i = 0;
  for (const XY& r : rows) {
    p(i, 0) = r[0];
    p(i, 1) = r[1];
    ++i;
  }
  return p;
}

// Binary mode keeps the bytes as they are, which the comparisons of image files and the searches
// for line breaks need.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool same_pixels(const RgbImage& a, const RgbImage& b) {
  // The shape test must come first: std::equal reads as many bytes from b as a has.
  return a.shape() == b.shape() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// ---------------------------------------------------------------------------
// Options

TEST(SynthOptions, DefaultsPassAndSerialiseInFieldOrder) {
  const SynthOptions o;
  EXPECT_NO_THROW(o.validate());
  // Besides the default values this pins the order of the keys, because the same dictionary is
  // stored in the info of a generated document.
  EXPECT_EQ(core::dump_json(o.to_dict()),
            R"({"n_images": 64, "size": 256, "seed": 0, "noise": 0.08, "min_lines": 1, )"
            R"("max_lines": 6, "thickness": [2, 5], "background": "noisy", "geo": false, )"
            R"("formats": ["tavrin"], "allow_exit": true})");
}

TEST(SynthOptions, ValidateStopsAtTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::function<void(SynthOptions&)> change;
    const char* error;  // nullptr: accepted
  };
  const char* kSize = "n_images must be >= 0 and size >= 32";
  const char* kLines = "need 0 <= min_lines <= max_lines";
  const char* kBackground = "background must be 'noisy' or 'blank'";
  const char* kThickness = "thickness must be (lo, hi) with 1 <= lo <= hi";
  // Cases that break two rules at once fix the order of the checks: size is reported before
  // background, and formats before thickness. Unknown formats are listed in the order given with
  // repeats kept, so {"x", "cvat", "x", "y"} reports x, x and y. An empty format list and zero
  // lines are allowed.
  const Case cases[] = {
      {"size_32", [](SynthOptions& o) { o.size = 32; }, nullptr},
      {"size_31", [](SynthOptions& o) { o.size = 31; }, kSize},
      {"n_images_negative", [](SynthOptions& o) { o.n_images = -1; }, kSize},
      {"zero_lines", [](SynthOptions& o) { o.min_lines = o.max_lines = 0; }, nullptr},
      {"min_above_max", [](SynthOptions& o) { o.min_lines = 3; o.max_lines = 2; }, kLines},
      {"min_negative", [](SynthOptions& o) { o.min_lines = -1; }, kLines},
      {"background", [](SynthOptions& o) { o.background = "Noisy"; }, kBackground},
      {"format_coco", [](SynthOptions& o) { o.formats = {"coco"}; },
       "unknown formats ['coco']; choose from ('tavrin', 'cvat', 'labelme')"},
      {"formats_repeat_in_order", [](SynthOptions& o) { o.formats = {"x", "cvat", "x", "y"}; },
       "unknown formats ['x', 'x', 'y']; choose from ('tavrin', 'cvat', 'labelme')"},
      {"formats_empty", [](SynthOptions& o) { o.formats = {}; }, nullptr},
      {"thickness_1_1", [](SynthOptions& o) { o.thickness = {1, 1}; }, nullptr},
      {"thickness_0_2", [](SynthOptions& o) { o.thickness = {0, 2}; }, kThickness},
      {"thickness_3_2", [](SynthOptions& o) { o.thickness = {3, 2}; }, kThickness},
      {"thickness_triple", [](SynthOptions& o) { o.thickness = {1, 2, 3}; }, kThickness},
      {"size_before_background", [](SynthOptions& o) { o.size = 8; o.background = "x"; }, kSize},
      {"formats_before_thickness",
       [](SynthOptions& o) { o.formats = {"coco"}; o.thickness = {0, 0}; },
       "unknown formats ['coco']; choose from ('tavrin', 'cvat', 'labelme')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from fresh defaults, so a case fails only through its own change.
    SynthOptions o;
    c.change(o);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(o.validate());
    } else {
      EXPECT_TRUE(throws_with<core::ValueError>([&] { o.validate(); }, c.error));
    }
  }
}

// ---------------------------------------------------------------------------
// Line shapes

TEST(SynthLines, MatchNumPyDrawsBitForBit) {
  for (const LineProgram& prog : kLinePrograms) {
    SCOPED_TRACE(prog.name);
    // Created once per program and not per line, so the state carries over from call to call as it
    // did in the recorded run.
    Generator rng = rng_of(prog.seed);
    for (std::size_t k = 0; k < prog.lines.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k));
      const GoldenLine& want = prog.lines[k];
      const Points got =
          make_line(rng, cls(1, static_cast<int>(want.n_points)), prog.size, prog.allow_exit);
      EXPECT_TRUE(points_bit_equal(got, want.points));
    }
    // Equal points do not prove equal use of the generator. One more draw shows whether extra or
    // missing values were taken at the end.
    EXPECT_TRUE(same_bits(rng.random(), prog.next_random));
  }
}

// The allowed square runs from 1.92 to 30.08, a side of 28.16 and a diagonal of about 39.8. No
// random pair of points can be 40 px apart, so the loop of attempts has to run out and the
// fallback is certain.
TEST(SynthLines, StraightFallsBackToTheRangeDiagonalAfter256Draws) {
  // Size 32 without exits: the range square's diagonal (~39.8 px) is below 40 px.
  Generator rng = core::default_rng({21, 4});
  Generator ref = core::default_rng({21, 4});
  const Points line = detail::straight(rng, 32, false);
  const double lo = 0.06 * 32, hi = 0.94 * 32;
  EXPECT_TRUE(points_bit_equal(line, {{lo, lo}, {hi, hi}}));
  // Skips the reference generator ahead by the 256 values the failed attempts used. The match
  // after it shows that the fallback itself draws nothing.
  ref.random(256);
  EXPECT_TRUE(same_bits(rng.random(), ref.random()));
}

TEST(SynthLines, WalksStayInTheirRangeOrStepThirtyToNinetyPixels) {
  for (std::int64_t s = 0; s < 300; ++s) {
    // Both walks of a round share this generator, so the second starts from wherever the first
    // left off.
    Generator rng = core::default_rng({s, 99});
    const Points inside = detail::walk(rng, 64, false);
    ASSERT_GE(inside.rows(), 3);
    ASSERT_LE(inside.rows(), 5);
    // For size 64 the range is 3.84 to 60.16, and it holds for all vertices when exits are off.
    EXPECT_GE(inside.minCoeff(), 0.06 * 64) << inside;
    EXPECT_LE(inside.maxCoeff(), 0.94 * 64) << inside;
    const Points free = detail::walk(rng, 64, true);
    // With exits allowed, the first vertex may lie outside the frame, from -9.6 up to but not
    // including 73.6. Later vertices are bound only by the step length.
    EXPECT_GE(free.row(0).minCoeff(), -0.15 * 64);
    EXPECT_LT(free.row(0).maxCoeff(), 1.15 * 64);
    for (Eigen::Index i = 1; i < free.rows(); ++i) {
      const double step = (free.row(i) - free.row(i - 1)).norm();
      // The small tolerance covers the rounding in taking the difference and its norm.
      EXPECT_GE(step, 30.0 - 1e-9);
      EXPECT_LE(step, 90.0 + 1e-9);
    }
  }
}

TEST(SynthLines, CurvesKeepAtMostTheirVertexCount) {
  for (std::int64_t s = 0; s < 100; ++s) {
    Generator rng = core::default_rng({s, 5});
    const Points c = make_line(rng, cls(1, 6), 256, true);
    // Two vertices are the least that still form a line; the class asks for six, which is the
    // upper limit.
    EXPECT_GE(c.rows(), 2);
    EXPECT_LE(c.rows(), 6);
  }
}

TEST(SynthLines, CatmullRomPassesThroughItsControlPoints) {
  const Points two = pts({{0.0, 0.0}, {9.0, -3.0}});
  // Two control points give a straight segment with evenly spaced samples: four samples cut it
  // into thirds, so x runs 0, 3, 6, 9.
  const Points seg = detail::catmull_rom(two, 4);
  EXPECT_TRUE(points_bit_equal(seg, {{0.0, 0.0}, {3.0, -1.0}, {6.0, -2.0}, {9.0, -3.0}}));

  const Points ctrl = pts({{0.1, 0.7}, {13.3, 2.9}, {5.5, 40.25}, {-7.0, 3.3}});
  // 40 samples have 39 steps over 3 segments, 13 per segment, so samples 0, 13, 26 and 39 land on
  // the control points. The first three must be exact; the last may differ by rounding.
  const Points dense = detail::catmull_rom(ctrl, 40);
  ASSERT_EQ(dense.rows(), 40);
  EXPECT_TRUE(points_bit_equal(dense.row(0), {{0.1, 0.7}}));
  EXPECT_TRUE(points_bit_equal(dense.row(13), {{13.3, 2.9}}));
  EXPECT_TRUE(points_bit_equal(dense.row(26), {{5.5, 40.25}}));
  EXPECT_NEAR(dense(39, 0), -7.0, 1e-12);
  EXPECT_NEAR(dense(39, 1), 3.3, 1e-12);
  // A single sample gives the first control point, with no division by the zero steps between
  // samples.
  EXPECT_TRUE(points_bit_equal(detail::catmull_rom(ctrl, 1), {{0.1, 0.7}}));
}

// ---------------------------------------------------------------------------
// Background, drawing, fragments

TEST(SynthBackground, MatchesNumPyDrawsAndArithmetic) {
  for (const BackgroundCase& c : kBackgrounds) {
    SCOPED_TRACE(c.name);
    Generator rng = rng_of(c.seed);
    SynthOptions o;
    o.background = c.noisy ? "noisy" : "blank";
    o.noise = c.noise;
    const RgbImage img = detail::background(rng, c.size, o);
    ASSERT_EQ(img.shape(), (std::vector<std::int64_t>{c.size, c.size, 3}));
    ASSERT_EQ(static_cast<std::size_t>(img.size()), c.pixels.size());
    // Differences are counted and checked once, so that a wrong background gives one failure and
    // not one per byte.
    std::int64_t diffs = 0;
    for (std::size_t i = 0; i < c.pixels.size(); ++i) diffs += img.data()[i] != c.pixels[i];
    EXPECT_EQ(diffs, 0);
    // Shows that the noise used up exactly as many random values as the recorded run. Otherwise
    // the lines drawn afterwards in a scene would shift.
    EXPECT_TRUE(same_bits(rng.random(), c.next_random));
  }
}

TEST(SynthBackground, BlankIsFlatGreyAndDrawsNothing) {
  Generator rng = core::default_rng({1, 1});
  Generator ref = core::default_rng({1, 1});
  SynthOptions o;
  o.background = "blank";
  const RgbImage img = detail::background(rng, 40, o);
  EXPECT_TRUE(std::all_of(img.data(), img.data() + img.size(), [](std::uint8_t v) { return v == 128; }));
  // The two generators start from the same seed, so an equal next value means that the blank
  // background left the state untouched.
  EXPECT_TRUE(same_bits(rng.random(), ref.random()));
}

TEST(SynthDraw, PixelCentresSitAtHalfPixelCoordinates) {
  RgbImage img({20, 40, 3});
  // A one-pixel line through the centres of row 10 (y = 10.5 in continuous coordinates)
  // peaks on row 10 alone; half a pixel off, it would spread over rows 10 and 11 evenly.
  detail::draw(img, pts({{2.5, 10.5}, {36.5, 10.5}}), {200, 100, 50}, 1);
  // Only channel 0 is examined, where the colour is 200. The bounds leave room for smoothing at
  // the edges while still ruling out an even spread of about half the colour over two rows.
  EXPECT_GT(img(10, 20, 0), 150);
  EXPECT_LT(img(9, 20, 0), 64);
  EXPECT_LT(img(11, 20, 0), 64);
  EXPECT_EQ(img(5, 20, 0), 0);
  // The line starts at x = 2.5, so column 0 lies clear of its end.
  EXPECT_EQ(img(10, 0, 0), 0);
}

TEST(SynthDraw, RefusedThicknessIsAnInvalidValue) {
  RgbImage img({8, 8, 3});
  // Checks that a width the drawing step refuses reaches the caller as ValueError and not as some
  // other exception type.
  EXPECT_THROW(detail::draw(img, pts({{1.0, 1.0}, {6.0, 6.0}}), {1, 2, 3}, 40000),
               core::ValueError);
}

TEST(SynthFragments, CutEndsMarkOnlyFrameCuts) {
  struct Case {
    const char* name;
    Points line;
    double min_length;
    std::vector<std::array<bool, 2>> cuts;  // empty: rejected
  };
  // The frame is 64 px wide and high. An end that merely lies on the border is a real end and not
  // a cut. In short_piece_rejects_all the line comes back in at (64, 32.25) and ends at (62, 33),
  // a piece of about 2.1 px, and this rejects the whole line. The minimum is the larger of 8 and
  // the class value: 20 px fails against 25, and 7 px fails although the class asks for only 2.
  const Case cases[] = {
      {"inside", pts({{10, 10}, {50, 50}}), 0.0, {{false, false}}},
      {"enters", pts({{-20, 30}, {40, 30}}), 0.0, {{true, false}}},
      {"leaves", pts({{40, 30}, {40, 90}}), 0.0, {{false, true}}},
      {"leaves_and_reenters", pts({{10, 10}, {80, 10}, {80, 50}, {10, 50}}), 0.0,
       {{false, true}, {true, false}}},
      {"real_end_on_border", pts({{0, 10}, {50, 10}}), 0.0, {{false, false}}},
      {"outside", pts({{-30, -30}, {-5, 90}}), 0.0, {}},
      {"short_piece_rejects_all", pts({{10, 30}, {70, 30}, {62, 33}}), 0.0, {}},
      {"class_minimum_above_floor", pts({{10, 10}, {30, 10}}), 25.0, {}},
      {"floor_of_eight", pts({{10, 10}, {17, 10}}), 2.0, {}},
      {"eight_is_enough", pts({{10, 10}, {18, 10}}), 2.0, {{false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frags = detail::fragments(c.line, 64, c.min_length);
    // A rejected line gives an empty optional and not an empty list, so the two outcomes need
    // separate handling.
    if (c.cuts.empty()) {
      EXPECT_FALSE(frags.has_value());
      continue;
    }
    ASSERT_TRUE(frags.has_value());
    ASSERT_EQ(frags->size(), c.cuts.size());
    // Each fragment is paired with its flags for the first and the last end. A line that leaves
    // and returns gives {false, true}, then {true, false}.
    for (std::size_t i = 0; i < c.cuts.size(); ++i) EXPECT_EQ((*frags)[i].second, c.cuts[i]);
  }
}

// ---------------------------------------------------------------------------
// Scenes

SynthOptions blank_inside(std::int64_t seed, std::int64_t size, std::int64_t lo, std::int64_t hi,
                          std::array<std::int64_t, 2> thickness) {
  // Settings under which a scene is easy to predict: the background is plain 128, so any other
  // value was drawn, and no line is cut by the frame.
  SynthOptions o;
  o.seed = seed;
  o.size = size;
  o.background = "blank";
  o.allow_exit = false;
  o.min_lines = lo;
  o.max_lines = hi;
  o.thickness = {thickness[0], thickness[1]};
  return o;
}

TEST(SynthScene, BlankScenesMatchNumPyGroundTruth) {
  const LabelSpace ls = roads();
  for (const BlankSceneCase& c : kBlankScenes) {
    SCOPED_TRACE(c.name);
    const SynthOptions o = blank_inside(c.seed, c.size, c.min_lines, c.max_lines, c.thickness);
    const Scene scene = render_scene(c.index, ls, o);
    // A hard stop, because the loop indexes both lists with the same k.
    ASSERT_EQ(scene.gt.size(), c.gt.size());
    for (std::size_t k = 0; k < c.gt.size(); ++k) {
      SCOPED_TRACE("line " + std::to_string(k));
      EXPECT_EQ(scene.gt[k].category_id, c.gt[k].category_id);
      EXPECT_TRUE(points_bit_equal(scene.gt[k].points, c.gt[k].points));
      EXPECT_EQ(scene.gt[k].cut_ends, (std::array<bool, 2>{false, false}));
    }
    // Counts bytes and not pixels, over all channels. It shows only that the lines reached the
    // image; their exact place is checked through the points.
    const auto drawn = std::count_if(scene.image.data(), scene.image.data() + scene.image.size(),
                                     [](std::uint8_t v) { return v != 128; });
    EXPECT_GT(drawn, 0);
  }
}

TEST(SynthScene, ClassesRotateFromTheImageIndex) {
  const LabelSpace ls = roads();
  // Equal bounds of 4 fix the number of lines, so the expected classes do not depend on a random
  // count.
  const SynthOptions o = blank_inside(3, 256, 4, 4, {2, 3});
  for (std::int64_t index = 0; index < 6; ++index) {
    SCOPED_TRACE(index);
    const Scene scene = render_scene(index, ls, o);
    // Without exits every placed line is one fragment.
    ASSERT_EQ(scene.gt.size(), 4u);
    for (std::size_t k = 0; k < scene.gt.size(); ++k) {
      // Image 2, for example, starts with class 3 and goes on with 1, 2 and 3 again.
      EXPECT_EQ(scene.gt[k].category_id, (index + static_cast<std::int64_t>(k)) % 3 + 1);
    }
  }
}

TEST(SynthScene, SceneDependsOnlyOnSeedIndexAndOptions) {
  const LabelSpace ls = roads();
  SynthOptions o;
  o.size = 96;
  const Scene alone = render_scene(3, ls, o);
  // Other scenes are rendered in between, so state carried over from one call to the next would
  // change the repeated scene.
  for (std::int64_t i : {5, 0, 1}) render_scene(i, ls, o);
  const Scene again = render_scene(3, ls, o);
  EXPECT_TRUE(same_pixels(alone.image, again.image));
  ASSERT_EQ(alone.gt.size(), again.gt.size());
  for (std::size_t k = 0; k < alone.gt.size(); ++k) {
    EXPECT_EQ(alone.gt[k].category_id, again.gt[k].category_id);
    EXPECT_EQ(alone.gt[k].points, again.gt[k].points);
    EXPECT_EQ(alone.gt[k].cut_ends, again.gt[k].cut_ends);
  }
  o.seed = 1;
  // The default background is noisy, so another seed has to change the pixels even if the lines
  // happened to agree.
  EXPECT_FALSE(same_pixels(alone.image, render_scene(3, ls, o).image));
}

TEST(SynthScene, ExitingLinesGiveFrameCutFragments) {
  // With exits, cut ends must lie on the frame and uncut ends be the line's own ends.
  const LabelSpace ls = roads();
  SynthOptions o;
  o.size = 64;
  o.background = "blank";
  std::int64_t cuts = 0;
  for (std::int64_t index = 0; index < 40; ++index) {
    for (const GtLine& g : render_scene(index, ls, o).gt) {
      for (int end = 0; end < 2; ++end) {
        if (!g.cut_ends[static_cast<std::size_t>(end)]) continue;
        ++cuts;
        // End 0 is the first vertex and end 1 the last, in the same order as cut_ends.
        const Eigen::Index r = end == 0 ? 0 : g.points.rows() - 1;
        const double x = g.points(r, 0), y = g.points(r, 1);
        // Exact comparison is intended: a cut end must have a coordinate set to the frame value
        // and not merely close to it.
        EXPECT_TRUE(x == 0.0 || x == 64.0 || y == 0.0 || y == 64.0) << x << ", " << y;
      }
      EXPECT_GE(g.points.minCoeff(), 0.0);
      EXPECT_LE(g.points.maxCoeff(), 64.0);
    }
  }
  // Without this the test could pass on scenes where no line ever met the frame.
  EXPECT_GT(cuts, 0);
}

TEST(SynthScene, NoLinesOrExhaustedAttemptsLeaveTheBackground) {
  LabelSpace ls = roads();
  SynthOptions none = blank_inside(0, 48, 0, 0, {2, 5});
  const Scene empty = render_scene(0, ls, none);
  EXPECT_TRUE(empty.gt.empty());
  EXPECT_TRUE(std::all_of(empty.image.data(), empty.image.data() + empty.image.size(),
                          [](std::uint8_t v) { return v == 128; }));

  // A class no line can satisfy: every attempt is rejected and the budget ends the scene.
  const LabelSpace picky({cls(1, 3, 1e6)}, "picky");
  // The class asks for 1,000,000 px in a 48 px frame. The call must still return, and because a
  // blank background does not depend on the index, the result can be compared with the empty scene
  // of image 0.
  const Scene rejected = render_scene(2, picky, blank_inside(0, 48, 3, 3, {2, 5}));
  EXPECT_TRUE(rejected.gt.empty());
  EXPECT_TRUE(same_pixels(rejected.image, empty.image));
}

TEST(SynthScene, GeneratorRefusalsAreInvalidValues) {
  const LabelSpace ls = roads();
  SynthOptions o = blank_inside(0, 48, 3, 2, {2, 5});
  // render_scene is called with bounds that validate() refuses, so the error comes from the random
  // generator when it draws from 3 to 2.
  EXPECT_TRUE(throws_with<core::ValueError>([&] { render_scene(0, ls, o); }, "low >= high"));
  o.seed = -1;
  // The line bounds are still wrong here, yet the seed is reported: the generator is seeded before
  // the number of lines is drawn.
  EXPECT_TRUE(throws_with<core::ValueError>([&] { render_scene(0, ls, o); },
                                            "expected non-negative integer"));
}

// ---------------------------------------------------------------------------
// Georeferenced sample

GDALDatasetH open_gdal(const fs::path& p, unsigned flags) {
  // Registering the drivers again is harmless, so each open can do it. The caller owns the
  // returned handle and closes it; a null handle means that the file could not be opened as the
  // requested kind.
  GDALAllRegister();
  return GDALOpenEx(p.c_str(), flags | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
}

// Holds category 1 alone, so an annotation of category 4 has no name and shows what is written in
// its place.
TavrinDoc geo_doc() { return TavrinDoc::new_(core::parse_json(R"([{"id": 1, "name": "road"}])")); }

AnnotationPtr ann(std::int64_t id, std::int64_t category_id, Points points) {
  auto a = std::make_shared<TavrinAnnotation>();
  a->id = id;
  a->category_id = category_id;
  a->points = std::move(points);
  return a;
}

TEST(SynthGeo, WritesRasterAndVectorsOverOneTransform) {
  TempDir dir;
  // Six rows by four columns: unequal sides reveal swapped axes. The values grow by 7 and wrap at
  // 256, which makes swapped bands or pixels visible.
  RgbImage image({6, 4, 3});
  for (std::int64_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  const TavrinDoc doc = geo_doc();
  const std::vector<AnnotationPtr> anns{ann(5, 1, pts({{0, 0}, {256, 256}, {1.25, 3.5}})),
                                        ann(9, 4, pts({{2, 1}, {3, 5}}))};
  // The transform maps a pixel (x, y) to 500000 + 0.5 x and 6000000 - 0.5 y, so (256, 256) becomes
  // (500128, 5999872). These numbers return in the Shapefile and GeoJSON checks.
  Json geo = detail::write_geo(dir.path(), image, anns, doc);
  EXPECT_EQ(core::dump_json(geo),
            R"({"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", )"
            R"("units": "m"})");
  // Changes the returned value to show that it is a copy: the shared constant must keep its 0.5.
  geo["transform"][0] = 9.0;
  EXPECT_EQ(GEO_TRANSFORM[0], 0.5);

  const fs::path g = dir.path() / "geo";
  {
    GDALDatasetH ds = open_gdal(g / "tile.tif", GDAL_OF_RASTER);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(GDALGetRasterXSize(ds), 4);
    EXPECT_EQ(GDALGetRasterYSize(ds), 6);
    ASSERT_EQ(GDALGetRasterCount(ds), 3);
    double gt[6];
    ASSERT_EQ(GDALGetGeoTransform(ds, gt), CE_None);
    // The same six numbers as in the JSON, but in GDAL's order, where each origin comes before its
    // two scale terms.
    EXPECT_EQ(std::vector<double>(gt, gt + 6),
              (std::vector<double>{500000.0, 0.5, 0.0, 6000000.0, 0.0, -0.5}));
    OGRSpatialReferenceH srs = OSRNewSpatialReference(GDALGetProjectionRef(ds));
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(OSRGetAuthorityCode(srs, nullptr), "32633");
    OSRDestroySpatialReference(srs);
    for (int b = 0; b < 3; ++b) {
      std::vector<std::uint8_t> band(24);
      // GDAL numbers bands from 1 and reads them one at a time, while the image interleaves its
      // channels. Pixel p of band b + 1 is therefore image[p * 3 + b].
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, 4, 6, band.data(), 4, 6,
                             GDT_Byte, 0, 0),
                CE_None);
      for (int p = 0; p < 24; ++p) EXPECT_EQ(band[static_cast<std::size_t>(p)], image[p * 3 + b]);
    }
    GDALClose(ds);
  }
  {
    GDALDatasetH ds = open_gdal(g / "tile.shp", GDAL_OF_VECTOR);
    ASSERT_NE(ds, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    EXPECT_EQ(OGR_L_GetGeomType(layer), wkbLineString);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    ASSERT_EQ(OGR_FD_GetFieldCount(defn), 2);
    EXPECT_STREQ(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, 0)), "class");
    EXPECT_EQ(OGR_Fld_GetWidth(OGR_FD_GetFieldDefn(defn, 0)), 64);
    EXPECT_STREQ(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, 1)), "ann_id");
    EXPECT_EQ(OGR_Fld_GetWidth(OGR_FD_GetFieldDefn(defn, 1)), 50);
    ASSERT_EQ(OGR_L_GetFeatureCount(layer, 1), 2);
    OGR_L_ResetReading(layer);
    OGRFeatureH f = OGR_L_GetNextFeature(layer);
    EXPECT_STREQ(OGR_F_GetFieldAsString(f, 0), "road");
    EXPECT_EQ(OGR_F_GetFieldAsInteger64(f, 1), 5);
    // The geometry belongs to the feature, so it is read before OGR_F_Destroy and not freed
    // separately.
    OGRGeometryH line = OGR_F_GetGeometryRef(f);
    ASSERT_EQ(OGR_G_GetPointCount(line), 3);
    EXPECT_EQ(OGR_G_GetX(line, 0), 500000.0);
    EXPECT_EQ(OGR_G_GetY(line, 0), 6000000.0);
    EXPECT_EQ(OGR_G_GetX(line, 1), 500128.0);
    EXPECT_EQ(OGR_G_GetY(line, 1), 5999872.0);
    OGR_F_Destroy(f);
    f = OGR_L_GetNextFeature(layer);
    // Category 4 has no entry in the document, so its id is written as text in place of a name.
    EXPECT_STREQ(OGR_F_GetFieldAsString(f, 0), "4");
    EXPECT_EQ(OGR_F_GetFieldAsInteger64(f, 1), 9);
    EXPECT_EQ(OGR_G_GetPointCount(OGR_F_GetGeometryRef(f)), 2);
    OGR_F_Destroy(f);
    GDALClose(ds);
  }
  const std::string prj = slurp(g / "tile.prj");
  EXPECT_EQ(prj.rfind("PROJCS[\"WGS_1984_UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\"", 0), 0u) << prj;
  // The projection text must be one line, without a line break at the end either.
  EXPECT_EQ(prj.find('\n'), std::string::npos);
  {
    // GDAL's SRS layer reads the projection file to the EPSG entry, and so does its
    // Shapefile reader.
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    ASSERT_EQ(OSRSetFromUserInput(srs, prj.c_str()), OGRERR_NONE);
    int n_matches = 0;
    int* confidence = nullptr;
    // Returns two arrays that the caller owns and that are freed in different ways, the matches
    // with OSRFreeSRSArray and the confidences with CPLFree.
    OGRSpatialReferenceH* matches = OSRFindMatches(srs, nullptr, &n_matches, &confidence);
    ASSERT_GE(n_matches, 1);
    EXPECT_EQ(confidence[0], 100);
    EXPECT_STREQ(OSRGetAuthorityName(matches[0], nullptr), "EPSG");
    EXPECT_STREQ(OSRGetAuthorityCode(matches[0], nullptr), "32633");
    OSRFreeSRSArray(matches);
    CPLFree(confidence);
    OSRDestroySpatialReference(srs);
    GDALDatasetH ds = open_gdal(g / "tile.shp", GDAL_OF_VECTOR);
    ASSERT_NE(ds, nullptr);
    OGRSpatialReferenceH layer_srs = OGR_L_GetSpatialRef(GDALDatasetGetLayer(ds, 0));
    ASSERT_NE(layer_srs, nullptr);
    EXPECT_STREQ(OSRGetAuthorityCode(layer_srs, nullptr), "32633");
    GDALClose(ds);
  }

  const std::string text = slurp(g / "tile.geojson");
  // The first 35 characters are enough to pin an indent of one space and the start of the second
  // key.
  EXPECT_EQ(text.substr(0, 35), "{\n \"type\": \"FeatureCollection\",\n \"c");
  const Json fc = core::parse_json(text);
  EXPECT_EQ(core::dump_json(fc["crs"]),
            R"({"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::32633"}})");
  ASSERT_EQ(fc["features"].size(), 2u);
  // The third vertex (1.25, 3.5) gives 500000.625 and 5999998.25, so fractions of a pixel must
  // survive.
  EXPECT_EQ(core::dump_json(fc["features"][0]),
            R"({"type": "Feature", "properties": {"class": "road", "ann_id": 5}, "geometry": )"
            R"({"type": "LineString", "coordinates": [[500000.0, 6000000.0], [500128.0, )"
            R"(5999872.0], [500000.625, 5999998.25]]}})");
  EXPECT_EQ(fc["features"][1]["properties"]["class"], "4");
  EXPECT_EQ(fc["features"][1]["geometry"]["coordinates"].size(), 2u);
}

TEST(SynthGeo, ImageWithoutLinesGivesEmptyVectors) {
  TempDir dir;
  RgbImage image({4, 4, 3});
  detail::write_geo(dir.path(), image, {}, geo_doc());
  // The collection must still be written, with an empty list of features.
  EXPECT_EQ(core::dump_json(core::load_json_file(dir.path() / "geo" / "tile.geojson")["features"]),
            "[]");
  GDALDatasetH ds = open_gdal(dir.path() / "geo" / "tile.shp", GDAL_OF_VECTOR);
  ASSERT_NE(ds, nullptr);
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  EXPECT_EQ(OGR_L_GetFeatureCount(layer, 1), 0);
  // The two fields are there even without features, so a reader finds the same table layout as in
  // a filled file.
  EXPECT_EQ(OGR_FD_GetFieldCount(OGR_L_GetLayerDefn(layer)), 2);
  GDALClose(ds);
}

// Names are measured in UTF-8 bytes here, and the letter would take bytes 64 and 65. The cut
// therefore falls back to 63 bytes instead of leaving half a letter. In the literal, "b" stands in
// a string of its own because it would otherwise be read as a further digit of the hex escape.
TEST(SynthGeo, LongClassNamesAreCutAtACharacterBoundary) {
  TempDir dir;
  // 63 ASCII bytes and a two-byte letter: the 64-byte field cannot hold the letter whole.
  const std::string name = std::string(63, 'a') + "\xc3\xa9" + "b";
  TavrinDoc doc = TavrinDoc::new_(Json::array({Json{{"id", 1}, {"name", name}}}));
  detail::write_geo(dir.path(), RgbImage({4, 4, 3}), {ann(0, 1, pts({{0, 0}, {2, 2}}))}, doc);
  GDALDatasetH ds = open_gdal(dir.path() / "geo" / "tile.shp", GDAL_OF_VECTOR);
  ASSERT_NE(ds, nullptr);
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  OGR_L_ResetReading(layer);
  OGRFeatureH f = OGR_L_GetNextFeature(layer);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(OGR_F_GetFieldAsString(f, 0)), std::string(63, 'a'));
  OGR_F_Destroy(f);
  GDALClose(ds);
  // The GeoJSON keeps the whole name.
  const Json fc = core::load_json_file(dir.path() / "geo" / "tile.geojson");
  EXPECT_EQ(fc["features"][0]["properties"]["class"], name);
}

// ---------------------------------------------------------------------------
// Set driver

SynthOptions small_set(std::int64_t n_images) {
  // 32 is the smallest size that validate() accepts, which keeps the tests that write whole sets
  // quick.
  SynthOptions o;
  o.n_images = n_images;
  o.size = 32;
  o.seed = 4;
  return o;
}

TEST(SynthGenerate, WritesImagesDocumentAndSample) {
  TempDir dir;
  const LabelSpace ls = roads();
  // Sixteen images let the group number wrap, as groups run from g0 to g7 and image 8 is g0 again.
  SynthOptions o = small_set(16);
  o.geo = true;
  // Even with no format requested the main document is written, and the CVAT and LabelMe outputs
  // must be absent.
  o.formats = {};
  const fs::path out = dir.path() / "set";
  const TavrinDoc doc = generate(out, ls, o);

  const TavrinDoc saved = TavrinDoc::load(out / "tavrin.json");
  // The returned document and the saved one must agree in full, so callers can use either.
  EXPECT_EQ(saved.dumps(), doc.dumps());
  EXPECT_EQ(slurp(out / "tavrin.json").find('\n'), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "source", "labelspace",
                                            "generator", "synth"}));
  EXPECT_EQ(doc.info["source"], "synth");
  EXPECT_EQ(doc.info["labelspace"], "roads");
  EXPECT_EQ(doc.info["synth"], o.to_dict());
  EXPECT_EQ(doc.categories.size(), 3u);

  ASSERT_EQ(doc.images.size(), 16u);
  // Runs on over all images, since annotation ids are given in one sequence for the set. It
  // doubles as the index into doc.annotations.
  std::int64_t next_ann = 0;
  for (std::int64_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const TavrinImage& img = *doc.images[static_cast<std::size_t>(i)];
    char name[32];
    std::snprintf(name, sizeof name, "images/%05d.png", static_cast<int>(i));
    EXPECT_EQ(img.id, i);
    EXPECT_EQ(img.file_name, name);
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.height, 32);
    EXPECT_EQ(img.source, "synth");
    EXPECT_EQ(img.group, "g" + std::to_string(i % 8));
    // Only the first image carries a georeference, because the sample is made from image 0 alone.
    EXPECT_EQ(img.geo.is_null(), i != 0);

    // The file holds the scene's pixels, and the annotations its ground truth, in order.
    const Scene scene = render_scene(i, ls, o);
    const cv::Mat bgr = cv::imread((out / name).string(), cv::IMREAD_COLOR);
    // imread gives an empty matrix when it cannot read a file, so this stops the test before
    // pixels are accessed.
    ASSERT_EQ(bgr.rows, 32);
    bool same = true;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const cv::Vec3b px = bgr.at<cv::Vec3b>(y, x);
        // OpenCV loads pixels as blue, green, red while the scene holds red, green, blue, hence 2
        // - c. PNG is lossless, so the values must match exactly.
        for (int c = 0; c < 3; ++c) same = same && px[2 - c] == scene.image(y, x, c);
      }
    }
    EXPECT_TRUE(same);
    for (const GtLine& g : scene.gt) {
      ASSERT_LT(next_ann, static_cast<std::int64_t>(doc.annotations.size()));
      const TavrinAnnotation& a = *doc.annotations[static_cast<std::size_t>(next_ann)];
      EXPECT_EQ(a.id, next_ann);
      EXPECT_EQ(a.image_id, i);
      EXPECT_EQ(a.category_id, g.category_id);
      EXPECT_EQ(a.points, g.points);
      EXPECT_EQ(a.cut_ends, g.cut_ends);
      EXPECT_FALSE(a.score.has_value());
      ++next_ann;
    }
  }
  // Together with the bound inside the loop this shows that the document holds the annotations of
  // the scenes and no extra ones.
  EXPECT_EQ(next_ann, static_cast<std::int64_t>(doc.annotations.size()));
  EXPECT_EQ(core::dump_json(doc.images[0]->geo),
            R"({"transform": [0.5, 0.0, 500000.0, 0.0, -0.5, 6000000.0], "crs": "EPSG:32633", )"
            R"("units": "m"})");
  for (const char* f : {"tile.tif", "tile.shp", "tile.shx", "tile.dbf", "tile.prj", "tile.geojson"}) {
    EXPECT_TRUE(fs::exists(out / "geo" / f)) << f;
  }
  std::int64_t n0 = 0;
  // Adds 1 for each annotation of image 0; the vector sample must hold exactly those lines.
  for (const auto& a : doc.annotations) n0 += a->image_id == 0;
  EXPECT_EQ(static_cast<std::int64_t>(
                core::load_json_file(out / "geo" / "tile.geojson")["features"].size()),
            n0);
  EXPECT_FALSE(fs::exists(out / "cvat.xml"));
  EXPECT_FALSE(fs::exists(out / "labelme"));
}

TEST(SynthGenerate, LargerSetRepeatsTheSmallerOne) {
  TempDir dir;
  const LabelSpace ls = roads();
  const TavrinDoc two = generate(dir.path() / "a", ls, small_set(2));
  const TavrinDoc three = generate(dir.path() / "b", ls, small_set(3));
  for (const char* name : {"images/00000.png", "images/00001.png"}) {
    // The number of images must not influence a scene, so files for the same index are equal byte
    // for byte.
    EXPECT_EQ(slurp(dir.path() / "a" / name), slurp(dir.path() / "b" / name)) << name;
  }
  ASSERT_LE(two.annotations.size(), three.annotations.size());
  // Annotations are numbered image by image, so those of the smaller set are the beginning of the
  // longer list.
  for (std::size_t k = 0; k < two.annotations.size(); ++k) {
    EXPECT_EQ(core::dump_json(two.annotations[k]->to_dict()),
              core::dump_json(three.annotations[k]->to_dict()));
  }
  // Writes into a folder that already holds a set, which must succeed and give the same document.
  const TavrinDoc again = generate(dir.path() / "a", ls, small_set(2));
  EXPECT_EQ(again.dumps(), two.dumps());
}

TEST(SynthGenerate, RequestedFormatsAddCvatAndLabelMe) {
  TempDir dir;
  SynthOptions o = small_set(2);
  o.formats = {"labelme", "cvat"};
  const TavrinDoc doc = generate(dir.path(), roads(), o);
  const std::string xml = slurp(dir.path() / "cvat.xml");
  EXPECT_NE(xml.find("images/00001.png"), std::string::npos);
  for (const char* name : {"images/00000.json", "images/00001.json"}) {
    SCOPED_TRACE(name);
    const Json lm = core::load_json_file(dir.path() / "labelme" / name);
    // The JSON lies in labelme/images, two levels below the root of the set, so the relative path
    // climbs two folders before it enters images.
    EXPECT_EQ(lm["imagePath"], std::string("../../images/") + fs::path(name).stem().string() +
                                   ".png");
  }
}

TEST(SynthGenerate, ZeroImagesStillSavesTheDocumentAndRunsTheWriters) {
  TempDir dir;
  SynthOptions o = small_set(0);
  o.geo = true;
  o.formats = {"cvat", "labelme"};
  const TavrinDoc doc = generate(dir.path(), roads(), o);
  EXPECT_TRUE(doc.images.empty());
  EXPECT_TRUE(doc.annotations.empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "images"));
  EXPECT_TRUE(fs::exists(dir.path() / "tavrin.json"));
  // The sample needs image 0, so without images no geo folder appears although the option is on.
  // The CVAT file is written all the same.
  EXPECT_FALSE(fs::exists(dir.path() / "geo"));
  EXPECT_TRUE(fs::exists(dir.path() / "cvat.xml"));
}

TEST(SynthGenerate, InvalidOptionsWriteNothing) {
  TempDir dir;
  SynthOptions o = small_set(2);
  o.background = "plaid";
  const fs::path out = dir.path() / "never";
  EXPECT_TRUE(throws_with<core::ValueError>([&] { generate(out, roads(), o); },
                                            "background must be 'noisy' or 'blank'"));
  // The options are checked before the output folder is created, so a refused call leaves no trace
  // on disk.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace quoril_tavrin::data
