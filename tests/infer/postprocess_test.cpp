/*
 * Tests the path from raw model outputs to lists of detected lines, along with its parts: score
 * decoding, Chamfer non-maximum suppression, evaluation settings and ground-truth records. Batch
 * builds small output tensors by hand, postprocess or postprocess_batch decodes them, and the
 * results are compared with pixel coordinates that can be worked out on paper. Expected lines run
 * in canonical order, smaller x first, since decoding turns them that way. Suppression is also
 * compared with a plain pairwise loop over random scenes. Several failure tests pass input with
 * two faults at once to pin down which check runs first.
 */
#include "quoril_tavrin/infer/postprocess.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "support/expect_error.hpp"

namespace quoril_tavrin::infer {
namespace {

using core::Json;
using quoril_tavrin::testing::throws_with;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kOff = -30.0f;  // a logit whose probability meets no threshold

using Rows = std::vector<std::array<double, 2>>;

// An empty list gives a matrix of 0 rows and 2 columns, which is the form of an empty line.
Points pts(const Rows& rows) {
  Points p(static_cast<Eigen::Index>(rows.size()), 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    p(static_cast<Eigen::Index>(i), 0) = rows[i][0];
    p(static_cast<Eigen::Index>(i), 1) = rows[i][1];
  }
  return p;
}

// Prints coordinates through float_repr, so that a failure message can show differences that
// default stream precision would round away.
std::string show(const Points& p) {
  std::string s = "[";
  for (Eigen::Index i = 0; i < p.rows(); ++i) {
    s += '(';
    s += core::float_repr(p(i, 0));
    s += ", ";
    s += core::float_repr(p(i, 1));
    s += ')';
  }
  return s + "]";
}

::testing::AssertionResult same_points(const Points& got, const Rows& want, double tol = 0.0) {
  // Row counts are compared first, and the loop runs only while ok holds, so w is not indexed past
  // its end when the sizes differ.
  const Points w = pts(want);
  bool ok = got.rows() == w.rows();
  for (Eigen::Index i = 0; ok && i < got.rows(); ++i) {
    // With the default tolerance of 0 the values must be equal. A NaN coordinate makes the
    // comparison false, so it counts as a mismatch.
    ok = std::abs(got(i, 0) - w(i, 0)) <= tol && std::abs(got(i, 1) - w(i, 1)) <= tol;
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << show(got) << ", want " << show(w);
}

// Widens the logit to double before the exponential, as the tests compare scores for exact
// equality and a float computation would differ in the low digits.
double sigmoid_of(float logit) { return 1.0 / (1.0 + std::exp(-static_cast<double>(logit))); }

// Categories 1 (3 vertices), 2 (a two-point class) and 3 (4 vertices).
LabelSpace three_classes() {
  // The ids start at 1 while class indices in the logits start at 0, so index 0 stands for
  // category 1. The vertex counts 3, 2 and 4 differ so that slicing with the wrong class would
  // show.
  return LabelSpace({ClassSpec{.id = 1, .name = "lane", .n_points = 3},
                     ClassSpec{.id = 2, .name = "pole", .n_points = 2},
                     ClassSpec{.id = 3, .name = "crack", .n_points = 4}});
}

// Hand-made model outputs: every logit off, every vertex at the origin until set. Vertices
// are given in pixels of a 64 x 64 frame, so that the fractions are exact in float32.
struct Batch {
  static constexpr double kFrame = 64.0;
  std::int64_t N, K, P;
  torch::Tensor logits, points;

  // The parameters hide the members of the same name, so the tensors are sized from the arguments.
  // The batch size is not stored, since it can be read from the tensors.
  Batch(std::int64_t B, std::int64_t N, std::int64_t K, std::int64_t P)
      : N(N), K(K), P(P),
        logits(torch::full({B, N, K}, kOff)),
        points(torch::zeros({B, N, P, 2})) {}

  // Query q of image b: class index `cls` gets `logit`; the vertices fill the first slots and
  // the last one repeats over the rest, as the models emit them.
  Batch& set(std::int64_t b, std::int64_t q, std::int64_t cls, float logit, const Rows& px) {
    // Indexing yields a view, so the assignment writes into the shared logits tensor.
    logits[b][q][cls] = logit;
    // The accessor needs exactly this element type and rank, which the constructor guarantees.
    auto acc = points.accessor<float, 4>();
    for (std::int64_t j = 0; j < P; ++j) {
      // Past the end of px the index stays at the last vertex: three vertices in five slots fill
      // them as 0, 1, 2, 2, 2. px has to hold at least one vertex, and vertices beyond P are
      // ignored.
      const auto& v = px[static_cast<std::size_t>(std::min<std::int64_t>(j, px.size() - 1))];
      acc[b][q][j][0] = static_cast<float>(v[0] / kFrame);
      acc[b][q][j][1] = static_cast<float>(v[1] / kFrame);
    }
    // Returns the batch itself so that calls can be chained.
    return *this;
  }

  // Tensor copies share their storage, so the returned outputs see later calls of set on the same
  // batch.
  models::ModelOutputs outputs() const {
    models::ModelOutputs o;
    o.pred_logits = logits;
    o.pred_points = points;
    return o;
  }
};

// The same size as Batch::kFrame, so decoding gives back the very pixel coordinates that were
// passed to set.
const std::array<double, 2> kFrame64{64.0, 64.0};

// ---------------------------------------------------------------------------
// Decoding

TEST(Postprocess, ThresholdIsInclusiveAndScoresSortStablyByQuery) {
  Batch batch(1, 6, 3, 5);
  // Every query has its own x, which lets the checks below tell from the first vertex which query
  // a result came from.
  batch.set(0, 0, 0, 0.0f, {{1, 1}, {2, 2}, {3, 3}})         // probability exactly 0.5
      .set(0, 1, 0, -1e-3f, {{9, 1}, {9, 2}, {9, 3}})        // just below it
      .set(0, 2, 2, 2.0f, {{20, 1}, {20, 2}, {20, 3}, {20, 4}})
      .set(0, 3, 0, 2.0f, {{40, 1}, {40, 2}, {40, 3}})      // ties with query 2
      .set(0, 4, 2, 3.0f, {{60, 1}, {60, 2}, {60, 3}, {60, 4}})
      .set(0, 5, 1, 1.0f, {{30, 10}, {31, 50}});
  batch.logits[0][5][2] = 1.0f;  // equal class probabilities: the lower category wins
  // Suppression is off, so that the threshold and the sort order alone shape the result.
  const auto out = postprocess(batch.outputs(), three_classes(), kFrame64, std::nullopt,
                               {.score_thresh = 0.5, .nms_chamfer_px = std::nullopt});
  ASSERT_EQ(out.size(), 1u);
  struct Want {
    std::int64_t category_id;
    double score;
    double x;
  };
  // Queries 4, 2, 3, 5 and 0. Queries 2 and 3 tie at logit 2 and keep their query order although
  // their categories differ. Query 0 closes the list at exactly 0.5, and query 1 falls just short
  // of it.
  const Want want[] = {{3, sigmoid_of(3.0f), 60},
                       {3, sigmoid_of(2.0f), 20},
                       {1, sigmoid_of(2.0f), 40},
                       {2, sigmoid_of(1.0f), 30},
                       {1, 0.5, 1}};
  ASSERT_EQ(out[0].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[0][i].category_id, want[i].category_id);
    EXPECT_EQ(out[0][i].score, want[i].score);  // float64 sigmoid of the float32 logit
    EXPECT_EQ(out[0][i].points(0, 0), want[i].x);
    EXPECT_FALSE(out[0][i].cut_ends.has_value());
  }
}

TEST(Postprocess, EmptyResults) {
  const LabelSpace ls = three_classes();
  // No query reaches the threshold.
  const auto none = postprocess(Batch(2, 4, 3, 5).outputs(), ls, kFrame64);
  // One list per image comes back even when nothing is found, so results can be matched to images
  // by position.
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].empty());
  EXPECT_TRUE(none[1].empty());
  EXPECT_TRUE(postprocess(Batch(0, 4, 3, 5).outputs(), ls, kFrame64).empty());
  // No queries or no classes: empty lists, and the label space is not even checked.
  for (const auto& [n, k] : {std::pair<int, int>{0, 3}, {4, 0}, {0, 7}}) {
    SCOPED_TRACE(std::to_string(n) + " queries, " + std::to_string(k) + " classes");
    // The pair with 7 classes does not fit a label space of 3. It passes because without queries
    // there is nothing to decode.
    const auto out = postprocess(Batch(2, n, k, 5).outputs(), ls, kFrame64);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].empty() && out[1].empty());
  }
}

