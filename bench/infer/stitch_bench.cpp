// Stitching one large image's fragments: 1,000, 10,000 and 100,000 fragments cut from long
// random polylines by a grid of overlapping chips, as tiled inference makes them.
//
// Limit compared with: the cost must grow with the fragments, not with their pairs; ten
// times the fragments may cost at most about twelve times the time. Run:
//   build/infer_stitch_bench --benchmark_min_time=2
// and divide the times of neighbouring sizes (bench/README.md keeps the last figures).

#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/stitch.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <vector>

namespace {

using quoril_tavrin::Points;
using quoril_tavrin::infer::Fragment;
namespace geometry = quoril_tavrin::geometry;

constexpr double kChip = 512.0;
constexpr double kStride = 448.0;  // 64 px overlap

// Smooth random lines of about 3000 px over a square image holding about two fragments per
// chip, clipped by every chip they cross, flagged and shifted with a little detection noise,
// then ordered by chip as the tiled driver hands them over.
std::vector<Fragment> make_fragments(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const double chips_per_side = std::ceil(std::sqrt(static_cast<double>(n) / 2.0));
  const double side = kStride * chips_per_side + (kChip - kStride);
  const auto n_cols = static_cast<std::int64_t>(chips_per_side);
  std::uniform_real_distribution<double> at(0.0, side);
  std::uniform_real_distribution<double> heading(0.0, 2.0 * std::numbers::pi);
  std::uniform_real_distribution<double> turn(-0.08, 0.08);
  std::uniform_real_distribution<double> noise(-0.5, 0.5);
  std::uniform_real_distribution<double> score(0.5, 0.95);
  std::vector<Fragment> out;
  out.reserve(n);
  std::int64_t line_no = 0;
  while (out.size() < n) {
    Points line(121, 2);
    double x = at(rng), y = at(rng), a = heading(rng);
    for (int i = 0; i <= 120; ++i) {
      line.row(i) << x, y;
      a += turn(rng);
      x += 25.0 * std::cos(a);
      y += 25.0 * std::sin(a);
    }
    const auto box = geometry::bbox(line);
    const std::int64_t cid = 1 + line_no++ % 3;
    const auto first = [](double v) {
      return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((v - kChip) / kStride)) + 1);
    };
    const auto last = [&](double v) {
      return std::min<std::int64_t>(n_cols - 1, static_cast<std::int64_t>(std::floor(v / kStride)));
    };
    for (std::int64_t row = first(box[1]); row <= last(box[3]) && out.size() < n; ++row) {
      for (std::int64_t col = first(box[0]); col <= last(box[2]) && out.size() < n; ++col) {
        const double x0 = static_cast<double>(col) * kStride;
        const double y0 = static_cast<double>(row) * kStride;
        for (const Points& piece : geometry::clip_to_box(line, x0, y0, x0 + kChip, y0 + kChip)) {
          if (out.size() >= n) break;
          Points local = piece;
          local.col(0).array() -= x0;
          local.col(1).array() -= y0;
          const auto cut = quoril_tavrin::infer::cut_flags(local, x0, y0, kChip, kChip, side, side);
          Points global = piece;
          global.col(0).array() += noise(rng);
          global.col(1).array() += noise(rng);
          out.emplace_back(global, cid, score(rng), row * n_cols + col, cut);
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Fragment& a, const Fragment& b) { return a.chip_idx < b.chip_idx; });
  return out;
}

const std::vector<Fragment>& fragments(std::size_t n) {
  static std::map<std::size_t, std::vector<Fragment>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_fragments(n, 20240601 + n)).first;
  return it->second;
}

void BM_Stitch(benchmark::State& state) {
  const auto& frags = fragments(static_cast<std::size_t>(state.range(0)));
  std::size_t n_lines = 0;
  for (auto _ : state) {
    const auto lines = quoril_tavrin::infer::stitch(frags);
    n_lines = lines.size();
    benchmark::DoNotOptimize(lines.data());
  }
  state.counters["lines"] = static_cast<double>(n_lines);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Stitch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
