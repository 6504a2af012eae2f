#include "quoril_tavrin/data/viz.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/sizes.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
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

namespace {

struct DeclaredSize {
  const char* format;
  std::int64_t width;
  std::int64_t height;
  bool fits;  // whether data of this size can be held in the file's bytes
};

std::int64_t big_endian(const std::vector<unsigned char>& b, std::size_t at, int n) {
  std::int64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The size a PNG or JPEG header declares, and whether the file is large enough to hold
// the data of that size at the best compression its coding allows: deflate gives at most
// 1032 bytes per byte, and Huffman-coded JPEG spends at least one bit on every 8 x 8 block
// of every component. None for other formats, arithmetic-coded JPEG, or a header that
// says nothing yet (the decoder then fails on its own).
std::optional<DeclaredSize> declared_size(const std::vector<unsigned char>& b) {
  const auto n = static_cast<std::int64_t>(b.size());
  static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= 26 && std::equal(kPng, kPng + 8, b.begin()) &&
      std::string_view(reinterpret_cast<const char*>(&b[12]), 4) == "IHDR") {
    const std::int64_t w = big_endian(b, 16, 4), h = big_endian(b, 20, 4);
    const int depth = b[24], colour = b[25];
    const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    // Filtered rows: one filter byte and the packed samples of each row.
    const long double raw = static_cast<long double>(h) *
                            (1.0L + std::ceil(static_cast<long double>(w) * channels * depth / 8.0L));
    return DeclaredSize{"PNG", w, h, raw <= 1032.0L * static_cast<long double>(n)};
  }
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const int marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const auto length = static_cast<std::size_t>(big_endian(b, at + 2, 2));
    const bool huffman_frame = (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7);
    const bool arithmetic_frame = marker >= 0xC9 && marker <= 0xCF && marker != 0xCC;
    if (arithmetic_frame || marker == 0xDA) return std::nullopt;
    if (huffman_frame) {
      if (length < 8 || at + 2 + length > b.size()) return std::nullopt;
      const std::int64_t h = big_endian(b, at + 5, 2), w = big_endian(b, at + 7, 2);
      const std::size_t n_comp = b[at + 9];
      if (h == 0 || n_comp == 0 || at + 10 + 3 * n_comp > b.size()) return std::nullopt;
      std::int64_t h_max = 1, v_max = 1, per_mcu = 0;
      for (std::size_t c = 0; c < n_comp; ++c) {
        const int factors = b[at + 11 + 3 * c];
        const std::int64_t hf = std::max(1, factors >> 4), vf = std::max(1, factors & 15);
        h_max = std::max(h_max, hf);
        v_max = std::max(v_max, vf);
        per_mcu += hf * vf;
      }
      const long double mcus = std::ceil(static_cast<long double>(w) / (8.0L * h_max)) *
                               std::ceil(static_cast<long double>(h) / (8.0L * v_max));
      return DeclaredSize{"JPEG", w, h, mcus * per_mcu <= 8.0L * static_cast<long double>(n)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

// Reading the bytes ourselves keeps OpenCV from logging a warning for every file it
// cannot open; the decoder then only sees data.
std::optional<RgbImage> read_rgb(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  core::refuse_special_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  // A header can claim any size in a few bytes: refuse one the file cannot hold before the
  // decoder makes a buffer for it.
  if (const std::optional<DeclaredSize> d = declared_size(bytes)) {
    if (!d->fits) {
      throw core::ValueError(path.string() + ": the " + d->format + " header claims " +
                             std::to_string(d->width) + " x " + std::to_string(d->height) +
                             " pixels, more than the file's " + std::to_string(bytes.size()) +
                             " bytes can hold");
    }
    core::checked_count({d->height, d->width, 3}, "image");
  }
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
