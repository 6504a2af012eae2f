/*
 * Checks how noisy copies of target lines are turned into extra decoder queries. Targets come from
 * one builder and go through forward together with random content and position tables; the tests
 * then read the copies back by viewing the flat query axis as copy by vertex slot. Within an
 * image, copies are ordered by group, then positive before negative half, then instance slot, and
 * most index arithmetic here rests on that order. Tests about randomness reseed the global
 * generator and repeat the draws, so both the number and the order of draws are part of what is
 * checked.
 */
#include "quoril_tavrin/models/denoising.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/param_table.hpp"

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::parameters_match;
using quoril_tavrin::testing::throws_with;
using Shape = std::vector<std::int64_t>;

// A batch of B images with G instance positions of S vertex slots; `real[b][g]` marks the
// real instances. Vertex j of instance g of image b sits at (0.1 + 0.1 g + 0.02 j, 0.3 + 0.1 b
// + 0.03 j), label g % 3 + 1, n_points S.
TargetBatch make_targets(const std::vector<std::vector<bool>>& real, std::int64_t slots) {
  // The first row sets the instance axis for the whole batch, so all rows must have the same
  // length. An empty batch gets length 0 without touching real[0].
  const auto batch = static_cast<std::int64_t>(real.size());
  const auto gmax = batch == 0 ? 0 : static_cast<std::int64_t>(real[0].size());
  TargetBatch t;
  t.labels = torch::zeros({batch, gmax}, torch::kInt64);
  t.inst_mask = torch::zeros({batch, gmax}, torch::kBool);
  t.points = torch::zeros({batch, gmax, slots, 2});
  // Padding positions get a full vertex count too; inst_mask alone tells them apart from real
  // instances.
  t.n_points = torch::full({batch, gmax}, slots, torch::kInt64);
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t g = 0; g < gmax; ++g) {
      t.inst_mask[b][g] = static_cast<bool>(real[b][g]);
      t.labels[b][g] = g % 3 + 1;
      for (std::int64_t j = 0; j < slots; ++j) {
        // The x offset wraps after 7 instances to keep large batches inside the unit square:
        // instance 49 starts at 0.1 again, where an unwrapped formula would give 5.0.
        t.points[b][g][j][0] = 0.1 + 0.1 * static_cast<double>(g % 7) + 0.02 * j;
        t.points[b][g][j][1] = 0.3 + 0.1 * b + 0.03 * j;
      }
    }
  }
  return t;
}

struct Tables {
  torch::Tensor pt_content;
  torch::Tensor pt_pos;
};

Tables tables(std::int64_t p, std::int64_t d) {
  return {torch::randn({p, d}), torch::randn({p, d})};
}

// The generator's state, read as the next draws after a fixed seed.
torch::Tensor next_draws() { return torch::rand({8}); }

TEST(DNQueryGenerator, DefaultsAndLearnedTables) {
  DNQueryGenerator gen(3, 5, 8);
  EXPECT_EQ(gen->label_noise, 0.2);
  EXPECT_EQ(gen->point_noise, 0.03);
  EXPECT_EQ(gen->neg_scale, 2.0);
  EXPECT_EQ(gen->max_instances, 40);
  EXPECT_EQ(gen->max_groups, 5);
  // The label table has one row more than there are classes, 4 for 3 classes. The last row serves
  // the padding slots.
  EXPECT_TRUE(
      parameters_match(*gen, {{"label_embed.weight", {4, 8}}, {"dn_indicator.weight", {1, 8}}}));
}