TEST(Postprocess, SigmoidSaturatesWithoutOverflow) {
  const std::vector<float> x{-1000.0f, -0.0f, 0.0f, 2.0f, -2.0f, 1000.0f};
  // The results are doubles, although the logits are floats.
  const std::vector<double> p = detail::sigmoid(x);
  ASSERT_EQ(p.size(), x.size());
  // e^-1000 is far below the smallest positive double, so the probability is exactly 0, just as
  // the opposite end is exactly 1.
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 0.5);
  EXPECT_EQ(p[2], 0.5);
  EXPECT_EQ(p[3], 1.0 / (1.0 + std::exp(-2.0)));
  // The probabilities of a logit and its negative add up to 1, apart from rounding.
  EXPECT_NEAR(p[3] + p[4], 1.0, 1e-15);
  EXPECT_EQ(p[5], 1.0);
}

TEST(Postprocess, MaxDetCapsCandidatesBeforeNms) {
  // Four far-apart lines of one class, scores descending with the query index.
  Batch batch(1, 4, 3, 5);
  // Queries 0 to 3 get logits 4, 3, 2 and 1 and stand at x = 0, 10, 20 and 30, so the i-th best
  // line has x = 10 * i.
  for (int q = 0; q < 4; ++q) {
    const double x = 10.0 * q;
    batch.set(0, q, 0, 4.0f - static_cast<float>(q), {{x, 1}, {x, 30}, {x, 60}});
  }
  // Suppression is off here, so the size of the result shows the cap alone.
  const auto decode = [&](std::optional<double> max_det) {
    return postprocess(batch.outputs(), three_classes(), kFrame64, std::nullopt,
                       {.max_det = max_det, .nms_chamfer_px = std::nullopt});
  };
  struct Case {
    const char* name;
    std::optional<double> max_det;
    std::size_t want;
  };
  // The cap is cut to a whole number, and a cap that is absent, NaN or not positive after the cut
  // means no limit. So 2.9 keeps two lines, while 0.5 becomes 0 and keeps all four.
  const Case cases[] = {{"none", std::nullopt, 4}, {"zero", 0.0, 4},   {"negative", -5.0, 4},
                        {"below_one", 0.5, 4},     {"truncated", 2.9, 2}, {"one", 1.0, 1},
                        {"beyond", 10.0, 4},       {"nan", kNaN, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = decode(c.max_det);
    ASSERT_EQ(out[0].size(), c.want);
    // The cap has to drop the lowest scores, so the survivors are the first lines in score order.
    for (std::size_t i = 0; i < c.want; ++i) EXPECT_EQ(out[0][i].points(0, 0), 10.0 * i);
  }
  // Infinity does not stand for no limit: it cannot become an integer and raises an error, whereas
  // NaN is let through.
  EXPECT_TRUE(throws_with<core::OverflowError>(
      [&] { decode(std::numeric_limits<double>::infinity()); },
      "cannot convert float infinity to integer"));
}

TEST(Postprocess, NmsSuppressesSameCategoryDuplicatesOnly) {
  // Query 0 and its 5 px neighbour of the same class; query 2 overlaps query 0 in another
  // class.
  Batch batch(1, 3, 3, 5);
  // The two lines of category 1 are parallel and 5 px apart. The line of category 3 lies on top of
  // the best one.
  batch.set(0, 0, 0, 3.0f, {{10, 10}, {30, 10}, {50, 10}})
      .set(0, 1, 0, 2.0f, {{10, 15}, {30, 15}, {50, 15}})
      .set(0, 2, 2, 1.0f, {{10, 10}, {30, 10}, {40, 10}, {50, 10}});
  struct Case {
    const char* name;
    std::optional<double> nms;
    std::optional<double> max_det;
    std::vector<std::int64_t> want_categories;
  };
  // The distance must be strictly below the threshold to suppress, so at 5.0 the pair that is 5
  // apart survives. An absent, zero or negative threshold turns suppression off. The last case
  // keeps one line because of the cap, not because of suppression.
  const Case cases[] = {{"on", 20.0, 40.0, {1, 3}},
                        {"none", std::nullopt, 40.0, {1, 1, 3}},
                        {"zero", 0.0, 40.0, {1, 1, 3}},
                        {"negative", -1.0, 40.0, {1, 1, 3}},
                        {"at_distance", 5.0, 40.0, {1, 1, 3}},
                        {"max_det_one", std::nullopt, 1.0, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = postprocess(batch.outputs(), three_classes(), kFrame64, std::nullopt,
                                 {.max_det = c.max_det, .nms_chamfer_px = c.nms});
    std::vector<std::int64_t> got;
    for (const Detection& d : out[0]) got.push_back(d.category_id);
    EXPECT_EQ(got, c.want_categories);
    ASSERT_FALSE(out[0].empty());
    EXPECT_EQ(out[0][0].points(0, 1), 10.0);  // the higher-scored line survives
  }
}

TEST(Postprocess, NmsMeasuresInTargetPixels) {
  // 5 model pixels apart, but 50 image pixels apart once the affine scales by 10.
  Batch batch(1, 2, 3, 5);
  batch.set(0, 0, 0, 3.0f, {{10, 10}, {30, 10}, {50, 10}})
      .set(0, 1, 0, 2.0f, {{10, 15}, {30, 15}, {50, 15}});
  // Scales both axes by 10 and leaves the shift at zero, so distances between lines grow tenfold.
  Affine scale10 = Affine::Identity();
  scale10(0, 0) = scale10(1, 1) = 10.0;
  // The default options are used on purpose. The pair merges at 5 px and not at 50, so the default
  // threshold lies between the two, and suppression has to run after the affine has been applied.
  const auto model_px = postprocess(batch.outputs(), three_classes(), kFrame64);
  const auto image_px =
      postprocess(batch.outputs(), three_classes(), kFrame64, ImageAffines{scale10});
  EXPECT_EQ(model_px[0].size(), 1u);
  EXPECT_EQ(image_px[0].size(), 2u);
}

TEST(Postprocess, SlicesToVertexCountsStraightensAndCanonicalizes) {
  // Written right to left, so that canonical order reverses every line.
  const Rows lane{{50, 5}, {30, 9}, {10, 5}};
  const Rows pole{{40, 40}, {30, 31}, {20, 40}, {10, 40}};  // bent: straightening moves it
  // Five vertices for a class that keeps four: slicing drops the last one, (20, 2).
  const Rows crack{{60, 2}, {50, 2}, {40, 2}, {30, 2}, {20, 2}};
  Batch batch(1, 3, 3, 5);
  // The descending logits fix the output order as lane, pole, crack, and the checks below index by
  // it.
  batch.set(0, 0, 0, 3.0f, lane).set(0, 1, 1, 2.0f, pole).set(0, 2, 2, 1.0f, crack);
  const LabelSpace ls = three_classes();

  struct Case {
    const char* name;
    bool straighten;
    bool all_slots;
    Rows lane, pole, crack;
  };
  // The first three slots, reversed so that the smaller x comes first.
  const Rows lane_c{{10, 5}, {30, 9}, {50, 5}};
  // With all five slots kept, the padding shows: the last vertex (10, 5) fills three slots, which
  // lead after the reversal.
  const Rows lane_all{{10, 5}, {10, 5}, {10, 5}, {30, 9}, {50, 5}};
  // The expected pole is computed by the geometry functions from all five slots, padding included,
  // because the fitted ends are awkward to write by hand. The repeated vertex carries weight in
  // the fit and so must not be left out.
  const Points pole_straight = geometry::canonicalize(geometry::straighten(
      pts({{40, 40}, {30, 31}, {20, 40}, {10, 40}, {10, 40}})));
  const Rows pole_s{{pole_straight(0, 0), pole_straight(0, 1)},
                    {pole_straight(1, 0), pole_straight(1, 1)}};
  // After slicing, the pole has just its first two vertices, (40, 40) and (30, 31). Straightening
  // returns two vertices unchanged, so both sliced rows expect the same pole. The setting makes a
  // difference only when all slots are kept, and then for the two-point class alone.
  const Case cases[] = {
      {"sliced", true, false, lane_c, {{30, 31}, {40, 40}}, {{30, 2}, {40, 2}, {50, 2}, {60, 2}}},
      {"sliced_unstraightened", false, false, lane_c, {{30, 31}, {40, 40}},
       {{30, 2}, {40, 2}, {50, 2}, {60, 2}}},
      {"all_slots", true, true, lane_all, pole_s, {{20, 2}, {30, 2}, {40, 2}, {50, 2}, {60, 2}}},
      {"all_slots_unstraightened", false, true, lane_all,
       {{10, 40}, {10, 40}, {20, 40}, {30, 31}, {40, 40}},
       {{20, 2}, {30, 2}, {40, 2}, {50, 2}, {60, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out =
        postprocess(batch.outputs(), ls, kFrame64, std::nullopt,
                    {.nms_chamfer_px = std::nullopt, .straighten_2pt = c.straighten,
                     .resample_all_to_pmax = c.all_slots});
    ASSERT_EQ(out[0].size(), 3u);
    EXPECT_TRUE(same_points(out[0][0].points, c.lane));
    // The straightened pole comes out of a fit, hence a small tolerance; the other two lines are
    // copied vertices and must match exactly.
    EXPECT_TRUE(same_points(out[0][1].points, c.pole, 1e-9));
    EXPECT_TRUE(same_points(out[0][2].points, c.crack));
  }
}

TEST(Postprocess, FrameMembersAreTruncated) {
  Batch batch(1, 1, 3, 5);
  batch.set(0, 0, 0, 3.0f, {{32, 32}, {48, 16}, {64, 64}});  // fractions 0.5, 0.25, 0.75, 1
  // The frame is cut to 640 x 480 before scaling, so the fraction 0.75 gives x = 480 exactly; with
  // 640.7 it would be 480.525.
  const auto out = postprocess(batch.outputs(), three_classes(), {640.7, 480.2});
  EXPECT_TRUE(same_points(out[0][0].points, {{320, 240}, {480, 120}, {640, 480}}));
  // A NaN frame size fails in that cut to an integer, before any coordinate is scaled.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { postprocess(batch.outputs(), three_classes(), {kNaN, 64.0}); },
      "cannot convert float NaN to integer"));
}

TEST(Postprocess, PerImageAffines) {
  Batch batch(3, 1, 3, 5);
  // The three images hold the same line, so differences in the results come from the affines
  // alone.
  for (int b = 0; b < 3; ++b) batch.set(b, 0, 0, 3.0f, {{8, 4}, {16, 4}, {24, 4}});
  Affine scale_shift = Affine::Identity();
  // Maps (x, y) to (2x + 100, 3y + 200), which takes (8, 4) to (116, 212).
  scale_shift << 2, 0, 100, 0, 3, 200, 0, 0, 1;
  // A 2x3 affine in the top rows: the last row carries no meaning.
  Affine two_rows = scale_shift;
  // If the last row entered the result, its NaN would spread to the coordinates, so equal results
  // for images 0 and 2 show that it is ignored.
  two_rows.row(2) << kNaN, 7, -7;
  const auto out = postprocess(batch.outputs(), three_classes(), kFrame64,
                               ImageAffines{scale_shift, std::nullopt, two_rows});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(same_points(out[0][0].points, {{116, 212}, {132, 212}, {148, 212}}));
  // An image without an affine stays in model pixels.
  EXPECT_TRUE(same_points(out[1][0].points, {{8, 4}, {16, 4}, {24, 4}}));
  EXPECT_TRUE(same_points(out[2][0].points, {{116, 212}, {132, 212}, {148, 212}}));
}

TEST(Postprocess, AcceptsAnyFloatTypeAndGradientStateWithoutChangingInputs) {
  Batch batch(1, 2, 3, 5);
  batch.set(0, 0, 0, 3.0f, {{8, 4}, {16, 4}, {24, 4}});
  // Double precision and a gradient requirement together: decoding has to convert the type and
  // detach before it reads values.
  const torch::Tensor logits = batch.logits.to(torch::kFloat64).requires_grad_(true);
  // The fractions 8/64, 16/64, 24/64 and 4/64 are exact even in half precision, so the expected
  // pixels need no tolerance.
  const torch::Tensor points = batch.points.to(torch::kFloat16);
  // detach alone would share storage with the logits and change along with them, so the copy needs
  // the clone.
  const torch::Tensor logits_before = logits.detach().clone();
  models::ModelOutputs o;
  o.pred_logits = logits;
  o.pred_points = points;
  const auto out = postprocess(o, three_classes(), kFrame64);
  ASSERT_EQ(out[0].size(), 1u);
  EXPECT_EQ(out[0][0].score, sigmoid_of(3.0f));
  EXPECT_TRUE(same_points(out[0][0].points, {{8, 4}, {16, 4}, {24, 4}}));
  // Decoding must work on its own copy: the values of the logits and the type of the points stay
  // as they were.
  EXPECT_TRUE(torch::equal(logits.detach(), logits_before));
  EXPECT_EQ(points.scalar_type(), torch::kFloat16);
}

TEST(Postprocess, Failures) {
  const LabelSpace ls = three_classes();
  // Fills just the two tensors; the remaining fields keep their defaults.
  const auto with = [](torch::Tensor l, torch::Tensor p) {
    models::ModelOutputs o;
    o.pred_logits = std::move(l);
    o.pred_points = std::move(p);
    return o;
  };
  struct Case {
    const char* name;
    models::ModelOutputs outputs;
    std::string message;
  };
  // Each of the first four cases breaks one rule of the two shapes: the rank of the logits, equal
  // query counts, equal batch sizes, and two coordinates per vertex. The last has matching shapes
  // but one class more than the label space, which gets its own message.
  const Case cases[] = {
      {"logits_2d", with(torch::zeros({2, 100}), torch::zeros({2, 100, 20, 2})),
       "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got (2, 100) and "
       "(2, 100, 20, 2)"},
      {"queries_differ", with(torch::zeros({2, 100, 3}), torch::zeros({2, 99, 20, 2})),
       "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got (2, 100, 3) "
       "and (2, 99, 20, 2)"},
      {"batch_differs", with(torch::zeros({2, 100, 3}), torch::zeros({1, 100, 20, 2})),
       "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got (2, 100, 3) "
       "and (1, 100, 20, 2)"},
      {"not_xy", with(torch::zeros({2, 100, 3}), torch::zeros({2, 100, 20, 3})),
       "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got (2, 100, 3) "
       "and (2, 100, 20, 3)"},
      {"classes_differ", with(torch::zeros({2, 100, 4}), torch::zeros({2, 100, 20, 2})),
       "pred_logits has 4 classes but the labelspace has 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>([&] { postprocess(c.outputs, ls, kFrame64); },
                                              c.message));
  }
  // The length check comes before any image is decoded (the class count is wrong too).
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        postprocess(with(torch::zeros({2, 10, 4}), torch::zeros({2, 10, 5, 2})), ls, kFrame64,
                    ImageAffines{std::nullopt, std::nullopt, std::nullopt});
      },
      "to_image_px has 3 entries for a batch of 2"));
  // Leaving a tensor undefined counts as a missing key, and the error text is the quoted name of
  // that key.
  models::ModelOutputs no_logits;
  no_logits.pred_points = torch::zeros({1, 1, 2, 2});
  EXPECT_TRUE(throws_with<core::KeyError>([&] { postprocess(no_logits, ls, kFrame64); },
                                          "'pred_logits'"));
  models::ModelOutputs no_points;
  no_points.pred_logits = torch::zeros({1, 1, 3});
  EXPECT_TRUE(throws_with<core::KeyError>([&] { postprocess(no_points, ls, kFrame64); },
                                          "'pred_points'"));

  // 6 values fit 2 queries x 3 classes and 20 fit 2 queries x 5 vertices x 2 coordinates, so the
  // buffers match the good shapes and only the shape lists below are wrong.
  const std::vector<double> prob(6, 0.9);
  const std::vector<float> points(20, 0.5f);
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        // decode_image takes bare pointers with separate shapes, so the shape check is its only
        // guard on what it reads. Here the points have one dimension too many.
        detail::decode_image({prob.data(), {2, 3}}, {points.data(), {2, 5, 2, 1}},
                             ls.n_points_table(), {64, 64}, std::nullopt, {});
      },
      "bad per-image shapes prob (2, 3), points (2, 5, 2, 1)"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] {
        // Now the probabilities lack a dimension. A shape with a single entry is printed with a
        // trailing comma, as (6,).
        detail::decode_image({prob.data(), {6}}, {points.data(), {2, 5, 2}},
                             ls.n_points_table(), {64, 64}, std::nullopt, {});
      },
      "bad per-image shapes prob (6,), points (2, 5, 2)"));
}

