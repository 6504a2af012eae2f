#include "quoril_tavrin/losses/matcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <ATen/ATen.h>
#include <torch/utils.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/losses/focal.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::losses {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Replaces a non-finite matching cost; far above any real cost (a few tens),
// yet small enough that the dual updates keep the real costs exact.
constexpr double BROKEN_COST = 1e12;

// One shortest augmenting path from the free row `row` to a free column over
// the reduced costs (Dijkstra on the residual graph); returns the sink column,
// or -1 when every reachable column is forbidden.
std::int64_t augmenting_path(const double* cost, std::int64_t nc, const std::vector<double>& u,
                             const std::vector<double>& v, std::vector<std::int64_t>& path,
                             const std::vector<std::int64_t>& row4col,
                             std::vector<double>& shortest, std::int64_t row,
                             std::vector<char>& seen_row, std::vector<char>& seen_col,
                             std::vector<std::int64_t>& remaining, double& min_val) {
  min_val = 0.0;
  // Columns are scanned from the last one down, and among equally short paths
  // a free column wins: the tie rule of SciPy's solver.
  std::int64_t num_remaining = nc;
  for (std::int64_t it = 0; it < nc; ++it) remaining[it] = nc - it - 1;
  std::fill(seen_row.begin(), seen_row.end(), 0);
  std::fill(seen_col.begin(), seen_col.end(), 0);
  std::fill(shortest.begin(), shortest.end(), INF);

  std::int64_t sink = -1;
  std::int64_t i = row;
  while (sink == -1) {
    std::int64_t index = -1;
    double lowest = INF;
    seen_row[i] = 1;
    for (std::int64_t it = 0; it < num_remaining; ++it) {
      const std::int64_t j = remaining[it];
      const double r = min_val + cost[i * nc + j] - u[i] - v[j];
      if (r < shortest[j]) {
        path[j] = i;
        shortest[j] = r;
      }
      if (shortest[j] < lowest || (shortest[j] == lowest && row4col[j] == -1)) {
        lowest = shortest[j];
        index = it;
      }
    }
    min_val = lowest;
    if (min_val == INF) return -1;
    const std::int64_t j = remaining[index];
    if (row4col[j] == -1) {
      sink = j;
    } else {
      i = row4col[j];
    }
    seen_col[j] = 1;
    remaining[index] = remaining[--num_remaining];
  }
  return sink;
}

}  // namespace

Assignment linear_sum_assignment(const Eigen::Ref<const CostMatrix>& cost_in) {
  Assignment out;
  std::int64_t nr = cost_in.rows();
  std::int64_t nc = cost_in.cols();
  if (nr == 0 || nc == 0) return out;
  for (std::int64_t r = 0; r < nr; ++r) {
    for (std::int64_t c = 0; c < nc; ++c) {
      const double x = cost_in(r, c);
      if (std::isnan(x) || x == -INF) {
        throw core::ValueError("matrix contains invalid numeric entries");
      }
    }
  }
  // The solver assigns every row, so it runs on the orientation with no more
  // rows than columns.
  const bool transpose = nc < nr;
  CostMatrix cost = transpose ? CostMatrix(cost_in.transpose()) : CostMatrix(cost_in);
  if (transpose) std::swap(nr, nc);

  std::vector<double> u(nr, 0.0), v(nc, 0.0), shortest(nc, INF);
  std::vector<std::int64_t> path(nc, -1), col4row(nr, -1), row4col(nc, -1), remaining(nc);
  std::vector<char> seen_row(nr, 0), seen_col(nc, 0);

  for (std::int64_t cur = 0; cur < nr; ++cur) {
    double min_val = 0.0;
    const std::int64_t sink = augmenting_path(cost.data(), nc, u, v, path, row4col, shortest, cur,
                                              seen_row, seen_col, remaining, min_val);
    if (sink < 0) throw core::ValueError("cost matrix is infeasible");
    u[cur] += min_val;
    for (std::int64_t i = 0; i < nr; ++i) {
      if (seen_row[i] && i != cur) u[i] += min_val - shortest[col4row[i]];
    }
    for (std::int64_t j = 0; j < nc; ++j) {
      if (seen_col[j]) v[j] -= min_val - shortest[j];
    }
    std::int64_t j = sink;
    while (true) {
      const std::int64_t i = path[j];
      row4col[j] = i;
      std::swap(col4row[i], j);
      if (i == cur) break;
    }
  }

  out.rows.resize(nr);
  out.cols.resize(nr);
  if (transpose) {
    // Rows of the caller's matrix are the solver's columns: list them in
    // ascending order with the caller's column each was given.
    std::vector<std::int64_t> order(nr);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int64_t a, std::int64_t b) { return col4row[a] < col4row[b]; });
    for (std::int64_t t = 0; t < nr; ++t) {
      out.rows[t] = col4row[order[t]];
      out.cols[t] = order[t];
    }
  } else {
    for (std::int64_t t = 0; t < nr; ++t) {
      out.rows[t] = t;
      out.cols[t] = col4row[t];
    }
  }
  return out;
}

