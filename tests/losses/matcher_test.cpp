/*
 * Checks the path from a cost matrix to matched lines in three stages. linear_sum_assignment is
 * compared with fixed SciPy results and with a brute-force search, reverse_padded_points with
 * hand-written lines, and PolylineHungarianMatcher with the small batch built by Scene. The
 * matcher returns one entry per image, with query indices q, instance slots g and flags rev that
 * tell whether the line fitted in reverse order.
 */
#include "quoril_tavrin/losses/matcher.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::losses {
namespace {

using quoril_tavrin::testing::throws_with;
using Rows = std::vector<std::int64_t>;

// Fills row by row: with c = 3, value 4 lands at (4 / 3, 4 % 3) = (1, 1). values must hold at
// least r * c entries, as the index is not checked.
CostMatrix matrix(std::int64_t r, std::int64_t c, std::vector<double> values) {
  CostMatrix m(r, c);
  for (std::int64_t i = 0; i < r * c; ++i) m(i / c, i % c) = values[static_cast<std::size_t>(i)];
  return m;
}

TEST(LinearSumAssignment, TiesBreakAsSciPy) {
  // Expected results are those of scipy.optimize.linear_sum_assignment 1.10.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    CostMatrix cost;
    // Parallel lists: rows[k] is paired with cols[k], and rows ascend.
    Rows rows, cols;
  };
  // Several optima exist in the tied cases, so these pin the choice as well as the total. In
  // row_ties_3x2, row 2 costs 0 and either other row costs 1; four assignments total 1, and the
  // expected one takes rows 1 and 2 with columns 1 and 0. The transposed check below picks its
  // matrix by position 8, so a new case belongs at the end.
  const Case cases[] = {
      {"zeros_3x3", CostMatrix::Zero(3, 3), {0, 1, 2}, {0, 1, 2}},
      {"zeros_2x4", CostMatrix::Zero(2, 4), {0, 1}, {0, 1}},
      {"zeros_4x2", CostMatrix::Zero(4, 2), {0, 1}, {0, 1}},
      {"row_ties_3x2", matrix(3, 2, {1, 1, 1, 1, 0, 0}), {1, 2}, {1, 0}},
      {"int_ties_3x4", matrix(3, 4, {1, 2, 1, 2, 2, 1, 2, 1, 1, 1, 1, 1}), {0, 1, 2}, {0, 1, 2}},
      {"int_ties_4x3", matrix(4, 3, {1, 2, 1, 2, 1, 2, 1, 1, 1, 0, 2, 2}), {0, 1, 3}, {2, 1, 0}},
      {"forbidden", matrix(2, 2, {inf, 1, 1, inf}), {0, 1}, {1, 0}},
      {"duplicate_columns", matrix(3, 2, {0.5, 0.5, 0.2, 0.2, 0.9, 0.9}), {0, 1}, {0, 1}},
      {"mixed_5x7",
       matrix(5, 7, {1, 1, 2, 2, 0, 0, 2, 2, 0, 0, 2, 1, 0, 2, 0, 1, 1, 1, 0, 0, 2,
                     2, 2, 1, 2, 0, 1, 2, 0, 0, 0, 1, 2, 0, 1}),
       {0, 1, 2, 3, 4}, {5, 1, 0, 4, 2}},
      {"binary_6x4",
       matrix(6, 4, {0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0}),
       {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = linear_sum_assignment(c.cost);
    EXPECT_EQ(a.rows, c.rows);
    EXPECT_EQ(a.cols, c.cols);
  }
  // The transposed 5x7 case, also checked against SciPy.
  const auto t = linear_sum_assignment(cases[8].cost.transpose());
  // The same pairs as mixed_5x7 with the roles swapped, sorted again by the new row: (0, 5), (1,
  // 1), (2, 0), (3, 4), (4, 2) become (0, 2), (1, 1), (2, 4), (4, 3), (5, 0).
  EXPECT_EQ(t.rows, (Rows{0, 1, 2, 4, 5}));
  EXPECT_EQ(t.cols, (Rows{2, 1, 4, 3, 0}));
}

TEST(LinearSumAssignment, OptimalOnRandomRectangularMatrices) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> uni(-3.0, 3.0);
  for (int trial = 0; trial < 60; ++trial) {
    // The row count cycles fastest, so the first 36 trials cover all shapes from 1 x 1 to 6 x 6;
    // trial 8 gives 3 x 2.
    const std::int64_t r = 1 + trial % 6;
    const std::int64_t c = 1 + (trial / 6) % 6;
    CostMatrix m(r, c);
    // Odd trials round the costs to whole numbers from -3 to 3, which makes ties likely.
    for (std::int64_t i = 0; i < r; ++i)
      for (std::int64_t j = 0; j < c; ++j) m(i, j) = trial % 2 ? std::round(uni(gen)) : uni(gen);
    // Brute force over the injections of the smaller side into the larger.
    const std::int64_t small = std::min(r, c), large = std::max(r, c);
    // The first small entries of perm form the injection; the rest is unused, so some injections
    // are scored repeatedly. next_permutation visits all orders only when it starts from the
    // sorted one, hence the iota. At most 6! = 720 orders are tried.
    std::vector<std::int64_t> perm(static_cast<std::size_t>(large));
    std::iota(perm.begin(), perm.end(), 0);
    double best = std::numeric_limits<double>::infinity();
    do {
      double s = 0;
      for (std::int64_t k = 0; k < small; ++k) s += r <= c ? m(k, perm[k]) : m(perm[k], k);
      best = std::min(best, s);
    } while (std::next_permutation(perm.begin(), perm.end()));
    const auto a = linear_sum_assignment(m);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << "\n" << m);
    // Fatal on mismatch, since the sum below indexes the matrix through these lists.
    ASSERT_EQ(static_cast<std::int64_t>(a.rows.size()), small);
    EXPECT_TRUE(std::is_sorted(a.rows.begin(), a.rows.end()));
    std::vector<std::int64_t> cols = a.cols;
    std::sort(cols.begin(), cols.end());
    // After sorting, a column used twice would show up as equal neighbours.
    EXPECT_EQ(std::adjacent_find(cols.begin(), cols.end()), cols.end());
    double s = 0;
    for (std::size_t k = 0; k < a.rows.size(); ++k) s += m(a.rows[k], a.cols[k]);
    EXPECT_NEAR(s, best, 1e-9);
  }
}

