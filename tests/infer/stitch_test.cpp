#include "quoril_tavrin/infer/stitch.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>
#include "support/points.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::infer::detail {

// Readable failure output for the stitching records.
void PrintTo(const JoinCandidate& c, std::ostream* os) {
  *os << "(" << core::float_repr(c.cost) << ", " << c.i << ", " << c.end_i << ", " << c.j << ", "
      << c.end_j << ")";
}
void PrintTo(const FragmentEnd& e, std::ostream* os) { *os << "(" << e.idx << ", " << e.end << ")"; }
void PrintTo(const ChainPiece& p, std::ostream* os) {
  *os << "(" << p.idx << (p.reversed ? ", reversed)" : ")");
}

}  // namespace quoril_tavrin::infer::detail

namespace quoril_tavrin::infer {
namespace {

using testing::pts;
using testing::show;
using testing::expect_points_near;
using testing::expect_error;

using core::Json;
using detail::Box;
using detail::Chain;
using detail::FragmentEnd;
using detail::JoinCandidate;
using detail::PartnerMap;
using detail::Vec2;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Fragment frag(const Points& p, double score, std::array<bool, 2> cut = {false, false},
              std::int64_t cid = 1) {
  return Fragment(p, cid, score, -1, cut);
}

LabelSpace two_classes() {
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = 8},
                     ClassSpec{.id = 2, .name = "pole", .n_points = 2}});
}

// The fragments tiled inference makes of `lines` (image pixels) on a chip grid: every chip
// (row-major) clips each line, flags the piece's ends with `cut_flags` in chip pixels and
// shifts it back, with a small offset per fragment standing in for detection noise.
// Chips start at every pair of `xs` and `ys`. Scores are random, or with `line_scores` that
// of the line less `chip_step` per chip index.
std::vector<Fragment> tile_at(const std::vector<Points>& lines, const std::vector<std::int64_t>& cids,
                              double image_w, double image_h, double chip,
                              const std::vector<double>& xs, const std::vector<double>& ys,
                              double jitter, std::uint64_t seed = 1,
                              const std::vector<double>& line_scores = {}, double chip_step = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> noise(-jitter, jitter);
  std::vector<Fragment> out;
  std::int64_t chip_idx = 0;
  for (double y0 : ys) {
    for (double x0 : xs) {
      ++chip_idx;
      const double x1 = std::min(x0 + chip, image_w);
      const double y1 = std::min(y0 + chip, image_h);
      for (std::size_t k = 0; k < lines.size(); ++k) {
        for (const Points& piece : geometry::clip_to_box(lines[k], x0, y0, x1, y1)) {
          Points local = piece;
          local.col(0).array() -= x0;
          local.col(1).array() -= y0;
          const auto cut = cut_flags(local, x0, y0, chip, chip, image_w, image_h, 4.0);
          Points global = piece;
          global.col(0).array() += noise(rng);
          global.col(1).array() += noise(rng);
          const double score =
              line_scores.empty() ? 0.5 + 0.4 * std::abs(noise(rng)) / (jitter + 1e-9)
                                  : line_scores[k] - chip_step * static_cast<double>(chip_idx - 1);
          out.emplace_back(global, cids[k], score, chip_idx - 1, cut);
        }
      }
    }
  }
  return out;
}

// Chips every `stride` px from 0 until they pass the image's far side, the last ones cut short.
std::vector<Fragment> tile(const std::vector<Points>& lines, const std::vector<std::int64_t>& cids,
                           double image_w, double image_h, double chip, double stride,
                           double jitter, std::uint64_t seed = 1) {
  std::vector<double> xs, ys;
  for (double x0 = 0; x0 < image_w; x0 += stride) xs.push_back(x0);
  for (double y0 = 0; y0 < image_h; y0 += stride) ys.push_back(y0);
  return tile_at(lines, cids, image_w, image_h, chip, xs, ys, jitter, seed);
}

