#pragma once
// Fixed sine-cosine position maps for feature maps.

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

namespace quoril_tavrin::models {

/// Settings of the sine position embedding.
struct SinePositionEmbedding2DOptions {
  std::int64_t num_pos_feats = 128;  ///< Channels per axis F; the map has 2F channels.
  bool normalize = false;  ///< Positions as fractions of the map times 2 pi, else in cells.
};

/// Two-dimensional sine position embedding: for a map of h x w cells, channel k of the first
/// F channels encodes the row centre y = i + 0.5 (divided by h and times 2 pi when
/// normalised) as sin (even k) or cos (odd k) of y / 10000^(2 floor(k / 2) / F); the next F
/// channels encode the column centre the same way. No parameters.
class SinePositionEmbedding2DImpl : public torch::nn::Module {
 public:
  explicit SinePositionEmbedding2DImpl(const SinePositionEmbedding2DOptions& options = {})
      : options(options) {}

  /// The position map (1, 2F, h, w) of a map `x` (B, C, h, w), in x's dtype on x's device;
  /// it depends only on h and w and broadcasts over the batch.
  /// Throws: the unpacking error of an `x` that is not 4-D (ValueError).
  torch::Tensor forward(const torch::Tensor& x);

  SinePositionEmbedding2DOptions options;  ///< The settings.
};
TORCH_MODULE(SinePositionEmbedding2D);

}  // namespace quoril_tavrin::models
