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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/cuda.h>

#include "cli/checks.hpp"
#include "cli/module_verbs.hpp"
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
#include "quoril_tavrin/engine/trainer.hpp"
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
  std::string device = "cpu";
  bool resume = false;
};

std::atomic<bool> g_stop{false};

// The first Ctrl-C asks for a clean stop after the current step; the handler then steps
// aside, so that a second one ends the program at once.
extern "C" void on_sigint(int) {
  g_stop.store(true);
  std::signal(SIGINT, SIG_DFL);
}

// One --set: "a.b.c=value" with the value parsed as JSON, else taken as text.
Json set_override(const std::string& item) {
  const auto eq = item.find('=');
  if (eq == std::string::npos || eq == 0) {
    throw core::ValueError("--set expects key.path=value, got " + core::str_repr(item));
  }
  const std::string path = item.substr(0, eq);
  const std::string text = item.substr(eq + 1);
  Json value;
  try {
    value = core::parse_json(text);
  } catch (const std::exception&) {
    value = text;
  }
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    keys.push_back(path.substr(start, dot - start));
    if (keys.back().empty()) throw core::ValueError("--set: empty key in " + core::str_repr(path));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  Json out = value;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out = Json{{*it, out}};
  return out;
}

Json build_config(const TrainArgs& args, const CLI::App& cmd) {
  Json cfg = config::DEFAULTS;
  const config::MergeOptions strict{.allow_new_keys = false};
  if (!args.config.empty()) {
    const Json file = core::load_json_file(args.config);
    if (!file.is_object()) throw core::ValueError(args.config + ": not a JSON object");
    try {
      cfg = config::deep_merge(cfg, file, strict);
    } catch (const core::ValueError& e) {
      throw core::ValueError(args.config + ": " + e.what());
    }
  }
  for (const std::string& item : args.sets) cfg = config::deep_merge(cfg, set_override(item), strict);
  if (cmd.count("--epochs") > 0) cfg["train"]["epochs"] = args.epochs;
  if (cmd.count("--batch-size") > 0) cfg["train"]["batch_size"] = args.batch_size;
  if (cmd.count("--seed") > 0) cfg["train"]["seed"] = args.seed;
  if (!args.backbone_weights.empty()) {
    cfg["model"]["pretrained"] = fs::absolute(args.backbone_weights).string();
  }
  engine::TrainSettings::from_cfg(cfg["train"]);  // refuses bad settings before any work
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
  models::check_model_config(labelspace, cfg, {.pretrained_weights = !args.resume});
  const fs::path out_dir(args.out_dir);
  if (args.resume && !fs::exists(out_dir / "last.pt")) {
    throw core::FileNotFoundError("--resume: no " + (out_dir / "last.pt").string() + " to resume from");
  }
  std::vector<fs::path> inputs{args.train, args.val, args.labelspace};
  if (!args.config.empty()) inputs.emplace_back(args.config);
  std::vector<fs::path> outputs;
  for (const char* name : {"config.json", "last.pt", "best.pt", "log.jsonl", "curves.png"}) {
    outputs.push_back(out_dir / name);
  }
  refuse_output_over_input(inputs, outputs);
  data::check_split_member(args.train);
  data::check_split_member(args.val);
  const core::FolderLock lock(out_dir);
  // Writing the configuration first also proves that the output folder is writable.
  try {
    core::save_json(out_dir / "config.json", cfg, 2);
  } catch (const core::OSError& e) {
    throw core::OSError("cannot write to output folder " + out_dir.string() + ": " + e.what());
  }

  const data::LineDataset train_set = open_dataset(args.train, args, labelspace, cfg, true);
  const data::LineDataset val_set = open_dataset(args.val, args, labelspace, cfg, false);
  const int workers = std::max(1, static_cast<int>(core::to_int(cfg["train"]["workers"])));
  train_set.check_images(workers);
  val_set.check_images(workers);

  c10::Device device = c10::kCPU;
  if (args.device == "cuda") {
    if (torch::cuda::is_available()) device = c10::Device(c10::kCUDA);
    else std::cerr << "no CUDA device available; training on the CPU\n";
  }
  std::cerr << "training on " << train_set.size() << " images, validating on " << val_set.size()
            << ", device " << device.str() << "\n";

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
  std::cout << "trained " << r.epochs_done << " epochs; best val mAP "
            << (r.best_map >= 0 ? core::format_f(r.best_map, 4) : std::string("n/a")) << "; wrote "
            << (out_dir / "best.pt").string() << " and " << (out_dir / "last.pt").string() << "\n";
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
                  "Override one key: key.path=value (value parsed as JSON, else text); repeatable");
  cmd->add_option("--epochs", args->epochs, "Epochs [default: train.epochs]");
  cmd->add_option("--batch-size", args->batch_size, "Images per step [default: train.batch_size]");
  cmd->add_option("--seed", args->seed, "Seed [default: train.seed]");
  cmd->add_option("--backbone-weights", args->backbone_weights,
                  "Local ResNet state dict the backbone starts from (sets model.pretrained "
                  "to its path)");
  cmd->add_option("--device", args->device, "cpu, or cuda when a CUDA device is available")
      ->check(CLI::IsMember({"cpu", "cuda"}))
      ->capture_default_str();
  cmd->add_flag("--resume", args->resume,
                "Continue from OUT_DIR/last.pt (run with the same options; --epochs may grow)");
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