TEST(DNQueryGenerator, GroupCountFollowsTheInstanceBudget) {
  struct Case {
    const char* name;
    std::int64_t max_instances, max_groups, max_gt, want;
  };
  // The expected counts follow max_instances / max_gt rounded down, raised to at least 1 and then
  // capped at max_groups. With a budget of 40, 9 instances give 4 groups, 14 give 2 and 50 still
  // give 1. An empty batch counts as one instance, and a cap of 0 wins over the minimum of 1.
  const Case cases[] = {
      {"none", 40, 5, 0, 5},        {"one", 40, 5, 1, 5},       {"eight", 40, 5, 8, 5},
      {"nine", 40, 5, 9, 4},        {"ten", 40, 5, 10, 4},      {"eleven", 40, 5, 11, 3},
      {"thirteen", 40, 5, 13, 3},   {"fourteen", 40, 5, 14, 2}, {"twenty", 40, 5, 20, 2},
      {"twenty_one", 40, 5, 21, 1}, {"fifty", 40, 5, 50, 1},    {"no_budget_0", 0, 5, 0, 1},
      {"no_budget_7", 0, 5, 7, 1},  {"no_groups", 40, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DNQueryGenerator gen(
        2, 4, 8,
        DNQueryGeneratorOptions{.max_instances = c.max_instances, .max_groups = c.max_groups});
    EXPECT_EQ(gen->num_groups_for(c.max_gt), c.want);
  }
}

TEST(BuildDnAttnMask, BlocksEverythingOutsideTheQuerysOwnGroup) {
  // Of the 10 queries, 0..3 are the ordinary ones, 4..6 the first group and 7..9 the second. Each
  // block sees itself and nothing else, in both directions.
  const auto mask = build_dn_attn_mask(4, 6, 2, 3);
  ASSERT_EQ(mask.sizes().vec(), (Shape{10, 10}));
  EXPECT_EQ(mask.scalar_type(), torch::kBool);
  EXPECT_EQ(mask.device(), torch::Device(torch::kCPU));
  auto want = torch::ones({10, 10}, torch::kBool);
  want.slice(0, 0, 4).slice(1, 0, 4).fill_(false);
  want.slice(0, 4, 7).slice(1, 4, 7).fill_(false);
  want.slice(0, 7, 10).slice(1, 7, 10).fill_(false);
  EXPECT_TRUE(torch::equal(mask, want));

  // With no groups the per-group size of 5 does not matter, since 0 * 5 still equals n_dn, and the
  // ordinary queries see one another freely.
  EXPECT_TRUE(torch::equal(build_dn_attn_mask(3, 0, 0, 5), torch::zeros({3, 3}, torch::kBool)));
  auto groups_only = torch::ones({4, 4}, torch::kBool);
  groups_only.slice(0, 0, 2).slice(1, 0, 2).fill_(false);
  groups_only.slice(0, 2, 4).slice(1, 2, 4).fill_(false);
  EXPECT_TRUE(torch::equal(build_dn_attn_mask(0, 4, 2, 2), groups_only));

  // Two groups of 3 need 6 queries, so a total of 5 is refused instead of producing a mask with
  // misplaced blocks.
  EXPECT_TRUE(throws_with<core::ValueError>([] { build_dn_attn_mask(4, 5, 2, 3); },
                                            "groups * dn_per_group = 6 != n_dn = 5"));
}

TEST(DNQueryGenerator, NoRealInstanceGivesNoneAndDrawsNothing) {
  DNQueryGenerator gen(3, 4, 8);
  const auto t = tables(4, 8);
  struct Case {
    const char* name;
    TargetBatch targets;
  };
  // Built by hand because make_targets would give an empty batch an instance axis of 0, while this
  // case keeps that axis at 2.
  TargetBatch no_images;
  no_images.labels = torch::zeros({0, 2}, torch::kInt64);
  no_images.inst_mask = torch::zeros({0, 2}, torch::kBool);
  no_images.points = torch::zeros({0, 2, 4, 2});
  no_images.n_points = torch::zeros({0, 2}, torch::kInt64);
  const Case cases[] = {
      {"all_padding", make_targets({{false, false}, {false, false}}, 4)},
      {"empty_instance_axis", make_targets({{}, {}}, 4)},
      {"no_images", no_images},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers drawn after forward are compared with the first numbers after the same seed.
    // They agree only if forward left the generator where it was.
    torch::manual_seed(5);
    EXPECT_FALSE(gen->forward(c.targets, 2, t.pt_content, t.pt_pos).has_value());
    const auto after = next_draws();
    torch::manual_seed(5);
    EXPECT_TRUE(torch::equal(after, next_draws()));
  }
}

TEST(DNQueryGenerator, SlotCountAgainstPMax) {
  // With both kinds of noise off, the copies can be compared exactly with the source vertices.
  DNQueryGenerator gen(3, 4, 8, DNQueryGeneratorOptions{.label_noise = 0.0, .point_noise = 0.0});
  const auto t = tables(4, 8);
  // More slots than the model has fails before any draw, also without a real instance.
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "real" : "padding");
    torch::manual_seed(5);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { gen->forward(make_targets({{real}}, 5), 1, t.pt_content, t.pt_pos); },
        "targets carry 5 vertex slots but the model has p_max=4"));
    const auto after = next_draws();
    torch::manual_seed(5);
    EXPECT_TRUE(torch::equal(after, next_draws()));
  }
  // Fewer slots repeat the last one; without noise an unreversed copy is the line itself.
  auto targets = make_targets({{true}}, 2);
  targets.n_points.fill_(2);
  const auto out = gen->forward(targets, 1, t.pt_content, t.pt_pos);
  ASSERT_TRUE(out.has_value());
  const auto ref = out->ref.view({1, -1, 4, 2});
  const auto src = targets.points[0][0];
  const auto want = torch::stack({src[0], src[1], src[1], src[1]});
  // A reversed copy reads vertex max(count - 1 - j, 0) for slot j. With 2 vertices and 4 slots
  // that gives 1, 0, 0, 0, so the padding repeats the line's first vertex.
  const auto want_rev = torch::stack({src[1], src[0], src[0], src[0]});
  for (std::int64_t k = 0; k < out->dn_meta.num_instances; ++k) {
    SCOPED_TRACE(k);
    const bool rev = out->dn_meta.reversed[0][k].item<bool>();
    EXPECT_TRUE(torch::equal(ref[0][k], rev ? want_rev : want));
  }
}

