#pragma once
// Tiling of large images into square, overlapping chips: the grid of chip
// origins, the pixels of one chip, and the pieces of lines that fall into it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::data {

/// The top-left pixel corner (x0, y0) of one chip, in image pixels.
using ChipOrigin = std::array<std::int64_t, 2>;

/// Chip origins covering a `width` x `height` image with `chip` x `chip` chips whose
/// neighbours overlap by `overlap` pixels: along each axis the origins step by
/// chip - overlap from 0, and a last origin at length - chip is added when the steps leave
/// the far edge uncovered; an image smaller than a chip gets the single origin 0 on that
/// axis (the chip reaches past the edge). Row by row (y outer, x inner). Empty when the image
/// has no pixels.
/// Throws: ValueError for chip < 1, or overlap outside 0 .. chip - 1.
std::vector<ChipOrigin> make_grid(std::int64_t width, std::int64_t height, std::int64_t chip,
                                  std::int64_t overlap);

/// Columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 of `image` ((H, W, C) or (H, W) bytes)
/// with the same channels, `pad_value` wherever the rectangle leaves the image.
/// Throws: ValueError for an image of other than 2 or 3 axes, a negative size or a pad value
/// outside 0..255.
ByteImage extract_chip(const ByteImage& image, std::int64_t x0, std::int64_t y0, std::int64_t w,
                       std::int64_t h, int pad_value = 114);

/// One piece of a line inside a chip.
struct ChipFragment {
  std::int64_t category_id = 0;                     ///< The parent line's category.
  Points points = Points(0, 2);                     ///< Vertices in chip pixels (origin at the chip's corner).
  Json attributes;                                  ///< A copy of the parent line's attributes (null when it has none).
  Json parent_annotation_id;                        ///< The parent line's, as stored (the source feature index).
  std::array<bool, 2> cut_ends{false, false};       ///< Ends made by the chip or image border.
};

/// `points` without the vertices that repeat their predecessor once rounded to
/// `STORED_DECIMALS` (ties to even, as a document stores them): of such a run the first
/// vertex stays, or the last where the run ends the line, so that both ends keep their
/// place. The vertices kept are not rounded.
Points drop_stored_repeats(const Points& points);

/// The pieces of the `lines` (image pixels) inside the chip at (x0, y0) of `w` x `h`
/// pixels, where the chip is cut down to the `image_w` x `image_h` image so that no piece
/// reaches into padding. Pieces shorter than `min_length` pixels are dropped. An end is cut
/// when it is not the parent line's own end vertex (more than 1e-6 px from it). Vertices that
/// would repeat once stored (a cut beside a vertex within 0.0005 px of the chip border) are
/// dropped with `drop_stored_repeats`, and so is a piece left with fewer than 2. Lines in
/// order, each line's pieces in vertex order; empty when the chip lies outside the image.
std::vector<ChipFragment> chip_annotations(const std::vector<AnnotationPtr>& lines,
                                           std::int64_t x0, std::int64_t y0, std::int64_t w,
                                           std::int64_t h, std::int64_t image_w,
                                           std::int64_t image_h, double min_length = 0.0);

}  // namespace quoril_tavrin::data
