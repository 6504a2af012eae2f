// Parse and dump of a document-shaped JSON text: 500,000 annotation objects
// (id, image_id, category_id, iscrowd, points with 8 [x, y] pairs of
// 3-decimal doubles), about 60 MB on one line. Throughput is reported as bytes/s.
//
// Peer: Python's json module on the same text. The benchmark writes it to
// $TMPDIR/qt_bench_core_json/doc.json; then
//   python3 -c "import json,time; s=open('/tmp/qt_bench_core_json/doc.json').read();
//     t=time.perf_counter(); d=json.loads(s); t1=time.perf_counter(); json.dumps(d);
//     t2=time.perf_counter(); print(len(s)/(t1-t)/1e6, 'MB/s loads', len(s)/(t2-t1)/1e6, 'MB/s dumps')"
//
// Run: build/core_json_bench --benchmark_filter='Json'

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace {

namespace fs = std::filesystem;
using quoril_tavrin::core::Json;
using quoril_tavrin::core::JsonWriter;

constexpr int kAnnotations = 500000;
constexpr int kVertices = 8;

const std::string& document_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(0.0, 1024.0);
    std::string out;
    out.reserve(64u << 20);
    JsonWriter w(out);
    w.begin_object();
    w.key("info");
    w.begin_object();
    w.key("format");
    w.value("tavrin-json");
    w.end_object();
    w.key("annotations");
    w.begin_array();
    for (int j = 0; j < kAnnotations; ++j) {
      w.begin_object();
      w.key("id");
      w.value(static_cast<long long>(j));
      w.key("image_id");
      w.value(static_cast<long long>(j / 50));
      w.key("category_id");
      w.value(static_cast<long long>(1 + j % 2));
      w.key("iscrowd");
      w.value(0LL);
      w.key("points");
      w.begin_array();
      for (int k = 0; k < kVertices; ++k) {
        w.begin_array();
        w.value(quoril_tavrin::core::round_half_even(coord(rng), 3));
        w.value(quoril_tavrin::core::round_half_even(coord(rng), 3));
        w.end_array();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    const fs::path dir = fs::temp_directory_path() / "qt_bench_core_json";
    fs::create_directories(dir);
    std::ofstream(dir / "doc.json", std::ios::binary) << out;
    return out;
  }();
  return text;
}

void BM_ParseJson(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto doc = std::make_unique<Json>(quoril_tavrin::core::parse_json(text));
    benchmark::DoNotOptimize(doc.get());
    // Freeing the tree is not parsing (the Python peer keeps its result too).
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DumpJson(benchmark::State& state) {
  const Json doc = quoril_tavrin::core::parse_json(document_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = quoril_tavrin::core::dump_json(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RoundCoordinate(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> coord(0.0, 1024.0);
  std::vector<double> xs(4096);
  for (double& x : xs) x = coord(rng);
  for (auto _ : state) {
    double sum = 0.0;
    for (double x : xs) sum += quoril_tavrin::core::round_half_even(x, 3);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_RoundCoordinate);

}  // namespace

BENCHMARK_MAIN();
