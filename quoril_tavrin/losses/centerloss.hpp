#pragma once
// The training loss of the CenterNet baseline: dense targets built on the fly
// from the batch's polyline instances on the grid of the centre map (a
// Gaussian splat per instance around the cell of its arc-length midpoint, the
// midpoint's position inside that cell, every vertex's offset from it), the
// penalty-reduced focal loss of the centre heatmap, the direction-free offset
// term and the sub-pixel term, with their weighted sum `loss_total`.
//
// Coordinates are fractions of the model frame (x over its width, y over its
// height); cell (ci, cj) is column ci and row cj of an Hc x Wc grid.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <torch/ordered_dict.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::losses {

/// Loss mapping: unweighted 0-dimensional fp32 components in insertion order, then
/// `loss_total`, their weighted sum (the same type as the criterion's).
using LossDict = torch::OrderedDict<std::string, torch::Tensor>;

/// Default weight of each component; this order is the order of `weights`.
inline constexpr std::array<std::pair<std::string_view, double>, 3> DEFAULT_WEIGHTS = {{
    {"loss_center", 1.0},
    {"loss_offsets", 1.0},
    {"loss_subpixel", 0.1},
}};

/// Smallest segment length used as a divisor of the midpoint interpolation, and the total
/// length at or below which a line counts as having none.
inline constexpr double EPS = 1e-6;

namespace detail {
/// The loss-section key that overrides each component's weight.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CFG_KEY = {{
    {"loss_center", "center"},
    {"loss_offsets", "offsets"},
    {"loss_subpixel", "subpixel"},
}};
}  // namespace detail

/// The point halfway along each line, (M, 2) fp32 in the units of `points`.
/// `points` (M, P, 2) of any floating type, `valid` (M, P) bool prefix; segments count only
/// between two valid slots. `scale_xy`: undefined, or two factors (x, y) applied to the
/// coordinates for measuring lengths only. A line of total length at most EPS, and every line
/// when P < 2, gives its slot 0; M = 0 gives an empty (0, 2) tensor.
/// Throws: ValueError "not enough values to unpack (expected 3, got n)" / "too many values to
/// unpack (expected 3)" for `points` of another rank.
at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid,
                               const at::Tensor& scale_xy = {});

/// The CenterNet/CornerNet splat radius of boxes `height` x `width` (broadcast, fp32, in the
/// units of the sides): the minimum of the three corner-overlap rules at `min_overlap`.
at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width,
                           double min_overlap = 0.7);

/// Settings of `build_dense_targets`.
struct DenseTargetOptions {
  double min_overlap = 0.7;      ///< Overlap of the radius rule, in (0, 1).
  std::int64_t min_radius = 1;   ///< Smallest splat radius, cells, >= 0.
};

/// Dense targets of M instances, all on the device of the points.
struct DenseTargets {
  at::Tensor heatmap;   ///< (B, K, Hc, Wc) fp32: per item and class the maximum of its splats.
  at::Tensor center;    ///< (M, 2) fp32 arc-length midpoints, frame fractions.
  at::Tensor ci;        ///< (M,) int64 centre column, in [0, Wc - 1].
  at::Tensor cj;        ///< (M,) int64 centre row, in [0, Hc - 1].
  at::Tensor subpixel;  ///< (M, 2) fp32 centre position inside its cell, in [0, 1].
  at::Tensor offsets;   ///< (M, P, 2) fp32 vertex - centre for every slot, frame fractions.
  at::Tensor radius;    ///< (M,) int64 splat radius in cells.
};

/// Dense targets of the instances `points` (M, P, 2) frame fractions with `valid` (M, P),
/// category ids `labels` (M,) in 1..K and item indices `batch_index` (M,) in 0..B - 1, on an
/// `hc` x `wc` grid. Midpoints are measured in cells; the splat radius follows the radius
/// rule on the valid vertices' box in cells, at least `min_radius`, with sigma
/// (2 r + 1) / 6 and a square window of half-width r. Ids and indices are not validated.
/// Throws: ValueError from the shape unpacking of `points` (see `arclength_midpoints`).
DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid,
                                 const at::Tensor& labels, const at::Tensor& batch_index,
                                 std::int64_t batch_size, std::int64_t num_classes,
                                 std::int64_t hc, std::int64_t wc,
                                 const DenseTargetOptions& options = {});

