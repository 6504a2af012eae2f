/*
 * Tests a metric that compares predicted polylines with ground truth, from the bottom up:
 * conversion of input records, Chamfer distances between sampled lines, precision-recall
 * arithmetic, the evaluator, its summary, and the command-line program. The evaluator tests follow
 * one path: construct with thresholds, add images, then read the lists kept per class and
 * threshold, or the summary built from them. An evaluator accumulates over images until reset, so
 * the order of add_image calls shows in its lists. Many scenes use horizontal lines, whose
 * distance is just the difference in height, so expected values can be worked out by hand. The
 * program tests run a separate process and exchange files with it in a temporary directory.
 */
#include "quoril_tavrin/evaluation/linemetric.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "support/temp_dir.hpp"
#include "support/points.hpp"

namespace quoril_tavrin::evaluation {
namespace {

using testing::pts;

using core::Json;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A horizontal segment from x = 0 to x = 100 at height y: two of them at heights y1 and y2
// are exactly |y1 - y2| apart in Chamfer distance, since their samples share x positions.
Points hline(double y) { return pts({{0.0, y}, {100.0, y}}); }

// Flips the order of the vertices and keeps each x with its y, so the shape is the same and only
// the direction changes. Returning Points by value evaluates the Eigen expression into a new
// matrix, which is what makes p = reversed(p) correct.
Points reversed(const Points& p) { return p.colwise().reverse(); }

// Ids are positions counted from 1: in space({"road", "lane"}) road is 1 and lane is 2. Tests that
// need an unknown class use an id beyond the list.
LabelSpace space(std::vector<std::string> names) {
  std::vector<ClassSpec> classes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ClassSpec c;
    c.id = static_cast<std::int64_t>(i + 1);
    c.name = names[i];
    classes.push_back(c);
  }
  return LabelSpace(std::move(classes));
}

// Returns the message of the expected exception, so a test can compare it in full. If nothing is
// thrown the fixed text comes back, which equals no expected message; an exception of another type
// passes through and fails the test.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error of the expected kind>";
}

// Exact comparison that also accepts NaN on both sides, which == does not.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// ---------------------------------------------------------------------------
// Records and adapters

struct NoScore {
  // Has neither a score nor a crowd flag, so the adapters must fall back to 1.0 and false.
  Points points;
  std::int64_t category_id;
};
// Tells an empty score from a score of 0.0, which must not be confused.
struct OptionalScore {
  Points points;
  std::int64_t category_id;
  std::optional<double> score;
};
// Fields are JSON so that one record type can carry numbers, text or null and exercise the
// conversions.
struct JsonRecord {
  Json points;
  Json category_id;
  Json score;
  Json iscrowd;
};

TEST(LinemetricAdapters, RecordsOfTheirOwnKindPassThroughUnconverted) {
  const PredLine p(hline(0), 1, 0.5);
  const GTLine g(hline(0), 1);
  // Comparing addresses shows that no copy is made. The result therefore refers to the caller's
  // object and is valid only as long as that object lives.
  EXPECT_EQ(&as_pred(p), &p);
  EXPECT_EQ(&as_gt(g), &g);
  auto shared = std::make_shared<PredLine>(p);
  // A shared pointer is looked through to the record it holds, again without a copy.
  EXPECT_EQ(&as_pred(shared), shared.get());
  // A ground-truth line has no score, so as a prediction it scores 1.0.
  const PredLine from_gt = as_pred(g);
  EXPECT_EQ(from_gt.score, 1.0);
  EXPECT_EQ(from_gt.points, g.points);
}

TEST(LinemetricAdapters, ScoreOfNoneOrAbsentIsOneAndOtherScoresConvert) {
  EXPECT_EQ(as_pred(NoScore{hline(0), 1}).score, 1.0);
  EXPECT_EQ(as_pred(OptionalScore{hline(0), 1, std::nullopt}).score, 1.0);
  // A score of exactly zero is a real score. Treating it as absent would turn the least certain
  // prediction into the most certain one.
  EXPECT_EQ(as_pred(OptionalScore{hline(0), 1, 0.0}).score, 0.0);
  EXPECT_EQ(as_pred(JsonRecord{{{0, 0}, {1, 1}}, 1, Json(), 0}).score, 1.0);
  EXPECT_EQ(as_pred(JsonRecord{{{0, 0}, {1, 1}}, 1, 0, 0}).score, 0.0);
  EXPECT_EQ(as_pred(JsonRecord{{{0, 0}, {1, 1}}, 1, "0.25", 0}).score, 0.25);
}

TEST(LinemetricAdapters, CategoryIdAndCrowdFlagConvert) {
  // The fraction is cut off, not rounded: 2.9 becomes 2.
  EXPECT_EQ(as_pred(JsonRecord{{{0, 0}, {1, 1}}, 2.9, 0.5, 0}).category_id, 2);
  EXPECT_EQ(as_gt(JsonRecord{{{0, 0}, {1, 1}}, "7", 0.5, 0}).category_id, 7);
  EXPECT_FALSE(as_gt(NoScore{hline(0), 1}).iscrowd);
  EXPECT_FALSE(as_gt(JsonRecord{{0, 0}, 1, 0, 0}).iscrowd);
  EXPECT_TRUE(as_gt(JsonRecord{{0, 0}, 1, 0, 1}).iscrowd);
  EXPECT_FALSE(as_gt(JsonRecord{{0, 0}, 1, 0, Json()}).iscrowd);
  // A flat list is read as x, y pairs, so four numbers make two vertices.
  const GTLine flat(Json::array({1, 2, 3, 4}), 1);
  EXPECT_EQ(flat.points, pts({{1, 2}, {3, 4}}));
}

TEST(LinemetricAdapters, ConversionErrorsInFieldOrder) {
  EXPECT_NO_THROW(PredLine(hline(0), 1, 0.5));
  // Null is a wrong type and raises TypeError, while text that is not a number is a bad value and
  // raises ValueError.
  EXPECT_THROW(PredLine(hline(0), Json(), 0.5), core::TypeError);
  EXPECT_THROW(PredLine(hline(0), 1, Json()), core::TypeError);
  EXPECT_THROW(PredLine(hline(0), "x", 0.5), core::ValueError);
  EXPECT_THROW(PredLine(hline(0), 1, "high"), core::ValueError);
  EXPECT_THROW(GTLine(hline(0), Json()), core::TypeError);
  // Points are converted first: an odd coordinate count is reported before the bad id.
  EXPECT_THROW(PredLine(Json::array({1, 2, 3}), "x", 0.5), core::ValueError);
  // This case settles the order: a null id alone raises TypeError, so the ValueError can only come
  // from the odd list of coordinates.
  EXPECT_THROW(PredLine(Json::array({1, 2, 3}), Json(), 0.5), core::ValueError);
  // An empty pointer is reported as an error and is not dereferenced.
  EXPECT_THROW(as_pred(std::shared_ptr<PredLine>()), core::TypeError);
}

TEST(LinemetricAdapters, AnnotationListsKeepOrderAndReadScoreAndCrowd) {
  std::vector<data::AnnotationPtr> anns;
  for (int i = 0; i < 3; ++i) {
    auto a = std::make_shared<data::TavrinAnnotation>();
    a->id = i;
    a->category_id = i + 1;
    a->points = hline(i);
    anns.push_back(a);
  }
  // The first annotation keeps no score, the second gets an explicit zero and the third an
  // ordinary one, so the three ways of reading a score are told apart.
  anns[1]->score = 0.0;
  anns[2]->score = 0.7;
  anns[2]->iscrowd = 1;
  const auto preds = preds_from_annotations(anns);
  ASSERT_EQ(preds.size(), 3u);
  EXPECT_EQ(preds[0].score, 1.0);
  EXPECT_EQ(preds[1].score, 0.0);
  EXPECT_EQ(preds[2].score, 0.7);
  EXPECT_EQ(preds[2].category_id, 3);
  EXPECT_EQ(preds[1].points, hline(1));
  // The same annotations serve as ground truth here: the score plays no part, and the integer
  // crowd flag becomes a boolean.
  const auto gts = gts_from_annotations(anns);
  ASSERT_EQ(gts.size(), 3u);
  EXPECT_FALSE(gts[0].iscrowd);
  EXPECT_TRUE(gts[2].iscrowd);
  EXPECT_TRUE(preds_from_annotations(std::vector<data::AnnotationPtr>{}).empty());
  EXPECT_TRUE(gts_from_annotations(std::vector<data::AnnotationPtr>{}).empty());
}

TEST(LinemetricAdapters, FormatThreshold) {
  struct Case {
    const char* name;
    Json t;
    const char* want;
  };
  // The expected texts follow the %g style of printf: six significant digits, no trailing zeros,
  // and an exponent below 1e-4 or from 1e6 on. Thus 0.0001 stays as it is, 1e-5 becomes 1e-05, and
  // 1234567 is shortened to 1.23457e+06. Metric keys such as mAP@5 end in a threshold written this
  // way.
  const Case cases[] = {{"int", 5, "5"},
                        {"float_whole", 20.0, "20"},
                        {"quarter", 0.25, "0.25"},
                        {"half", 0.5, "0.5"},
                        {"twelve_half", 12.5, "12.5"},
                        {"tiny", 2.5e-7, "2.5e-07"},
                        {"ten_thousandth", 0.0001, "0.0001"},
                        {"e_minus_5", 1e-5, "1e-05"},
                        {"million", 1e6, "1e+06"},
                        {"text", "10", "10"},
                        {"seven_digits", 1234567.0, "1.23457e+06"},
                        {"inf", INF, "inf"},
                        {"minus_inf", -INF, "-inf"},
                        {"nan", NaN, "nan"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_threshold(c.t), c.want);
  }
  EXPECT_EQ(format_threshold(10.0), "10");
  // Text is accepted only if it reads as a number, as "10" does above.
  EXPECT_THROW(format_threshold(Json("ten")), core::ValueError);
}

