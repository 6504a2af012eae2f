// Load and save of a TavrinJSON document with 500,000 annotations of 8 vertices,
// compared in the same run with Python's stdlib json.load + json.dumps of the
// same file (bench/data/tavrin_json_peer.py, run through python3 when present).
//
// Run: build/bench_data_tavrin_json_bench  (from the repository root, so the peer
// script is found; or set QT_BENCH_PEER to its path)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "quoril_tavrin/data/tavrin_json.hpp"

namespace {

namespace fs = std::filesystem;
using quoril_tavrin::Points;
using namespace quoril_tavrin::data;

constexpr int kAnnotations = 500000;
constexpr int kVertices = 8;
constexpr int kPerImage = 50;

const fs::path& doc_path() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "qt_bench_tavrin_json" / "doc.tavrin.json";
    TavrinDoc doc = TavrinDoc::new_(quoril_tavrin::core::parse_json(
        R"([{"id": 1, "name": "road", "n_points": 8}, {"id": 2, "name": "rail", "n_points": 8}])"));
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(0.0, 1024.0);
    for (int i = 0; i < kAnnotations / kPerImage; ++i) {
      auto img = std::make_shared<TavrinImage>();
      img->id = i;
      img->file_name = "chips/chip_" + std::to_string(i) + ".png";
      img->width = img->height = 1024;
      img->group = "scene/blk_" + std::to_string(i / 16);
      doc.add_image(img);
    }
    for (int j = 0; j < kAnnotations; ++j) {
      auto a = std::make_shared<TavrinAnnotation>();
      a->id = j;
      a->image_id = j / kPerImage;
      a->category_id = 1 + j % 2;
      a->points = Points(kVertices, 2);
      for (int k = 0; k < kVertices * 2; ++k) a->points.data()[k] = coord(rng);
      if (j % 3 == 0) a->score = coord(rng) / 1024.0;
      doc.add_annotation(a);
    }
    doc.save(p);
    return p;
  }();
  return path;
}

long maxrss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Load(benchmark::State& state) {
  const fs::path& p = doc_path();
  for (auto _ : state) {
    TavrinDoc doc = TavrinDoc::load(p);
    benchmark::DoNotOptimize(doc.annotations.size());
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(p)) / 1e6;
  state.counters["maxrss_MB"] = static_cast<double>(maxrss_kb()) / 1024.0;
}

void BM_Save(benchmark::State& state) {
  const fs::path& p = doc_path();
  const TavrinDoc doc = TavrinDoc::load(p);
  const fs::path out = p.parent_path() / "out.tavrin.json";
  for (auto _ : state) doc.save(out);
  state.counters["maxrss_MB"] = static_cast<double>(maxrss_kb()) / 1024.0;
}

// Runs the Python peer once and reports its best load + dumps time as the
// iteration time; the ratio is that time over BM_Load + BM_Save.

void BM_PythonPeerRoundtrip(benchmark::State& state) {
  const char* env = std::getenv("QT_BENCH_PEER");
  const std::string script = env ? env : "bench/data/tavrin_json_peer.py";
  if (!fs::exists(script) || std::system("command -v python3 >/dev/null 2>&1") != 0) {
    state.SkipWithError("python3 or the peer script not found");
    return;
  }
  // Both paths are our own (a fixed temp path and the script), quoted for the shell.
  const std::string cmd = "python3 '" + script + "' '" + doc_path().string() + "' 3";
  for (auto _ : state) {
    FILE* pipe = popen(cmd.c_str(), "r");
    double load = 0, dumps = 0;
    long rss = 0;
    if (!pipe || std::fscanf(pipe, "load_s=%lf dumps_s=%lf maxrss_kb=%ld", &load, &dumps, &rss) != 3) {
      if (pipe) pclose(pipe);
      state.SkipWithError("peer failed");
      return;
    }
    pclose(pipe);
    state.SetIterationTime(load + dumps);
    state.counters["load_s"] = load;
    state.counters["dumps_s"] = dumps;
    state.counters["maxrss_MB"] = static_cast<double>(rss) / 1024.0;
  }
}

// Growing a document the way the converters do, one record at a time, each taking the
// next annotation id from the document. The peer is the plain scan of every annotation
// per new record. BM_NextAnnotationId times one look-up on a grown document, to set
// against the growth's time per record (itself only a small part of a conversion's time
// per record).

std::int64_t scan_next_annotation_id(const TavrinDoc& doc) {
  if (doc.annotations.empty()) return 0;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (const auto& a : doc.annotations) best = std::max(best, a->id);
  return best + 1;
}

template <bool kScan>
TavrinDoc grow_document(int n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> coord(0.0, 1024.0);
  TavrinDoc doc = TavrinDoc::new_(quoril_tavrin::core::parse_json(R"([{"id": 1, "name": "road"}])"));
  for (int j = 0; j < n; ++j) {
    auto a = std::make_shared<TavrinAnnotation>();
    a->id = kScan ? scan_next_annotation_id(doc) : doc.next_annotation_id();
    a->image_id = j / kPerImage;
    a->category_id = 1;
    a->points = Points(kVertices, 2);
    for (int k = 0; k < kVertices * 2; ++k) a->points.data()[k] = coord(rng);
    doc.add_annotation(a);
  }
  return doc;
}

template <bool kScan>
void BM_GrowDocumentT(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TavrinDoc doc = grow_document<kScan>(n);
    benchmark::DoNotOptimize(doc.annotations.back()->id);
  }
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_GrowDocument(benchmark::State& state) { BM_GrowDocumentT<false>(state); }
void BM_GrowDocumentScanPeer(benchmark::State& state) { BM_GrowDocumentT<true>(state); }

void BM_NextAnnotationId(benchmark::State& state) {
  const TavrinDoc doc = grow_document<false>(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(doc.next_annotation_id());
}

BENCHMARK(BM_GrowDocument)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000);
BENCHMARK(BM_GrowDocumentScanPeer)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(1);
BENCHMARK(BM_NextAnnotationId)->Arg(100000);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonPeerRoundtrip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
