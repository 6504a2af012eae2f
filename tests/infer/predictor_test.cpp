/*
 * Checks checkpoint loading and prediction from end to end: a test writes a checkpoint into a
 * temporary folder, builds a Predictor from it, runs it on an array, a source or paths, and
 * compares the detections or the resulting document with values worked out by hand. Most tests use
 * FixedLines, a detector that reports lines taken from its own configuration, so the expected
 * geometry is exact. It also keeps the batches it receives in one list shared by the whole
 * process, so a test that counts model calls must clear that list before it predicts.
 * RecordingSource does the same for the windows requested from an image, which exposes the tiling.
 */
#include "quoril_tavrin/infer/predictor.hpp"

#include <gtest/gtest.h>
#include <torch/cuda.h>
#include <torch/serialize.h>
#include <torch/types.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/data/viz.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "quoril_tavrin/models/factory.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/points.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_detr.hpp"
#include "support/labelspaces.hpp"

namespace quoril_tavrin::infer {
namespace {

namespace fs = std::filesystem;
using core::Json;
using data::ByteImage;
using quoril_tavrin::testing::expect_error;
using quoril_tavrin::testing::TempDir;

// Logit for a class that is not reported. Its sigmoid is about 1e-13, so such a class falls under
// any ordinary positive score threshold.
constexpr float kOff = -30.0f;

// Category 1 "road" with 3 vertices, category 2 "lane" with 2.
LabelSpace roads() { return testing::roads(3); }

// A detector whose lines are written in its model section: each entry of "lines" is
// {"cls": class index, "logit": x, "points": [[fx, fy], ...] (fractions of the frame),
// "min_mean": m}, and is reported for the images whose mean value is at least m. It records
// every batch it is given.
class FixedLines : public models::Detector {
 public:
  // An absent "lines" key gives a detector with zero lines, which is enough for the tests that
  // look at loading alone. The scale parameter gives the module one entry to load: it starts at 1
  // and multiplies all output points.
  explicit FixedLines(const Json& section) : lines(section.value("lines", Json::array())) {
    scale = register_parameter("scale", torch::ones({1}));
  }

  // Fills the outputs in two passes. Points are the same for each image in the batch, while logits
  // depend on the image. Each line entry must have "cls", "logit" and at least one point; just
  // "min_mean" has a default.
  models::ModelOutputs forward(const torch::Tensor& images, const models::TargetBatch*) override {
    // Cloned so that the record keeps the pixel values of this call even if the caller reuses or
    // changes the tensor afterwards.
    batches().push_back(images.clone());
    const std::int64_t b = images.size(0);
    const auto n = static_cast<std::int64_t>(lines.size());
    torch::Tensor logits = torch::full({b, n, 2}, kOff);
    torch::Tensor points = torch::zeros({b, n, 3, 2});
    for (std::int64_t i = 0; i < n; ++i) {
      const Json& line = lines[static_cast<std::size_t>(i)];
      const Json& p = line["points"];
      for (std::int64_t j = 0; j < 3; ++j) {
        // The output has three vertices for each line, so a shorter line repeats its last point.
        // For a lane with two points, j = 0, 1, 2 reads entries 0, 1, 1.
        const Json& v = p[std::min<std::size_t>(static_cast<std::size_t>(j), p.size() - 1)];
        points.index_put_({torch::indexing::Slice(), i, j, 0}, v[0].get<double>());
        points.index_put_({torch::indexing::Slice(), i, j, 1}, v[1].get<double>());
      }
      for (std::int64_t k = 0; k < b; ++k) {
        // The mean is taken over the tensor the model receives, so it includes letterbox border
        // and any value scaling done before the call. With the default of 0.0, an image without
        // negative values always passes.
        if (images[k].mean().item<double>() >= line.value("min_mean", 0.0)) {
          // Indexing gives a view, so assigning a number to it writes into logits itself. The
          // line's other class stays at kOff, which leaves one reportable class per line.
          logits[k][i][line["cls"].get<int>()] = line["logit"].get<double>();
        }
      }
    }
    return {.pred_logits = logits, .pred_points = points * scale};
  }
  // Only stores the flag, so that a test can see that the Predictor switched the model to export
  // mode; forward gives the same result either way.
  void set_export_mode(bool on) override { export_mode = on; }
  // Nothing is trained here, so there are no parameter groups to hand to an optimiser.
  std::vector<models::ParamGroup> param_groups(double,
                                               const models::ParamGroupOptions&) const override {
    return {};
  }

  // The list is a function-local static, so it is shared by all instances and outlives them. It
  // lets a test read the batches without reaching into the model a Predictor owns, but it also
  // carries entries from one prediction to the next until cleared.
  static std::vector<torch::Tensor>& batches() {
    static std::vector<torch::Tensor> seen;
    return seen;
  }

