/*
 * Keeps separate tables for instances and vertex slots and sums their rows into point queries, so
 * the tables grow with I + P rows rather than I * P. Content and positions pass through the same
 * combine and thus share one row order. forward builds both, projects the positional part to
 * reference points and expands all three over the batch.
 */
#include "quoril_tavrin/models/queries.hpp"

#include <torch/nn/init.h>
#include <torch/types.h>
#include <torch/utils.h>

namespace quoril_tavrin::models {

HierarchicalQueryEmbedImpl::HierarchicalQueryEmbedImpl(std::int64_t num_instances,
                                                       std::int64_t p_max,
                                                       std::int64_t d_model)
    : num_instances(num_instances), p_max(p_max), d_model(d_model) {
  inst_pos = register_module("inst_pos", torch::nn::Embedding(num_instances, d_model));
  inst_content = register_module("inst_content", torch::nn::Embedding(num_instances, d_model));
  pt_pos = register_module("pt_pos", torch::nn::Embedding(p_max, d_model));
  pt_content = register_module("pt_content", torch::nn::Embedding(p_max, d_model));
  ref_init = register_module("ref_init", torch::nn::Linear(d_model, 2));
  torch::NoGradGuard no_grad;
  torch::nn::init::xavier_uniform_(ref_init->weight);
  // Without a bias the first anchors scatter around sigmoid(0) = 0.5, the middle of the frame.
  torch::nn::init::zeros_(ref_init->bias);
}

torch::Tensor HierarchicalQueryEmbedImpl::combine(const torch::Tensor& inst,
                                                  const torch::Tensor& pt) const {
  // Broadcasting (I, 1, D) against (1, P, D) gives (I, P, D), and the reshape flattens it with the
  // slot running fastest: at p_max = 3, instance 1 and slot 2 land in row 5. The target shape
  // comes from the members, so the inputs must have the sizes of this module's tables.
  return (inst.unsqueeze(1) + pt.unsqueeze(0)).reshape({num_queries(), d_model});
}

torch::Tensor HierarchicalQueryEmbedImpl::query_pos_static() const {
  return combine(inst_pos->weight, pt_pos->weight);
}

torch::Tensor HierarchicalQueryEmbedImpl::query_content_static() const {
  return combine(inst_content->weight, pt_content->weight);
}

torch::Tensor HierarchicalQueryEmbedImpl::initial_reference() {
  // Under mixed precision the projection may run in reduced precision; the
  // anchors are always handed on as fp32.
  const torch::Tensor pos = query_pos_static().to(torch::kFloat32);
  return ref_init->forward(pos).to(torch::kFloat32).sigmoid();
}

PointQueries HierarchicalQueryEmbedImpl::forward(std::int64_t batch_size) {
  const torch::Tensor content = query_content_static();
  const torch::Tensor pos = query_pos_static();
  const torch::Tensor ref = initial_reference();
  return {content.unsqueeze(0).expand({batch_size, -1, -1}),
          pos.unsqueeze(0).expand({batch_size, -1, -1}),
          ref.unsqueeze(0).expand({batch_size, -1, -1})};
}

}  // namespace quoril_tavrin::models
