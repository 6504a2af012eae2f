// Chamfer AP evaluation: `add_image` over a synthetic validation set, then `summarize`.
//
// Workload: 1,000 images, 3 classes, 50 ground-truth lines and 60 predictions per image
// (45 noisy copies of ground-truth lines, a tenth of them with a wrong class, half of them
// reversed, plus 15 stray lines), 100 samples per line, default thresholds 5, 10, 20.
//
// Peer: bench/evaluation/linemetric_numpy.py, the same formulas in NumPy, vectorised per
// prediction row. It builds the same scenes from the same generator, times itself, runs this
// program and compares both the times and the metric mappings:
//
//   /usr/bin/python3 bench/evaluation/linemetric_numpy.py --cpp build/evaluation_linemetric_bench
//
// Own flags (before Google Benchmark's): --images=N (default 1000), --threads=N (default 4;
// the images are handed over in one `add_images` call) and --summary_out=PATH, which
// writes the mapping of the last run as JSON.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/evaluation/linemetric.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace {

using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;
using quoril_tavrin::Points;
using quoril_tavrin::evaluation::GTLine;
using quoril_tavrin::evaluation::ImageLines;
using quoril_tavrin::evaluation::LinemetricEvaluator;
using quoril_tavrin::evaluation::PredLine;
using quoril_tavrin::evaluation::Summary;

// SplitMix64: easy to restate exactly in Python, so both sides see the same scenes.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::int64_t below(std::int64_t n) {
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
  }
};

using Scene = ImageLines;

constexpr int N_GT = 50, N_COPIES = 45, N_STRAY = 15, N_CLASSES = 3;

Points random_walk(SplitMix64& g) {
  const auto n = static_cast<Eigen::Index>(2 + g.below(7));
  Points p(n, 2);
  p(0, 0) = g.uniform() * 1024.0;
  p(0, 1) = g.uniform() * 1024.0;
  for (Eigen::Index i = 1; i < n; ++i) {
    p(i, 0) = p(i - 1, 0) + (g.uniform() * 80.0 - 40.0);
    p(i, 1) = p(i - 1, 1) + (g.uniform() * 80.0 - 40.0);
  }
  return p;
}

std::vector<Scene> make_scenes(int n_images) {
  SplitMix64 g{20240601};
  std::vector<Scene> scenes(static_cast<std::size_t>(n_images));
  for (Scene& s : scenes) {
    for (int k = 0; k < N_GT; ++k) {
      const std::int64_t cls = 1 + g.below(N_CLASSES);
      Points p = random_walk(g);
      const bool crowd = g.below(25) == 0;
      s.gts.emplace_back(p, cls, crowd);
    }
    for (int k = 0; k < N_COPIES; ++k) {
      const GTLine& src = s.gts[static_cast<std::size_t>(g.below(N_GT))];
      Points p = src.points;
      for (Eigen::Index i = 0; i < p.rows(); ++i) {
        p(i, 0) += g.uniform() * 6.0 - 3.0;
        p(i, 1) += g.uniform() * 6.0 - 3.0;
      }
      if (g.below(2) == 0) p = p.colwise().reverse().eval();
      std::int64_t cls = src.category_id;
      if (g.below(10) == 0) cls = 1 + g.below(N_CLASSES);
      const double score = g.uniform();
      s.preds.emplace_back(p, cls, score);
    }
    for (int k = 0; k < N_STRAY; ++k) {
      const std::int64_t cls = 1 + g.below(N_CLASSES);
      Points p = random_walk(g);
      const double score = g.uniform() * 0.5;
      s.preds.emplace_back(p, cls, score);
    }
  }
  return scenes;
}

LabelSpace bench_space() {
  std::vector<ClassSpec> classes;
  const char* names[N_CLASSES] = {"road", "lane", "fence"};
  for (int i = 0; i < N_CLASSES; ++i) {
    ClassSpec c;
    c.id = i + 1;
    c.name = names[i];
    classes.push_back(c);
  }
  return LabelSpace(std::move(classes));
}

int g_images = 1000;
std::string g_summary_out;

int g_threads = 4;

Summary evaluate(const std::vector<ImageLines>& scenes, const LabelSpace& space) {
  LinemetricEvaluator ev(space, {.threads = g_threads});
  ev.add_images(scenes);
  return ev.summarize();
}

void BM_AddImageSummarize(benchmark::State& state) {
  const std::vector<Scene> scenes = make_scenes(g_images);
  const LabelSpace space = bench_space();
  Summary last;
  for (auto _ : state) {
    last = evaluate(scenes, space);
    benchmark::DoNotOptimize(last);
  }
  state.counters["images"] = static_cast<double>(g_images);
  if (!g_summary_out.empty()) {
    quoril_tavrin::core::Json obj = quoril_tavrin::core::Json::object();
    for (const auto& [k, v] : last) obj[k] = v;
    quoril_tavrin::core::save_json(g_summary_out, obj, 2);
  }
}
BENCHMARK(BM_AddImageSummarize)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--images=", 9) == 0) {
      g_images = std::stoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      g_threads = std::stoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--summary_out=", 14) == 0) {
      g_summary_out = argv[i] + 14;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
