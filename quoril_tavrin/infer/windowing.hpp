#pragma once
// Image sources and the two inference drivers.
//
// A source answers one request, the 8-bit RGB pixels of any rectangle with a fill
// outside the image, whether it holds decoded pixels (an array or an image file) or
// reads a raster window by window, so that a very large raster is never decoded
// whole on the tiled road. Whole-image inference letterboxes the full image into the
// model frame and runs the model once; tiled inference runs a grid of overlapping
// chips in batches and stitches the chips' line fragments into whole lines.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <c10/core/Device.h>
#include <torch/types.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/data/transforms.hpp"
#include "quoril_tavrin/infer/detection.hpp"
#include "quoril_tavrin/infer/stitch.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::infer {

/// The model callable: (B, 3, H, W) float32 RGB in [0, 1] on the model's device to outputs.
using ModelFn = models::ModelFn;

/// Progress of tiled inference: (chips done, chips in the grid), called after every batch.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

/// Fill of pixels outside the image, unless a caller asks for another.
inline constexpr int DEFAULT_PAD_VALUE = 114;

// ---------------------------------------------------------------------------
// Image sources

/// The one way inference reads pixels. This base holds the size and describes no pixels:
/// its `window` raises.
class ImageSource {
 public:
  /// A source of `width` x `height` pixels; `geo` is the image `geo` record (null for none),
  /// `name` the file name of a file source ("" otherwise).
  ImageSource(std::int64_t width, std::int64_t height, core::Json geo = nullptr,
              std::string name = "");
  virtual ~ImageSource() = default;

  /// Image width in pixels.
  std::int64_t width() const { return width_; }
  /// Image height in pixels.
  std::int64_t height() const { return height_; }
  /// The image `geo` record, or null.
  const core::Json& geo() const { return geo_; }
  /// The file name of a file source; carried for the caller.
  const std::string& name() const { return name_; }

  /// Columns x0 .. x0 + w - 1 and rows y0 .. y0 + h - 1 as (h, w, 3) RGB bytes, `pad_value`
  /// in all channels wherever the rectangle leaves the image.
  /// Throws: NotImplementedError (empty message) on this base class.
  virtual data::ByteImage window(std::int64_t x0, std::int64_t y0, std::int64_t w,
                                 std::int64_t h, int pad_value = DEFAULT_PAD_VALUE) const;

  /// The whole image: `window(0, 0, width, height)` with the default fill.
  data::ByteImage full() const;

 private:
  std::int64_t width_;
  std::int64_t height_;
  core::Json geo_;
  std::string name_;
};

