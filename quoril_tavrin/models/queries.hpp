#pragma once
// Learned point queries of the DETR decoder: instance x vertex-slot query
// embeddings and their initial reference points.

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/embedding.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/pimpl.h>

namespace quoril_tavrin::models {

/// Content queries, static positional queries and reference points of one batch.
struct PointQueries {
  torch::Tensor content;  ///< (B, N_q, D) in the embedding dtype; a broadcast view over B.
  torch::Tensor pos;      ///< (B, N_q, D) in the embedding dtype; a broadcast view over B.
  torch::Tensor ref;      ///< (B, N_q, 2) fp32 (x, y) fractions in [0, 1]; a broadcast view.
};

/// Hierarchical query embeddings: point query i * p_max + j is the sum of instance term i and
/// vertex-slot term j, for the content and for the static positional part alike, and its
/// initial anchor is the sigmoid of `ref_init` applied to its positional query.
/// Parameters, in order: inst_pos.weight (I, D), inst_content.weight (I, D),
/// pt_pos.weight (P, D), pt_content.weight (P, D), ref_init.weight (2, D), ref_init.bias (2).
class HierarchicalQueryEmbedImpl : public torch::nn::Module {
 public:
  /// Standard-normal tables drawn in member order, then a Xavier-uniform `ref_init` weight
  /// with a zero bias. Invalid sizes fail in the library's layer constructors.
  HierarchicalQueryEmbedImpl(std::int64_t num_instances, std::int64_t p_max,
                             std::int64_t d_model);

  /// num_instances * p_max.
  std::int64_t num_queries() const { return num_instances * p_max; }

  /// inst (I, D) and pt (P, D) to the (I * P, D) table whose row i * P + j is inst[i] + pt[j].
  torch::Tensor combine(const torch::Tensor& inst, const torch::Tensor& pt) const;

  /// (N_q, D) static positional queries, rebuilt from the parameters on every call.
  torch::Tensor query_pos_static() const;
  /// (N_q, D) content queries, rebuilt from the parameters on every call.
  torch::Tensor query_content_static() const;
  /// (N_q, 2) fp32 initial reference points in [0, 1], column 0 x and column 1 y.
  torch::Tensor initial_reference();

  /// The queries of a batch of `batch_size`, each expanded over the batch without a copy,
  /// so callers treat them as read-only.
  PointQueries forward(std::int64_t batch_size);

  std::int64_t num_instances;  ///< Instance slots I.
  std::int64_t p_max;          ///< Vertex slots per instance P.
  std::int64_t d_model;        ///< Query width D.
  torch::nn::Embedding inst_pos{nullptr};      ///< Instance term of the positional query.
  torch::nn::Embedding inst_content{nullptr};  ///< Instance term of the content query.
  torch::nn::Embedding pt_pos{nullptr};        ///< Vertex-slot term of the positional query.
  torch::nn::Embedding pt_content{nullptr};    ///< Vertex-slot term of the content query.
  torch::nn::Linear ref_init{nullptr};         ///< Positional query to reference logits.
};
TORCH_MODULE(HierarchicalQueryEmbed);

}  // namespace quoril_tavrin::models