TEST(DNQueryGenerator, LayoutOfGroupsHalvesAndPaddingSlots) {
  const std::int64_t K = 3, P = 4, D = 8;
  DNQueryGenerator gen(K, P, D, DNQueryGeneratorOptions{.label_noise = 0.0, .point_noise = 0.0});
  const auto t = tables(P, D);
  const auto targets = make_targets({{true, true, true, false}, {false, false, true, false}}, P);
  // The second argument is 7 although there are two images. The expected batch axis below is 2, so
  // it follows the targets and not this number.
  const auto out = gen->forward(targets, 7, t.pt_content, t.pt_pos);
  ASSERT_TRUE(out.has_value());
  const auto& meta = out->dn_meta;
  // The fullest image has 3 real instances. 40 / 3 allows 13 groups, capped at 5; each group holds
  // 3 positive and 3 negative copies, which makes 30 copies of P queries each.
  EXPECT_EQ(meta.num_groups, 5);
  EXPECT_EQ(meta.dn_per_group, 6);
  EXPECT_EQ(meta.num_instances, 30);
  EXPECT_EQ(out->content.sizes().vec(), (Shape{2, 30 * P, D}));
  EXPECT_EQ(out->pos_static.sizes().vec(), (Shape{2, 30 * P, D}));
  EXPECT_EQ(out->ref.sizes().vec(), (Shape{2, 30 * P, 2}));
  for (const auto* m : {&meta.gt_index, &meta.is_negative, &meta.reversed, &meta.noised_labels}) {
    EXPECT_EQ(m->sizes().vec(), (Shape{2, 30}));
  }
  EXPECT_EQ(meta.gt_index.scalar_type(), torch::kInt64);
  EXPECT_EQ(meta.noised_labels.scalar_type(), torch::kInt64);
  // A view made by expanding one row over the batch would have stride 0 and fail this, so the
  // flags need an element of memory for each copy.
  EXPECT_TRUE(meta.is_negative.is_contiguous());

  // Real instances are packed to the front. The second image has just one, at position 2, so its
  // other two slots are padding with index -1.
  const std::int64_t slots_gt[2][3] = {{0, 1, 2}, {2, -1, -1}};
  const auto label_w = gen->label_embed->weight;
  const auto indicator = gen->dn_indicator->weight[0];
  const auto content = out->content.view({2, 30, P, D});
  const auto pos = out->pos_static.view({2, 30, P, D});
  const auto ref = out->ref.view({2, 30, P, 2});
  for (std::int64_t b = 0; b < 2; ++b) {
    for (std::int64_t k = 0; k < 30; ++k) {
      SCOPED_TRACE(::testing::Message() << "image " << b << " copy " << k);
      // k % 3 is the instance slot and (k / 3) % 2 the half. Copy 4, for example, is slot 1 in the
      // negative half of group 0, and copy 7 is slot 1 in the positive half of group 1.
      const std::int64_t gt = slots_gt[b][k % 3];
      EXPECT_EQ(meta.gt_index[b][k].item<std::int64_t>(), gt);
      EXPECT_EQ(meta.is_negative[b][k].item<bool>(), (k / 3) % 2 == 1);
      const std::int64_t label = gt < 0 ? 0 : targets.labels[b][gt].item<std::int64_t>();
      EXPECT_EQ(meta.noised_labels[b][k].item<std::int64_t>(), label);
      // Labels count from 1 while table rows count from 0, so label 1 reads row 0. Padding has
      // label 0 and reads the extra row K; subtracting 1 there would give -1.
      const auto row = label_w[label == 0 ? K : label - 1];
      EXPECT_TRUE(torch::allclose(content[b][k], row + t.pt_content + indicator, 1e-6, 1e-6));
      EXPECT_TRUE(torch::equal(pos[b][k], t.pt_pos));
      if (gt < 0) {
        // Padding slots sit at the image centre, exactly so here because the point noise is 0.
        EXPECT_TRUE(torch::equal(ref[b][k], torch::full({P, 2}, 0.5)));
      }
    }
  }
}