  Json lines;
  bool export_mode = false;
  torch::Tensor scale;
};

// The static initialiser runs once per process, so any number of tests may call this and the name
// is still registered a single time. It has to run before a checkpoint naming this model is
// loaded.
void register_fixed_lines() {
  static const bool done = [] {
    models::register_model("test_fixed_lines", [](const LabelSpace&, const Json& section) {
      return std::make_shared<FixedLines>(section);
    });
    return true;
  }();
  (void)done;
}

// State holding the one parameter of FixedLines, with the matching shape {1}. A value of 1 leaves
// the configured points as written; other values make it visible which stored weights were loaded.
engine::StateDict scale_state(float v) {
  engine::StateDict s;
  s.insert("scale", torch::full({1}, v));
  return s;
}

// A checkpoint of the fixed-lines detector with `lines`, the rest of `config` laid over it.
fs::path fixed_checkpoint(const fs::path& path, const Json& lines, Json config = Json::object()) {
  register_fixed_lines();
  // Set after the caller's settings, so a "model" section passed in `config` is replaced, while
  // its other sections are stored as given.
  config["model"] = {{"name", "test_fixed_lines"}, {"lines", lines}};
  engine::save_checkpoint(path, {.config = config,
                                 .labelspace = roads().to_dict(),
                                 .epoch = 4,
                                 .metrics = {{"mAP", 0.5}},
                                 .model = scale_state(1.0f)});
  return path;
}

// One lane across the middle of every frame, end to end.
const Json kAcross = Json::array({{{"cls", 1}, {"logit", 6.0}, {"points", {{0.0, 0.5}, {1.0, 0.5}}}}});

// A checkpoint file with exactly `entries`.
fs::path raw_checkpoint(const fs::path& path, const std::vector<std::pair<std::string, c10::IValue>>& entries) {
  // Builds the dictionary by hand instead of through save_checkpoint, so that a test can leave out
  // entries or store odd types. Inserting a key twice would keep the first value, as insert does
  // not overwrite.
  auto top = c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
  for (const auto& [key, value] : entries) top.insert(key, value);
  const std::vector<char> bytes = torch::pickle_save(c10::IValue(top));
  quoril_tavrin::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

// Stores the weights as a typed dictionary from string to tensor, ready to be used as a "model" or
// "model_ema" entry of raw_checkpoint.
c10::IValue state_ivalue(const engine::StateDict& s) {
  c10::Dict<std::string, at::Tensor> d;
  for (const auto& item : s) d.insert(item.key(), item.value());
  return c10::IValue(d);
}

ByteImage filled(std::int64_t h, std::int64_t w, std::uint8_t v) {
  ByteImage img({h, w, 3});
  std::fill(img.data(), img.data() + img.size(), v);
  return img;
}

// A source that records every window asked of it.
class RecordingSource : public ImageSource {
 public:
  RecordingSource(std::int64_t w, std::int64_t h) : ImageSource(w, h) {}
  ByteImage window(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                   int pad_value = DEFAULT_PAD_VALUE) const override {
    // The fill value is stored as the fifth number, so tests can tell the fill requested from the
    // source apart from the fill used later for letterboxing.
    windows.push_back({x0, y0, w, h, pad_value});
    // Returns a uniform grey image of exactly the requested size, even where the window reaches
    // beyond the source, so chips keep their full size.
    return filled(h, w, 40);
  }
  // Mutable because window is const in the interface, yet each call has to be recorded.
  mutable std::vector<std::array<std::int64_t, 5>> windows;
};

// Number of images in each recorded model call, in call order. Nine chips at a batch size of four
// give {4, 4, 1}.
std::vector<std::int64_t> batch_sizes() {
  std::vector<std::int64_t> out;
  for (const auto& b : FixedLines::batches()) out.push_back(b.size(0));
  return out;
}

// ---------------------------------------------------------------------------
// Construction

// A tiny DETR, with or without the heatmap head, on 64 px whole images.
Json tiny_detr_config(bool aux_heatmap) {
  Json model = testing::tiny_detr_model(3);
  model["aux_heatmap"] = aux_heatmap;
  return {{"model", model},
          {"data", {{"mode", "whole"}, {"whole", {{"size", {64, 64}}}}, {"tiled", {{"chip", 64}}}}},
          {"predict", {{"overlap", 16}, {"batch_size", 4}}},
          // Untrained scores are low; every query passes, so that prediction has output.
          {"eval", {{"score_thresh", 0.0}}}};
}

// Writes a tiny DETR checkpoint with freshly initialised weights; returns them.
engine::StateDict write_tiny_detr(const fs::path& path, bool aux_heatmap = true) {
  const Json config = tiny_detr_config(aux_heatmap);
  const auto model = models::build_model(roads(), config::config_from_dict(config));
  engine::StateDict state = engine::state_dict(*model);
  engine::save_checkpoint(path, {.config = config,
                                 .labelspace = roads().to_dict(),
                                 .epoch = 3,
                                 .metrics = {{"mAP", 0.25}},
                                 .model = state});
  return state;
}

TEST(Predictor, LoadsATinyDetrReadyForPrediction) {
  TempDir dir;
  const engine::StateDict saved = write_tiny_detr(dir.path() / "detr.pt");
  const Predictor p(dir.path() / "detr.pt", {.device = "cpu", .amp = "bf16"});
  EXPECT_EQ(p.device().type(), torch::kCPU);
  // Mixed precision was requested, but on the CPU it is turned off and reported as such.
  EXPECT_EQ(p.amp(), "off");
  EXPECT_EQ(p.epoch(), 3);
  EXPECT_EQ(p.metrics(), (Json{{"mAP", 0.25}}));
  EXPECT_EQ(p.labelspace().name(), "roads");
  EXPECT_EQ(p.cfg()["model"]["d_model"].json(), Json(16));
  EXPECT_EQ(p.cfg()["eval"]["max_det"].json(), Json(40));  // from the defaults
  EXPECT_FALSE(p.model()->is_training());
  const engine::StateDict loaded = engine::state_dict(*p.model());
  // The key lists must match before the loop looks up each saved key in the loaded state; values
  // are then compared exactly, not within a tolerance.
  ASSERT_EQ(loaded.keys(), saved.keys());
  for (const auto& item : saved) EXPECT_TRUE(torch::equal(loaded[item.key()], item.value())) << item.key();

  // Export mode: no auxiliary layers and no heatmap although the model has the heatmap head.
  const models::ModelOutputs out = p.model_fn(torch::rand({1, 3, 64, 64}));
  EXPECT_TRUE(out.aux_outputs.empty());
  EXPECT_FALSE(out.heatmap_logits.has_value());
  EXPECT_EQ(out.pred_logits.sizes().vec(), (std::vector<std::int64_t>{1, 3, 2}));
  EXPECT_EQ(out.pred_points.sizes().vec(), (std::vector<std::int64_t>{1, 3, 3, 2}));

  const std::vector<Detection> dets = p.predict_array(filled(48, 80, 90));
  ASSERT_FALSE(dets.empty());
  for (const Detection& d : dets) {
    EXPECT_TRUE(d.category_id == 1 || d.category_id == 2);
    // The model gives three vertices for each line, yet a detection holds just as many as its
    // category has: three for a road, two for a lane.
    EXPECT_EQ(d.points.rows(), d.category_id == 1 ? 3 : 2);
    EXPECT_TRUE(d.points.allFinite());
  }
}

// A checkpoint keeps the defaults of the version that wrote it. A baseline's DETR-only keys
// (which it never reads) may hold an earlier default, here the five denoising groups of
// earlier versions: the checkpoint still loads, though the same section written by a user
// is refused.
TEST(Predictor, ReadsABaselineCheckpointStoredWithEarlierDefaults) {
  TempDir dir;
  Json config = config::deep_merge(
      config::defaults_for("tavrin_centernet"),
      Json{{"model", testing::tiny_centernet_model()},
           {"data", {{"mode", "whole"}, {"whole", {{"size", {64, 64}}}}}}});
  // Differs from the default, so the baseline model's check sees the section as set on purpose.
  // The same configuration is then built twice: refused as user input, and accepted with
  // from_checkpoint.
  config["model"]["denoising"]["max_groups"] = 5;
  expect_error<core::ValueError>([&] { models::build_model(roads(), config); },
                                 "model.name='tavrin_centernet' has no use for ['denoising']; these "
                                 "keys belong to tavrin_detr only - leave them at their DEFAULTS values");
  const auto model = models::build_model(roads(), config, {.from_checkpoint = true});
  const engine::StateDict state = engine::state_dict(*model);
  engine::save_checkpoint(dir.path() / "old.pt", {.config = config,
                                                  .labelspace = roads().to_dict(),
                                                  .epoch = 12,
                                                  .model = state});

  // No leniency option is passed here: the Predictor must itself treat the stored configuration as
  // coming from a checkpoint, or this construction would throw.
  const Predictor p(dir.path() / "old.pt", {.device = "cpu"});
  const engine::StateDict loaded = engine::state_dict(*p.model());
  ASSERT_EQ(loaded.keys(), state.keys());
  for (const auto& item : state) EXPECT_TRUE(torch::equal(loaded[item.key()], item.value())) << item.key();
}

TEST(Predictor, DeviceAndPrecisionRules) {
  TempDir dir;
  const fs::path ckpt = fixed_checkpoint(dir.path() / "fixed.pt", kAcross);
  const bool cuda = torch::cuda::is_available();
  struct Case {
    const char* device;
    const char* amp;
    bool on_cuda;
  };
  // A CUDA request falls back to the CPU when no device is available, so the first three
  // expectations depend on the machine. "CUDA" in capitals and an empty name are expected to give
  // the CPU even where a GPU exists.
  const Case cases[] = {{"cuda", "fp16", cuda}, {"cuda", "weird", cuda}, {"cuda:0", "bf16", cuda},
                        {"cpu", "fp16", false}, {"CUDA", "bf16", false}, {"", "bf16", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.amp);
    const Predictor p(ckpt, {.device = c.device, .amp = c.amp});
    EXPECT_EQ(p.device().is_cuda(), c.on_cuda);
    // On CUDA the requested precision is reported back as written, even an unknown word such as
    // "weird"; on the CPU it is "off" whatever was asked.
    EXPECT_EQ(p.amp(), c.on_cuda ? c.amp : "off");
    const auto* model = dynamic_cast<const FixedLines*>(p.model().get());
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->export_mode);
  }
}

TEST(Predictor, RefusesACheckpointWithoutConfigOrLabelspace) {
  TempDir dir;
  const Json config = {{"model", {{"name", "test_fixed_lines"}}}};
  const auto no_labelspace = raw_checkpoint(
      dir.path() / "no_ls.pt",
      {{"config", engine::json_to_ivalue(config)}, {"model", state_ivalue(scale_state(1.0f))}});
  const auto no_config = raw_checkpoint(
      dir.path() / "no_cfg.pt", {{"labelspace", engine::json_to_ivalue(roads().to_dict())}});
  for (const fs::path& file : {no_labelspace, no_config}) {
    // The message shows the path as given, current-folder step included.
    const fs::path given = file.parent_path() / "." / file.filename();
    expect_error<core::ValueError>([&] { Predictor(given, {.device = "cpu"}); },
                                   given.string() +
                                       ": not an quoril-tavrin checkpoint (no config/labelspace)");
  }
  const fs::path fixed = fixed_checkpoint(dir.path() / "fixed.pt", kAcross);
  // Path comparison goes element by element, so this holds only if the "." step has been dropped
  // from the stored path. The error message above, in contrast, keeps the step.
  EXPECT_EQ(Predictor(dir.path() / "." / "fixed.pt").weights(), fixed);
  EXPECT_THROW(Predictor(dir.path() / "missing.pt"), core::FileNotFoundError);
}

TEST(Predictor, EpochMetricsAndWeightChoice) {
  TempDir dir;
  register_fixed_lines();
  const Json config = {{"model", {{"name", "test_fixed_lines"}}}};
  const c10::IValue cfg = engine::json_to_ivalue(config);
  const c10::IValue ls = engine::json_to_ivalue(roads().to_dict());
  // Has no epoch, a null metrics entry, and two sets of weights that differ in scale: 1 for
  // "model" and 2 for "model_ema". Missing and null values must turn into epoch 0 and an empty
  // object.
  const auto bare = raw_checkpoint(dir.path() / "bare.pt",
                                   {{"config", cfg}, {"labelspace", ls}, {"metrics", c10::IValue()},
                                    {"model", state_ivalue(scale_state(1.0f))},
                                    {"model_ema", state_ivalue(scale_state(2.0f))}});
  const Predictor p(bare, {.device = "cpu"});
  EXPECT_EQ(p.epoch(), 0);
  EXPECT_EQ(p.metrics(), Json::object());
  auto scale_of = [](const Predictor& q) {
    return dynamic_cast<const FixedLines&>(*q.model()).scale.item<float>();
  };
  // The averaged weights win by default, so the scale is 2; with prefer_ema off the plain weights
  // give 1.
  EXPECT_EQ(scale_of(p), 2.0f);
  EXPECT_EQ(scale_of(Predictor(bare, {.device = "cpu", .prefer_ema = false})), 1.0f);

  const auto text_epoch = raw_checkpoint(dir.path() / "text_epoch.pt",
                                         {{"config", cfg}, {"labelspace", ls},
                                          {"epoch", c10::IValue(std::string("7"))},
                                          {"metrics", engine::json_to_ivalue(Json::object())},
                                          {"model", state_ivalue(scale_state(1.0f))}});
  EXPECT_EQ(Predictor(text_epoch).epoch(), 7);
  const auto bad_epoch = raw_checkpoint(dir.path() / "bad_epoch.pt",
                                        {{"config", cfg}, {"labelspace", ls},
                                         {"epoch", c10::IValue(std::string("seven"))},
                                         {"model", state_ivalue(scale_state(1.0f))}});
  // The braces matter. As a statement, Predictor(bad_epoch) with parentheses would declare a
  // variable named bad_epoch and load nothing. The same holds for the mismatched file below.
  EXPECT_THROW(Predictor{bad_epoch}, core::ValueError);

  // One key more than the model has. Loading is strict, so the surplus key must be refused and
  // named in the message, not dropped silently.
  engine::StateDict extra = scale_state(1.0f);
  extra.insert("stray", torch::zeros({2}));
  const auto mismatched = raw_checkpoint(dir.path() / "mismatched.pt",
                                         {{"config", cfg}, {"labelspace", ls},
                                          {"model", state_ivalue(extra)}});
  try {
    Predictor{mismatched};
    ADD_FAILURE() << "strict loading accepted an unexpected key";
  } catch (const core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("1 unexpected key (\"stray\")"),
              std::string::npos)
        << e.what();
  }
}

TEST(Predictor, OverridesAreMergedOnlyWhenGiven) {
  TempDir dir;
  const Json stored = {{"eval", {{"score_thresh", 0.6}}}};
  const fs::path ckpt = fixed_checkpoint(dir.path() / "fixed.pt", kAcross, stored);
  // The expected value is the stored configuration after config_from_dict has filled it out. No
  // overrides and an empty object must both lead to exactly this.
  const Json want = config::config_from_dict(engine::load_checkpoint(ckpt)["config"]).to_dict();
  EXPECT_EQ(Predictor(ckpt).cfg().to_dict(), want);
  EXPECT_EQ(Predictor(ckpt, {.cfg_overrides = Json::object()}).cfg().to_dict(), want);

  const Predictor merged(
      ckpt, {.cfg_overrides = {{"eval", {{"max_det", 3}}}, {"predict", {{"brand_new", {1, 2}}}}}});
  // Overrides merge key by key: the stored threshold 0.6 survives next to the new max_det in the
  // same section, and a key unknown to the defaults is kept. A value that is not an object is
  // refused.
  EXPECT_EQ(merged.cfg()["eval"]["score_thresh"].json(), Json(0.6));
  EXPECT_EQ(merged.cfg()["eval"]["max_det"].json(), Json(3));
  EXPECT_EQ(merged.cfg()["predict"]["brand_new"].json(), Json({1, 2}));
  EXPECT_THROW(Predictor(ckpt, {.cfg_overrides = Json::array({1})}), core::TypeError);
}

TEST(NormalPath, DropsCurrentFolderStepsAndRepeatedSlashes) {
  // Exactly two leading slashes are kept, as POSIX lets them have a meaning of their own, while
  // three or more collapse to one. Steps of ".." stay, because "a/.." need not be the current
  // folder if "a" is a symbolic link. An empty path becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"./ckpt.pt", "ckpt.pt"}, {"a//b/./c.pt", "a/b/c.pt"}, {"", "."},        {".", "."},
      {"/x/y/", "/x/y"},        {"//x", "//x"},              {"///x", "/x"},   {"../a", "../a"},
      {"a/../b", "a/../b"}};
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(detail::normal_path(given).string(), want) << given;
  }
}

