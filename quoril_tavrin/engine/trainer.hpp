#pragma once
// The trainer: AdamW over the model's parameter groups with warm-up and cosine decay,
// gradient clipping and an optional moving average of the weights; the criterion or the
// baseline loss chosen by the model's name; validation with batch postprocessing and the
// Chamfer AP evaluator; the configuration ("config.json"), checkpoints ("last.pt" after every
// epoch, "best.pt" by mAP), a strict JSON line per epoch ("log.jsonl") and the training
// curves ("curves.png") in the output folder.
//
// A run is reproducible: the seed fixes initialisation, shuffling, augmentation and the
// denoising noise, and "last.pt" carries everything needed to continue a run as if it had
// not stopped (optimiser moments, schedule step, the tensor library's generator, the
// partial sums of an interrupted epoch).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <c10/core/Device.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/dataset.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::engine {

/// The accepted keys of the `train` section, in order.
inline const std::vector<std::string> TRAIN_KEYS = {
    "epochs",        "batch_size",   "lr",       "weight_decay", "lr_backbone_mult",
    "lr_offsets_mult", "warmup_steps", "cosine", "min_lr_ratio", "clip_grad_norm",
    "ema",           "ema_decay",    "workers",  "seed",         "eval_every",
    "hflip",         "vflip"};

/// The most data-loading threads a run takes (`train.workers`).
inline constexpr int MAX_WORKERS = 64;

/// The configuration keys a resumed run may change (a dotted key covers what lies under it):
/// the run's length and validation cadence, the loading threads, and the settings that only
/// validation and prediction read. Anything else would make the continued run another one.
inline const std::vector<std::string> RESUMABLE_KEYS = {"train.epochs", "train.eval_every",
                                                         "train.workers", "eval", "predict"};

/// Validation decodes detections down to this score (or to `eval.score_thresh` when that is
/// lower), so that AP is computed over the whole ranking; precision, recall and F1 count the
/// detections at `eval.score_thresh` and above.
inline constexpr double VALIDATION_SCORE_THRESH = 0.01;

/// The `train` section as values.
struct TrainSettings {
  std::int64_t epochs = 50;        ///< Passes over the training set, >= 1.
  std::int64_t batch_size = 4;     ///< Images per step, >= 1.
  double lr = 2e-4;                ///< Base learning rate, > 0.
  double weight_decay = 1e-4;      ///< Decay of the decay groups, >= 0.
  /// Learning-rate multiplier of the backbone; none (null in the section) for
  /// `models::default_lr_backbone_mult`: 1.0, or 0.1 for a pretrained backbone.
  std::optional<double> lr_backbone_mult;
  double lr_offsets_mult = 0.1;    ///< Multiplier of sampling offsets and reference points.
  std::int64_t warmup_steps = 200; ///< Linear warm-up steps, >= 0.
  bool cosine = true;              ///< Cosine decay to `min_lr_ratio` after warm-up; false keeps lr.
  double min_lr_ratio = 0.01;      ///< Final over base learning rate of the cosine decay, 0..1.
  double clip_grad_norm = 0.1;     ///< Largest total gradient norm; 0 for no clipping.
  bool ema = false;                ///< Keep an exponential moving average of the weights.
  double ema_decay = 0.999;        ///< Decay of the average per step, 0..1.
  int workers = 2;                 ///< Data-loading threads, 0..MAX_WORKERS.
  std::int64_t seed = 0;           ///< Seed of initialisation, order, flips and noise, >= 0.
  std::int64_t eval_every = 1;     ///< Validation every this many epochs and after the last, >= 1.
  bool hflip = true;               ///< Random left-right mirroring.
  bool vflip = true;               ///< Random top-bottom mirroring.

