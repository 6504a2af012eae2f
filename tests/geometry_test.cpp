/*
 * Checks the polyline functions of the geometry namespace against values worked out by hand,
 * brute-force versions of the same definitions, and exact error messages. Most tests walk a local
 * table of named cases, and SCOPED_TRACE puts the case name into a failure. Points are n x 2
 * matrices with one vertex per row, and an empty line is Points(0, 2). Some tests lean on
 * functions checked separately: the distance tests rebuild their expectation from resample_dense,
 * and the resampling test from point_at_arclength and arc_length. The last part feeds geometries
 * parsed by GEOS to explode_lines, where the context has to outlive the geometries made with it.
 */
#include "quoril_tavrin/geometry.hpp"

#include <geos_c.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "support/points.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::geometry {
namespace {

using testing::pts;
using testing::show;
using testing::expect_points_near;
using testing::expect_error;

// NaN compares unequal even to itself, so results that should be NaN are checked with isnan and
// not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A quarter sine wave sampled densely: a smooth curve for simplification and resampling.
Points wave(int n) {
  // Needs n of at least 2, because the step divides by n - 1. The x values run evenly from 0 to
  // exactly 100, and the sine argument from 0 to about 6.67 radians, so the curve bends both ways
  // and stays within 20 of the x axis.
  Points p(n, 2);
  for (int i = 0; i < n; ++i) {
    const double x = 100.0 * i / (n - 1);
    p(i, 0) = x;
    p(i, 1) = 20.0 * std::sin(x / 15.0);
  }
  return p;
}

// ---------------------------------------------------------------------------

TEST(Geometry, AsPointsReadsNestedAndFlatFormsRowMajor) {
  struct Case {
    const char* name;
    const char* json;
    Points want;
  };
  // Nested input is flattened row by row and cut into pairs again, so the row length of the input
  // does not survive: two rows of three numbers become the three points (1, 2), (3, 4), (5, 6).
  // Booleans count as 1 and 0, and a list holding one empty list is as empty as a bare one.
  const Case cases[] = {
      {"nested", "[[1, 2], [3.5, -4]]", pts({{1, 2}, {3.5, -4}})},
      {"flat", "[1, 2, 3, 4]", pts({{1, 2}, {3, 4}})},
      {"empty", "[]", Points(0, 2)},
      {"empty_inner", "[[]]", Points(0, 2)},
      {"booleans", "[true, false]", pts({{1, 0}})},
      {"three_per_row_reshaped", "[[1, 2, 3], [4, 5, 6]]", pts({{1, 2}, {3, 4}, {5, 6}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero tolerance, since reading numbers must not alter them.
    expect_points_near(as_points(core::Json::parse(c.json)), c.want, 0.0);
  }
}

TEST(Geometry, AsPointsRejectsOddRaggedAndNonNumbers) {
  // Three numbers form one point and leave a coordinate over, so the count in the message is that
  // of the numbers, not of the points.
  expect_error<core::ValueError>([] { as_points(core::Json::parse("[1, 2, 3]")); },
                                 "points need an even number of coordinates, got 3");
  // Also three numbers in total, yet the shape error is expected: uneven rows have to be noticed
  // before the numbers are counted.
  expect_error<core::ValueError>([] { as_points(core::Json::parse("[[1, 2], [3]]")); },
                                 "points have an inhomogeneous shape");
  // Four numbers would pass the even count, so here only the mix of a list and bare numbers can
  // cause the error.
  expect_error<core::ValueError>([] { as_points(core::Json::parse("[[1, 2], 3, 4]")); },
                                 "points have an inhomogeneous shape");
  // A null is a type error and does not turn into NaN.
  expect_error<core::TypeError>([] { as_points(core::Json::parse("[[1, null]]")); },
                                "points must hold numbers, got null");
  // Text is refused even when it spells a number.
  expect_error<core::TypeError>([] { as_points(core::Json::parse("[\"1\", 2]")); },
                                "points must hold numbers, got string");
  expect_error<core::TypeError>([] { as_points(core::Json::parse("{\"x\": 1}")); },
                                "points must be a sequence of numbers, got object");
}

TEST(Geometry, DedupeDropsOnlyConsecutiveRepeats) {
  struct Case {
    const char* name;
    Points in, want;
  };
  // A vertex is dropped only when it equals the one before it exactly. A step of 1e-12 in y is
  // enough to keep it, and a line that returns to its start keeps the closing vertex, because the
  // equal vertices are not neighbours.
  const Case cases[] = {
      {"empty", Points(0, 2), Points(0, 2)},
      {"one", pts({{1, 1}}), pts({{1, 1}})},
      {"all_equal", pts({{2, 3}, {2, 3}, {2, 3}}), pts({{2, 3}})},
      {"runs", pts({{0, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}}), pts({{0, 0}, {1, 0}, {1, 1}})},
      {"return_to_start_kept", pts({{0, 0}, {1, 0}, {0, 0}}), pts({{0, 0}, {1, 0}, {0, 0}})},
      {"same_x_other_y_kept", pts({{0, 0}, {0, 1e-12}}), pts({{0, 0}, {0, 1e-12}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_points_near(dedupe(c.in), c.want, 0.0);
  }
}

TEST(Geometry, ArcLengthAndCumulativeLengthAgree) {
  // The segments measure 5 (a 3-4-5 triangle), 0 for the repeated vertex, and 6, which makes 11.
  const Points l = pts({{0, 0}, {3, 4}, {3, 4}, {3, 10}});
  EXPECT_DOUBLE_EQ(arc_length(l), 11.0);
  // One entry per vertex, holding the length walked up to it, so the first is 0 and the repeated
  // vertex shows the same 5 as its twin.
  const Eigen::VectorXd cum = cumulative_length(l);
  ASSERT_EQ(cum.size(), 4);
  EXPECT_EQ(cum(0), 0.0);
  EXPECT_DOUBLE_EQ(cum(1), 5.0);
  EXPECT_DOUBLE_EQ(cum(2), 5.0);
  // Callers compare positions against arc_length, so both must be the same double.
  const Points w = wave(97);
  // EXPECT_EQ asks for identical doubles. Adding the segment lengths in another order in one of
  // the two functions could change the last bit and break this, although the sums agree
  // mathematically.
  EXPECT_EQ(cumulative_length(w)(96), arc_length(w));

  // Lines without a segment have length 0 and raise no error, while the cumulative form still
  // returns one entry per vertex: none for the empty line, a single 0 for one vertex.
  EXPECT_EQ(arc_length(Points(0, 2)), 0.0);
  EXPECT_EQ(arc_length(pts({{5, 5}})), 0.0);
  EXPECT_EQ(cumulative_length(Points(0, 2)).size(), 0);
  EXPECT_EQ(cumulative_length(pts({{5, 5}})), Eigen::VectorXd::Zero(1));
}

TEST(Geometry, PointAtArclengthInterpolatesAndClamps) {
  // Legs of 4 and 6 with a repeated corner vertex.
  const Points l = pts({{0, 0}, {4, 0}, {4, 0}, {4, 6}});
  struct Case {
    const char* name;
    double s, x, y;
  };
  // Position 7 lies 7 - 4 = 3 along the second leg, giving (4, 3). Position 4 falls on the
  // repeated corner, where a zero-length segment must not lead to a division by its length.
  // Positions below 0 or beyond the total of 10 are clamped to the nearer end.
  const Case cases[] = {
      {"start", 0.0, 0, 0},        {"first_leg", 1.5, 1.5, 0},  {"corner", 4.0, 4, 0},
      {"second_leg", 7.0, 4, 3},   {"end", 10.0, 4, 6},         {"past_end", 12.0, 4, 6},
      {"before_start", -1.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector2d p = point_at_arclength(l, c.s);
    EXPECT_NEAR(p.x(), c.x, 1e-12);
    EXPECT_NEAR(p.y(), c.y, 1e-12);
  }
  EXPECT_EQ(point_at_arclength(l, 10.0), Eigen::Vector2d(4, 6));  // the end vertex exactly
  // With a single vertex the total length is 0, so a position of 5 is clamped to that vertex.
  EXPECT_EQ(point_at_arclength(pts({{2, 3}}), 5.0), Eigen::Vector2d(2, 3));
  // A NaN position yields NaN in both coordinates; clamping it to one of the ends would hide the
  // bad value.
  EXPECT_TRUE(point_at_arclength(l, kNaN).array().isNaN().all());
  // An empty line has no end to clamp to, so this is an error and not a NaN point.
  expect_error<core::ValueError>([] { point_at_arclength(Points(0, 2), 0.0); },
                                 "point_at_arclength: the polyline has no vertices");
}

TEST(Geometry, ResampleDenseSpacesEvenlyWithExactEnds) {
  // Zero-length segments and uneven vertex density must not bend the spacing.
  const Points l = pts({{0.1, 0.2}, {0.1, 0.2}, {3.7, 0.2}, {3.7, 0.2}, {3.7, 9.9}, {1.0, 9.9}});
  // The legs are 3.6, 9.7 and 2.7, in total 16. With n = 3 the middle sample sits at 8, which is
  // 4.4 up the vertical leg, near (3.7, 4.6).
  const double L = arc_length(l);
  for (int n : {2, 3, 7, 100}) {
    SCOPED_TRACE(n);
    const Points r = resample_dense(l, n);
    ASSERT_EQ(r.rows(), n);
    // Both ends are compared exactly, as interpolating them could leave them a rounding error away
    // from the input vertices.
    EXPECT_EQ(r.row(0), l.row(0));
    EXPECT_EQ(r.row(n - 1), l.row(5));
    // Sample k belongs at L * k / (n - 1), so the last index reaches the full length. The
    // reference walks the original line for each sample.
    for (int k = 0; k < n; ++k) {
      const Eigen::Vector2d want = point_at_arclength(l, L * k / (n - 1));
      EXPECT_NEAR(r(k, 0), want.x(), 1e-12) << "k=" << k;
      EXPECT_NEAR(r(k, 1), want.y(), 1e-12) << "k=" << k;
    }
  }
  // Equal legs: the middle sample is the corner.
  expect_points_near(resample_by_arclength(pts({{0, 0}, {5, 0}, {5, 5}}), 3),
                     pts({{0, 0}, {5, 0}, {5, 5}}), 1e-12);
}

TEST(Geometry, ResampleDenseDegenerateInputs) {
  struct Case {
    const char* name;
    Points in;
    int n;
    Points want;
  };
  // A line without length repeats its point n times. For n = 1 the spacing L / (n - 1) has no
  // meaning, so the first vertex is returned.
  const Case cases[] = {
      {"one_vertex_repeats", pts({{2, 3}}), 3, pts({{2, 3}, {2, 3}, {2, 3}})},
      {"zero_length_repeats", pts({{1, 1}, {1, 1}}), 3, pts({{1, 1}, {1, 1}, {1, 1}})},
      {"n1_first_vertex", pts({{0, 0}, {4, 4}}), 1, pts({{0, 0}})},
      {"n0_no_rows", pts({{0, 0}, {4, 4}}), 0, Points(0, 2)},
      {"n0_empty_line", Points(0, 2), 0, Points(0, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison, because these results are copies of input vertices.
    expect_points_near(resample_dense(c.in, c.n), c.want, 0.0);
  }
  // The same empty line is fine with n = 0, as the table shows, so a request for zero rows has to
  // be settled before the missing vertices count as an error.
  expect_error<core::ValueError>([] { resample_dense(Points(0, 2), 5); },
                                 "resample_dense: the polyline has no vertices");
  // A negative count is refused with its value in the message instead of being treated as zero.
  expect_error<core::ValueError>([] { resample_dense(pts({{0, 0}, {1, 1}}), -1); },
                                 "n must be non-negative, got -1");
}

TEST(Geometry, CanonicalizeOrdersBySmallerXThenY) {
  struct Case {
    const char* name;
    Points in;
    bool reverse;
  };
  // Only the two end vertices decide. In tie_x_smaller_y_first both ends have x = 2, and the last
  // has y = 0 against 1, so the line is reversed. When both coordinates tie, or when an end is NaN
  // and its comparisons are false, the input order stays.
  const Case cases[] = {
      {"already", pts({{0, 5}, {9, 9}, {3, 0}}), false},
      {"reversed", pts({{3, 0}, {9, 9}, {0, 5}}), true},
      {"tie_x_smaller_y_first", pts({{2, 1}, {7, 7}, {2, 0}}), true},
      {"tie_both_kept", pts({{2, 1}, {7, 7}, {2, 1}}), false},
      {"one_vertex", pts({{2, 1}}), false},
      {"nan_end_kept", pts({{kNaN, 0}, {1, 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_reversal(c.in), c.reverse);
    // The reversed view is turned into a Points value so that both branches of the conditional
    // yield the same matrix type.
    const Points want = c.reverse ? Points(c.in.colwise().reverse()) : c.in;
    const Points got = canonicalize(c.in);
    ASSERT_EQ(got.rows(), want.rows());
    // The NaN case would fail a plain equality test, so two NaNs in the same place count as a
    // match.
    EXPECT_TRUE((got.array() == want.array() || (got.array().isNaN() && want.array().isNaN())).all());
  }
  EXPECT_EQ(canonicalize(Points(0, 2)).rows(), 0);
}

TEST(Geometry, StraightenGivesExtremeProjectionsInInputOrder) {
  // Vertices scattered symmetrically about y = 2x + 1, far from the origin.
  const double ox = 1e5, oy = 2e5 + 1;
  // The base points lie on y = 2x + 1, since oy = 2 * ox + 1 and y grows by 2 per unit of x.
  Points noisy(5, 2);
  const double ts[5] = {0, 1, 2, 3, 4};
  // The offsets add up to 0, and so do their products with the steps: -0.1 - 0.3 + 0.4 = 0. The
  // scatter therefore does not tilt the best-fitting line, and its slope stays 2.
  const double off[5] = {0.1, -0.1, 0.0, -0.1, 0.1};  // no correlation with the step
  for (int i = 0; i < 5; ++i) {
    // step along (1, 2)/sqrt5, offset along the normal (-2, 1)/sqrt5
    noisy(i, 0) = ox + ts[i] - 2 * off[i];
    noisy(i, 1) = oy + 2 * ts[i] + off[i];
  }
  const Points s = straighten(noisy);
  ASSERT_EQ(s.rows(), 2);
  // The ends lie on the fitted line and span the projections of the first and last vertex.
  const double dir = (s(1, 1) - s(0, 1)) / (s(1, 0) - s(0, 0));
  // The tolerance tells a perpendicular fit from a regression of y on x. For these vertices the
  // latter would give (20 - 0.08) / (10 + 0.16), about 1.96, because the offsets also move x.
  EXPECT_NEAR(dir, 2.0, 1e-6);
  // An end vertex lies 0.1 * sqrt(5), about 0.224, off the line, so its projection stays inside
  // the bound of 0.3.
  EXPECT_LT((s.row(0) - noisy.row(0)).norm(), 0.3);
  EXPECT_LT((s.row(1) - noisy.row(4)).norm(), 0.3);
  // The direction of the result follows the input: the reversed list must give the same segment
  // with its ends swapped.
  const Points back = straighten(Points(noisy.colwise().reverse()));
  expect_points_near(back, Points(s.colwise().reverse()), 1e-6);

  // Collinear vertices: the ends are the outermost vertices, wherever they sit in the list.
  expect_points_near(straighten(pts({{1, 1}, {3, 3}, {0, 0}, {2, 2}, {4, 4}})),
                     pts({{0, 0}, {4, 4}}), 1e-12);
  // Two vertices already form a straight line and have to come back bit for bit, without passing
  // through the fit.
  const Points two = pts({{0.3, 7.1}, {-2.9, 1.7}});
  EXPECT_EQ(straighten(two), two);
  // Coinciding vertices define no direction, yet the result still has two rows, both at that
  // point.
  expect_points_near(straighten(pts({{5, 5}, {5, 5}, {5, 5}})), pts({{5, 5}, {5, 5}}), 1e-12);
  // One vertex or none is returned with its row count unchanged and is not padded to a pair.
  EXPECT_EQ(straighten(pts({{5, 5}})).rows(), 1);
  EXPECT_EQ(straighten(Points(0, 2)).rows(), 0);
}

TEST(Geometry, SimplifyKeepsEndsAndDropsNearChordVertices) {
  struct Case {
    const char* name;
    Points in;
    double tol;
    Points want;
  };
  // In spike_kept the vertex (2, 5) is 5 from the chord between the ends and stays. (1, 0) is then
  // measured against the chord from (0, 0) to (2, 5): 5 / sqrt(29), about 0.93, is below 1, so it
  // goes. In loop, (4, 4) is farthest from the start point and stays, after which (4, 0) is 2.83
  // from the new chord and is dropped at tolerance 3. A zero or NaN tolerance leaves the line
  // alone, even its collinear vertices.
  const Case cases[] = {
      {"collinear", pts({{0, 0}, {1, 0}, {2, 0}, {3, 0}}), 0.1, pts({{0, 0}, {3, 0}})},
      {"spike_kept", pts({{0, 0}, {1, 0}, {2, 5}, {3, 0}, {4, 0}}), 1.0,
       pts({{0, 0}, {2, 5}, {4, 0}})},
      {"small_wiggle_dropped", pts({{0, 0}, {1, 0.4}, {2, -0.4}, {3, 0}}), 0.5,
       pts({{0, 0}, {3, 0}})},
      // A closed loop: the chord is a point, so distances are measured to it.
      {"loop", pts({{0, 0}, {4, 0}, {4, 4}, {0, 0}}), 3.0, pts({{0, 0}, {4, 4}, {0, 0}})},
      {"zero_tol_unchanged", pts({{0, 0}, {1, 0}, {2, 0}}), 0.0, pts({{0, 0}, {1, 0}, {2, 0}})},
      {"nan_tol_unchanged", pts({{0, 0}, {1, 0}, {2, 0}}), kNaN, pts({{0, 0}, {1, 0}, {2, 0}})},
      {"two_vertices", pts({{0, 0}, {1, 1}}), 5.0, pts({{0, 0}, {1, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Simplification selects vertices and never moves them, so no tolerance is allowed.
    expect_points_near(simplify(c.in, c.tol), c.want, 0.0);
  }
  // The scene generator raises tol until few enough vertices remain.
  const Points w = wave(40);
  Eigen::Index last = w.rows();
  // The tolerance grows from 0.5 by half each round, up to about 64.9. A larger tolerance must not
  // bring vertices back, or a caller that raises it until few enough remain might not finish.
  for (double tol = 0.5; tol < 65.0; tol *= 1.5) {
    const Points s = simplify(w, tol);
    EXPECT_LE(s.rows(), last) << "tol=" << tol;
    EXPECT_EQ(s.row(0), w.row(0));
    EXPECT_EQ(s.row(s.rows() - 1), w.row(39));
    last = s.rows();
  }
  // At the largest tolerance no vertex of a curve that stays within 20 of the axis lies far enough
  // from the chord, so just the two ends are left.
  EXPECT_EQ(last, 2);
}

TEST(Geometry, ChamferDistanceMatchesHandValues) {
  const Points a = pts({{0, 0}, {4, 0}, {10, 0}});
  struct Case {
    const char* name;
    Points b;
    double want;
  };
  // The distance averages two directed means. In point_at_start the samples of a lie at 0 to 10
  // with mean 5, the other direction gives 0, and half of 5 is 2.5. The reversed case also lacks
  // the vertex (4, 0) and still gives 0: samples are spaced by length, so neither direction nor
  // vertex placement matters.
  const Case cases[] = {
      {"itself", a, 0.0},
      {"reversed", pts({{10, 0}, {0, 0}}), 0.0},
      {"parallel_one_apart", pts({{0, 1}, {10, 1}}), 1.0},
      // Every sample of b is (0, 0): a->b is the mean of 10k/99, b->a is 0.
      {"point_at_start", pts({{0, 0}}), 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both argument orders are checked, as the distance has to be symmetric even for lines with
    // different vertex counts.
    EXPECT_NEAR(chamfer_distance(a, c.b, 100), c.want, 1e-12);
    EXPECT_NEAR(chamfer_distance(c.b, a, 100), c.want, 1e-12);
  }
  // One NaN vertex makes the whole distance NaN; skipping the bad samples would return a number
  // that looks valid.
  EXPECT_TRUE(std::isnan(chamfer_distance(a, pts({{0, 0}, {kNaN, 1}}))));
  expect_error<core::ValueError>([&] { chamfer_distance(a, a, 0); },
                                 "n_samples must be at least 1, got 0");
  // The message names resample_dense because both lines are resampled through it, and the empty
  // line is noticed there.
  expect_error<core::ValueError>([&] { chamfer_distance(a, Points(0, 2)); },
                                 "resample_dense: the polyline has no vertices");
}

TEST(Geometry, ChamferDistanceEqualsDefinitionOnCurves) {
  // The two curves differ in vertex count and are shifted against each other, so nearest samples
  // seldom share an index.
  const Points a = wave(30);
  const Points b = transform_points(wave(17), affine_translate(3.0, -2.0));
  const int n = 25;
  const Points sa = resample_dense(a, n), sb = resample_dense(b, n);
  double fa = 0, fb = 0;
  for (int i = 0; i < n; ++i) {
    // For sample i of each line, the distance to the nearest sample of the other one, found by
    // trying them all. Starting at infinity lets the first candidate win.
    double ma = INFINITY, mb = INFINITY;
    for (int j = 0; j < n; ++j) {
      ma = std::min(ma, (sa.row(i) - sb.row(j)).norm());
      mb = std::min(mb, (sb.row(i) - sa.row(j)).norm());
    }
    // Dividing while adding gives each directed mean directly, and the expected distance is half
    // the sum of the two.
    fa += ma / n;
    fb += mb / n;
  }
  EXPECT_NEAR(chamfer_distance(a, b, n), 0.5 * (fa + fb), 1e-9);
}

TEST(Geometry, FrechetIgnoresDirectionAndBoundsTheWorstGap) {
  const Points a = pts({{0, 0}, {10, 0}});
  struct Case {
    const char* name;
    Points b;
    double want;
  };
  // For point_at_start the far end of a has to be paired with the single point, which costs 10. In
  // bump both legs are equally long, so with 101 samples the middle one falls exactly on the peak,
  // opposite (5, 0), and the gap is exactly 3. An even sample count would step over the peak.
  const Case cases[] = {
      {"itself", a, 0.0},
      {"reversed", pts({{10, 0}, {0, 0}}), 0.0},
      {"parallel_one_apart", pts({{10, 1}, {0, 1}}), 1.0},
      {"point_at_start", pts({{0, 0}}), 10.0},
      // A detour of height 3 in the middle: the worst coupling gap is the peak.
      {"bump", pts({{0, 0}, {5, 3}, {10, 0}}), 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(frechet_dir_invariant(a, c.b, 101), c.want, 1e-9);
    EXPECT_NEAR(frechet_dir_invariant(c.b, a, 101), c.want, 1e-9);
  }
  // Unlike Chamfer, order along the line matters: a back-and-forth path is far in Frechet.
  const Points zig = pts({{0, 0}, {10, 0}, {0, 0}, {10, 0}});
  // Each sample of the zigzag lies on the segment that a covers, so only the sample spacing
  // contributes to this distance.
  EXPECT_LT(chamfer_distance(a, zig), 0.2);
  // To follow the zigzag, a would have to be near 10 and later near 0 without ever turning back.
  // Waiting at the middle costs 5, and no pairing does better, so the result is well above 3.
  EXPECT_GT(frechet_dir_invariant(a, zig), 3.0);
  EXPECT_TRUE(std::isnan(frechet_dir_invariant(a, pts({{kNaN, 0}, {1, 1}}))));
}

TEST(Geometry, FrechetEqualsFullCouplingTableOnCurves) {
  const Points a = wave(23);
  const Points b = transform_points(wave(11), affine_translate(1.5, 4.0));
  const int n = 15;
  const Points sa = resample_dense(a, n), sb = resample_dense(b, n);
  // Builds the coupling table, in which c[i][j] is the smallest worst gap over all ways to walk
  // both lines from their starts to samples i and j without stepping back.
  auto table = [&](bool rev) {
    std::vector<std::vector<double>> c(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // The reversed run reads the same samples of b from the end, which is enough because
        // evenly spaced samples are the same set in either direction.
        const double d = (sa.row(i) - sb.row(rev ? n - 1 - j : j)).norm();
        if (i == 0 && j == 0) {
          c[i][j] = d;
        } else if (i == 0) {
          // On the first row and the first column there is a single way to arrive, so the worst
          // gap so far is carried along.
          c[i][j] = std::max(c[i][j - 1], d);
        } else if (j == 0) {
          c[i][j] = std::max(c[i - 1][j], d);
        } else {
          // Takes the best of the three possible previous steps (a moved, b moved, or both) and
          // then raises it to the current gap if that is larger.
          c[i][j] = std::max(std::min({c[i - 1][j], c[i][j - 1], c[i - 1][j - 1]}), d);
        }
      }
    }
    return c[n - 1][n - 1];
  };
  // The direction-free distance is the better of the two tables.
  EXPECT_NEAR(frechet_dir_invariant(a, b, n), std::min(table(false), table(true)), 1e-9);
}

TEST(Geometry, EndpointErrorPairsEndsEitherWay) {
  const Points a = pts({{0, 0}, {5, 5}, {10, 0}});
  struct Case {
    const char* name;
    Points b;
    double want;
  };
  // The error is the mean of the two end gaps under the better of both pairings; inner vertices do
  // not count. In reversed_shifted the swapped pairing gives gaps 0 and 5, hence 2.5, while the
  // straight one would cost far more. A single vertex serves as both ends: gaps of 0 and 10
  // average to 5.
  const Case cases[] = {
      {"same", pts({{0, 0}, {10, 0}}), 0.0},
      {"reversed", pts({{10, 0}, {3, 3}, {0, 0}}), 0.0},
      {"one_end_off", pts({{0, 4}, {10, 0}}), 2.0},
      {"reversed_shifted", pts({{13, 4}, {0, 0}}), 2.5},
      {"one_vertex", pts({{0, 0}}), 5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(endpoint_error(a, c.b), c.want, 1e-12);
    EXPECT_NEAR(endpoint_error(c.b, a), c.want, 1e-12);
  }
  // The NaN has to reach the result under both pairings; picking the smaller one must not drop it.
  EXPECT_TRUE(std::isnan(endpoint_error(a, pts({{kNaN, 0}, {10, 0}}))));
  expect_error<core::ValueError>([&] { endpoint_error(Points(0, 2), a); },
                                 "endpoint_error: the polyline has no vertices");
}

TEST(Geometry, TransformPointsAppliesAffines) {
  const Points p = pts({{1, 2}, {-3, 0.5}});
  Affine M;
  // The point (1, 2) maps to x = -2 + 10 = 8 and y = 1 + 20 = 21. The last row is filled with
  // sevens, so a version that divided by a homogeneous coordinate would give other numbers.
  M << 0, -1, 10, 1, 0, 20, 7, 7, 7;  // rotate by 90 degrees, then shift; last row ignored
  expect_points_near(transform_points(p, M), pts({{8, 21}, {9.5, 17}}), 0.0);
  // The two-row form is accepted as well: (1, 2) becomes (2 + 1, 6 - 1) = (3, 5).
  Eigen::Matrix<double, 2, 3> M23;
  M23 << 2, 0, 1, 0, 3, -1;
  expect_points_near(transform_points(p, M23), pts({{3, 5}, {-5, 0.5}}), 0.0);
  // Shifting chip pixels into the parent frame is exact.
  const Points q = pts({{0.1, 0.7}, {511.9, 3.3}});
  const Points moved = transform_points(q, affine_translate(1536.0, 1024.0));
  // Compared with the plain sum as identical doubles: the zero and one factors of the matrix must
  // not add a rounding step.
  EXPECT_EQ(moved(0, 0), 0.1 + 1536.0);
  EXPECT_EQ(moved(1, 1), 3.3 + 1024.0);
  EXPECT_EQ(transform_points(Points(0, 2), M).rows(), 0);
}

// ---------------------------------------------------------------------------

TEST(Geometry, ClipToBoxCutsAtTheBorderAndKeepsUncutEnds) {
  // Box [0, 10] x [0, 10].
  struct Case {
    const char* name;
    Points in;
    std::vector<Points> want;
  };
  // Each stretch inside the box becomes its own piece, in order along the line. In out_to_in the
  // segment from (-4, 2) climbs 0.5 per unit of x and meets x = 0 at y = 4. Running along the
  // border counts as inside, but touching a corner in one point leaves no length and gives no
  // piece, as does a single vertex. A NaN vertex ends the current piece and a new one starts after
  // it.
  const Case cases[] = {
      {"inside_whole", pts({{1, 1}, {5, 2}, {9, 9}}), {pts({{1, 1}, {5, 2}, {9, 9}})}},
      {"on_border_whole", pts({{0, 0}, {10, 0}, {10, 10}}), {pts({{0, 0}, {10, 0}, {10, 10}})}},
      {"outside", pts({{-5, -5}, {-1, 20}, {20, 20}}), {}},
      {"in_to_out", pts({{2, 5}, {15, 5}}), {pts({{2, 5}, {10, 5}})}},
      {"out_to_in", pts({{-4, 2}, {4, 6}}), {pts({{0, 4}, {4, 6}})}},
      {"out_in_out", pts({{-5, 5}, {15, 5}}), {pts({{0, 5}, {10, 5}})}},
      {"in_out_in", pts({{2, 2}, {2, 15}, {8, 15}, {8, 2}}),
       {pts({{2, 2}, {2, 10}}), pts({{8, 10}, {8, 2}})}},
      {"enters_at_corner", pts({{-2, 12}, {2, 8}}), {pts({{0, 10}, {2, 8}})}},
      {"touch_corner_only", pts({{-1, 11}, {0, 10}, {-1, 9}}), {}},
      {"through_corner", pts({{-1, -1}, {11, 11}}), {pts({{0, 0}, {10, 10}})}},
      {"repeats_removed", pts({{1, 1}, {1, 1}, {3, 1}, {20, 1}}), {pts({{1, 1}, {3, 1}, {10, 1}})}},
      {"one_vertex", pts({{5, 5}}), {}},
      {"empty", Points(0, 2), {}},
      {"infinite_vertices_dropped", pts({{-INFINITY, 5}, {2, 5}, {5, 5}, {5, INFINITY}}),
       {pts({{2, 5}, {5, 5}})}},
      {"nan_vertex_splits", pts({{1, 1}, {2, 2}, {kNaN, 3}, {4, 4}, {5, 5}}),
       {pts({{1, 1}, {2, 2}}), pts({{4, 4}, {5, 5}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = clip_to_box(c.in, 0.0, 0.0, 10.0, 10.0);
    // ASSERT, because the loop below indexes the expected pieces by the position of the actual
    // ones.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expect_points_near(got[i], c.want[i], 1e-12);
  }
}

TEST(Geometry, ClipToBoxPutsCutEndsExactlyOnTheFrame) {
  // Slanted segments whose border points are not representable: the cut
  // coordinate must still equal the frame value, inside the box.
  const double W = 640.0, H = 480.0;
  for (int k = 1; k < 40; ++k) {
    SCOPED_TRACE(k);
    // Starts left of the box, passes one inner vertex and ends right of it. For k = 10 it runs
    // from (-3.7, 113.1) to (659, 472.3); y stays between 0 and 480 for these k, so the cuts fall
    // on the left and right edges.
    const Points line = pts({{-0.37 * k, 0.1 + 11.3 * k}, {W / 3, H / 7}, {W + 1.9 * k, H - 0.77 * k}});
    const auto pieces = clip_to_box(line, 0.0, 0.0, W, H);
    ASSERT_EQ(pieces.size(), 1u);
    const Points& p = pieces[0];
    // Exact equality: the cut coordinate has to be set to the frame value, since interpolating it
    // could land a rounding error beside the border.
    EXPECT_EQ(p(0, 0), 0.0);
    EXPECT_EQ(p(p.rows() - 1, 0), W);
    // The other coordinate of the cut is interpolated, so it only has to stay within the box.
    EXPECT_GE(p(p.rows() - 1, 1), 0.0);
    EXPECT_LE(p(p.rows() - 1, 1), H);
    // Row 0 is the entry cut, so the untouched inner vertex of the line moves to row 1 of the
    // piece.
    EXPECT_EQ(p.row(1), line.row(1));
    // Ends made by clipping must be recognised as border ends by touches_border.
    const auto on = touches_border(p, 0.0, 0.0, W, H, 1e-5);
    EXPECT_TRUE(on[0] && on[1]);
  }
  // The left edge at 5 lies beyond the right edge at 1, so the box holds nothing.
  expect_error<core::ValueError>([] { clip_to_box(pts({{0, 0}, {1, 1}}), 5, 0, 1, 1); },
                                 "clip_to_box: the box is empty or not a number");
}

TEST(Geometry, TouchesBorderMeasuresDistanceToTheBoxOutline) {
  struct Case {
    const char* name;
    Points in;
    bool first, last;
  };
  // The distance is taken to the outline from either side: y = 9.999995 is 5e-6 inside the edge at
  // 10, and x = 10.000004 is 4e-6 outside, both within 1e-5. The centre is inside the box but 5
  // from the outline, so it does not touch. A NaN end reads false without affecting the other end.
  const Case cases[] = {
      {"both_on", pts({{0, 5}, {10, 3}}), true, true},
      {"inside_within_eps", pts({{5, 9.999995}, {5, 5}}), true, false},
      {"outside_within_eps", pts({{5, 5}, {10.000004, 5}}), false, true},
      {"outside_far", pts({{-1, 5}, {5, 11}}), false, false},
      {"outside_corner", pts({{-0.000003, -0.000003}, {5, 5}}), true, false},
      {"centre", pts({{5, 5}}), false, false},
      {"nan", pts({{kNaN, 0}, {0, 0}}), false, true},
      {"empty", Points(0, 2), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entry 0 answers for the first vertex and entry 1 for the last; a line with one vertex gets
    // both answers from it.
    const auto on = touches_border(c.in, 0.0, 0.0, 10.0, 10.0, 1e-5);
    EXPECT_EQ(on[0], c.first);
    EXPECT_EQ(on[1], c.last);
  }
}

TEST(Geometry, BboxOfVertices) {
  // The order is smallest x, smallest y, largest x, largest y.
  EXPECT_EQ(bbox(pts({{3, -1}, {-2, 4}, {0, 7}})), (std::array<double, 4>{-2, -1, 3, 7}));
  // An empty line has no extent, and NaN keeps it from passing for a box at the origin.
  for (double v : bbox(Points(0, 2))) EXPECT_TRUE(std::isnan(v));
  // A NaN spoils just the bounds of its own coordinate: both x bounds become NaN, while y still
  // spans 1 to 3.
  const auto b = bbox(pts({{kNaN, 1}, {2, 3}}));
  EXPECT_TRUE(std::isnan(b[0]) && std::isnan(b[2]));
  EXPECT_EQ(b[1], 1.0);
  EXPECT_EQ(b[3], 3.0);
}

TEST(Geometry, CoverageMeasuresShareOfLengthNearTheOtherLine) {
  const Points a = pts({{0, 0}, {10, 0}});
  struct Case {
    const char* name;
    Points a, b;
    double tol, want;
  };
  // The result is the share of a's length that lies within tol of b. In crossing, 2 of the 20
  // units of a lie within 1 of b, giving 0.1. In overlapping_b_parts b runs back over itself up to
  // x = 8, so a is covered to 8.25 and the share is 0.825. If a has no length the answer is 1 or
  // 0, depending on whether its point is near b. Non-finite vertices in a and a negative tolerance
  // give 0.
  const Case cases[] = {
      {"identical", a, a, 0.5, 1.0},
      {"reversed_offset_within", a, pts({{10, 0.4}, {0, 0.4}}), 0.5, 1.0},
      {"offset_beyond", a, pts({{0, 2}, {10, 2}}), 0.5, 0.0},
      {"half_overlap", a, pts({{5, 0}, {20, 0}}), 0.5, 0.55},  // [4.5, 10] lies within 0.5
      {"crossing", pts({{0, -10}, {0, 10}}), pts({{-50, 0}, {50, 0}}), 1.0, 0.1},
      {"longer_b_covers_a", a, pts({{-5, 0.1}, {3, 0.1}, {8, -0.1}, {30, 0}}), 0.5, 1.0},
      // Pieces of b overlap along a: the union is counted once.
      {"overlapping_b_parts", a, pts({{0, 0}, {6, 0}, {2, 0}, {8, 0}}), 0.25, 0.825},
      {"point_b", a, pts({{5, 0}}), 1.0, 0.2},
      {"zero_length_a_in", pts({{5, 0.3}, {5, 0.3}}), a, 0.5, 1.0},
      {"zero_length_a_out", pts({{5, 3}}), a, 0.5, 0.0},
      {"empty_a", Points(0, 2), a, 1.0, 0.0},
      {"empty_b", a, Points(0, 2), 1.0, 0.0},
      {"negative_tol", a, a, -1.0, 0.0},
      {"nan_a", pts({{0, 0}, {kNaN, 0}}), a, 1.0, 0.0},
      {"infinite_a", pts({{0, 0}, {INFINITY, 0}}), a, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(coverage(c.a, c.b, c.tol), c.want, 1e-12);
  }
  // Covering is one-sided: a short piece lies on a long line, not the reverse.
  const Points shortp = pts({{4, 0.3}, {6, 0.3}});
  EXPECT_NEAR(coverage(shortp, a, 0.5), 1.0, 1e-12);
  // At height 0.3 a radius of 0.5 reaches sqrt(0.25 - 0.09) = 0.4 past each end of the short
  // piece, so 2.8 of the 10 units are covered.
  EXPECT_NEAR(coverage(a, shortp, 0.5), 0.28, 1e-12);  // x in [3.6, 6.4]
}

TEST(Geometry, CoverageOfSeveralLinesCountsTheirUnionOnce) {
  const Points a = pts({{0, 0}, {10, 0}});
  const Points left = pts({{0, 0}, {4, 0}});    // covers x in [0, 4.5]
  const Points right = pts({{6, 0}, {12, 0}});  // covers x in [5.5, 10]
  const Points wide_left = pts({{0, 0}, {6, 0}});
  const Points wide_right = pts({{4, 0}, {10, 0}});
  const Points empty(0, 2);
  struct Case {
    const char* name;
    Points a;
    // The cases hold pointers to the lines declared above, which have to stay alive until the loop
    // is done.
    std::vector<const Points*> bs;
    double want;
  };
  // The covered intervals are merged before they are measured. In overlapping, [0, 6.5] and [3.5,
  // 10] together cover the 10 units once, where adding them would give 1.3. In
  // zero_length_a_between the point (5, 0) is 1 away from both lines, too far for a tolerance of
  // 0.5.
  const Case cases[] = {
      {"apart", a, {&left, &right}, 0.9},
      {"overlapping", a, {&wide_left, &wide_right}, 1.0},
      {"one_empty", a, {&empty, &right}, 0.45},
      {"all_empty", a, {&empty, &empty}, 0.0},
      {"none", a, {}, 0.0},
      // A line without length is judged against every line of the list.
      {"zero_length_a_on_second", pts({{8, 0.3}}), {&left, &right}, 1.0},
      {"zero_length_a_between", pts({{5, 0}}), {&left, &right}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(coverage(c.a, c.bs, 0.5), c.want, 1e-12);
  }
}

// ---------------------------------------------------------------------------

struct GeosContext {
  // Declared first in the tests that use it, so it is destroyed last, after the geometries that
  // need the handle for their own release.
  GEOSContextHandle_t h = GEOS_init_r();
  ~GeosContext() { GEOS_finish_r(h); }
};

// Carries the handle along, because the reentrant GEOS calls need the context to free a geometry.
// unique_ptr does not call it for a null pointer.
struct GeomDeleter {
  GEOSContextHandle_t h;
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(h, g); }
};

// Parses the text and hands ownership of the geometry to the returned pointer. The reader is
// needed for the parse alone and is released before returning.
std::unique_ptr<GEOSGeometry, GeomDeleter> read_wkt(GEOSContextHandle_t h, const char* wkt) {
  GEOSWKTReader* reader = GEOSWKTReader_create_r(h);
  GEOSGeometry* g = GEOSWKTReader_read_r(h, reader, wkt);
  GEOSWKTReader_destroy_r(h, reader);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed parse is
  // recorded here and the callers stop on null themselves.
  EXPECT_NE(g, nullptr) << wkt;
  return {g, GeomDeleter{h}};
}

TEST(Geometry, ExplodeLinesGivesOnePointArrayPerPart) {
  GeosContext ctx;
  struct Case {
    const char* name;
    const char* wkt;
    std::vector<Points> want;
  };
  // An empty part of a multi-line keeps its place as an array without rows, so result indices
  // match part indices. Hence an empty LINESTRING gives one empty array, while a MULTILINESTRING
  // without parts gives an empty list. A z coordinate is left out, and a ring keeps its repeated
  // closing vertex.
  const Case cases[] = {
      {"linestring", "LINESTRING (1 2, 3.5 4, 5 -6)", {pts({{1, 2}, {3.5, 4}, {5, -6}})}},
      {"linestring_z_dropped", "LINESTRING Z (1 2 9, 3 4 9)", {pts({{1, 2}, {3, 4}})}},
      {"ring_keeps_closing_vertex", "LINEARRING (0 0, 1 0, 1 1, 0 0)",
       {pts({{0, 0}, {1, 0}, {1, 1}, {0, 0}})}},
      {"multi", "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3, 4 4))",
       {pts({{0, 0}, {1, 1}}), pts({{2, 2}, {3, 3}, {4, 4}})}},
      {"multi_with_empty_part", "MULTILINESTRING ((0 0, 1 1), EMPTY)",
       {pts({{0, 0}, {1, 1}}), Points(0, 2)}},
      {"empty_linestring", "LINESTRING EMPTY", {Points(0, 2)}},
      {"empty_multi", "MULTILINESTRING EMPTY", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = read_wkt(ctx.h, c.wkt);
    // Stops here on a parse failure, so that explode_lines is not handed a null geometry.
    ASSERT_NE(g, nullptr);
    const auto got = explode_lines(ctx.h, g.get());
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expect_points_near(got[i], c.want[i], 0.0);
  }
}

TEST(Geometry, ExplodeLinesRejectsOtherTypesByName) {
  GeosContext ctx;
  struct Case {
    const char* wkt;
    const char* type;
  };
  // A collection is refused even when it holds nothing but a line; its members are not searched.
  const Case cases[] = {{"POLYGON ((0 0, 1 0, 1 1, 0 0))", "Polygon"},
                        {"POINT (1 2)", "Point"},
                        {"GEOMETRYCOLLECTION (LINESTRING (0 0, 1 1))", "GeometryCollection"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wkt);
    const auto g = read_wkt(ctx.h, c.wkt);
    ASSERT_NE(g, nullptr);
    expect_error<core::ValueError>(
        [&] { explode_lines(ctx.h, g.get()); },
        std::string("explode_lines: expected a LineString, LinearRing or MultiLineString, got ") +
            c.type);
  }
  // A null geometry gets an error of its own, as there is no type to name.
  expect_error<core::ValueError>([&] { explode_lines(ctx.h, nullptr); },
                                 "explode_lines: no geometry given");
}

}  // namespace
}  // namespace quoril_tavrin::geometry