// ---------------------------------------------------------------------------
// Chamfer NMS

Detection det(std::int64_t cid, double score, const Rows& rows) {
  return Detection{.category_id = cid, .score = score, .points = pts(rows)};
}

// The scores within a test case differ from each other, so the list of scores identifies which
// lines survived.
std::vector<double> scores_of(const std::vector<Detection>& dets) {
  std::vector<double> s;
  for (const Detection& d : dets) s.push_back(d.score);
  return s;
}

// Horizontal 31 px segment at height y: its 32 samples fall on whole pixels, so the Chamfer
// distance between two of them is exactly their height difference.
Rows segment(double y) { return {{0, y}, {31, y}}; }

TEST(ChamferNms, KeepsOrSuppressesByDistanceCategoryAndRetention) {
  // The closest doubles on either side of 5, which test the comparison at its finest step.
  const double below5 = std::nextafter(5.0, 0.0), above5 = std::nextafter(5.0, 10.0);
  struct Case {
    const char* name;
    std::vector<Detection> dets;
    std::optional<double> thresh;
    std::vector<double> want_scores;
  };
  // Exactly 5 apart, so the cases can set the threshold at the distance or one step beside it.
  const std::vector<Detection> pair{det(1, 0.9, segment(0)), det(1, 0.8, segment(5))};
  // In suppressed_never_suppress the second line is 4 from the first and goes. The third is 4 from
  // the second but 8 from the first, and as only kept lines may suppress, it stays at threshold 5.
  // Lines with a NaN vertex have a NaN distance, which is not below any threshold, so they neither
  // remove others nor get removed. With an infinite threshold each finite distance is below it,
  // however far apart the lines are.
  const Case cases[] = {
      {"empty", {}, 20.0, {}},
      {"single", {det(1, 0.9, segment(0))}, 20.0, {0.9}},
      {"single_nan_thresh", {det(1, 0.9, segment(0))}, kNaN, {0.9}},
      {"thresh_none", pair, std::nullopt, {0.9, 0.8}},
      {"thresh_zero", pair, 0.0, {0.9, 0.8}},
      {"thresh_negative", pair, -1.0, {0.9, 0.8}},
      {"at_thresh", pair, 5.0, {0.9, 0.8}},
      {"just_below_thresh", pair, above5, {0.9}},
      {"just_above_thresh", pair, below5, {0.9, 0.8}},
      {"suppressed_never_suppress",
       {det(1, 0.9, segment(0)), det(1, 0.8, segment(4)), det(1, 0.7, segment(8))},
       5.0,
       {0.9, 0.7}},
      {"other_category", {det(1, 0.9, segment(0)), det(2, 0.8, segment(0))}, 20.0, {0.9, 0.8}},
      {"first_of_each_category",
       {det(2, 0.9, segment(0)), det(1, 0.8, segment(1)), det(2, 0.7, segment(2)),
        det(1, 0.6, segment(3))},
       20.0,
       {0.9, 0.8}},
      {"nan_vertex_neither_suppresses_nor_is_suppressed",
       {det(1, 0.9, {{0, 0}, {15, kNaN}, {31, 0}}), det(1, 0.8, segment(0)),
        det(1, 0.7, {{0, 1}, {kNaN, 1}, {31, 1}})},
       20.0,
       {0.9, 0.8, 0.7}},
      {"far_apart_kept", {det(1, 0.9, segment(0)), det(1, 0.8, segment(1e6))}, 20.0, {0.9, 0.8}},
      {"infinite_thresh", {det(1, 0.9, segment(0)), det(1, 0.8, segment(1e6))},
       std::numeric_limits<double>::infinity(), {0.9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scores_of(chamfer_nms(c.dets, c.thresh)), c.want_scores);
  }
}

TEST(ChamferNms, MatchesPairwiseChamferOnRandomScenes) {
  // The boxes may rule a pair out only when its distance could not be below the threshold:
  // compare with the plain algorithm over scenes of mixed near and far lines and thresholds
  // set to distances that occur.
  std::mt19937_64 rng(11);
  // A jitter of up to 6 on a field 200 wide gives copies close to their source, while fresh lines
  // mostly land farther off.
  std::uniform_real_distribution<double> at(0.0, 200.0), jitter(-6.0, 6.0);
  // Two categories make same-class pairs common, and a count of 1 brings in lines of a single
  // vertex.
  std::uniform_int_distribution<int> cat(1, 2), nv(1, 6);
  for (int scene = 0; scene < 200; ++scene) {
    std::vector<Detection> dets;
    for (int i = 0; i < 12; ++i) {
      Rows rows;
      // Each third line, starting with the first, is drawn afresh; the others are jittered copies
      // of a line already in the scene.
      if (!dets.empty() && i % 3 != 0) {
        // A near copy of an earlier line.
        const Points& src = dets[static_cast<std::size_t>(rng() % dets.size())].points;
        // src refers into dets, so the copy is finished before the push_back below, which may move
        // the elements.
        for (Eigen::Index k = 0; k < src.rows(); ++k) {
          rows.push_back({src(k, 0) + jitter(rng), src(k, 1) + jitter(rng)});
        }
      } else {
        const int n = nv(rng);
        for (int k = 0; k < n; ++k) rows.push_back({at(rng), at(rng)});
      }
      // The scores fall with i, so the list is already in the order of decreasing score that the
      // greedy loop below relies on.
      dets.push_back(det(cat(rng), 1.0 - 0.01 * i, rows));
    }
    const double thresh =
        geometry::chamfer_distance(dets[0].points, dets[1 + scene % 11].points, NMS_SAMPLES);
    // The reference result: walk the lines by falling score and keep one unless a kept line of its
    // category is closer than the threshold.
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < dets.size(); ++i) {
      bool suppressed = false;
      for (std::size_t r : want) {
        if (dets[r].category_id == dets[i].category_id &&
            geometry::chamfer_distance(dets[r].points, dets[i].points, NMS_SAMPLES) < thresh) {
          suppressed = true;
          break;
        }
      }
      if (!suppressed) want.push_back(i);
    }
    // Compares indices and not scores, and stops at the first scene that differs, naming it so
    // that it can be replayed from the fixed seed.
    ASSERT_EQ(detail::nms_keep(dets, thresh), want) << "scene " << scene;
  }
}

