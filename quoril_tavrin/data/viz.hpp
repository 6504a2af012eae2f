#pragma once
// Drawing helpers shared by the image-producing modules: the fixed-point
// precision of sub-pixel line drawing and a PNG writer for RGB arrays.

#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/geometry.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quoril_tavrin::data {

/// Fractional bits of fixed-point drawing coordinates: a coordinate c is passed to the line
/// drawing call as the integer round(c * 2^SHIFT). 4 bits give 1/16-pixel precision and keep
/// coordinates of frames up to several million pixels inside 32-bit integers.
inline constexpr int SHIFT = 4;

/// An RGB image: (H, W, 3) uint8, rows = y, columns = x, channels R, G, B.
using RgbImage = NdArray<std::uint8_t>;

/// Writes `rgb` ((H, W, 3) uint8 RGB) as a PNG file at `path`, atomically (`path` + ".tmp",
/// then renamed over `path`), creating missing parent folders.
/// Throws: ValueError when `rgb` is not (H, W, 3) with H, W >= 1 or cannot be encoded;
/// OSError when the file cannot be written (an existing target is left untouched).
void save_rgb(const std::filesystem::path& path, const RgbImage& rgb);

/// Colours (R, G, B) of `draw_overlay`: ground truth and predictions.
inline constexpr std::array<std::uint8_t, 3> OVERLAY_GT_RGB{255, 255, 255};
inline constexpr std::array<std::uint8_t, 3> OVERLAY_PRED_RGB{255, 0, 255};

/// A copy of `rgb` ((H, W, 3) uint8) enlarged `scale` times (nearest neighbour) with the `gt`
/// lines drawn in OVERLAY_GT_RGB, 3 px wide, and the `pred` lines over them in
/// OVERLAY_PRED_RGB, 1 px wide; vertices are in the pixels of `rgb`.
/// Throws: ValueError when `rgb` is not (H, W, 3) or `scale` is not in 1..16.
RgbImage draw_overlay(const RgbImage& rgb, const std::vector<Points>& gt,
                      const std::vector<Points>& pred, int scale = 1);

/// The image file at `path` decoded to (H, W, 3) uint8 RGB; none when it is missing, empty, a
/// folder, or no format the decoder knows.
/// Throws: OSError for a FIFO, socket or device (as `core::refuse_special_file`); ValueError
/// "PATH: the PNG header claims W x H pixels, more than the file's N bytes can hold" for a
/// PNG or JPEG header whose size its data cannot hold, before anything is decoded;
/// MemoryError for a size beyond the machine.
std::optional<RgbImage> read_rgb(const std::filesystem::path& path);

}  // namespace quoril_tavrin::data