// ---------------------------------------------------------------------------
// Numerical core

TEST(LinemetricMath, DenseStackShapes) {
  // An empty stack still remembers its sample count, although it has no rows.
  const DenseStack empty = dense_stack({}, 100);
  EXPECT_EQ(empty.n_lines, 0);
  EXPECT_EQ(empty.n_samples, 100);
  EXPECT_EQ(empty.points.rows(), 0);
  const DenseStack two = dense_stack({hline(0), pts({{0, 0}, {0, 10}, {10, 10}})}, 5);
  EXPECT_EQ(two.n_lines, 2);
  // Lines are stacked one below the other, so there are n_lines * n_samples rows: 2 * 5.
  EXPECT_EQ(two.points.rows(), 10);
  // The second line is 20 long, so its five samples lie 5 apart along it, and the third, at
  // distance 10, falls on the corner (0, 10).
  EXPECT_EQ(two.line(1).row(2), pts({{0, 10}}).row(0));
  EXPECT_THROW(dense_stack({hline(0)}, -1), core::ValueError);
}

TEST(LinemetricMath, ChamferMatrixOfEmptySides) {
  const DenseStack none = dense_stack({}, 100);
  const DenseStack three = dense_stack({hline(0), hline(1), hline(2)}, 100);
  const DenseStack two = dense_stack({hline(0), hline(1)}, 100);
  // The shape survives when one side is empty: rows follow the first argument and columns the
  // second, so later code can still loop over either side.
  const Eigen::MatrixXd a = chamfer_matrix(none, three);
  EXPECT_EQ(a.rows(), 0);
  EXPECT_EQ(a.cols(), 3);
  const Eigen::MatrixXd b = chamfer_matrix(two, none);
  EXPECT_EQ(b.rows(), 2);
  EXPECT_EQ(b.cols(), 0);
}

TEST(LinemetricMath, ChamferMatrixOfKnownPairs) {
  const Points bent = pts({{0, 0}, {30, 40}, {80, 40}, {90, 10}});
  const DenseStack a = dense_stack({bent, reversed(bent), hline(0)}, 100);
  const DenseStack b = dense_stack({bent, hline(1)}, 100);
  const Eigen::MatrixXd d = chamfer_matrix(a, b);
  // Both stacks sample the same line in the same way, so the distance is exactly zero.
  EXPECT_EQ(d(0, 0), 0.0);
  // Sampling from the other end reaches the same places with slightly different rounding, hence a
  // tolerance instead of equality.
  EXPECT_NEAR(d(1, 0), 0.0, 1e-12);
  // Samples of the two horizontal lines share their x positions, so each has its nearest partner
  // straight above or below, 1 away.
  EXPECT_EQ(d(2, 1), 1.0);
  // Swapping the sides transposes.
  const Eigen::MatrixXd t = chamfer_matrix(b, a);
  EXPECT_LT((t.transpose() - d).cwiseAbs().maxCoeff(), 1e-12);
}

// Sample counts that leave tails in every loop of the row kernel, checked against the
// formula evaluated pair by pair.
TEST(LinemetricMath, ChamferMatrixMatchesTheFormulaForUnevenSampleCounts) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0.0, 200.0);
  // Vertices are independent random points, so neighbouring samples share no regular spacing that
  // could hide an indexing error.
  auto random_line = [&](int n) {
    Points p(n, 2);
    for (int i = 0; i < n; ++i) p.row(i) << u(gen), u(gen);
    return p;
  };
  // s is the sample count on the first side and sb on the second, and the two may differ. The 1x1
  // case is the smallest: both averages are the single distance, so the result is that distance.
  for (const auto& [s, sb] : {std::pair{7, 13}, std::pair{1, 1}, std::pair{100, 100},
                              std::pair{16, 3}, std::pair{9, 8}}) {
    SCOPED_TRACE(std::to_string(s) + "x" + std::to_string(sb));
    const std::vector<Points> la{random_line(s), random_line(s)};
    const std::vector<Points> lb{random_line(sb), random_line(sb), random_line(sb)};
    // Lines of exactly S vertices resample onto the same count; the check uses the stacks.
    const DenseStack a = dense_stack(la, s), b = dense_stack(lb, sb);
    const Eigen::MatrixXd d = chamfer_matrix(a, b);
    for (Eigen::Index i = 0; i < 2; ++i) {
      for (Eigen::Index j = 0; j < 3; ++j) {
        // fwd adds up, for each sample of the first line, the distance to the nearest sample of
        // the second; bwd does the same the other way round.
        double fwd = 0.0, bwd = 0.0;
        for (Eigen::Index p = 0; p < s; ++p) {
          double m = INF;
          for (Eigen::Index q = 0; q < sb; ++q)
            m = std::min(m, (a.line(i).row(p) - b.line(j).row(q)).norm());
          fwd += m;
        }
        for (Eigen::Index q = 0; q < sb; ++q) {
          double m = INF;
          for (Eigen::Index p = 0; p < s; ++p)
            m = std::min(m, (a.line(i).row(p) - b.line(j).row(q)).norm());
          bwd += m;
        }
        // Each direction is averaged over its own sample count before the two are halved, so the
        // side with more samples does not weigh more. The tolerance leaves room for a different
        // order of summation.
        EXPECT_NEAR(d(i, j), 0.5 * (fwd / s + bwd / sb), 1e-9);
      }
    }
  }
}

TEST(LinemetricMath, ChamferMatrixNonFiniteCoordinatesGiveNaNOnlyWhereUsed) {
  // One vertex has a NaN x and, below, another line has a vertex at infinite height; the other
  // coordinates stay finite.
  Points bad = hline(5);
  bad(1, 0) = NaN;
  Points inf_line = hline(3);
  inf_line(0, 1) = INF;
  // Resampling spreads the NaN, so build the stacks directly.
  DenseStack a;
  a.n_lines = 2;
  a.n_samples = 2;
  a.points.resize(4, 2);
  // The comma fills the matrix block by block: rows 0 and 1 are the first line, rows 2 and 3 the
  // second. The row count must equal n_lines * n_samples.
  a.points << hline(0), bad;
  DenseStack b;
  b.n_lines = 2;
  b.n_samples = 2;
  b.points.resize(4, 2);
  b.points << hline(1), inf_line;
  const Eigen::MatrixXd d = chamfer_matrix(a, b);
  EXPECT_EQ(d(0, 0), 1.0);
  // A NaN coordinate makes every pair of its line NaN, even against a finite line, while the pair
  // without that line keeps its exact value above.
  EXPECT_TRUE(std::isnan(d(1, 0)));
  EXPECT_TRUE(std::isnan(d(1, 1)));
  // The infinite sample is infinitely far from both samples of the other line, so its direction
  // averages to infinity. The result has to stay infinite and not turn into NaN.
  EXPECT_EQ(d(0, 1), INF);
}

TEST(LinemetricMath, PrCurveOrdersStablyByDescendingScore) {
  {
    // Without predictions both curves are empty, whatever the number of ground-truth lines.
    const auto [p, r] = pr_curve({}, {}, 3);
    EXPECT_EQ(p.size(), 0);
    EXPECT_EQ(r.size(), 0);
  }
  {
    // Entry k describes the first k + 1 records. Here the false positive comes first: precision
    // 0/1 then 1/2, recall 0/1 then 1/1.
    const auto [p, r] = pr_curve({0.9, 0.9}, {false, true}, 1);
    EXPECT_EQ(p, Eigen::Vector2d(0.0, 0.5));
    EXPECT_EQ(r, Eigen::Vector2d(0.0, 1.0));
    EXPECT_EQ(interpolated_ap(p, r), 0.5);
  }
  {
    // The same two scores listed the other way round give an AP of 1.0 instead of 0.5, so the
    // order of equal scores is part of the result.
    const auto [p, r] = pr_curve({0.9, 0.9}, {true, false}, 1);
    EXPECT_EQ(p, Eigen::Vector2d(1.0, 0.5));
    EXPECT_EQ(r, Eigen::Vector2d(1.0, 1.0));
    EXPECT_EQ(interpolated_ap(p, r), 1.0);
  }
  {
    // Lower scores first in the records; NaN after every number.
    const auto [p, r] = pr_curve({NaN, 0.2, 0.8}, {true, false, true}, 0);
    // Sorted, the records are 0.8 (true), 0.2 (false) and NaN (true), which gives 1/1, 1/2 and
    // 2/3.
    EXPECT_EQ(p, Eigen::Vector3d(1.0, 0.5, 2.0 / 3.0));
    // With no ground truth the recall is set to zero instead of dividing by zero.
    EXPECT_EQ(r, Eigen::Vector3d::Zero());
  }
  // Scores and flags must have the same length.
  EXPECT_THROW(pr_curve({0.5, 0.4}, {true}, 1), core::IndexError);
}

