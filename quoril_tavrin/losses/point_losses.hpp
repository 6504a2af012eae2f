#pragma once
// Vertex terms of the polyline losses, on padded vertex slots: the masked L1 of
// the valid vertices, the direction of the supervised edges and the pad slots.
//
// Shapes: `pred` and `gt` (..., P, 2), `valid` (..., P) bool with the valid
// vertices as a prefix; the slots beyond it are pad slots, which in `gt` repeat
// the last valid vertex. Every term is a sum; the callers normalise.

#include <string>

#include <ATen/core/Tensor.h>

namespace quoril_tavrin::losses {

/// Ground-truth edges shorter than this (frame fractions) have no direction to supervise.
inline constexpr double MIN_SEGMENT_LENGTH = 1e-6;

/// How a point term is reduced.
struct PointLossOptions {
  std::string reduction = "sum";  ///< "sum" (0-dimensional) or "none" (one value per line, shape (...)).
};

/// L1 distance (|dx| + |dy|) between `pred` and `gt` over the valid slots, in fp32; pad slots
/// add nothing.
/// Throws: ValueError "unknown reduction 'x'".
at::Tensor masked_point_l1(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                           const PointLossOptions& options = {});

/// (..., P - 1) bool: edge j (slot j to j + 1) is supervised when both slots are valid and the
/// ground-truth edge is at least MIN_SEGMENT_LENGTH long. P < 2 gives an empty last axis.
at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid);

/// 1 - cos of the angle between each predicted and ground-truth edge, over the edges of
/// `segment_mask`, in fp32. A predicted edge of zero length counts as orthogonal (term 1)
/// with a finite gradient.
/// Throws: ValueError "unknown reduction 'x'".
at::Tensor edge_direction_loss(const at::Tensor& pred, const at::Tensor& gt,
                               const at::Tensor& valid, const PointLossOptions& options = {});

/// L1 distance between `pred` and `gt` over the pad slots, in fp32: it pulls the unused
/// slots onto the line's last vertex so that every slot stays meaningful.
/// Throws: ValueError "unknown reduction 'x'".
at::Tensor pad_slot_loss(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                         const PointLossOptions& options = {});

}  // namespace quoril_tavrin::losses
