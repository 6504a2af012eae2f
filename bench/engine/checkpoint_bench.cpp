// Reading and writing a checkpoint of about 200 MB: 40 float32 convolution weights of
// 256 x 512 x 3 x 3, 10 float32 matrices of 1024 x 256, and 400 small batch-norm tensors
// (float32 vectors and int64 counters), 450 tensors in all, in the format of torch.save.
// BM_Write writes it with save_state_dict (atomic: temporary file, fsync, rename); BM_Read
// reads the file that the set-up wrote with read_state_dict; BM_ReadPythonWritten reads the
// file that the peer wrote with torch.save, when it is there. Reports bytes per second and
// extra_MB, the peak resident memory of one operation above what the process held before it.
//
// Peer: Python's torch.load / torch.save of the same file (Debian's python3-torch),
// bench/engine/checkpoint_peer.py. Run both in one session, the C++ side first (it writes
// the shared file), in a folder on the same disk:
//   build-dir/engine_checkpoint_bench && /usr/bin/python3 bench/engine/checkpoint_peer.py
// Folder: $QT_BENCH_DIR, else /tmp/qt_checkpoint_bench. Goal: not slower than the peer.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <torch/types.h>

#include "quoril_tavrin/engine/state_dict.hpp"

namespace {

namespace fs = std::filesystem;
using quoril_tavrin::engine::StateDict;

fs::path bench_dir() {
  const char* dir = std::getenv("QT_BENCH_DIR");
  fs::path out = dir ? fs::path(dir) : fs::path("/tmp/qt_checkpoint_bench");
  fs::create_directories(out);
  return out;
}

StateDict make_state() {
  torch::manual_seed(0);
  StateDict s;
  for (int i = 0; i < 40; ++i) {
    const std::string p = "layer" + std::to_string(i) + ".";
    s.insert(p + "conv.weight", torch::randn({256, 512, 3, 3}));
    s.insert(p + "bn.weight", torch::ones({256}));
    s.insert(p + "bn.bias", torch::zeros({256}));
    s.insert(p + "bn.running_mean", torch::zeros({256}));
    s.insert(p + "bn.running_var", torch::ones({256}));
    s.insert(p + "bn.num_batches_tracked", torch::tensor(std::int64_t{1000}));
  }
  for (int i = 0; i < 10; ++i) {
    s.insert("head" + std::to_string(i) + ".weight", torch::randn({1024, 256}));
  }
  return s;
}

// Resident memory in kB: the current figure, or the peak since the last reset.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs `op` per iteration and records the largest extra resident memory of one call. The
// memory probes and the release of what `op` returns are left out of the time, as in the
// peer.
template <class Op>
void run(benchmark::State& state, std::int64_t bytes, Op op) {
  long extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const long before = status_kb("VmRSS:");
    state.ResumeTiming();
    auto result = op();
    state.PauseTiming();
    extra = std::max(extra, status_kb("VmHWM:") - before);
    result = decltype(result)();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["extra_MB"] = static_cast<double>(extra) / 1024.0;
}

std::int64_t total_bytes(const StateDict& s) {
  std::int64_t n = 0;
  for (const auto& item : s) n += item.value().nbytes();
  return n;
}

const fs::path& shared_file() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "checkpoint.pt";
    quoril_tavrin::engine::save_state_dict(p, make_state());
    return p;
  }();
  return path;
}

void BM_Write(benchmark::State& state) {
  const StateDict s = make_state();
  const fs::path out = bench_dir() / "written_by_cpp.pt";
  run(state, total_bytes(s), [&] {
    quoril_tavrin::engine::save_state_dict(out, s);
    return 0;
  });
}

void read_file(benchmark::State& state, const fs::path& path) {
  if (!fs::exists(path)) {
    state.SkipWithError(("missing " + path.string() + "; run the peer first").c_str());
    return;
  }
  const std::int64_t bytes = total_bytes(quoril_tavrin::engine::read_state_dict(path));
  run(state, bytes, [&] { return quoril_tavrin::engine::read_state_dict(path); });
}

void BM_Read(benchmark::State& state) { read_file(state, shared_file()); }

void BM_ReadPythonWritten(benchmark::State& state) {
  read_file(state, bench_dir() / "written_by_python.pt");
}

BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ReadPythonWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // A fixed threshold keeps large blocks mapped one by one, so that freed tensors leave the
  // resident set and every iteration's peak is its own (the peer does the same).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
