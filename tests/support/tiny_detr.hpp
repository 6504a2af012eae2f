#pragma once
// The default model section scaled down to a tiny DETR (or baseline) on the first two
// backbone stages, shared by the tests that build, train or run one.

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::testing {

/// A "model" section with `num_instances` queries; callers add what their test needs.
inline core::Json tiny_detr_model(int num_instances) {
  return {{"backbone", "resnet_tiny"},
          {"out_indices", {1, 2}},
          {"num_levels", 2},
          {"coarse_self_attn_layers", 0},
          {"d_model", 16},
          {"nhead", 2},
          {"dim_feedforward", 32},
          {"decoder_layers", 2},
          {"deformable_points", 2},
          {"num_instances", num_instances}};
}

/// The baseline at the same size: a "model" section with 4 line slots and every DETR-only key
/// left at its default.
inline core::Json tiny_centernet_model() {
  return {{"name", "tavrin_centernet"}, {"backbone", "resnet_tiny"}, {"out_indices", {1, 2}},
          {"d_model", 16}, {"num_instances", 4}};
}

}  // namespace quoril_tavrin::testing
