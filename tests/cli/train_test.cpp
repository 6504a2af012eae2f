// `tavrin train` end to end on a dozen tiny synthetic images, and its refusals of bad input
// before the first step.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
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

// The baseline at the same small size: the DETR-only keys stay at their defaults.
const char* kTinyCenterNetConfig = R"({
  "model": {"name": "tavrin_centernet", "backbone": "resnet_tiny", "out_indices": [1, 2],
            "d_model": 16, "num_instances": 4},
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

// What a `train` call of the tests varies besides its arguments.
struct TrainCall {
  std::string train_doc = "";        ///< Empty: the split's training document.
  std::string labelspace = kLabelspace;
  bool tiny_config = true;           ///< Pass --config tiny.json (unless the arguments have --config).
};

class CliTrain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::make_small_split(root(), kLabelspace), "");
    testing::write_file(root() / "tiny.json", kTinyConfig);
    testing::write_file(root() / "tiny_centernet.json", kTinyCenterNetConfig);
  }
  const fs::path& root() const { return dir_.path(); }

  // `tavrin train` on the split with the tiny configuration and `extra` arguments.
  testing::RunResult train(const fs::path& out, std::vector<std::string> extra = {},
                           const TrainCall& call = {}) const {
    const std::string doc =
        call.train_doc.empty() ? (root() / "set/train.tavrin.json").string() : call.train_doc;
    std::vector<std::string> args = {"train", "--train", doc,
                                     "--val", (root() / "set/val.tavrin.json").string(),
                                     "--labelspace", call.labelspace, "-o", out.string()};
    const bool own_config = !extra.empty() && extra[0] == "--config";
    if (call.tiny_config && !own_config) {
      args.insert(args.end(), {"--config", (root() / "tiny.json").string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrin(args, root());
  }

  testing::RunResult predict(const fs::path& checkpoint, const fs::path& out,
                             std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"predict", checkpoint.string(), (root() / "set/images").string(),
                                     "-o", out.string(), "--device", "cpu"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrin(args, root());
  }

 private:
  testing::TempDir dir_;
};

// The paths that a "...; wrote A and B" line names.
std::vector<std::string> written_files(const std::string& out) {
  std::vector<std::string> files;
  const auto at = out.find("; wrote ");
  if (at == std::string::npos) return files;
  std::string rest = out.substr(at + 8);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  for (std::size_t pos = 0;;) {
    const auto sep = rest.find(" and ", pos);
    files.push_back(rest.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 5;
  }
  return files;
}

TEST_F(CliTrain, TrainsResumesAndLeavesACheckpointThatPredictReads) {
  const fs::path out = root() / "run";
  // A killed run's partial saves lie in the folder; the next run clears them, nothing else.
  fs::create_directories(out);
  testing::write_file(out / "last.tmpabcd1234.pt", "partial checkpoint");
  testing::write_file(out / "best.tmp0a1b2c3d.pt", "partial checkpoint");
  testing::write_file(out / "notes.txt", "mine");

  // A high cut: no detection reaches it, so precision has no value (NaN) in the metrics.
  const auto r = train(out, {"--set", "eval.score_thresh=0.95", "--set", "model.denoising.enabled=true"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trained 2 epochs; best val mAP " + r.out.substr(31, 6) + "; wrote " +
                       (out / "best.pt").string() + " and " + (out / "last.pt").string() + "\n");
  // Not a terminal: one progress line per tenth of an epoch, and one per finished epoch.
  EXPECT_EQ(r.err.rfind("training on 8 images, validating on 4, device cpu\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("epoch 1/2: step 1/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("epoch 2/2: loss "), std::string::npos) << r.err;
  EXPECT_EQ(testing::leftover_temporaries(out), std::vector<std::string>{});
  EXPECT_EQ(testing::read_file(out / "notes.txt"), "mine");

  const Json cfg = core::load_json_file(out / "config.json");
  EXPECT_EQ(cfg["eval"]["score_thresh"], 0.95);
  EXPECT_EQ(cfg["model"]["denoising"]["enabled"], true);
  EXPECT_EQ(cfg["train"]["epochs"], 2);
  EXPECT_EQ(cfg["model"]["d_model"], 16);
  EXPECT_EQ(cfg["loss"]["cls"], 2.0) << "the defaults lie under the file";
  for (const char* f : {"best.pt", "last.pt", "log.jsonl", "curves.png"}) EXPECT_TRUE(fs::exists(out / f)) << f;
  const std::vector<std::string> log = lines_of(out / "log.jsonl");
  ASSERT_EQ(log.size(), 2u);
  // Strict JSON: a metric without a value is null, never a bare NaN token.
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("NaN"), std::string::npos) << line;
    EXPECT_EQ(line.find("Infinity"), std::string::npos) << line;
  }
  EXPECT_TRUE(core::parse_json(log[0])["metrics"]["precision@10"].is_null()) << log[0];
  const double map1 = core::parse_json(log[0])["metrics"]["mAP"].get<double>();
  const double map2 = core::parse_json(log[1])["metrics"]["mAP"].get<double>();

  // Resuming takes the stored configuration; changing what the run was trained with is
  // refused with the key named, and leaves the folder as it was.
  const auto before = testing::folder_bytes(out);
  const auto changed = train(out, {"--resume", "--set", "train.lr=0.5"}, {.tiny_config = false});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "train.lr cannot change when resuming: " + (out / "last.pt").string() +
                             " was trained with 0.0002, not 0.5\n");
  EXPECT_EQ(testing::folder_bytes(out), before);

  // A best.pt lost between the two saves of an epoch (an older run order) is not claimed; it
  // is restored when last.pt holds the best epoch. Without --config, nothing left to train.
  fs::remove(out / "best.pt");
  const auto again = train(out, {"--resume"}, {.tiny_config = false});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("trained 2 epochs; ", 0), 0u) << again.out;
  EXPECT_EQ(fs::exists(out / "best.pt"), map2 >= map1) << map1 << " " << map2;
  const std::vector<std::string> named = written_files(again.out);
  EXPECT_FALSE(named.empty()) << again.out;
  for (const std::string& f : named) EXPECT_TRUE(fs::exists(f)) << again.out;

  // A resumed run keeps the log of the epochs it continues from and adds its own
  // (that the result equals an uninterrupted run is the trainer test's business).
  const auto more = train(out, {"--epochs", "3", "--resume"}, {.tiny_config = false});
  ASSERT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(more.err.find("epoch 1/"), std::string::npos) << more.err;
  const std::vector<std::string> resumed = lines_of(out / "log.jsonl");
  ASSERT_EQ(resumed.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(resumed[i], log[i]) << i;
  EXPECT_EQ(core::parse_json(resumed[2])["epoch"], 3);
  const Json cfg3 = core::load_json_file(out / "config.json");
  EXPECT_EQ(cfg3["train"]["epochs"], 3);
  EXPECT_EQ(cfg3["model"]["d_model"], 16) << "the stored model, not the defaults";
  EXPECT_TRUE(fs::exists(out / "best.pt"));

  // Predict takes the checkpoint's cut unless --set lowers it.
  const auto pred = predict(out / "best.pt", root() / "pred.tavrin.json");
  ASSERT_EQ(pred.status, 0) << pred.err;
  const data::TavrinDoc cut = data::TavrinDoc::load(root() / "pred.tavrin.json");
  EXPECT_EQ(cut.images.size(), 12u);
  const auto low = predict(out / "best.pt", root() / "low.tavrin.json", {"--set", "eval.score_thresh=0"});
  ASSERT_EQ(low.status, 0) << low.err;
  EXPECT_GT(data::TavrinDoc::load(root() / "low.tavrin.json").annotations.size(), cut.annotations.size());
  struct Refusal {
    const char* set;
    std::string message;
  };
  for (const Refusal& bad : {Refusal{"eval.score_thresh=high", "eval.score_thresh must be a number, got 'high'"},
                             Refusal{"eval.score_tresh=0.1", "unknown config key: 'eval.score_tresh'"}}) {
    SCOPED_TRACE(bad.set);
    const auto refused = predict(out / "best.pt", root() / "bad.tavrin.json", {"--set", bad.set});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, bad.message + "\n");
    EXPECT_FALSE(fs::exists(root() / "bad.tavrin.json"));
  }
}

TEST_F(CliTrain, BadInputStopsWithOneLineBeforeTheFirstStepAndLeavesTheFolderAsItWas) {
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
  // The label space with the names of ids 1 and 2 swapped.
  Json swapped = core::load_json_file(kLabelspace);
  std::swap(swapped["classes"][0]["name"], swapped["classes"][1]["name"]);
  std::swap(swapped["classes"][0]["aliases"], swapped["classes"][1]["aliases"]);
  core::save_json(root() / "swapped.json", swapped);

  // The folder of an earlier run, which a run that cannot start must leave as it was.
  const fs::path earlier = root() / "earlier";
  fs::create_directories(earlier);
  for (const char* name : {"config.json", "best.pt", "last.pt", "log.jsonl", "curves.png",
                           "last.tmpabcd1234.pt"}) {
    testing::write_file(earlier / name, std::string("earlier ") + name);
  }
  const auto earlier_bytes = testing::folder_bytes(earlier);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  ///< The start of the one line; empty: any line.
    TrainCall call = {};
    std::string out = "earlier";
  };
  const std::string set = (root() / "set").string();
  const std::string missing = set + "/missing.tavrin.json";
  const std::vector<std::string> centernet = {"--config", (root() / "tiny_centernet.json").string()};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"unknown_config_key", {"--config", (root() / "bad.json").string()},
       (root() / "bad.json").string() + ": unknown config key: 'train.warmup'"},
      {"unknown_set_key", {"--set", "model.depth=3"}, "unknown config key: 'model.depth'"},
      {"bad_train_value", {"--set", "train.batch_size=0"}, "train.batch_size must be at least 1, got 0"},
      {"fractional_batch", {"--set", "train.batch_size=2.7"}, "train.batch_size must be an integer, got 2.7"},
      {"too_many_workers", {"--set", "train.workers=100000"}, "train.workers must be in 0..64, got 100000"},
      {"eval_threshold_word", {"--set", "eval.score_thresh=high"}, "eval.score_thresh must be a number, got 'high'"},
      {"eval_nms_none", {"--set", "eval.nms_chamfer_px=null"}, "eval.nms_chamfer_px must be a number, got None"},
      // On/off settings take JSON true and false only (the other kinds are the unit tests').
      {"flip_text_false", {"--set", "train.hflip=\"false\""}, "train.hflip must be true or false, got 'false'"},
      // Accepted settings reach the image check, which fails on the missing image.
      {"flip_false_accepted", {"--set", "train.hflip=false", "--set", "train.ema=true"},
       "cannot read image " + set + "/images/absent.png", {.train_doc = missing}},
      // The loss keys follow the model: the baseline weighs center, offsets and subpixel.
      {"baseline_loss_keys_accepted",
       with(centernet, {"--set", "loss.subpixel=0.5", "--set", "loss.center=2", "--set", "loss.offsets=1"}),
       "cannot read image " + set + "/images/absent.png", {.train_doc = missing}},
      {"baseline_refuses_detr_loss_key", with(centernet, {"--set", "loss.cls=1"}), "unknown config key: 'loss.cls'"},
      {"swapped_labelspace", {},
       set + "/train.tavrin.json: category 1 is 'road' in the document but 'lane_line' in label space 'roads'",
       {.labelspace = (root() / "swapped.json").string()}},
      {"bad_model", {"--set", "model.nhead=3"}, ""},
      {"unwritable_out", {},
       "cannot write to output folder " + (root() / "plain_file" / "out").string() + ": ", {},
       "plain_file/out"},
      {"missing_image", {}, "cannot read image " + set + "/images/absent.png", {.train_doc = missing}},
      {"empty_doc", {}, set + "/empty.tavrin.json: no images", {.train_doc = set + "/empty.tavrin.json"}},
      {"unknown_category", {},
       set + "/unknown.tavrin.json: annotation " + std::to_string(unknown.annotations[0]->id) +
           " has category 7, which the label space does not know",
       {.train_doc = set + "/unknown.tavrin.json"}},
      {"tiled_chip_too_small", {"--set", "data.mode=tiled", "--set", "data.tiled.chip=32"},
       set + "/images/"},
      {"resume_without_last", {"--resume"}, "--resume: no " + (root() / "out").string() + "/last.pt to resume from",
       {}, "out"},
      {"split_part_of_another_split", {},
       set + "/mixed/train.tavrin.json does not match its split manifest " + set +
           "/mixed/split.json: ",
       {.train_doc = set + "/mixed/train.tavrin.json"}},
      {"config_is_an_output", {"--config", (root() / "again/config.json").string()},
       "output " + (root() / "again/config.json").string() + " is the same file as input " +
           (root() / "again/config.json").string(),
       {}, "again"},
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
    const auto bytes = testing::folder_bytes(out);
    const auto r = train(out, c.args, c.call);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(testing::folder_bytes(out), bytes) << "the run folder changed";
  }
  EXPECT_EQ(testing::folder_bytes(earlier), earlier_bytes);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"train", "--train", "a.json", "--labelspace", kLabelspace, "-o", "out"},
        std::vector<std::string>{"train", "--train", "a.json", "--val", "b.json", "--labelspace",
                                 kLabelspace, "-o", "out", "--device", "tpu"}}) {
    EXPECT_EQ(testing::run_tavrin(args, root()).status, 2);
  }
}

}  // namespace
}  // namespace quoril_tavrin
