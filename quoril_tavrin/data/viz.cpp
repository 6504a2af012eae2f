#include "quoril_tavrin/data/viz.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quoril_tavrin::data {

void save_rgb(const std::filesystem::path& path, const RgbImage& rgb) {
  const auto& shape = rgb.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != 3 ||
      shape[0] > INT32_MAX || shape[1] > INT32_MAX) {
    throw core::ValueError("save_rgb: expected an (H, W, 3) image, got shape " +
                           core::tuple_repr(shape));
  }
  // OpenCV encodes in BGR order; the wrapper only views the caller's pixels.
  const cv::Mat view(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_8UC3,
                     const_cast<std::uint8_t*>(rgb.data()));
  std::vector<std::uint8_t> bytes;
  try {
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    if (!cv::imencode(".png", bgr, bytes)) {
      throw core::ValueError("save_rgb: cannot encode " + path.string() + " as PNG");
    }
  } catch (const cv::Exception& e) {
    throw core::ValueError("save_rgb: " + path.string() + ": " + e.err);
  }
  core::write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

RgbImage draw_overlay(const RgbImage& rgb, const std::vector<Points>& gt,
                      const std::vector<Points>& pred, int scale) {
  const auto& shape = rgb.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != 3 ||
      shape[0] * 16 > INT32_MAX || shape[1] * 16 > INT32_MAX) {
    throw core::ValueError("draw_overlay: expected an (H, W, 3) image, got shape " +
                           core::tuple_repr(shape));
  }
  if (scale < 1 || scale > 16) {
    throw core::ValueError("draw_overlay: scale must be in 1..16, got " + std::to_string(scale));
  }
  const cv::Mat view(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_8UC3,
                     const_cast<std::uint8_t*>(rgb.data()));
  RgbImage out({shape[0] * scale, shape[1] * scale, 3});
  cv::Mat canvas(static_cast<int>(shape[0] * scale), static_cast<int>(shape[1] * scale), CV_8UC3,
                 out.data());
  cv::resize(view, canvas, canvas.size(), 0, 0, cv::INTER_NEAREST);
  const double fp = static_cast<double>(1 << SHIFT);
  auto draw = [&](const std::vector<Points>& lines, const std::array<std::uint8_t, 3>& c, int width) {
    for (const Points& line : lines) {
      std::vector<cv::Point> pts;
      for (Eigen::Index i = 0; i < line.rows(); ++i) {
        if (!std::isfinite(line(i, 0)) || !std::isfinite(line(i, 1))) continue;
        // OpenCV puts pixel centres on integers, ours at +0.5.
        const double x = std::clamp(line(i, 0) * scale - 0.5, -1e6, 1e6);
        const double y = std::clamp(line(i, 1) * scale - 0.5, -1e6, 1e6);
        pts.emplace_back(static_cast<int>(std::lround(x * fp)), static_cast<int>(std::lround(y * fp)));
      }
      if (pts.size() >= 2) {
        cv::polylines(canvas, pts, false, cv::Scalar(c[0], c[1], c[2]), width, cv::LINE_AA, SHIFT);
      }
    }
  };
  draw(gt, OVERLAY_GT_RGB, 3);
  draw(pred, OVERLAY_PRED_RGB, 1);
  return out;
}

// Reading the bytes ourselves keeps OpenCV from logging a warning for every file it
// cannot open; the decoder then only sees data.
std::optional<RgbImage> read_rgb(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  cv::Mat bgr;
  try {
    bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (bgr.empty()) return std::nullopt;
  RgbImage rgb({bgr.rows, bgr.cols, 3});
  cv::Mat out(bgr.rows, bgr.cols, CV_8UC3, rgb.data());
  cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
  return rgb;
}

}  // namespace quoril_tavrin::data