TEST(LinemetricMath, InterpolatedApOnTheRecallGrid) {
  // The grid has 101 values from 0 to 1, and AP is the mean of the best precision still reachable
  // at each of them.
  EXPECT_EQ(RECALL_GRID[0], 0.0);
  EXPECT_EQ(RECALL_GRID[100], 1.0);
  // An empty curve reaches no recall, so its AP is zero and not NaN.
  EXPECT_EQ(interpolated_ap(Eigen::VectorXd(0), Eigen::VectorXd(0)), 0.0);
  auto ap_of = [](std::vector<bool> tps, std::int64_t n_gt) {
    std::vector<double> scores;
    // Scores fall by 0.01 per record, so sorting keeps the order in which the flags are given.
    for (std::size_t i = 0; i < tps.size(); ++i) scores.push_back(1.0 - 0.01 * i);
    const auto [p, r] = pr_curve(scores, tps, n_gt);
    return interpolated_ap(p, r);
  };
  EXPECT_EQ(ap_of({true, true, true}, 3), 1.0);
  // False positives alone never raise the precision above zero.
  EXPECT_EQ(ap_of({false, false}, 3), 0.0);
  // Precision 1 up to recall 0.5: grid values 0.00 .. 0.50 count.
  EXPECT_DOUBLE_EQ(ap_of({true}, 2), 51.0 / 101.0);
  // Recall 7/20 = 0.35 stays below the grid value 0.35000000000000003: 35 values count, not 36.
  EXPECT_DOUBLE_EQ(ap_of(std::vector<bool>(7, true), 20), 35.0 / 101.0);
  // The precision is made monotone from the right: an FP before the TPs costs only its step.
  const Eigen::VectorXd p = Eigen::Vector3d(0.0, 0.5, 2.0 / 3.0);
  const Eigen::VectorXd r = Eigen::Vector3d(0.0, 0.5, 1.0);
  // Copied beforehand to show that the input curve is not changed while it is made monotone.
  const Eigen::VectorXd p_before = p;
  // Seen from the right, the precisions 0, 0.5 and 2/3 all become 2/3. Every grid value up to
  // recall 1 then counts 2/3, written here as the 51 values up to 0.5 and the 50 above it.
  EXPECT_DOUBLE_EQ(interpolated_ap(p, r), (51 * (2.0 / 3.0) + 50 * (2.0 / 3.0)) / 101.0);
  EXPECT_EQ(p, p_before);
}

TEST(LinemetricMath, MeanMedianAndCounts) {
  EXPECT_TRUE(std::isnan(detail::nanmean({})));
  EXPECT_TRUE(std::isnan(detail::nanmedian({})));
  const std::vector<double> with_nan{1.0, NaN};
  // A NaN among the values makes the result NaN; it is not skipped.
  EXPECT_TRUE(std::isnan(detail::nanmean(with_nan)));
  EXPECT_TRUE(std::isnan(detail::nanmedian(with_nan)));
  const std::vector<double> four{4, 1, 3, 2};
  // With an even count the two middle values are averaged: sorted, the input is 1, 2, 3, 4, so the
  // median is 2.5. The input itself need not be sorted.
  EXPECT_EQ(detail::nanmedian(four), 2.5);
  const std::vector<double> three{5, 1, 3};
  EXPECT_EQ(detail::nanmedian(three), 3.0);
  EXPECT_EQ(detail::nanmean(four), 2.5);

  struct Case {
    const char* name;
    std::int64_t tp, fp, n_gt;
    double p, r, f;
  };
  // A ratio with a zero denominator is NaN, and F1 is NaN with it. In only_fp both denominators
  // are non-zero, so precision and recall are real zeros, and F1 is 0.0 although their sum is
  // zero. In no_gt the precision 3/4 is defined while recall 3/0 is not.
  const Case cases[] = {{"nothing", 0, 0, 0, NaN, NaN, NaN},
                        {"only_fp", 0, 5, 3, 0.0, 0.0, 0.0},
                        {"no_gt", 3, 1, 0, 0.75, NaN, NaN},
                        {"halves", 2, 2, 4, 0.5, 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::PRF got = detail::prf(c.tp, c.fp, c.n_gt);
    EXPECT_TRUE(same(got.precision, c.p)) << got.precision;
    EXPECT_TRUE(same(got.recall, c.r)) << got.recall;
    EXPECT_TRUE(same(got.f1, c.f)) << got.f1;
  }
}

// NumPy's summation differs from a running sum; the means must follow it.
TEST(LinemetricMath, PairwiseSumFollowsNumPysBlocks) {
  // The terms are not exactly representable and shrink slowly, so a different order of addition
  // shows in the last digits.
  std::vector<double> v(20000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 3);
  // A std::function, because a lambda stored with auto could not call itself by name.
  std::function<double(const double*, std::size_t)> pairwise = [&](const double* a, std::size_t m) {
    if (m < 8) {
      double s = 0.0;
      for (std::size_t i = 0; i < m; ++i) s += a[i];
      return s;
    }
    if (m <= 128) {
      // Eight running sums each take every eighth value, and are joined pairwise once the full
      // groups of eight are used up.
      double r[8];
      for (int j = 0; j < 8; ++j) r[j] = a[j];
      std::size_t i = 8;
      for (; i < m - m % 8; i += 8) {
        for (int j = 0; j < 8; ++j) r[j] += a[i + j];
      }
      // The brackets matter: floating-point addition is not associative, and another grouping
      // would break the exact comparison. Values left over after the last full group are added one
      // at a time; for m = 13 those are the last five.
      double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
      for (; i < m; ++i) s += a[i];
      return s;
    }
    std::size_t h = m / 2;
    // The split point is rounded down to a multiple of eight so that the first half consists of
    // full groups. For m = 300, half is 150, rounded to 144, which leaves 156; both are above 128
    // and are split again.
    h -= h % 8;
    return pairwise(a, h) + pairwise(a + h, m - h);
  };
  // The lengths lie on and around the borders of the algorithm: below 8, exactly 8, with a
  // remainder, 128 and 129 around the first split, and 8192 and beyond for the outer blocks.
  for (std::size_t n : {0u, 5u, 8u, 13u, 128u, 129u, 300u, 8192u, 20000u}) {
    SCOPED_TRACE(n);
    double want = 0.0;
    // The outer loop works in blocks of 8192 whose sums are added in order: 20000 values are 8192
    // + 8192 + 3616. Pairwise summation over the whole array at once would round differently.
    for (std::size_t start = 0; start < n; start += 8192) {
      want += pairwise(v.data() + start, std::min<std::size_t>(8192, n - start));
    }
    EXPECT_EQ(detail::pairwise_sum(v.data(), n), want);
  }
  // numpy.sum(1.0 / (numpy.arange(20000) + 3.0)), as NumPy 1.24 prints it.
  EXPECT_EQ(detail::pairwise_sum(v.data(), 20000), 8.980828209729951);
  // A running sum of these values rounds differently.
  double running = 0.0;
  // 300 values suffice to tell the two methods apart. If they agreed here, the exact checks above
  // could be met by a plain loop.
  for (std::size_t i = 0; i < 300; ++i) running += v[i];
  EXPECT_NE(detail::pairwise_sum(v.data(), 300), running);
}

// ---------------------------------------------------------------------------
// Evaluator: construction and counts

TEST(LinemetricEvaluator, SettingsAndMiddleThreshold) {
  const LinemetricEvaluator d(space({"road"}));
  EXPECT_EQ(d.thresholds(), (std::vector<double>{5.0, 10.0, 20.0}));
  EXPECT_EQ(d.middle_threshold(), 10.0);
  EXPECT_EQ(d.unit(), "px");
  EXPECT_EQ(d.n_samples(), 100);
  EXPECT_EQ(d.score_thresh(), 0.3);
  EXPECT_EQ(d.frechet_samples(), 100);
  EXPECT_EQ(d.class_ids(), (std::vector<std::int64_t>{1}));
  // A smaller n_samples lowers the number of Fréchet samples along with it.
  EXPECT_EQ(LinemetricEvaluator(space({"a"}), {.n_samples = 20}).frechet_samples(), 20);

  struct Case {
    const char* name;
    std::vector<double> given, stored;
    double middle;
  };
  // Thresholds are stored in ascending order, and the middle one is at index n / 2. With two
  // values that is the upper one, 10, and with four it is the third, 3.
  const Case cases[] = {{"one", {7}, {7}, 7},
                        {"two", {5, 10}, {5, 10}, 10},
                        {"four", {4, 1, 3, 2}, {1, 2, 3, 4}, 3},
                        {"unsorted", {20, 5, 10}, {5, 10, 20}, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinemetricEvaluator ev(space({"road"}), {.thresholds = c.given});
    EXPECT_EQ(ev.thresholds(), c.stored);
    EXPECT_EQ(ev.middle_threshold(), c.middle);
  }
}

TEST(LinemetricEvaluator, ConstructionErrors) {
  // Both the unit and the empty threshold list are wrong; the unit is the one reported.
  EXPECT_EQ(error_of<core::ValueError>(
                [] { LinemetricEvaluator(space({"a"}), {.thresholds = {}, .unit = "km"}); }),
            "unit must be 'px' or 'm', got 'km'");
  EXPECT_EQ(
      error_of<core::ValueError>([] { LinemetricEvaluator(space({"a"}), {.thresholds = {}}); }),
      "at least one threshold is required");
  EXPECT_EQ(error_of<core::ValueError>([] {
              LinemetricEvaluator(space({"a"}), {.thresholds = {5, 10, 5}});
            }),
            "duplicate threshold 5.0");
  // NaN is unequal to itself, so a plain comparison would miss this repetition, yet it is expected
  // to be found.
  EXPECT_EQ(error_of<core::ValueError>([] {
              LinemetricEvaluator(space({"a"}), {.thresholds = {NaN, 1, NaN}});
            }),
            "duplicate threshold nan");
  // Settings that would score every prediction a false positive and still succeed.
  EXPECT_EQ(error_of<core::ValueError>([] {
              LinemetricEvaluator(space({"a"}), {.thresholds = {5, -1}});
            }),
            "thresholds must not be negative, got -1.0");
  // Two samples are the smallest count accepted, so 1 is the nearest refused value.
  for (int n : {1, 0, -3}) {
    EXPECT_EQ(error_of<core::ValueError>([n] {
                LinemetricEvaluator(space({"a"}), {.n_samples = n});
              }),
              "n_samples must be at least 2, got " + std::to_string(n));
  }
  // A threshold of zero and two samples are the lower limits and are both accepted.
  EXPECT_NO_THROW(LinemetricEvaluator(space({"a"}), {.thresholds = {0.0}, .n_samples = 2}));
  EXPECT_NO_THROW(LinemetricEvaluator(space({"a"}), {.unit = "m"}));
}

TEST(LinemetricEvaluator, StatsOfFreshEvaluatorAndUnknownKeys) {
  const LinemetricEvaluator ev(space({"road", "lane"}));
  for (std::int64_t c : {1, 2}) {
    for (double t : {5.0, 10.0, 20.0}) {
      // The counters exist for every class and threshold before any image is added, so reading
      // them early gives zeros and no error.
      const Stats s = ev.stats(c, t);
      EXPECT_EQ(s.keys(), (std::vector<std::string>{"n_gt", "n_pred", "n_tp", "n_fp"}));
      for (const auto& [k, v] : s) EXPECT_EQ(v, 0) << k;
    }
  }
  // The integer 10 finds the entry stored under 10.0.
  EXPECT_NO_THROW(ev.stats(1, 10));
  // The message shows the pair of class and threshold that was looked up; class and threshold are
  // both checked.
  EXPECT_EQ(error_of<core::KeyError>([&] { ev.stats(3, 10.0); }), "(3, 10.0)");
  EXPECT_EQ(error_of<core::KeyError>([&] { ev.stats(1, 7.5); }), "(1, 7.5)");
}

// ---------------------------------------------------------------------------
// Evaluator: matching

struct Counts {
  std::int64_t gt, pred, tp, fp;
};
// Reads the four counters by name, so the checks do not depend on the order of the keys.
Counts counts(const LinemetricEvaluator& ev, std::int64_t c, double t) {
  const Stats s = ev.stats(c, t);
  return {s.at("n_gt"), s.at("n_pred"), s.at("n_tp"), s.at("n_fp")};
}
// A macro, so that a failure is reported at the line of the calling test. The do/while (0) makes
// it a single statement that takes a semicolon. The last two parameters end in an underscore
// because plain tp and fp would also be replaced in k_.tp and k_.fp.
#define EXPECT_COUNTS(ev, c, t, g, p, tp_, fp_) \
  do {                                          \
    const Counts k_ = counts(ev, c, t);         \
    EXPECT_EQ(k_.gt, g);                        \
    EXPECT_EQ(k_.pred, p);                      \
    EXPECT_EQ(k_.tp, tp_);                      \
    EXPECT_EQ(k_.fp, fp_);                      \
  } while (0)

TEST(LinemetricEvaluator, DistanceEqualToThresholdIsATruePositive) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  ev.add_image(0, {PredLine(hline(5), 1, 0.9), PredLine(hline(-5.5), 1, 0.8)},
               {GTLine(hline(0), 1)});
  // The line at 5 is exactly at the threshold and matches; the one at -5.5 is just beyond it and
  // is a false positive.
  EXPECT_COUNTS(ev, 1, 5, 1, 2, 1, 1);
  EXPECT_EQ(ev.tp_dist(1, 5), (std::vector<double>{5.0}));
}

TEST(LinemetricEvaluator, EqualScoresKeepInputOrder) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  ev.add_image(0, {PredLine(hline(3), 1, 0.5), PredLine(hline(1), 1, 0.5)}, {GTLine(hline(0), 1)});
  // The first one listed, 3 px away, takes the line although the second is only 1 px away: between
  // equal scores the position in the input decides, not the distance.
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true, false}));
  EXPECT_EQ(ev.tp_dist(1, 5), (std::vector<double>{3.0}));
  // With a crowd line near, the loser is ignored instead of counted.
  ev.reset();
  ev.add_image(0, {PredLine(hline(3), 1, 0.5), PredLine(hline(1), 1, 0.5)},
               {GTLine(hline(0), 1), GTLine(hline(2), 1, true)});
  // The second prediction is 1 px from the crowd line, so it leaves no entry in the lists.
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true}));
  // An ignored prediction still counts in n_pred, so n_tp + n_fp can be less than n_pred.
  EXPECT_COUNTS(ev, 1, 5, 1, 2, 1, 0);
  // Enough equal scores that an unstable sort would reorder them: the first one listed wins,
  // although later ones lie nearer.
  ev.reset();
  std::vector<PredLine> many;
  // Distances run from 4.75 down to 0, so all twenty are within the threshold and each could take
  // the line.
  for (int k = 19; k >= 0; --k) many.emplace_back(hline(0.25 * k), 1, 0.5);
  ev.add_image(0, many, {GTLine(hline(0), 1)});
  EXPECT_EQ(ev.tp_dist(1, 5), (std::vector<double>{0.25 * 19}));
  EXPECT_EQ(ev.tps(1, 5)[0], true);
}

