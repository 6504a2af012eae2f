#pragma once
// Hungarian matching of predicted polylines to ground-truth instances, one image
// at a time, with an exact rectangular linear-sum-assignment solver; and the
// reversal of padded vertex slots that makes the matching direction-free.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <Eigen/Core>

namespace quoril_tavrin::models {
struct TargetBatch;
}

namespace quoril_tavrin::losses {

/// The optimal assignment of a cost matrix: row `rows[t]` takes column `cols[t]`.
struct Assignment {
  std::vector<std::int64_t> rows;  ///< Ascending row indices.
  std::vector<std::int64_t> cols;  ///< The column of each row.
};

/// Minimum-cost assignment of min(R, C) rows to distinct columns of a rectangular `cost`
/// (R, C) matrix, exact in double precision (shortest augmenting paths). Ties are broken as
/// SciPy's `linear_sum_assignment` breaks them. +inf marks a forbidden pair.
/// Throws: ValueError "matrix contains invalid numeric entries" for NaN or -inf; ValueError
/// "cost matrix is infeasible" when no assignment avoids the forbidden pairs.
using CostMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
Assignment linear_sum_assignment(const Eigen::Ref<const CostMatrix>& cost);

/// Each line with its valid prefix in reversed vertex order and its pad slots repeating the
/// new last vertex (the old first one). `points` (..., P, 2), `valid` (..., P) bool prefix;
/// a line without a valid slot comes back unchanged. Differentiable in `points`.
at::Tensor reverse_padded_points(const at::Tensor& points, const at::Tensor& valid);

/// What the matcher reads of the batched targets (the only keys it may read).
struct MatchTargets {
  at::Tensor labels;     ///< (B, G) int64 category ids.
  at::Tensor points;     ///< (B, G, P, 2) vertices in frame fractions.
  at::Tensor valid;      ///< (B, G, P) bool.
  at::Tensor inst_mask;  ///< (B, G) bool, true for real instances.

  /// The four tensors of a batch, shared, not copied.
  static MatchTargets of(const models::TargetBatch& batch);
};

/// The matches of one image, all on the device of the logits.
struct ImageMatch {
  at::Tensor q;    ///< (M,) int64 query indices, ascending.
  at::Tensor g;    ///< (M,) int64 indices on the instance axis the matcher was given.
  at::Tensor rev;  ///< (M,) bool, true when the query fits the instance in reversed order.
};

/// Settings of the matcher (the loss configuration's `matcher` weights and focal settings).
struct MatcherOptions {
  double cost_class = 2.0;   ///< Weight of the focal class cost, >= 0.
  double cost_point = 5.0;   ///< Weight of the vertex cost, >= 0.
  double focal_alpha = 0.25; ///< Alpha of the focal class cost.
  double focal_gamma = 2.0;  ///< Gamma of the focal class cost.
};

/// One-to-one matching of queries to real instances (inst_mask true) per image, minimising
/// cost_class x focal class cost + cost_point x vertex cost, where the vertex cost is the
/// mean L1 (|dx| + |dy|) over the instance's valid slots in the better of the two vertex
/// orders. Costs that are not finite (from non-finite predictions) are replaced by large
/// finite ones, so that matching completes and the caller's finiteness test can name the
/// broken loss. Runs without gradient. Derive from it to script matches in tests.
class PolylineHungarianMatcher {
 public:
  explicit PolylineHungarianMatcher(const MatcherOptions& options = {});
  virtual ~PolylineHungarianMatcher() = default;

  /// Matches for `logits` (B, N, K) and `points` (B, N, P, 2), one entry per image.
  /// Throws: ValueError from `focal_match_cost` for a real instance with a category id
  /// outside 1..K.
  virtual std::vector<ImageMatch> forward(const at::Tensor& logits, const at::Tensor& points,
                                          const MatchTargets& targets);

  std::vector<ImageMatch> operator()(const at::Tensor& logits, const at::Tensor& points,
                                     const MatchTargets& targets) {
    return forward(logits, points, targets);
  }

  double cost_class;   ///< See MatcherOptions.
  double cost_point;   ///< See MatcherOptions.
  double focal_alpha;  ///< See MatcherOptions.
  double focal_gamma;  ///< See MatcherOptions.
};

}  // namespace quoril_tavrin::losses
