#include "quoril_tavrin/data/viz.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
