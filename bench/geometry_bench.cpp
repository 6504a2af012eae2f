// The polyline distances of the NMS, stitching and evaluation hot loops.
//
// Peer: a plain implementation of the same Chamfer distance in the same run
// (hypot for every pair, one pass per direction), the form the library code is
// measured against; the ratio BM_ChamferDistance / BM_ChamferNaive is the
// figure to keep. With NumPy at hand the broadcast form
//   d = np.linalg.norm(a[:, None] - b[None], axis=-1)
//   0.5 * (d.min(1).mean() + d.min(0).mean())
// on two (32, 2) arrays is the scripting-side reference (python3 -m timeit).
//
// Run: build/geometry_bench --benchmark_filter='Chamfer|Frechet|Coverage|Clip'

#include <cmath>
#include <limits>
#include <vector>

#include <benchmark/benchmark.h>

#include "quoril_tavrin/geometry.hpp"

namespace {

using quoril_tavrin::Points;
namespace geo = quoril_tavrin::geometry;

Points curve(int n, double phase) {
  Points p(n, 2);
  for (int i = 0; i < n; ++i) {
    const double x = 200.0 * i / (n - 1);
    p(i, 0) = x;
    p(i, 1) = 30.0 * std::sin(x / 25.0 + phase);
  }
  return p;
}

double chamfer_naive(const Points& a, const Points& b, int n) {
  const Points sa = geo::resample_dense(a, n), sb = geo::resample_dense(b, n);
  auto directed = [](const Points& p, const Points& q) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < p.rows(); ++i) {
      double best = std::numeric_limits<double>::infinity();
      for (Eigen::Index j = 0; j < q.rows(); ++j) {
        best = std::min(best, std::hypot(p(i, 0) - q(j, 0), p(i, 1) - q(j, 1)));
      }
      sum += best;
    }
    return sum / static_cast<double>(p.rows());
  };
  return 0.5 * (directed(sa, sb) + directed(sb, sa));
}

void BM_ChamferDistance(benchmark::State& state) {
  const Points a = curve(12, 0.0), b = curve(9, 0.1);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(geo::chamfer_distance(a, b, n));
}
BENCHMARK(BM_ChamferDistance)->Arg(32)->Arg(100);

void BM_ChamferNaive(benchmark::State& state) {
  const Points a = curve(12, 0.0), b = curve(9, 0.1);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(chamfer_naive(a, b, n));
}
BENCHMARK(BM_ChamferNaive)->Arg(32)->Arg(100);

void BM_FrechetDirInvariant(benchmark::State& state) {
  const Points a = curve(12, 0.0), b = curve(9, 0.1);
  for (auto _ : state) benchmark::DoNotOptimize(geo::frechet_dir_invariant(a, b, 100));
}
BENCHMARK(BM_FrechetDirInvariant);

void BM_Coverage(benchmark::State& state) {
  const Points a = curve(20, 0.0), b = curve(20, 0.05);
  for (auto _ : state) benchmark::DoNotOptimize(geo::coverage(a, b, 3.0));
}
BENCHMARK(BM_Coverage);

void BM_ClipToBox(benchmark::State& state) {
  const Points a = curve(200, 0.0);
  for (auto _ : state) benchmark::DoNotOptimize(geo::clip_to_box(a, 10.0, -20.0, 150.0, 20.0));
}
BENCHMARK(BM_ClipToBox);

}  // namespace

BENCHMARK_MAIN();