TEST(DNQueryGenerator, SlotSelectionTakesRealPositionsInIndexOrder) {
  DNQueryGenerator gen(3, 2, 8, DNQueryGeneratorOptions{.label_noise = 0.0, .point_noise = 0.0});
  const auto t = tables(2, 8);
  const auto sparse =
      gen->forward(make_targets({{false, true, false, true}}, 2), 1, t.pt_content, t.pt_pos);
  ASSERT_TRUE(sparse.has_value());
  // Positions 1 and 3 are real and become slots 0 and 1. The first two copies are the positive
  // half of the first group, so they show the packing directly.
  EXPECT_TRUE(torch::equal(sparse->dn_meta.gt_index[0].slice(0, 0, 2),
                           torch::tensor({1, 3}, torch::kInt64)));

  // 50 real lines: the 40 lowest-indexed are copied, in one group.
  const auto crowded =
      gen->forward(make_targets({std::vector<bool>(50, true)}, 2), 1, t.pt_content, t.pt_pos);
  ASSERT_TRUE(crowded.has_value());
  // The 50 instances are cut to 40 slots, leaving room for 40 / 40 = 1 group. Its positive and
  // negative halves make 80 copies, with the same 40 indices in each half.
  EXPECT_EQ(crowded->dn_meta.num_groups, 1);
  EXPECT_EQ(crowded->dn_meta.num_instances, 80);
  const auto ids = torch::arange(40, torch::kInt64);
  EXPECT_TRUE(torch::equal(crowded->dn_meta.gt_index[0], torch::cat({ids, ids})));
}

