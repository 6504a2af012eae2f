/*
 * Checks how single frame samples are joined into one training batch. Frames of equal size are
 * stacked as scaled floats, and the targets are padded to the largest number of lanes, with a mask
 * marking the real ones. The ground truth of each frame travels along unpadded in its meta entry.
 */
#include "quoril_tavrin/data/collate.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/labelspaces.hpp"

namespace quoril_tavrin::data {
namespace {

// A 4 x 6 frame of value `v` with `lines` two-vertex lanes and one crowd line.
FrameSample sample(std::uint8_t v, int lines, bool heatmap) {
  FrameSample s;
  auto img = std::make_shared<ByteImage>(std::vector<std::int64_t>{4, 6, 3});
  std::fill(img->data(), img->data() + img->size(), v);
  s.image = img;
  s.frame_wh = {6, 4};
  std::vector<LineInst> ls;
  for (int i = 0; i < lines; ++i) {
    ls.push_back(LineInst{.points = Points{{0.0, 1.0 + i}, {5.0, 1.0 + i}}, .category_id = 2});
  }
  // The crowd line is in the ground truth of each sample but is not expected as a training target.
  ls.push_back(LineInst{.points = Points{{0.0, 0.0}, {5.0, 3.0}}, .category_id = 2, .iscrowd = true});
  s.gt = ls;
  s.target = build_target(ls, testing::roads(3), s.frame_wh,
                          {.heatmap_stride = 2, .with_heatmap = heatmap});
  return s;
}

TEST(Collate, StacksImagesPadsTargetsAndMasksTheRealInstances) {
  // The lane counts 2, 0 and 1 cover a full row, an empty frame and a partly padded row.
  const std::vector<FrameSample> samples = {sample(255, 2, true), sample(51, 0, true),
                                            sample(0, 1, true)};
  const Batch b = collate(samples);
  EXPECT_EQ(b.images.sizes(), (c10::IntArrayRef{3, 3, 4, 6}));
  EXPECT_EQ(b.images.dtype(), torch::kFloat32);
  // The index order is now frame, channel, row, column, and bytes are divided by 255: 255 becomes
  // 1.0 and 51 becomes 0.2.
  EXPECT_FLOAT_EQ(b.images[0][2][3][5].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(b.images[1][0][0][0].item<float>(), 0.2f);
  const models::TargetBatch& t = b.targets;
  EXPECT_EQ(t.labels.sizes(), (c10::IntArrayRef{3, 2}));
  EXPECT_EQ(t.points.sizes(), (c10::IntArrayRef{3, 2, 3, 2}));
  EXPECT_EQ(t.valid.sizes(), (c10::IntArrayRef{3, 2, 3}));
  EXPECT_EQ(t.cut_ends.sizes(), (c10::IntArrayRef{3, 2, 2}));
  ASSERT_TRUE(t.heatmap.has_value());
  EXPECT_EQ(t.heatmap->sizes(), (c10::IntArrayRef{3, 2, 2, 3}));
  // Read in rows of two slots per frame: both used, none used, only the first used.
  EXPECT_TRUE(torch::equal(t.inst_mask, torch::tensor({1, 1, 0, 0, 1, 0}).to(torch::kBool).view({3, 2})));
  EXPECT_TRUE(torch::equal(t.labels, torch::tensor({2, 2, 0, 0, 2, 0}, torch::kInt64).view({3, 2})));
  EXPECT_TRUE(torch::equal(t.n_points, torch::tensor({2, 2, 0, 0, 2, 0}, torch::kInt64).view({3, 2})));
  // The second lane of the first frame lies at y = 2, and coordinates are divided by the frame
  // size, here a height of 4.
  EXPECT_FLOAT_EQ(t.points[0][1][0][1].item<float>(), 2.0f / 4.0f);
  EXPECT_EQ(t.points[1].abs().sum().item<float>(), 0.0f);
  EXPECT_FALSE(t.valid[2][1].any().item<bool>());

  // One meta per item: the frame, the affine and the ground truth (crowd lines too).
  ASSERT_EQ(b.metas.size(), 3u);
  EXPECT_EQ(b.metas[0].frame_size, (std::array<double, 2>{6, 4}));
  ASSERT_TRUE(b.metas[0].gt.has_value());
  EXPECT_EQ(b.metas[0].gt->size(), 3u);
  // The frame without lanes still carries its crowd line.
  ASSERT_EQ(b.metas[1].gt->size(), 1u);
  EXPECT_TRUE((*b.metas[1].gt)[0].iscrowd);
}

TEST(Collate, LeavesTheHeatmapOutUnlessEverySampleHasOneAndRefusesMixedFrames) {
  // One sample without a heatmap is enough to leave it out for the whole batch.
  EXPECT_FALSE(collate({sample(1, 1, true), sample(1, 1, false)}).targets.heatmap.has_value());
  FrameSample other = sample(1, 1, false);
  // Only the image is replaced, by one 4 pixels wide instead of 6; the target still belongs to the
  // old size.
  other.image = std::make_shared<ByteImage>(std::vector<std::int64_t>{4, 4, 3});
  testing::expect_error<core::ValueError>([&] { collate({sample(1, 1, false), other}); },
                                          "collate: frames of different sizes");
  testing::expect_error<core::ValueError>([&] { collate({}); }, "collate: no samples");
}

}  // namespace
}  // namespace quoril_tavrin::data
