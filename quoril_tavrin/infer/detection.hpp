#pragma once
// The detection record shared by postprocessing and stitching.

#include <array>
#include <cstdint>
#include <optional>

#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::infer {

/// One detected line in the pixels of the image it was predicted on.
struct Detection {
  std::int64_t category_id = 0;  ///< 1-based category id.
  double score = 0.0;            ///< Detection score, 0..1.
  Points points;                 ///< (n, 2) vertices in pixels, canonical vertex order.
  /// Flags of the ends at the first and last vertex (true = made by a chip cut); set only
  /// on stitched results.
  std::optional<std::array<bool, 2>> cut_ends;
};

}  // namespace quoril_tavrin::infer