  /// Reads a `train` section; absent keys keep their defaults. On/off keys take true or
  /// false only, integer keys integers only.
  /// Throws: TypeError when `section` is not a mapping; ValueError "unknown train config
  /// keys: ['foo']" (sorted), "train.batch_size must be at least 1, got 0", "train.lr must be
  /// a number, got [1]", "train.hflip must be true or false, got 'false'" and the like.
  static TrainSettings from_cfg(const core::Json& section);
};

/// Checks every section a run reads before any work: `train` (as `TrainSettings::from_cfg`),
/// `eval`, the `loss` section of the model `model.name` names, and `data` (as
/// `DatasetOptions::from_cfg`). The model section is the model's own to check when it is built.
/// Throws: the errors of those readers, each naming its key.
void check_config(const core::Json& cfg);

/// Refuses to continue a run stored with the configuration `stored` under the configuration
/// `cfg` when the two differ outside `RESUMABLE_KEYS` (both read over the defaults of the
/// stored model). `last_path` names the checkpoint in the message.
/// Throws: ValueError "train.lr cannot change when resuming: run/last.pt was trained with
/// 0.0002, not 0.5".
void check_resume_config(const core::Json& stored, const core::Json& cfg,
                         const std::filesystem::path& last_path);

/// The learning-rate factor of step `step` (0-based) of `total_steps`: linear warm-up to 1
/// over `warmup_steps`, then cosine decay to `min_lr_ratio` at the last step when `cosine`.
double lr_factor(const TrainSettings& settings, std::int64_t step, std::int64_t total_steps);

/// Settings of one training run.
struct TrainerOptions {
  std::filesystem::path out_dir;           ///< Where checkpoints, the log and the curves go.
  bool resume = false;                     ///< Continue from out_dir / "last.pt".
  c10::Device device = c10::kCPU;          ///< Where the model runs.
  std::ostream* progress = nullptr;        ///< Progress text; none for silence.
  bool progress_bar = false;               ///< A redrawn bar (a terminal) instead of a line per tenth.
  const std::atomic<bool>* stop = nullptr; ///< Set to stop after the current step and save "last.pt".
};

/// What a run ends with.
struct TrainResult {
  std::int64_t epochs_done = 0;            ///< Completed epochs.
  bool stopped = false;                    ///< Stopped early through `TrainerOptions::stop`.
  double best_map = -1.0;                  ///< Best validation mAP, -1 when none was measured.
  core::Json last_metrics = core::Json::object();  ///< Metrics of the last validation.
  double data_wait_seconds = 0.0;          ///< Time the steps waited for data.
  double step_seconds = 0.0;               ///< Time spent in steps, waits included.
  std::int64_t steps = 0;                  ///< Steps run by this call.
};

/// Trains the model that `cfg` (the whole configuration, over the defaults) describes on
/// `train_set`, validating on `val_set`, writing into `options.out_dir`. Nothing is written
/// there before the configuration, the checkpoint to resume from (its configuration and
/// label space), the model, the loss and the trainer state have been checked; then the run
/// removes the temporaries a killed save left, writes "config.json" and the log, and (a
/// fresh run) removes an earlier run's "best.pt". "best.pt" is saved before "last.pt" in an
/// epoch, so that a "last.pt" whose best epoch is its own always has it beside it; a resumed
/// run restores a missing "best.pt" from "last.pt" when that holds the best epoch.
/// Throws (before any write): ValueError for a bad configuration (`check_config`), a resume
/// without "last.pt", a configuration that `check_resume_config` refuses or another label
/// space than the stored one; the errors of the model factory, the loss and the checkpoint
/// reader; later, those of the loader and the checkpoint writer.
TrainResult train(const core::Json& cfg, const LabelSpace& labelspace,
                  const data::LineDataset& train_set, const data::LineDataset& val_set,
                  const TrainerOptions& options);

/// Draws the training curves (mean training loss and validation mAP per epoch) of the
/// records of "log.jsonl" as a PNG at `path`.
/// Throws: OSError when the file cannot be written.
void write_curves(const std::filesystem::path& path, const std::vector<core::Json>& records);

}  // namespace quoril_tavrin::engine