TEST(LinemetricEvaluator, EquallyCloseLinesGoToTheFirstInGts) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  // A at 0 is 3 from both; B at 6 reaches only the second line. A must take the first.
  ev.add_image(0, {PredLine(hline(0), 1, 0.9), PredLine(hline(6), 1, 0.8)},
               {GTLine(hline(-3), 1), GTLine(hline(3), 1)});
  // Had A taken the line at 3, B would be left with the one at -3, 9 px away, and the second flag
  // would be false.
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true, true}));
}

TEST(LinemetricEvaluator, MatchingIsGreedyNotOptimal) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  // A is 1 from X and 2 from Y; B is 3 from X and 6 from Y. A takes X, B is left out.
  ev.add_image(0, {PredLine(hline(-3), 1, 0.8), PredLine(hline(1), 1, 0.9)},
               {GTLine(hline(0), 1), GTLine(hline(3), 1)});
  // The predictions were passed in ascending order, yet the list is in descending order: matching
  // goes from the highest score to the lowest.
  EXPECT_EQ(ev.scores(1, 5), (std::vector<double>{0.9, 0.8}));
  // Pairing A with Y at 2 and B with X at 3 would give two true positives. The evaluator never
  // takes a match back, so only one is found.
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true, false}));
  EXPECT_EQ(ev.tp_dist(1, 5), (std::vector<double>{1.0}));
}

TEST(LinemetricEvaluator, CrowdLinesIgnoreOnlyWouldBeFalsePositives) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  // The first prediction has an unmatched line and the crowd line near: a TP. The next two
  // find only the matched line and the crowd line: both ignored. The last is far from all.
  ev.add_image(0,
               {PredLine(hline(1), 1, 0.9), PredLine(hline(2), 1, 0.8), PredLine(hline(-1), 1, 0.7),
                PredLine(hline(50), 1, 0.6)},
               {GTLine(hline(0), 1), GTLine(hline(0.5), 1, true)});
  // Four predictions, of which one matches, two are ignored and one is false. The crowd line is
  // not counted as ground truth, so n_gt is 1.
  EXPECT_COUNTS(ev, 1, 5, 1, 4, 1, 1);
  EXPECT_EQ(ev.scores(1, 5), (std::vector<double>{0.9, 0.6}));
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true, false}));
}

TEST(LinemetricEvaluator, LinesWithoutVertices) {
  // Zero rows by two columns: a line that has the right shape but no vertices.
  const Points empty(0, 2);
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5, 1e9}});
  // Infinite distances: an FP at every finite threshold, never ignored at a crowd line.
  ev.add_image(0, {PredLine(empty, 1, 0.9)}, {GTLine(hline(0), 1), GTLine(hline(0), 1, true)});
  EXPECT_COUNTS(ev, 1, 5, 1, 1, 0, 1);
  EXPECT_COUNTS(ev, 1, 1e9, 1, 1, 0, 1);
  // An infinite threshold, which is also the middle one, matches no such prediction either,
  // so no endpoint error is asked of it.
  LinemetricEvaluator any(space({"road"}), {.thresholds = {INF}});
  any.add_image(0, {PredLine(empty, 1, 0.9), PredLine(hline(3), 1, 0.8)}, {GTLine(hline(0), 1)});
  EXPECT_COUNTS(any, 1, INF, 1, 2, 1, 1);
  EXPECT_EQ(any.tps(1, INF), (std::vector<bool>{false, true}));
  // One entry only, from the prediction at 3 px that did match.
  EXPECT_EQ(any.endpoint(1).size(), 1u);
  // A line without vertices is not ground truth, and as a crowd line it ignores nothing,
  // even at an infinite threshold.
  LinemetricEvaluator wide(space({"road"}), {.thresholds = {5, INF}});
  wide.add_image(0, {PredLine(hline(0), 1, 0.9)}, {GTLine(empty, 1), GTLine(empty, 1, true)});
  // n_gt is zero although a line was passed, so the prediction has nothing to match and is a false
  // positive at both thresholds.
  EXPECT_COUNTS(wide, 1, 5, 0, 1, 0, 1);
  EXPECT_COUNTS(wide, 1, INF, 0, 1, 0, 1);
}

