/*
 * Trains a tiny model on small generated images and checks what the runs leave on disk:
 * checkpoints, a JSON-lines log and a curves image. The training tests build their own SynthSet,
 * merge a few keys over the default configuration, and hand train an augmented dataset, a plain
 * one and an output directory. Resuming is tested by calling train again on the same directory, so
 * the order of those calls matters: each continues from the last.pt that the one before it wrote.
 * The other tests train nothing and check settings parsing, the resume comparison and the
 * learning-rate factor directly.
 */
#include "quoril_tavrin/engine/trainer.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/synth.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/pickle.hpp"
#include "quoril_tavrin/infer/predictor.hpp"
#include "support/expect_error.hpp"
#include "support/labelspaces.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_detr.hpp"

namespace quoril_tavrin::engine {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_error;

// A tiny DETR with denoising and the heatmap, on 64 px synthetic images.
Json tiny_config(const Json& train) {
  Json model = testing::tiny_detr_model(4);
  model["denoising"] = {{"enabled", true}};
  Json over = {{"model", model},
               {"data", {{"mode", "whole"}, {"whole", {{"size", {48, 48}}}}}},
               {"train", train}};
  // Keys not named above keep their default value, which is why a test can pass only the train
  // keys it cares about.
  return config::deep_merge(config::DEFAULTS, over);
}

// Owns the temporary directory that holds the generated images and, in these tests, the run
// outputs too. dir is declared first, so it exists before the constructor body writes into it and
// is destroyed after the other members.
struct SynthSet {
  testing::TempDir dir;
  LabelSpace labelspace = testing::roads(4);
  data::TavrinDoc doc;

  SynthSet() {
    // The step counts expected below rest on these six images: with batch_size 2 an epoch is three
    // steps.
    data::SynthOptions o;
    o.n_images = 6;
    o.size = 48;
    o.max_lines = 2;
    doc = data::generate(dir.path() / "set", labelspace, o);
  }
  // Builds a new dataset over the same document on every call, so two datasets of one run differ
  // only in the augment flag and in what cfg asks for.
  data::LineDataset dataset(const Json& cfg, bool augment) const {
    return data::LineDataset(doc, "set", labelspace, dir.path() / "set",
                             data::DatasetOptions::from_cfg(cfg, augment));
  }
};

// The log's lines without the wall time, as text (NaN metrics compare equal that way).
std::vector<std::string> log_without_seconds(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Json r = core::parse_json(line);
    r.erase("seconds");
    out.push_back(core::dump_json(r));
  }
  // A file that cannot be opened gives an empty list and no error, so a caller that needs lines
  // must check the count, as the smoke test does.
  return out;
}

// Compares one set of weights from two checkpoints: "model_ema" asks for the averaged weights, any
// other entry for the plain ones. The tolerance combines 1e-4 relative and 1e-5 absolute, so a
// value of 2 may differ by up to 2.1e-4.
void expect_same_weights(const fs::path& a, const fs::path& b, const char* entry) {
  const StateDict x = extract_state_dict(load_checkpoint(a), {.prefer_ema = std::string(entry) == "model_ema"});
  const StateDict y = extract_state_dict(load_checkpoint(b), {.prefer_ema = std::string(entry) == "model_ema"});
  // The loop looks up the keys of x in y, so differing key lists must end the comparison here.
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(x.keys(), y.keys());
  for (const auto& item : x) {
    EXPECT_TRUE(torch::allclose(item.value().to(torch::kDouble), y[item.key()].to(torch::kDouble), 1e-4, 1e-5))
        << entry << " " << item.key();
  }
}

