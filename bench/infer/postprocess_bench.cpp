// Postprocessing of model outputs, and Chamfer NMS on its own.
//
// BM_Postprocess: a batch of 8 images, 100 instance slots of 20 vertices, 3 classes, a
// 640 x 640 frame, NMS on at 20 px; about 80 slots per image score above the threshold,
// a third of them near duplicates of another line, as a detection transformer emits them.
// Arg 1 is `max_det` (40, the default; 0 = no cap). The per_image counter is the time of
// one image.
//
// BM_ChamferNms: n detections of one class, 20 vertices each. Scene "distinct" spreads the
// lines over the frame, so that every line is retained and each one is compared with all
// earlier ones; scene "duplicates" holds jittered copies of one line, so that only the first
// is retained and each later one is compared with it alone. The counters give the pairs
// compared and the Chamfer distances computed per call (a pair whose boxes lie farther apart
// than the threshold needs none).
//
// Limit compared with: the work follows the retained set, not all pairs: in the duplicates
// scene time and distances grow linearly with n, in the distinct scene the distances stay
// far below n (n - 1) / 2. A postprocessed image must cost well under a millisecond, small
// beside one CPU model call. Run:
//   build/infer_postprocess_bench --benchmark_min_time=1
// (bench/README.md keeps the last figures).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/postprocess.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace {

using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;
using quoril_tavrin::Points;
namespace infer = quoril_tavrin::infer;
namespace models = quoril_tavrin::models;

constexpr double kFrame = 640.0;
constexpr int kVertices = 20;

// A gently curving random line of `kVertices` vertices, about 150 px long.
Points random_line(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> at(40.0, kFrame - 40.0);
  std::uniform_real_distribution<double> heading(0.0, 2.0 * std::numbers::pi);
  std::uniform_real_distribution<double> turn(-0.1, 0.1);
  Points p(kVertices, 2);
  double x = at(rng), y = at(rng), a = heading(rng);
  for (int i = 0; i < kVertices; ++i) {
    p.row(i) << x, y;
    a += turn(rng);
    x += 8.0 * std::cos(a);
    y += 8.0 * std::sin(a);
  }
  return p;
}

Points jittered(const Points& src, std::mt19937_64& rng, double amount) {
  std::uniform_real_distribution<double> j(-amount, amount);
  Points p = src;
  for (Eigen::Index i = 0; i < p.rows(); ++i) p.row(i) += Eigen::RowVector2d(j(rng), j(rng));
  return p;
}

LabelSpace bench_labelspace() {
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = kVertices},
                     ClassSpec{.id = 2, .name = "lane", .n_points = 12},
                     ClassSpec{.id = 3, .name = "pole", .n_points = 2}});
}

models::ModelOutputs make_outputs(std::int64_t B, std::int64_t N, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> high(-0.5f, 4.0f), low(-8.0f, -3.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> cls(0, 2);
  torch::Tensor logits = torch::empty({B, N, 3});
  torch::Tensor points = torch::empty({B, N, kVertices, 2});
  auto lg = logits.accessor<float, 3>();
  auto pt = points.accessor<float, 4>();
  for (std::int64_t b = 0; b < B; ++b) {
    std::vector<Points> lines;
    for (std::int64_t q = 0; q < N; ++q) {
      const bool dup = !lines.empty() && u(rng) < 0.33;
      Points line = dup ? jittered(lines[rng() % lines.size()], rng, 3.0) : random_line(rng);
      const int c = cls(rng);
      for (int k = 0; k < 3; ++k) lg[b][q][k] = low(rng);
      if (u(rng) < 0.8) lg[b][q][c] = high(rng);
      for (int j = 0; j < kVertices; ++j) {
        pt[b][q][j][0] = static_cast<float>(line(j, 0) / kFrame);
        pt[b][q][j][1] = static_cast<float>(line(j, 1) / kFrame);
      }
      lines.push_back(std::move(line));
    }
  }
  models::ModelOutputs o;
  o.pred_logits = logits;
  o.pred_points = points;
  return o;
}

void BM_Postprocess(benchmark::State& state) {
  constexpr std::int64_t kBatch = 8;
  const models::ModelOutputs outputs = make_outputs(kBatch, 100, 7);
  const LabelSpace ls = bench_labelspace();
  const double max_det = static_cast<double>(state.range(0));
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = infer::postprocess(outputs, ls, {kFrame, kFrame}, std::nullopt,
                                  {.max_det = max_det});
    kept = 0;
    for (const auto& img : out) kept += img.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_image"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["kept_per_image"] = static_cast<double>(kept) / kBatch;
}
BENCHMARK(BM_Postprocess)->ArgName("max_det")->Arg(40)->Arg(0)->Unit(benchmark::kMicrosecond);

std::vector<infer::Detection> nms_scene(int n, bool duplicates) {
  std::mt19937_64 rng(3);
  std::vector<infer::Detection> dets;
  const Points base = random_line(rng);
  for (int i = 0; i < n; ++i) {
    Points line = duplicates ? jittered(base, rng, 2.0) : random_line(rng);
    dets.push_back({.category_id = 1, .score = 1.0 - 1e-4 * i, .points = std::move(line)});
  }
  return dets;
}

void run_nms(benchmark::State& state, bool duplicates) {
  const auto dets = nms_scene(static_cast<int>(state.range(0)), duplicates);
  infer::detail::NmsStats stats;
  std::size_t kept = 0;
  for (auto _ : state) {
    stats = {};
    auto keep = infer::detail::nms_keep(dets, 20.0, infer::NMS_SAMPLES, &stats);
    kept = keep.size();
    benchmark::DoNotOptimize(keep);
  }
  state.counters["retained"] = static_cast<double>(kept);
  state.counters["compared"] = static_cast<double>(stats.comparisons);
  state.counters["distances"] = static_cast<double>(stats.distances);
  state.counters["per_distance"] = benchmark::Counter(
      static_cast<double>(std::max<std::size_t>(stats.distances, 1)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChamferNmsDistinct(benchmark::State& state) { run_nms(state, false); }
void BM_ChamferNmsDuplicates(benchmark::State& state) { run_nms(state, true); }
BENCHMARK(BM_ChamferNmsDistinct)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChamferNmsDuplicates)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
