/*
 * Builds small query tables and compares them with sums worked out from the module's own weights,
 * so the expected rows need no stored numbers. The checks go from parameter names through row
 * layout and batch expansion to the starting reference points. Only the last test relies on
 * outside data, the initialisation fixture, and it depends on the random seed.
 */
#include "quoril_tavrin/models/queries.hpp"

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "support/param_table.hpp"
#include "support/init_fixture.hpp"

namespace quoril_tavrin::models {
namespace {

using quoril_tavrin::testing::parameters_match;

TEST(HierarchicalQueryEmbed, ParametersHaveTheDocumentedNamesAndShapes) {
  HierarchicalQueryEmbed embed(3, 4, 8);
  EXPECT_EQ(embed->num_queries(), 12);
  EXPECT_TRUE(parameters_match(*embed, {{"inst_pos.weight", {3, 8}},
                                        {"inst_content.weight", {3, 8}},
                                        {"pt_pos.weight", {4, 8}},
                                        {"pt_content.weight", {4, 8}},
                                        {"ref_init.weight", {2, 8}},
                                        {"ref_init.bias", {2}}}));
  // Absolute values are summed so that two biases of opposite sign cannot cancel to zero.
  EXPECT_EQ(embed->ref_init->bias.abs().sum().item<float>(), 0.0f);
}

TEST(HierarchicalQueryEmbed, RowIOfPTimesJIsInstanceTermPlusVertexTerm) {
  HierarchicalQueryEmbed embed(3, 4, 8);
  const auto pos = embed->query_pos_static();
  const auto content = embed->query_content_static();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE(::testing::Message() << "instance " << i << " vertex " << j);
      // Vertices of one instance are adjacent: with four vertices, instance 2 and vertex 1 share
      // row 2 * 4 + 1 = 9.
      EXPECT_TRUE(torch::equal(pos[i * 4 + j], embed->inst_pos->weight[i] + embed->pt_pos->weight[j]));
      EXPECT_TRUE(torch::equal(content[i * 4 + j],
                               embed->inst_content->weight[i] + embed->pt_content->weight[j]));
    }
  }
  // With one vertex per instance the row number equals the instance number, so a single vertex row
  // is broadcast over both instances.
  HierarchicalQueryEmbed single(2, 1, 8);
  EXPECT_TRUE(torch::equal(single->query_pos_static(),
                           single->inst_pos->weight + single->pt_pos->weight[0]));
}

TEST(HierarchicalQueryEmbed, ForwardExpandsOneFreshTableOverTheBatch) {
  HierarchicalQueryEmbed embed(3, 2, 8);
  const auto q = embed(4);
  ASSERT_EQ(q.content.sizes(), (std::vector<std::int64_t>{4, 6, 8}));
  ASSERT_EQ(q.pos.sizes(), (std::vector<std::int64_t>{4, 6, 8}));
  ASSERT_EQ(q.ref.sizes(), (std::vector<std::int64_t>{4, 6, 2}));
  EXPECT_EQ(q.ref.scalar_type(), torch::kFloat32);
  EXPECT_TRUE(((q.ref >= 0) & (q.ref <= 1)).all().item<bool>());
  EXPECT_TRUE(torch::equal(q.content[0], q.content[3]));
  EXPECT_TRUE(torch::equal(q.ref[0], embed->initial_reference()));
  // Broadcast views: one storage for the whole batch.
  EXPECT_EQ(q.content.stride(0), 0);
  EXPECT_EQ(q.content[0].data_ptr(), q.content[3].data_ptr());

  // Nothing is cached: a parameter change shows in the next call, and gradients reach it.
  {
    // An in-place change to a leaf that requires gradients throws while autograd is recording.
    torch::NoGradGuard no_grad;
    embed->pt_content->weight.add_(1.0);
  }
  // q.content still holds the sums from before the change. The comparison is approximate because
  // adding 1 to a term before or after the sum can round differently.
  EXPECT_TRUE(torch::allclose(embed(1).content[0], q.content[0] + 1.0));
  embed(2).ref.sum().backward();
  EXPECT_TRUE(embed->ref_init->weight.grad().defined());
  EXPECT_TRUE(embed->inst_pos->weight.grad().defined());
}

TEST(HierarchicalQueryEmbed, ZeroPositionsGiveCentredAnchors) {
  HierarchicalQueryEmbed embed(2, 3, 8);
  {
    torch::NoGradGuard no_grad;
    embed->inst_pos->weight.zero_();
    embed->pt_pos->weight.zero_();
  }
  // The weight has only zeros to multiply and the bias starts at zero, so 0.5 is what the
  // reference mapping gives for zero input.
  const auto ref = embed->initial_reference();
  EXPECT_TRUE(torch::equal(ref, torch::full({6, 2}, 0.5)));
}

TEST(HierarchicalQueryEmbed, InitialisationDrawsMatchPyTorch) {
  // The seed must come directly before construction, since any draw in between would shift the
  // weights.
  torch::manual_seed(0);
  HierarchicalQueryEmbed embed(3, 2, 8);
  EXPECT_TRUE(quoril_tavrin::testing::matches_python_init(*embed, "queries"));
}

}  // namespace
}  // namespace quoril_tavrin::models
