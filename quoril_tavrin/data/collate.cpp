/*
 * Joins loaded samples into one batch: images are stacked, target arrays zero-padded to the
 * largest instance count, and each item gets a metadata record. collate first checks the samples
 * and finds the padding size; pad_stack then lays out each target array by one rule, and inst_mask
 * marks which rows are real. The padded tensors are filled on the CPU, since the copies write
 * through host pointers, and move to another device afterwards.
 */
#include "quoril_tavrin/data/collate.hpp"

#include <algorithm>
#include <cstring>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/infer/windowing.hpp"

namespace quoril_tavrin::data {

namespace {

// Copies every sample's array `get(sample)` (leading axis G) into rows 0 .. G - 1 of item b
// of a zero tensor (B, Gmax, ...).
template <class T, class Get>
torch::Tensor pad_stack(const std::vector<FrameSample>& samples, std::int64_t gmax,
                        std::vector<std::int64_t> tail, torch::ScalarType dtype, Get get) {
  std::vector<std::int64_t> shape{static_cast<std::int64_t>(samples.size()), gmax};
  // Elements that one instance takes: with a tail of {20, 2} it is 40, with an empty tail 1. Item
  // b therefore starts at element b * gmax * row.
  std::int64_t row = 1;
  for (std::int64_t d : tail) {
    shape.push_back(d);
    row *= d;
  }
  torch::Tensor out = torch::zeros(shape, torch::TensorOptions().dtype(dtype));
  auto* dst = static_cast<T*>(out.data_ptr());
  for (std::size_t b = 0; b < samples.size(); ++b) {
    const NdArray<T>& a = get(samples[b]);
    // Rows past the item's own count keep the zeros the tensor was made with.
    std::memcpy(dst + static_cast<std::int64_t>(b) * gmax * row, a.data(),
                static_cast<std::size_t>(a.size()) * sizeof(T));
  }
  return out;
}

}  // namespace

Batch collate(const std::vector<FrameSample>& samples, const torch::Device& device) {
  if (samples.empty()) throw core::ValueError("collate: no samples");
  const auto& shape0 = samples[0].image->shape();
  std::int64_t gmax = 0;
  bool heatmap = true;
  for (const FrameSample& s : samples) {
    if (s.image->shape() != shape0) throw core::ValueError("collate: frames of different sizes");
    gmax = std::max(gmax, s.target.size());
    // A single sample without a heatmap turns heatmaps off for the whole batch.
    heatmap = heatmap && s.target.heatmap.has_value();
  }
  const auto B = static_cast<std::int64_t>(samples.size());

  Batch batch;
  std::vector<const ByteImage*> frames;
  frames.reserve(samples.size());
  for (const FrameSample& s : samples) frames.push_back(s.image.get());
  batch.images = infer::detail::stack_to_tensor(frames, device);

  // Taken from the first sample and used as the row width for the batch, so the samples must share
  // it; another width would put the copied rows in the wrong place.
  const std::int64_t p_max = samples[0].target.points.shape()[1];
  models::TargetBatch& t = batch.targets;
  t.labels = pad_stack<std::int64_t>(samples, gmax, {}, torch::kInt64,
                                     [](const FrameSample& s) -> const auto& { return s.target.labels; });
  t.points = pad_stack<float>(samples, gmax, {p_max, 2}, torch::kFloat32,
                              [](const FrameSample& s) -> const auto& { return s.target.points; });
  t.valid = pad_stack<bool>(samples, gmax, {p_max}, torch::kBool,
                            [](const FrameSample& s) -> const auto& { return s.target.valid; });
  t.n_points = pad_stack<std::int64_t>(samples, gmax, {}, torch::kInt64,
                                       [](const FrameSample& s) -> const auto& { return s.target.n_points; });
  t.lengths = pad_stack<float>(samples, gmax, {}, torch::kFloat32,
                               [](const FrameSample& s) -> const auto& { return s.target.lengths; });
  t.cut_ends = pad_stack<bool>(samples, gmax, {2}, torch::kBool,
                               [](const FrameSample& s) -> const auto& { return s.target.cut_ends; });
  t.inst_mask = torch::zeros({B, gmax}, torch::kBool);
  for (std::int64_t b = 0; b < B; ++b) {
    const std::int64_t g = samples[static_cast<std::size_t>(b)].target.size();
    if (g > 0) t.inst_mask[b].slice(0, 0, g).fill_(true);
  }
  if (heatmap) {
    std::vector<torch::Tensor> maps;
    for (const FrameSample& s : samples) {
      const NdArray<float>& m = *s.target.heatmap;
      // from_blob only views the sample's memory, so the samples must stay alive until stack has
      // copied the maps into a tensor of its own.
      maps.push_back(torch::from_blob(const_cast<float*>(m.data()), m.shape(), torch::kFloat32));
    }
    t.heatmap = torch::stack(maps).to(device);
  }
  if (device != torch::Device(torch::kCPU)) {
    for (torch::Tensor* x : {&t.labels, &t.points, &t.valid, &t.n_points, &t.lengths, &t.cut_ends,
                             &t.inst_mask}) {
      *x = x->to(device);
    }
  }

  for (const FrameSample& s : samples) {
    std::vector<infer::GroundTruthRecord> gt;
    for (const LineInst& ln : s.gt) {
      gt.push_back({.category_id = ln.category_id, .points = ln.points, .iscrowd = ln.iscrowd});
    }
    batch.metas.push_back({.frame_size = s.frame_wh, .to_image_px = s.to_image_px, .gt = std::move(gt)});
    batch.image_ids.push_back(s.image_id);
  }
  return batch;
}

}  // namespace quoril_tavrin::data