// A smooth random polyline of `n` steps of `step` px starting at (x, y).
Points random_line(std::mt19937_64& rng, double x, double y, int n, double step) {
  std::uniform_real_distribution<double> turn(-0.15, 0.15);
  std::uniform_real_distribution<double> heading(0.0, 2.0 * std::numbers::pi);
  double a = heading(rng);
  Points p(n + 1, 2);
  p.row(0) << x, y;
  for (int i = 1; i <= n; ++i) {
    a += turn(rng);
    x += step * std::cos(a);
    y += step * std::sin(a);
    p.row(i) << x, y;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Records and cut flags.

TEST(StitchParams, FromCfgKeepsDefaultsAndReadsOnlyFieldNames) {
  EXPECT_EQ(StitchParams::from_cfg(nullptr), StitchParams());
  EXPECT_EQ(StitchParams::from_cfg(Json::object()), StitchParams());
  const StitchParams p = StitchParams::from_cfg(
      Json::parse(R"({"join_dist": 30, "enabled": false, "dp_eps": 0.5, "bogus": "x"})"));
  EXPECT_EQ(p.join_dist, 30.0);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.dp_eps, 0.5);
  EXPECT_EQ(p.tangent_len, 16.0);
}

TEST(StitchParams, FromCfgRefusesValuesItCannotUse) {
  expect_error<core::TypeError>(
      [] { StitchParams::from_cfg(Json::parse(R"({"join_dist": "far"})")); },
      "stitch config key 'join_dist' must be a number: 'far'");
  expect_error<core::TypeError>([] { StitchParams::from_cfg(Json::parse("[1, 2]")); },
                                "stitch config must be a mapping: [1, 2]");
}

TEST(Fragment, ConstructionDropsRepeatedVerticesAndKeepsTheRest) {
  Fragment f(pts({{0, 0}, {0, 0}, {5, 0}, {5, 0}, {5, 5}}), 3, 0.25, 7, {true, false},
             Json{{"k", 1}});
  expect_points_near(f.points, pts({{0, 0}, {5, 0}, {5, 5}}), 0.0);
  EXPECT_EQ(f.category_id, 3);
  EXPECT_EQ(f.score, 0.25);
  EXPECT_EQ(f.chip_idx, 7);
  EXPECT_EQ(f.cut_ends, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(f.meta, (Json{{"k", 1}}));

  Fragment g(pts({{1, 1}, {1, 1}}), 1, 0.5);
  EXPECT_EQ(g.points.rows(), 1);
  EXPECT_EQ(g.chip_idx, -1);
  EXPECT_EQ(g.cut_ends, (std::array<bool, 2>{false, false}));
  EXPECT_EQ(g.meta, Json::object());
}

TEST(CutFlags, JudgesEachEndAgainstInnerChipSides) {
  struct Case {
    const char* name;
    Points local;
    double x0, y0, w, h, iw, ih;
    std::array<bool, 2> want;
  };
  const Case cases[] = {
      // The chip values are never looked at for an empty polyline.
      {"empty", Points(0, 2), kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, {false, false}},
      {"one_vertex_twice", pts({{0, 100}}), 448, 448, 512, 512, 2000, 2000, {true, true}},
      {"left_side_is_image_border", pts({{0, 100}, {100, 100}}), 0, 448, 512, 512, 2000, 2000,
       {false, false}},
      {"right_side_clamped_to_image", pts({{100, 100}, {400, 100}}), 600, 448, 512, 512, 1000,
       2000, {false, false}},
      {"exactly_eps_from_inner_side", pts({{4.0, 100}, {100, 100}}), 448, 448, 512, 512, 2000,
       2000, {true, false}},
      {"just_over_eps", pts({{4.1, 100}, {100, 100}}), 448, 448, 512, 512, 2000, 2000,
       {false, false}},
      {"side_exactly_eps_from_image_border", pts({{0, 100}, {100, 100}}), 4, 448, 512, 512,
       2000, 2000, {false, false}},
      {"corner_either_side", pts({{100, 100}, {510, 510}}), 1488, 448, 512, 512, 2000, 2000,
       {false, true}},
      {"last_vertex_on_bottom_side", pts({{100, 100}, {200, 511}}), 0, 0, 512, 512, 2000, 2000,
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_flags(c.local, c.x0, c.y0, c.w, c.h, c.iw, c.ih), c.want);
  }
}

// ---------------------------------------------------------------------------
// Geometry primitives.

TEST(StitchGeometry, BoxesOverlapWithinMargin) {
  struct Case {
    const char* name;
    Box a, b;
    double margin;
    bool want;
  };
  const Case cases[] = {
      {"touching_margin_0", {0, 0, 10, 10}, {10, 0, 20, 10}, 0.0, true},
      {"gap_exactly_margin_x", {0, 0, 10, 10}, {15, 0, 20, 10}, 5.0, true},
      {"gap_over_margin_x", {0, 0, 10, 10}, {15.001, 0, 20, 10}, 5.0, false},
      {"gap_over_margin_y_reversed", {0, 20, 10, 30}, {0, 0, 10, 10}, 9.5, false},
      {"gap_over_margin_y_only", {0, 0, 10, 10}, {5, 30, 6, 40}, 19.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::boxes_overlap(c.a, c.b, c.margin), c.want);
  }
}

TEST(StitchGeometry, UnitGuardsVanishingLengths) {
  const Vec2 u = detail::unit(Vec2(3, 4));
  EXPECT_DOUBLE_EQ(u.x(), 0.6);
  EXPECT_DOUBLE_EQ(u.y(), 0.8);
  EXPECT_EQ(detail::unit(Vec2(0, 0)), Vec2(0, 0));
  EXPECT_EQ(detail::unit(Vec2(1e-9, 0)), Vec2(0, 0));
  EXPECT_EQ(detail::unit(Vec2(kNaN, 0)), Vec2(0, 0));
}

TEST(StitchGeometry, TravelDirections) {
  const Vec2 short_line = detail::travel_direction_at_end(pts({{0, 0}, {3, 4}}), 16.0);
  EXPECT_NEAR(short_line.x(), 0.6, 1e-12);
  EXPECT_NEAR(short_line.y(), 0.8, 1e-12);
  const Vec2 last_leg = detail::travel_direction_at_end(pts({{0, 0}, {50, 0}, {50, 30}}), 16.0);
  EXPECT_NEAR(last_leg.x(), 0.0, 1e-12);
  EXPECT_NEAR(last_leg.y(), 1.0, 1e-12);

  // The window is clipped at the ends, not shifted: [0, 8] at s = 0, [12, 20] at s = L.
  const Points corner = pts({{0, 0}, {10, 0}, {10, 10}});
  const Vec2 at0 = detail::travel_direction_at(corner, 0.0, 16.0);
  EXPECT_NEAR(at0.x(), 1.0, 1e-12);
  EXPECT_NEAR(at0.y(), 0.0, 1e-12);
  const Vec2 atL = detail::travel_direction_at(corner, 20.0, 16.0);
  EXPECT_NEAR(atL.x(), 0.0, 1e-12);
  EXPECT_NEAR(atL.y(), 1.0, 1e-12);
  const Vec2 mid = detail::travel_direction_at(corner, 10.0, 16.0);
  EXPECT_NEAR(mid.x(), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(mid.y(), std::sqrt(0.5), 1e-12);
}

TEST(StitchGeometry, NearestOnPolylineUsesSamplesNotTheLine) {
  // 65 samples on a 64 px line: one per integer x, exactly.
  const Points line = pts({{0, 0}, {64, 0}});
  struct Case {
    const char* name;
    Vec2 p;
    int n;
    double distance, position;
    bool inside;
  };
  const Case cases[] = {
      {"before_first_vertex", {-5, 0}, 65, 5.0, 0.0, false},
      {"beyond_last_vertex", {70, 0}, 65, 6.0, 64.0, false},
      {"between_samples_first_wins", {10.5, 0}, 65, 0.5, 10.0, true},
      {"beside_the_line", {20, 3}, 65, 3.0, 20.0, true},
      {"default_64_samples", {32.2, 0}, 64, 32 * 64.0 / 63 - 32.2, 32 * 64.0 / 63, true},
      {"one_sample", {40, 0}, 1, 40.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::Nearest got = detail::nearest_on_polyline(c.p, line, c.n);
    EXPECT_NEAR(got.distance, c.distance, 1e-12);
    EXPECT_NEAR(got.position, c.position, 1e-12);
    EXPECT_EQ(got.projects_inside, c.inside);
  }
}

TEST(StitchGeometry, NearestOnLineIsExact) {
  const Points corner = pts({{0, 0}, {64, 0}, {64, 64}});
  struct Case {
    const char* name;
    Vec2 p;
    double distance, position;
    bool inside;
  };
  const Case cases[] = {
      {"before_first_vertex", {-3, 4}, 5.0, 0.0, false},
      {"beyond_last_vertex", {64, 70}, 6.0, 128.0, false},
      {"between_samples", {10.5, 0}, 0.0, 10.5, true},
      {"beside_the_line", {20, 3}, 3.0, 20.0, true},
      {"outside_the_inner_corner", {67, -4}, 5.0, 64.0, true},
      {"beside_the_last_segment_near_its_end", {61, 63.5}, 3.0, 127.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::Nearest got = detail::nearest_on_line(c.p, corner);
    EXPECT_NEAR(got.distance, c.distance, 1e-12);
    EXPECT_NEAR(got.position, c.position, 1e-12);
    EXPECT_EQ(got.projects_inside, c.inside);
  }
  EXPECT_TRUE(std::isnan(detail::nearest_on_line(Vec2(kNaN, 0), corner).distance));
}

TEST(StitchGeometry, CutAtEndsAtThePosition) {
  const Points line = pts({{0, 0}, {10, 0}, {10, 10}});
  struct Case {
    const char* name;
    double s;
    Points want;
  };
  const Case cases[] = {
      {"at_zero", 0.0, pts({{0, 0}})},
      {"inside_first_segment", 4.0, pts({{0, 0}, {4, 0}})},
      {"at_inner_vertex_no_repeat", 10.0, pts({{0, 0}, {10, 0}})},
      {"just_after_inner_vertex", 10.5, pts({{0, 0}, {10, 0}, {10, 0.5}})},
      {"past_the_end_repeat_removed", 25.0, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_points_near(detail::cut_at(line, c.s), c.want, 1e-12);
  }
}

// ---------------------------------------------------------------------------
// Deduplication.

std::vector<std::size_t> kept(const std::vector<Fragment>& frags, const StitchParams& p = {}) {
  return detail::dedup_positions(frags, p);
}

TEST(DedupFragments, RanksByRoundedScoreThenLength) {
  const Points line = pts({{0, 0}, {100, 0}});
  // Identical, equal scores: the earlier one survives.
  EXPECT_EQ(kept({frag(line, 0.7), frag(line, 0.7)}), (std::vector<std::size_t>{0}));
  // The higher score wins whatever the input order, and the result keeps input order.
  EXPECT_EQ(kept({frag(line, 0.6), frag(line, 0.7)}), (std::vector<std::size_t>{1}));
  // Different classes never suppress each other.
  EXPECT_EQ(kept({frag(line, 0.7, {}, 1), frag(line, 0.7, {}, 2)}),
            (std::vector<std::size_t>{0, 1}));
  // Equal to three decimals: the longer fragment goes first and swallows the short one,
  // although its exact score is lower; with a real score gap the short one goes first and
  // the long one, running on beyond it, survives too.
  const Points inner = pts({{20, 0}, {60, 0}});
  EXPECT_EQ(kept({frag(inner, 0.9004), frag(line, 0.9001)}), (std::vector<std::size_t>{1}));
  EXPECT_EQ(kept({frag(inner, 0.902), frag(line, 0.9001)}), (std::vector<std::size_t>{0, 1}));
}

TEST(DedupFragments, DropsOnlyFragmentsLyingWhollyAlongAKeptOne) {
  const Fragment long_line = frag(pts({{0, 0}, {200, 0}}), 0.9);
  struct Case {
    const char* name;
    Points other;
    bool dropped;
  };
  const Case cases[] = {
      {"along_the_middle", pts({{50, 3}, {120, 3}}), true},
      {"one_end_too_far", pts({{50, 3}, {110, 3}, {120, 12}}), false},
      {"runs_on_beyond_the_end", pts({{150, 1}, {230, 1}}), false},
      {"outside_tolerance", pts({{50, 9}, {120, 9}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = kept({long_line, frag(c.other, 0.5)});
    EXPECT_EQ(got.size(), c.dropped ? 1u : 2u);
  }
  // Both ends 3 px beside a 2,200 px line, midway between two of 64 samples along it (17.5 px
  // from either): judged by the distance to the line itself.
  const double spacing = 2200.0 / 63;
  EXPECT_EQ(kept({frag(pts({{0, 0}, {2200, 0}}), 0.9),
                  frag(pts({{10.5 * spacing, 3}, {40.5 * spacing, 3}}), 0.5)}),
            (std::vector<std::size_t>{0}));
}

TEST(DedupFragments, OnlyKeptFragmentsSuppress) {
  // B lies along A and is dropped; C lies along B but not along A, so it stays.
  const auto got = kept({frag(pts({{0, 12}, {100, 12}}), 0.7), frag(pts({{0, 6}, {100, 6}}), 0.8),
                         frag(pts({{0, 0}, {100, 0}}), 0.9)});
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 2}));
  const auto frags = dedup_fragments({frag(pts({{0, 0}, {100, 0}}), 0.5, {}, 2),
                                      frag(pts({{0, 0}, {100, 0}}), 0.6, {}, 2)},
                                     {});
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].score, 0.6);
}

// ---------------------------------------------------------------------------
// Join candidates.

TEST(JoinCandidates, OverlappingCutEndsJoinBothWays) {
  // A ends at x = 100, B starts at x = 80: each cut end lies 3 px beside the other line, and
  // the directions agree exactly.
  const auto got = detail::join_candidates(
      {frag(pts({{0, 0}, {100, 0}}), 0.9, {false, true}), frag(pts({{80, 3}, {200, 3}}), 0.8, {true, false})},
      {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].cost, 6.0, 1e-9);
  EXPECT_EQ(std::tie(got[0].i, got[0].end_i, got[0].j, got[0].end_j),
            std::make_tuple(std::size_t{0}, 1, std::size_t{1}, 0));
}

TEST(JoinCandidates, ThresholdsAndRejections) {
  const StitchParams defaults;
  StitchParams zero_tangent;
  zero_tangent.tangent_len = 0.0;  // every travel direction is the zero vector: 90 degrees
  zero_tangent.join_angle_deg = 90.0;
  StitchParams just_under_90 = zero_tangent;
  just_under_90.join_angle_deg = 89.99;
  StitchParams tighter = defaults;
  tighter.dedup_chamfer = 7.99;
  StitchParams shorter = defaults;
  shorter.join_dist = 23.99;

  struct Case {
    const char* name;
    std::vector<Fragment> frags;
    StitchParams params;
    std::size_t n_candidates;
    double cost;
  };
  const Points a = pts({{0, 0}, {100, 0}});
  // Each cut end lies exactly 8 px beside the other line.
  const Fragment a8 = frag(pts({{-13, 8}, {50, 8}}), 0.9, {false, true});
  const Fragment b8 = frag(pts({{26, 0}, {89, 0}}), 0.9, {true, false});
  // Two 2,200 px lines 0.08 px apart, each cut end midway between two of 64 samples along the
  // other (17.5 px from either).
  const double spacing = 2200.0 / 63;
  const Fragment long_a = frag(pts({{0, 0}, {2200, 0}}), 0.9, {false, true});
  const Fragment long_b = frag(pts({{60.5 * spacing, 0.08}, {60.5 * spacing + 2200, 0.08}}), 0.9, {true, false});
  const Case cases[] = {
      {"one_cut_end", {frag(a, 0.9, {false, true}), frag(pts({{80, 0}, {200, 0}}), 0.9)}, defaults, 0, 0},
      {"cut_ends_on_one_fragment", {frag(a, 0.9, {true, true}), frag(pts({{80, 0}, {200, 0}}), 0.9)},
       defaults, 0, 0},
      {"other_class", {frag(a, 0.9, {false, true}), frag(pts({{80, 0}, {200, 0}}), 0.9, {true, false}, 2)},
       defaults, 0, 0},
      {"boxes_apart", {frag(a, 0.9, {false, true}), frag(pts({{124.5, 0}, {200, 0}}), 0.9, {true, false})},
       defaults, 0, 0},
      {"inside_at_exactly_dedup_chamfer", {a8, b8}, defaults, 1, 16.0},
      {"inside_just_over_dedup_chamfer", {a8, b8}, tighter, 0, 0},
      {"long_lines_judged_by_their_exact_distance", {long_a, long_b}, defaults, 1, 0.16},
      {"end_to_end_gap_exactly_join_dist", {frag(a, 0.9, {false, true}), frag(pts({{124, 0}, {200, 0}}), 0.9, {true, false})},
       defaults, 1, 48.0},
      {"end_to_end_gap_over_join_dist", {frag(a, 0.9, {false, true}), frag(pts({{124, 0}, {200, 0}}), 0.9, {true, false})},
       shorter, 0, 0},
      // A's end lies 5 px past the far end of B: the gap is measured to B's cut end.
      {"beyond_far_end_of_short_other", {frag(pts({{0, 0}, {110, 0}}), 0.9, {false, true}), frag(pts({{95, 0}, {105, 0}}), 0.9, {true, false})},
       defaults, 1, -1},
      {"beyond_far_end_of_longer_other", {frag(pts({{0, 0}, {110, 0}}), 0.9, {false, true}), frag(pts({{80, 0}, {105, 0}}), 0.9, {true, false})},
       defaults, 0, 0},
      // B's cut end lies on A, but A's cut end lies 100 px from B's cut end, beyond B.
      {"one_direction_only", {frag(pts({{0, 0}, {200, 0}}), 0.9, {false, true}), frag(pts({{100, 3}, {170, 3}}), 0.9, {true, false})},
       defaults, 0, 0},
      {"zero_direction_at_90_degrees", {frag(a, 0.9, {false, true}), frag(pts({{110, 0}, {200, 0}}), 0.9, {true, false})},
       zero_tangent, 1, 110.0},
      {"zero_direction_under_90_degrees", {frag(a, 0.9, {false, true}), frag(pts({{110, 0}, {200, 0}}), 0.9, {true, false})},
       just_under_90, 0, 0},
      {"perpendicular_lines", {frag(a, 0.9, {false, true}), frag(pts({{100, 0}, {100, 100}}), 0.9, {true, false})},
       defaults, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::join_candidates(c.frags, c.params);
    ASSERT_EQ(got.size(), c.n_candidates);
    if (c.n_candidates == 1 && c.cost >= 0) {
      EXPECT_NEAR(got[0].cost, c.cost, 1e-9);
    }
  }
}

TEST(JoinCandidates, BothEndsOfOneFragmentJoinInGenerationOrder) {
  // The middle fragment comes last in the list; its two joins cost the same (two 10 px gaps).
  const auto got = detail::join_candidates(
      {frag(pts({{0, 0}, {90, 0}}), 0.9, {false, true}), frag(pts({{210, 0}, {300, 0}}), 0.9, {true, false}),
       frag(pts({{100, 0}, {200, 0}}), 0.9, {true, true})},
      {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (JoinCandidate{20.0, 0, 1, 2, 0}));
  EXPECT_EQ(got[1], (JoinCandidate{20.0, 1, 0, 2, 1}));
}

// ---------------------------------------------------------------------------
// Endpoint matching, chains and merging.

TEST(StitchChains, MatchingTakesTheCheapestAndKeepsTheEarlierOnTies) {
  const PartnerMap p = detail::match_endpoints(
      {{1.0, 0, 1, 1, 0}, {2.0, 0, 1, 2, 0}, {2.0, 1, 1, 2, 0}, {2.0, 1, 1, 3, 0}});
  const PartnerMap want = {{{0, 1}, {1, 0}}, {{1, 0}, {0, 1}}, {{1, 1}, {2, 0}}, {{2, 0}, {1, 1}}};
  EXPECT_EQ(p, want);
}

TEST(StitchChains, WalkOrientsPiecesAndOpensRings) {
  struct Case {
    const char* name;
    std::size_t n;
    PartnerMap partner;
    std::vector<Chain> want;
  };
  const Case cases[] = {
      {"no_joins", 3, {}, {{{0, false}}, {{1, false}}, {{2, false}}}},
      {"last_to_first", 2, {{{0, 1}, {1, 0}}, {{1, 0}, {0, 1}}}, {{{0, false}, {1, false}}}},
      {"first_to_first", 2, {{{0, 0}, {1, 0}}, {{1, 0}, {0, 0}}}, {{{1, true}, {0, false}}}},
      {"path_after_single", 3, {{{1, 1}, {2, 1}}, {{2, 1}, {1, 1}}}, {{{0, false}}, {{1, false}, {2, true}}}},
      // 0 -> 1 -> 2 -> 0: the backward walk from 0 reaches 2, then 1; the chain starts there.
      {"ring", 3,
       {{{0, 1}, {1, 0}}, {{1, 0}, {0, 1}}, {{1, 1}, {2, 0}}, {{2, 0}, {1, 1}}, {{2, 1}, {0, 0}}, {{0, 0}, {2, 1}}},
       {{{1, false}, {2, false}, {0, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::walk_chains(c.n, c.partner), c.want);
  }
}

TEST(StitchChains, MergeTrimsAtTheProjectionAndWeightsScoresByLength) {
  const std::vector<Fragment> frags = {frag(pts({{0, 0}, {100, 0}}), 0.9),
                                       frag(pts({{200, 0}, {80, 0}}), 0.6),
                                       frag(pts({{100, 0}, {150, 0}}), 0.3)};
  // B is read reversed; A is cut where B's first vertex (80, 0) projects onto it.
  const auto ab = detail::merge_chain(frags, {{0, false}, {1, true}});
  expect_points_near(ab.points, pts({{0, 0}, {80, 0}, {200, 0}}), 1e-12);
  EXPECT_NEAR(ab.score, (0.9 * 100 + 0.6 * 120) / 220, 1e-12);
  // Projection at the very end: nothing trimmed, the shared vertex appears once.
  const auto ac = detail::merge_chain(frags, {{0, false}, {2, false}});
  expect_points_near(ac.points, pts({{0, 0}, {100, 0}, {150, 0}}), 0.0);
  // A lone fragment is itself.
  const auto a = detail::merge_chain(frags, {{0, false}});
  expect_points_near(a.points, frags[0].points, 0.0);
  EXPECT_NEAR(a.score, 0.9, 1e-15);
  expect_error<core::ValueError>([&] { detail::merge_chain(frags, {}); },
                                 "merge_chain: a chain needs at least one piece");
}

TEST(StitchChains, ZeroLengthPieceWeighsOneMicropixel) {
  const std::vector<Fragment> frags = {frag(pts({{0, 0}, {100, 0}}), 1.0),
                                       frag(pts({{100, 0}}), 0.0)};
  EXPECT_NEAR(detail::merge_chain(frags, {{0, false}, {1, false}}).score, 100.0 / (100.0 + 1e-6),
              1e-15);
}

// ---------------------------------------------------------------------------
// Driver and results.

TEST(Stitch, NothingToStitchGivesNothing) {
  StitchParams off;
  off.enabled = false;
  for (const StitchParams& p : {StitchParams{}, off}) {
    EXPECT_TRUE(stitch({}, p).empty());
    EXPECT_TRUE(stitch({frag(pts({{1, 1}, {1, 1}}), 0.9), frag(Points(0, 2), 0.9)}, p).empty());
  }
}

TEST(Stitch, DisabledKeepsEveryFragmentAsItIs) {
  StitchParams off;
  off.enabled = false;
  const Points line = pts({{0, 0}, {100, 0}});
  const auto got = stitch({frag(line, 0.4, {false, true}), frag(pts({{3, 3}}), 0.9),
                           frag(line, 0.8, {true, false}), frag(pts({{80, 0}, {200, 0}}), 0.7, {true, false})},
                          off);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].score, 0.4);
  EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, true}));
  EXPECT_EQ(got[1].score, 0.8);
  EXPECT_EQ(got[1].cut_ends, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(got[2].score, 0.7);
}

TEST(Stitch, ResultsFollowChainOrderNotScore) {
  // The chain at input positions 0 and 2 comes first, the lone fragment at 1 second.
  const auto got = stitch({frag(pts({{0, 0}, {100, 0}}), 0.3, {false, true}),
                           frag(pts({{0, 500}, {100, 500}}), 0.9, {true, false}),
                           frag(pts({{80, 0}, {200, 0}}), 0.4, {true, false})});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].category_id, 1);
  EXPECT_NEAR(got[0].score, (0.3 * 100 + 0.4 * 120) / 220, 1e-12);
  expect_points_near(got[0].points, pts({{0, 0}, {200, 0}}), 1e-9);
  EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, false}));
  EXPECT_NEAR(got[1].score, 0.9, 1e-12);
  EXPECT_EQ(got[1].cut_ends, (std::array<bool, 2>{true, false}));
}