TEST(Trainer, SmokeRunWritesCheckpointsLogAndCurvesThatPredictionReads) {
  SynthSet set;
  const Json cfg = tiny_config({{"epochs", 2}, {"batch_size", 2}, {"warmup_steps", 2}, {"ema", true}});
  const fs::path out = set.dir.path() / "out";
  fs::create_directories(out);
  const TrainResult r = train(cfg, set.labelspace, set.dataset(cfg, true), set.dataset(cfg, false),
                              {.out_dir = out});
  EXPECT_EQ(r.epochs_done, 2);
  EXPECT_FALSE(r.stopped);
  // Six images in batches of two are three steps per epoch, times two epochs.
  EXPECT_EQ(r.steps, 6);
  for (const char* name : {"last.pt", "best.pt", "log.jsonl", "curves.png"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }

  const Checkpoint ck = load_checkpoint(out / "last.pt");
  std::vector<std::string> keys;
  for (const auto& item : ck.entries()) keys.push_back(item.key().toStringRef());
  // Ordered vectors are compared, so the order of the entries is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "labelspace", "epoch", "metrics", "model",
                                            "model_ema", "env", "trainer"}));
  EXPECT_EQ(ck["epoch"], 2);
  // The whole merged configuration is stored, defaults included, not just the keys the test
  // passed.
  EXPECT_EQ(ck["config"], cfg);
  EXPECT_EQ(ck["labelspace"], set.labelspace.to_dict());
  EXPECT_TRUE(ck["metrics"].contains("mAP"));
  EXPECT_TRUE(ck["env"].contains("torch"));
  EXPECT_FALSE(load_checkpoint(out / "best.pt").contains("trainer")) << "resuming reads last.pt only";

  std::vector<Json> log;
  for (const std::string& line : log_without_seconds(out / "log.jsonl")) log.push_back(core::parse_json(line));
  ASSERT_EQ(log.size(), 2u);
  for (std::size_t e = 0; e < 2; ++e) {
    // Epochs are numbered from 1 in the log while e counts from 0. In the checkpoint the same
    // number means finished epochs.
    EXPECT_EQ(log[e]["epoch"], static_cast<int>(e + 1));
    EXPECT_GT(log[e]["lr"].get<double>(), 0.0);
    const Json& loss = log[e]["loss"];
    const Json& weights = log[e]["weights"];
    EXPECT_TRUE(std::isfinite(loss["loss_total"].get<double>()));
    // Every component comes with its weight; denoising and auxiliary-layer terms included.
    for (const char* k : {"loss_cls", "loss_points", "loss_hm_bce", "loss_dn_cls", "loss_cls_l0"}) {
      EXPECT_TRUE(loss.contains(k) && weights.contains(k)) << k;
    }
  }
  // The log is strict JSON: the checkpoint's NaN metrics are null there.
  const Json stored_metrics = ck["metrics"];
  // Equal sizes together with the loop over the checkpoint's keys rule out extra metrics in the
  // log.
  ASSERT_EQ(log[1]["metrics"].size(), stored_metrics.size());
  for (const auto& [key, value] : stored_metrics.items()) {
    const Json& logged = log[1]["metrics"][key];
    if (std::isnan(value.get<double>())) EXPECT_TRUE(logged.is_null()) << key;
    else EXPECT_EQ(logged, value) << key;
  }

  // best.pt is the epoch of the highest mAP, the first of equal ones.
  const infer::Predictor p(out / "best.pt", {.device = "cpu"});
  // The comparison is strict, so a tie keeps epoch 1: mAP 0.2 then 0.2 expects 1, while 0.2 then
  // 0.3 expects 2.
  EXPECT_EQ(p.epoch(), log[1]["metrics"]["mAP"].get<double>() > log[0]["metrics"]["mAP"].get<double>() ? 2 : 1);
  EXPECT_TRUE(p.metrics().contains("mAP"));
  // The image is neither square nor 48 px, so prediction has to cope with a size the model was not
  // trained on.
  EXPECT_NO_THROW(p.predict_array(data::ByteImage({40, 56, 3})));
}

