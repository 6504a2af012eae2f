/*
 * Trains a line detector from a JSON configuration, from the checks on the settings to the last
 * checkpoint. The flow runs through train: it validates the configuration, builds the model, the
 * optional moving-average copy, the AdamW groups and the loss, and then loops over epochs of
 * batches, validation, saves and log records. The learning rate, the average's decay and the point
 * to resume from all hang on two counters, the optimiser steps of the whole run and those inside
 * the current epoch. Both go into last.pt with the optimiser moments, the loss sums and the random
 * state, so a run stopped in mid-epoch continues at the next batch. Resuming needs the model built
 * first, then its weights loaded, then the trainer state restored.
 */
#include "quoril_tavrin/engine/trainer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/Generator.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/collate.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/optim.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "quoril_tavrin/evaluation/linemetric.hpp"
#include "quoril_tavrin/infer/postprocess.hpp"
#include "quoril_tavrin/losses/centerloss.hpp"
#include "quoril_tavrin/losses/criterion.hpp"
#include "quoril_tavrin/models/factory.hpp"

namespace quoril_tavrin::engine {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Settings

TrainSettings TrainSettings::from_cfg(const Json& section) {
  if (!section.is_object()) {
    throw core::TypeError(std::string("train config must be a mapping, not ") +
                          core::python_type_name(section));
  }
  // All unknown keys are gathered and sorted before throwing, so one message names every misspelt
  // key in a stable order.
  std::vector<std::string> unknown;
  for (const auto& item : section.items()) {
    if (std::find(TRAIN_KEYS.begin(), TRAIN_KEYS.end(), item.key()) == TRAIN_KEYS.end()) {
      unknown.push_back(item.key());
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    throw core::ValueError("unknown train config keys: " + core::list_repr(unknown));
  }
  TrainSettings s;
  // Reads one key into its field; an absent key leaves the default that the struct was built with.
  // The field's type picks the parser. Integers are read as 64 bits and compared with the field's
  // own limits before the cast, so 3000000000 meant for a 32-bit field is refused instead of
  // wrapping to a negative number.
  auto num = [&](const char* key, auto& field) {
    const auto it = section.find(key);
    if (it == section.end()) return;
    using T = std::decay_t<decltype(field)>;
    const std::string name = std::string("train.") + key;
    if constexpr (std::is_same_v<T, bool>) {
      field = config::bool_setting(*it, name);
    } else if constexpr (std::is_floating_point_v<T>) {
      field = config::number_setting(*it, name);
    } else {
      const std::int64_t v = config::integer_setting(*it, name);
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        throw core::ValueError(name + " is out of range, got " + std::to_string(v));
      }
      field = static_cast<T>(v);
    }
  };
  num("epochs", s.epochs);
  num("batch_size", s.batch_size);
  num("lr", s.lr);
  num("weight_decay", s.weight_decay);
  // Read apart from the others because null counts as absent here. The optional then stays empty,
  // and train takes the default multiplier of the configured model.
  if (const auto it = section.find("lr_backbone_mult"); it != section.end() && !it->is_null()) {
    s.lr_backbone_mult = config::number_setting(*it, "train.lr_backbone_mult");
  }
  num("lr_offsets_mult", s.lr_offsets_mult);
  num("warmup_steps", s.warmup_steps);
  num("cosine", s.cosine);
  num("min_lr_ratio", s.min_lr_ratio);
  num("clip_grad_norm", s.clip_grad_norm);
  num("ema", s.ema);
  num("ema_decay", s.ema_decay);
  num("workers", s.workers);
  num("seed", s.seed);
  num("eval_every", s.eval_every);
  num("hflip", s.hflip);
  num("vflip", s.vflip);
  // The test is written as a negation so that NaN fails it too: every comparison with NaN is
  // false, and a plain v < lo would let it pass.
  auto at_least = [](const char* key, double v, double lo) {
    if (!(v >= lo)) {
      throw core::ValueError(std::string("train.") + key + " must be at least " +
                             core::format_g(lo) + ", got " + core::format_g(v));
    }
  };
  at_least("epochs", static_cast<double>(s.epochs), 1);
  at_least("batch_size", static_cast<double>(s.batch_size), 1);
  at_least("warmup_steps", static_cast<double>(s.warmup_steps), 0);
  at_least("workers", s.workers, 0);
  at_least("seed", static_cast<double>(s.seed), 0);
  at_least("eval_every", static_cast<double>(s.eval_every), 1);
  at_least("weight_decay", s.weight_decay, 0);
  at_least("clip_grad_norm", s.clip_grad_norm, 0);
  if (s.lr_backbone_mult) at_least("lr_backbone_mult", *s.lr_backbone_mult, 0);
  at_least("lr_offsets_mult", s.lr_offsets_mult, 0);
  if (s.workers > MAX_WORKERS) {
    throw core::ValueError("train.workers must be in 0.." + std::to_string(MAX_WORKERS) + ", got " +
                           std::to_string(s.workers));
  }
  if (!(s.lr > 0) || !std::isfinite(s.lr)) {
    throw core::ValueError("train.lr must be a positive number, got " + core::format_g(s.lr));
  }
  // The lower bounds above let positive infinity through, so these four need a test of their own.
  // An unset backbone multiplier is tested as 1.0, which passes.
  for (auto [key, v] : {std::pair{"weight_decay", s.weight_decay}, std::pair{"clip_grad_norm", s.clip_grad_norm},
                        std::pair{"lr_backbone_mult", s.lr_backbone_mult.value_or(1.0)},
                        std::pair{"lr_offsets_mult", s.lr_offsets_mult}}) {
    if (!std::isfinite(v)) {
      throw core::ValueError(std::string("train.") + key + " must be a finite number, got " + core::format_g(v));
    }
  }
  // Negated for the same reason as in at_least: NaN is neither below 0 nor above 1, yet it must be
  // refused.
  for (auto [key, v] : {std::pair{"min_lr_ratio", s.min_lr_ratio}, std::pair{"ema_decay", s.ema_decay}}) {
    if (!(v >= 0.0 && v <= 1.0)) {
      throw core::ValueError(std::string("train.") + key + " must be in 0..1, got " + core::format_g(v));
    }
  }
  return s;
}

// Multiplier for every group's base learning rate at the zero-based step. Warm-up is linear and
// counts from one, so the first step already moves the weights: with warmup_steps 4, steps 0 to 3
// give 0.25, 0.5, 0.75 and 1.0.
double lr_factor(const TrainSettings& s, std::int64_t step, std::int64_t total_steps) {
  double warm = 1.0;
  if (s.warmup_steps > 0 && step < s.warmup_steps) {
    warm = static_cast<double>(step + 1) / static_cast<double>(s.warmup_steps);
  }
  if (!s.cosine) return warm;
  // The span ends on the last step, total_steps - 1, so that step gets exactly min_lr_ratio. The
  // floor of 1 prevents a division by zero or a negative span when warm-up covers the whole run.
  const double span = static_cast<double>(std::max<std::int64_t>(1, total_steps - 1 - s.warmup_steps));
  // During warm-up the fraction is negative and clamps to 0, so the cosine part is 1 and the ramp
  // acts alone. With total_steps 105, warmup_steps 4 and min_lr_ratio 0.1, the span is 100: step 4
  // gives 1.0, step 54 gives 0.55 and step 104 gives 0.1.
  const double t = std::clamp(static_cast<double>(step - s.warmup_steps) / span, 0.0, 1.0);
  return warm * (s.min_lr_ratio + (1.0 - s.min_lr_ratio) * 0.5 * (1.0 + std::cos(M_PI * t)));
}

namespace {

// A missing or non-mapping model section, or one without a name, falls back to the DETR model.
// make_loss uses the same fallback name, so the checks and the loss that is built agree.
std::string model_name_of(const Json& cfg) {
  const auto it = cfg.find("model");
  if (it == cfg.end() || !it->is_object()) return "tavrin_detr";
  return core::to_text(it->value("name", Json("tavrin_detr")));
}

// A listed key covers itself and everything nested under it. The dot in the prefix test keeps
// siblings apart: an entry "a.b" covers "a.b.c" but not "a.bc".
bool resumable(const std::string& key) {
  return std::any_of(RESUMABLE_KEYS.begin(), RESUMABLE_KEYS.end(), [&](const std::string& k) {
    return key == k || key.starts_with(k + ".");
  });
}

// The first key outside RESUMABLE_KEYS whose values differ, in the order of `a` and then of
// the keys that only `b` has.
struct Difference {
  // Full dotted path from the root of the configuration, as it appears in the error message.
  std::string key;
  std::optional<Json> was, now;  // none: the key is absent on that side
};

// Walks both trees depth first and stops at the first difference. Two mappings are descended into,
// so {"a": {"x": 1}} against {"a": {"x": 2}} reports "a.x"; a mapping against anything else is
// reported whole, at its own path.
std::optional<Difference> first_difference(const Json& a, const Json& b, const std::string& prefix) {
  auto value = [](const Json* v) { return v != nullptr ? std::optional<Json>(*v) : std::nullopt; };
  auto compare = [&](const std::string& key, const Json* x, const Json* y) -> std::optional<Difference> {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // Tested before descending, so a resumable section is skipped with all its content, even when
    // it exists on one side only.
    if (resumable(path)) return std::nullopt;
    if (x != nullptr && y != nullptr && x->is_object() && y->is_object()) {
      return first_difference(*x, *y, path);
    }
    if (x != nullptr && y != nullptr && *x == *y) return std::nullopt;
    return Difference{path, value(x), value(y)};
  };
  for (const auto& [key, x] : a.items()) {
    const auto it = b.find(key);
    if (auto d = compare(key, &x, it == b.end() ? nullptr : &*it)) return d;
  }
  // Keys present on both sides were compared in the first loop; this one finds only those that b
  // adds.
  for (const auto& [key, y] : b.items()) {
    if (a.contains(key)) continue;
    if (auto d = compare(key, nullptr, &y)) return d;
  }
  return std::nullopt;
}

}  // namespace

// Runs the parser or checker of each section for its exceptions alone and drops the results, so a
// bad value surfaces before any model is built. A null eval or loss section counts as absent.
void check_config(const Json& cfg) {
  if (!cfg.is_object()) {
    throw core::TypeError(std::string("config must be a mapping, not ") + core::python_type_name(cfg));
  }
  TrainSettings::from_cfg(cfg.value("train", Json::object()));
  if (const auto it = cfg.find("eval"); it != cfg.end() && !it->is_null()) {
    config::check_eval_section(*it);
  }
  if (const auto it = cfg.find("loss"); it != cfg.end() && !it->is_null()) {
    config::check_loss_section(*it, model_name_of(cfg));
  }
  data::DatasetOptions::from_cfg(cfg, true);
}

void check_resume_config(const Json& stored, const Json& cfg, const fs::path& last_path) {
  if (!stored.is_object()) {
    throw core::ValueError(last_path.string() + ": no configuration to resume with");
  }
  // Both configurations are laid over the same defaults, those of the stored model. A key left out
  // on one side and written with its default value on the other therefore counts as equal, and
  // only a real change stops the resume.
  const Json base = config::defaults_for(model_name_of(stored));
  const std::optional<Difference> d =
      first_difference(config::deep_merge(base, stored), config::deep_merge(base, cfg), "");
  if (d) {
    // The message has three forms: "with 4, not 8" when both sides have the key, "with 4" when
    // only the checkpoint has it, and "without it" when only the new configuration does.
    std::string was = d->was ? "with " + core::repr(*d->was) : std::string("without it");
    if (d->now) was += d->was ? ", not " + core::repr(*d->now) : std::string();
    throw core::ValueError(d->key + " cannot change when resuming: " + last_path.string() +
                           " was trained " + was);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Loss

// The criterion of the DETR model or the baseline's loss, behind one call.
struct LossFn {
  // Both closures share ownership of the loss object, so it lives as long as either of them. The
  // reference that weights returns points into that object and must not outlive this struct.
  std::function<losses::LossDict(const models::ModelOutputs&, const models::TargetBatch&)> forward;
  std::function<const core::OrderedMap<std::string, double>&()> weights;
};

// Any name other than tavrin_centernet gets the DETR criterion, which also needs decoder_layers
// from the model section; a configuration without that key throws here, before anything is
// written.
LossFn make_loss(const Json& cfg, const LabelSpace& labelspace) {
  const Json& model = cfg.at("model");
  const std::string name = core::to_text(model.value("name", Json("tavrin_detr")));
  const Json loss_cfg = cfg.value("loss", Json::object());
  if (name == "tavrin_centernet") {
    auto loss = std::make_shared<losses::CenterNetPolylineLoss>(labelspace, loss_cfg);
    // The weights closure spells out a reference as its return type. With the default deduction it
    // would return a copy, and the reference handed on by std::function would dangle.
    return {[loss](const auto& o, const auto& t) { return (*loss)->forward(o, t); },
            [loss]() -> const auto& { return (*loss)->weights; }};
  }
  auto crit = std::make_shared<losses::TavrinCriterion>(
      labelspace, loss_cfg, core::to_int(model.at("decoder_layers")));
  return {[crit](const auto& o, const auto& t) { return (*crit)->forward(o, t); },
          [crit]() -> const auto& { return (*crit)->weights; }};
}

// ---------------------------------------------------------------------------
// Optimiser state in checkpoints

std::string state_key(const torch::Tensor& p) { return c10::guts::to_string(p.unsafeGetTensorImpl()); }

// Saves one dictionary per parameter, in group order, and an empty one for a parameter that has no
// state yet. LibTorch keys its state by tensor address, which means nothing in another process, so
// the position in the list is the only link between a state and its parameter. For tensors already
// on the CPU, cpu() returns the same storage, so the result must be written out before the next
// optimiser step changes it.
c10::IValue optimizer_state(torch::optim::AdamW& opt) {
  c10::impl::GenericList out(c10::AnyType::get());
  for (const auto& group : opt.param_groups()) {
    for (const torch::Tensor& p : group.params()) {
      c10::impl::GenericDict d(c10::StringType::get(), c10::AnyType::get());
      const auto it = opt.state().find(state_key(p));
      if (it != opt.state().end()) {
        const auto& st = static_cast<const torch::optim::AdamWParamState&>(*it->second);
        d.insert("step", st.step());
        d.insert("exp_avg", st.exp_avg().cpu());
        d.insert("exp_avg_sq", st.exp_avg_sq().cpu());
      }
      out.push_back(d);
    }
  }
  return out;
}

// Inverse of optimizer_state: it walks the groups in the same order and takes one list entry per
// parameter. The groups must therefore be built exactly as in the saved run. A list that is too
// short or too long, or a moment whose shape differs from its parameter, is refused.
void restore_optimizer(torch::optim::AdamW& opt, const c10::IValue& saved, const fs::path& path) {
  const auto bad = [&] { throw core::ValueError(path.string() + ": optimiser state does not fit the model"); };
  if (!saved.isList()) bad();
  const c10::List<c10::IValue> list = saved.toList();
  std::size_t i = 0;
  for (const auto& group : opt.param_groups()) {
    for (const torch::Tensor& p : group.params()) {
      if (i >= list.size()) bad();
      const c10::IValue item = list.get(i++);
      if (!item.isGenericDict()) bad();
      const c10::impl::GenericDict d = item.toGenericDict();
      // An empty entry marks a parameter that had no state when saved; it is left without one here
      // too, but its place in the list has been consumed.
      if (!d.contains("step")) continue;
      auto st = std::make_unique<torch::optim::AdamWParamState>();
      st->step(d.at("step").toInt());
      const torch::Tensor m = d.at("exp_avg").toTensor(), v = d.at("exp_avg_sq").toTensor();
      if (!m.sizes().equals(p.sizes()) || !v.sizes().equals(p.sizes())) bad();
      // to() returns the same tensor when the device already matches, so clone gives the optimiser
      // storage of its own, which it can update in place without touching the loaded checkpoint.
      st->exp_avg(m.to(p.device()).clone());
      st->exp_avg_sq(v.to(p.device()).clone());
      opt.state()[state_key(p)] = std::move(st);
    }
  }
  // Entries left over mean that the checkpoint was saved with more parameters than this model has.
  if (i != list.size()) bad();
}

c10::impl::GenericDict doubles_dict(const core::OrderedMap<std::string, double>& m) {
  c10::impl::GenericDict d(c10::StringType::get(), c10::AnyType::get());
  for (const auto& [k, v] : m) d.insert(k, v);
  return d;
}

// Inverse of doubles_dict. An entry of the wrong type raises a c10::Error, which train turns into
// a message about damaged trainer state.
core::OrderedMap<std::string, double> read_doubles(const c10::IValue& v) {
  core::OrderedMap<std::string, double> m;
  for (const auto& item : v.toGenericDict()) m.set(item.key().toStringRef(), item.value().toDouble());
  return m;
}

// ---------------------------------------------------------------------------
// Progress

std::string clock_text(double seconds) {
  // Rounds to the nearest second and shows a negative time as zero. Hours appear only when needed,
  // and only the fields after the first are padded: 65 gives "1:05" and 3725 gives "1:02:05".
  const auto s = static_cast<std::int64_t>(std::max(0.0, seconds) + 0.5);
  std::ostringstream out;
  if (s >= 3600) out << s / 3600 << ":" << std::setw(2) << std::setfill('0') << (s / 60) % 60;
  else out << s / 60;
  out << ":" << std::setw(2) << std::setfill('0') << s % 60;
  return out.str();
}

// Reports the steps of one epoch, either as a bar redrawn on the same terminal line or as about
// ten plain lines, which suit a log file. A null stream turns it off. The clock starts at
// construction, so an object serves a single epoch.
class Progress {
 public:
  Progress(std::ostream* out, bool bar, std::int64_t epoch, std::int64_t epochs, std::int64_t steps)
      : out_(out), bar_(bar), epoch_(epoch), epochs_(epochs), steps_(steps), t0_(Clock::now()) {}

  void step(std::int64_t done, std::int64_t first, double loss) {
    if (out_ == nullptr) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0_).count();
    // Only the steps done since this object was made were timed, so those before a resume are left
    // out of the rate. Resumed at step 40 of 100, with 20 s gone at step 50, it counts 2 s a step
    // and 100 s left.
    const double per_step = done > first ? elapsed / static_cast<double>(done - first) : 0.0;
    const double left = per_step * static_cast<double>(steps_ - done);
    std::ostringstream line;
    line << "epoch " << epoch_ + 1 << "/" << epochs_;
    if (bar_) {
      constexpr int kWidth = 24;
      // The product is computed in 64 bits and then divided, so 25 of 100 steps fill 6 of the 24
      // cells. done must not exceed steps_, or the count of empty cells would go negative and turn
      // into a huge string length.
      const auto fill = static_cast<int>(kWidth * done / std::max<std::int64_t>(1, steps_));
      line << " [" << std::string(static_cast<std::size_t>(fill), '#')
           << std::string(static_cast<std::size_t>(kWidth - fill), '.') << "] " << done << "/"
           << steps_ << " loss " << core::format_f(loss, 4) << " left " << clock_text(left);
      *out_ << "\r" << line.str() << "\x1b[K" << std::flush;
      if (done == steps_) *out_ << "\n";
      return;
    }
    // A line is printed only when the whole tenth changes. last_tenth_ starts at -1, so the first
    // step always prints: with 100 steps, lines come at 1, 10, 20 and so on up to 100.
    const std::int64_t tenth = done * 10 / std::max<std::int64_t>(1, steps_);
    if (tenth == last_tenth_ && done != steps_) return;
    last_tenth_ = tenth;
    line << ": step " << done << "/" << steps_ << ", loss " << core::format_f(loss, 4) << ", "
         << clock_text(elapsed) << " elapsed, " << clock_text(left) << " left";
    *out_ << line.str() << "\n" << std::flush;
  }

 private:
  std::ostream* out_;
  bool bar_;
  std::int64_t epoch_, epochs_, steps_;
  Clock::time_point t0_;
  std::int64_t last_tenth_ = -1;
};

// ---------------------------------------------------------------------------
// Validation and EMA

Json validate(models::Detector& model, const data::LineDataset& val_set, const Json& cfg,
              const LabelSpace& labelspace, std::int64_t batch_size, int workers,
              const torch::Device& device) {
  torch::NoGradGuard no_grad;
  // Evaluation mode fixes the behaviour of layers such as dropout and batch norm. The earlier mode
  // is remembered so that the trained model goes back to training, while the averaged one stays in
  // evaluation mode.
  const bool was_training = model.is_training();
  model.eval();
  // AP ranks every detection down to a low score, so that a high cut does not truncate the
  // precision-recall curve; precision, recall and F1 keep the configured cut.
  Json eval_cfg = cfg.value("eval", Json::object());
  if (!eval_cfg.is_object()) eval_cfg = Json::object();
  const double score_thresh = core::to_double(eval_cfg.value("score_thresh", Json(0.3)));
  // Taking the minimum keeps a configured cut that is already lower. The change is made on a copy
  // of the section, and the evaluator below still receives the configured value.
  eval_cfg["score_thresh"] = std::min(score_thresh, VALIDATION_SCORE_THRESH);
  const bool all_slots = config::bool_setting(
      cfg.at("data").value("resample_all_to_pmax", Json(false)), "data.resample_all_to_pmax");
  evaluation::LinemetricEvaluator evaluator(labelspace, {.score_thresh = score_thresh});
  // Seed and epoch are fixed at 0 and the order flag is false, unlike in training, so each
  // validation goes through the images in the same order.
  data::BatchLoader loader(val_set, data::epoch_order(val_set.size(), 0, 0, false), batch_size, 0,
                           {.workers = workers});
  while (auto samples = loader.next()) {
    const data::Batch batch = data::collate(*samples, device);
    const models::ModelOutputs out = model.forward(batch.images);
    const infer::BatchDetections dets =
        infer::postprocess_batch(out, batch.metas, labelspace, eval_cfg, all_slots);
    for (std::size_t i = 0; i < dets.preds.size(); ++i) {
      const std::vector<infer::GroundTruthRecord> none;
      // A batch without ground truth is scored against empty lists, so its detections still reach
      // the evaluator.
      const auto& gts = dets.gts ? (*dets.gts)[i] : none;
      evaluator.add_image(Json(batch.image_ids[i]), dets.preds[i], gts);
    }
  }
  if (was_training) model.train();
  Json metrics = Json::object();
  for (const auto& [k, v] : evaluator.summarize()) metrics[k] = v;
  return metrics;
}

// The moving average of the weights. The tensors of both models are paired once: every
// step updates the same tensors in place.
class EmaUpdate {
 public:
  // Works because state_dict shares storage with the modules: writing to a paired tensor changes
  // the averaged model itself. Both models must have the same names, and neither may have its
  // tensors replaced afterwards, for example by a move to another device, or the pairs would point
  // at old storage. Tensors that are not floating point, such as batch norm's step counters,
  // cannot be averaged and are copied.
  EmaUpdate(models::Detector& ema, const models::Detector& model) {
    const StateDict src = state_dict(model);
    StateDict dst = state_dict(ema);
    for (const auto& item : src) {
      torch::Tensor& out = dst[item.key()];
      (out.is_floating_point() ? averaged_ : copied_).emplace_back(out, item.value());
    }
  }

  // The decay ramps up over the first steps so that the average is not dominated by the
  // random initialisation.
  void operator()(double decay, std::int64_t step) {
    torch::NoGradGuard no_grad;
    // step counts from 1 here, as train increments its counter first. The decay is then 2/11,
    // about 0.18, at step 1 and 0.91 at step 90; a configured decay of 0.999 takes over from step
    // 8990.
    const double d = std::min(decay, (1.0 + static_cast<double>(step)) / (10.0 + static_cast<double>(step)));
    for (auto& [out, in] : averaged_) out.mul_(d).add_(in, 1.0 - d);
    for (auto& [out, in] : copied_) out.copy_(in);
  }

 private:
  std::vector<std::pair<torch::Tensor, torch::Tensor>> averaged_, copied_;
};

// A missing or null mAP becomes NaN. NaN compares false with everything, so such an epoch can
// neither become the best nor put a point on the curve.
double metric_map(const Json& metrics) {
  const auto it = metrics.find("mAP");
  if (it == metrics.end() || !it->is_number()) return std::nan("");
  return it->get<double>();
}

// Reads at most keep records, skipping blank lines. The caller passes the number of finished
// epochs, one record each, so lines beyond the checkpoint are dropped when the log is rewritten. A
// file that is missing gives an empty list.
std::vector<Json> read_log(const fs::path& path, std::int64_t keep) {
  std::vector<Json> records;
  std::ifstream in(path);
  std::string line;
  while (static_cast<std::int64_t>(records.size()) < keep && std::getline(in, line)) {
    if (!line.empty()) records.push_back(core::parse_json(line));
  }
  return records;
}

// `value` with NaN and the infinities, which JSON has no words for, as null.
Json strict_json(const Json& value) {
  // Recurses through arrays and objects and replaces values in a copy, so the records in memory
  // keep their NaN. On a later read, null is handled like a missing number.
  if (value.is_number_float()) return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  if (!value.is_structured()) return value;
  Json out = value;
  for (auto& item : out.items()) item.value() = strict_json(item.value());
  return out;
}

// The log is strict JSON, one record per line, so that any JSON reader takes it.
void write_log(const fs::path& path, const std::vector<Json>& records) {
  // The whole log is rewritten each time instead of appended to, so a run killed during the write
  // cannot leave half a line for read_log to trip over.
  std::string text;
  for (const Json& r : records) text += core::dump_json(strict_json(r)) + "\n";
  core::write_file_atomic(path, text);
}

// The files of a run and the temporaries their saves write first ("last.tmp<token>.pt"):
// a run killed in the middle of a save leaves one behind, up to a whole checkpoint.
const std::array<const char*, 5> RUN_FILES = {"config.json", "last.pt", "best.pt", "log.jsonl",
                                              "curves.png"};

void remove_stray_temporaries(const fs::path& out_dir) {
  std::error_code ec;
  // Paths are collected first and removed afterwards, because it is unspecified whether a
  // directory iterator notices entries deleted while it runs.
  std::vector<fs::path> stray;
  for (const fs::directory_entry& entry : fs::directory_iterator(out_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::any_of(RUN_FILES.begin(), RUN_FILES.end(),
                    [&](const char* f) { return core::is_temporary_for(name, f); })) {
      stray.push_back(entry.path());
    }
  }
  // A failed removal is ignored: a leftover temporary costs disk space but does not stop the run.
  for (const fs::path& path : stray) fs::remove(path, ec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Curves

void write_curves(const fs::path& path, const std::vector<Json>& records) {
  constexpr int kW = 720, kH = 400, kLeft = 70, kRight = 70, kTop = 40, kBottom = 50;
  cv::Mat img(kH, kW, CV_8UC3, cv::Scalar(255, 255, 255));
  // The margins leave a plot area of 580 by 310 pixels; the side margins hold the tick labels of
  // the two scales.
  const cv::Rect plot(kLeft, kTop, kW - kLeft - kRight, kH - kTop - kBottom);
  cv::rectangle(img, plot, cv::Scalar(0, 0, 0), 1);
  std::vector<std::pair<double, double>> loss, map;
  double loss_max = 0.0;
  for (const Json& r : records) {
    const double e = r.value("epoch", Json(0)).get<double>();
    const Json l = r.value("loss", Json::object());
    // A loss that was not finite was logged as null, so records read back fail the number test,
    // while those of the current run fail isfinite. Either way the epoch has no point.
    if (l.contains("loss_total") && l["loss_total"].is_number()) {
      const double v = l["loss_total"].get<double>();
      if (std::isfinite(v)) {
        loss.emplace_back(e, v);
        loss_max = std::max(loss_max, v);
      }
    }
    const Json m = r.value("metrics", Json::object());
    // Epochs without validation have no metrics and give NaN, so the mAP line joins validated
    // epochs directly.
    const double v = metric_map(m);
    if (std::isfinite(v)) map.emplace_back(e, v);
  }
  const double e_max = records.empty() ? 1.0 : std::max(1.0, records.back().value("epoch", Json(1)).get<double>());
  // Without a positive loss to scale by, 1 is used, which keeps draw from dividing by zero.
  if (loss_max <= 0.0) loss_max = 1.0;
  // Epoch 1 sits on the left edge and e_max on the right: with e_max 11, epochs 1, 6 and 11 land
  // at x 70, 360 and 650. With a single epoch the offset is dropped and its point falls on the
  // right edge. Image rows grow downwards, so the height is subtracted from the bottom.
  auto to_px = [&](double e, double frac) {
    return cv::Point(plot.x + static_cast<int>(std::lround((e - (e_max > 1.0 ? 1.0 : 0.0)) /
                                                          std::max(1.0, e_max - 1.0) * plot.width)),
                     plot.y + plot.height - static_cast<int>(std::lround(frac * plot.height)));
  };
  const cv::Scalar loss_color(200, 80, 0), map_color(0, 140, 0);  // BGR: blue loss, green mAP
  // A line needs two points, so after the first epoch only the dot is drawn. Values above the
  // scale are clamped to the top edge.
  auto draw = [&](const std::vector<std::pair<double, double>>& pts, double scale, const cv::Scalar& color) {
    std::vector<cv::Point> line;
    for (const auto& [e, v] : pts) line.push_back(to_px(e, std::clamp(v / scale, 0.0, 1.0)));
    if (line.size() > 1) cv::polylines(img, line, false, color, 2, cv::LINE_AA);
    for (const cv::Point& p : line) cv::circle(img, p, 3, color, -1, cv::LINE_AA);
  };
  draw(loss, loss_max, loss_color);
  draw(map, 1.0, map_color);
  const auto font = cv::FONT_HERSHEY_SIMPLEX;
  // Five ticks serve both scales: the left labels are quarters of the largest loss, the right ones
  // run from 0.00 to 1.00 for mAP, whose scale is fixed. Integer division puts the second tick 77
  // pixels above the bottom.
  for (int k = 0; k <= 4; ++k) {
    const int y = plot.y + plot.height - plot.height * k / 4;
    cv::line(img, {plot.x - 4, y}, {plot.x, y}, cv::Scalar(0, 0, 0));
    cv::line(img, {plot.x + plot.width, y}, {plot.x + plot.width + 4, y}, cv::Scalar(0, 0, 0));
    cv::putText(img, core::format_g(loss_max * k / 4, 3), {4, y + 4}, font, 0.4, loss_color);
    cv::putText(img, core::format_f(k / 4.0, 2), {plot.x + plot.width + 8, y + 4}, font, 0.4, map_color);
  }
  cv::putText(img, "training loss", {kLeft, 25}, font, 0.55, loss_color, 1, cv::LINE_AA);
  cv::putText(img, "validation mAP", {kW - kRight - 140, 25}, font, 0.55, map_color, 1, cv::LINE_AA);
  cv::putText(img, "epoch 1 .. " + std::to_string(static_cast<std::int64_t>(e_max)),
              {kW / 2 - 50, kH - 15}, font, 0.5, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  // The PNG is encoded in memory so that the file can be written in one atomic step, and a viewer
  // that has the curves open never meets half an image.
  std::vector<std::uint8_t> bytes;
  cv::imencode(".png", img, bytes);
  core::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------
// The run

TrainResult train(const Json& cfg, const LabelSpace& labelspace, const data::LineDataset& train_set,
                  const data::LineDataset& val_set, const TrainerOptions& options) {
  // Everything is checked (settings, checkpoint, model, loss, trainer state) before the first
  // write into the output folder, so that a run that cannot start leaves it as it was.
  check_config(cfg);
  const TrainSettings s = TrainSettings::from_cfg(cfg.value("train", Json::object()));
  const fs::path last_path = options.out_dir / "last.pt";
  const fs::path best_path = options.out_dir / "best.pt";
  const fs::path log_path = options.out_dir / "log.jsonl";
  std::optional<Checkpoint> resume_from;
  if (options.resume) {
    if (!fs::exists(last_path)) {
      throw core::ValueError("--resume: " + last_path.string() + " does not exist");
    }
    resume_from = load_checkpoint(last_path);
    check_resume_config(resume_from->get("config"), cfg, last_path);
    const Json stored_space = resume_from->get("labelspace");
    // The stored label space is parsed and written out again before comparing, so both sides have
    // the form that to_dict gives and differences in the stored text do not matter.
    if (!stored_space.is_object() || LabelSpace::from_dict(stored_space).to_dict() != labelspace.to_dict()) {
      throw core::ValueError(last_path.string() + " was trained with another label space");
    }
  }

  // Must come before the models are built, because their initial weights are drawn from this
  // generator.
  torch::manual_seed(static_cast<std::uint64_t>(s.seed));
  // A resumed run takes every weight from last.pt, so it needs no backbone weight file.
  std::shared_ptr<models::Detector> model =
      models::build_model(labelspace, cfg,
                          {.pretrained_weights = !options.resume, .from_checkpoint = options.resume});
  model->to(options.device);
  std::shared_ptr<models::Detector> ema;
  if (s.ema) {
    // The averaged model starts as an exact copy of the trained one, after both are on the device.
    // Its own initial values are overwritten at once, so it needs no pretrained weights.
    ema = models::build_model(labelspace, cfg,
                              {.pretrained_weights = false, .from_checkpoint = options.resume});
    ema->to(options.device);
    load_state_dict(*ema, state_dict(*model));
    ema->eval();
  }
  const std::vector<models::ParamGroup> groups = model->param_groups(
      s.lr, {.lr_backbone_mult = s.lr_backbone_mult.value_or(
                 models::default_lr_backbone_mult(cfg.at("model"))),
             .lr_offsets_mult = s.lr_offsets_mult,
             .weight_decay = s.weight_decay});
  // The three lists are filled in one loop and stay aligned: base_lrs[g] belongs to optimiser
  // group g, which the training loop relies on. all_params holds the parameters of all groups
  // together for gradient clipping.
  std::vector<torch::optim::OptimizerParamGroup> opt_groups;
  std::vector<double> base_lrs;
  std::vector<torch::Tensor> all_params;
  for (const models::ParamGroup& g : groups) {
    opt_groups.emplace_back(g.params, std::make_unique<torch::optim::AdamWOptions>(
                                          torch::optim::AdamWOptions(g.lr).weight_decay(g.weight_decay)));
    base_lrs.push_back(g.lr);
    all_params.insert(all_params.end(), g.params.begin(), g.params.end());
  }
  torch::optim::AdamW optimizer(std::move(opt_groups));
  LossFn loss_fn = make_loss(cfg, labelspace);

  // Rounds up, so a last partial batch counts as a step: 10 images in batches of 4 give 3 steps.
  const std::int64_t steps_per_epoch = (train_set.size() + s.batch_size - 1) / s.batch_size;
  const std::int64_t total_steps = steps_per_epoch * s.epochs;
  std::int64_t start_epoch = 0, epoch_step = 0, global_step = 0;
  // Below any possible mAP, so the first finite result becomes the best even when it is 0.
  double best_map = -1.0;
  core::OrderedMap<std::string, double> sums;
  Json last_metrics = Json::object();
  std::vector<Json> records;
  if (resume_from) {
    const Checkpoint& ck = *resume_from;
    // The trained weights are wanted here, not the averaged ones; the optimiser moments belong to
    // them.
    load_weights(*model, ck, {.prefer_ema = false});
    if (ema) {
      if (!ck.contains("model_ema")) {
        throw core::ValueError(last_path.string() + ": no 'model_ema' to resume the moving average from");
      }
      load_weights(*ema, ck, {.prefer_ema = true});
    }
    if (!ck.contains("trainer")) {
      throw core::ValueError(last_path.string() + ": no trainer state to resume from");
    }
    // A damaged or hand-edited file must fail as bad input, not with LibTorch's internal
    // texts: every entry is read through its checked accessor.
    try {
      const c10::IValue trainer = ck.at("trainer");
      if (!trainer.isGenericDict()) throw std::out_of_range("'trainer' is not a mapping");
      const c10::impl::GenericDict st = trainer.toGenericDict();
      restore_optimizer(optimizer, st.at("optimizer"), last_path);
      global_step = st.at("step").toInt();
      epoch_step = st.at("epoch_step").toInt();
      best_map = st.at("best_map").toDouble();
      sums = read_doubles(st.at("epoch_sums"));
      // The object is a handle on the process-wide generator, so setting its state affects every
      // later draw. This must follow the building of the models, which consumes random numbers of
      // its own.
      at::Generator generator = at::detail::getDefaultCPUGenerator();
      generator.set_state(st.at("rng").toTensor());
      start_epoch = ck["epoch"].get<std::int64_t>();
    } catch (const core::ValueError&) {
      // A ValueError from restore_optimizer already names the file and the problem, so it passes
      // through unchanged.
      throw;
    } catch (const c10::Error& e) {
      // c10::Error derives from std::exception and has to be caught before it; only here can the
      // message be had without the C++ backtrace.
      throw core::ValueError(last_path.string() + ": damaged trainer state: " +
                             e.what_without_backtrace());
    } catch (const std::exception& e) {
      throw core::ValueError(last_path.string() + ": damaged trainer state: " + e.what());
    }
    last_metrics = ck.get("metrics", Json::object());
    records = read_log(log_path, start_epoch);
  }
  if (options.progress != nullptr) {
    *options.progress << "training on " << train_set.size() << " images, validating on "
                      << val_set.size() << ", device " << options.device.str() << "\n" << std::flush;
  }
  // A run that starts afresh replaces the configuration, the log and the best checkpoint of
  // an earlier one; a resumed run keeps the records of the epochs it continues from. Either
  // clears the temporaries of saves that a killed run left behind.
  remove_stray_temporaries(options.out_dir);
  core::save_json(options.out_dir / "config.json", cfg, 2);
  write_log(log_path, records);
  if (!resume_from) {
    std::error_code ec;
    fs::remove(best_path, ec);
  }

  TrainResult result;
  result.epochs_done = start_epoch;
  result.best_map = best_map;
  result.last_metrics = last_metrics;
  model->train();

  // "last.pt" carries the trainer's state for resuming; "best.pt" is for prediction only.
  auto save = [&](std::int64_t epochs_done, std::int64_t step_in_epoch, const fs::path& path,
                  bool with_state = true) {
    // Counters, sums, metrics and best_map are captured by reference and written as they stand at
    // the call, so callers must update them first. step_in_epoch is the number of batches already
    // done in the epoch that follows epochs_done.
    c10::impl::GenericDict st(c10::StringType::get(), c10::AnyType::get());
    st.insert("optimizer", optimizer_state(optimizer));
    st.insert("step", global_step);
    st.insert("epoch_step", step_in_epoch);
    st.insert("best_map", best_map);
    st.insert("epoch_sums", doubles_dict(sums));
    st.insert("rng", at::detail::getDefaultCPUGenerator().get_state());
    CheckpointContents c{.config = cfg,
                         .labelspace = labelspace.to_dict(),
                         .epoch = epochs_done,
                         .metrics = last_metrics,
                         .model = state_dict(*model)};
    if (ema) c.model_ema = state_dict(*ema);
    if (with_state) c.extra.insert("trainer", st);
    save_checkpoint(path, c);
  };

  // A run stopped between the saves of an epoch whose validation was its best has that
  // epoch's weights in "last.pt" only: they are the best ones.
  if (resume_from && !fs::exists(best_path) && best_map >= 0.0 && metric_map(last_metrics) == best_map) {
    save(start_epoch, 0, best_path, false);
  }

  std::optional<EmaUpdate> ema_update;
  // Built after the weights are loaded and moved to their device, since it holds on to the storage
  // of both models from here on.
  if (ema) ema_update.emplace(*ema, *model);
  GradientReset grad_reset(all_params);
  for (std::int64_t epoch = start_epoch; epoch < s.epochs; ++epoch) {
    const auto t_epoch = Clock::now();
    // The order depends on the seed and the epoch number alone, so a resumed run gets the same
    // order again and starts at batch epoch_step. That value is non-zero only for the first epoch
    // after a stop in mid-epoch.
    data::BatchLoader loader(train_set, data::epoch_order(train_set.size(), s.seed, epoch, true),
                             s.batch_size, epoch, {.workers = s.workers}, epoch_step);
    Progress progress(options.progress, options.progress_bar, epoch, s.epochs, steps_per_epoch);
    const std::int64_t first_step = epoch_step;
    // Gives the epoch record a learning rate even if the loader has no batch to offer.
    double lr_now = s.lr * lr_factor(s, global_step, total_steps);
    while (true) {
      const auto t_step = Clock::now();
      // The loader's waiting time is a running total, so the difference before and after next() is
      // this step's share. step_seconds is measured from before next() and includes the wait.
      const double waited = loader.wait_seconds();
      std::optional<std::vector<data::FrameSample>> samples = loader.next();
      if (!samples) break;
      result.data_wait_seconds += loader.wait_seconds() - waited;
      const data::Batch batch = data::collate(*samples, options.device);
      const double factor = lr_factor(s, global_step, total_steps);
      lr_now = s.lr * factor;
      // Each group is scaled from its own base rate, never from its current one, so factors do not
      // pile up over steps and the ratios between groups hold: bases 1e-4 and 1e-5 at factor 0.5
      // give 5e-5 and 5e-6.
      for (std::size_t g = 0; g < optimizer.param_groups().size(); ++g) {
        optimizer.param_groups()[g].options().set_lr(base_lrs[g] * factor);
      }
      const models::ModelOutputs out = model->forward(batch.images, &batch.targets);
      const losses::LossDict losses = loss_fn.forward(out, batch.targets);
      grad_reset.before_backward();
      losses["loss_total"].backward();
      grad_reset.after_backward();
      // The clipping factor is taken over the parameters of all groups together and needs the
      // gradients of this backward pass. A clip_grad_norm of 0 means no clipping.
      adamw_step(optimizer, s.clip_grad_norm > 0 ? clip_factor(all_params, s.clip_grad_norm) : 1.0);
      ++global_step;
      // Follows both the optimiser step and the increment, so the average takes in the new weights
      // and the ramp starts at step 1.
      if (ema_update) (*ema_update)(s.ema_decay, global_step);
      // item() brings each value to the host as a plain number, so the sums hold no graph alive.
      // The number of steps is kept in the same map and is saved and restored with the sums.
      for (const auto& item : losses) sums[item.key()] += item.value().item<double>();
      sums["_steps"] += 1.0;
      ++epoch_step;
      ++result.steps;
      result.step_seconds += std::chrono::duration<double>(Clock::now() - t_step).count();
      progress.step(epoch_step, first_step, losses["loss_total"].item<double>());
      // A stop request on the last batch is not taken here: the epoch is then complete, so it goes
      // on to validation and its normal saves, and the check at the end of the loop stops the run.
      // Before that, epoch is passed as the count of finished epochs and the sums are saved for
      // the rest.
      if (options.stop != nullptr && options.stop->load() && epoch_step < steps_per_epoch) {
        save(epoch, epoch_step, last_path);
        result.stopped = true;
        return result;
      }
    }

    // The last epoch is always validated: with eval_every 3 and 10 epochs, validation follows
    // epochs 3, 6, 9 and 10.
    const bool validate_now = (epoch + 1) % s.eval_every == 0 || epoch + 1 == s.epochs;
    Json record = Json::object();
    record["epoch"] = epoch + 1;
    record["seconds"] = 0.0;
    record["lr"] = lr_now;
    Json loss_means = Json::object(), weights = Json::object();
    // The floor of 1 avoids dividing by zero when no step was counted. After a resume in mid-epoch
    // the sums and the count include the steps before the stop, so the mean covers the whole
    // epoch.
    const double n = std::max(1.0, sums.contains("_steps") ? sums.at("_steps") : 0.0);
    for (const auto& [k, v] : sums) {
      if (k != "_steps") loss_means[k] = v / n;
    }
    for (const auto& [k, w] : loss_fn.weights()) weights[k] = w;
    record["loss"] = loss_means;
    record["weights"] = weights;
    if (validate_now) {
      // The averaged weights are the ones judged when there are any, so best_map refers to them
      // and not to the trained weights.
      last_metrics = validate(ema ? *ema : *model, val_set, cfg, labelspace, s.batch_size,
                              s.workers, options.device);
      record["metrics"] = last_metrics;
    }
    // Reset before the saves below, so that last.pt describes the start of the next epoch.
    // Otherwise a resumed run would add this epoch's losses to the next one's and skip its
    // batches.
    sums = {};
    epoch_step = 0;
    const double map = metric_map(last_metrics);
    // Without validation last_metrics still holds an older result, hence the first condition. A
    // tie does not count as better, so the earlier checkpoint stays.
    const bool improved = validate_now && std::isfinite(map) && map > best_map;
    // Has to precede both saves, since each stores best_map when it carries the trainer state.
    if (improved) best_map = map;
    // "best.pt" first: a "last.pt" that counts this epoch's mAP as the best always has the
    // checkpoint of that epoch beside it.
    if (improved || (validate_now && !fs::exists(best_path))) save(epoch + 1, 0, best_path, false);
    save(epoch + 1, 0, last_path);
    // Measured after validation and the checkpoint saves, so the logged time includes them, but
    // not the writing of the log and the curves.
    record["seconds"] = std::chrono::duration<double>(Clock::now() - t_epoch).count();
    records.push_back(record);
    // Written after last.pt. A run killed in between leaves a log one record short of the
    // checkpoint, which read_log accepts on resume.
    write_log(log_path, records);
    write_curves(options.out_dir / "curves.png", records);
    if (options.progress != nullptr) {
      *options.progress << "epoch " << epoch + 1 << "/" << s.epochs << ": loss "
                        << core::format_f(loss_means.value("loss_total", Json(0.0)).get<double>(), 4);
      if (validate_now) *options.progress << ", val mAP " << core::format_f(map, 4);
      *options.progress << ", " << clock_text(record["seconds"].get<double>()) << "\n" << std::flush;
    }
    result.epochs_done = epoch + 1;
    result.best_map = best_map;
    result.last_metrics = last_metrics;
    if (options.stop != nullptr && options.stop->load()) {
      // A stop that arrives during the final epoch changes nothing: all epochs are done, so the
      // run is reported as finished.
      result.stopped = epoch + 1 < s.epochs;
      return result;
    }
  }
  return result;
}

}  // namespace quoril_tavrin::engine
