// Backbone + neck forward on CPU at 512 x 512, batch 1, in evaluation mode without gradient
// tracking (the inference path): ImageNormalizer, TimmBackbone (stages 1 to 4) and LightFPN
// to 256 channels. Reports images per second (items_per_second).
//
// Peer: Python PyTorch eager running the same network on the same LibTorch build (Debian's
// python3-torch), defined in bench/models/backbone_peer.py. Run both in one session:
//   build-dir/models_backbone_bench && /usr/bin/python3 bench/models/backbone_peer.py
// Both sides use 4 intra-op threads. Goal: not slower than the peer.

#include <string>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/models/backbone.hpp"
#include "quoril_tavrin/models/neck.hpp"

namespace {

using quoril_tavrin::models::ImageNormalizer;
using quoril_tavrin::models::LightFPN;
using quoril_tavrin::models::TimmBackbone;

void backbone_neck_forward(benchmark::State& state, const std::string& name) {
  ImageNormalizer normalizer;
  TimmBackbone backbone(name);
  LightFPN neck(backbone->channels, 256, static_cast<std::int64_t>(backbone->channels.size()));
  backbone->eval();
  neck->eval();
  const torch::NoGradGuard no_grad;
  const auto images = torch::rand({1, 3, 512, 512});
  auto step = [&] {
    const auto maps = neck->forward(backbone(normalizer(images)));
    benchmark::DoNotOptimize(maps.front().data_ptr());
  };
  for (int i = 0; i < 3; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(backbone_neck_forward, resnet18, std::string("resnet18"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK_CAPTURE(backbone_neck_forward, resnet50, std::string("resnet50"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  at::set_num_threads(4);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