// Replays the five draws after the same seed and builds the expected copies element by
// element, so the draw order, shapes and noise formulas are all pinned down.
TEST(DNQueryGenerator, NoiseReversalAndLabelFlipsFollowTheFiveDraws) {
  const std::int64_t K = 4, P = 3, B = 2;
  const double lambda = 0.2, neg_scale = 3.0, label_noise = 0.5;
  DNQueryGenerator gen(
      K, P, 8,
      DNQueryGeneratorOptions{
          .label_noise = label_noise, .point_noise = lambda, .neg_scale = neg_scale});
  const auto t = tables(P, 8);
  auto targets = make_targets({{true, false, true}, {true, false, false}}, P);
  targets.n_points = torch::tensor({{2, 3, 0}, {9, 3, 3}}, torch::kInt64);  // 0 -> 1, 9 -> P
  targets.points[0][2].fill_(0.95);  // pushed past 1 by the noise, then clamped

  // The seed is set after the tables are drawn, so that forward's noise is the first thing taken
  // from it. The replay below starts from the same point.
  torch::manual_seed(21);
  const auto out = gen->forward(targets, B, t.pt_content, t.pt_pos);
  ASSERT_TRUE(out.has_value());
  // The fullest image has 2 real instances, which gives 5 groups of 2 halves with 2 slots each, so
  // 20 copies per image.
  const std::int64_t n_gt = 2, groups = 5, N = groups * 2 * n_gt;
  ASSERT_EQ(out->dn_meta.num_instances, N);

  torch::manual_seed(21);
  // Order and shapes must match forward exactly, because each draw starts where the previous one
  // ended. The draws cover padding copies as well. The upper bound of randint is exclusive, so K +
  // 1 gives labels 1..K.
  const auto u = torch::rand({B, N, P, 2});
  const auto sign_draw = torch::rand({B, N, P, 2});
  const auto rev_draw = torch::rand({B, N});
  const auto flip_draw = torch::rand({B, N});
  const auto drawn = torch::randint(1, K + 1, {B, N}, torch::kInt64);

  const std::int64_t slot_pos[2][2] = {{0, 2}, {0, -1}};
  const auto ref = out->ref.view({B, N, P, 2});
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t k = 0; k < N; ++k) {
      SCOPED_TRACE(::testing::Message() << "image " << b << " copy " << k);
      const std::int64_t g = slot_pos[b][k % n_gt];
      const bool negative = (k / n_gt) % 2 == 1;
      // The vertex count is forced into 1..P: 0 becomes 1 and 9 becomes 3. A padding slot has no
      // target to read and counts as one vertex.
      const std::int64_t count =
          g < 0 ? 1 : std::clamp<std::int64_t>(targets.n_points[b][g].item<std::int64_t>(), 1, P);
      const bool rev = rev_draw[b][k].item<float>() < 0.5f;
      EXPECT_EQ(out->dn_meta.reversed[b][k].item<bool>(), rev);
      // Noise is added before any reversal, so it belongs to the source vertex and moves with it.
      // Applying it after reordering would pair the vertices with other draws.
      std::vector<std::array<float, 2>> noised(P);
      for (std::int64_t j = 0; j < P; ++j) {
        for (int c = 0; c < 2; ++c) {
          const float base = g < 0 ? 0.5f : targets.points[b][g][j][c].item<float>();
          const float uu = u[b][k][j][c].item<float>();
          const float s = sign_draw[b][k][j][c].item<float>() < 0.5f ? -1.0f : 1.0f;
          // A positive copy moves by at most 0.2 either way, a negative one by 0.2 to 0.6 in the
          // direction of the sign draw. For uu = 0.25 the positive noise is -0.1 and the negative
          // noise has size 0.3.
          const float noise = negative
                                  ? s * static_cast<float>(lambda + uu * lambda * (neg_scale - 1.0))
                                  : static_cast<float>((2.0 * uu - 1.0) * lambda);
          noised[j][c] = std::clamp(base + noise, 0.0f, 1.0f);
        }
      }
      for (std::int64_t j = 0; j < P; ++j) {
        // Only reversed copies depend on the vertex count. With count 2 and 3 slots they read
        // vertices 1, 0, 0, while an unreversed copy keeps every slot in place, even those past
        // the count.
        const std::int64_t src = rev ? std::max<std::int64_t>(count - 1 - j, 0) : j;
        for (int c = 0; c < 2; ++c) {
          EXPECT_NEAR(ref[b][k][j][c].item<float>(), noised[src][c], 1e-6);
        }
      }
      const std::int64_t label = g < 0 ? 0 : targets.labels[b][g].item<std::int64_t>();
      // Padding keeps label 0 even when its draw falls below the threshold. A flipped copy takes
      // the drawn label, which may happen to equal its own.
      const bool flip = flip_draw[b][k].item<float>() < label_noise && label > 0;
      EXPECT_EQ(out->dn_meta.noised_labels[b][k].item<std::int64_t>(),
                flip ? drawn[b][k].item<std::int64_t>() : label);
    }
  }
  EXPECT_TRUE(((out->ref >= 0) & (out->ref <= 1)).all().item<bool>());
}