TEST(LinearSumAssignment, EmptyInvalidAndInfeasible) {
  EXPECT_TRUE(linear_sum_assignment(CostMatrix(0, 3)).rows.empty());
  EXPECT_TRUE(linear_sum_assignment(CostMatrix(4, 0)).cols.empty());
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and minus infinity are refused outright. Plus infinity is a legal entry that forbids a
  // pair, as in the "forbidden" case above, and becomes an error when no finite assignment is
  // left.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { linear_sum_assignment(matrix(2, 2, {std::nan(""), 1, 1, 2})); },
      "matrix contains invalid numeric entries"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { linear_sum_assignment(matrix(1, 2, {-inf, 1})); },
      "matrix contains invalid numeric entries"));
  // Row 0 has no finite entry, so no complete assignment exists.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { linear_sum_assignment(matrix(2, 2, {inf, inf, 1, 2})); }, "cost matrix is infeasible"));
}

TEST(ReversePaddedPoints, ReversesThePrefixAndRepeatsTheNewLastVertex) {
  const auto pts = torch::tensor({{{1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}, {3.0f, 3.0f}},
                                  {{5.0f, 5.0f}, {6.0f, 6.0f}, {7.0f, 7.0f}, {8.0f, 8.0f}},
                                  {{4.0f, 4.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}}},
                                 torch::requires_grad());
  const auto valid = torch::tensor({{true, true, true, false},
                                    {true, true, true, true},
                                    {false, false, false, false}});
  const auto rev = reverse_padded_points(pts, valid);
  const auto want = torch::tensor({{{3.0f, 3.0f}, {2.0f, 2.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}},
                                   {{8.0f, 8.0f}, {7.0f, 7.0f}, {6.0f, 6.0f}, {5.0f, 5.0f}},
                                   {{4.0f, 4.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}}});
  EXPECT_TRUE(torch::equal(rev.detach(), want));
  // The reordering must stay differentiable, so that a loss on the reversed line reaches the
  // original points.
  rev.sum().backward();
  EXPECT_TRUE(pts.grad().defined());
  // Reversing twice gives the line back.
  EXPECT_TRUE(torch::equal(reverse_padded_points(rev, valid).detach()[0], pts.detach()[0]));
}

// A batch of two images, K = 2, P = 3: image 0 holds two lines (a padded slot
// between them), image 1 none.
struct Scene {
  MatchTargets targets;
  Scene() {
    // Category ids start at 1, so label 2 belongs to logit channel 1. The zeros sit in padded
    // slots and are no valid ids; inst_mask has to keep them out.
    auto labels = torch::tensor({{2, 0, 1}, {0, 0, 0}}, torch::kLong);
    auto points = torch::zeros({2, 3, 3, 2});
    // Assigning to the temporary that indexing returns copies into the storage of points.
    // Assigning to a named view would only rebind that variable.
    points[0][0] = torch::tensor({{0.1f, 0.1f}, {0.2f, 0.2f}, {0.3f, 0.3f}});
    points[0][2] = torch::tensor({{0.9f, 0.1f}, {0.9f, 0.5f}, {0.9f, 0.5f}});
    auto valid = torch::tensor({{{true, true, true}, {false, false, false}, {true, true, false}},
                                {{false, false, false}, {false, false, false}, {false, false, false}}});
    auto mask = torch::tensor({{true, false, true}, {false, false, false}});
    targets = {labels, points, valid, mask};
  }
};

