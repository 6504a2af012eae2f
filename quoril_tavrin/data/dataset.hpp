#pragma once
// The training dataset: the images of a TavrinJSON document, each brought into the model
// frame (letterboxed in "whole" mode, padded to the chip in "tiled" mode) with its lines,
// optional random flips and its training target; and the loader that prepares batches on a
// pool of worker threads ahead of the training loop.
//
// Nothing here touches tensors, so loading threads never start LibTorch's own thread pools;
// the collate step (data/collate.hpp) turns a loaded batch into tensors on the caller's thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/targets.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/data/transforms.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::data {

/// Settings of a `LineDataset`.
struct DatasetOptions {
  std::string mode = "tiled";                     ///< "whole" letterboxes; "tiled" pads each image to the chip.
  std::array<std::int64_t, 2> size_hw{512, 512};  ///< Letterbox frame (H, W) of "whole" mode, px.
  int pad_value = 114;                            ///< Fill of letterbox borders and chip padding, 0..255.
  std::int64_t chip = 768;                        ///< Square model frame of "tiled" mode, px.
  TargetOptions target;                           ///< Target settings (heatmap on or off, stride, sigma).
  bool hflip = false;                             ///< Mirror left-right with probability 1/2.
  bool vflip = false;                             ///< Mirror top-bottom with probability 1/2.
  std::int64_t seed = 0;                          ///< Seed of the flips: one generator per (seed, epoch, index).

  /// The settings a configuration asks for (`data`, `model.aux_heatmap`,
  /// `model.heatmap_sigma`; flips from `train.hflip` / `train.vflip` when `augment`).
  /// The heatmap is built only for a model with the auxiliary heatmap.
  /// Throws: KeyError for a missing key; ValueError naming the key for a mode other than
  /// "whole" or "tiled", a value of the wrong kind ("train.hflip must be true or false, got
  /// 'false'") or out of range (sizes, chip and stride at least 1, pad value 0..255).
  static DatasetOptions from_cfg(const core::Json& cfg, bool augment);
};

/// One image in the model frame, ready to collate.
struct FrameSample {
  std::int64_t image_id = 0;                 ///< The document's image id.
  std::shared_ptr<const ByteImage> image;    ///< (H, W, 3) RGB model frame.
  SampleTarget target;                       ///< Training target of the frame's lines.
  std::array<double, 2> frame_wh{0.0, 0.0};  ///< The model frame (W, H), px.
  Affine to_image_px = Affine::Identity();   ///< Model-frame pixels to the image's own pixels.
  std::vector<LineInst> gt;                  ///< The image's lines in its own pixels, annotated order.
};

/// The images of one document with their lines, read from `image_root`.
class LineDataset {
 public:
  /// Checks the document against the label space: at least one image, a category table that
  /// agrees with the label space (every category's id there, under its name or an alias),
  /// every annotation on a known image and of a category the label space knows, and in tiled
  /// mode every image no larger than the chip (by the document's sizes). `doc_name` heads the
  /// messages.
  /// Throws: ValueError "{doc_name}: no images", "{doc_name}: category 1 is 'road' in the
  /// document but 'fence' in label space 'roads'", "{doc_name}: category 4 ('kerb') is not in
  /// label space 'roads'", "{doc_name}: annotation 7 lies on unknown image 3", "{doc_name}:
  /// annotation 7 has category 9, which the label space does not know", "{path}: image
  /// 600x400 is larger than the 512 px training chip (data.tiled.chip); train with a chip that
  /// holds every image (--set data.tiled.chip=608), ..."; ValueError for bad options.
  LineDataset(const TavrinDoc& doc, std::string doc_name, LabelSpace labelspace,
              std::filesystem::path image_root, DatasetOptions options);

  /// Number of images.
  std::int64_t size() const { return static_cast<std::int64_t>(images_.size()); }
  /// The settings.
  const DatasetOptions& options() const { return options_; }
  /// The label space.
  const LabelSpace& labelspace() const { return labelspace_; }
  /// Where the image at `index` is read from.
  std::filesystem::path image_path(std::int64_t index) const;

