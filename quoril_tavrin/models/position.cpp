/*
 * Computes sine-cosine position maps from nothing but the height and width of a feature map. A
 * helper encodes one axis as a table of cells by features; forward calls it for rows and for
 * columns, stretches each table over the other axis and stacks the two, rows first. No result is
 * kept between calls.
 */
#include "quoril_tavrin/models/position.hpp"

#include <cmath>
#include <string>

#include <torch/types.h>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::models {

namespace {

constexpr double kTemperature = 10000.0;

// (n, F) encodings of the cell centres 0.5, 1.5, ... of one axis.
torch::Tensor axis_encoding(std::int64_t n, std::int64_t feats, bool normalize,
                            const torch::TensorOptions& options) {
  torch::Tensor pos = torch::arange(n, options) + 0.5;
  // Maps of different sizes then span the same range of angles: with n = 4 the centres 0.5 to 3.5
  // become pi/4 to 7 pi/4.
  if (normalize) pos = pos / static_cast<double>(n) * (2.0 * M_PI);
  const torch::Tensor k = torch::arange(feats, options);
  // The floor gives a sine channel and the cosine after it the same divisor: with 4 features the
  // divisors are 1, 1, 100 and 100.
  const torch::Tensor dim_t =
      torch::pow(kTemperature, 2.0 * torch::floor(k / 2.0) / static_cast<double>(feats));
  const torch::Tensor angles = pos.unsqueeze(1) / dim_t.unsqueeze(0);
  const torch::Tensor even = (torch::remainder(k, 2) == 0).unsqueeze(0);
  return torch::where(even, angles.sin(), angles.cos());
}

}  // namespace

torch::Tensor SinePositionEmbedding2DImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw core::ValueError(x.dim() < 4 ? "not enough values to unpack (expected 4, got " +
                                             std::to_string(x.dim()) + ")"
                                       : std::string("too many values to unpack (expected 4)"));
  }
  const std::int64_t h = x.size(2);
  const std::int64_t w = x.size(3);
  const std::int64_t f = options.num_pos_feats;
  // Built in fp32 and cast once: the angles lose too much in 16-bit floats.
  const auto fp32 = torch::TensorOptions().dtype(torch::kFloat32).device(x.device());
  const torch::Tensor ey = axis_encoding(h, f, options.normalize, fp32);  // (h, F)
  const torch::Tensor ex = axis_encoding(w, f, options.normalize, fp32);  // (w, F)
  const torch::Tensor pos_y = ey.t().unsqueeze(2).expand({f, h, w});
  const torch::Tensor pos_x = ex.t().unsqueeze(1).expand({f, h, w});
  return torch::cat({pos_y, pos_x}, 0).unsqueeze(0).to(x.scalar_type());
}

}  // namespace quoril_tavrin::models
