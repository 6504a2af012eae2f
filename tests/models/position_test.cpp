#include "quoril_tavrin/models/position.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <torch/types.h>

namespace quoril_tavrin::models {
namespace {

TEST(SinePositionEmbedding2D, RowsThenColumnsOfCellCentres) {
  SinePositionEmbedding2D pos(SinePositionEmbedding2DOptions{.num_pos_feats = 4, .normalize = true});
  const auto map = pos(torch::zeros({3, 5, 4, 6}));
  ASSERT_EQ(map.sizes().vec(), (std::vector<std::int64_t>{1, 8, 4, 6}));
  EXPECT_EQ(pos->parameters().size(), 0u);
  // The first half depends on the row only, the second on the column only.
  EXPECT_TRUE(torch::equal(map.narrow(1, 0, 4), map.narrow(1, 0, 4).narrow(3, 0, 1).expand({1, 4, 4, 6})));
  EXPECT_TRUE(torch::equal(map.narrow(1, 4, 4), map.narrow(1, 4, 4).narrow(2, 0, 1).expand({1, 4, 4, 6})));
  // Channel 0 is sin and channel 1 cos of the normalised centre; row 1 is at 1.5 / 4 of 2 pi.
  const double y = 1.5 / 4.0 * 2.0 * M_PI;
  EXPECT_NEAR(map[0][0][1][0].item<double>(), std::sin(y), 1e-6);
  EXPECT_NEAR(map[0][1][1][0].item<double>(), std::cos(y), 1e-6);
  const double x = 2.5 / 6.0 * 2.0 * M_PI / 100.0;  // channel 6: k = 2, 10000^(2 / 4)
  EXPECT_NEAR(map[0][6][0][2].item<double>(), std::sin(x), 1e-6);
}

TEST(SinePositionEmbedding2D, FollowsTheInputsDtypeAndStaysBounded) {
  SinePositionEmbedding2D pos;
  const auto map = pos(torch::zeros({1, 3, 5, 5}, torch::kBFloat16));
  EXPECT_EQ(map.scalar_type(), torch::kBFloat16);
  EXPECT_EQ(map.size(1), 256);
  EXPECT_LE(map.abs().max().item<float>(), 1.0f);
}

}  // namespace
}  // namespace quoril_tavrin::models