TEST(Stitch, FlagsFollowTheVerticesThroughCanonicalOrder) {
  // Assembled from x = 300 down to x = 0: the real end is the first vertex, the unpartnered
  // cut end the last. Emitted canonically from x = 0, so the flags swap.
  const auto joined = stitch({frag(pts({{300, 0}, {180, 0}}), 0.9, {false, true}),
                              frag(pts({{200, 0}, {100, 5}, {0, 0}}), 0.9, {true, true})});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].points(0, 0), 0.0);
  EXPECT_EQ(joined[0].cut_ends, (std::array<bool, 2>{true, false}));

  StitchParams off;
  off.enabled = false;
  const auto lone = stitch({frag(pts({{100, 0}, {0, 0}}), 0.9, {true, false})}, off);
  expect_points_near(lone[0].points, pts({{0, 0}, {100, 0}}), 0.0);
  EXPECT_EQ(lone[0].cut_ends, (std::array<bool, 2>{false, true}));
}

TEST(Stitch, OuterEndsKeepTheirFlagsAndRingsOpenAtCutEnds) {
  // Three arcs of a circle, every end cut, overlapping pairwise: one ring.
  std::vector<Fragment> arcs;
  for (int k = 0; k < 3; ++k) {
    Points p(31, 2);
    for (int i = 0; i <= 30; ++i) {
      const double a = (k * 120.0 - 10.0 + i * (140.0 / 30)) * std::numbers::pi / 180.0;
      p.row(i) << 500 + 200 * std::cos(a), 500 + 200 * std::sin(a);
    }
    arcs.push_back(frag(p, 0.8, {true, true}));
  }
  const auto ring = stitch(arcs);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].cut_ends, (std::array<bool, 2>{true, true}));
  // Opened at the join before arc 0: from 110 degrees once around to 130 degrees.
  EXPECT_NEAR(geometry::arc_length(ring[0].points), 2 * std::numbers::pi * 200 * 380 / 360, 20.0);
}