// A run of an earlier version stored its own defaults for the keys a baseline never reads
// (five denoising groups): resuming it goes on, though a fresh run with them is refused.
TEST(Trainer, ResumesABaselineStoredWithEarlierDefaults) {
  SynthSet set;
  Json cfg = config::deep_merge(
      config::defaults_for("tavrin_centernet"),
      Json{{"model", testing::tiny_centernet_model()},
           {"data", {{"mode", "whole"}, {"whole", {{"size", {48, 48}}}}}},
           {"train", {{"epochs", 1}, {"batch_size", 3}, {"warmup_steps", 1}, {"ema", true}}}});
  const fs::path out = set.dir.path() / "run";
  fs::create_directories(out);
  train(cfg, set.labelspace, set.dataset(cfg, true), set.dataset(cfg, false), {.out_dir = out});
  // last.pt as the earlier version wrote it.
  c10::impl::GenericDict entries = read_torch_file(out / "last.pt").toGenericDict();
  // c10 dictionaries are handles to shared storage, so assigning at the innermost level changes
  // what entries holds, and the write below saves the new value.
  entries.at("config").toGenericDict().at("model").toGenericDict().at("denoising").toGenericDict().insert_or_assign(
      "max_groups", c10::IValue(std::int64_t{5}));
  write_torch_file(out / "last.pt", entries);
  // The request gets the same value as the stored configuration, so the two agree when the run is
  // resumed.
  cfg["model"]["denoising"]["max_groups"] = 5;
  fs::create_directories(set.dir.path() / "fresh");
  // A separate, empty directory makes this a new run; the very same configuration is then accepted
  // below because it resumes.
  EXPECT_THROW(train(cfg, set.labelspace, set.dataset(cfg, true), set.dataset(cfg, false),
                     {.out_dir = set.dir.path() / "fresh"}),
               core::ValueError);
  // The first call already finished its single epoch, so the run must be made longer for resuming
  // to have work to do.
  cfg["train"]["epochs"] = 2;
  const TrainResult resumed = train(cfg, set.labelspace, set.dataset(cfg, true), set.dataset(cfg, false),
                                    {.out_dir = out, .resume = true});
  // epochs_done counts the epochs of the whole run: one from the first call and one from this one.
  EXPECT_EQ(resumed.epochs_done, 2);
}

// Compares one straight 4-epoch run with the same run done in three calls. Four epochs of three
// steps are 12 steps, split here as 1 + 5 + 6.
TEST(Trainer, StoppedAndResumedRunsMatchAnUninterruptedOne) {
  SynthSet set;
  // A schedule without a horizon, so that a 2-epoch run continued to 4 epochs follows the
  // same learning rates as a 4-epoch run.
  const Json train_cfg = {{"batch_size", 2}, {"warmup_steps", 3}, {"cosine", false},
                          {"ema", true}, {"workers", 2}, {"seed", 7}};
  auto with_epochs = [&](int n) {
    Json t = train_cfg;
    t["epochs"] = n;
    return tiny_config(t);
  };
  const fs::path straight = set.dir.path() / "straight", pieces = set.dir.path() / "pieces";
  fs::create_directories(straight);
  fs::create_directories(pieces);
  const Json cfg4 = with_epochs(4), cfg2 = with_epochs(2);
  train(cfg4, set.labelspace, set.dataset(cfg4, true), set.dataset(cfg4, false), {.out_dir = straight});

  // Stopped after the first step, in the middle of epoch 1; then epochs 1-2; then 3-4.
  std::atomic<bool> stop{true};
  // The flag is already set before the call, yet one step is expected: the run does a step before
  // it obeys the flag. The checkpoint then reports epoch 0, since no epoch was finished.
  const TrainResult first = train(cfg2, set.labelspace, set.dataset(cfg2, true),
                                  set.dataset(cfg2, false), {.out_dir = pieces, .stop = &stop});
  EXPECT_TRUE(first.stopped);
  EXPECT_EQ(first.steps, 1);
  EXPECT_EQ(load_checkpoint(pieces / "last.pt")["epoch"], 0);
  stop = false;
  const TrainResult second = train(cfg2, set.labelspace, set.dataset(cfg2, true),
                                   set.dataset(cfg2, false), {.out_dir = pieces, .resume = true});
  // steps counts only the work of this call. Two epochs are six steps and one was done before the
  // stop, so five remain; repeating the interrupted epoch from its start would give six.
  EXPECT_EQ(second.steps, 5);
  EXPECT_EQ(second.epochs_done, 2);
  // cfg4 differs from the stored cfg2 only in the number of epochs, a change that resuming
  // permits.
  const TrainResult third = train(cfg4, set.labelspace, set.dataset(cfg4, true),
                                  set.dataset(cfg4, false), {.out_dir = pieces, .resume = true});
  EXPECT_EQ(third.steps, 6);

  expect_same_weights(straight / "last.pt", pieces / "last.pt", "model");
  // The averaged weights depend on every step taken so far, so they match only if the average was
  // also carried across the interruptions.
  expect_same_weights(straight / "last.pt", pieces / "last.pt", "model_ema");
  // Equal logs also show that the interrupted first epoch was logged once, with the losses of all
  // its steps.
  EXPECT_EQ(log_without_seconds(straight / "log.jsonl"), log_without_seconds(pieces / "log.jsonl"));

  // A damaged trainer state is bad input with the file named, not LibTorch's own text.
  const fs::path damaged = set.dir.path() / "damaged";
  fs::create_directories(damaged);
  c10::impl::GenericDict entries = read_torch_file(pieces / "last.pt").toGenericDict();
  c10::impl::GenericDict state = entries.at("trainer").toGenericDict();
  // state shares its storage with entries, so the text put in place of the step number ends up in
  // the file written next.
  state.insert_or_assign("step", c10::IValue(std::string("x")));
  write_torch_file(damaged / "last.pt", entries);
  // Only the start of the message is fixed here, because the rest depends on the cause. An
  // exception of another type is not caught and fails the test.
  try {
    train(cfg4, set.labelspace, set.dataset(cfg4, true), set.dataset(cfg4, false),
          {.out_dir = damaged, .resume = true});
    ADD_FAILURE() << "a damaged trainer state was accepted";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind((damaged / "last.pt").string() + ": damaged trainer state: ", 0), 0u)
        << e.what();
  }

  // Nothing to resume from.
  expect_error<core::ValueError>(
      [&] {
        // This directory is never created, so there is no last.pt in it.
        train(cfg4, set.labelspace, set.dataset(cfg4, true), set.dataset(cfg4, false),
              {.out_dir = set.dir.path() / "none", .resume = true});
      },
      "--resume: " + (set.dir.path() / "none" / "last.pt").string() + " does not exist");
}