/// Settings of `centernet_focal_loss`.
struct CenterFocalOptions {
  double alpha = 2.0;              ///< Focal exponent of both terms.
  double beta = 4.0;               ///< Exponent of the negatives' penalty reduction (1 - gt).
  std::optional<double> num_pos;   ///< Normaliser in place of the count of positive cells.
};

/// Penalty-reduced pixel-wise focal loss of raw `logits` against the heatmap `gt` (both
/// converted to fp32, broadcast): cells with gt >= 1 - 1e-6 are positive; the sum of all
/// terms, negated, divided by max(normaliser, 1). Probabilities are clamped to
/// [1e-4, 0.9999], so the loss stays finite. 0-dimensional fp32 on the device of `logits`.
at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt,
                                const CenterFocalOptions& options = {});

/// Settings of the loss object that do not come from the loss section.
struct CenterNetLossOptions {
  double focal_alpha = 2.0;     ///< Focal exponent alpha.
  double focal_beta = 4.0;      ///< Penalty-reduction exponent beta.
  double min_overlap = 0.7;     ///< Overlap of the splat radius rule.
  std::int64_t min_radius = 1;  ///< Smallest splat radius, cells.
};

/// The baseline's loss. Holds no parameters, buffers or tensors; `weights` is read anew at
/// every call.
class CenterNetPolylineLossImpl : public torch::nn::Module {
 public:
  /// Reads K and P_max of `labelspace`; of `cfg_loss` (a mapping, or null) only the weight
  /// keys "center", "offsets" and "subpixel", every other key ignored.
  /// Throws: TypeError when `cfg_loss` is neither null, empty nor a mapping; TypeError /
  /// ValueError from a weight that does not convert to a float.
  explicit CenterNetPolylineLossImpl(const LabelSpace& labelspace,
                                     const core::Json& cfg_loss = nullptr,
                                     const CenterNetLossOptions& options = {});

  /// `loss_center`, `loss_offsets`, `loss_subpixel` and `loss_total` of the model's dense maps
  /// (`outputs.center_maps`) against the batch targets (`labels`, `points`, `valid`, and
  /// `inst_mask` when defined; real instances are `labels` > 0 without it). Targets with
  /// fewer vertex slots than the offset map are padded with their last slot, invalid.
  /// Throws: KeyError ('center_logits', 'offsets', 'subpixel', 'labels', 'points', 'valid')
  /// for a missing map or target; IndexError for an `offsets` of fewer than 2 dimensions;
  /// ValueError "center_logits must be (B, {K}, Hc, Wc), got (...)", "offsets must be (B,
  /// 2 * P >= {2 P_max}, {Hc}, {Wc}), got (...)", "subpixel must be (B, 2, {Hc}, {Wc}), got
  /// (...)", "targets['labels'] must be category ids in 1..K for real instances" and
  /// "non-finite loss component(s): loss_center, ..." naming every non-finite component.
  LossDict forward(const models::ModelOutputs& outputs, const models::TargetBatch& targets);

  std::int64_t num_classes = 0;  ///< K.
  std::int64_t p_max = 0;        ///< Fewest vertex slots the offset map must carry.
  double focal_alpha = 2.0;      ///< See CenterNetLossOptions.
  double focal_beta = 4.0;       ///< See CenterNetLossOptions.
  double min_overlap = 0.7;      ///< See CenterNetLossOptions.
  std::int64_t min_radius = 1;   ///< See CenterNetLossOptions.
  core::OrderedMap<std::string, double> weights;  ///< Every component key to its weight.
};
TORCH_MODULE(CenterNetPolylineLoss);

}  // namespace quoril_tavrin::losses
