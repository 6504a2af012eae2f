// tavrin train --train DOC --val DOC --labelspace FILE -o OUT_DIR [--image-root DIR]
//              [--config FILE.json] [--set key.path=value ...] [--epochs N] [--batch-size N]
//              [--device cpu|cuda] [--resume] [--seed N] [--backbone-weights FILE]
//
// Training needs the tensor library; a program built without it has no such verb.

#ifdef QT_WITH_TORCH

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/cuda.h>

#include "cli/checks.hpp"
#include "cli/device.hpp"
#include "cli/module_verbs.hpp"
#include "cli/overrides.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/dataset.hpp"
#include "quoril_tavrin/data/splits.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/trainer.hpp"
#include "quoril_tavrin/infer/predictor.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/factory.hpp"

namespace quoril_tavrin::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;

struct TrainArgs {
  std::string train;
  std::string val;
  std::string labelspace;
  std::string out_dir;
  std::string image_root;
  std::string config;
  std::string backbone_weights;
  std::vector<std::string> sets;
  std::int64_t epochs = 0;
  std::int64_t batch_size = 0;
  std::int64_t seed = 0;
  std::string device;  // empty: the default
  bool resume = false;
};

std::atomic<bool> g_stop{false};

// The first Ctrl-C asks for a clean stop after the current step; the handler then steps
// aside, so that a second one ends the program at once.
extern "C" void on_sigint(int) {
  g_stop.store(true);
  std::signal(SIGINT, SIG_DFL);
}

// The configuration file and the --set items, read once.
struct Requested {
  core::Json file = Json::object();
  std::vector<Json> sets;
};

Requested read_requested(const TrainArgs& args) {
  Requested r;
  if (!args.config.empty()) {
    r.file = core::load_json_file(args.config);
    if (!r.file.is_object()) throw core::ValueError(args.config + ": not a JSON object");
  }
  for (const std::string& item : args.sets) r.sets.push_back(set_override(item));
  return r;
}

// The model the command line asks for: the last `model.name` given, else the default one.
std::string requested_model(const Requested& r) {
  Json name = config::DEFAULTS["model"]["name"];
  auto take = [&](const Json& over) {
    const auto m = over.find("model");
    if (m != over.end() && m->is_object() && m->contains("name")) name = (*m)["name"];
  };
  take(r.file);
  for (const Json& set : r.sets) take(set);
  return core::to_text(name);
}

// `base` with the file, the --set items (in order) and the options laid over it; keys that
// `base` lacks are refused.
Json apply_requested(Json cfg, const Requested& r, const TrainArgs& args, const CLI::App& cmd) {
  const config::MergeOptions strict{.allow_new_keys = false};
  try {
    cfg = config::deep_merge(cfg, r.file, strict);
  } catch (const core::ValueError& e) {
    throw core::ValueError(args.config + ": " + e.what());
  }
  for (const Json& set : r.sets) cfg = config::deep_merge(cfg, set, strict);
  if (cmd.count("--epochs") > 0) cfg["train"]["epochs"] = args.epochs;
  if (cmd.count("--batch-size") > 0) cfg["train"]["batch_size"] = args.batch_size;
  if (cmd.count("--seed") > 0) cfg["train"]["seed"] = args.seed;
  if (!args.backbone_weights.empty()) {
    cfg["model"]["pretrained"] = fs::absolute(args.backbone_weights).string();
  }
  return cfg;
}

// A fresh run: the defaults of the requested model (its loss section included) with the
// request over them. A resumed run: the configuration stored in last.pt, which the request
// may change only where a run can change on its way.
Json build_config(const TrainArgs& args, const CLI::App& cmd) {
  const Requested requested = read_requested(args);
  Json cfg;
  if (args.resume) {
    const fs::path last = fs::path(args.out_dir) / "last.pt";
    if (!fs::exists(last)) {
      throw core::FileNotFoundError("--resume: no " + last.string() + " to resume from");
    }
    const Json stored = engine::load_checkpoint(last).get("config");
    if (!stored.is_object()) throw core::ValueError(last.string() + ": no configuration to resume with");
    const Json model = stored.value("model", Json::object());
    const std::string name =
        core::to_text(model.is_object() ? model.value("name", Json("tavrin_detr")) : Json("tavrin_detr"));
    cfg = apply_requested(config::deep_merge(config::defaults_for(name), stored), requested, args, cmd);
    engine::check_resume_config(stored, cfg, last);
  } else {
    cfg = apply_requested(config::defaults_for(requested_model(requested)), requested, args, cmd);
  }
  engine::check_config(cfg);  // every section the run reads, before any work
  return cfg;
}

data::LineDataset open_dataset(const std::string& doc_path, const TrainArgs& args,
                               const LabelSpace& labelspace, const Json& cfg, bool augment) {
  const data::TavrinDoc doc = data::TavrinDoc::load(doc_path);
  const fs::path root =
      args.image_root.empty() ? fs::path(doc_path).parent_path() : fs::path(args.image_root);
  return data::LineDataset(doc, doc_path, labelspace, root,
                           data::DatasetOptions::from_cfg(cfg, augment));
}