TEST(LinemetricEvaluator, ClassesAreMatchedApartAndUnknownClassesDropped) {
  LinemetricEvaluator ev(space({"road", "lane"}), {.thresholds = {5}});
  ev.add_image(0, {PredLine(hline(0), 2, 0.9), PredLine(hline(0), 9, 0.9)},
               {GTLine(hline(0), 1), GTLine(hline(0), 7)});
  EXPECT_EQ(ev.n_images(), 1);
  // Road has its ground truth but no prediction: the one at the same place belongs to lane and
  // cannot match it.
  EXPECT_COUNTS(ev, 1, 5, 1, 0, 0, 0);
  EXPECT_COUNTS(ev, 2, 5, 0, 1, 0, 1);
  // An image with nothing but unknown classes changes no class counter, but still counts as an
  // image.
  ev.add_image(1, {PredLine(hline(0), 3, 0.9)}, {GTLine(hline(0), 4)});
  EXPECT_EQ(ev.n_images(), 2);
  EXPECT_COUNTS(ev, 1, 5, 1, 0, 0, 0);
  EXPECT_COUNTS(ev, 2, 5, 0, 1, 0, 1);
}

TEST(LinemetricEvaluator, PxToUnitScalesEveryRecordedDistance) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5, 10}, .unit = "m"});
  const Points pred = pts({{0, 15}, {40, 15}, {100, 20}});
  const Points gt = pts({{0, 0}, {100, 5}});
  const double px = geometry::chamfer_distance(pred, gt);
  // These checks pin the scene down: the distance is above 10 in pixels and between 5 and 10 after
  // scaling. Without the scale it would miss both thresholds.
  ASSERT_GT(px, 10.0);
  ASSERT_LE(px * 0.5, 10.0);
  ASSERT_GT(px * 0.5, 5.0);
  ev.add_image(0, {PredLine(pred, 1, 0.9)}, {GTLine(gt, 1)}, 0.5);
  EXPECT_COUNTS(ev, 1, 5, 1, 1, 0, 1);
  EXPECT_COUNTS(ev, 1, 10, 1, 1, 1, 0);
  ASSERT_EQ(ev.tp_dist(1, 10).size(), 1u);
  EXPECT_NEAR(ev.tp_dist(1, 10)[0], px * 0.5, 1e-9);
  // Endpoint and Fréchet errors are measured in pixels and then scaled, like the Chamfer distance.
  EXPECT_EQ(ev.endpoint(1), (std::vector<double>{geometry::endpoint_error(pred, gt) * 0.5}));
  EXPECT_EQ(ev.frechet(1),
            (std::vector<double>{geometry::frechet_dir_invariant(pred, gt, 100) * 0.5}));

  LinemetricEvaluator plain(space({"road"}), {.thresholds = {5}});
  // 15 px at 0.5 is 7.5, beyond the threshold of 5, so no match is recorded.
  plain.add_image(0, {PredLine(hline(15), 1, 0.9)}, {GTLine(hline(0), 1)}, 0.5);
  EXPECT_EQ(plain.tp_dist(1, 5).size(), 0u);
  // 15 px at one third is exactly 5, which matches. The evaluator still holds the image before it,
  // and the list grows from empty to one entry.
  plain.add_image(0, {PredLine(hline(15), 1, 0.9)}, {GTLine(hline(0), 1)}, 1.0 / 3.0);
  EXPECT_EQ(plain.tp_dist(1, 5).size(), 1u);
}

TEST(LinemetricEvaluator, InvalidPxToUnitRecordsNothing) {
  struct Case {
    double scale;
    const char* shown;
  };
  // Zero, a negative value, NaN and infinity each break the rule in a different way, and a check
  // that only asks for scale > 0 would let infinity through.
  const Case cases[] = {{0.0, "0.0"}, {-2.0, "-2.0"}, {NaN, "nan"}, {INF, "inf"}};
  LinemetricEvaluator ev(space({"road"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(error_of<core::ValueError>([&] {
                ev.add_image(0, {PredLine(hline(0), 1, 0.9)}, {GTLine(hline(0), 1)}, c.scale);
              }),
              std::string("px_to_unit must be a positive finite scale, got ") + c.shown);
  }
  // The scale is checked before anything is recorded, so not even the image counter moves.
  EXPECT_EQ(ev.n_images(), 0);
  EXPECT_COUNTS(ev, 1, 10, 0, 0, 0, 0);
}

TEST(LinemetricEvaluator, ConversionErrorsRecordNothing) {
  LinemetricEvaluator ev(space({"road"}));
  // The first record is valid and only the second has an id that is not a number, so a conversion
  // that recorded as it went would leave the first one behind.
  const std::vector<JsonRecord> preds{{{{0, 0}, {9, 0}}, 1, 0.5, 0},
                                      {{{0, 0}, {9, 0}}, "x", 0.5, 0}};
  const std::vector<JsonRecord> gts{{{{0, 0}, {9, 0}}, 1, 0.5, 0}};
  EXPECT_THROW(ev.add_image(0, preds, gts), core::ValueError);
  EXPECT_EQ(ev.n_images(), 0);
  // All records are converted before the first counter changes, so a failed call can be repeated
  // with corrected input.
  EXPECT_EQ(ev.n_pred().at(1), 0);
  // The same records convert once the bad one is gone.
  ev.add_image(0, std::vector<JsonRecord>{preds[0]}, gts);
  EXPECT_COUNTS(ev, 1, 5, 1, 1, 1, 0);
}

TEST(LinemetricEvaluator, QualityIsRecordedAtTheMiddleThresholdOnly) {
  LinemetricEvaluator ev(space({"road"}));
  // 15 px: a TP at 20 only.
  ev.add_image(0, {PredLine(hline(15), 1, 0.9)}, {GTLine(hline(0), 1)});
  EXPECT_EQ(ev.tp_dist(1, 20), (std::vector<double>{15.0}));
  EXPECT_TRUE(ev.tp_dist(1, 10).empty());
  // The pair matches at 20 but not at 10, the middle of the default thresholds, so it adds no
  // quality values.
  EXPECT_TRUE(ev.endpoint(1).empty());
  EXPECT_TRUE(ev.frechet(1).empty());
  // 7 px: a TP at 10 and 20, quality measured on the lines' own vertices.
  const Points pred = pts({{0, 7}, {50, 7}, {100, 7}});
  // The ground truth runs in the opposite direction, yet the endpoint error is 7: the ends are
  // compared in whichever direction fits better.
  ev.add_image(1, {PredLine(pred, 1, 0.9)}, {GTLine(reversed(hline(0)), 1)});
  ASSERT_EQ(ev.endpoint(1).size(), 1u);
  EXPECT_NEAR(ev.endpoint(1)[0], 7.0, 1e-12);
  EXPECT_NEAR(ev.frechet(1)[0], 7.0, 1e-12);
  // There is one quality value for each true positive at the middle threshold.
  EXPECT_EQ(ev.tp_dist(1, 10).size(), ev.endpoint(1).size());
  // An unknown class raises an error instead of returning an empty list.
  EXPECT_THROW(ev.endpoint(2), core::KeyError);
  // The summary's TP distance comes from the same pass: 7, not the 15 px pair at 20.
  EXPECT_NEAR(ev.summarize().at("chamfer_tp_mean"), 7.0, 1e-12);
}

TEST(LinemetricEvaluator, ScoreCutDoesNotAffectMatchingAndEntriesAppendInOrder) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  ev.add_image(0, {PredLine(hline(1), 1, 0.1), PredLine(hline(2), 1, 0.2)}, {GTLine(hline(0), 1)});
  ev.add_image(1, {PredLine(hline(9), 1, 0.95)}, {GTLine(hline(0), 1)});
  // Each image is sorted by itself and then appended, so 0.95 comes last although it is the
  // highest. Sorting over all images is left to the curve computation.
  EXPECT_EQ(ev.scores(1, 5), (std::vector<double>{0.2, 0.1, 0.95}));
  // Both scores of the first image are below the default cut of 0.3 and are still matched and
  // recorded.
  EXPECT_EQ(ev.tps(1, 5), (std::vector<bool>{true, false, false}));
  ev.reset();
  EXPECT_EQ(ev.n_images(), 0);
  // reset empties the lists but keeps the classes and thresholds, so reading them afterwards works
  // as on a new evaluator.
  EXPECT_TRUE(ev.scores(1, 5).empty());
  EXPECT_EQ(ev.n_gt().at(1), 0);
}

TEST(LinemetricEvaluator, ReversingLinesChangesNothing) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 60.0);
  auto line = [&] {
    Points p(4, 2);
    // Each vertex starts 20 further right than the one before, so the lines tend to run left to
    // right and overlap enough for some to match.
    for (int i = 0; i < 4; ++i) p.row(i) << u(gen) + 20.0 * i, u(gen);
    return p;
  };
  std::vector<PredLine> preds;
  std::vector<GTLine> gts;
  for (int i = 0; i < 12; ++i) preds.emplace_back(line(), 1 + i % 2, u(gen) / 60.0);
  // Only the last ground-truth line is a crowd line, so ignoring is exercised as well.
  for (int i = 0; i < 8; ++i) gts.emplace_back(line(), 1 + i % 2, i == 7);
  LinemetricEvaluator a(space({"road", "lane"})), b(space({"road", "lane"}));
  a.add_image(0, preds, gts);
  // Every line is reversed on both sides, and everything else, including the order of the records,
  // stays the same.
  for (auto& p : preds) p.points = reversed(p.points);
  for (auto& g : gts) g.points = reversed(g.points);
  b.add_image(0, preds, gts);
  for (std::int64_t c : {1, 2}) {
    for (double t : a.thresholds()) {
      // The decisions must agree exactly, while the distances below may differ by rounding because
      // the sampling starts at the other end.
      EXPECT_EQ(a.tps(c, t), b.tps(c, t));
      EXPECT_EQ(a.scores(c, t), b.scores(c, t));
      ASSERT_EQ(a.tp_dist(c, t).size(), b.tp_dist(c, t).size());
      for (std::size_t i = 0; i < a.tp_dist(c, t).size(); ++i) {
        EXPECT_NEAR(a.tp_dist(c, t)[i], b.tp_dist(c, t)[i], 1e-9);
      }
    }
    ASSERT_EQ(a.endpoint(c).size(), b.endpoint(c).size());
    for (std::size_t i = 0; i < a.endpoint(c).size(); ++i) {
      EXPECT_NEAR(a.endpoint(c)[i], b.endpoint(c)[i], 1e-9);
      EXPECT_NEAR(a.frechet(c)[i], b.frechet(c)[i], 1e-9);
    }
  }
  // Without a true positive the loops over distances would compare empty lists and prove nothing.
  EXPECT_GT(a.tp_dist(1, 20).size() + a.tp_dist(2, 20).size(), 0u);
}

