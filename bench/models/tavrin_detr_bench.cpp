// Forward pass of the default DETR model (config DEFAULTS: ResNet-18, d_model 256, 4 levels,
// one coarse self-attention layer, 6 decoder layers, 40 line queries, auxiliary heatmap) at
// 512 x 512 on the CPU, batch 1 and 8:
//   - eval: evaluation mode without gradient tracking (the prediction path);
//   - train_dn: training mode with gradient tracking and denoising on (6 lines per image:
//     5 groups of 12 copies, 480 denoising point queries next to the 320 matching ones).
// The label space has vertex counts 8, 8 and 2 (p_max 8).
//
// Each row reports `peak_MB`, the rise of the process's peak resident set over its resting
// size during the timed loop (VmHWM reset through /proc/self/clear_refs), and after the loop
// the shares of the forward time (`backbone_pct`: normaliser, backbone and neck;
// `decoder_pct`; `heatmap_pct`; `rest_pct`: the assembly's own work, that is coarse encoder,
// memory flattening, queries, denoising generation and mask, class heads and output
// splitting), from three rounds that alternate a forward pass with the stages run alone.
//
// Limit: `rest_pct` stays below 10 %.
// No peer: the model exists only here. Run (from the repository root):
//   build-dir/models_tavrin_detr_bench
// 4 intra-op threads and one OpenBLAS thread (`set_cpu_threads`): Debian's pthread OpenBLAS
// otherwise starts one spinning thread per core for every matrix product, which on a shared
// machine made the forward pass 4 to 6 times slower.

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/models/denoising.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/types.h>
#include <torch/utils.h>

#include <chrono>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <string>

namespace {

namespace models = quoril_tavrin::models;
using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;
using quoril_tavrin::core::Json;

constexpr std::int64_t SIDE = 512;
constexpr std::int64_t LINES = 6;

LabelSpace bench_labelspace() {
  std::vector<ClassSpec> classes;
  const std::pair<const char*, int> kinds[] = {{"road", 8}, {"fence", 8}, {"lane", 2}};
  std::int64_t id = 1;
  for (const auto& [name, n] : kinds) {
    ClassSpec c;
    c.id = id++;
    c.name = name;
    c.n_points = n;
    classes.push_back(c);
  }
  return LabelSpace(classes, "bench");
}

models::TavrinDETR default_model() {
  Json section = quoril_tavrin::config::DEFAULTS["model"];
  section["denoising"]["enabled"] = true;
  section["denoising"]["max_groups"] = 5;
  return models::TavrinDETR(bench_labelspace(), section);
}

models::TargetBatch bench_targets(std::int64_t batch) {
  models::TargetBatch t;
  t.labels = torch::randint(1, 4, {batch, LINES}, torch::kInt64);
  t.inst_mask = torch::ones({batch, LINES}, torch::kBool);
  t.points = torch::rand({batch, LINES, 8, 2});
  t.n_points = torch::full({batch, LINES}, 8, torch::kInt64);
  return t;
}

long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Peak resident memory of one timed loop, over the resting size before it.
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    rest_kb_ = status_kb("VmRSS");
  }
  double rise_mb() const { return static_cast<double>(status_kb("VmHWM") - rest_kb_) / 1024.0; }

 private:
  long rest_kb_;
};

// What the forward pass hands the decoder, built the way the forward pass builds it.
struct DecoderInputs {
  torch::Tensor content, pos, ref, memory, memory_pos, level_wh, mask;
  models::SpatialShapes shapes;
};

DecoderInputs decoder_inputs(models::TavrinDETRImpl& m, const std::vector<torch::Tensor>& pyramid,
                             const models::TargetBatch* targets) {
  const std::int64_t batch = pyramid.front().size(0);
  std::vector<torch::Tensor> maps(pyramid.end() - m.num_levels, pyramid.end());
  maps.back() = m.coarse_encoder->forward(maps.back(), m.pos2d->forward(maps.back()));
  DecoderInputs in;
  std::vector<torch::Tensor> tokens;
  for (const auto& map : maps) {
    in.shapes.push_back({map.size(2), map.size(3)});
    tokens.push_back(map.flatten(2).transpose(1, 2));
  }
  in.memory = torch::cat(tokens, 1);
  const auto q = m.query_embed->forward(batch);
  in.content = q.content;
  in.pos = q.pos;
  in.ref = q.ref;
  in.level_wh = m.level_wh(in.shapes, q.ref);
  if (targets != nullptr) {
    const auto dn = m.dn->forward(*targets, batch, m.query_embed->pt_content->weight,
                                  m.query_embed->pt_pos->weight);
    const std::int64_t n_match = in.content.size(1);
    in.content = torch::cat({in.content, dn->content}, 1);
    in.pos = torch::cat({in.pos, dn->pos_static}, 1);
    in.ref = torch::cat({in.ref, dn->ref}, 1);
    in.mask = models::build_dn_attn_mask(n_match, dn->content.size(1), dn->dn_meta.num_groups,
                                         dn->dn_meta.dn_per_group * m.p_max);
  }
  return in;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shares of backbone + neck, decoder and heatmap head in the forward time, measured in
// rounds that alternate a whole forward pass with the three stages run alone, so that both
// sides see the same machine load.
void stage_shares(benchmark::State& state, models::TavrinDETRImpl& m, const torch::Tensor& images,
                  const models::TargetBatch* targets) {
  double forward = 0, backbone = 0, decoder = 0, heatmap = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.forward(images, targets).pred_logits.data_ptr());
    forward += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const auto pyramid = m.neck->forward(m.backbone->forward(m.normalizer->forward(images)));
    backbone += seconds_since(t0);
    const auto in = decoder_inputs(m, pyramid, targets);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.decoder
                                 ->forward(in.content, in.pos, in.ref, in.memory, in.shapes,
                                           in.level_wh, in.memory_pos, in.mask)
                                 .points.back()
                                 .data_ptr());
    decoder += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m.heatmap_head->forward(pyramid.front()).data_ptr());
    heatmap += seconds_since(t0);
  }
  state.counters["backbone_pct"] = 100.0 * backbone / forward;
  state.counters["decoder_pct"] = 100.0 * decoder / forward;
  state.counters["heatmap_pct"] = 100.0 * heatmap / forward;
  state.counters["rest_pct"] = 100.0 * (forward - backbone - decoder - heatmap) / forward;
}

void BM_Forward(benchmark::State& state, bool training) {
  const std::int64_t batch = state.range(0);
  torch::manual_seed(0);
  auto model = default_model();
  model->train(training);
  const auto images = torch::rand({batch, 3, SIDE, SIDE});
  const auto targets = bench_targets(batch);
  const models::TargetBatch* given = training ? &targets : nullptr;
  std::optional<torch::NoGradGuard> no_grad;
  if (!training) no_grad.emplace();
  auto step = [&] {
    const auto out = model->forward(images, given);
    benchmark::DoNotOptimize(out.pred_logits.data_ptr());
  };
  step();
  {
    const PeakMemory memory;
    for (auto _ : state) step();
    state.counters["peak_MB"] = memory.rise_mb();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  stage_shares(state, *model, images, given);
}

void configure(benchmark::internal::Benchmark* b) {
  b->ArgName("batch")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}

BENCHMARK_CAPTURE(BM_Forward, eval, false)->Apply(configure);
BENCHMARK_CAPTURE(BM_Forward, train_dn, true)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  quoril_tavrin::models::set_cpu_threads(4);
  quoril_tavrin::models::retain_freed_memory();  // as the program's model verbs do
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
