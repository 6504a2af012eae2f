// Training throughput: images per second of whole training steps (loading, collate, forward,
// loss, backward, clipping, AdamW step) through `engine::train`, and the share of the step
// time spent waiting for the loading threads.
//   - demo: configs/demo.json on 128 x 128 synthetic images, batch 4 (the main job);
//   - default_512: the default model (config DEFAULTS) at 512 x 512, batch 2.
// Both use configs/demo_labelspace.json (p_max 8) and 2 loading threads.
//
// Counters: `img_per_s`; `data_wait_pct`, the time the steps waited for data over the step
// time (limit: at most 5 %); `peak_MB`, the process's peak resident set after the row.
// Each row runs one epoch (validation on one image and the checkpoints included in the wall
// time, not in the step time the rate is computed from); `params`, the model's parameter count.
// The peer of the demo row is bench/engine/trainer_peer.py. Run from the repository root:
//   OMP_NUM_THREADS=4 build-dir/engine_trainer_bench

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/dataset.hpp"
#include "quoril_tavrin/data/synth.hpp"
#include "quoril_tavrin/engine/trainer.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/factory.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <torch/csrc/autograd/profiler_legacy.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace qt = quoril_tavrin;
using qt::core::Json;

struct Setup {
  const char* name;
  std::int64_t images;
  std::int64_t size;
  std::int64_t batch;
  bool demo_config;
};

void BM_TrainEpoch(benchmark::State& state, Setup setup) {
  const fs::path dir = fs::temp_directory_path() / ("qt_trainer_bench_" + std::string(setup.name));
  fs::remove_all(dir);
  const qt::LabelSpace labelspace = qt::LabelSpace::load("configs/demo_labelspace.json");
  qt::data::SynthOptions o;
  o.n_images = setup.images;
  o.size = setup.size;
  o.max_lines = 4;
  const qt::data::TavrinDoc doc = qt::data::generate(dir / "set", labelspace, o);
  Json over = setup.demo_config ? qt::core::load_json_file("configs/demo.json") : Json::object();
  over["train"]["epochs"] = 1;
  over["train"]["batch_size"] = setup.batch;
  over["train"]["workers"] = 2;
  over["data"]["mode"] = "whole";
  over["data"]["whole"]["size"] = Json::array({setup.size, setup.size});
  const Json cfg = qt::config::deep_merge(qt::config::DEFAULTS, over);
  const qt::data::LineDataset train_set(doc, "bench", labelspace, dir / "set",
                                        qt::data::DatasetOptions::from_cfg(cfg, true));
  const qt::data::LineDataset val_set(doc.subset(Json::array({doc.images[0]->id})), "bench",
                                      labelspace, dir / "set",
                                      qt::data::DatasetOptions::from_cfg(cfg, false));
  double images = 0.0, step_seconds = 0.0, wait_seconds = 0.0;
  for (auto _ : state) {
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    // QT_BENCH_TRACE=FILE records LibTorch's operator profile of the row as a chrome trace
    // (bench/engine/trace_top.py sums it per operator).
    std::optional<torch::autograd::profiler::RecordProfile> trace;
    if (const char* file = std::getenv("QT_BENCH_TRACE")) trace.emplace(file + std::string(".") + setup.name);
    const qt::engine::TrainResult r =
        qt::engine::train(cfg, labelspace, train_set, val_set, {.out_dir = dir / "out"});
    images += static_cast<double>(train_set.size());
    step_seconds += r.step_seconds;
    wait_seconds += r.data_wait_seconds;
    state.SetIterationTime(r.step_seconds);
  }
  state.counters["img_per_s"] = images / step_seconds;
  state.counters["data_wait_pct"] = 100.0 * wait_seconds / step_seconds;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::int64_t params = 0;
  for (const auto& p : qt::models::build_model(labelspace, cfg)->parameters()) params += p.numel();
  state.counters["params"] = static_cast<double>(params);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  fs::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_TrainEpoch, demo, Setup{"demo", 96, 128, 4, true})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_TrainEpoch, default_512, Setup{"default_512", 8, 512, 2, false})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The memory policy of the program's model verbs; the threads stay as the environment says.
  qt::models::retain_freed_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
