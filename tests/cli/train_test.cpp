// `tavrin train` end to end on a dozen tiny synthetic images, and its refusals of bad input
// before the first step.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;
using core::Json;

const std::string kLabelspace = std::string(QT_FIXTURES) + "/labelspace_roads.json";

// A tiny DETR on 48 px frames; two epochs of six steps.
const char* kTinyConfig = R"({
  "model": {"backbone": "resnet_tiny", "out_indices": [1, 2], "num_levels": 2,
            "coarse_self_attn_layers": 0, "d_model": 16, "nhead": 2, "dim_feedforward": 32,
            "decoder_layers": 2, "deformable_points": 2, "num_instances": 4},
  "data": {"mode": "whole", "whole": {"size": [48, 48]}},
  "train": {"epochs": 2, "batch_size": 2, "warmup_steps": 2, "cosine": false}
})";

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class CliTrain : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto synth = testing::run_tavrin({"synth", (root() / "set").string(), "--labelspace",
                                            kLabelspace, "--n-images", "12", "--size", "48",
                                            "--max-lines", "2"},
                                           root());
    ASSERT_EQ(synth.status, 0) << synth.err;
    const auto split = testing::run_tavrin({"split", (root() / "set/tavrin.json").string(),
                                            (root() / "set").string(), "--val", "0.25"},
                                           root());
    ASSERT_EQ(split.status, 0) << split.err;
    testing::write_file(root() / "tiny.json", kTinyConfig);
  }
  const fs::path& root() const { return dir_.path(); }

  // `tavrin train` on the split (or on `train_doc`) with the tiny configuration and `extra`
  // arguments.
  testing::RunResult train(const fs::path& out, std::vector<std::string> extra = {},
                           const std::string& train_doc = "") const {
    const std::string doc = train_doc.empty() ? (root() / "set/train.tavrin.json").string() : train_doc;
    std::vector<std::string> args = {"train", "--train", doc,
                                     "--val", (root() / "set/val.tavrin.json").string(),
                                     "--labelspace", kLabelspace, "-o", out.string(),
                                     "--config", (root() / "tiny.json").string()};
    if (extra.size() >= 2 && extra[0] == "--config") args.resize(args.size() - 2);
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrin(args, root());
  }

 private:
  testing::TempDir dir_;
};

