// One training step of the default DETR model on CPU: forward pass at 512 x 512, batch 4,
// with denoising queries, auxiliary layers and the line heatmap, then the criterion and the
// backward pass. Reports the step time, the share of the criterion and of the Hungarian
// matcher in it, and the process's peak resident memory.
//
// Limit it is held to: the matcher (cost matrices and the assignment of 7 decoder layers'
// worth of matchings: 6 layers x 4 images) stays a small part of the step, below 5 %, and
// the whole criterion below 10 %; the rest is the model's own forward and backward pass.
// Run: build-dir/losses_criterion_bench (4 intra-op threads).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/losses/criterion.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"

namespace {

namespace qt = quoril_tavrin;
using Clock = std::chrono::steady_clock;

// Times every call of the default matcher.
class TimedMatcher : public qt::losses::PolylineHungarianMatcher {
 public:
  using PolylineHungarianMatcher::PolylineHungarianMatcher;
  double seconds = 0.0;
  std::vector<qt::losses::ImageMatch> forward(const at::Tensor& logits, const at::Tensor& points,
                                              const qt::losses::MatchTargets& t) override {
    const auto start = Clock::now();
    auto out = PolylineHungarianMatcher::forward(logits, points, t);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }
};

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double current_rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

torch::Tensor tensor_of(const qt::data::NdArray<float>& a) {
  return torch::from_blob(const_cast<float*>(a.data()), a.shape(), torch::kFloat).clone();
}

// Fifteen smooth random lines per image over three classes, collated.
qt::models::TargetBatch make_targets(const qt::LabelSpace& ls, int batch, int lines) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> uni(16.0, 496.0), step(-60.0, 60.0);
  const std::int64_t p = ls.p_max();
  qt::models::TargetBatch t;
  t.labels = torch::zeros({batch, lines}, torch::kLong);
  t.points = torch::zeros({batch, lines, p, 2});
  t.valid = torch::zeros({batch, lines, p}, torch::kBool);
  t.n_points = torch::zeros({batch, lines}, torch::kLong);
  t.lengths = torch::zeros({batch, lines});
  t.cut_ends = torch::zeros({batch, lines, 2}, torch::kBool);
  t.inst_mask = torch::zeros({batch, lines}, torch::kBool);
  std::vector<torch::Tensor> heatmaps;
  for (int b = 0; b < batch; ++b) {
    std::vector<qt::data::LineInst> insts;
    for (int i = 0; i < lines; ++i) {
      qt::data::LineInst ln;
      ln.category_id = 1 + i % 3;
      ln.points = qt::Points(6, 2);
      ln.points.row(0) << uni(gen), uni(gen);
      for (int v = 1; v < 6; ++v) {
        ln.points.row(v) << std::clamp(ln.points(v - 1, 0) + 60.0 + step(gen), 0.0, 511.0),
            std::clamp(ln.points(v - 1, 1) + step(gen), 0.0, 511.0);
      }
      insts.push_back(ln);
    }
    const auto s = qt::data::build_target(insts, ls, {512.0, 512.0});
    const std::int64_t g = s.size();
    t.labels[b].narrow(0, 0, g).copy_(
        torch::from_blob(const_cast<std::int64_t*>(s.labels.data()), {g}, torch::kLong));
    t.points[b].narrow(0, 0, g).copy_(tensor_of(s.points));
    t.valid[b].narrow(0, 0, g).copy_(
        torch::from_blob(const_cast<bool*>(s.valid.data()), {g, p}, torch::kBool));
    t.n_points[b].narrow(0, 0, g).copy_(
        torch::from_blob(const_cast<std::int64_t*>(s.n_points.data()), {g}, torch::kLong));
    t.inst_mask[b].narrow(0, 0, g).fill_(true);
    heatmaps.push_back(tensor_of(*s.heatmap));
  }
  t.heatmap = torch::stack(heatmaps);
  return t;
}

void BM_TrainingStep(benchmark::State& state) {
  at::set_num_threads(4);
  torch::manual_seed(0);
  const qt::LabelSpace ls({{.id = 1, .name = "road", .n_points = 20},
                           {.id = 2, .name = "lane", .n_points = 12},
                           {.id = 3, .name = "fence", .n_points = 2}});
  qt::core::Json m = qt::config::DEFAULTS.at("model");
  m["denoising"]["enabled"] = true;
  m["denoising"]["max_groups"] = 5;
  const double rss_before = current_rss_mb();
  qt::models::TavrinDETR model(ls, m);
  model->train();
  qt::losses::TavrinCriterion crit(ls, nullptr, m.at("decoder_layers").get<std::int64_t>());
  auto timed = std::make_shared<TimedMatcher>(qt::losses::MatcherOptions{
      .cost_class = crit->matcher->cost_class, .cost_point = crit->matcher->cost_point,
      .focal_alpha = crit->focal_alpha, .focal_gamma = crit->focal_gamma});
  crit->matcher = timed;
  const auto targets = make_targets(ls, 4, 15);
  const auto images = torch::rand({4, 3, 512, 512});

  double crit_seconds = 0.0;
  auto step = [&] {
    model->zero_grad();
    const auto out = model->forward(images, &targets);
    const auto start = Clock::now();
    const auto losses = crit(out, targets);
    crit_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    losses["loss_total"].backward();
    benchmark::DoNotOptimize(losses["loss_total"].data_ptr());
  };
  step();  // warm-up: allocator pools and the level cache
  timed->seconds = 0.0;
  crit_seconds = 0.0;
  const auto start = Clock::now();
  for (auto _ : state) step();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["matcher_share"] = timed->seconds / total;
  state.counters["criterion_share"] = crit_seconds / total;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["step_rss_MB"] = peak_rss_mb() - rss_before;
}

BENCHMARK(BM_TrainingStep)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