TEST(DNQueryGenerator, NoiseSettingsAtTheirLimits) {
  const std::int64_t P = 5;
  const auto t = tables(P, 8);
  auto targets = make_targets({{true, true}}, P);
  // The first line uses 3 of its 5 slots and the second uses all 5, so reversal is checked with
  // and without trailing slots.
  targets.n_points = torch::tensor({{3, 5}}, torch::kInt64);

  {
    SCOPED_TRACE("point_noise 0: copies are the line, reversed where drawn");
    DNQueryGenerator gen(3, P, 8, DNQueryGeneratorOptions{.label_noise = 0.0, .point_noise = 0.0});
    const auto out = gen->forward(targets, 1, t.pt_content, t.pt_pos);
    ASSERT_TRUE(out.has_value());
    const auto ref = out->ref.view({1, -1, P, 2});
    const auto line3 = targets.points[0][0];
    const auto line5 = targets.points[0][1];
    // Reversal with count 3 reads vertices 2, 1, 0 and then stays at 0 for the last two slots. The
    // source slots 3 and 4 are not read.
    const auto idx3 = torch::tensor({2, 1, 0, 0, 0}, torch::kInt64);
    bool saw_reversed = false;
    for (std::int64_t k = 0; k < out->dn_meta.num_instances; ++k) {
      const bool rev = out->dn_meta.reversed[0][k].item<bool>();
      saw_reversed = saw_reversed || rev;
      // There are two instance slots per half, so even copies belong to the first line and odd
      // copies to the second, whatever their group or half.
      const auto& line = k % 2 == 0 ? line3 : line5;
      const auto want = !rev ? line : k % 2 == 0 ? line3.index_select(0, idx3) : line5.flip(0);
      EXPECT_TRUE(torch::equal(ref[0][k], want)) << "copy " << k;
    }
    // Without at least one reversed copy, the reversed expectation above would never have been
    // exercised.
    EXPECT_TRUE(saw_reversed);
  }
  {
    SCOPED_TRACE("neg_scale 1: negatives move by exactly point_noise");
    // With all vertices at the centre, a shift of 0.1 stays clear of the clamp at 0 and 1, and
    // reversing a copy makes no difference to its distance from 0.5.
    targets.points.fill_(0.5);
    // The setting passed is 0.5, yet the expected shift is that of scale 1, so smaller scales are
    // raised to 1. Used as it stands, 0.5 would give shifts between 0.05 and 0.1.
    DNQueryGenerator gen(3, P, 8, DNQueryGeneratorOptions{.point_noise = 0.1, .neg_scale = 0.5});
    const auto out = gen->forward(targets, 1, t.pt_content, t.pt_pos);
    ASSERT_TRUE(out.has_value());
    const auto shift = (out->ref.view({1, -1, P, 2}) - 0.5).abs();
    const auto neg = out->dn_meta.is_negative[0];
    // The flags hold one entry per copy, so indexing keeps whole copies with all their vertices
    // and both coordinates.
    const auto neg_shift = shift[0].index({neg});
    EXPECT_TRUE(torch::allclose(neg_shift, torch::full_like(neg_shift, 0.1), 0.0, 1e-6));
    EXPECT_TRUE((shift[0].index({neg.logical_not()}) <= 0.1 + 1e-6).all().item<bool>());
  }
  {
    SCOPED_TRACE("label_noise 1: every real copy redrawn from 1..K, padding never");
    // Uniform draws lie below 1, so a label noise of 1 flips each copy that has a real label.
    DNQueryGenerator gen(50, P, 8, DNQueryGeneratorOptions{.label_noise = 1.0});
    // The first image has one real instance and one padding slot, so both kinds of copy occur in
    // the same batch.
    auto padded = make_targets({{true, false}, {true, true}}, P);
    const auto out = gen->forward(padded, 2, t.pt_content, t.pt_pos);
    ASSERT_TRUE(out.has_value());
    const auto labels = out->dn_meta.noised_labels;
    const auto padding = out->dn_meta.gt_index < 0;
    EXPECT_TRUE((labels.index({padding}) == 0).all().item<bool>());
    const auto real = labels.index({padding.logical_not()});
    EXPECT_TRUE(((real >= 1) & (real <= 50)).all().item<bool>());
    // The lines carry labels 1 and 2; of 50 classes nearly every redraw is another one.
    EXPECT_GT((real > 2).sum().item<std::int64_t>(), real.numel() / 2);
  }
}

