// `tavrin train --backbone-weights FILE`: the backbone starts from a ResNet state dict in the
// layout Python's torchvision writes (conv1, bn1, layerN.M..., downsample, fc), and a file
// that does not fit is refused in one line naming it.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>
#include <torch/utils.h>

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/engine/checkpoint.hpp"
#include "quoril_tavrin/engine/state_dict.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "quoril_tavrin/models/factory.hpp"

namespace {
// The program sits beside this test in the build folder.
std::string tavrin_exe() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrin").string();
}
}  // namespace
#define QT_TAVRIN_EXE tavrin_exe()
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr double kLr = 1e-3;

// One step per epoch (the nine training images in one batch), at the full learning rate.
const char* kTinyConfig = R"({
  "model": {"backbone": "resnet_tiny", "out_indices": [1, 2], "num_levels": 2,
            "coarse_self_attn_layers": 0, "d_model": 16, "nhead": 2, "dim_feedforward": 32,
            "decoder_layers": 2, "deformable_points": 2, "num_instances": 4},
  "data": {"mode": "whole", "whole": {"size": [48, 48]}},
  "train": {"epochs": 1, "batch_size": 9, "lr": 0.001, "warmup_steps": 0, "cosine": false,
            "workers": 0}
})";

// A ResNet state dict as torchvision lays it out, here for the tiny variant (stem 8, one
// basic block per stage of widths 8 to 64), with a classifier of 10 classes.
engine::StateDict torchvision_layout(std::int64_t stem = 8, const std::string& prefix = "") {
  engine::StateDict out;
  auto conv = [&](const std::string& name, std::int64_t o, std::int64_t i, std::int64_t k) {
    out.insert(prefix + name + ".weight", torch::randn({o, i, k, k}) * 0.1);
  };
  auto bn = [&](const std::string& name, std::int64_t c) {
    out.insert(prefix + name + ".weight", torch::rand({c}) + 0.5);
    out.insert(prefix + name + ".bias", torch::randn({c}) * 0.1);
    out.insert(prefix + name + ".running_mean", torch::randn({c}) * 0.1);
    out.insert(prefix + name + ".running_var", torch::rand({c}) + 0.5);
    out.insert(prefix + name + ".num_batches_tracked", torch::tensor(1000, torch::kInt64));
  };
  conv("conv1", stem, 3, 7);
  bn("bn1", stem);
  std::int64_t in = stem;
  const std::int64_t widths[] = {8, 16, 32, 64};
  for (int s = 0; s < 4; ++s) {
    const std::string block = "layer" + std::to_string(s + 1) + ".0.";
    const std::int64_t w = widths[s];
    conv(block + "conv1", w, in, 3);
    bn(block + "bn1", w);
    conv(block + "conv2", w, w, 3);
    bn(block + "bn2", w);
    if (s > 0) {
      conv(block + "downsample.0", w, in, 1);
      bn(block + "downsample.1", w);
    }
    in = w;
  }
  out.insert(prefix + "fc.weight", torch::randn({10, 64}));
  out.insert(prefix + "fc.bias", torch::randn({10}));
  return out;
}

// The largest change of a backbone parameter between the file (or the initial weights) and
// the trained model, over the parameters of the stages the model builds.
double largest_change(const engine::StateDict& start, const engine::StateDict& trained) {
  double most = 0.0;
  int compared = 0;
  for (const auto& item : trained) {
    const std::string& key = item.key();
    if (!key.starts_with("backbone.") || key.ends_with("running_mean") ||
        key.ends_with("running_var") || key.ends_with("num_batches_tracked")) {
      continue;
    }
    const torch::Tensor* before = start.find(key.substr(std::string("backbone.").size()));
    if (before == nullptr) before = start.find(key);
    EXPECT_NE(before, nullptr) << key;
    if (before == nullptr) continue;
    most = std::max(most, (item.value() - *before).abs().max().item<double>());
    ++compared;
  }
  EXPECT_EQ(compared, 18);  // the parameters of the stem, layer1 and layer2
  return most;
}