TEST(Stitch, SimplifiesAndStraightensTwoPointClasses) {
  const LabelSpace ls = two_classes();
  const Points bent = pts({{0, 0}, {50, 1}, {100, 0}});
  const Points wiggly = pts({{0, 0}, {50, 0}, {100, 0}, {150, 0.5}, {200, 0}});
  StitchParams no_dp;
  no_dp.dp_eps = 0.0;
  struct Case {
    const char* name;
    Fragment f;
    StitchParams params;
    const LabelSpace* ls;
    bool straighten;
    Eigen::Index want_rows;
  };
  const Case cases[] = {
      {"dp_removes_the_small_bend", frag(bent, 0.9), {}, nullptr, true, 2},
      {"dp_off_keeps_it", frag(bent, 0.9), no_dp, nullptr, true, 3},
      {"road_class_not_straightened", frag(wiggly, 0.9), no_dp, &ls, true, 5},
      {"pole_class_straightened", frag(wiggly, 0.9, {}, 2), no_dp, &ls, true, 2},
      {"switch_off", frag(wiggly, 0.9, {}, 2), no_dp, &ls, false, 5},
      {"no_label_space", frag(wiggly, 0.9, {}, 2), no_dp, nullptr, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = stitch({c.f}, c.params, c.ls, c.straighten);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].points.rows(), c.want_rows) << show(got[0].points);
  }
  expect_error<core::KeyError>([&] { stitch({frag(bent, 0.9, {}, 9)}, {}, &ls); }, "9");
}

