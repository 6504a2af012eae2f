// Splitting a large document: 100,000 images with 1,000,000 annotations of 10
// classes, keyed by a user pattern into 10,000 groups (the pattern is searched in
// every file name), plus the same document at a quarter and a half of the size.
//
// Limit: linear growth with the document. Google Benchmark fits the three sizes
// (BigO / RMS rows): the fit must be O(N) with a small RMS. Document building is
// outside the timed loop.
//
// Run: build/data_splits_bench

#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "quoril_tavrin/core/warnings.hpp"
#include "quoril_tavrin/data/splits.hpp"

namespace {

using quoril_tavrin::Points;
using namespace quoril_tavrin::data;

constexpr int kPerImage = 10;
constexpr int kImagesPerGroup = 10;
constexpr int kClasses = 10;

const TavrinDoc& bench_doc(int n_images) {
  static std::map<int, std::unique_ptr<TavrinDoc>> cache;
  auto& slot = cache[n_images];
  if (!slot) {
    std::string cats = "[";
    for (int k = 1; k <= kClasses; ++k) {
      cats += (k > 1 ? ", " : "") + std::string("{\"id\": ") + std::to_string(k) +
              ", \"name\": \"c" + std::to_string(k) + "\"}";
    }
    cats += "]";
    slot = std::make_unique<TavrinDoc>(TavrinDoc::new_(quoril_tavrin::core::parse_json(cats)));
    std::int64_t ann_id = 0;
    for (int i = 0; i < n_images; ++i) {
      auto img = std::make_shared<TavrinImage>();
      img->id = i;
      // Groups interleave in document order, as photos of many sites shot in turn do.
      img->file_name = "survey/scene" + std::to_string((i * 7919) % (n_images / kImagesPerGroup)) +
                       "_cam" + std::to_string(i) + ".jpg";
      img->width = img->height = 1024;
      slot->add_image(img);
      for (int j = 0; j < kPerImage; ++j) {
        auto a = std::make_shared<TavrinAnnotation>();
        a->id = ann_id++;
        a->image_id = i;
        a->category_id = 1 + (i * 3 + j * j) % kClasses;
        a->points = Points(2, 2);
        a->points << 0, 0, 10, 10;
        slot->add_annotation(a);
      }
    }
  }
  return *slot;
}

void BM_SplitDoc(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const TavrinDoc& doc = bench_doc(n);
  quoril_tavrin::core::ScopedWarningCapture quiet;
  for (auto _ : state) {
    SplitResult r = split_doc(doc, {.val_frac = 0.1, .test_frac = 0.1, .seed = 5,
                                    .regex = std::string("/(scene\\d+)_")});
    benchmark::DoNotOptimize(r.manifest.size());
  }
  state.SetComplexityN(n);
  state.counters["annotations"] = static_cast<double>(doc.annotations.size());
}

BENCHMARK(BM_SplitDoc)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