// ---------------------------------------------------------------------------
// Prediction over sources

TEST(PredictSource, ModeComesFromTheArgumentOrTheConfiguration) {
  TempDir dir;
  const fs::path ckpt = fixed_checkpoint(
      dir.path() / "fixed.pt", kAcross,
      {{"data", {{"mode", "whole"}, {"whole", {{"size", {24, 32}}, {"pad_value", 0}}},
                 {"tiled", {{"chip", 20}}}}},
       {"predict", {{"overlap", 4}, {"batch_size", 8}}}});  // one model call per tiled run
  const Predictor p(ckpt);
  int reported = 0;
  const ProgressFn count = [&](std::int64_t, std::int64_t) { ++reported; };

  // An absent mode and an empty one both fall back to the configured "whole". The chip and stitch
  // arguments have no effect in that mode.
  for (const std::optional<std::string>& mode : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FixedLines::batches().clear();
    RecordingSource src(40, 20);
    const auto dets = p.predict_source(src, {.mode = mode, .chip = 0, .stitch = false, .progress = count});
    ASSERT_EQ(FixedLines::batches().size(), 1u);
    EXPECT_EQ(FixedLines::batches()[0].sizes().vec(), (std::vector<std::int64_t>{1, 3, 24, 32}));
    // A 40 x 20 source in a frame 32 wide and 24 high is scaled by 0.8 to 32 x 16, which leaves
    // rows of border above it. The first pixel is therefore border and shows the configured fill.
    EXPECT_EQ(FixedLines::batches()[0][0][0][0][0].item<float>(), 0.0f);  // letterbox fill 0
    // The image is requested once in full with the source's default fill of 114. The configured
    // fill of 0 belongs to the letterbox step alone.
    EXPECT_EQ(src.windows, (std::vector<std::array<std::int64_t, 5>>{{0, 0, 40, 20, 114}}));
    ASSERT_EQ(dets.size(), 1u);
    // No chip border can cut a line in whole mode, so the field stays unset.
    EXPECT_FALSE(dets[0].cut_ends.has_value());
  }
  EXPECT_EQ(reported, 0);

  // Only the exact lower-case word "whole" selects whole images; any other non-empty text means
  // tiled, "Whole" included.
  for (const char* mode : {"Whole", "tiled", "anything"}) {
    SCOPED_TRACE(mode);
    FixedLines::batches().clear();
    RecordingSource src(40, 30);
    p.predict_source(src, {.mode = mode, .progress = count});
    ASSERT_FALSE(src.windows.empty());
    for (const auto& w : src.windows) {
      EXPECT_EQ(w[2], 20);
      EXPECT_EQ(w[4], 114);  // tiled windows keep the default fill
    }
  }
  // One report per model call. Chips of 20 with overlap 4 start at x = 0, 16, 20 and y = 0, 10 on
  // the 40 x 30 source; these six chips fit one batch of 8, so three runs give three reports.
  EXPECT_EQ(reported, 3);

  const Predictor stored_none(ckpt, {.cfg_overrides = {{"data", {{"mode", nullptr}}}}});
  RecordingSource src(40, 30);
  stored_none.predict_source(src);
  EXPECT_EQ(src.windows.front()[2], 20);  // None is not "whole"

  const Predictor short_size(ckpt, {.cfg_overrides = {{"data", {{"whole", {{"size", {24}}}}}}}});
  // A frame size with one number is accepted at construction and fails when a prediction reads the
  // second.
  expect_error<core::IndexError>([&] { short_size.predict_source(src); }, "list index out of range");
}

