// tavrin predict CHECKPOINT INPUT... --out FILE [--labelme DIR] [--geojson DIR]
//                [--geojson-crs wgs84|native] [--root DIR] [--mode whole|tiled]
//                [--chip N] [--overlap N] [--batch-size N] [--stitch | --no-stitch]
//                [--device cuda|cpu] [--amp bf16|fp16|off] [--set key.path=value ...]
//
// Prediction needs the tensor library; a program built without it has no such verb.

#ifdef QT_WITH_TORCH

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/checks.hpp"
#include "cli/device.hpp"
#include "cli/progress.hpp"
#include "cli/module_verbs.hpp"
#include "cli/overrides.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/infer/predictor.hpp"
#include "quoril_tavrin/infer/writers/geojson.hpp"
#include "quoril_tavrin/infer/writers/labelme.hpp"
#include "quoril_tavrin/infer/writers/tavrin.hpp"

namespace quoril_tavrin::cli {
namespace {

namespace fs = std::filesystem;

struct PredictArgs {
  std::string checkpoint;
  std::vector<std::string> inputs;
  std::string out;
  std::string labelme;
  std::string geojson;
  std::string geojson_crs = "wgs84";
  std::string root;
  std::string mode;
  std::int64_t chip = 0;
  std::int64_t overlap = 0;
  std::int64_t batch_size = 0;
  bool stitch = true;
  std::string device;  // empty: the default
  std::string amp = "bf16";
  std::vector<std::string> sets;
};

// `path` made absolute against the working folder with "." and ".." applied by text, as the
// recorded names are read by text too.
fs::path lexical_absolute(const fs::path& path) {
  return fs::absolute(path).lexically_normal();
}

// The recorded name of `path` under `root`: its lexical path from the root, in POSIX form,
// with ".." where it lies outside (as convert records a raster it keeps in place).
std::string name_under_root(const fs::path& path, const std::string& root) {
  const fs::path rel = lexical_absolute(path).lexically_relative(lexical_absolute(root));
  const std::string text = rel.generic_string();
  if (rel.empty() || text == ".") {
    throw core::ValueError(path.string() + ": cannot be named relative to --root " + root);
  }
  return text;
}

// The same input twice would give two images of one name, which eval cannot pair.
void refuse_repeated_inputs(const std::vector<fs::path>& paths) {
  std::map<std::pair<dev_t, ino_t>, std::size_t> seen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0) continue;
    const auto [it, fresh] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), i);
    if (!fresh) {
      throw core::ValueError("inputs " + paths[it->second].string() + " and " + paths[i].string() +
                             " are the same file; give each input once");
    }
  }
}

// Refuses, before any prediction runs, inputs whose GeoJSON files would clash. Only rasters
// carry a georeference into the predictions (decoded images have none), and their headers
// tell which of them get a file (those with a CRS).
void check_geojson_inputs(const std::vector<fs::path>& paths,
                          const std::vector<std::string>& names) {
  std::vector<std::string> georeferenced;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string suffix = infer::detail::suffix_lower(paths[i]);
    if (std::find(infer::RASTER_EXTS.begin(), infer::RASTER_EXTS.end(), suffix) ==
        infer::RASTER_EXTS.end()) {
      continue;
    }
    const data::GeoRef georef = data::read_raster_georef(paths[i]).georef;
    if (!georef.has_georeference() || georef.crs.empty()) continue;
    georeferenced.push_back(names[i]);
  }
  infer::writers::check_geojson_names(georeferenced);
}

// The --set overrides of the checkpoint's configuration: keys the configuration has, and
// detection settings that make sense.
core::Json read_overrides(const std::vector<std::string>& sets) {
  const core::Json overrides = set_overrides(sets);
  config::deep_merge(config::DEFAULTS, overrides, {.allow_new_keys = false});
  if (const auto it = overrides.find("eval"); it != overrides.end()) config::check_eval_section(*it);
  return overrides;
}

