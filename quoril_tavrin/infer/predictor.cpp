/*
 * Loads a detector from a checkpoint and turns image sources into detections or an annotation
 * document. Construction goes through build, which gathers everything in a Parts bundle before any
 * member is set, so a failed load leaves no half-built predictor. predict_paths and predict_array
 * both end in predict_source, which picks whole-image or tiled prediction and passes model_fn on
 * as the callback that runs the network. Prediction settings are resolved on each call, with the
 * caller's options ahead of the config.
 */
#include "quoril_tavrin/infer/predictor.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <torch/cuda.h>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/stitch.hpp"

namespace quoril_tavrin::infer {

namespace {

using core::Json;

// Item `i` of a configured size pair, as an integer.
std::int64_t size_item(const Json& size, std::size_t i) {
  if (!size.is_array()) {
    throw core::TypeError(std::string("'") + core::python_type_name(size) +
                          "' object is not subscriptable");
  }
  if (i >= size.size()) throw core::IndexError("list index out of range");
  return core::to_int(size[i]);
}

// Goes by the name alone; nothing is opened to see whether it really holds an image.
bool image_suffix(const std::filesystem::path& p) {
  const std::string suffix = detail::suffix_lower(p);
  return std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), suffix) != IMAGE_EXTS.end();
}

}  // namespace

