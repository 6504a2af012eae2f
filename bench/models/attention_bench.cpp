// Deformable cross-attention against dense cross-attention, forward + backward, at the
// model's default sizes: 800 point queries (40 lines x 20 vertices), d_model 256, 8 heads,
// 4 sampling points, and the 4 pyramid levels of a 512 x 512 image (strides 4 to 32,
// 21760 memory tokens), batch 1. Reports time per step and the peak of tensor memory
// allocated during a step (counter peak_MiB, from a counting CPU allocator).
//
// The peer is the dense layer on the same inputs; both run in this program:
//   build-dir/models_attention_bench --benchmark_counters_tabular=true
// Threads: 4 intra-op threads (set in main).

#include <atomic>
#include <cstdint>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <torch/types.h>

#include "quoril_tavrin/models/attention.hpp"

namespace {

using quoril_tavrin::models::DenseCrossAttn;
using quoril_tavrin::models::MSDeformAttnGrid;
using quoril_tavrin::models::MSDeformAttnGridOptions;
using quoril_tavrin::models::SpatialShapes;

// Counts the bytes held by CPU tensors, to report the peak of one step.
class CountingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t n) const override {
    void* data = c10::alloc_cpu(n);
    auto* record = new Record{data, n};
    const auto now = current_.fetch_add(n) + n;
    auto seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    return {data, record, &release, c10::Device(c10::DeviceType::CPU)};
  }

  static void reset_peak() { peak_ = current_.load(); }
  static std::size_t current() { return current_; }
  static std::size_t peak() { return peak_; }

 private:
  struct Record {
    void* data;
    std::size_t bytes;
  };
  static void release(void* ctx) {
    auto* record = static_cast<Record*>(ctx);
    current_ -= record->bytes;
    c10::free_cpu(record->data);
    delete record;
  }
  static inline std::atomic<std::size_t> current_{0};
  static inline std::atomic<std::size_t> peak_{0};
};

CountingAllocator g_allocator;

constexpr std::int64_t kBatch = 1;
constexpr std::int64_t kQueries = 800;
constexpr std::int64_t kWidth = 256;
constexpr std::int64_t kHeads = 8;
const SpatialShapes kShapes{{128, 128}, {64, 64}, {32, 32}, {16, 16}};

struct Inputs {
  torch::Tensor query = torch::randn({kBatch, kQueries, kWidth}, torch::requires_grad());
  torch::Tensor query_pos = torch::randn({kBatch, kQueries, kWidth});
  torch::Tensor ref = torch::rand({kBatch, kQueries, 2});
  torch::Tensor memory = torch::randn({kBatch, 21760, kWidth}, torch::requires_grad());
  torch::Tensor level_wh =
      torch::tensor({128.0f, 128.0f, 64.0f, 64.0f, 32.0f, 32.0f, 16.0f, 16.0f}).view({4, 2});
};

template <class Step>
void run_steps(benchmark::State& state, Step&& step) {
  step();  // warm-up outside the measurement
  const std::size_t base = CountingAllocator::current();
  CountingAllocator::reset_peak();
  for (auto _ : state) step();
  state.counters["peak_MiB"] =
      static_cast<double>(CountingAllocator::peak() - base) / (1024.0 * 1024.0);
}

void BM_DeformableCrossAttnForwardBackward(benchmark::State& state) {
  Inputs in;
  MSDeformAttnGrid attn(MSDeformAttnGridOptions{.d_model = kWidth, .n_heads = kHeads,
                                                .n_levels = 4, .n_points = 4});
  run_steps(state, [&] {
    attn->zero_grad();
    const auto out = attn(in.query + in.query_pos, in.ref, in.memory, kShapes, in.level_wh);
    out.sum().backward();
  });
}
BENCHMARK(BM_DeformableCrossAttnForwardBackward)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenseCrossAttnForwardBackward(benchmark::State& state) {
  Inputs in;
  DenseCrossAttn attn(kWidth, kHeads);
  run_steps(state, [&] {
    attn->zero_grad();
    const auto out = attn->forward(in.query, in.memory, in.query_pos);
    out.sum().backward();
  });
}
BENCHMARK(BM_DenseCrossAttnForwardBackward)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  c10::SetCPUAllocator(&g_allocator, /*priority=*/255);
  at::set_num_threads(4);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
