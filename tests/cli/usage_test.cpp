// Command-line conduct shared by the verbs: exit status, one-line errors in the program's own
// words, --version, unknown verbs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

// Counts the places where part starts in text. The search resumes one character after each hit, so
// overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder
// with freshly written inputs, and files that one test adds are not seen by another.
class CliUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both documents share this text, so the ground truth and the empty prediction agree on their
    // categories.
    const std::string categories = R"("categories": [{"id": 1, "name": "road", "n_points": 2}])";
    // Two images with one line each. The evaluation tests count on exactly two true lines, and the
    // split test counts on both images having a group, one stored as text and the other as the
    // number 7.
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
    // An ordinary empty file, put where a verb needs a folder so that the output check has
    // something to refuse.
    testing::write_file(dir_.path() / "a_file", "");
  }
  // Only builds the path and creates nothing, so a name that was never written, such as
  // missing.json, stands for an absent input.
  std::string p(const char* name) const { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
};

// Runs a table of bad command lines. Status 2 marks a fault in the command line itself, and status
// 1 a fault met in a file or folder it names. In both cases stderr must hold one line and nothing
// more.
TEST_F(CliUsage, ErrorsAreOneLineWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the one line on stderr
  };
  const std::string gt = p("gt.json");
  // The --bands cases need a raster that can be opened, because the allowed range 1..3 in their
  // message comes from its band count.
  ASSERT_TRUE(testing::write_raster(dir_.path() / "rgb.tif", {}));
  // The null width is a fault in the document and not in the options, so overlay has to answer
  // with status 1 and name the file and the image id.
  testing::write_file(dir_.path() / "bad_image.json",
                      R"({"images": [{"id": 0, "file_name": "a.png", "width": null, "height": 8}]})");
  // Takes the base command by value and returns the extended copy, so the shared vectors below
  // stay unchanged from case to case.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // v.geojson is never written. The cases built on this command expect status 2, so the option
  // must be refused before the missing vector file is reported.
  const std::vector<std::string> convert = {"convert",  p("v.geojson"), p("labels.json"),
                                            p("conv"),  "--raster",     p("rgb.tif")};
  // no.ckpt does not exist either, so a range message from this command shows that the options
  // were checked before the checkpoint was opened.
  const std::vector<std::string> predict = {"predict", p("no.ckpt"), p("a.png"), "-o",
                                            p("pred.json")};
  const std::vector<std::string> train = {"train", "--train", gt, "--val", gt, "--labelspace",
                                          p("labels.json"), "-o", p("run")};
  const Case cases[] = {
#ifdef QT_WITH_TORCH
      {{"predcit", "x"}, 2, "unknown verb 'predcit'; did you mean 'predict'?"},
#endif
      {{"xyzzyq"}, 2, "unknown verb 'xyzzyq'; the verbs are check-env, convert, eval,"},
      {{"eval"}, 2, "gt is required"},
      {{"validate"}, 2, "doc is required"},
      {{"eval", gt, gt, "--thresholds", "5,abc"}, 2, "--thresholds: 'abc' is not a number"},
      {{"eval", gt, gt, "--thresholds", "5,-1"}, 2, "--thresholds: '-1' is negative"},
      {{"eval", gt, gt, "--n-samples", "0"}, 2, "--n-samples: must be 2 or more, got 0"},
      {{"eval", gt, gt, "--n-samples", "1"}, 2, "--n-samples: must be 2 or more, got 1"},
      {{"eval", gt, gt, "--n-samples", "0x10"}, 2,
       "--n-samples: must be a whole number 2 or more, got '0x10'"},
      // NaN matches nothing and would score perfect predictions 0; every range is named.
      {{"eval", gt, gt, "--thresholds", "5,nan"}, 2, "--thresholds: 'nan' is not a number"},
      {{"eval", gt, gt, "--score-thresh", "nan"}, 2, "--score-thresh: must be in [0, 1], got nan"},
      {{"eval", gt, gt, "--px-to-unit", "0"}, 2,
       "--px-to-unit: must be a finite number above 0, got 0"},
      {{"eval", gt, gt, "--unit", "km"}, 2, "--unit: km not in {px,m}"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--noise", "nan"}, 2,
       "--noise: must be in [0, 1], got nan"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--noise", "inf"}, 2,
       "--noise: must be in [0, 1], got inf"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--noise", "-1"}, 2,
       "--noise: must be in [0, 1], got -1"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--noise", "1e308"}, 2,
       "--noise: must be in [0, 1], got 1e308"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--size", "16"}, 2,
       "--size: must be 32 or more, got 16"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--seed", "9223372036854775808"}, 2,
       "--seed: must be at most 9223372036854775807, got 9223372036854775808"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--thickness", "2", "40000"}, 2,
       "--thickness: must be in 1..32767, got 40000"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--thickness", "2"}, 2,
       "--thickness: needs two values, LO HI, got 1"},
      {{"synth", p("s"), "--labelspace", p("labels.json"), "--min-lines", "9"}, 2,
       "--min-lines: must be at most --max-lines (6, its default), got 9"},
      {{"split", gt, p("split"), "--val", "1.5"}, 2, "--val: must be in [0, 1), got 1.5"},
      {{"split", gt, p("split"), "--seed", "-1"}, 2, "--seed: must be 0 or more, got -1"},
      {{"split", gt, p("split"), "--seed", "18446744073709551616"}, 2,
       "--seed: must be at most 9223372036854775807, got 18446744073709551616"},
      {{"overlay", p("bad_image.json"), gt, p("ov")}, 1, p("bad_image.json") + ": image id 0: "},
      {{"overlay", gt, gt, p("ov"), "--limit", "-1"}, 2, "--limit: must be 0 or more, got -1"},
      {{"overlay", gt, gt, p("ov"), "--scale", "17"}, 2, "--scale: must be in 1..16, got 17"},
      {with(convert, {"--neg-keep", "-1"}), 2, "--neg-keep: must be in [0, 1], got -1"},
      {with(convert, {"--neg-keep", "2"}), 2, "--neg-keep: must be in [0, 1], got 2"},
      {with(convert, {"--neg-keep", "nan"}), 2, "--neg-keep: must be in [0, 1], got nan"},
      {with(convert, {"--min-length-px", "nan"}), 2,
       "--min-length-px: must be a finite number 0 or more, got nan"},
      {with(convert, {"--seed", "-1"}), 2, "--seed: must be 0 or more, got -1"},
      {with(convert, {"--overlap", "-1"}), 2, "--overlap: must be 0 or more, got -1"},
      // A range that a default makes says so.
      {with(convert, {"--tile", "--chip", "128"}), 2,
       "--overlap: must be in 0..127 (below --chip 128), got 128 (its default)"},
      {with(convert, {"--bands", "1", "2"}), 2,
       "--bands: needs three bands (red, green, blue) or one (grey), got 2"},
      {with(convert, {"--bands", "1", "2", "4"}), 2,
       "--bands: must name bands in 1..3 of " + p("rgb.tif") + ", got 4"},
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
      // Ranges are usage errors found before any checkpoint is opened.
      {with(predict, {"--chip", "0"}), 2, "--chip: must be 1 or more, got 0"},
      {with(predict, {"--batch-size", "0"}), 2, "--batch-size: must be 1 or more, got 0"},
      {with(predict, {"--batch-size", "2147483648"}), 2,
       "--batch-size: must be at most 2147483647, got 2147483648"},
      {with(predict, {"--overlap", "-1"}), 2, "--overlap: must be 0 or more, got -1"},
      {with(predict, {"--chip", "128", "--overlap", "128"}), 2,
       "--overlap: must be in 0..127 (below --chip 128), got 128"},
      {with(predict, {"--device", "gpu"}), 2, "--device: must be cpu, cuda or cuda:N, got 'gpu'"},
      {with(train, {"--batch-size", "2147483648"}), 2,
       "--batch-size: must be at most 2147483647, got 2147483648"},
      {with(train, {"--epochs", "0"}), 2, "--epochs: must be 1 or more, got 0"},
      {with(train, {"--seed", "-1"}), 2, "--seed: must be 0 or more, got -1"},
      {with(train, {"--device", "cuda:x"}), 2, "--device: must be cpu, cuda or cuda:N, got 'cuda:x'"},
#endif
  };
  for (const Case& c : cases) {
    // The whole command line goes into the trace, because many cases share a verb and differ only
    // in their last arguments.
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("tavrin" + shown);
    const auto r = testing::run_tavrin(c.args, dir_.path());
    EXPECT_EQ(r.status, c.status);
    // The expected text may be any part of the line, which lets a case leave out a long tail, such
    // as the rest of the verb list after "eval,".
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // One newline in all, and that one at the end, means that stderr is a single finished line
    // with no usage text before or after it.
    EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // Phrases that do not belong to the program's own wording; finding one means that a message
    // from elsewhere was passed through unchanged.
    for (const char* foreign : {"Run with --help", "[Errno", "choose from"}) {
      EXPECT_EQ(r.err.find(foreign), std::string::npos) << r.err;
    }
    // An option named by its message is named once.
    if (c.err.starts_with("--")) {
      // The text before the first colon is the option, so "--size: must be 32 or more, got 16"
      // looks for "--size". Without a colon find returns npos and substr keeps the whole text, so
      // "--image requires --bounds" must itself appear exactly once.
      EXPECT_EQ(occurrences(r.err, c.err.substr(0, c.err.find(':'))), 1u) << r.err;
    }
  }
}