TEST(LinemetricEvaluator, AcceptsDocumentRecordsAndOtherRanges) {
  LinemetricEvaluator ev(space({"road"}), {.thresholds = {5}});
  auto gt = std::make_shared<data::TavrinAnnotation>();
  gt->category_id = 1;
  gt->points = hline(0);
  // Copies the annotation itself, not the pointer, so changing the crowd line leaves the ground
  // truth as it was.
  auto crowd = std::make_shared<data::TavrinAnnotation>(*gt);
  crowd->iscrowd = 1;
  crowd->points = hline(30);
  auto pred = std::make_shared<data::TavrinAnnotation>(*gt);
  pred->points = hline(2);  // no score: 1.0
  auto near_crowd = std::make_shared<data::TavrinAnnotation>(*pred);
  near_crowd->points = hline(31);
  near_crowd->score = 0.4;
  ev.add_image(0, std::vector<data::AnnotationPtr>{pred, near_crowd},
               std::vector<data::AnnotationPtr>{gt, crowd});
  // The prediction at 31 is 1 px from the crowd line at 30 and is ignored, so its score of 0.4
  // does not appear.
  EXPECT_EQ(ev.scores(1, 5), (std::vector<double>{1.0}));
  EXPECT_COUNTS(ev, 1, 5, 1, 2, 1, 0);
}

// Random images whose predictions lie at every distance from their ground truth, around
// and beyond the thresholds, in two classes with crowd lines; one line has a NaN vertex.
std::vector<ImageLines> random_images(int n, unsigned seed) {
  // The generator is seeded by the caller, so the same seed gives the same images on every call.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto walk = [&] {
    // Two to six vertices: the random part is cut down to 0 .. 4. Later vertices move at most 30
    // px per axis from the one before.
    Points p(2 + static_cast<Eigen::Index>(u(rng) * 5), 2);
    p(0, 0) = u(rng) * 300.0;
    p(0, 1) = u(rng) * 300.0;
    for (Eigen::Index i = 1; i < p.rows(); ++i) {
      p(i, 0) = p(i - 1, 0) + u(rng) * 60.0 - 30.0;
      p(i, 1) = p(i - 1, 1) + u(rng) * 60.0 - 30.0;
    }
    return p;
  };
  const double scales[] = {1.0, 0.5, 2.5};
  std::vector<ImageLines> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ImageLines& img = out[static_cast<std::size_t>(i)];
    // Scales take turns, so neighbouring images differ in how pixel distances relate to the
    // thresholds.
    img.px_to_unit = scales[i % 3];
    // Of the twelve lines only number 6 is a crowd line, and classes alternate between 1 and 2.
    for (int g = 0; g < 12; ++g) img.gts.emplace_back(walk(), 1 + g % 2, g % 7 == 6);
    for (int k = 0; k < 16; ++k) {
      const GTLine& src = img.gts[static_cast<std::size_t>(k % 12)];
      Points p = src.points;
      // The whole line is shifted by up to 20 px per axis, so it keeps its shape and its distance
      // varies smoothly around the thresholds.
      const double dx = u(rng) * 40.0 - 20.0, dy = u(rng) * 40.0 - 20.0;
      p.col(0).array() += dx;
      p.col(1).array() += dy;
      if (k % 3 == 0) p = reversed(p);
      img.preds.emplace_back(p, src.category_id, u(rng));
    }
    // One further prediction is unrelated to any line of its image.
    img.preds.emplace_back(walk(), 1, u(rng));
  }
  // Set after the loop, in the second image, so n must be at least 2.
  out[1].preds[0].points(0, 0) = NaN;
  return out;
}

// Requires identical lists, not merely close ones. Pass quality = false when the two evaluators
// have different middle thresholds, since endpoint and Fréchet errors are recorded there only.
void expect_same_lists(const LinemetricEvaluator& a, const LinemetricEvaluator& b,
                       const std::vector<double>& thresholds, bool quality) {
  for (std::int64_t c : a.class_ids()) {
    for (double t : thresholds) {
      SCOPED_TRACE("class " + std::to_string(c) + " at " + format_threshold(t));
      EXPECT_EQ(a.scores(c, t), b.scores(c, t));
      EXPECT_EQ(a.tps(c, t), b.tps(c, t));
      EXPECT_EQ(a.tp_dist(c, t), b.tp_dist(c, t));
    }
    if (!quality) continue;
    const std::vector<double>&ea = a.endpoint(c), &eb = b.endpoint(c);
    const std::vector<double>&fa = a.frechet(c), &fb = b.frechet(c);
    ASSERT_EQ(ea.size(), eb.size());
    ASSERT_EQ(fa.size(), fb.size());
    // Compared one by one with same, because a NaN on both sides should count as equal.
    for (std::size_t i = 0; i < ea.size(); ++i) EXPECT_TRUE(same(ea[i], eb[i])) << i;
    for (std::size_t i = 0; i < fa.size(); ++i) EXPECT_TRUE(same(fa[i], fb[i])) << i;
  }
}

TEST(LinemetricEvaluator, SkippingFarPairsChangesNoRecordedValue) {
  // Far pairs are skipped up to the largest threshold; with an infinite threshold added
  // nothing can be skipped, and the lists of the other thresholds must not change.
  const std::vector<ImageLines> images = random_images(40, 7);
  const std::vector<double> finite{5.0, 10.0, 20.0};
  LinemetricEvaluator pruned(space({"road", "lane"}), {.thresholds = finite});
  // Its middle threshold is 20, at index 2 of four, so its quality lists are not comparable with
  // those of the pruned evaluator.
  LinemetricEvaluator full(space({"road", "lane"}), {.thresholds = {5.0, 10.0, 20.0, INF}});
  // Dropping 20 brings the middle back to 10, so this one can be compared in the quality lists
  // too.
  LinemetricEvaluator full_mid(space({"road", "lane"}), {.thresholds = {5.0, 10.0, INF}});
  for (const ImageLines& img : images) {
    pruned.add_image(0, img.preds, img.gts, img.px_to_unit);
    full.add_image(0, img.preds, img.gts, img.px_to_unit);
    full_mid.add_image(0, img.preds, img.gts, img.px_to_unit);
  }
  expect_same_lists(pruned, full, finite, false);
  expect_same_lists(pruned, full_mid, {5.0, 10.0}, true);  // same middle threshold, 10
  std::size_t tp = 0, fp = 0;
  for (std::int64_t c : {1, 2}) {
    for (bool f : pruned.tps(c, 20.0)) (f ? tp : fp) += 1;
  }
  EXPECT_GT(tp, 100u);  // the scenes do exercise matching near the thresholds
  EXPECT_GT(fp, 100u);
}

TEST(LinemetricEvaluator, AddImagesEqualsTheLoopForAnyThreadCount) {
  std::vector<ImageLines> images = random_images(150, 11);
  const LabelSpace ls = space({"road", "lane"});
  LinemetricEvaluator loop(ls);
  // The reference result: images added one at a time on the calling thread.
  for (const ImageLines& img : images) loop.add_image(0, img.preds, img.gts, img.px_to_unit);
  // One thread, a few, and more again: the lists must come out in image order however the work is
  // divided.
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    LinemetricEvaluator batched(ls, {.threads = threads});
    batched.add_images(images);
    expect_same_lists(batched, loop, {5.0, 10.0, 20.0}, true);
    // The summaries are compared as well, including their key order, since they are computed from
    // the lists.
    const Summary a = batched.summarize(), b = loop.summarize();
    ASSERT_EQ(a.keys(), b.keys());
    for (const auto& [key, value] : a) EXPECT_TRUE(same(value, b.at(key))) << key;
  }

  // An image that fails stops the batch where the loop would stop: the images before it
  // are recorded, none after it.
  images[100].px_to_unit = 0.0;
  // The failing image is number 100 counted from 0, so exactly 100 images precede it. With four
  // threads, later images may already have been worked on when it fails, but they must not be
  // recorded.
  LinemetricEvaluator batched(ls, {.threads = 4});
  EXPECT_EQ(error_of<core::ValueError>([&] { batched.add_images(images); }),
            "px_to_unit must be a positive finite scale, got 0.0");
  LinemetricEvaluator first(ls);
  // A span over the first 100 images gives the expected state without copying them.
  first.add_images(std::span<const ImageLines>(images.data(), 100));
  EXPECT_EQ(batched.n_images(), 100);
  expect_same_lists(batched, first, {5.0, 10.0, 20.0}, true);
  EXPECT_EQ(error_of<core::ValueError>(
                [&] { LinemetricEvaluator(ls, {.threads = -1}); }),
            "threads must not be negative, got -1");
}