TEST(Stitch, StraightenedFlagsStayWithTheirEnds) {
  // A pole running from the lower right up to the upper left, cut at its first vertex.
  // Straightening and canonical order must put that flag on the emitted last vertex.
  const LabelSpace ls = two_classes();
  StitchParams off;
  off.enabled = false;
  const auto got = stitch({frag(pts({{100, 100}, {48, 52}, {0, 0}}), 0.9, {true, false}, 2)},
                          off, &ls);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].points.rows(), 2);
  EXPECT_LT(got[0].points(0, 0), 5.0);
  EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, true}));
}

TEST(Stitch, LinesAcrossSeveralChipsComeBackWhole) {
  // Image 1000 x 1000, chips 256 px every 192 px; a wavy road from the left part of the
  // image out of its right border and a pole crossing it top to bottom.
  Points road(41, 2);
  for (int i = 0; i <= 40; ++i) {
    const double x = 30 + i * (1000.0 - 30) / 40;
    road.row(i) << x, 500 + 60 * std::sin(x / 150);
  }
  const Points pole = pts({{600, 40}, {630, 950}});
  const auto frags = tile({road, pole}, {1, 2}, 1000, 1000, 256, 192, 0.4);
  ASSERT_GT(frags.size(), 8u);
  const LabelSpace ls = two_classes();
  const auto got = stitch(frags, {}, &ls);
  ASSERT_EQ(got.size(), 2u);
  // The pole starts in the top chip row, so its first fragment, and its line, come first.
  EXPECT_EQ(got[0].category_id, 2);
  EXPECT_EQ(got[1].category_id, 1);
  const std::pair<const Detection*, const Points*> checks[] = {{&got[1], &road}, {&got[0], &pole}};
  for (const auto& [det, line] : checks) {
    SCOPED_TRACE(det->category_id);
    EXPECT_EQ(det->cut_ends, (std::array<bool, 2>{false, false}));
    EXPECT_LT(geometry::chamfer_distance(det->points, *line), 1.5);
    EXPECT_LT((det->points.row(0) - line->row(0)).norm(), 2.0);
    EXPECT_LT((det->points.row(det->points.rows() - 1) - line->row(line->rows() - 1)).norm(), 2.0);
    // No back-and-forth where the chips overlapped: x grows along the road, y along the pole.
    const int axis = det->category_id == 1 ? 0 : 1;
    for (Eigen::Index i = 1; i < det->points.rows(); ++i) {
      EXPECT_GT(det->points(i, axis), det->points(i - 1, axis)) << show(det->points);
    }
  }
  EXPECT_EQ(got[0].points.rows(), 2);
}