TEST(ChamferNms, BadLinesFailInTheDistanceEvenWhenFarApart) {
  const std::vector<Detection> far{det(1, 0.9, segment(0)), det(1, 0.8, segment(1e6))};
  // The third argument is the sample count, and 0 is not allowed. The two lines are so far apart
  // that a box test could rule the pair out, but the error must not disappear with it.
  EXPECT_THROW(chamfer_nms(far, 20.0, 0), core::ValueError);
  // A line without vertices has no extent to compare, and it has to raise the same kind of error
  // instead of being kept or dropped quietly.
  const std::vector<Detection> empty_line{det(1, 0.9, segment(0)), det(1, 0.8, {})};
  EXPECT_THROW(chamfer_nms(empty_line, 20.0), core::ValueError);
}

// ---------------------------------------------------------------------------
// Batch postprocessing

TEST(PostprocessBatch, ReadsEvalSettingsWithDefaults) {
  struct Case {
    const char* name;
    Json cfg;
    PostprocessOptions want;
  };
  // An absent setting takes its default, and null, an empty object and false all count as no
  // settings. A zero threshold is stored as 0.0 and not as an absent value. The number 2.9 stays
  // as it is, because the cut to a whole number happens later, during decoding. Text is accepted
  // for the score threshold, with spaces around it.
  const Case cases[] = {
      {"null", nullptr, {}},
      {"empty", Json::object(), {}},
      {"false", false, {}},
      {"unknown_keys_ignored", {{"iou", 0.5}, {"max_det", 7}}, {.max_det = 7.0}},
      {"max_det_none", {{"max_det", nullptr}}, {.max_det = std::nullopt}},
      {"max_det_float", {{"max_det", 2.9}}, {.max_det = 2.9}},
      {"nms_zero", {{"nms_chamfer_px", 0}}, {.nms_chamfer_px = 0.0}},
      {"straighten_zero", {{"straighten_2pt", 0}}, {.straighten_2pt = false}},
      {"score_text", {{"score_thresh", " 0.5 "}}, {.score_thresh = 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PostprocessOptions got = detail::options_from_eval(c.cfg);
    EXPECT_EQ(got.score_thresh, c.want.score_thresh);
    EXPECT_EQ(got.max_det, c.want.max_det);
    EXPECT_EQ(got.nms_chamfer_px, c.want.nms_chamfer_px);
    EXPECT_EQ(got.straighten_2pt, c.want.straighten_2pt);
    // No key of the settings in this table turns this option on, so it stays off throughout.
    EXPECT_FALSE(got.resample_all_to_pmax);
  }
  // Null is meaningful for max_det, where it lifts the cap, but not for the two thresholds, which
  // must be numbers.
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { detail::options_from_eval({{"score_thresh", nullptr}}); },
      "float() argument must be a string or a real number, not 'NoneType'"));
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { detail::options_from_eval({{"nms_chamfer_px", nullptr}}); },
      "float() argument must be a string or a real number, not 'NoneType'"));
  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { detail::options_from_eval({{"nms_chamfer_px", "far"}}); },
      "could not convert string to float: 'far'"));
  // Unlike the score threshold, max_det is not converted from text: it is compared with a number
  // first, and that comparison fails.
  EXPECT_TRUE(throws_with<core::TypeError>(
      [] { detail::options_from_eval({{"max_det", "5"}}); },
      "'>' not supported between instances of 'str' and 'int'"));
  EXPECT_TRUE(throws_with<core::TypeError>([] { detail::options_from_eval(Json::array({1})); },
                                           "eval settings must be a mapping, got list"));
}