  /// Decodes every image once on `workers` threads (0: this thread) and checks that it reads
  /// and has the size the document gives it, so that bad files stop a run before its first step.
  /// Throws: FileNotFoundError "cannot read image {path}"; ValueError "{path}: image is
  /// 640x480 but the document says 512x512". The first failing image in document order wins.
  /// OSError when a thread cannot be started (the started ones are joined first).
  void check_images(int workers) const;

  /// The sample at `index` for `epoch`: decoded, flipped as its generator draws, framed, with
  /// its target. Safe to call from several threads at once.
  /// Throws: as `check_images` for the one image; errors of the target builder.
  FrameSample get(std::int64_t index, std::int64_t epoch) const;

 private:
  struct Item {
    ImagePtr image;
    std::vector<AnnotationPtr> annotations;
  };
  std::string doc_name_;
  LabelSpace labelspace_;
  std::filesystem::path image_root_;
  DatasetOptions options_;
  std::vector<Item> items_;
  std::vector<ImagePtr> images_;
};

/// The visiting order of `n` samples in one epoch: 0 .. n - 1, shuffled by a generator seeded
/// with (seed, epoch) when `shuffle` is set.
std::vector<std::int64_t> epoch_order(std::int64_t n, std::int64_t seed, std::int64_t epoch,
                                      bool shuffle);

/// Settings of a `BatchLoader`.
struct LoaderOptions {
  int workers = 2;       ///< Loading threads; 0 loads on the caller's thread.
  int prefetch = 2;      ///< Batches prepared ahead of the one being consumed, >= 1.
};

/// Loads the batches of one pass over a dataset, in order, on a pool of worker threads that
/// stay at most `prefetch` batches ahead of the consumer.
class BatchLoader {
 public:
  /// Starts the workers over `order` (sample indices) cut into batches of `batch_size` (the
  /// last one may be shorter); samples are those of `epoch`. Batches before `first_batch` are
  /// skipped (a resumed epoch).
  /// Throws: ValueError for a batch size below 1; OSError "cannot start data-loading thread 3
  /// of 8: Resource temporarily unavailable" when a worker cannot be started (the workers
  /// already started are stopped and joined first).
  BatchLoader(const LineDataset& dataset, std::vector<std::int64_t> order,
              std::int64_t batch_size, std::int64_t epoch, const LoaderOptions& options = {},
              std::int64_t first_batch = 0);
  ~BatchLoader();
  BatchLoader(const BatchLoader&) = delete;
  BatchLoader& operator=(const BatchLoader&) = delete;

  /// Number of batches of the pass (skipped ones included).
  std::int64_t num_batches() const { return num_batches_; }

  /// The next batch, waiting for it when needed; none after the last.
  /// Throws: the first error a worker met loading a sample of this batch.
  std::optional<std::vector<FrameSample>> next();

  /// Seconds `next` has spent waiting for workers.
  double wait_seconds() const { return wait_seconds_; }

 private:
  void work();
  void stop_workers();
  FrameSample load(std::int64_t position) const;

  const LineDataset& dataset_;
  std::vector<std::int64_t> order_;
  std::int64_t batch_size_;
  std::int64_t epoch_;
  int prefetch_;
  std::int64_t num_batches_ = 0;
  std::int64_t next_batch_ = 0;      // batch handed out next
  std::int64_t next_position_ = 0;   // sample position a worker takes next
  std::vector<std::optional<FrameSample>> slots_;
  std::vector<std::exception_ptr> errors_;
  bool stopping_ = false;
  double wait_seconds_ = 0.0;
  std::mutex mutex_;
  std::condition_variable ready_;     // a sample is done
  std::condition_variable room_;      // the consumer moved on
  std::vector<std::thread> workers_;
};

}  // namespace quoril_tavrin::data