// The chip grid's settings that the checkpoint's configuration supplies are checked once the
// model is loaded, before any input is read; an error names the setting that gave a value.
void check_tiled_settings(const infer::Predictor& predictor, const infer::PredictOptions& options) {
  if (predictor.mode(options) == "whole") return;
  const infer::TiledSettings t = predictor.tiled_settings(options);
  // "16" for the option's own value, "predict.overlap 16 of the checkpoint" for a setting's.
  auto named = [](std::int64_t value, const std::string& from) {
    return from.empty() ? std::to_string(value)
                        : from + " " + std::to_string(value) + " of the checkpoint";
  };
  if (t.chip < 1) {
    throw CLI::ValidationError("--chip", "must be 1 or more, got " + named(t.chip, t.chip_from));
  }
  if (t.overlap < 0 || t.overlap >= t.chip) {
    throw CLI::ValidationError(
        "--overlap", "must be in 0.." + std::to_string(t.chip - 1) + " (below " +
                         (t.chip_from.empty() ? "--chip " : "") + named(t.chip, t.chip_from) +
                         "), got " + named(t.overlap, t.overlap_from));
  }
  if (t.batch_size < 1) {
    throw CLI::ValidationError("--batch-size",
                               "must be 1 or more, got " + named(t.batch_size, t.batch_from));
  }
}

data::TavrinDoc run_predict(const PredictArgs& args, const CLI::App& cmd) {
  const core::Json overrides = read_overrides(args.sets);
  if (cmd.count("--chip") > 0 && cmd.count("--overlap") > 0 && args.overlap >= args.chip) {
    throw CLI::ValidationError("--overlap", "must be in 0.." + std::to_string(args.chip - 1) +
                                                " (below --chip " + std::to_string(args.chip) +
                                                "), got " + std::to_string(args.overlap));
  }
  // The outputs are written after the whole run: find out now that they can be.
  check_writable_file("--out", args.out);
  if (!args.labelme.empty()) check_writable_dir("--labelme", args.labelme);
  if (!args.geojson.empty()) check_writable_dir("--geojson", args.geojson);
  std::vector<fs::path> paths;
  for (const std::string& input : args.inputs) {
    std::vector<fs::path> listed;
    try {
      listed = infer::list_sources(input);
    } catch (const core::FileNotFoundError&) {
      throw core::FileNotFoundError("no such file or folder: " + input);
    }
    for (fs::path& p : listed) paths.push_back(std::move(p));
  }
  if (paths.empty()) {
    std::string given;
    for (const std::string& input : args.inputs) given += (given.empty() ? "" : ", ") + input;
    throw core::ValueError("no image or raster files in " + given);
  }
  // Names as given (in normal form), or relative to --root so that they match a dataset's
  // own names wherever the command runs.
  std::vector<std::string> names;
  for (const fs::path& p : paths) {
    names.push_back(args.root.empty() ? p.string() : name_under_root(p, args.root));
  }
  refuse_repeated_inputs(paths);
  if (!args.labelme.empty()) infer::writers::check_labelme_names(names);
  if (!args.geojson.empty()) check_geojson_inputs(paths, names);

  std::vector<fs::path> inputs = paths;
  inputs.emplace_back(args.checkpoint);
  refuse_output_over_input(inputs, {args.out});
  core::refuse_special_file(args.checkpoint);
  const infer::Predictor predictor(
      args.checkpoint,
      {.device = device_or_default(args.device), .amp = args.amp, .cfg_overrides = overrides});

  infer::PredictOptions options;
  if (!args.mode.empty()) options.mode = args.mode;
  if (cmd.count("--chip") > 0) options.chip = args.chip;
  if (cmd.count("--overlap") > 0) options.overlap = args.overlap;
  if (cmd.count("--batch-size") > 0) options.batch_size = args.batch_size;
  if (cmd.count("--stitch") > 0) options.stitch = args.stitch;
  check_tiled_settings(predictor, options);
  std::cerr << "model on " << predictor.device().str() << ", precision " << predictor.amp()
            << ", " << paths.size() << " inputs\n";

  // One input at a time, so that every image is announced before its (possibly long) run;
  // the records are moved into one document with ids continued across inputs.
  data::TavrinDoc doc = predictor.predict_paths({}, options);
  std::int64_t next_image = 0;
  std::int64_t next_ann = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string label =
        "[" + std::to_string(i + 1) + "/" + std::to_string(paths.size()) + "] " + paths[i].string();
    std::cerr << label << "\n";
    infer::PredictOptions one = options;
    one.progress = ChipProgress(label);
    data::TavrinDoc part = predictor.predict_paths({paths[i]}, one);
    for (const data::ImagePtr& image : part.images) {
      const std::int64_t old_id = image->id;
      image->id = next_image++;
      image->file_name = names[i];
      for (const data::AnnotationPtr& ann : part.annotations) {
        if (ann->image_id != old_id) continue;
        ann->image_id = image->id;
        ann->id = next_ann++;
        doc.add_annotation(ann);
      }
      doc.add_image(image);
    }
  }

  if (!args.labelme.empty()) {
    std::vector<fs::path> labelme_files;
    for (const data::ImagePtr& image : doc.images) {
      labelme_files.push_back(fs::path(args.labelme) /
                              infer::writers::detail::labelme_rel_path(image->file_name));
    }
    refuse_output_over_input(inputs, labelme_files);
  }
  if (!args.geojson.empty()) {
    std::vector<fs::path> geojson_files;
    for (const data::ImagePtr& image : doc.images) {
      if (image->geo.is_null()) continue;
      geojson_files.push_back(fs::path(args.geojson) /
                              infer::writers::geojson_file_name(image->file_name));
    }
    refuse_output_over_input(inputs, geojson_files);
  }
  infer::writers::write_tavrin(doc, args.out);
  if (!args.labelme.empty()) {
    // Image names are paths as given on the command line, or relative to --root, and
    // resolve against that folder.
    infer::writers::write_labelme(
        doc, args.labelme, {.image_root = fs::path(args.root.empty() ? "." : args.root)});
  }
  if (!args.geojson.empty()) {
    infer::writers::write_geojson(doc, args.geojson, {.crs = args.geojson_crs});
  }
  return doc;
}