namespace detail {

// Works on the text without touching the disk. Empty and "." parts are dropped, so "/a//b/./c/"
// becomes "/a/b/c". A ".." is kept, because removing it with the part before it could name another
// file when that part is a symbolic link.
std::filesystem::path normal_path(const std::filesystem::path& p) {
  const std::string text = p.string();
  std::string root;
  std::size_t pos = 0;
  if (!text.empty() && text[0] == '/') {
    // POSIX keeps exactly two leading slashes (an implementation-defined root); one or more
    // than two mean the plain root.
    root = (text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
  }
  std::string out = root;
  bool first = true;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      // The root already ends in its slash, so only later parts need a separator.
      if (!first) out += '/';
      out += part;
      first = false;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Reached by relative paths with no real part, such as "." or "./".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace detail

std::vector<std::filesystem::path> list_sources(const std::filesystem::path& source) {
  std::error_code ec;
  // With an error_code these queries return false instead of throwing, so a path that cannot be
  // examined ends in the FileNotFoundError below.
  if (std::filesystem::is_directory(source, ec)) {
    const std::filesystem::path base = detail::normal_path(source);
    std::vector<std::string> names;
    try {
      for (const auto& entry : std::filesystem::directory_iterator(source)) {
        if (image_suffix(entry.path())) names.push_back(entry.path().filename().string());
      }
    } catch (const std::filesystem::filesystem_error& e) {
      throw core::OSError(source.string() + ": " + e.code().message());
    }
    // directory_iterator promises no order, so sorting makes the result repeatable. Names compare
    // as text: img10.png comes before img2.png.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    // Entries of "." come without a "./" prefix, as the folder's own normal form has none.
    for (const std::string& name : names) {
      out.push_back(base == "." ? std::filesystem::path(name) : base / name);
    }
    return out;
  }
  // A file given directly is named in the same normal form as one found in a folder.
  if (std::filesystem::exists(source, ec)) return {detail::normal_path(source)};
  throw core::FileNotFoundError(source.string());
}

std::int64_t default_batch_size(const c10::Device& device) { return device.is_cpu() ? 1 : 8; }

// Names other than "cuda" or "cuda:..." give the CPU, as does every name when CUDA is not
// available. The form and index of a name are therefore checked only on a machine with CUDA.
torch::Device choose_device(const std::string& name) {
  if ((name != "cuda" && !name.starts_with("cuda:")) || !torch::cuda::is_available()) {
    return torch::kCPU;
  }
  // torch::Device has no default constructor; the optional lets it be built inside the try block
  // and used after it.
  std::optional<torch::Device> device;
  try {
    device.emplace(name);
  } catch (const c10::Error&) {
    throw core::ValueError("device must be cpu, cuda or cuda:N, got " + core::str_repr(name));
  }
  // Indices start at 0, so with two devices cuda:1 passes and cuda:2 is rejected. Plain "cuda" has
  // no index and skips the test.
  if (device->has_index() && device->index() >= static_cast<int>(torch::cuda::device_count())) {
    throw core::ValueError("device " + name + ": there are only " +
                           std::to_string(torch::cuda::device_count()) + " CUDA device(s)");
  }
  return *device;
}

// build fills this by position in its return statement, so the order of the fields must match it.
struct Predictor::Parts {
  std::filesystem::path weights;
  config::Config cfg;
  LabelSpace labelspace;
  torch::Device device;
  std::string amp;
  std::shared_ptr<models::Detector> model;
  std::int64_t epoch = 0;
  Json metrics;
};

// The order of steps matters: overrides are merged before the model is built from the config, and
// the model must exist before the weights can be loaded into it.
Predictor::Parts Predictor::build(const std::filesystem::path& weights,
                                  const PredictorOptions& options) {
  // Kept for reporting only; the checkpoint is opened under the path as given.
  std::filesystem::path normal = detail::normal_path(weights);
  const engine::Checkpoint ckpt = engine::load_checkpoint(weights);
  if (!ckpt.contains("config") || !ckpt.contains("labelspace")) {
    throw core::ValueError(weights.string() +
                           ": not an quoril-tavrin checkpoint (no config/labelspace)");
  }
  // Errors about what the checkpoint holds name the file (the overrides are the caller's).
  config::Config cfg = ckpt.reading([&] { return config::config_from_dict(ckpt["config"]); });
  // New keys are allowed, so an override may set something that the stored config lacks.
  if (core::truth(options.cfg_overrides)) {
    cfg = config::detail::wrap(
        config::deep_merge(cfg.to_dict(), options.cfg_overrides, {.allow_new_keys = true}));
  }
  LabelSpace labelspace = ckpt.reading([&] { return LabelSpace::from_dict(ckpt["labelspace"]); });

  const torch::Device device = choose_device(options.device);
  // The amp option takes effect only on CUDA; on another device it is replaced by "off", so the
  // device has to be settled first.
  std::string amp = device.is_cuda() ? options.amp : std::string("off");

  std::shared_ptr<models::Detector> model = ckpt.reading([&] {
    return models::build_model(labelspace, cfg, {.pretrained_weights = false, .from_checkpoint = true});
  });
  // The model was built without pretrained weights because its values come from the checkpoint
  // here.
  engine::load_weights(*model, ckpt, {.prefer_ema = options.prefer_ema});
  model->set_export_mode(true);
  model->to(device);
  // Evaluation mode stops layers such as dropout and batch normalisation from behaving as in
  // training, which would make results vary or depend on the batch.
  model->eval();

  const std::int64_t epoch = ckpt.reading([&] { return core::to_int(ckpt.get("epoch", 0)); });
  Json metrics = ckpt.get("metrics");
  // Replaces a null or empty entry, so that metrics_ starts as an object in that case too.
  if (!core::truth(metrics)) metrics = Json::object();
  return Parts{std::move(normal), std::move(cfg), std::move(labelspace), device, std::move(amp),
               std::move(model), epoch, std::move(metrics)};
}

Predictor::Predictor(const std::filesystem::path& weights, const PredictorOptions& options)
    : Predictor(build(weights, options)) {}

Predictor::Predictor(Parts&& parts)
    : weights_(std::move(parts.weights)),
      cfg_(std::move(parts.cfg)),
      labelspace_(std::move(parts.labelspace)),
      device_(parts.device),
      amp_(std::move(parts.amp)),
      model_(std::move(parts.model)),
      epoch_(parts.epoch),
      metrics_(std::move(parts.metrics)) {}

models::ModelOutputs Predictor::model_fn(const torch::Tensor& images) const {
  return model_->forward(images);
}

// An empty mode in the options counts as not given and falls back to data.mode of the config.
std::string Predictor::mode(const PredictOptions& options) const {
  return (options.mode && !options.mode->empty()) ? *options.mode
                                                  : core::to_text(cfg_["data"]["mode"].json());
}

// Each value comes from the call's options, else the predict section, else a fallback. The *_from
// fields are set only when a value is taken from the config, and then name its key.
TiledSettings Predictor::tiled_settings(const PredictOptions& options) const {
  const config::Config pcfg = cfg_["predict"];
  TiledSettings t;
  // A chip of 0 means not given, here and in predict.chip, and moves on to the next place to look.
  if (options.chip && *options.chip != 0) {
    t.chip = *options.chip;
  } else if (const Json configured = pcfg.get("chip"); core::truth(configured)) {
    t.chip = core::to_int(configured);
    t.chip_from = "predict.chip";
  } else {
    t.chip = core::to_int(cfg_["data"]["tiled"]["chip"].json());
    t.chip_from = "data.tiled.chip";
  }
  // Unlike chip, an overlap of 0 is a real value and is used as it stands; only an absent option
  // falls through to the config, then to 128.
  if (options.overlap) {
    t.overlap = *options.overlap;
  } else {
    t.overlap = core::to_int(pcfg.get("overlap", 128));
    t.overlap_from = "predict.overlap";
  }
  if (options.batch_size && *options.batch_size != 0) {
    t.batch_size = *options.batch_size;
  } else if (const Json configured = pcfg.get("batch_size", Json()); !configured.is_null()) {
    t.batch_size = core::to_int(configured);
    t.batch_from = "predict.batch_size";
  } else {
    // No source gave a size, so the device decides: 1 on the CPU and 8 elsewhere.
    t.batch_size = default_batch_size(device_);
  }
  return t;
}

std::vector<Detection> Predictor::predict_source(const ImageSource& source,
                                                 const PredictOptions& options) const {
  const std::string mode = this->mode(options);
  const Json& ev = cfg_["eval"].json();
  const config::Config pcfg = cfg_["predict"];
  // Captures this, so the callback is valid only while this predictor exists.
  const ModelFn fn = [this](const torch::Tensor& images) { return model_fn(images); };

  // Only the exact text "whole" takes this branch; any other mode runs tiled.
  if (mode == "whole") {
    const config::Config whole = cfg_["data"]["whole"];
    const Json& size = whole["size"].json();
    const std::array<std::int64_t, 2> size_hw{size_item(size, 0), size_item(size, 1)};
    const int pad_value = static_cast<int>(core::to_int(whole.get("pad_value", 114)));
    return predict_whole(source, fn, labelspace_, size_hw, ev, device_,
                         {.amp = amp_, .pad_value = pad_value});
  }

  StitchParams sp = StitchParams::from_cfg(pcfg.get("stitch"));
  // The option switches stitching on or off only; the other stitch parameters still come from the
  // config.
  if (options.stitch) sp.enabled = *options.stitch;
  const TiledSettings t = tiled_settings(options);
  return predict_tiled(source, fn, labelspace_, t.chip, t.overlap, ev, device_,
                       {.amp = amp_,
                        .batch_size = t.batch_size,
                        .stitch_params = sp,
                        .progress = options.progress});
}

std::vector<Detection> Predictor::predict_array(data::ByteImage image_rgb,
                                                const PredictOptions& options) const {
  // The temporary that owns the opened source lives until the end of this full expression, so the
  // reference stays valid for the whole prediction.
  return predict_source(*open_source(std::move(image_rgb)), options);
}

// Each source adds an image record, even when no line is found in it. An exception from one source
// ends the call, and the document built so far is lost.
data::TavrinDoc Predictor::predict_paths(const std::vector<std::filesystem::path>& sources,
                                         const PredictOptions& options) const {
  data::TavrinDoc doc =
      data::TavrinDoc::new_(labelspace_.categories_json(), weights_.string(), labelspace_.name());
  // The document is new and filled only here, so its next ids are counted rather than
  // searched for again at every record.
  std::int64_t next_ann = doc.next_annotation_id();
  for (const std::filesystem::path& path : sources) {
    const std::unique_ptr<ImageSource> src = open_source(path);
    const std::vector<Detection> dets = predict_source(*src, options);

    auto image = std::make_shared<data::TavrinImage>();
    // The document is asked for this id every time, so add_image must run before the next source
    // is handled or the id would repeat.
    image->id = doc.next_image_id();
    image->file_name = path.string();
    image->width = src->width();
    image->height = src->height();
    image->source = "predict";
    image->geo = src->geo();
    doc.add_image(image);

    for (const Detection& det : dets) {
      auto ann = std::make_shared<data::TavrinAnnotation>();
      ann->id = next_ann++;
      ann->image_id = image->id;
      ann->category_id = det.category_id;
      ann->points = geometry::as_points(det.points);
      ann->score = det.score;
      // Only stitched results carry these flags; without them both ends are recorded as not cut.
      ann->cut_ends = det.cut_ends.value_or(std::array<bool, 2>{false, false});
      doc.add_annotation(std::move(ann));
    }
  }
  return doc;
}

}  // namespace quoril_tavrin::infer