TEST(Stitch, LongLineAcrossManyChipsDoesNotDoubleBack) {
  // 90 chips of 512 px every 448 px along a 40000 px strip: on a chain this long, a trim
  // position off by a sample spacing would repeat overlap bands.
  Points road(201, 2);
  for (int i = 0; i <= 200; ++i) {
    const double x = 30 + i * (40000.0 - 60) / 200;
    road.row(i) << x, 300 + 40 * std::sin(x / 400);
  }
  const auto got = stitch(tile({road}, {1}, 40000, 1000, 512, 448, 0.5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, false}));
  EXPECT_NEAR(geometry::arc_length(got[0].points), geometry::arc_length(road), 10.0);
  for (Eigen::Index i = 1; i < got[0].points.rows(); ++i) {
    ASSERT_GT(got[0].points(i, 0), got[0].points(i - 1, 0)) << "vertex " << i;
  }
}

// Straight, diagonal and parallel lines over rows (or grids) of 3 and 5 chips of 512 px at
// overlaps from none to beyond half the chip: one whole line per true line. From half the
// chip on, chips k and k + 2 meet or overlap, so the middle fragment lies wholly along its
// neighbours.
TEST(Stitch, WholeLinesAtEveryOverlap) {
  enum Kind { kStraight, kDiagonal, kParallel };
  struct Case {
    Kind kind;
    int chips;
    double overlap;
  };
  std::vector<Case> cases;
  for (Kind kind : {kStraight, kDiagonal, kParallel}) {
    for (int chips : {3, 5}) {
      for (double overlap : {0.0, 64.0, 128.0, 256.0, 384.0}) cases.push_back({kind, chips, overlap});
    }
  }
  const double chip = 512;
  for (const Case& c : cases) {
    const double stride = chip - c.overlap;
    const double side = chip + (c.chips - 1) * stride;
    std::vector<double> origins;
    for (int k = 0; k < c.chips; ++k) origins.push_back(k * stride);
    std::vector<Points> lines;
    std::vector<double> ys = {0.0};
    double image_h = chip;
    if (c.kind == kDiagonal) {
      ys = origins;
      image_h = side;
      lines.push_back(pts({{6, 20}, {side - 6, side - 45}}));
    } else {
      lines.push_back(pts({{6, 250}, {side * 0.4, 262}, {side - 6, 255}}));
      if (c.kind == kParallel) lines.push_back(pts({{6, 260}, {side * 0.4, 272}, {side - 6, 265}}));
    }
    const std::vector<std::int64_t> cids(lines.size(), 1);
    for (std::uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "kind " << c.kind << ", " << c.chips << " chips, overlap "
                                      << c.overlap << ", seed " << seed);
      const auto got = stitch(tile_at(lines, cids, side, image_h, chip, origins, ys, 0.4, seed));
      EXPECT_EQ(got.size(), lines.size());
      if (got.size() != lines.size()) continue;
      for (const Detection& det : got) {
        const Points* line = &lines[0];
        if (lines.size() > 1 && std::abs(det.points(0, 1) - lines[1](0, 1)) < 4) line = &lines[1];
        EXPECT_EQ(det.cut_ends, (std::array<bool, 2>{false, false}));
        EXPECT_LT(geometry::chamfer_distance(det.points, *line), 1.5) << show(det.points);
        EXPECT_NEAR(geometry::arc_length(det.points), geometry::arc_length(*line), 4.0);
        for (Eigen::Index i = 1; i < det.points.rows(); ++i) {
          EXPECT_GT(det.points(i, 0), det.points(i - 1, 0)) << show(det.points);
        }
      }
    }
  }
}

// Every true line comes back as one line of its own: as many lines as true lines, each
// true line with a distinct nearest result within `tol` px (Chamfer distance).
void expect_one_line_each(const std::vector<Detection>& got, const std::vector<Points>& lines,
                          double tol) {
  ASSERT_EQ(got.size(), lines.size());
  std::vector<std::size_t> nearest;
  for (const Points& line : lines) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < got.size(); ++k) {
      if (geometry::chamfer_distance(got[k].points, line) <
          geometry::chamfer_distance(got[best].points, line)) {
        best = k;
      }
    }
    EXPECT_LT(geometry::chamfer_distance(got[best].points, line), tol) << show(line);
    EXPECT_EQ(std::count(nearest.begin(), nearest.end(), best), 0) << show(line);
    nearest.push_back(best);
  }
}

// Distinct lines lying close beside, along or across each other, on one chip and across
// overlap bands: every one comes back, however the copies of the bands are sorted out.
TEST(Stitch, DistinctLinesBesideEachOtherSurvive) {
  struct Case {
    std::string name;
    std::vector<Points> lines;
    std::vector<double> scores;  // per line; each later chip scores `chip_step` less
    double image_w;
    std::vector<double> xs;      // chip origins along x; one row of 512 px chips
    double chip_step;
  };
  const std::vector<double> one_chip = {0}, two_chips = {0, 384}, half_overlap = {0, 256, 512};
  std::vector<Case> cases;
  // A long line along y = 256 across the image and, ranked above it, a line from x0 to x1
  // `gap` px beside it. Later chips score a little less.
  auto beside = [&](const std::string& name, double gap, double x0, double x1, double image_w,
                    const std::vector<double>& xs) {
    cases.push_back({name + " " + core::float_repr(gap) + " px",
                     {pts({{20, 256}, {image_w - 20, 256}}), pts({{x0, 256 + gap}, {x1, 256 + gap}})},
                     {0.5, 0.9}, image_w, xs, xs.size() > 1 ? 0.01 : 0.0});
  };
  for (double gap : {3.0, 5.0, 7.5}) {
    beside("short_beside_long_one_chip", gap, 200, 280, 512, one_chip);
    beside("short_beside_long_in_the_band", gap, 410, 490, 896, two_chips);
    // The first chip cuts the short line, the second holds it whole.
    beside("short_beside_long_across_the_band_edge", gap, 470, 550, 896, two_chips);
    beside("short_beside_long_at_half_overlap", gap, 300, 400, 1024, half_overlap);
  }
  for (double gap : {3.0, 5.0, 8.0, 10.0}) {
    beside("parallel_across_the_band", gap, 150, 750, 896, two_chips);
    beside("parallel_at_half_overlap", gap, 150, 880, 1024, half_overlap);
  }
  for (double deg : {90.0, 30.0, 10.0}) {
    const std::string d = " " + core::float_repr(deg) + " deg";
    const Vec2 u(std::cos(deg * std::numbers::pi / 180), std::sin(deg * std::numbers::pi / 180));
    // Through (cx, 256), at most 230 px above and below it.
    auto across = [&](double cx, double half) {
      const double h = std::min(half, 230 / u.y());
      return pts({{cx - h * u.x(), 256 - h * u.y()}, {cx + h * u.x(), 256 + h * u.y()}});
    };
    cases.push_back({"crossing_one_chip" + d, {pts({{20, 256}, {492, 256}}), across(256, 200)},
                     {0.6, 0.7}, 512, one_chip, 0.0});
    cases.push_back({"crossing_in_the_band" + d, {pts({{20, 256}, {876, 256}}), across(448, 380)},
                     {0.6, 0.7}, 896, two_chips, 0.01});
  }
  // Out along y = 250, a tight turn at x = 450, back along y = 256.
  Points hairpin(41, 2);
  for (int i = 0; i <= 40; ++i) {
    if (i <= 15) {
      hairpin.row(i) << 100 + 350 * (i / 15.0), 250;
    } else if (i <= 25) {
      const double a = (i - 15) / 10.0 * std::numbers::pi;
      hairpin.row(i) << 450 + 3 * std::sin(a), 253 - 3 * std::cos(a);
    } else {
      hairpin.row(i) << 450 - 350 * ((i - 25) / 15.0), 256;
    }
  }
  cases.push_back({"doubling_back_one_chip", {hairpin}, {0.8}, 512, one_chip, 0.0});
  cases.push_back({"doubling_back_turn_in_the_band", {hairpin}, {0.8}, 896, two_chips, -0.01});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int64_t> cids(c.lines.size(), 1);
    const auto frags =
        tile_at(c.lines, cids, c.image_w, 512, 512, c.xs, {0.0}, 0.4, 1, c.scores, c.chip_step);
    expect_one_line_each(stitch(frags), c.lines, 1.0);
  }
}