// ---------------------------------------------------------------------------
// Summary

std::vector<std::string> default_keys(const std::string& n) {
  // The complete key list for one class and the default thresholds, in the order the summary
  // produces it. Tests compare it as a vector, so moving a key counts as a change.
  return {"mAP",
          "mAP@5",
          "mAP@10",
          "mAP@20",
          "AP/" + n,
          "AP/" + n + "@5",
          "AP/" + n + "@10",
          "AP/" + n + "@20",
          "AR@5",
          "AR@10",
          "AR@20",
          "precision@5",
          "recall@5",
          "f1@5",
          "precision@10",
          "recall@10",
          "f1@10",
          "precision@20",
          "recall@20",
          "f1@20",
          "chamfer_tp_mean",
          "endpoint_err",
          "endpoint_err_median",
          "frechet_mean",
          "frechet_median",
          "counts/gt/" + n,
          "counts/pred/" + n,
          "counts/images"};
}

TEST(LinemetricSummary, EmptyEvaluatorHasEveryKeyNaNAndZeroCounts) {
  const LinemetricEvaluator ev(space({"road"}));
  const Summary s = ev.summarize();
  EXPECT_EQ(s.keys(), default_keys("road"));
  for (const auto& [k, v] : s) {
    SCOPED_TRACE(k);
    // rfind with position 0 tests for a prefix. Counts are known to be zero without any image,
    // while every ratio and mean has nothing to divide by.
    if (k.rfind("counts/", 0) == 0) {
      EXPECT_EQ(v, 0.0);
    } else {
      EXPECT_TRUE(std::isnan(v));
    }
  }
  // 7 + 5T + 3K + K*T keys.
  const LinemetricEvaluator wide(space({"a", "b", "c"}), {.thresholds = {1, 2, 3, 4}});
  // Seven fixed keys (mAP, the TP distance, two endpoint and two Fréchet values, the image count),
  // five per threshold, three per class and one per pair. Here that is 7 + 20 + 9 + 12 = 48.
  EXPECT_EQ(wide.summarize().size(), 7u + 5 * 4 + 3 * 3 + 3 * 4);
}

TEST(LinemetricSummary, ValuesOfOneClass) {
  LinemetricEvaluator ev(space({"road"}), {.score_thresh = 0.5});
  // Image 0: TP at every threshold (3 px), an FP scored exactly at the cut, a TP at 20 only
  // scored below the cut. Image 1: one GT line, no prediction.
  ev.add_image(
      0, {PredLine(hline(3), 1, 0.9), PredLine(hline(200), 1, 0.5), PredLine(hline(-15), 1, 0.2)},
      {GTLine(hline(0), 1), GTLine(hline(-30), 1)});
  // The line in this image can never be found, so recall is out of three lines and stays below 1.
  ev.add_image(1, std::vector<PredLine>{}, {GTLine(hline(0), 1)});
  const Summary s = ev.summarize();
  // At 5 and 10: records TP, FP (the -15 line is 15 from one and 15 from the other: FP too).
  const double ap5 = 34.0 / 101.0;  // precision 1 to recall 1/3: grid values 0 .. 0.33
  // About 0.337; the false positive comes after the only true one and does not lower it.
  EXPECT_NEAR(s.at("AP/road@5"), ap5, 1e-12);
  EXPECT_NEAR(s.at("AP/road@10"), ap5, 1e-12);
  // At 20: TP, FP, TP: precision 1 to 1/3, 2/3 to 2/3.
  const double ap20 = (34.0 + 33.0 * 2.0 / 3.0) / 101.0;
  // (34 + 22) / 101, about 0.554. The third record lifts recall to 2/3, and the 33 grid values
  // from 0.34 to 0.66 count its precision.
  EXPECT_NEAR(s.at("AP/road@20"), ap20, 1e-12);
  EXPECT_NEAR(s.at("AP/road"), (ap5 + ap5 + ap20) / 3.0, 1e-12);
  // With a single class mAP equals that class's AP: the mean of 0.337, 0.337 and 0.554, about
  // 0.409.
  EXPECT_NEAR(s.at("mAP"), (ap5 + ap5 + ap20) / 3.0, 1e-12);
  EXPECT_NEAR(s.at("mAP@20"), ap20, 1e-12);
  EXPECT_DOUBLE_EQ(s.at("AR@5"), 1.0 / 3.0);
  // AR uses every prediction whatever its score, so the one scored 0.2 counts here but not in
  // recall@20 below.
  EXPECT_DOUBLE_EQ(s.at("AR@20"), 2.0 / 3.0);
  // Kept: the 0.9 TP and the FP at exactly 0.5; the TP at 20 scored 0.2 is not kept.
  EXPECT_EQ(s.at("precision@20"), 0.5);
  EXPECT_DOUBLE_EQ(s.at("recall@20"), 1.0 / 3.0);
  // 2 * (1/2) * (1/3) divided by (1/2 + 1/3) is 0.4.
  EXPECT_DOUBLE_EQ(s.at("f1@20"), 0.4);
  // Only the 3 px pair matches at the middle threshold of 10; the 15 px pair at 20 is left out of
  // the quality values.
  EXPECT_EQ(s.at("chamfer_tp_mean"), 3.0);
  EXPECT_EQ(s.at("endpoint_err"), 3.0);
  EXPECT_EQ(s.at("frechet_median"), 3.0);
  EXPECT_EQ(s.at("counts/gt/road"), 3.0);
  EXPECT_EQ(s.at("counts/pred/road"), 3.0);
  EXPECT_EQ(s.at("counts/images"), 2.0);
}

TEST(LinemetricSummary, ClassesWithoutGroundTruthOrWithoutPredictions) {
  LinemetricEvaluator ev(space({"road", "lane", "fence"}));
  // road: GT, no prediction. lane: prediction, no GT. fence: nothing.
  ev.add_image(0, {PredLine(hline(0), 2, 0.9)}, {GTLine(hline(0), 1)});
  const Summary s = ev.summarize();
  for (const char* k :
       {"AP/road", "AP/road@5", "AP/road@10", "AP/road@20", "mAP", "mAP@10", "AR@10"}) {
    // mAP is zero, not NaN: road has ground truth and AP 0, and the classes without ground truth
    // are left out of the mean.
    EXPECT_EQ(s.at(k), 0.0) << k;
  }
  for (const char* k : {"AP/lane", "AP/lane@5", "AP/fence", "AP/fence@20"}) {
    // AP is undefined without ground truth, whether or not the class has predictions.
    EXPECT_TRUE(std::isnan(s.at(k))) << k;
  }
  // The lane prediction is a kept FP; precision, recall and F1 are 0.0, not NaN.
  EXPECT_EQ(s.at("precision@10"), 0.0);
  // Counts are pooled over the classes: no true positive among one ground-truth line and one kept
  // prediction.
  EXPECT_EQ(s.at("recall@10"), 0.0);
  EXPECT_EQ(s.at("f1@10"), 0.0);
  EXPECT_TRUE(std::isnan(s.at("chamfer_tp_mean")));
  EXPECT_TRUE(std::isnan(s.at("endpoint_err_median")));
  EXPECT_EQ(s.at("counts/gt/lane"), 0.0);
  EXPECT_EQ(s.at("counts/pred/lane"), 1.0);
  EXPECT_EQ(s.at("counts/pred/fence"), 0.0);
}

TEST(LinemetricSummary, IgnoredPredictionsCountOnlyAsPredictions) {
  LinemetricEvaluator ev(space({"road"}));
  // The line at 500 is far from the prediction. It makes the ground-truth count 1, so AP and
  // recall are real zeros while the crowd line does the ignoring.
  ev.add_image(0, {PredLine(hline(1), 1, 0.9)}, {GTLine(hline(0), 1, true), GTLine(hline(500), 1)});
  const Summary s = ev.summarize();
  EXPECT_EQ(s.at("counts/pred/road"), 1.0);
  EXPECT_EQ(s.at("AP/road"), 0.0);
  // The ignored prediction is neither true nor false, so precision is 0 / 0.
  EXPECT_TRUE(std::isnan(s.at("precision@5")));
  EXPECT_EQ(s.at("recall@5"), 0.0);
  EXPECT_TRUE(std::isnan(s.at("f1@5")));
}

TEST(LinemetricSummary, ClassesOfOneNameShareKeysWithTheLaterValues) {
  LinemetricEvaluator ev(space({"road", "lane"}));
  // The two classes get different predictions, one against two, so it can be seen whose values end
  // up under the shared name.
  ev.add_image(
      0, {PredLine(hline(1), 1, 0.9), PredLine(hline(1), 2, 0.9), PredLine(hline(90), 2, 0.8)},
      {GTLine(hline(0), 1), GTLine(hline(0), 2)});
  const Summary two = ev.summarize();
  // Builds the summary from the same evaluator but with both classes called road. The second class
  // overwrites the keys of the first.
  const Summary one = detail::build_summary(ev, {"road", "road"});
  EXPECT_EQ(one.keys(), default_keys("road"));
  for (const std::string k : {"AP/road", "AP/road@10", "counts/pred/road"}) {
    std::string lane = k;
    lane.replace(lane.find("road"), 4, "lane");
    EXPECT_EQ(one.at(k), two.at(lane)) << k;
  }
  EXPECT_EQ(one.at("counts/pred/road"), 2.0);
  // The overall mean still covers both classes; only the keys they share are overwritten.
  EXPECT_EQ(one.at("mAP"), two.at("mAP"));
}