TEST(PredictSource, TiledSettingsFallBackInOrder) {
  TempDir dir;
  const fs::path ckpt = fixed_checkpoint(dir.path() / "fixed.pt", kAcross,
                                         {{"data", {{"mode", "tiled"}, {"tiled", {{"chip", 40}}}}}});
  struct Case {
    const char* name;
    Json overrides;
    PredictOptions options;
    std::int64_t chip;
    std::vector<std::int64_t> xs;       // chip origins along x of a 200-px wide source
    std::vector<std::int64_t> batches;  // chips per model call
  };
  const Json no_chip = {{"predict", {{"chip", nullptr}, {"overlap", 20}}}};
  // Origins advance by chip minus overlap, and the last is moved back so that the chip ends at the
  // image edge. With chip 100 and overlap 20 the step is 80, so 0, 80, 160 becomes 0, 80, 100. A
  // zero chip or batch size counts as not given, but a zero overlap is used as it is.
  const Case cases[] = {
      {"chip_argument", no_chip, {.chip = 50}, 50, {0, 30, 60, 90, 120, 150}, {1, 1, 1, 1, 1, 1}},
      {"zero_chip_falls_to_predict_chip", {{"predict", {{"chip", 100}, {"overlap", 20}}}},
       {.chip = 0}, 100, {0, 80, 100}, {1, 1, 1}},
      // No batch size anywhere: one chip per call on the CPU.
      {"then_data_tiled_chip", no_chip, {}, 40, {0, 20, 40, 60, 80, 100, 120, 140, 160},
       {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"explicit_zero_overlap", no_chip, {.chip = 50, .overlap = 0}, 50, {0, 50, 100, 150}, {1, 1, 1, 1}},
      {"default_overlap_128", {{"predict", {{"chip", 160}}}}, {}, 160, {0, 32, 40}, {1, 1, 1}},
      {"zero_batch_falls_to_config", no_chip, {.batch_size = 0}, 40,
       {0, 20, 40, 60, 80, 100, 120, 140, 160}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"configured_none_is_per_device", {{"predict", {{"chip", nullptr}, {"overlap", 20}, {"batch_size", nullptr}}}},
       {}, 40, {0, 20, 40, 60, 80, 100, 120, 140, 160}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"configured_batch", {{"predict", {{"chip", nullptr}, {"overlap", 20}, {"batch_size", 4}}}},
       {}, 40, {0, 20, 40, 60, 80, 100, 120, 140, 160}, {4, 4, 1}},
      {"batch_argument", no_chip, {.batch_size = 5}, 40,
       {0, 20, 40, 60, 80, 100, 120, 140, 160}, {5, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Predictor p(ckpt, {.cfg_overrides = c.overrides});
    FixedLines::batches().clear();
    // The source is 30 px high, less than any chip used here, so there is a single row and the
    // recorded x values are the chip origins in order.
    RecordingSource src(200, 30);
    p.predict_source(src, c.options);
    std::vector<std::int64_t> xs;
    for (const auto& w : src.windows) {
      EXPECT_EQ(w[2], c.chip);
      EXPECT_EQ(w[3], c.chip);
      xs.push_back(w[0]);
    }
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(batch_sizes(), c.batches);
  }
}

TEST(PredictSource, StitchArgumentOverridesTheConfiguredSwitch) {
  TempDir dir;
  // Chips at x0 = 0 and 25 of a 75 x 50 image; each holds the lane end to end.
  const fs::path ckpt = fixed_checkpoint(
      dir.path() / "fixed.pt", kAcross,
      {{"data", {{"mode", "tiled"}}}, {"predict", {{"chip", 50}, {"overlap", 25}}}});
  const ArraySource src(filled(50, 75, 0));
  const Predictor on(ckpt);
  const Predictor off(ckpt, {.cfg_overrides = {{"predict", {{"stitch", {{"enabled", false}}}}}}});
  struct Case {
    const char* name;
    const Predictor* p;
    std::optional<bool> stitch;
    std::size_t lines;
  };
  // An empty optional takes the configured switch; a given value wins in both directions.
  // Stitched, the lane is one line; unstitched, each of the two chips reports its own piece.
  const Case cases[] = {{"configured_on", &on, std::nullopt, 1},
                        {"argument_off", &on, false, 2},
                        {"configured_off", &off, std::nullopt, 2},
                        {"argument_on", &off, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dets = c.p->predict_source(src, {.stitch = c.stitch});
    ASSERT_EQ(dets.size(), c.lines);
    if (c.lines == 1) {
      // The first chip gives x from 0 to 50 and the second from 25 to 75, both at y = 25. Joined,
      // the overlap disappears and two end points remain.
      quoril_tavrin::testing::expect_points_near(dets[0].points,
                                                 quoril_tavrin::testing::pts({{0, 25}, {75, 25}}), 1e-6);
    }
  }
}

TEST(PredictPaths, BuildsOneImageAndItsAnnotationsPerPath) {
  TempDir dir;
  // Lines 0 and 1 in every image, line 2 only in bright ones.
  const Json lines = Json::array(
      {{{"cls", 0}, {"logit", 6.0}, {"points", {{0.1, 0.1}, {0.5, 0.1}, {0.9, 0.1}}}},
       {{"cls", 1}, {"logit", 5.0}, {"points", {{0.1, 0.3}, {0.9, 0.3}}}},
       {{"cls", 1}, {"logit", 4.0}, {"points", {{0.1, 0.9}, {0.9, 0.9}}}, {"min_mean", 0.5}}});
  const fs::path ckpt = fixed_checkpoint(
      dir.path() / "fixed.pt", lines,
      {{"data", {{"mode", "tiled"}, {"whole", {{"size", {64, 64}}}}}}});
  const Predictor p(dir.path() / "." / "fixed.pt");
  data::save_rgb(dir.path() / "bright.png", filled(32, 48, 250));
  data::save_rgb(dir.path() / "dark.png", filled(16, 16, 10));
  const fs::path bright = dir.path() / "." / "bright.png";
  const fs::path dark = dir.path() / "dark.png";

  // The argument overrides the configured tiled mode, so each image is one model input and no
  // stitching takes part. The mean of 0.5 then separates the two images: the bright one gets three
  // lines, the dark one two.
  const data::TavrinDoc doc = p.predict_paths({bright, dark}, {.mode = "whole"});
  // The source entry holds the checkpoint path without the "." step it was opened with. Image file
  // names, checked below, keep the path exactly as given.
  EXPECT_EQ(doc.info, (Json{{"format", "tavrin-json"},
                            {"version", "1.0"},
                            {"source", (dir.path() / "fixed.pt").string()},
                            {"labelspace", "roads"},
                            {"generator", "quoril_tavrin " + data::package_version()}}));
  ASSERT_EQ(doc.categories.size(), 2u);
  EXPECT_EQ(*doc.categories[1], (Json{{"id", 2}, {"name", "lane"}, {"n_points", 2}}));

  ASSERT_EQ(doc.images.size(), 2u);
  const std::array<std::tuple<fs::path, std::int64_t, std::int64_t>, 2> want_images = {
      {{bright, 48, 32}, {dark, 16, 16}}};
  for (std::size_t i = 0; i < 2; ++i) {
    const data::TavrinImage& img = *doc.images[i];
    EXPECT_EQ(img.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(img.file_name, std::get<0>(want_images[i]).string());
    EXPECT_EQ(img.width, std::get<1>(want_images[i]));
    EXPECT_EQ(img.height, std::get<2>(want_images[i]));
    EXPECT_EQ(img.source, "predict");
    EXPECT_TRUE(img.geo.is_null());
    EXPECT_TRUE(img.group.is_null());
    EXPECT_TRUE(img.parent.is_null());
    EXPECT_EQ(img.extra, Json::object());
  }

  ASSERT_EQ(doc.annotations.size(), 5u);
  const std::int64_t want_image_ids[] = {0, 0, 0, 1, 1};
  const std::int64_t want_cats[] = {1, 2, 2, 1, 2};
  for (std::size_t i = 0; i < 5; ++i) {
    const data::TavrinAnnotation& a = *doc.annotations[i];
    SCOPED_TRACE(i);
    // Annotation ids run on through all images and do not restart at each one. Category ids are
    // the class index plus one, so class 0 becomes category 1.
    EXPECT_EQ(a.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(a.image_id, want_image_ids[i]);
    EXPECT_EQ(a.category_id, want_cats[i]);
    // Whole-image detections carry no cut flags, yet the annotation must state both ends as not
    // cut.
    EXPECT_EQ(a.cut_ends, (std::array<bool, 2>{false, false}));
    EXPECT_EQ(a.iscrowd, 0);
    ASSERT_TRUE(a.score.has_value());
  }
  // The tolerance is far finer than the spacing of float values near 1, about 6e-8, so the sigmoid
  // has to be computed in double precision.
  EXPECT_NEAR(*doc.annotations[0]->score, 1.0 / (1.0 + std::exp(-6.0)), 1e-12);
  // The bright image is 48 x 32 in a 64 x 64 frame: scaled to 64 x 43 below 10 rows of border,
  // so the first line, in that border, lies above the image.
  const double y_row0 = (6.4 - 10.0) * 32.0 / 43.0;
  // Here y is about -2.68: points outside the image are kept, not clipped. For x there is no
  // border, so 0.1 of the 64 px frame is 6.4, and 6.4 * 48 / 64 = 4.8.
  quoril_tavrin::testing::expect_points_near(
      doc.annotations[0]->points,
      quoril_tavrin::testing::pts({{4.8, y_row0}, {24.0, y_row0}, {43.2, y_row0}}),
      1e-4);

  // No paths is valid input: the document has no images or annotations but still carries its full
  // header and both categories.
  const data::TavrinDoc empty = p.predict_paths({});
  EXPECT_TRUE(empty.images.empty());
  EXPECT_TRUE(empty.annotations.empty());
  EXPECT_EQ(empty.categories.size(), 2u);
  EXPECT_EQ(empty.info, doc.info);

  const fs::path missing = dir.path() / "missing.png";
  // One unreadable path makes the whole call throw, even though the image before it could be read.
  expect_error<core::FileNotFoundError>([&] { p.predict_paths({bright, missing, dark}); },
                                        "cannot read image " + missing.string());
}

TEST(PredictPaths, RastersAreTiledAndKeepTheirGeoreference) {
  TempDir dir;
  data::save_rgb(dir.path() / "scene.png", filled(40, 60, 30));
  // A small text raster that takes its pixels from scene.png and adds a coordinate system and a
  // transform. The file name is relative to the raster, so both must lie in the same folder.
  quoril_tavrin::testing::write_file(
      dir.path() / "scene.vrt",
      "<VRTDataset rasterXSize=\"60\" rasterYSize=\"40\">\n"
      "  <SRS>EPSG:32633</SRS>\n"
      "  <GeoTransform>500000, 2, 0, 4000000, 0, -2</GeoTransform>\n"
      "  <VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>"
      "<SourceFilename relativeToVRT=\"1\">scene.png</SourceFilename><SourceBand>1</SourceBand>"
      "</SimpleSource></VRTRasterBand>\n"
      "</VRTDataset>\n");
  const fs::path ckpt = fixed_checkpoint(
      dir.path() / "fixed.pt", kAcross,
      {{"data", {{"mode", "tiled"}}}, {"predict", {{"chip", 40}, {"overlap", 20}, {"batch_size", 8}}}});
  const Predictor p(ckpt);
  std::vector<std::array<std::int64_t, 2>> progress;
  const data::TavrinDoc doc = p.predict_paths(
      {dir.path() / "scene.vrt"},
      {.progress = [&](std::int64_t done, std::int64_t total) { progress.push_back({done, total}); }});
  ASSERT_EQ(doc.images.size(), 1u);
  EXPECT_EQ(doc.images[0]->width, 60);
  EXPECT_EQ(doc.images[0]->geo, RasterSource(dir.path() / "scene.vrt").geo());
  EXPECT_FALSE(doc.images[0]->geo.is_null());
  // On a 60 x 40 image, chips of 40 with overlap 20 start at x = 0 and 20 in one row. Both fit a
  // batch of 8, so progress is reported once, as 2 of 2.
  EXPECT_EQ(progress, (std::vector<std::array<std::int64_t, 2>>{{2, 2}}));
  ASSERT_EQ(doc.annotations.size(), 1u);  // the two chips' lanes stitched into one
  // After stitching, the lane runs from x = 0 to 60. Its ends lie on the image border and not on a
  // border between chips, so neither counts as cut.
  EXPECT_EQ(doc.annotations[0]->cut_ends, (std::array<bool, 2>{false, false}));
}

// ---------------------------------------------------------------------------
// Folder listing

TEST(ListSources, FoldersGiveTheirImageEntriesInCodePointOrder) {
  TempDir dir;
  // Covers the name rules: extensions match in any letter case, "notes.txt" is left out, and
  // ".png" is a hidden name without an extension. The content "x" is not an image, so listing
  // cannot depend on decoding the files.
  for (const char* name : {"B.png", "a.JPG", "notes.txt", "c.Tiff", ".png"}) {
    quoril_tavrin::testing::write_file(dir.path() / name, "x");
  }
  // A folder whose name ends in an image extension is listed as an entry of its own, and the file
  // inside it is not, so the listing does not descend.
  fs::create_directory(dir.path() / "d.png");
  quoril_tavrin::testing::write_file(dir.path() / "d.png" / "inner.png", "x");
  // Capital letters come before small ones in code point order, so "B.png" precedes "a.JPG".
  EXPECT_EQ(list_sources(dir.path()),
            (std::vector<fs::path>{dir.path() / "B.png", dir.path() / "a.JPG", dir.path() / "c.Tiff",
                                   dir.path() / "d.png"}));
  // A path to a single file is returned whatever its extension, as the name filter applies to
  // folder entries only. Its spelling is still normalised, as the next check shows.
  EXPECT_EQ(list_sources(dir.path() / "notes.txt"), (std::vector<fs::path>{dir.path() / "notes.txt"}));
  EXPECT_EQ(list_sources(dir.path().string() + "/.//notes.txt"),
            (std::vector<fs::path>{dir.path() / "notes.txt"}));
  fs::create_directory(dir.path() / "none");
  // A folder without entries gives an empty list, while a path that does not exist is an error.
  EXPECT_TRUE(list_sources(dir.path() / "none").empty());
  const fs::path missing = dir.path() / "missing" / "x.png";
  expect_error<core::FileNotFoundError>([&] { list_sources(missing); }, missing.string());
}

}  // namespace
}  // namespace quoril_tavrin::infer