// Calling the program with no verb is a usage error by its status, yet the list of verbs goes to
// stdout and stderr stays empty.
TEST_F(CliUsage, NoVerbListsTheVerbsAndTheHelpShowsNoParserDecorations) {
  const auto none = testing::run_tavrin({}, dir_.path());
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "");
  // predict and train are not in this list, since the tests expect the model verbs only when
  // QT_WITH_TORCH is defined.
  for (const char* verb : {"Verbs:", "check-env", "convert", "eval", "overlay", "split", "synth",
                           "validate"}) {
    EXPECT_NE(none.out.find(verb), std::string::npos) << verb << " in\n" << none.out;
  }
  const auto help = testing::run_tavrin({"--help-all"}, dir_.path());
  ASSERT_EQ(help.status, 0);
  // Type names, default markers and raw limits that must not show in the help of any verb, hence
  // --help-all rather than the help of one verb.
  for (const char* artefact : {"{false}", "{true}", "NONNEGATIVE", "INT in [", "1797693"}) {
    EXPECT_EQ(help.out.find(artefact), std::string::npos) << artefact << " in\n" << help.out;
  }
  // An on/off option still has to show both of its spellings, so removing the markers above must
  // not remove the negative form.
  EXPECT_NE(help.out.find("--allow-exit,--no-allow-exit"), std::string::npos);
}