TEST(DNQueryGenerator, ZeroBudgetGivesEmptyQueriesNotNone) {
  const auto t = tables(3, 8);
  const auto targets = make_targets({{true, true}}, 3);
  // The two options reach zero copies differently: no instance budget still gives one group, but
  // with no slots in it, while a cap of 0 gives no groups. Since the targets do hold real
  // instances, the result is present with empty tensors, unlike the missing result for a batch of
  // padding.
  for (const auto& options :
       {DNQueryGeneratorOptions{.max_instances = 0}, DNQueryGeneratorOptions{.max_groups = 0}}) {
    SCOPED_TRACE(options.max_groups);
    DNQueryGenerator gen(3, 3, 8, options);
    const auto out = gen->forward(targets, 1, t.pt_content, t.pt_pos);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->dn_meta.num_instances, 0);
    EXPECT_EQ(out->content.sizes().vec(), (Shape{1, 0, 8}));
    EXPECT_EQ(out->ref.sizes().vec(), (Shape{1, 0, 2}));
    EXPECT_EQ(out->dn_meta.gt_index.sizes().vec(), (Shape{1, 0}));
  }
}

TEST(DNQueryGenerator, MissingFieldsAndWrongLabelRank) {
  DNQueryGenerator gen(3, 3, 8);
  const auto t = tables(3, 8);
  const auto full = make_targets({{true}}, 3);
  struct Case {
    const char* name;
    // A pointer to member lets one loop clear a different field in each case. The name, quotes
    // included, doubles as the text expected in the error.
    torch::Tensor TargetBatch::*field;
  };
  const Case cases[] = {{"'labels'", &TargetBatch::labels},
                        {"'inst_mask'", &TargetBatch::inst_mask},
                        {"'points'", &TargetBatch::points},
                        {"'n_points'", &TargetBatch::n_points}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto targets = full;
    // A default-constructed tensor is undefined, which stands for a missing field. Assigning it
    // replaces the handle in this copy only, so full stays complete for the next case.
    targets.*(c.field) = torch::Tensor();
    EXPECT_TRUE(throws_with<core::KeyError>(
        [&] { gen->forward(targets, 1, t.pt_content, t.pt_pos); }, c.name));
  }
  auto flat = full;
  // A label tensor without a batch axis is refused with the wording Python uses when unpacking a
  // shape into two names.
  flat.labels = torch::ones({1}, torch::kInt64);
  EXPECT_TRUE(throws_with<core::ValueError>([&] { gen->forward(flat, 1, t.pt_content, t.pt_pos); },
                                            "not enough values to unpack (expected 2, got 1)"));
}

TEST(DNQueryGenerator, GradientsReachTheTablesButNotTheReferencePoints) {
  DNQueryGenerator gen(3, 3, 8);
  auto pt_content = torch::randn({3, 8}, torch::requires_grad());
  auto pt_pos = torch::randn({3, 8}, torch::requires_grad());
  const auto out = gen->forward(make_targets({{true, true}}, 3), 1, pt_content, pt_pos);
  ASSERT_TRUE(out.has_value());
  // The reference points come from targets and noise alone, so no learned table should be
  // connected to them.
  EXPECT_FALSE(out->ref.requires_grad());
  (out->content.sum() + out->pos_static.sum()).backward();
  // The content sum reaches the label table, the indicator and pt_content, while pt_pos gets its
  // gradient through pos_static. Both sums are needed for all four checks.
  for (const auto* g :
       {&gen->label_embed->weight, &gen->dn_indicator->weight, &pt_content, &pt_pos}) {
    ASSERT_TRUE(g->grad().defined());
    EXPECT_GT(g->grad().abs().sum().item<float>(), 0.0f);
  }
}

}  // namespace
}  // namespace quoril_tavrin::models
