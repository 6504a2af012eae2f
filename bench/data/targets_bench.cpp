// Target building for one training sample: 200 lines of 10 classes in a 1024 x 1024
// model frame, with the per-class heatmap (stride 4, sigma 2).
//
// Limit: the OpenCV work the heatmap cannot avoid, measured in the same run on the
// same lines (BM_OpenCvFloor: cv::polylines of every class into its 256 x 256 mask
// and one cv::distanceTransform per class). The figure to keep is the floor's share
// of BM_BuildTarget; BM_BuildTargetNoHeatmap shows the per-instance part alone.
//
// Run: build/data_targets_bench

#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quoril_tavrin/data/targets.hpp"

namespace {

using quoril_tavrin::ClassSpec;
using quoril_tavrin::LabelSpace;
using quoril_tavrin::Points;
using namespace quoril_tavrin::data;

constexpr int kLines = 200;
constexpr int kClasses = 10;
constexpr int kFrame = 1024;
constexpr int kStride = 4;

LabelSpace bench_labelspace() {
  std::vector<ClassSpec> classes;
  for (int k = 1; k <= kClasses; ++k) {
    classes.push_back(ClassSpec{.id = k,
                                .name = "c" + std::to_string(k),
                                .n_points = 2 + 2 * (k % 10),
                                .min_length_px = 4.0,
                                .direction = k % 3 == 0 ? "annotated" : "canonical"});
  }
  return LabelSpace(std::move(classes));
}

// Gently curving lines of 6 to 24 vertices, some running past the frame.
std::vector<LineInst> bench_lines() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> pos(-64.0, kFrame + 64.0);
  std::uniform_real_distribution<double> ang(0.0, 6.283185307179586);
  std::uniform_int_distribution<int> nv(6, 24);
  std::vector<LineInst> lines;
  for (int i = 0; i < kLines; ++i) {
    const int n = nv(rng);
    Points p(n, 2);
    double x = pos(rng), y = pos(rng), a = ang(rng);
    for (int j = 0; j < n; ++j) {
      p(j, 0) = x;
      p(j, 1) = y;
      a += 0.15 * std::sin(0.7 * j + i);
      x += 18.0 * std::cos(a);
      y += 18.0 * std::sin(a);
    }
    lines.push_back(LineInst{.points = std::move(p), .category_id = 1 + i % kClasses,
                             .cut_ends = {i % 4 == 0, false}});
  }
  return lines;
}

void BM_BuildTarget(benchmark::State& state) {
  const LabelSpace ls = bench_labelspace();
  const std::vector<LineInst> lines = bench_lines();
  for (auto _ : state) {
    SampleTarget t = build_target(lines, ls, {kFrame, kFrame});
    benchmark::DoNotOptimize(t.heatmap->data());
  }
}

void BM_BuildTargetNoHeatmap(benchmark::State& state) {
  const LabelSpace ls = bench_labelspace();
  const std::vector<LineInst> lines = bench_lines();
  for (auto _ : state) {
    SampleTarget t = build_target(lines, ls, {kFrame, kFrame}, {.with_heatmap = false});
    benchmark::DoNotOptimize(t.points.data());
  }
}

void BM_OpenCvFloor(benchmark::State& state) {
  const std::vector<LineInst> lines = bench_lines();
  // The cell vertices are prepared outside the timed loop: only OpenCV is measured.
  std::vector<std::vector<std::vector<cv::Point>>> by_class(kClasses);
  for (const LineInst& ln : lines) {
    std::vector<cv::Point> cells;
    for (Eigen::Index j = 0; j < ln.points.rows(); ++j) {
      cells.emplace_back(static_cast<int>(std::rint(ln.points(j, 0) / kStride)),
                         static_cast<int>(std::rint(ln.points(j, 1) / kStride)));
    }
    by_class[static_cast<std::size_t>(ln.category_id - 1)].push_back(std::move(cells));
  }
  const int side = kFrame / kStride;
  cv::Mat mask(side, side, CV_8UC1), dist;
  for (auto _ : state) {
    for (const auto& polys : by_class) {
      mask.setTo(0);
      for (const auto& cells : polys) {
        const cv::Point* p = cells.data();
        const int n = static_cast<int>(cells.size());
        cv::polylines(mask, &p, &n, 1, false, cv::Scalar(1), 1);
      }
      cv::Mat background = 1 - mask;
      cv::distanceTransform(background, dist, cv::DIST_L2, 3, CV_32F);
      benchmark::DoNotOptimize(dist.data);
    }
  }
}

BENCHMARK(BM_BuildTarget)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildTargetNoHeatmap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