// The prediction with score 0.9 has no points and is ranked ahead of the real one with score 0.5.
// At an infinite threshold no finite distance is too large, so this checks that having no vertices
// still does not count as a match.
TEST_F(CliUsage, EvalScoresAPredictionWithoutVerticesAtAnInfiniteThreshold) {
  testing::write_file(dir_.path() / "vertexless.json",
                      R"({"categories": [{"id": 1, "name": "road", "n_points": 2}],
      "images": [{"id": 0, "file_name": "a.png", "width": 64, "height": 64}],
      "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [], "score": 0.9},
                      {"id": 1, "image_id": 0, "category_id": 1, "points": [[1, 1], [30, 30]], "score": 0.5}]})");
  const auto r = testing::run_tavrin(
      {"eval", p("gt.json"), p("vertexless.json"), "--thresholds", "5,inf", "--json"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const core::Json summary = core::parse_json(r.out);
  // The vertex-less prediction, scored first, is a false positive even at inf.
  EXPECT_EQ(summary.at("precision@inf"), 0.5) << r.out;
  // The ground truth has one line in each of two images, and only the line in image 0 is
  // predicted, so one of two is found.
  EXPECT_EQ(summary.at("recall@inf"), 0.5) << r.out;
}

// Opening a FIFO for reading normally blocks until a writer appears, so each verb has to look at
// the kind of file before it reads. The FIFO is given directly as a document, label space, raster
// or checkpoint, and also as an image reached through a document or a folder.
TEST_F(CliUsage, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const fs::path fifo = dir_.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "imgs");
  ASSERT_EQ(::mkfifo((dir_.path() / "imgs" / "a.png").c_str(), 0600), 0);
  testing::write_file(dir_.path() / "in_fifo.json",
                      R"({"images": [{"id": 0, "file_name": "imgs/a.png", "width": 8, "height": 8}]})");
  // A reader that waits for a writer is let go with an empty stream, so that a fault shows
  // as a wrong answer rather than a hang.
  std::atomic<bool> done{false};
  // The thread uses locals of this test by reference and must be joined before they go out of
  // scope. Keep to EXPECT until the join: a failed ASSERT would return early and destroy a thread
  // that is still joinable, which ends the whole test program.
  std::thread writer([&] {
    while (!done) {
      for (const fs::path& f : {fifo, dir_.path() / "imgs" / "a.png"}) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading. When
        // it succeeds a reader is waiting, and closing the descriptor without writing gives that
        // reader end of file.
        const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const std::string f = fifo.string();
  // The path and a closing quote follow this text in the message, which is why the check below
  // looks for the name at the very end of the line.
  const std::string refusal = "not a regular file (a FIFO): '";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // The second predict case uses a real checkpoint from the fixtures, so that the run gets past
  // loading it and reaches the FIFO in the image folder.
  const Case cases[] = {
      {{"eval", f, p("gt.json")}, f},
      {{"validate", f}, f},
      {{"split", f, p("split")}, f},
      {{"synth", p("s"), "--labelspace", f}, f},
      {{"convert", p("v.geojson"), p("labels.json"), p("conv"), "--raster", f}, f},
      {{"overlay", p("in_fifo.json"), p("in_fifo.json"), p("ov")}, (dir_.path() / "imgs/a.png").string()},
#ifdef QT_WITH_TORCH
      {{"predict", f, p("a_file"), "-o", p("pred.json")}, f},
      {{"predict", std::string(QT_FIXTURES) + "/predict_tiny_detr.pt", p("imgs"), "-o",
        p("pred.json"), "--device", "cpu"},
       "imgs/a.png"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = testing::run_tavrin(c.args, dir_.path());
    EXPECT_EQ(r.status, 1);
    // Finds the last line, since a verb may print other lines before it fails. The search starts
    // before the final newline: in "x\ny\n" it begins at index 2, finds the newline at index 1,
    // and the line is "y\n". With a single line there is no earlier newline and the whole text is
    // used.
    const auto last = r.err.rfind('\n', r.err.size() - 2);
    const std::string line = last == std::string::npos ? r.err : r.err.substr(last + 1);
    EXPECT_NE(line.find(refusal), std::string::npos) << r.err;
    EXPECT_TRUE(line.ends_with(c.named + "'\n")) << r.err;
  }
  // The flag has to be set before the join, because the writer loops until it sees it and the join
  // would otherwise never return.
  done = true;
  writer.join();
}

// Both spellings must print one line that starts with the program's name; the text after the name
// is left open, so a new version number does not break the test.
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
  // The raw text is searched before parsing, because NaN is not a JSON token and a strict reader
  // would refuse it.
  EXPECT_EQ(r.out.find("NaN"), std::string::npos) << r.out;
  const core::Json summary = core::parse_json(r.out);
  EXPECT_TRUE(summary.at("chamfer_tp_mean").is_null());
  // Unlike the mean over true positives, mAP has a value here: with two true lines and no
  // predictions it is 0, not null.
  EXPECT_EQ(summary.at("mAP"), 0.0);
}

// A grouping option that has no effect is reported on stderr, but the split still succeeds with
// status 0.
TEST_F(CliUsage, SplitWarnsWhenEveryImageHasAStoredGroup) {
  const auto r = testing::run_tavrin(
      {"split", p("gt.json"), p("split"), "--val", "0.5", "--group-regex", "^(\\w)"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--group-regex is not used: every image has a stored group"),
            std::string::npos)
      << r.err;
  // A stored group of another kind groups by its text.
  const auto manifest = core::load_json_file(fs::path(p("split")) / "split.json");
  // Keys of a JSON object are strings, so the group stored as the number 7 in gt.json appears as
  // "7".
  EXPECT_TRUE(manifest["groups"].contains("7")) << manifest.dump();
}

}  // namespace
}  // namespace quoril_tavrin
