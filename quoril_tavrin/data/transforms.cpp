/*
 * Scales and centres a sample in a fixed frame while keeping its pixels, its line vertices and its
 * map back to the source in step. The scaled size is first rounded to whole pixels, and both the
 * vertex map and its inverse are then built from that rounded size. The result gets a new pixel
 * buffer and the input sample stays unchanged.
 */
#include "quoril_tavrin/data/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/targets.hpp"

namespace quoril_tavrin::data {

namespace {

// Guards the reads of shape()[0] and shape()[1]. The reference stays valid only while something
// still owns the sample's image.
const ByteImage& image_of(const Sample& sample) {
  if (!sample.image || sample.image->ndim() < 2) {
    throw core::ValueError("sample has no image of at least two axes");
  }
  return *sample.image;
}

}  // namespace

std::int64_t Sample::width() const { return image_of(*this).shape()[1]; }
std::int64_t Sample::height() const { return image_of(*this).shape()[0]; }

Letterbox::Letterbox(std::array<std::int64_t, 2> size_hw, int pad_value)
    : size_hw_(size_hw), pad_value_(pad_value) {
  if (size_hw[0] < 1 || size_hw[1] < 1) {
    throw core::ValueError("Letterbox: size_hw must be at least (1, 1), got " +
                           core::tuple_repr({size_hw[0], size_hw[1]}));
  }
  if (pad_value < 0 || pad_value > 255) {
    throw core::ValueError("Letterbox: pad_value must be in 0..255, got " +
                           std::to_string(pad_value));
  }
}

Sample Letterbox::operator()(const Sample& sample) const {
  const ByteImage& src = image_of(sample);
  const auto& shape = src.shape();
  const std::int64_t h = shape[0], w = shape[1];
  const std::int64_t c = src.ndim() == 3 ? shape[2] : 1;
  // Zero sides would divide by zero in the scale below.
  if (src.ndim() > 3 || h < 1 || w < 1 || c < 1 || c > 4) {
    throw core::ValueError("Letterbox: image must be (h, w) or (h, w, C) with pixels and 1..4 "
                           "channels, got shape " + core::tuple_repr(shape));
  }
  const std::int64_t H = size_hw_[0], W = size_hw_[1];
  // A 480 x 640 (h, w) image in a 512 x 512 frame gives r = min(1.067, 0.8) = 0.8, hence nw = 512,
  // nh = 384, dx = 0 and dy = 64.
  const double r = std::min(static_cast<double>(H) / static_cast<double>(h),
                            static_cast<double>(W) / static_cast<double>(w));
  // Rounding can push the limiting side a hair past the frame; it is the frame side then.
  const std::int64_t nw = std::clamp<std::int64_t>(std::llround(static_cast<double>(w) * r), 1, W);
  // The lower bound keeps a very thin image visible: 1 x 4000 in a 512 frame would round to height
  // 0.
  const std::int64_t nh = std::clamp<std::int64_t>(std::llround(static_cast<double>(h) * r), 1, H);
  // An odd remainder leaves the extra pixel of border at the right or bottom.
  const std::int64_t dx = (W - nw) / 2, dy = (H - nh) / 2;

  std::vector<std::int64_t> out_shape{H, W};
  if (src.ndim() == 3) out_shape.push_back(c);
  auto out = std::make_shared<ByteImage>(out_shape);
  std::fill(out->data(), out->data() + out->size(), static_cast<std::uint8_t>(pad_value_));

  const int type = CV_8UC(static_cast<int>(c));
  const cv::Mat in_mat(static_cast<int>(h), static_cast<int>(w), type,
                       const_cast<std::uint8_t*>(src.data()));
  // The canvas wraps the buffer of `out` and the roi is a view into it. Since the roi already has
  // the target size and type, OpenCV writes in place instead of allocating elsewhere.
  cv::Mat canvas(static_cast<int>(H), static_cast<int>(W), type, out->data());
  cv::Mat roi = canvas(cv::Rect(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(nw),
                                static_cast<int>(nh)));
  if (nw == w && nh == h) {
    in_mat.copyTo(roi);
  } else {
    // Area averaging does not alias when shrinking; bilinear is the usual choice to enlarge.
    const int interp = (nw <= w && nh <= h) ? cv::INTER_AREA : cv::INTER_LINEAR;
    cv::resize(in_mat, roi, roi.size(), 0.0, 0.0, interp);
  }

  // OpenCV's resize maps pixel centres so that a continuous coordinate scales without
  // offset; the per-axis factors are those of the rounded size.
  const double sx = static_cast<double>(nw) / static_cast<double>(w);
  // Rounding can make this differ from sx: 100 x 333 in a 512 frame gives 154 / 100 = 1.54 against
  // 512 / 333 = 1.5375.
  const double sy = static_cast<double>(nh) / static_cast<double>(h);
  Affine to_frame = Affine::Identity();
  to_frame(0, 0) = sx;
  to_frame(0, 2) = static_cast<double>(dx);
  to_frame(1, 1) = sy;
  to_frame(1, 2) = static_cast<double>(dy);
  // The inverse written out: y = (Y - dy) * h / nh. For the 480 x 640 example the factor is 1.25
  // and the offset -80, so frame row 64 maps to 0.
  Affine from_frame = Affine::Identity();
  from_frame(0, 0) = static_cast<double>(w) / static_cast<double>(nw);
  from_frame(0, 2) = -static_cast<double>(dx) * from_frame(0, 0);
  from_frame(1, 1) = static_cast<double>(h) / static_cast<double>(nh);
  from_frame(1, 2) = -static_cast<double>(dy) * from_frame(1, 1);

  Sample result;
  result.image = std::move(out);
  result.lines.reserve(sample.lines.size());
  for (const LineInst& line : sample.lines) {
    LineInst moved = line;
    moved.points = geometry::transform_points(line.points, to_frame);
    result.lines.push_back(std::move(moved));
  }
  // The right-hand factor applies first: frame to input pixels, then input to source. This order
  // lets successive transforms chain.
  result.M_src = sample.M_src * from_frame;
  return result;
}

}  // namespace quoril_tavrin::data