int run_train(const TrainArgs& args, const CLI::App& cmd) {
  const Json cfg = build_config(args, cmd);
  const LabelSpace labelspace = load_labelspace(args.labelspace);
  models::check_model_config(labelspace, cfg,
                             {.pretrained_weights = !args.resume, .from_checkpoint = args.resume});
  const fs::path out_dir(args.out_dir);
  std::vector<fs::path> inputs{args.train, args.val, args.labelspace};
  if (!args.config.empty()) inputs.emplace_back(args.config);
  std::vector<fs::path> outputs;
  for (const char* name : {"config.json", "last.pt", "best.pt", "log.jsonl", "curves.png"}) {
    outputs.push_back(out_dir / name);
  }
  refuse_output_over_input(inputs, outputs);
  data::check_split_member(args.train);
  data::check_split_member(args.val);
  // The hold also proves that the output folder can be written; it leaves nothing behind.
  const core::FolderLock lock(out_dir);

  // Nothing is written into the output folder before the data, the label space, the
  // configuration and the checkpoint to resume from have all been checked: the trainer
  // writes its first file once the model and its state are built.
  const data::LineDataset train_set = open_dataset(args.train, args, labelspace, cfg, true);
  const data::LineDataset val_set = open_dataset(args.val, args, labelspace, cfg, false);
  const int workers = std::max(1, static_cast<int>(core::to_int(cfg["train"]["workers"])));
  train_set.check_images(workers);
  val_set.check_images(workers);

  const std::string device_name = device_or_default(args.device);
  const c10::Device device = infer::choose_device(device_name);
  if (device_name != "cpu" && !device.is_cuda()) {
    std::cerr << "no CUDA device available; training on the CPU\n";
  }

  g_stop.store(false);
  std::signal(SIGINT, on_sigint);
  const engine::TrainResult r =
      engine::train(cfg, labelspace, train_set, val_set,
                    {.out_dir = out_dir,
                     .resume = args.resume,
                     .device = device,
                     .progress = &std::cerr,
                     .progress_bar = isatty(STDERR_FILENO) != 0,
                     .stop = &g_stop});
  std::signal(SIGINT, SIG_DFL);
  if (r.stopped) {
    std::cout << "stopped during epoch " << r.epochs_done + 1 << "; saved "
              << (out_dir / "last.pt").string() << " (continue with --resume)\n";
    return 130;
  }
  // Only what is there: a best checkpoint lost to an interrupted save is not claimed.
  std::vector<std::string> written;
  for (const char* name : {"best.pt", "last.pt"}) {
    if (fs::exists(out_dir / name)) written.push_back((out_dir / name).string());
  }
  std::cout << "trained " << r.epochs_done << " epochs; best val mAP "
            << (r.best_map >= 0 ? core::format_f(r.best_map, 4) : std::string("n/a"));
  if (!written.empty()) {
    std::cout << "; wrote " << written[0];
    if (written.size() > 1) std::cout << " and " << written[1];
  }
  std::cout << "\n";
  return 0;
}

void setup_train(CLI::App& app, int& status) {
  auto args = std::make_shared<TrainArgs>();
  CLI::App* cmd = app.add_subcommand("train", std::string(verb_about("train")));
  cmd->add_option("--train", args->train, "TavrinJSON training document")->required();
  cmd->add_option("--val", args->val, "TavrinJSON validation document")->required();
  cmd->add_option("--labelspace", args->labelspace, "Label-space JSON file")->required();
  cmd->add_option("-o,--out", args->out_dir,
                  "Output folder: config.json, last.pt, best.pt, log.jsonl, curves.png")
      ->required();
  cmd->add_option("--image-root", args->image_root,
                  "Folder the documents' file names are relative to [default: each "
                  "document's own folder]");
  cmd->add_option("--config", args->config,
                  "JSON file of configuration sections merged over the defaults");
  cmd->add_option("--set", args->sets,
                  "Override one key: key.path=value (value parsed as JSON, else text); "
                  "repeatable. On/off keys take true or false; train.workers (data-loading "
                  "threads) is at most " + std::to_string(engine::MAX_WORKERS));
  cmd->add_option("--epochs", args->epochs, "Epochs, 1 or more [default: train.epochs]")
      ->check(whole_from(1));
  cmd->add_option("--batch-size", args->batch_size,
                  "Images per step, 1 or more [default: train.batch_size]")
      ->check(whole_from(1, std::numeric_limits<int>::max()));
  cmd->add_option("--seed", args->seed, "Seed, 0 or more [default: train.seed]")
      ->check(whole_from(0));
  cmd->add_option("--backbone-weights", args->backbone_weights,
                  "Local ResNet state dict the backbone starts from (sets model.pretrained "
                  "to its path)");
  add_device_option(*cmd, args->device);
  cmd->add_flag("--resume", args->resume,
                "Continue from OUT_DIR/last.pt with the configuration stored there; --config, "
                "--set and --epochs may change only train.epochs, train.eval_every, "
                "train.workers and the eval and predict sections");
  cmd->callback([args, cmd, &status] {
    try {
      status = run_train(*args, *cmd);
    } catch (const std::exception& e) {
      status = report_error(e);
    }
  });
}

const VerbRegistrar registrar{"train", setup_train};

}  // namespace
}  // namespace quoril_tavrin::cli

#endif  // QT_WITH_TORCH