TEST(PostprocessBatch, UsesEachItemsFrameAndAffineAndCollectsGroundTruth) {
  Batch batch(3, 2, 3, 5);
  for (int b = 0; b < 3; ++b) {
    batch.set(b, 0, 0, 3.0f, {{32, 16}, {48, 16}, {64, 16}});
    // In the frames below the second line ends up 7.5, 8 and 1 px from the first, near enough for
    // the default suppression to remove it.
    batch.set(b, 1, 0, 2.0f, {{32, 17}, {48, 17}, {64, 17}});  // a near duplicate
  }
  Affine shift = geometry::affine_translate(1000.0, 2000.0);
  // The items differ in what they provide: the first has an affine and a crowd record, the second
  // a fractional frame and no ground truth, the third an empty ground-truth list.
  std::vector<ItemMeta> metas{
      {.frame_size = {640, 480}, .to_image_px = shift,
       .gt = std::vector<GroundTruthRecord>{{.category_id = 2, .points = pts({{1, 2}, {3, 4}}),
                                             .iscrowd = true}}},
      {.frame_size = {512.9, 512.2}},
      {.frame_size = {64, 64}, .gt = std::vector<GroundTruthRecord>{}},
  };
  const LabelSpace ls = three_classes();

  const BatchDetections got = postprocess_batch(batch.outputs(), metas, ls);
  ASSERT_EQ(got.preds.size(), 3u);
  for (const auto& p : got.preds) ASSERT_EQ(p.size(), 1u);  // NMS on by default
  // The fraction 0.5 of 640 is 320, shifted by 1000 to 1320; the fraction 0.25 of 480 is 120,
  // shifted by 2000 to 2120.
  EXPECT_TRUE(same_points(got.preds[0][0].points, {{1320, 2120}, {1480, 2120}, {1640, 2120}}));
  // The frame of 512.9 x 512.2 is cut to 512 x 512, so the coordinates come out as whole numbers.
  EXPECT_TRUE(same_points(got.preds[1][0].points, {{256, 128}, {384, 128}, {512, 128}}));
  EXPECT_TRUE(same_points(got.preds[2][0].points, {{32, 16}, {48, 16}, {64, 16}}));
  // One item with ground truth is enough for the batch to report it; the item without any then
  // gets an empty list, so that positions still match the images.
  ASSERT_TRUE(got.gts.has_value());
  ASSERT_EQ(got.gts->size(), 3u);
  ASSERT_EQ((*got.gts)[0].size(), 1u);
  EXPECT_EQ((*got.gts)[0][0].category_id, 2);
  EXPECT_TRUE((*got.gts)[0][0].iscrowd);
  // Ground truth is taken to be in image pixels already, so the item's affine is not applied to
  // it.
  EXPECT_TRUE(same_points((*got.gts)[0][0].points, {{1, 2}, {3, 4}}));  // not mapped
  EXPECT_TRUE((*got.gts)[1].empty());
  EXPECT_TRUE((*got.gts)[2].empty());

  // Settings come from the section: NMS off keeps the duplicate, a high threshold drops all.
  const BatchDetections no_nms =
      postprocess_batch(batch.outputs(), metas, ls, {{"nms_chamfer_px", 0}});
  // Both lines of the second item are back once suppression is off.
  EXPECT_EQ(no_nms.preds[1].size(), 2u);
  const BatchDetections strict =
      postprocess_batch(batch.outputs(), metas, ls, {{"score_thresh", 0.99}});
  // The best line has logit 3, a probability of about 0.953, which is below 0.99.
  EXPECT_TRUE(strict.preds[0].empty());

  // Without any ground truth there is none to report.
  for (ItemMeta& m : metas) m.gt.reset();
  // Unset and empty differ here: with no list in any item the field itself is unset, which tells a
  // missing ground truth from images without lines.
  EXPECT_FALSE(postprocess_batch(batch.outputs(), metas, ls).gts.has_value());
}