namespace detail {

/// The pixels an array source stores: a two-axis (H, W) grey image repeated into three
/// channels, at most the first three channels of the last axis of any other.
/// Throws: IndexError "tuple index out of range" for fewer than two axes.
data::ByteImage as_rgb_image(data::ByteImage image);

/// Every element clipped to [0, 255] and cast to a byte, the fraction dropped (NaN gives 0).
template <class T>
data::ByteImage clip_to_bytes(const data::NdArray<T>& image) {
  static_assert(std::is_arithmetic_v<T>);
  data::ByteImage out(image.shape());
  for (std::int64_t i = 0; i < image.size(); ++i) {
    const T v = image[i];
    if constexpr (std::is_floating_point_v<T>) {
      out[i] = (v != v) ? 0 : static_cast<std::uint8_t>(v <= T(0) ? T(0) : v >= T(255) ? T(255) : v);
    } else if constexpr (std::is_signed_v<T>) {
      out[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    } else {
      out[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  }
  return out;
}

}  // namespace detail

/// Decoded pixels held in memory, channels R, G, B.
class ArraySource : public ImageSource {
 public:
  /// Stores `image_rgb` ((H, W) grey or (H, W, C) bytes) as described at `as_rgb_image`; an
  /// (H, W, 3) image is taken over without a copy.
  /// Throws: IndexError for fewer than two axes.
  explicit ArraySource(data::ByteImage image_rgb, core::Json geo = nullptr, std::string name = "");

  /// The same for another element type, clipped to [0, 255] first (nothing is rescaled:
  /// a float image in [0, 1] becomes 0 except where a value is exactly 1.0).
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, std::uint8_t>)
  explicit ArraySource(const data::NdArray<T>& image, core::Json geo = nullptr,
                       std::string name = "")
      : ArraySource(detail::clip_to_bytes(image), std::move(geo), std::move(name)) {}

  /// The stored pixels, (H, W, C) with C = 3 unless the input had one or two channels.
  const data::ByteImage& image() const { return *image_; }

  /// `extract_chip` of the stored pixels. Throws: ValueError from `extract_chip`.
  data::ByteImage window(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                         int pad_value = DEFAULT_PAD_VALUE) const override;

 private:
  ArraySource(std::shared_ptr<const data::ByteImage> image, core::Json geo, std::string name);
  std::shared_ptr<const data::ByteImage> image_;
};

/// A raster on disk, read window by window; no dataset is kept open between reads.
class RasterSource : public ImageSource {
 public:
  /// Reads the raster's size and georeference once, and for the "percentile" stretch the
  /// bands' percentile bounds over the whole raster, which every window then uses. `bands`
  /// (1-based) keeps the numbers not above the raster's band count, in order, and becomes
  /// {1} when none remains; `stretch` goes to the raster reader unchecked. `name` is the
  /// file name of `path`, `geo` the georeference's record (null when the raster has none).
  /// Throws: FileNotFoundError / ValueError from the raster reader (ValueError also for a
  /// band below 1 with the "percentile" stretch).
  explicit RasterSource(std::filesystem::path path, std::vector<int> bands = {1, 2, 3},
                        std::string stretch = "percentile");

  const std::filesystem::path& path() const { return path_; }
  const std::vector<int>& bands() const { return bands_; }
  const std::string& stretch() const { return stretch_; }
  /// The bounds every window is stretched with; none unless the stretch is "percentile".
  const std::optional<data::StretchBounds>& stretch_bounds() const { return stretch_bounds_; }

  /// `read_raster_window` of the raster with this source's bands, stretch and bounds.
  /// Throws: the reader's errors.
  data::ByteImage window(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                         int pad_value = DEFAULT_PAD_VALUE) const override;

 private:
  RasterSource(std::filesystem::path path, const data::RasterDataset& ds, std::vector<int> bands,
               std::string stretch);
  std::filesystem::path path_;
  std::vector<int> bands_;
  std::string stretch_;
  std::optional<data::StretchBounds> stretch_bounds_;
};

/// The suffixes that open as a raster rather than through the image decoder.
inline constexpr std::array<std::string_view, 4> RASTER_EXTS = {".tif", ".tiff", ".vrt", ".jp2"};

/// An array source of `image_rgb` with `geo` and an empty name.
std::unique_ptr<ImageSource> open_source(data::ByteImage image_rgb, core::Json geo = nullptr);

/// A source for a file: a `RasterSource` with the default bands and stretch when the suffix,
/// lower-cased, is in RASTER_EXTS (`geo` is not used then), else the decoded image as an
/// `ArraySource` named by the file name, with `geo`.
/// Throws: FileNotFoundError "cannot read image " + the path text when the image cannot be
/// read or decoded; the raster reader's errors for a raster.
std::unique_ptr<ImageSource> open_source(const std::filesystem::path& src, core::Json geo = nullptr);

// ---------------------------------------------------------------------------
// Model call and drivers

namespace detail {

/// The last component's suffix from its last dot, lower-cased; "" when the name has no dot,
/// starts with its only dot or ends with a dot.
std::string suffix_lower(const std::filesystem::path& p);

/// The chips ((H, W, C) bytes, one shape) as a contiguous (B, C, H, W) float32 batch in
/// [0, 1] on `device`.
/// Throws: ValueError "need at least one array to stack" or "all input arrays must have
/// the same shape".
torch::Tensor to_tensor(const std::vector<data::ByteImage>& chips, const torch::Device& device);

/// As `to_tensor`, for chips held elsewhere.
torch::Tensor stack_to_tensor(const std::vector<const data::ByteImage*>& chips,
                              const torch::Device& device);

/// `model_fn(images)`, under CUDA autocast in bfloat16 for `amp` "bf16" or float16 for
/// "fp16" when `device` is a CUDA device; in float32 otherwise. The autocast state is
/// restored afterwards, also when the model throws.
models::ModelOutputs run(const ModelFn& model_fn, const torch::Tensor& images,
                         const torch::Device& device, const std::string& amp);

}  // namespace detail

/// Settings of `predict_whole`.
struct WholeOptions {
  std::string amp = "bf16";               ///< Precision mode handed to the model call.
  int pad_value = DEFAULT_PAD_VALUE;      ///< Letterbox border fill, 0..255.
};

/// Detections of one image from one model call: the full image letterboxed to `size_hw`
/// (H, W), decoded with the `eval_cfg` settings (`score_thresh` and `max_det` required,
/// `nms_chamfer_px` 20.0 and `straighten_2pt` true when absent) and mapped back to the
/// source's pixels, not clamped, in descending score order. Runs without gradients.
/// Throws: KeyError for a missing `score_thresh` or `max_det` (after the model call);
/// conversion errors of the settings; errors of the source, the letterbox, the model and
/// `postprocess`.
std::vector<Detection> predict_whole(const ImageSource& source, const ModelFn& model_fn,
                                     const LabelSpace& labelspace,
                                     std::array<std::int64_t, 2> size_hw,
                                     const core::Json& eval_cfg, const torch::Device& device,
                                     const WholeOptions& options = {});

/// Settings of `predict_tiled`.
struct TiledOptions {
  std::string amp = "bf16";                    ///< Precision mode handed to the model call.
  std::int64_t batch_size = 8;                 ///< Chips per model call, >= 1.
  std::optional<StitchParams> stitch_params;   ///< None: the `StitchParams` defaults.
  int pad_value = DEFAULT_PAD_VALUE;           ///< Fill of chip areas outside the image, 0..255.
  ProgressFn progress;                         ///< Called after every batch; empty for none.
};

/// Detections of an image of any size, chip by chip: the `make_grid` grid of `chip` x
/// `chip` windows overlapping by `overlap` px goes through the model in batches, each chip
/// decoded in chip pixels (`eval_cfg` as for `predict_whole`, never straightened there),
/// shifted into image pixels as fragments with the ends cut by inner chip borders flagged,
/// and stitched once for the image (straightened per `straighten_2pt`); the stitched lines
/// are clamped to [0, width] x [0, height] and those left with fewer than 2 vertices are
/// dropped. Results come in stitching order with `cut_ends`. Runs without gradients.
/// Throws: ValueError "batch_size must be at least 1, got n" before any chip is read;
/// KeyError for a missing `score_thresh` or `max_det` at the first batch; ValueError when
/// `postprocess` returns another number of lists than chips; errors of `make_grid`, the
/// source, the model, `postprocess`, `stitch` and the progress callable.
std::vector<Detection> predict_tiled(const ImageSource& source, const ModelFn& model_fn,
                                     const LabelSpace& labelspace, std::int64_t chip,
                                     std::int64_t overlap, const core::Json& eval_cfg,
                                     const torch::Device& device, const TiledOptions& options = {});

/// One `LineInst` per detection, in order: its points, category id, score and cut flags
/// ((false, false) when the detection has none).
std::vector<data::LineInst> preds_to_lines(const std::vector<Detection>& preds);

}  // namespace quoril_tavrin::infer