// Whatever the rules keep of the lines of one chip comes out as they give it, even where
// they keep a line that lies wholly along another.
TEST(Stitch, OneChipsLinesComeOutAsTheRulesGiveThem) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> at(40, 470), gap(-9, 9), score(0.3, 0.95);
  for (int scene = 0; scene < 30; ++scene) {
    SCOPED_TRACE(scene);
    std::vector<Fragment> frags;
    for (int k = 0; k < 5; ++k) {
      const double x0 = at(rng), x1 = at(rng), y = 256 + gap(rng);
      frags.push_back(Fragment(pts({{std::min(x0, x1), y}, {std::max(x0, x1) + 20, y}}), 1,
                               score(rng), 0, {false, false}));
    }
    const auto got = stitch(frags);
    const auto want = dedup_fragments(frags, {});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      expect_points_near(got[k].points, want[k].points, 0.0);
      EXPECT_NEAR(got[k].score, want[k].score, 1e-12);
    }
  }
}

// Chips of 512, 768 and 1024 px at every overlap, each line crossing three chips (or three
// by three): one whole line per true line. Fragments of the larger chips are longer than
// 1,000 px, where 64 samples lie farther apart than twice the join tolerance.
TEST(Stitch, WholeLinesAtEveryChipSizeAndOverlap) {
  enum Kind { kStraight, kDiagonal, kSine };
  for (double chip : {512.0, 768.0, 1024.0}) {
    for (double overlap : {0.0, 128.0, 256.0, 384.0}) {
      for (Kind kind : {kStraight, kDiagonal, kSine}) {
        const double stride = chip - overlap;
        const double side = chip + 2 * stride;
        const std::vector<double> origins = {0, stride, 2 * stride};
        Points line;
        if (kind == kStraight) {
          line = pts({{6, chip * 0.45}, {side * 0.4, chip * 0.47}, {side - 6, chip * 0.52}});
        } else if (kind == kDiagonal) {
          line = pts({{6, 20}, {side - 6, side - 45}});
        } else {
          line.resize(121, 2);
          for (int i = 0; i <= 120; ++i) {
            const double x = 6 + (side - 12) * i / 120;
            line.row(i) << x, side / 2 + 0.3 * chip * std::sin(x / (0.25 * chip));
          }
        }
        const bool one_row = kind == kStraight;
        for (std::uint64_t seed : {1, 2}) {
          SCOPED_TRACE(::testing::Message() << "chip " << chip << ", overlap " << overlap
                                            << ", kind " << kind << ", seed " << seed);
          const auto got = stitch(tile_at({line}, {1}, side, one_row ? chip : side, chip, origins,
                                          one_row ? std::vector<double>{0.0} : origins, 0.4, seed));
          ASSERT_EQ(got.size(), 1u);
          EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, false}));
          EXPECT_LT(geometry::chamfer_distance(got[0].points, line), 1.5) << show(got[0].points);
          EXPECT_NEAR(geometry::arc_length(got[0].points), geometry::arc_length(line), 6.0);
        }
      }
    }
  }
}

// Chips every 256 px; the line turns by 50 degrees at x = 512, where chips 0 and 2 meet, so
// only the fragment of chip 1 can join them there. The fragments of chips 1 and 3 meet end to
// end at x = 768 and join first, leaving chip 2's fragment as a copy along the line. Dropping
// chip 1's fragment as a copy too would break the line in two.
TEST(Stitch, DroppingCopiesNeverBreaksALine) {
  const double t = std::tan(50 * std::numbers::pi / 180);
  const Points line = pts({{6, 256}, {512, 256}, {1274, 256 + 762 * t}});
  const double scores[] = {0.9, 0.6, 0.8, 0.9};
  std::vector<Fragment> frags;
  for (int k = 0; k < 4; ++k) {
    Points p = geometry::clip_to_box(line, 256.0 * k, -1e4, 256.0 * k + 512, 1e4).at(0);
    if (k == 2) p.col(1).array() += 1.0;  // its joins cost more than the others'
    frags.push_back(Fragment(p, 1, scores[k], k, {k > 0, k < 3}));
  }
  const auto got = stitch(frags);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cut_ends, (std::array<bool, 2>{false, false}));
  EXPECT_NEAR(geometry::arc_length(got[0].points), geometry::arc_length(line), 3.0);
}

// ---------------------------------------------------------------------------
// Copies made by tiling.

TEST(StitchCopies, DropsOnlyWhatOtherChipsCoverAndKeepsRealEndsApart) {
  auto piece = [](double x0, double x1, double y, double score, std::int64_t chip,
                  std::array<bool, 2> cut) { return Fragment(pts({{x0, y}, {x1, y}}), 1, score, chip, cut); };
  struct Case {
    const char* name;
    std::vector<Fragment> frags;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      // Chips every 256 px: chip 1's fragment lies wholly along those of chips 0 and 2.
      {"middle_chip_between_its_neighbours",
       {piece(6, 512, 0, 0.9, 0, {false, true}), piece(256, 768, 0, 0.9, 1, {true, true}),
        piece(512, 1018, 0, 0.9, 2, {true, false})},
       {0, 2}},
      {"one_chip_never_drops_its_own",
       {piece(6, 512, 0, 0.9, 0, {false, true}), piece(256, 768, 0, 0.9, 0, {true, true}),
        piece(512, 1018, 0, 0.9, 0, {true, false})},
       {0, 1, 2}},
      {"no_chip_never_dropped",
       {piece(6, 512, 0, 0.9, 0, {false, true}), piece(256, 768, 0, 0.9, -1, {true, true}),
        piece(512, 1018, 0, 0.9, 2, {true, false})},
       {0, 1, 2}},
      {"no_chip_covers_nothing",
       {piece(6, 512, 0, 0.9, -1, {false, true}), piece(256, 768, 0, 0.9, 1, {true, true}),
        piece(512, 1018, 0, 0.9, -1, {true, false})},
       {0, 1, 2}},
      // A short line 3 px beside a long one, wholly inside the next chip: it ends where the
      // long one runs on, so it is a line of its own, whatever its rank.
      {"real_ends_where_the_others_run_on",
       {piece(6, 512, 0, 0.5, 0, {false, true}), piece(384, 890, 0, 0.5, 1, {true, false}),
        piece(420, 500, 3, 0.4, 0, {false, false})},
       {0, 1, 2}},
      // The first chip cuts a short line that the second holds whole: the cut piece ends
      // where the whole one does.
      {"real_end_where_another_copy_ends",
       {piece(470, 512, 3, 0.9, 0, {false, true}), piece(470, 550, 3, 0.8, 1, {false, false})},
       {1}},
      {"of_two_copies_the_higher_ranked_stays",
       {piece(400, 500, 0, 0.7, 0, {true, true}), piece(400, 500, 0.5, 0.8, 1, {true, true})},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::distinct_positions(c.frags, {}), c.want);
  }
}

