/*
 * Builds extra training queries by copying the real instances of each image, disturbing their
 * labels and vertices, and embedding the result. Real instances are first packed to the front,
 * then repeated in groups, each with a lightly noised half and a half of negatives pushed further
 * off. All per-copy tensors share one slot order, so labels, reference points and metadata line up
 * by index. The mask builder takes the group count and group size and blocks attention between
 * groups, and between them and the ordinary queries, in both directions.
 */
#include "quoril_tavrin/models/denoising.hpp"

#include "quoril_tavrin/core/errors.hpp"

#include <torch/types.h>

#include <algorithm>
#include <array>
#include <string>

namespace quoril_tavrin::models {

namespace {

// Floor division as the group budget is defined, also for the (unchecked) negative settings.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so only an inexact quotient of operands with opposite
  // signs needs the step down: -7 / 2 gives -3 and becomes -4, while 7 / 2 stays 3.
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The result refers to the argument itself, so it is valid only as long as the tensor passed in.
const torch::Tensor& required(const torch::Tensor& t, const char* key) {
  if (!t.defined()) core::throw_key_error(key);
  return t;
}

std::array<std::int64_t, 2> unpack_shape2(const torch::Tensor& t) {
  const auto rank = t.dim();
  if (rank < 2) {
    throw core::ValueError("not enough values to unpack (expected 2, got " + std::to_string(rank) +
                           ")");
  }
  if (rank > 2) throw core::ValueError("too many values to unpack (expected 2)");
  return {t.size(0), t.size(1)};
}

}  // namespace

DNQueryGeneratorImpl::DNQueryGeneratorImpl(std::int64_t num_classes, std::int64_t p_max,
                                           std::int64_t d_model,
                                           const DNQueryGeneratorOptions& options)
    : num_classes(num_classes),
      p_max(p_max),
      d_model(d_model),
      label_noise(options.label_noise),
      point_noise(options.point_noise),
      neg_scale(options.neg_scale),
      max_instances(options.max_instances),
      max_groups(options.max_groups) {
  // The extra row, index num_classes, serves label 0; classes 1 to num_classes use the rows before
  // it.
  label_embed = register_module("label_embed", torch::nn::Embedding(num_classes + 1, d_model));
  dn_indicator = register_module("dn_indicator", torch::nn::Embedding(1, d_model));
}

std::int64_t DNQueryGeneratorImpl::num_groups_for(std::int64_t max_gt) const {
  // Fewer instances allow more groups within the same budget: with max_instances 100, a max_gt of
  // 30 gives 100 / 30 = 3 groups before the max_groups cap, and 150 is first cut to 100 and gives
  // 1. The inner floor of 1 prevents a division by zero.
  const std::int64_t n = std::min(max_gt, max_instances);
  return std::min(max_groups, std::max<std::int64_t>(
                                  1, floor_div(max_instances, std::max<std::int64_t>(n, 1))));
}

std::optional<DenoisingQueries> DNQueryGeneratorImpl::forward(const TargetBatch& targets,
                                                              std::int64_t /*batch_size*/,
                                                              const torch::Tensor& pt_content,
                                                              const torch::Tensor& pt_pos) {
  const torch::Tensor& labels = required(targets.labels, "labels");
  const torch::Tensor inst_mask = required(targets.inst_mask, "inst_mask").to(torch::kBool);
  torch::Tensor points = required(targets.points, "points").to(torch::kFloat32);
  const torch::Tensor n_points = required(targets.n_points, "n_points").to(torch::kInt64);
  const torch::Device device = labels.device();
  const auto [batch, gmax] = unpack_shape2(labels);
  const std::int64_t P = p_max;
  const std::int64_t K = num_classes;

  const std::int64_t slots = points.size(2);
  if (slots > P) {
    throw core::ValueError("targets carry " + std::to_string(slots) +
                           " vertex slots but the model has p_max=" + std::to_string(P));
  }
  // Missing vertex slots become copies of the last one, so the targets need at least one slot
  // here. With 3 slots and P = 5, slot 2 is appended twice.
  if (slots < P) {
    const torch::Tensor last = points.narrow(2, slots - 1, 1);
    points = torch::cat({points, last.expand({-1, -1, P - slots, -1})}, 2);
  }

  // An empty batch has no real instance either, so it gets no denoising queries
  // rather than failing in the maximum over no images.
  const std::int64_t max_gt =
      (gmax > 0 && batch > 0) ? inst_mask.sum(1).max().item<std::int64_t>() : 0;
  if (max_gt == 0) return std::nullopt;

  // The fullest image sets the slot count for the whole batch, and instances beyond max_instances
  // are dropped. With n_gt 3 and 5 groups, a group holds 6 copies and n_dn is 30.
  const std::int64_t n_gt = std::min(max_gt, max_instances);
  const std::int64_t groups = num_groups_for(max_gt);
  const std::int64_t dn_per_group = 2 * n_gt;
  const std::int64_t n_dn = groups * dn_per_group;
  const auto long_opts = torch::TensorOptions().dtype(torch::kInt64).device(device);
  const auto float_opts = torch::TensorOptions().dtype(torch::kFloat32).device(device);

  // Real positions first, each part in index order.
  const torch::Tensor pad_key = inst_mask.logical_not().to(torch::kInt64);
  // The keys are only 0 and 1, so the sort must be stable to keep index order among ties. A mask
  // of 1, 0, 1, 0 gives the order 0, 2, 1, 3, and n_gt = 2 keeps 0 and 2.
  const torch::Tensor order =
      std::get<1>(pad_key.sort(c10::optional<bool>(true), /*dim=*/1, /*descending=*/false))
          .narrow(1, 0, n_gt);
  const torch::Tensor sel_valid = inst_mask.gather(1, order);

  // Images with fewer than n_gt instances have empty slots, which get neutral values: index -1,
  // label 0, one vertex and coordinates of 0.5. The -1 in gt_index is what marks their copies
  // later.
  const torch::Tensor slot_gt = torch::where(sel_valid, order, torch::full({}, -1, long_opts));
  const torch::Tensor slot_labels = torch::where(
      sel_valid, labels.gather(1, order).to(torch::kInt64), torch::zeros({}, long_opts));
  // The clamp to 1..P keeps count - 1 a valid vertex index for the reversal below.
  const torch::Tensor slot_counts =
      torch::where(sel_valid, n_points.gather(1, order), torch::ones({}, long_opts)).clamp(1, P);
  const torch::Tensor vertex_index = order.unsqueeze(-1).unsqueeze(-1).expand({-1, -1, P, 2});
  const torch::Tensor slot_vertices =
      torch::where(sel_valid.unsqueeze(-1).unsqueeze(-1), points.gather(1, vertex_index),
                   torch::full({}, 0.5, float_opts));

  const std::int64_t rep = 2 * groups;
  const torch::Tensor gt_index = slot_gt.repeat({1, rep});
  const torch::Tensor copy_labels = slot_labels.repeat({1, rep});
  const torch::Tensor copy_counts = slot_counts.repeat({1, rep});
  const torch::Tensor vertices = slot_vertices.repeat({1, rep, 1, 1});

  // Repeating whole slot lists puts n_gt positives before n_gt negatives in each group, and this
  // pattern has to match: with n_gt 2 it is 0, 0, 1, 1.
  const torch::Tensor half = torch::cat({torch::zeros({n_gt}, long_opts.dtype(torch::kBool)),
                                         torch::ones({n_gt}, long_opts.dtype(torch::kBool))});
  const torch::Tensor is_negative =
      half.repeat({groups}).unsqueeze(0).expand({batch, n_dn}).contiguous();

  const double lambda = point_noise;
  const torch::Tensor u = torch::rand({batch, n_dn, P, 2}, float_opts);
  const torch::Tensor pos_noise = (2.0 * u - 1.0) * lambda;
  const torch::Tensor sign_draw = torch::rand({batch, n_dn, P, 2}, float_opts);
  const torch::Tensor sign = torch::where(sign_draw < 0.5, torch::full({}, -1.0, float_opts),
                                          torch::full({}, 1.0, float_opts));
  // Positives shift by up to lambda, negatives by lambda up to neg_scale * lambda with a random
  // sign per coordinate. For lambda 0.05, neg_scale 2 and u 0.5 the size is 0.075. A neg_scale
  // below 1 leaves exactly lambda. Both can share u because a copy uses only one of them.
  const torch::Tensor neg_noise = sign * (lambda + u * (lambda * std::max(neg_scale - 1.0, 0.0)));
  const torch::Tensor noise =
      torch::where(is_negative.unsqueeze(-1).unsqueeze(-1), neg_noise, pos_noise);
  torch::Tensor noised = (vertices + noise).clamp(0.0, 1.0);

  const torch::Tensor reversed = torch::rand({batch, n_dn}, float_opts) < 0.5;
  const torch::Tensor j = torch::arange(P, long_opts);
  // Only the counted vertices are reversed; later slots repeat vertex 0. For a count of 4 and P =
  // 6 the sources are 3, 2, 1, 0, 0, 0.
  const torch::Tensor backwards = (copy_counts.unsqueeze(-1) - 1 - j).clamp_min(0);
  const torch::Tensor source =
      torch::where(reversed.unsqueeze(-1), backwards, j.expand_as(backwards));
  noised = noised.gather(2, source.unsqueeze(-1).expand({-1, -1, -1, 2}));

  const torch::Tensor flip =
      (torch::rand({batch, n_dn}, float_opts) < label_noise) & (copy_labels > 0);
  // The upper bound is exclusive, so labels run from 1 to K. A draw can hit the old label: with K
  // = 4 and label_noise 0.2, only 15% of the real labels change on average.
  const torch::Tensor drawn = torch::randint(1, K + 1, {batch, n_dn}, long_opts);
  const torch::Tensor noised_labels = torch::where(flip, drawn, copy_labels);

  const torch::Tensor embed_index =
      torch::where(noised_labels > 0, noised_labels - 1, torch::full({}, K, long_opts));
  // Widths are spelled out: with no copies a -1 in the reshapes would be ambiguous.
  const std::int64_t width = label_embed->weight.size(1);
  const std::int64_t pos_width = pt_pos.size(1);
  // The P tokens of a copy share its label embedding and differ by pt_content. Vertex p of copy c
  // lands at token c * P + p, and the positions and reference points below must use the same
  // layout.
  const torch::Tensor content =
      (label_embed(embed_index).unsqueeze(2) +
       pt_content.to(torch::kFloat32).reshape({1, 1, P, width}) + dn_indicator->weight[0])
          .reshape({batch, n_dn * P, width});
  const torch::Tensor pos_static = pt_pos.reshape({1, 1, P, pos_width})
                                       .expand({batch, n_dn, P, pos_width})
                                       .reshape({batch, n_dn * P, pos_width});
  const torch::Tensor ref = noised.reshape({batch, n_dn * P, 2});

  DenoisingQueries out{content, pos_static, ref, {}};
  out.dn_meta.num_groups = groups;
  out.dn_meta.dn_per_group = dn_per_group;
  out.dn_meta.num_instances = n_dn;
  out.dn_meta.gt_index = gt_index;
  out.dn_meta.is_negative = is_negative;
  out.dn_meta.reversed = reversed;
  out.dn_meta.noised_labels = noised_labels;
  return out;
}

torch::Tensor build_dn_attn_mask(std::int64_t n_match, std::int64_t n_dn, std::int64_t groups,
                                 std::int64_t dn_per_group, const torch::Device& device) {
  const std::int64_t product = groups * dn_per_group;
  // A mismatch would give a mask whose side is not n_match + n_dn.
  if (product != n_dn) {
    throw core::ValueError("groups * dn_per_group = " + std::to_string(product) +
                           " != n_dn = " + std::to_string(n_dn));
  }
  const auto opts = torch::TensorOptions().dtype(torch::kInt64).device(device);
  const torch::Tensor ids =
      torch::cat({torch::full({n_match}, -1, opts),
                  torch::arange(groups, opts).repeat_interleave(dn_per_group)});
  // True means blocked. With n_match 2 and two groups of 2 the ids are -1, -1, 0, 0, 1, 1, so row
  // 2 leaves only columns 2 and 3 open. The diagonal is always open, so no query is left without a
  // key.
  return ids.unsqueeze(1) != ids.unsqueeze(0);
}

}  // namespace quoril_tavrin::models