class CliBackboneWeights : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::make_small_split(root(), labelspace_path()), "");
    testing::write_file(root() / "tiny.json", kTinyConfig);
  }

  static std::string labelspace_path() {
    return std::string(std::getenv("QT_TEST_DATA")) + "/labelspace_roads.json";
  }
  const fs::path& root() const { return dir_.path(); }

  testing::RunResult train(const fs::path& out, std::vector<std::string> extra) const {
    std::vector<std::string> args = {"train", "--train", (root() / "set/train.tavrin.json").string(),
                                     "--val", (root() / "set/val.tavrin.json").string(),
                                     "--labelspace", labelspace_path(), "-o", out.string(),
                                     "--config", (root() / "tiny.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrin(args, root(), root());
  }

  static engine::StateDict trained_weights(const fs::path& out) {
    return engine::extract_state_dict(engine::load_checkpoint(out / "last.pt"), {.prefer_ema = false});
  }

 private:
  testing::TempDir dir_;
};

TEST_F(CliBackboneWeights, TheBackboneStartsFromTheFile) {
  torch::manual_seed(5);
  const engine::StateDict file_weights = torchvision_layout();
  const fs::path file = root() / "resnet_tiny.pth";
  engine::save_state_dict(file, file_weights);

  {
    SCOPED_TRACE("no backbone learning: the trained trunk is the file's, bit for bit");
    const fs::path out = root() / "frozen";
    const auto r = train(out, {"--backbone-weights", "resnet_tiny.pth", "--set", "train.lr_backbone_mult=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(largest_change(file_weights, trained_weights(out)), 0.0);
    // Recorded as the absolute path, so that the run's configuration holds wherever it is read.
    EXPECT_EQ(core::load_json_file(out / "config.json")["model"]["pretrained"], file.string());
  }
  {
    SCOPED_TRACE("pretrained: the backbone learns at a tenth of the rate");
    const fs::path out = root() / "pretrained";
    const auto r = train(out, {"--backbone-weights", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // AdamW's first step moves each weight by about the learning rate of its group.
    const double moved = largest_change(file_weights, trained_weights(out));
    EXPECT_GT(moved, 0.5 * kLr * 0.1);
    EXPECT_LE(moved, 1.01 * kLr * 0.1);

    // The checkpoint needs the weight file no more.
    fs::remove(file);
    const auto pred = testing::run_tavrin({"predict", (out / "last.pt").string(),
                                           (root() / "set/images").string(), "-o",
                                           (root() / "pred.tavrin.json").string(), "--device", "cpu"},
                                          root());
    EXPECT_EQ(pred.status, 0) << pred.err;
  }
  {
    SCOPED_TRACE("random start: the backbone learns at the full rate");
    const fs::path out = root() / "random";
    const auto r = train(out, {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The trainer's initial weights: the same seed, the same model.
    const Json cfg = core::load_json_file(out / "config.json");
    torch::manual_seed(static_cast<std::uint64_t>(cfg["train"]["seed"].get<std::int64_t>()));
    const auto initial = models::build_model(LabelSpace::load(labelspace_path()), cfg);
    const double moved = largest_change(engine::state_dict(*initial), trained_weights(out));
    EXPECT_GT(moved, 0.5 * kLr);
    EXPECT_LE(moved, 1.01 * kLr);
  }
}

TEST_F(CliBackboneWeights, AFileThatDoesNotFitIsRefusedInOneLineNamingIt) {
  const fs::path wide = root() / "resnet_wide_stem.pth";
  engine::save_state_dict(wide, torchvision_layout(64));
  const fs::path wrapped = root() / "module_prefix.pth";
  engine::save_state_dict(wrapped, torchvision_layout(8, "module."));
  const fs::path text = root() / "notes.pth";
  testing::write_file(text, "not weights");
  const fs::path missing = root() / "absent.pth";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> starts;  // the line begins with the first, then holds the others
  };
  const Case cases[] = {
      {"another_architecture", {"--backbone-weights", wide.string()},
       {wide.string() + ": Error(s) in loading state_dict for TimmBackbone: ",
        "size mismatch", "\"conv1.weight\": [64, 3, 7, 7] given, [8, 3, 7, 7] in the model"}},
      {"wrapped_names", {"--backbone-weights", wrapped.string()},
       {wrapped.string() + ": Error(s) in loading state_dict for TimmBackbone: ",
        "missing keys (\"conv1.weight\", ", "unexpected keys (\"module.conv1.weight\", "}},
      {"not_a_weight_file", {"--backbone-weights", text.string()}, {text.string() + ": not a weight file: "}},
      {"missing", {"--backbone-weights", missing.string()}, {missing.string() + ": no such file"}},
      {"pretrained_without_a_file", {"--set", "model.pretrained=true"},
       {"model.pretrained=True: pretrained backbone weights are read from a local file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root() / c.name;
    const auto r = train(out, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.starts.front(), 0), 0u) << r.err;
    for (const std::string& part : c.starts) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(out / "last.pt"));
  }
}

}  // namespace
}  // namespace quoril_tavrin