TEST_F(CliTrain, TrainsResumesAndLeavesACheckpointThatPredictReads) {
  const fs::path out = root() / "run";
  const auto r = train(out, {"--set", "eval.score_thresh=0.0", "--set", "model.denoising.enabled=true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trained 2 epochs; best val mAP " + r.out.substr(31, 6) + "; wrote " +
                       (out / "best.pt").string() + " and " + (out / "last.pt").string() + "\n");
  // Not a terminal: one progress line per tenth of an epoch, and one per finished epoch.
  EXPECT_NE(r.err.find("epoch 1/2: step 1/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("epoch 2/2: loss "), std::string::npos) << r.err;

  const Json cfg = core::load_json_file(out / "config.json");
  EXPECT_EQ(cfg["eval"]["score_thresh"], 0.0);
  EXPECT_EQ(cfg["model"]["denoising"]["enabled"], true);
  EXPECT_EQ(cfg["train"]["epochs"], 2);
  EXPECT_EQ(cfg["model"]["d_model"], 16);
  EXPECT_EQ(cfg["loss"]["cls"], 2.0) << "the defaults lie under the file";
  for (const char* f : {"best.pt", "last.pt", "log.jsonl", "curves.png"}) EXPECT_TRUE(fs::exists(out / f)) << f;
  const std::vector<std::string> log = lines_of(out / "log.jsonl");
  ASSERT_EQ(log.size(), 2u);

  // A resumed run keeps the log of the epochs it continues from and adds its own
  // (that the result equals an uninterrupted run is the trainer test's business).
  const auto more = train(out, {"--set", "eval.score_thresh=0.0", "--set", "model.denoising.enabled=true",
                                "--epochs", "3", "--resume"});
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(more.err.find("epoch 1/"), std::string::npos) << more.err;
  const std::vector<std::string> resumed = lines_of(out / "log.jsonl");
  ASSERT_EQ(resumed.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(resumed[i], log[i]) << i;
  EXPECT_EQ(core::parse_json(resumed[2])["epoch"], 3);

  const auto pred = testing::run_tavrin({"predict", (out / "best.pt").string(), (root() / "set/images").string(),
                                         "-o", (root() / "pred.tavrin.json").string(), "--device", "cpu"},
                                        root());
  ASSERT_EQ(pred.status, 0) << pred.err;
  EXPECT_EQ(data::TavrinDoc::load(root() / "pred.tavrin.json").images.size(), 12u);
}

TEST_F(CliTrain, BadInputStopsWithOneLineBeforeTheFirstStep) {
  testing::write_file(root() / "bad.json", R"({"train": {"epochs": 1, "warmup": 5}})");
  testing::write_file(root() / "plain_file", "x");
  data::TavrinDoc doc = data::TavrinDoc::load(root() / "set/train.tavrin.json");
  doc.images[1]->file_name = "images/absent.png";
  doc.save(root() / "set/missing.tavrin.json");
  data::TavrinDoc empty = doc.subset(Json::array());
  empty.save(root() / "set/empty.tavrin.json");
  data::TavrinDoc unknown = data::TavrinDoc::load(root() / "set/train.tavrin.json");
  unknown.annotations[0]->category_id = 7;
  unknown.save(root() / "set/unknown.tavrin.json");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    std::string train_doc = "";
    std::string out = "out";
  };
  const std::string set = (root() / "set").string();
  const Case cases[] = {
      {"unknown_config_key", {"--config", (root() / "bad.json").string()},
       (root() / "bad.json").string() + ": unknown config key: 'train.warmup'"},
      {"unknown_set_key", {"--set", "model.depth=3"}, "unknown config key: 'model.depth'"},
      {"bad_train_value", {"--batch-size", "0"}, "train.batch_size must be at least 1, got 0"},
      {"unwritable_out", {}, "cannot write to output folder " + (root() / "plain_file" / "out").string() + ": ",
       "", "plain_file/out"},
      {"missing_image", {}, "cannot read image " + set + "/images/absent.png", set + "/missing.tavrin.json"},
      {"empty_doc", {}, set + "/empty.tavrin.json: no images", set + "/empty.tavrin.json"},
      {"unknown_category", {},
       set + "/unknown.tavrin.json: annotation " + std::to_string(unknown.annotations[0]->id) +
           " has category 7, which the label space does not know",
       set + "/unknown.tavrin.json"},
      {"tiled_chip_too_small", {"--set", "data.mode=tiled", "--set", "data.tiled.chip=32"},
       set + "/images/"},
      {"resume_without_last", {"--resume"}, "--resume: no " + (root() / "out").string() + "/last.pt to resume from"},
      {"split_part_of_another_split", {},
       set + "/mixed/train.tavrin.json does not match its split manifest " + set +
           "/mixed/split.json: ",
       set + "/mixed/train.tavrin.json"},
      {"config_is_an_output", {"--config", (root() / "again/config.json").string()},
       "output " + (root() / "again/config.json").string() + " is the same file as input " +
           (root() / "again/config.json").string(),
       "", "again"},
  };
  // A split folder whose train part is the val part of the split its manifest describes.
  fs::create_directories(root() / "set/mixed");
  fs::copy_file(root() / "set/split.json", root() / "set/mixed/split.json");
  fs::copy_file(root() / "set/val.tavrin.json", root() / "set/mixed/train.tavrin.json");
  fs::create_directories(root() / "again");
  testing::write_file(root() / "again/config.json", kTinyConfig);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = root() / c.out;
    const auto r = train(out, c.args, c.train_doc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(out / "last.pt"));
    std::error_code ec;
    fs::remove_all(out, ec);
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"train", "--train", "a.json", "--labelspace", kLabelspace, "-o", "out"},
        std::vector<std::string>{"train", "--train", "a.json", "--val", "b.json", "--labelspace",
                                 kLabelspace, "-o", "out", "--device", "tpu"}}) {
    EXPECT_EQ(testing::run_tavrin(args, root()).status, 2);
  }
}

}  // namespace
}  // namespace quoril_tavrin
