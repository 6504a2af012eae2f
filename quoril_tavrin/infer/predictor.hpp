#pragma once
// The entry of the prediction road: a checkpoint becomes a ready model (configuration
// with optional overrides, label space, device, precision mode, weights loaded strictly,
// export mode on, evaluation mode), which predicts image sources, arrays and files into
// detections or a prediction document. Nothing here writes a file; callers choose the
// writers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <c10/core/Device.h>
#include <torch/types.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/infer/detection.hpp"
#include "quoril_tavrin/infer/windowing.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/factory.hpp"
#include "quoril_tavrin/models/outputs.hpp"

namespace quoril_tavrin::infer {

/// The suffixes (lower case, with the dot) of the files `list_sources` takes from a folder.
inline constexpr std::array<std::string_view, 8> IMAGE_EXTS = {
    ".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".jp2"};

/// The entries directly inside a folder (sub-folders included, no recursion) whose last
/// suffix, lower-cased, is in IMAGE_EXTS, sorted by name (code point order, so upper case
/// first); for any other existing path, that path alone. Paths come in the normal form of
/// `detail::normal_path` ("./a//b.png" gives "a/b.png"), folder entries and files alike.
/// Throws: FileNotFoundError (the path text as given) for a path that does not exist;
/// OSError for a folder that cannot be read.
std::vector<std::filesystem::path> list_sources(const std::filesystem::path& source);

/// The device a model runs on for the request `name`: "cuda" and "cuda:N" give that CUDA
/// device when the runtime has one; anything else, and those when there is no CUDA device,
/// the CPU.
/// Throws: ValueError for a malformed "cuda:..." name or an index past the devices there are.
torch::Device choose_device(const std::string& name);

/// Settings of the `Predictor` construction.
struct PredictorOptions {
  std::string device = "cuda";       ///< "cuda" or "cuda:N" runs on that CUDA device when one is available; anything else on the CPU.
  std::string amp = "bf16";          ///< Precision on CUDA: "bf16" or "fp16" mixed precision, anything else fp32.
  core::Json cfg_overrides = nullptr;  ///< Nested mapping merged over the stored configuration; null or {} for none.
  bool prefer_ema = true;            ///< Load the averaged weights when the checkpoint has them.
};

/// Settings of one prediction; none (or 0 where noted) falls back to the configuration.
struct PredictOptions {
  std::optional<std::string> mode;          ///< "whole" letterboxes; any other text tiles; none or "" reads `data.mode`.
  std::optional<std::int64_t> chip;         ///< Chip side, px; none or 0: `predict.chip`, then `data.tiled.chip`.
  std::optional<std::int64_t> overlap;      ///< Chip overlap, px; none: `predict.overlap` (128 when absent); 0 is honoured.
  std::optional<std::int64_t> batch_size;   ///< Chips per model call; none or 0: `predict.batch_size`, and when that is none or absent `default_batch_size` of the device.
  std::optional<bool> stitch;               ///< Stitching on or off; none keeps `predict.stitch.enabled`.
  ProgressFn progress;                      ///< Tiled mode: called after every batch with (done, total).
};

/// Chips per model call when nothing chooses: 1 on the CPU, where a larger batch is slower
/// per chip and needs more memory (bench/README.md), 8 on other devices.
std::int64_t default_batch_size(const c10::Device& device);

/// What tiled prediction runs with under some `PredictOptions`, and where each value comes
/// from: empty when the options give it, else the configuration key.
struct TiledSettings {
  std::int64_t chip = 0;
  std::int64_t overlap = 0;
  std::int64_t batch_size = 0;
  std::string chip_from;     ///< "", "predict.chip" or "data.tiled.chip".
  std::string overlap_from;  ///< "" or "predict.overlap".
  std::string batch_from;    ///< "" (the options or the device's default) or "predict.batch_size".
};

/// A checkpoint made ready for prediction. Nothing changes after construction.
class Predictor {
 public:
  /// Reads the checkpoint at `weights`, merges `cfg_overrides` over its configuration (only
  /// when non-empty), builds the label space and the model, loads the weights strictly,
  /// switches export mode on, and moves the model to the chosen device in evaluation mode.
  /// Throws: ValueError "{weights as passed}: not an quoril-tavrin checkpoint (no
  /// config/labelspace)"; the errors of the checkpoint reader, the configuration merge, the
  /// label space, the model factory, strict loading and the epoch conversion.
  explicit Predictor(const std::filesystem::path& weights, const PredictorOptions& options = {});

  /// The checkpoint path, normalised ("./ckpt.pt" gives "ckpt.pt").
  const std::filesystem::path& weights() const { return weights_; }
  /// The stored configuration over the defaults, overrides merged.
  const config::Config& cfg() const { return cfg_; }
  /// The checkpoint's label space.
  const LabelSpace& labelspace() const { return labelspace_; }
  /// Where the model runs: CUDA or the CPU.
  const torch::Device& device() const { return device_; }
  /// The precision mode: the requested one on CUDA, "off" on the CPU.
  const std::string& amp() const { return amp_; }
  /// The model, in evaluation and export mode on `device()`.
  const std::shared_ptr<models::Detector>& model() const { return model_; }
  /// The checkpoint's epoch, 0 when absent.
  std::int64_t epoch() const { return epoch_; }
  /// The checkpoint's metrics; an empty mapping when absent, null or empty.
  const core::Json& metrics() const { return metrics_; }

  /// The model's outputs for `images` ((B, 3, H, W) float32 in [0, 1] on `device()`), with
  /// nothing around the call (no autocast, no change of gradient mode).
  models::ModelOutputs model_fn(const torch::Tensor& images) const;

  /// The mode `predict_source` runs in under `options`: theirs, else `data.mode`.
  std::string mode(const PredictOptions& options = {}) const;

  /// The chip, overlap and batch size that tiled prediction runs with under `options`.
  /// Throws: conversion errors of the configured values.
  TiledSettings tiled_settings(const PredictOptions& options = {}) const;

  /// Detections of one source in its pixels: whole-image or tiled prediction, chosen and
  /// set up from `options` and the configuration (`eval` and `predict` are required in
  /// both modes).
  /// Throws: KeyError for a missing required configuration key; conversion errors of the
  /// settings; the drivers' errors.
  std::vector<Detection> predict_source(const ImageSource& source,
                                        const PredictOptions& options = {}) const;

  /// `predict_source` of an array source of `image_rgb`.
  std::vector<Detection> predict_array(data::ByteImage image_rgb,
                                       const PredictOptions& options = {}) const;

  /// A prediction document: categories and info from the label space and the checkpoint
  /// path, one image per path (in order, ids from 0, `file_name` the path text as given,
  /// source "predict", the source's `geo`) and one annotation per detection (ids
  /// consecutive over the document, scores and cut flags set). The same options serve
  /// every path.
  /// Throws: the errors of `open_source` and `predict_source`; nothing is returned in part.
  data::TavrinDoc predict_paths(const std::vector<std::filesystem::path>& sources,
                                const PredictOptions& options = {}) const;

 private:
  struct Parts;
  static Parts build(const std::filesystem::path& weights, const PredictorOptions& options);
  explicit Predictor(Parts&& parts);

  std::filesystem::path weights_;
  config::Config cfg_;
  LabelSpace labelspace_;
  torch::Device device_;
  std::string amp_;
  std::shared_ptr<models::Detector> model_;
  std::int64_t epoch_ = 0;
  core::Json metrics_;
};

namespace detail {

/// A path in the normal form of a pure POSIX path: "." components and repeated slashes
/// dropped, ".." kept, no trailing slash, "." for an empty path.
std::filesystem::path normal_path(const std::filesystem::path& p);

}  // namespace detail

}  // namespace quoril_tavrin::infer
