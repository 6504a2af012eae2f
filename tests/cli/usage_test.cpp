// Command-line conduct shared by the verbs: exit status, one-line errors in the program's own
// words, --version, unknown verbs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CliUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string categories = R"("categories": [{"id": 1, "name": "road", "n_points": 2}])";
    testing::write_file(dir_.path() / "gt.json",
                        R"({"info": {"format": "tavrin-json"}, )" + categories +
                            R"(, "images": [{"id": 0, "file_name": "a.png", "width": 64, "height": 64, "group": "g1"},
                            {"id": 1, "file_name": "b.png", "width": 64, "height": 64, "group": 7}],
        "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [[1, 1], [30, 30]]},
                        {"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 1], [30, 30]]}]})");
    testing::write_file(dir_.path() / "empty_pred.json",
                        R"({"info": {"format": "tavrin-json"}, )" + categories +
                            R"(, "images": [], "annotations": []})");
    testing::write_file(dir_.path() / "labels.json",
                        R"({"name": "roads", "classes": [{"id": 1, "name": "road"}]})");
    testing::write_file(dir_.path() / "a_file", "");
  }
  std::string p(const char* name) const { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
};

TEST_F(CliUsage, ErrorsAreOneLineWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the one line on stderr
  };
  const std::string gt = p("gt.json");
  const Case cases[] = {
#ifdef QT_WITH_TORCH
      {{"predcit", "x"}, 2, "unknown verb 'predcit'; did you mean 'predict'?"},
#endif
      {{"xyzzyq"}, 2, "unknown verb 'xyzzyq'; the verbs are check-env, convert, eval,"},
      {{"eval"}, 2, "gt is required"},
      {{"validate"}, 2, "doc is required"},
      {{"eval", gt, gt, "--thresholds", "5,abc"}, 2, "--thresholds: 'abc' is not a number"},
      {{"eval", gt, gt, "--thresholds", "5,-1"}, 2, "--thresholds: '-1' is negative"},
      {{"eval", gt, gt, "--n-samples", "0"}, 2, "--n-samples: must be a whole number >= 2, got 0"},
      {{"eval", gt, gt, "--n-samples", "1"}, 2, "--n-samples: must be a whole number >= 2, got 1"},
      {{"convert", p("v.geojson"), p("labels.json"), p("out")}, 2,
       "--raster FILE or --image FILE with --bounds FILE is required"},
      {{"convert", p("v.geojson"), p("labels.json"), p("out"), "--image", p("a.png")}, 2,
       "--image requires --bounds"},
      {{"split", gt, p("split"), "--group-regex", "(site"}, 2,
       "--group-regex: missing closing parenthesis"},
      {{"split", gt, p("split"), "--strategy", "Group"}, 2, "--strategy"},
      {{"synth", p("synth"), "--labelspace", p("labels.json"), "--formats", "coco"}, 2,
       "--formats: unknown format 'coco'; the formats are tavrin, cvat, labelme"},
      {{"eval", p("missing.json"), gt}, 1, "No such file or directory: '" + p("missing.json") + "'"},
      // Both documents are read at once; the ground truth's error still comes first.
      {{"eval", p("missing.json"), p("missing_pred.json")}, 1,
       "No such file or directory: '" + p("missing.json") + "'"},
      {{"eval", gt, p("missing_pred.json")}, 1,
       "No such file or directory: '" + p("missing_pred.json") + "'"},
#ifdef QT_WITH_TORCH
      // The output is checked before the checkpoint is even opened.
      {{"predict", p("no.ckpt"), p("a.png"), "-o", p("a_file") + "/pred.json"}, 1,
       "--out: cannot write '" + p("a_file") + "/pred.json': '" + p("a_file") + "' is not a folder"},
      {{"predict", p("no.ckpt"), p("a.png"), "-o", p("pred.json"), "--labelme", p("a_file")}, 1,
       "--labelme: cannot write '" + p("a_file") + "': it is not a folder"},
#endif
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("tavrin" + shown);
    const auto r = testing::run_tavrin(c.args, dir_.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    for (const char* foreign : {"Run with --help", "[Errno", "choose from"}) {
      EXPECT_EQ(r.err.find(foreign), std::string::npos) << r.err;
    }
    // An option named by its message is named once.
    if (c.err.starts_with("--")) {
      EXPECT_EQ(occurrences(r.err, c.err.substr(0, c.err.find(':'))), 1u) << r.err;
    }
  }
}

TEST_F(CliUsage, VersionFlags) {
  for (const char* flag : {"--version", "-V"}) {
    const auto r = testing::run_tavrin({flag}, dir_.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(r.out.starts_with("tavrin ")) << r.out;
    EXPECT_EQ(occurrences(r.out, "\n"), 1u);
  }
}

TEST_F(CliUsage, EvalJsonIsStrictWithNullForNaN) {
  // No predictions: the means over true positives have no value.
  const auto r = testing::run_tavrin({"eval", p("gt.json"), p("empty_pred.json"), "--json"},
                                     dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("NaN"), std::string::npos) << r.out;
  const core::Json summary = core::parse_json(r.out);
  EXPECT_TRUE(summary.at("chamfer_tp_mean").is_null());
  EXPECT_EQ(summary.at("mAP"), 0.0);
}

TEST_F(CliUsage, SplitWarnsWhenEveryImageHasAStoredGroup) {
  const auto r = testing::run_tavrin(
      {"split", p("gt.json"), p("split"), "--val", "0.5", "--group-regex", "^(\\w)"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--group-regex is not used: every image has a stored group"),
            std::string::npos)
      << r.err;
  // A stored group of another kind groups by its text.
  const auto manifest = core::load_json_file(fs::path(p("split")) / "split.json");
  EXPECT_TRUE(manifest["groups"].contains("7")) << manifest.dump();
}

}  // namespace
}  // namespace quoril_tavrin