TEST(PostprocessBatch, EmptyBatchAndFailures) {
  const LabelSpace ls = three_classes();
  // An empty batch with no metas is valid and yields no predictions, nor any ground truth.
  const BatchDetections empty = postprocess_batch(Batch(0, 5, 3, 5).outputs(), {}, ls);
  EXPECT_TRUE(empty.preds.empty());
  EXPECT_FALSE(empty.gts.has_value());

  const Batch two(2, 5, 3, 5);
  // One meta more than the batch has images.
  const std::vector<ItemMeta> three(3, ItemMeta{.frame_size = {64, 64}});
  EXPECT_TRUE(throws_with<core::ValueError>([&] { postprocess_batch(two.outputs(), three, ls); },
                                            "3 metas for a batch of 2"));
  const Batch bad(2, 5, 3, 5);
  models::ModelOutputs o = bad.outputs();
  o.pred_points = torch::zeros({2, 5, 5});
  // The outputs have a bad shape and the number of metas is wrong too. The shape error wins, as
  // the batch size can only be trusted once the shapes agree.
  EXPECT_TRUE(throws_with<core::ValueError>(
      [&] { postprocess_batch(o, three, ls); },
      "outputs must be pred_logits (B, N, K) and pred_points (B, N, P, 2); got (2, 5, 3) and "
      "(2, 5, 5)"));
  // A bad setting fails before any item is decoded, even one whose frame cannot be read.
  const std::vector<ItemMeta> nan_frames(2, ItemMeta{.frame_size = {kNaN, 64}});
  // Both the setting and the frames are bad. A TypeError shows that the settings are read first,
  // because the frames alone raise the ValueError expected below.
  EXPECT_THROW(postprocess_batch(two.outputs(), nan_frames, ls, {{"score_thresh", nullptr}}),
               core::TypeError);
  EXPECT_THROW(postprocess_batch(two.outputs(), nan_frames, ls), core::ValueError);
}