// ---------------------------------------------------------------------------
// The spatial index must not change what the plain all-pairs scans find.

std::vector<std::size_t> all_pairs_dedup(const std::vector<Fragment>& frags, const StitchParams& p) {
  const std::size_t n = frags.size();
  std::vector<double> len(n);
  for (std::size_t i = 0; i < n; ++i) len[i] = geometry::arc_length(frags[i].points);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::make_pair(-core::round_half_even(frags[a].score, 3), -len[a]) <
           std::make_pair(-core::round_half_even(frags[b].score, 3), -len[b]);
  });
  std::vector<std::size_t> kept;
  for (std::size_t i : order) {
    const Fragment& fi = frags[i];
    bool covered = false;
    for (std::size_t j : kept) {
      const Fragment& fj = frags[j];
      if (fj.category_id != fi.category_id ||
          !detail::boxes_overlap(geometry::bbox(fi.points), geometry::bbox(fj.points), p.dedup_chamfer)) {
        continue;
      }
      // A vertex is covered exactly when it lies within the tolerance of the line.
      auto on = [&](Eigen::Index row) {
        return geometry::coverage(Points(fi.points.row(row)), fj.points, p.dedup_chamfer) >= 1.0;
      };
      if (geometry::coverage(fi.points, fj.points, p.dedup_chamfer) >= p.dedup_cover && on(0) &&
          on(fi.points.rows() - 1)) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(i);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<JoinCandidate> all_pairs_candidates(const std::vector<Fragment>& frags,
                                                const StitchParams& p) {
  std::vector<FragmentEnd> ends;
  for (std::size_t k = 0; k < frags.size(); ++k) {
    for (int e = 0; e < 2; ++e) {
      if (frags[k].cut_ends[e]) ends.push_back({k, e});
    }
  }
  auto rev = [](const Points& x) -> Points { return x.colwise().reverse(); };
  std::vector<JoinCandidate> out;
  for (std::size_t a = 0; a < ends.size(); ++a) {
    for (std::size_t b = a + 1; b < ends.size(); ++b) {
      const auto [i, ei] = ends[a];
      const auto [j, ej] = ends[b];
      if (i == j || frags[i].category_id != frags[j].category_id) continue;
      if (!detail::boxes_overlap(geometry::bbox(frags[i].points), geometry::bbox(frags[j].points), p.join_dist)) continue;
      const Points i_fwd = ei == 0 ? rev(frags[i].points) : frags[i].points;
      const Points j_fwd = ej == 0 ? frags[j].points : rev(frags[j].points);
      const auto r1 = detail::continuation(i_fwd, j_fwd, p);
      if (!r1) continue;
      const auto r2 = detail::continuation(rev(j_fwd), rev(i_fwd), p);
      if (!r2) continue;
      out.push_back({(r1->dist + r2->dist) + 0.5 * (r1->angle + r2->angle), i, ei, j, ej});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const JoinCandidate& x, const JoinCandidate& y) { return x.cost < y.cost; });
  return out;
}

TEST(StitchIndex, SameResultsAsAllPairsScans) {
  struct Case {
    const char* name;
    std::vector<Fragment> frags;
    StitchParams params;
  };
  std::vector<Case> cases;
  {
    // Chip-cut random roads of three classes, with noisy duplicates in the overlap bands.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> at(100, 1900);
    std::vector<Points> lines;
    std::vector<std::int64_t> cids;
    for (int k = 0; k < 24; ++k) {
      lines.push_back(random_line(rng, at(rng), at(rng), 60, 25.0));
      cids.push_back(1 + k % 3);
    }
    auto frags = tile(lines, cids, 2000, 2000, 256, 192, 1.5, 5);
    // Rounded-score ties and a second detection of some fragments.
    const std::size_t n = frags.size();
    for (std::size_t i = 0; i < n; i += 5) {
      Fragment copy = frags[i];
      copy.points.col(1).array() += 2.0;
      copy.score = std::round(copy.score * 100) / 100;
      frags.push_back(copy);
    }
    cases.push_back({"chip_cut_roads", frags, {}});
    StitchParams loose;
    loose.dedup_chamfer = 20.0;
    loose.join_dist = 60.0;
    loose.join_angle_deg = 80.0;
    cases.push_back({"chip_cut_roads_loose", frags, loose});
    // Scores rising with the position: every fragment waits on the ones after it.
    for (std::size_t i = 0; i < frags.size(); ++i) {
      frags[i].score = 0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(frags.size());
    }
    cases.push_back({"chip_cut_roads_rising_scores", frags, {}});
  }
  {
    // Short scattered pieces with random flags (small grid cells) and two lines spanning
    // the whole area, which the grid cannot hold in its cells.
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> at(0, 1000);
    std::uniform_real_distribution<double> step(-15, 15);
    std::bernoulli_distribution coin(0.6);
    std::vector<Fragment> frags;
    for (int k = 0; k < 400; ++k) {
      const double x = at(rng), y = at(rng);
      const double dx = step(rng), dy = step(rng);
      frags.push_back(Fragment(pts({{x, y}, {x + dx, y + dy}, {x + 2 * dx + step(rng) / 5, y + 2 * dy}}),
                               1 + k % 2, 0.5 + 0.001 * (k % 7), -1, {coin(rng), coin(rng)}));
    }
    frags.insert(frags.begin() + 100, frag(pts({{0, 0}, {1000, 1000}}), 0.3, {true, true}));
    frags.push_back(frag(pts({{0, 1000}, {500, 400}, {1000, 0}}), 0.99, {true, false}, 2));
    cases.push_back({"scattered_pieces", frags, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want_kept = all_pairs_dedup(c.frags, c.params);
    EXPECT_EQ(detail::dedup_positions(c.frags, c.params), want_kept);
    EXPECT_LT(want_kept.size(), c.frags.size());
    std::vector<Fragment> kept_frags;
    for (std::size_t i : want_kept) kept_frags.push_back(c.frags[i]);
    const auto want = all_pairs_candidates(kept_frags, c.params);
    EXPECT_GT(want.size(), 5u);
    EXPECT_EQ(detail::join_candidates(kept_frags, c.params), want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::infer
