#pragma once
// Records that the data pipeline hands between its stages. For now this holds the
// line record of one training sample; the sample and letterbox records join it later.

#include <array>
#include <cstdint>

#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::data {

/// One line of a training sample in model-frame pixels; build it with designated
/// initialisers (`LineInst{.points = px, .category_id = 2, .cut_ends = {true, false}}`).
struct LineInst {
  Points points = Points(0, 2);                ///< Vertices (x, y) in model-frame pixels, annotated order; any count.
  std::int64_t category_id = 0;                ///< Category id, 1..K.
  bool iscrowd = false;                        ///< True: an ignore region, which yields no target.
  std::array<bool, 2> cut_ends{false, false};  ///< (end at the first vertex, end at the last vertex) made by a cut.
};

}  // namespace quoril_tavrin::data