TEST(LinemetricSummary, RepeatedCallsAgreeAndMeansAreConsistent) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 40.0);
  LinemetricEvaluator ev(space({"road", "lane", "fence"}));
  for (int img = 0; img < 4; ++img) {
    std::vector<PredLine> preds;
    std::vector<GTLine> gts;
    // Classes alternate between 1 and 2, so fence gets nothing at all.
    for (int i = 0; i < 9; ++i) preds.emplace_back(hline(u(gen)), 1 + i % 2, u(gen) / 40.0);
    for (int i = 0; i < 5; ++i) gts.emplace_back(hline(u(gen)), 1 + i % 2);
    ev.add_image(img, preds, gts);
  }
  // summarize only reads the evaluator, so a second call must return the same values.
  const Summary a = ev.summarize(), b = ev.summarize();
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& [k, v] : a) EXPECT_TRUE(same(v, b.at(k))) << k;
  const double by_threshold = (a.at("mAP@5") + a.at("mAP@10") + a.at("mAP@20")) / 3.0;
  const double by_class = (a.at("AP/road") + a.at("AP/lane")) / 2.0;
  // mAP is the mean over classes and thresholds, so averaging either way first gives the same
  // number up to rounding. Fence has no ground truth, which is why the class mean divides by 2 and
  // not 3.
  EXPECT_NEAR(a.at("mAP"), by_threshold, 1e-12);
  EXPECT_NEAR(a.at("mAP"), by_class, 1e-12);
  EXPECT_TRUE(std::isnan(a.at("AP/fence")));
}

// ---------------------------------------------------------------------------
// tavrin eval

struct ProgramRun {
  // The exit code, or -1 if the process did not end normally, for example because of a signal.
  int status;
  std::string out, err;
};

// Returns the whole file as it is, or an empty string if it cannot be opened.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the real program in a shell and reads back its output. Each test writes its documents into
// its own temporary directory, passes their quoted paths on the command line and looks at the exit
// code and both streams.
class TavrinEval : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a build without the program reports
    // skipped tests and not failures.
    if (!std::filesystem::exists(QT_TAVRIN_EXE)) GTEST_SKIP() << "tavrin is not built";
  }

  ProgramRun run(const std::string& args) {
    // Both files are overwritten by every run. The result holds copies of their text, so an
    // earlier ProgramRun stays usable after the next call.
    const auto out = dir_.path() / "out.txt", err = dir_.path() / "err.txt";
    const std::string cmd = std::string("'") + QT_TAVRIN_EXE + "' eval " + args + " >'" +
                            out.string() + "' 2>'" + err.string() + "'";
    const int raw = std::system(cmd.c_str());
    // std::system returns an encoded wait status, from which the exit code must be extracted.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }

  // Saves the document and returns its path in single quotes, ready to be put into the arguments
  // of run.
  std::string write(const std::string& name, const Json& doc) {
    const auto p = dir_.path() / name;
    core::save_json(p, doc);
    std::string quoted = "'";
    quoted += p.string();
    quoted += '\'';
    return quoted;
  }

  // A complete document with two fixed classes, road as 1 and lane as 2; tests supply only the
  // images and annotations.
  static Json doc(const Json& images, const Json& annotations) {
    return Json{{"info", {{"format", "tavrin-json"}, {"version", "1.0"}}},
                {"categories", Json::array({{{"id", 1}, {"name", "road"}, {"n_points", 2}},
                                            {{"id", 2}, {"name", "lane"}, {"n_points", 4}}})},
                {"images", images},
                {"annotations", annotations}};
  }
  static Json image(int id, const char* name) {
    return {{"id", id}, {"file_name", name}, {"width", 200}, {"height", 200}};
  }
  // A horizontal line like hline, at height y. The score key is left out when none is given, as
  // for ground truth.
  static Json ann(int id, int image_id, int cat, double y, std::optional<double> score = {}) {
    Json a{{"id", id},
           {"image_id", image_id},
           {"category_id", cat},
           {"points", Json::array({Json::array({0.0, y}), Json::array({100.0, y})})}};
    if (score) a["score"] = *score;
    return a;
  }

  testing::TempDir dir_;
};

TEST_F(TavrinEval, JsonSummaryOfTwoDocumentsPairedByFileName) {
  const std::string gt =
      write("gt.tavrin.json",
            doc(Json::array({image(1, "a.png"), image(2, "b.png")}),
                Json::array({ann(1, 1, 1, 0.0), ann(2, 1, 2, 50.0), ann(3, 2, 1, 0.0)})));
  // Image ids differ from the ground truth's; b.png has no prediction image at all.
  const std::string pred = write(
      "pred.tavrin.json", doc(Json::array({image(7, "a.png")}),
                              Json::array({ann(1, 7, 1, 2.0, 0.9), ann(2, 7, 2, 58.0, 0.8)})));
  // The thresholds are passed in descending order and are expected sorted in the keys below.
  const ProgramRun r = run(gt + " " + pred + " --json --thresholds 10,5");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json s = core::parse_json(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "mAP");
  EXPECT_EQ(keys[1], "mAP@5");
  EXPECT_EQ(keys[2], "mAP@10");
  EXPECT_EQ(keys.back(), "counts/images");
  // Both ground-truth images count, including the one the prediction document does not mention;
  // its road line counts as missed.
  EXPECT_EQ(s["counts/images"], 2.0);
  EXPECT_EQ(s["counts/gt/road"], 2.0);
  EXPECT_EQ(s["counts/pred/lane"], 1.0);
  EXPECT_EQ(s["AR@5"], 0.25);  // road 1/2, lane 0 (8 px away)
  // At 10 the lane pair at 8 px matches too: (1/2 + 1) / 2.
  EXPECT_EQ(s["AR@10"], 0.75);
  EXPECT_EQ(s["chamfer_tp_mean"], 5.0);  // middle threshold 10: pairs at 2 and 8 px
  // Indent 2, one key per line.
  EXPECT_NE(r.out.find("\n  \"mAP\": "), std::string::npos);

  // An empty prediction document is a valid result, not an error: every AP is zero because both
  // classes have ground truth. Precision has nothing to divide by, and its NaN is written as null
  // to keep the output valid JSON.
  const ProgramRun empty =
      run(gt + " " + write("none.json", doc(Json::array(), Json::array())) + " --json");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("\"mAP\": 0.0"), std::string::npos);
  EXPECT_NE(empty.out.find("\"AP/lane\": 0.0"), std::string::npos);
  EXPECT_NE(empty.out.find("\"precision@10\": null"), std::string::npos);
}

TEST_F(TavrinEval, ReadableTableAndUnits) {
  const std::string gt =
      write("gt.json", doc(Json::array({image(1, "a.png")}), Json::array({ann(1, 1, 1, 0.0)})));
  const std::string pred = write(
      "pred.json", doc(Json::array({image(1, "a.png")}), Json::array({ann(1, 1, 1, 8.0, 0.9)})));
  // 8 px at 0.5 m per pixel is 4 m, within the threshold of 5, so every ratio in the table is 1.
  // Without the scale the pair would be missed.
  const ProgramRun r = run(gt + " " + pred + " --unit m --px-to-unit 0.5 --thresholds 5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("mAP  1.0000\n", 0), 0u) << r.out;
  // The line that starts with `first`, split at runs of spaces.
  auto row = [&](const std::string& first) {
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> out;
      for (std::string w; words >> w;) out.push_back(w);
      if (!out.empty() && out[0] == first) return out;
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(row("threshold"), (std::vector<std::string>{"threshold", "(m)", "mAP", "AR",
                                                        "precision", "recall", "f1"}));
  EXPECT_EQ(row("5"),
            (std::vector<std::string>{"5", "1.0000", "1.0000", "1.0000", "1.0000", "1.0000"}));
  EXPECT_EQ(row("class"), (std::vector<std::string>{"class", "AP", "AP@5", "gt", "pred"}));
  EXPECT_EQ(row("road"), (std::vector<std::string>{"road", "1.0000", "1.0000", "1", "1"}));
  // Unlike the JSON output, the table prints undefined values as nan.
  EXPECT_EQ(row("lane"), (std::vector<std::string>{"lane", "nan", "nan", "0", "0"}));
  EXPECT_EQ(row("chamfer_tp_mean"), (std::vector<std::string>{"chamfer_tp_mean", "(m)", "4.0000"}));
  EXPECT_EQ(row("images"), (std::vector<std::string>{"images", "1"}));
}

TEST_F(TavrinEval, Errors) {
  const std::string gt = write("gt.json", doc(Json::array({image(1, "a.png")}), Json::array()));
  const std::string stray =
      write("pred.json", doc(Json::array({image(1, "a.png"), image(2, "zz.png")}), Json::array()));
  // An image that only the prediction document has is refused, since there is nothing to compare
  // it with.
  ProgramRun r = run(gt + " " + stray);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pred.json: image 'zz.png' is not in the ground truth"), std::string::npos)
      << r.err;
  // The ground truth serves as its own prediction here, so the thresholds are the only thing
  // wrong.
  r = run(gt + " " + gt + " --thresholds 5,5");
  // The list is well-formed on the command line and is refused only when the evaluator is built,
  // hence exit code 1. The two cases below cannot be read as arguments at all and end with 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("duplicate threshold 5.0"), std::string::npos) << r.err;
  r = run(gt + " " + gt + " --unit km");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--unit: km not in {px,m}"), std::string::npos) << r.err;
  r = run(gt + " " + gt + " --thresholds 5,x");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace quoril_tavrin::evaluation