TEST(GroundTruthRecord, FromMappingMatchesRecordForm) {
  struct Case {
    const char* name;
    Json entry;
    std::int64_t category_id;
    bool iscrowd;
  };
  // Points may be nested or flat, as as_points allows. The category is converted to an integer, so
  // 2.7 becomes 2 and the text 1 becomes the number 1. A missing or null crowd flag reads as
  // false.
  const Case cases[] = {
      {"crowd", {{"category_id", 3}, {"points", {{1, 2}, {3, 4.5}}}, {"iscrowd", 1}}, 3, true},
      {"no_crowd_key", {{"points", {1, 2, 3, 4.5}}, {"category_id", 2.7}}, 2, false},
      {"crowd_none", {{"category_id", "1"}, {"points", {{1, 2}, {3, 4.5}}}, {"iscrowd", nullptr}},
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the JSON form. The three cases spell the same two points in different ways, so one
    // expected line serves them all.
    const GroundTruthRecord r = GroundTruthRecord::from_dict(c.entry);
    EXPECT_EQ(r.category_id, c.category_id);
    EXPECT_EQ(r.iscrowd, c.iscrowd);
    EXPECT_TRUE(same_points(r.points, {{1, 2}, {3, 4.5}}));
    // The same record handed over directly comes back equal.
    const auto back = gt_from_meta(ItemMeta{.gt = std::vector<GroundTruthRecord>{r}});
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].category_id, r.category_id);
    EXPECT_EQ((*back)[0].iscrowd, r.iscrowd);
    EXPECT_TRUE(same_points((*back)[0].points, {{1, 2}, {3, 4.5}}));
  }
  // An item whose ground truth was not set yields no list at all, as opposed to an empty one.
  EXPECT_FALSE(gt_from_meta(ItemMeta{}).has_value());
  // Category and points are both required, unlike the crowd flag, and the error text is the quoted
  // name of the missing key.
  EXPECT_TRUE(throws_with<core::KeyError>(
      [] { GroundTruthRecord::from_dict({{"points", Json::array()}}); }, "'category_id'"));
  EXPECT_TRUE(throws_with<core::KeyError>(
      [] { GroundTruthRecord::from_dict({{"category_id", 1}}); }, "'points'"));
  // A value that is no mapping fails with a type error naming the first field that was looked up.
  EXPECT_TRUE(throws_with<core::TypeError>([] { GroundTruthRecord::from_dict(5); },
                                           "'int' object has no attribute 'category_id'"));
}

}  // namespace
}  // namespace quoril_tavrin::infer