at::Tensor reverse_padded_points(const at::Tensor& points, const at::Tensor& valid) {
  const std::int64_t p = points.size(-2);
  const at::Tensor n = valid.to(at::kBool).sum(-1, /*keepdim=*/true);  // (..., 1)
  const at::Tensor slot = at::arange(p, n.options());                   // (P,)
  // Slot j of the reversed line is slot n - 1 - j of the original; pad slots
  // repeat the new last vertex, the original slot 0.
  at::Tensor src = at::where(slot < n, n - 1 - slot, at::zeros_like(slot + n));
  src = at::where(n > 0, src, slot.expand_as(src));
  const at::Tensor index = src.unsqueeze(-1).expand(points.sizes());
  return points.gather(-2, index);
}

MatchTargets MatchTargets::of(const models::TargetBatch& batch) {
  return {batch.labels, batch.points, batch.valid, batch.inst_mask};
}

PolylineHungarianMatcher::PolylineHungarianMatcher(const MatcherOptions& options)
    : cost_class(options.cost_class),
      cost_point(options.cost_point),
      focal_alpha(options.focal_alpha),
      focal_gamma(options.focal_gamma) {}

std::vector<ImageMatch> PolylineHungarianMatcher::forward(const at::Tensor& logits,
                                                          const at::Tensor& points,
                                                          const MatchTargets& targets) {
  torch::NoGradGuard no_grad;
  const auto device = logits.device();
  const at::Tensor prob = at::sigmoid(logits.to(at::kFloat));
  const at::Tensor pred_all = points.to(at::kFloat);
  const at::Tensor labels = targets.labels.to(device, at::kLong);
  const at::Tensor gt_all = targets.points.to(device, at::kFloat);
  const at::Tensor valid_all = targets.valid.to(device, at::kBool);
  const at::Tensor mask = targets.inst_mask.to(device, at::kBool);
  const auto long_opts = at::TensorOptions().dtype(at::kLong).device(device);

  const std::int64_t batch = logits.size(0);
  std::vector<ImageMatch> out;
  out.reserve(static_cast<std::size_t>(batch));
  for (std::int64_t b = 0; b < batch; ++b) {
    const at::Tensor real = mask[b].nonzero().squeeze(1);
    if (real.numel() == 0) {
      out.push_back({at::empty({0}, long_opts), at::empty({0}, long_opts),
                     at::empty({0}, long_opts.dtype(at::kBool))});
      continue;
    }
    const at::Tensor c_cls = focal_match_cost(prob[b], labels[b].index_select(0, real),
                                              {.alpha = focal_alpha, .gamma = focal_gamma});
    const at::Tensor gt = gt_all[b].index_select(0, real);        // (M, P, 2)
    const at::Tensor valid = valid_all[b].index_select(0, real);  // (M, P)
    const at::Tensor gt_rev = reverse_padded_points(gt, valid);
    const at::Tensor pred = pred_all[b].unsqueeze(1);             // (N, 1, P, 2)
    const at::Tensor w = valid.to(at::kFloat).unsqueeze(0);       // (1, M, P)
    const at::Tensor n_valid = w.sum(-1).clamp_min(1.0);
    const at::Tensor d_fwd = ((pred - gt.unsqueeze(0)).abs().sum(-1) * w).sum(-1) / n_valid;
    const at::Tensor d_rev = ((pred - gt_rev.unsqueeze(0)).abs().sum(-1) * w).sum(-1) / n_valid;
    const at::Tensor use_rev = d_rev < d_fwd;  // (N, M); ties keep the given order
    at::Tensor cost = cost_class * c_cls + cost_point * at::minimum(d_fwd, d_rev);
    cost = at::nan_to_num(cost.to(at::kCPU, at::kDouble), BROKEN_COST, BROKEN_COST, -BROKEN_COST)
               .contiguous();

    const Eigen::Map<const CostMatrix> cmat(cost.data_ptr<double>(), cost.size(0), cost.size(1));
    const Assignment a = linear_sum_assignment(cmat);
    const std::int64_t m = static_cast<std::int64_t>(a.rows.size());
    const at::Tensor q = at::from_blob(const_cast<std::int64_t*>(a.rows.data()), {m}, at::kLong)
                             .clone()
                             .to(device);
    const at::Tensor j = at::from_blob(const_cast<std::int64_t*>(a.cols.data()), {m}, at::kLong)
                             .clone()
                             .to(device);
    out.push_back({q, real.index_select(0, j), use_rev.index({q, j})});
  }
  return out;
}

}  // namespace quoril_tavrin::losses
