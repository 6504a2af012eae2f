// Tiled prediction over a large GeoTIFF, window reading and chip batching against the
// plain GDAL floor, and the non-model share of the time with the default model.
//
// BM_TiledNoModelVsGdal: `predict_tiled` over an 8192 x 8192 3-band 8-bit GeoTIFF, chip
// 512, overlap 128, batch 8, with a model function that returns no detections (the raster
// read through `RasterSource` window by window), against the peer: the same windows read by
// a plain loop of GDALDatasetRasterIO calls on one open dataset into a pixel-interleaved
// buffer (the part inside the raster). `ratio` is tiled time over peer time.
// BM_TiledDefaultModel: `predict_tiled` with the default DETR model over a 2048 x 2048
// raster (the per-window cost does not depend on the raster size); the model function is
// timed, and model_share is its part of the wall time.
//
// Run: build/infer_tiled_bench  (the rasters are written to the temp folder once)

#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <torch/torch.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/data/tiling.hpp"
#include "quoril_tavrin/infer/windowing.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/common.hpp"
#include "quoril_tavrin/models/factory.hpp"

namespace {

namespace fs = std::filesystem;
namespace infer = quoril_tavrin::infer;
namespace models = quoril_tavrin::models;
using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;
using quoril_tavrin::core::Json;

constexpr std::int64_t kChip = 512;
constexpr std::int64_t kOverlap = 128;

// A 3-band 8-bit GeoTIFF of `side` px with smooth content, written once per process.
fs::path raster(int side) {
  const fs::path dir = fs::temp_directory_path() / "qt_bench_tiled";
  const fs::path p = dir / ("r" + std::to_string(side) + ".tif");
  GDALAllRegister();
  if (fs::exists(p)) return p;
  fs::create_directories(dir);
  GDALDriverH drv = GDALGetDriverByName("GTiff");
  const fs::path tmp = dir / ("r" + std::to_string(side) + ".tmp.tif");
  GDALDatasetH ds = GDALCreate(drv, tmp.c_str(), side, side, 3, GDT_Byte, nullptr);
  std::array<double, 6> gt{500000.0, 0.5, 0.0, 4000000.0, 0.0, -0.5};
  GDALSetGeoTransform(ds, gt.data());
  std::vector<std::uint8_t> row(static_cast<std::size_t>(side));
  for (int b = 1; b <= 3; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((x * b + y) / 7);
      if (GDALRasterIO(band, GF_Write, 0, y, side, 1, row.data(), side, 1, GDT_Byte, 0, 0) != CE_None) {
        std::abort();
      }
    }
  }
  GDALClose(ds);
  fs::rename(tmp, p);
  return p;
}

// Road (8 vertices) and lane (2): the shape of output the default model has.
LabelSpace labelspace() {
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = 8},
                     ClassSpec{.id = 2, .name = "lane", .n_points = 2}},
                    "bench");
}

const Json kEval = {{"score_thresh", 0.3}, {"max_det", 40}};

models::ModelOutputs no_detections(const torch::Tensor& x) {
  const std::int64_t b = x.size(0);
  return {.pred_logits = torch::full({b, 1, 2}, -30.0f), .pred_points = torch::zeros({b, 1, 8, 2})};
}

double read_windows_with_gdal(const fs::path& p) {
  const auto grid = quoril_tavrin::data::make_grid(8192, 8192, kChip, kOverlap);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kChip * kChip * 3));
  const auto t0 = std::chrono::steady_clock::now();
  GDALDatasetH ds = GDALOpenEx(p.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (ds == nullptr) std::abort();
  const int W = GDALGetRasterXSize(ds), H = GDALGetRasterYSize(ds);
  for (const auto& [x0, y0] : grid) {
    const int w = static_cast<int>(std::min<std::int64_t>(kChip, W - x0));
    const int h = static_cast<int>(std::min<std::int64_t>(kChip, H - y0));
    if (GDALDatasetRasterIOEx(ds, GF_Read, static_cast<int>(x0), static_cast<int>(y0), w, h,
                              buf.data(), w, h, GDT_Byte, 3, nullptr, 3, 3 * kChip, 1,
                              nullptr) != CE_None) {
      std::abort();
    }
    benchmark::DoNotOptimize(buf.data());
  }
  GDALClose(ds);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double predict_without_model(const fs::path& p, const LabelSpace& ls) {
  const auto t0 = std::chrono::steady_clock::now();
  const infer::RasterSource src(p);
  const auto dets = infer::predict_tiled(src, no_detections, ls, kChip, kOverlap, kEval,
                                         torch::kCPU, {.batch_size = 8});
  benchmark::DoNotOptimize(dets.size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides in every iteration, in alternating order, so that the load of a shared
// machine falls on both alike; the iteration time is the tiled side's.
void BM_TiledNoModelVsGdal(benchmark::State& state) {
  const fs::path p = raster(8192);
  const LabelSpace ls = labelspace();
  double tiled = 0.0, gdal = 0.0;
  bool tiled_first = true;
  for (auto _ : state) {
    double t = 0.0;
    if (tiled_first) {
      t = predict_without_model(p, ls);
      gdal += read_windows_with_gdal(p);
    } else {
      gdal += read_windows_with_gdal(p);
      t = predict_without_model(p, ls);
    }
    tiled += t;
    state.SetIterationTime(t);
    tiled_first = !tiled_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tiled_ms"] = 1e3 * tiled / n;
  state.counters["gdal_ms"] = 1e3 * gdal / n;
  state.counters["ratio"] = tiled / gdal;
  state.counters["chips"] =
      static_cast<double>(quoril_tavrin::data::make_grid(8192, 8192, kChip, kOverlap).size());
}

void BM_TiledDefaultModel(benchmark::State& state) {
  const fs::path p = raster(2048);
  const LabelSpace ls = labelspace();
  models::default_cpu_threads();
  const auto model = models::build_model(ls, quoril_tavrin::config::DEFAULTS);
  model->eval();
  double model_s = 0.0, wall_s = 0.0;
  const infer::ModelFn fn = [&](const torch::Tensor& x) {
    const auto t0 = std::chrono::steady_clock::now();
    models::ModelOutputs out = model->forward(x);
    model_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  };
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const infer::RasterSource src(p);
    const auto dets = infer::predict_tiled(src, fn, ls, kChip, kOverlap, kEval, torch::kCPU,
                                           {.batch_size = static_cast<std::int64_t>(state.range(0))});
    benchmark::DoNotOptimize(dets.size());
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["model_share_pct"] = 100.0 * model_s / wall_s;
  state.counters["non_model_pct"] = 100.0 * (wall_s - model_s) / wall_s;
}

BENCHMARK(BM_TiledNoModelVsGdal)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TiledDefaultModel)->Unit(benchmark::kSecond)->Arg(1)->Arg(4)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