TEST(TrainSettings, ReadsTheSectionAndRefusesUnknownKeysAndBadValues) {
  const TrainSettings d = TrainSettings::from_cfg(config::DEFAULTS["train"]);
  EXPECT_EQ(d.epochs, 50);
  EXPECT_EQ(d.batch_size, 4);
  EXPECT_TRUE(d.hflip && d.vflip);
  const TrainSettings s = TrainSettings::from_cfg({{"lr", 1e-3}, {"ema", true}, {"workers", 0}});
  EXPECT_EQ(s.lr, 1e-3);
  EXPECT_TRUE(s.ema);
  EXPECT_EQ(s.workers, 0);

  struct Case {
    const char* name;
    Json section;
    std::string message;
  };
  // The first case gives epoch before batch and expects them in alphabetical order; lr is a known
  // key and is not listed.
  const Case cases[] = {
      {"unknown", {{"epoch", 3}, {"batch", 1}, {"lr", 1.0}}, "unknown train config keys: ['batch', 'epoch']"},
      {"zero_batch", {{"batch_size", 0}}, "train.batch_size must be at least 1, got 0"},
      {"zero_epochs", {{"epochs", 0}}, "train.epochs must be at least 1, got 0"},
      {"negative_lr", {{"lr", -1.0}}, "train.lr must be a positive number, got -1"},
      {"ema_decay", {{"ema_decay", 1.5}}, "train.ema_decay must be in 0..1, got 1.5"},
      // Values of the wrong kind are refused with their key, not converted.
      {"flip_as_text", {{"hflip", "false"}}, "train.hflip must be true or false, got 'false'"},
      {"ema_as_word", {{"ema", "off"}}, "train.ema must be true or false, got 'off'"},
      {"cosine_as_number", {{"cosine", 0}}, "train.cosine must be true or false, got 0"},
      {"batch_fraction", {{"batch_size", 2.7}}, "train.batch_size must be an integer, got 2.7"},
      {"lr_list", {{"lr", Json::array({1})}}, "train.lr must be a number, got [1]"},
      {"epochs_word", {{"epochs", "ten"}}, "train.epochs must be an integer, got 'ten'"},
      {"too_many_workers", {{"workers", 100000}}, "train.workers must be in 0..64, got 100000"},
      {"negative_seed", {{"seed", -1}}, "train.seed must be at least 0, got -1"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure inside the loop, which would otherwise show only the
    // shared line.
    SCOPED_TRACE(c.name);
    expect_error<core::ValueError>([&] { TrainSettings::from_cfg(c.section); }, c.message);
  }
}

TEST(ResumeConfig, OnlyTheRunLengthValidationAndPredictionSettingsMayChange) {
  const Json stored = tiny_config({{"epochs", 2}});
  // Used here to name the checkpoint in messages; the test creates no such file.
  const fs::path last = "run/last.pt";
  // Works on a copy of stored, so each configuration differs from it in exactly one key.
  auto with = [&](const char* section, const char* key, const Json& value) {
    Json cfg = stored;
    cfg[section][key] = value;
    return cfg;
  };
  EXPECT_NO_THROW(check_resume_config(stored, stored, last));
  EXPECT_NO_THROW(check_resume_config(stored, with("train", "epochs", 5), last));
  EXPECT_NO_THROW(check_resume_config(stored, with("train", "workers", 0), last));
  EXPECT_NO_THROW(check_resume_config(stored, with("eval", "score_thresh", 0.1), last));
  EXPECT_NO_THROW(check_resume_config(stored, with("predict", "overlap", 64), last));
  // A section the stored configuration left to the defaults reads as the defaults.
  Json sparse = stored;
  sparse.erase("loss");
  EXPECT_NO_THROW(check_resume_config(sparse, stored, last));

  struct Case {
    const char* name;
    Json cfg;
    std::string message;
  };
  // Messages give the dotted key, the stored value and the requested one. A key the checkpoint
  // does not have has no stored value to show, hence the different ending of the last case.
  const Case cases[] = {
      {"lr", with("train", "lr", 0.5), "train.lr cannot change when resuming: run/last.pt was trained with 0.0002, not 0.5"},
      {"batch", with("train", "batch_size", 3), "train.batch_size cannot change when resuming: run/last.pt was trained with 4, not 3"},
      {"model", with("model", "name", "tavrin_centernet"),
       "model.name cannot change when resuming: run/last.pt was trained with 'tavrin_detr', not 'tavrin_centernet'"},
      {"loss", with("loss", "cls", 1), "loss.cls cannot change when resuming: run/last.pt was trained with 2.0, not 1"},
      {"data", with("data", "mode", "tiled"), "data.mode cannot change when resuming: run/last.pt was trained with 'whole', not 'tiled'"},
      {"new_key", with("train", "notes", 1), "train.notes cannot change when resuming: run/last.pt was trained without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error<core::ValueError>([&] { check_resume_config(stored, c.cfg, last); }, c.message);
  }
}

TEST(Trainer, ValidationRanksDetectionsBelowTheScoreCutForAP) {
  SynthSet set;
  // The same one-epoch run validated with two cuts: AP sees the same ranking either way,
  // while precision counts only the detections at the cut (none reach 0.99).
  Json metrics[2];
  const double cuts[2] = {0.99, 0.3};
  for (int i = 0; i < 2; ++i) {
    Json cfg = tiny_config({{"epochs", 1}, {"batch_size", 2}, {"warmup_steps", 1}});
    // The cut is the only setting that differs, so both runs should train to the same weights and
    // validate the same detections.
    cfg["eval"]["score_thresh"] = cuts[i];
    const fs::path out = set.dir.path() / ("cut" + std::to_string(i));
    metrics[i] = train(cfg, set.labelspace, set.dataset(cfg, true), set.dataset(cfg, false),
                       {.out_dir = out})
                     .last_metrics;
  }
  // Without this, two runs that found nothing would agree trivially in the next check.
  EXPECT_GT(metrics[1]["mAP"].get<double>(), 0.0);
  EXPECT_EQ(core::dump_json(metrics[0]["mAP"]), core::dump_json(metrics[1]["mAP"]));
  EXPECT_EQ(core::dump_json(metrics[0]["counts/pred/road"]), core::dump_json(metrics[1]["counts/pred/road"]));
  // With no detection at the cut, precision is 0 / 0 and is reported as NaN.
  EXPECT_TRUE(std::isnan(metrics[0]["precision@10"].get<double>()));
}

TEST(TrainSettings, LearningRateWarmsUpLinearlyThenDecaysAlongACosine) {
  TrainSettings s;
  s.warmup_steps = 4;
  s.min_lr_ratio = 0.1;
  EXPECT_DOUBLE_EQ(lr_factor(s, 0, 14), 0.25);
  EXPECT_DOUBLE_EQ(lr_factor(s, 3, 14), 1.0);
  EXPECT_NEAR(lr_factor(s, 8, 14), 0.55 + 0.45 * std::cos(M_PI * 4.0 / 9.0), 1e-12);
  EXPECT_NEAR(lr_factor(s, 13, 14), 0.1, 1e-12);
  s.cosine = false;
  EXPECT_DOUBLE_EQ(lr_factor(s, 13, 14), 1.0);
}

}  // namespace
}  // namespace quoril_tavrin::engine