void setup_predict(CLI::App& app, int& status) {
  auto args = std::make_shared<PredictArgs>();
  CLI::App* cmd = app.add_subcommand("predict", std::string(verb_about("predict")));
  cmd->add_option("checkpoint", args->checkpoint, "Checkpoint file")->required();
  cmd->add_option("inputs", args->inputs,
                  "Image or raster files, or folders (their image files, not recursive)")
      ->required();
  cmd->add_option("-o,--out", args->out, "TavrinJSON file to write the predictions to")
      ->required();
  cmd->add_option("--labelme", args->labelme, "Also write one LabelMe file per image under DIR");
  cmd->add_option("--geojson", args->geojson,
                  "Also write one <stem>.geojson per georeferenced input under DIR");
  cmd->add_option("--geojson-crs", args->geojson_crs,
                  "Coordinates of the GeoJSON files: wgs84 (longitude, latitude) or native "
                  "(the raster's CRS)")
      ->capture_default_str()
      ->check(CLI::IsMember({"wgs84", "native"}));
  cmd->add_option("--root", args->root,
                  "Record image names relative to DIR (such as a dataset folder, to match its "
                  "names), with '..' for inputs outside it");
  cmd->add_option("--mode", args->mode,
                  "whole (letterbox each image to the model size) or tiled (chips with "
                  "stitching) [default: the checkpoint's data.mode]")
      ->check(CLI::IsMember({"whole", "tiled"}));
  cmd->add_option("--chip", args->chip,
                  "Chip side in pixels (tiled), 1 or more [default: predict.chip, else "
                  "data.tiled.chip]")
      ->check(whole_from(1));
  cmd->add_option("--overlap", args->overlap,
                  "Overlap of neighbouring chips in pixels (tiled), 0 to chip - 1 [default: "
                  "predict.overlap]")
      ->check(whole_from(0));
  cmd->add_option("--batch-size", args->batch_size,
                  "Chips per model call (tiled), 1 or more [default: predict.batch_size]")
      ->check(whole_from(1, std::numeric_limits<int>::max()));
  cmd->add_flag("--stitch,!--no-stitch", args->stitch,
                "Join line fragments across chips (tiled) [default: predict.stitch.enabled]");
  add_device_option(*cmd, args->device);
  cmd->add_option("--set", args->sets,
                  "Override one key of the checkpoint's configuration: key.path=value (value "
                  "parsed as JSON, else text); repeatable. eval.score_thresh=0.01 keeps "
                  "low-score detections, as evaluation wants");
  cmd->add_option("--amp", args->amp,
                  "Mixed precision on CUDA: bf16 or fp16; anything else runs in fp32")
      ->capture_default_str();
  cmd->callback([args, cmd, &status] {
    try {
      const data::TavrinDoc doc = run_predict(*args, *cmd);
      std::cout << "wrote " << doc.images.size() << " images and " << doc.annotations.size()
                << " detections to " << args->out << "\n";
      status = 0;
    } catch (const CLI::ParseError&) {
      throw;  // a usage error, found once the checkpoint's settings are known
    } catch (const std::exception& e) {
      status = report_error(e);
    }
  });
}

const VerbRegistrar registrar{"predict", setup_predict};

}  // namespace
}  // namespace quoril_tavrin::cli

#endif  // QT_WITH_TORCH