TEST(PolylineHungarianMatcher, MatchesRealInstancesInEitherOrder) {
  const Scene s;
  // Four queries: 1 fits instance 2 reversed, 3 fits instance 0 forwards.
  auto logits = torch::full({2, 4, 2}, -4.0f);
  // Channel 0 is category 1, the label of instance 2; channel 1 below is category 2, the label of
  // instance 0.
  logits.index_put_({0, 1, 0}, 4.0f);
  logits.index_put_({0, 3, 1}, 4.0f);
  auto points = torch::full({2, 4, 3, 2}, 0.5f);
  // Instance 2 has two valid vertices, so its reversal is (0.9, 0.5), (0.9, 0.1) with the last one
  // repeated, exactly this prediction.
  points[0][1] = torch::tensor({{0.9f, 0.5f}, {0.9f, 0.1f}, {0.9f, 0.1f}});
  points[0][3] = s.targets.points[0][0];
  PolylineHungarianMatcher m;
  const auto out = m(logits, points, s.targets);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(torch::equal(out[0].q, torch::tensor({1, 3}, torch::kLong)));
  // g counts the original slots, padded ones included, so the second real line is 2 and not 1.
  EXPECT_TRUE(torch::equal(out[0].g, torch::tensor({2, 0}, torch::kLong)));
  EXPECT_TRUE(torch::equal(out[0].rev, torch::tensor({true, false})));
  // An image without instances still gets its entry, with empty tensors of the usual types.
  EXPECT_EQ(out[1].q.numel(), 0);
  EXPECT_EQ(out[1].rev.scalar_type(), torch::kBool);
}

TEST(PolylineHungarianMatcher, WeightsDecideBetweenClassAndPoints) {
  const Scene s;
  // Query 0 has the right class (2) far away, query 1 the wrong class on the line.
  auto logits = torch::full({2, 2, 2}, -4.0f);
  logits.index_put_({0, 0, 1}, 4.0f);
  logits.index_put_({0, 1, 0}, 4.0f);
  auto points = torch::full({2, 2, 3, 2}, 0.9f);
  points[0][1] = s.targets.points[0][0];
  MatchTargets one = s.targets;
  // With one real instance a single query wins, so item() below also checks that there is just one
  // match. Setting the member on this copy leaves the mask in s.targets as it was.
  one.inst_mask = torch::tensor({{true, false, false}, {false, false, false}});
  const auto by_class = PolylineHungarianMatcher({.cost_class = 1.0, .cost_point = 0.0})(
      logits, points, one);
  const auto by_points = PolylineHungarianMatcher({.cost_class = 0.0, .cost_point = 1.0})(
      logits, points, one);
  EXPECT_EQ(by_class[0].q.item<std::int64_t>(), 0);
  EXPECT_EQ(by_points[0].q.item<std::int64_t>(), 1);
}

TEST(PolylineHungarianMatcher, NonFinitePredictionsStillMatch) {
  const Scene s;
  auto logits = torch::zeros({2, 3, 2});
  // linear_sum_assignment refuses a matrix with NaN, yet one bad prediction must not stop the
  // matching here.
  logits.index_put_({0, 0, 0}, std::numeric_limits<float>::quiet_NaN());
  auto points = torch::full({2, 3, 3, 2}, 0.5f);
  points.index_put_({0, 2, 0, 0}, std::numeric_limits<float>::infinity());
  const auto out = PolylineHungarianMatcher()(logits, points, s.targets);
  EXPECT_EQ(out[0].q.numel(), 2);
  // The broken queries are the last resort: query 1 takes one instance, then
  // one of the broken ones has to take the other.
  EXPECT_TRUE((out[0].q == 1).any().item<bool>());
}

TEST(PolylineHungarianMatcher, RealInstanceWithBadLabelIsRefused) {
  Scene s;
  // With K = 2, id 3 is out of range in a slot that inst_mask marks as real; the zeros in padded
  // slots are accepted by the tests above.
  s.targets.labels = torch::tensor({{3, 0, 1}, {0, 0, 0}}, torch::kLong);
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { PolylineHungarianMatcher()(torch::zeros({2, 3, 2}), torch::rand({2, 3, 3, 2}), s.targets); },
      "focal_match_cost: gt_labels must be category ids in 1..K"));
}

}  // namespace
}  // namespace quoril_tavrin::losses
