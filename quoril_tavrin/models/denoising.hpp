#pragma once
// Contrastive denoising for the DETR decoder: noised copies of the ground-truth
// lines of a training batch as extra point queries (a positive copy near each
// line, a negative copy pushed further away, random label flips and random
// vertex-order reversal), and the self-attention mask that keeps them from
// leaking into the matching queries and into each other.
//
// Denoising instance layout of one image: group g, half h (0 positive, 1 negative)
// and ground-truth slot t give instance k = g * 2 * n_gt + h * n_gt + t; point
// query k * P + j is vertex slot j of instance k.

#include "quoril_tavrin/models/outputs.hpp"

#include <c10/core/Device.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/embedding.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <optional>

namespace quoril_tavrin::models {

/// Settings of the denoising generator (no range checks).
struct DNQueryGeneratorOptions {
  double label_noise = 0.2;   ///< Probability that a copy of a real line gets a random label, 0..1.
  double point_noise = 0.03;  ///< Half-width lambda of the positive jitter, frame fractions.
  double neg_scale = 2.0;     ///< Negative displacement reaches up to lambda times this.
  std::int64_t max_instances = 40;  ///< Ground-truth slots copied per image at most; group budget.
  std::int64_t max_groups = 5;      ///< Denoising groups at most.
};

/// The denoising point queries of one batch, laid out like the matching queries.
struct DenoisingQueries {
  torch::Tensor content;     ///< (B, N_dn * P, D) float32.
  torch::Tensor pos_static;  ///< (B, N_dn * P, D) in the dtype of `pt_pos`.
  torch::Tensor ref;         ///< (B, N_dn * P, 2) float32 noised vertices in [0, 1], no gradient.
  DnMeta dn_meta;            ///< Group counts and the per-copy records.
};

/// Generator of contrastive denoising queries from a batch of training targets.
/// Parameters, in order: label_embed.weight (K + 1, D), row k - 1 for category id k and
/// row K for "no class"; dn_indicator.weight (1, D), added to every denoising content query.
/// Both keep the library's default embedding initialisation.
class DNQueryGeneratorImpl : public torch::nn::Module {
 public:
  /// Invalid table sizes fail in the embedding constructors.
  DNQueryGeneratorImpl(std::int64_t num_classes, std::int64_t p_max, std::int64_t d_model,
                       const DNQueryGeneratorOptions& options = {});

  /// Groups for a batch whose fullest image has `max_gt` real instances: with
  /// n = min(max_gt, max_instances), min(max_groups, max(1, max_instances // max(n, 1))).
  std::int64_t num_groups_for(std::int64_t max_gt) const;

  /// Denoising queries for `targets` (reads `labels`, `inst_mask`, `points`, `n_points`);
  /// none when no image has a real instance, in which case no random number is drawn.
  /// Otherwise makes exactly five draws from the default generator of the labels' device.
  /// `pt_content` and `pt_pos` (P, D) are the vertex-slot tables of the matching queries;
  /// `batch_size` is accepted and not used (B is the first dimension of `labels`).
  /// Throws: KeyError naming the first target field that is undefined; ValueError
  /// "targets carry {S} vertex slots but the model has p_max={P}" before any draw, and the
  /// unpacking error of `labels` that is not 2-D.
  std::optional<DenoisingQueries> forward(const TargetBatch& targets, std::int64_t batch_size,
                                          const torch::Tensor& pt_content,
                                          const torch::Tensor& pt_pos);

  std::int64_t num_classes;                    ///< K; category ids run 1..K.
  std::int64_t p_max;                          ///< P, vertex slots per instance.
  std::int64_t d_model;                        ///< D, query width.
  double label_noise;                          ///< See DNQueryGeneratorOptions.
  double point_noise;                          ///< See DNQueryGeneratorOptions.
  double neg_scale;                            ///< See DNQueryGeneratorOptions.
  std::int64_t max_instances;                  ///< See DNQueryGeneratorOptions.
  std::int64_t max_groups;                     ///< See DNQueryGeneratorOptions.
  torch::nn::Embedding label_embed{nullptr};   ///< K + 1 rows of width D.
  torch::nn::Embedding dn_indicator{nullptr};  ///< One row of width D.
};
TORCH_MODULE(DNQueryGenerator);

/// Blocked self-attention mask (true = may not attend) over `n_match` matching queries
/// followed by `groups` denoising groups of `dn_per_group` queries each: a query may attend
/// exactly to the keys of its own block. Returns an (n_match + n_dn)^2 bool tensor on `device`.
/// Throws: ValueError "groups * dn_per_group = {product} != n_dn = {n_dn}".
torch::Tensor build_dn_attn_mask(std::int64_t n_match, std::int64_t n_dn, std::int64_t groups,
                                 std::int64_t dn_per_group,
                                 const torch::Device& device = torch::kCPU);

}  // namespace quoril_tavrin::models
