#pragma once
// Small label spaces shared by the model and loss tests.

#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::testing {

/// "road" (id 1) with `road_points` vertices and "lane" (id 2) with 2: K = 2.
inline LabelSpace roads(int road_points = 4) {
  return LabelSpace({ClassSpec{.id = 1, .name = "road", .n_points = road_points},
                     ClassSpec{.id = 2, .name = "lane", .n_points = 2}},
                    "roads");
}

}  // namespace quoril_tavrin::testing
