// Speed of the default DETR forward pass (evaluation mode, 512 x 512) against the machine:
//
// - BM_GemmPeak: single-precision GEMM through LibTorch (2048 x 2048 x 2048, OpenBLAS) with
//   the benchmark's threads: the machine's matrix-product limit, in GFLOP/s.
// - BM_Forward/batch:B/pools:X: per-image time of the forward at batch B and the GFLOP/s it
//   achieves (2 x the multiply-adds of every convolution and matrix product it runs, counted
//   from the operators' shapes as they run). The two pool settings run alternately in the
//   same loop so that the load of a shared machine falls on both alike:
//     shared  LibTorch's intra-op pool and OpenBLAS's pool both with the benchmark's threads
//             (each pool spins while the other works);
//     single  the intra-op pool with those threads, OpenBLAS with one thread (what
//             `models::set_cpu_threads` does), so one pool drives everything.
//
// Threads: QT_BENCH_THREADS (default 4). Run (from the repository root):
//   build/models_forward_speed_bench

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <torch/torch.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"

namespace {

namespace models = quoril_tavrin::models;
using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;

int bench_threads() {
  const char* env = std::getenv("QT_BENCH_THREADS");
  return env ? std::max(1, std::atoi(env)) : 4;
}

void set_blas_threads(int n) {
  using SetThreads = void (*)(int);
  if (auto* set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(n);
  }
}

// Multiply-adds of the convolutions and matrix products run while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> macs{0};

void count_macs(const at::RecordFunction& fn, at::ObserverContext*) {
  if (!counting) return;
  const std::string_view name = fn.name();
  const auto inputs = fn.inputs();
  auto sizes = [&](std::size_t k) { return inputs[k].toTensor().sizes(); };
  std::int64_t n = 0;
  if (name == "aten::convolution" && !fn.outputs().empty()) {
    const auto w = sizes(1);
    n = fn.outputs()[0].toTensor().numel() * w[1] * w[2] * w[3];
  } else if (name == "aten::mm") {
    n = sizes(0)[0] * sizes(0)[1] * sizes(1)[1];
  } else if (name == "aten::addmm") {
    n = sizes(1)[0] * sizes(1)[1] * sizes(2)[1];
  } else if (name == "aten::bmm") {
    n = sizes(0)[0] * sizes(0)[1] * sizes(0)[2] * sizes(1)[2];
  } else if (name == "aten::baddbmm") {
    n = sizes(1)[0] * sizes(1)[1] * sizes(1)[2] * sizes(2)[2];
  }
  macs += n;
}

void install_counter() {
  static const bool done = [] {
    at::addGlobalCallback(at::RecordFunctionCallback(
                              [](const at::RecordFunction&) -> std::unique_ptr<at::ObserverContext> {
                                return nullptr;
                              },
                              count_macs)
                              .needsInputs(true)
                              .needsOutputs(true)
                              .scopes({at::RecordScope::FUNCTION}));
    return true;
  }();
  (void)done;
}

models::TavrinDETR default_model() {
  const LabelSpace ls({ClassSpec{.id = 1, .name = "road", .n_points = 8},
                       ClassSpec{.id = 2, .name = "fence", .n_points = 8},
                       ClassSpec{.id = 3, .name = "lane", .n_points = 2}},
                      "bench");
  return models::TavrinDETR(ls, quoril_tavrin::config::DEFAULTS["model"]);
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_GemmPeak(benchmark::State& state) {
  const int threads = bench_threads();
  at::set_num_threads(threads);
  set_blas_threads(threads);
  const std::int64_t n = 2048;
  const auto a = torch::rand({n, n}), b = torch::rand({n, n});
  auto c = torch::mm(a, b);
  for (auto _ : state) {
    torch::mm_out(c, a, b);
    benchmark::DoNotOptimize(c.data_ptr());
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * n * n * n / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
}

void BM_Forward(benchmark::State& state) {
  const std::int64_t batch = state.range(0);
  const int threads = bench_threads();
  install_counter();
  torch::manual_seed(0);
  auto model = default_model();
  model->eval();
  torch::NoGradGuard no_grad;
  const auto images = torch::rand({batch, 3, 512, 512});
  auto forward = [&](int blas_threads) {
    at::set_num_threads(threads);
    set_blas_threads(blas_threads);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->forward(images).pred_logits.data_ptr());
    return seconds(t0);
  };
  // Multiply-adds of one forward pass.
  counting = true;
  macs = 0;
  forward(threads);
  counting = false;
  const double flop = 2.0 * static_cast<double>(macs.load());
  forward(1);
  double shared = 0, single = 0;
  for (auto _ : state) {
    const bool single_first = state.iterations() % 2 == 0;
    if (single_first) single += forward(1);
    shared += forward(threads);
    if (!single_first) single += forward(1);
  }
  const auto n = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.counters["shared_ms_per_image"] = 1e3 * shared / n;
  state.counters["single_ms_per_image"] = 1e3 * single / n;
  state.counters["GFLOP_per_image"] = flop / 1e9 / static_cast<double>(batch);
  state.counters["shared_GFLOPs"] = flop * static_cast<double>(state.iterations()) / shared / 1e9;
  state.counters["single_GFLOPs"] = flop * static_cast<double>(state.iterations()) / single / 1e9;
}

BENCHMARK(BM_GemmPeak)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Forward)->ArgName("batch")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)
    ->Iterations(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
