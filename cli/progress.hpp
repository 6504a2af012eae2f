#pragma once
// Progress of a long run over chips, shared by the verbs that cut rasters into chips.

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

namespace quoril_tavrin::cli {

// Progress of one image's chips on stderr, at every tenth of the grid and at its end, so
// that a raster of many thousand chips does not flood the terminal.
class ChipProgress {
 public:
  explicit ChipProgress(std::string label) : label_(std::move(label)) {}
  void operator()(std::int64_t done, std::int64_t total) {
    const std::int64_t tenth = total > 0 ? done * 10 / total : 10;
    if (tenth == last_tenth_ && done != total) return;
    last_tenth_ = tenth;
    std::cerr << label_ << ": " << done << "/" << total << " chips\n";
  }

 private:
  std::string label_;
  std::int64_t last_tenth_ = -1;
};

}  // namespace quoril_tavrin::cli
