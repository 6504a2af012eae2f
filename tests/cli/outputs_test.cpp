// What the verbs write never lands on their own inputs or through links planted in the
// output folder.

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kLabelspace = std::string(QT_FIXTURES) + "/labelspace_roads.json";

// A working folder with a raster, a label space, vectors over the raster and a document.
class CliOutputs : public ::testing::Test {
 protected:
  // The document has two images, so that a split with --val 0.5 puts one in each part.
  void SetUp() override {
    ASSERT_TRUE(testing::write_small_scene(dir_.path()));
    fs::create_directories(dir_.path() / "out");
    write_file(p("out/train.tavrin.json"), R"({"images": [
      {"id": 0, "file_name": "a.png", "width": 8, "height": 8},
      {"id": 1, "file_name": "b.png", "width": 8, "height": 8}]})");
  }
  // Joins without normalising, so spellings such as out/./../out reach the program as written.
  std::string p(const char* name) const { return (dir_.path() / name).string(); }
  testing::RunResult run(const std::vector<std::string>& args) const {
    return testing::run_tavrin(args, dir_.path());
  }
  testing::TempDir dir_;
};

TEST_F(CliOutputs, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  fs::create_symlink(p("out/train.tavrin.json"), p("link.json"));
  // Vectors under the name that convert and synth give their document, so one file can be input
  // and target at once.
  write_file(p("out/tavrin.json"), read_file(p("v.geojson")));
  // A document beside its image: an overlay folder that is the image folder.
  fs::create_directories(p("img"));
  ASSERT_TRUE(cv::imwrite(p("img/a.png"), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
  write_file(p("img/doc.json"),
             R"({"images": [{"id": 0, "file_name": "a.png", "width": 8, "height": 8}]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;   // the input that would have been written over
    std::string output;  // as the message shows it
  };
  // The cases reach the input by different routes: the same path, dot segments, a symbolic link,
  // or a target named after an image's file_name. The message quotes paths as given, so the
  // expected strings keep the dots and the link name. In the synth case the file holds vectors,
  // not a label space, and still the only message is the refusal.
  const std::vector<Case> cases = {
      {"split_doc_in_out_dir", {"split", p("out/train.tavrin.json"), p("out")},
       p("out/train.tavrin.json"), p("out") + "/train.tavrin.json"},
      {"split_through_dot_forms", {"split", p("out/./../out/train.tavrin.json"), p("out/")},
       p("out/./../out/train.tavrin.json"), p("out/") + "train.tavrin.json"},
      {"split_through_a_link", {"split", p("link.json"), p("out")}, p("link.json"),
       p("out") + "/train.tavrin.json"},
      {"convert_vectors_are_the_document",
       {"convert", p("out/tavrin.json"), p("labels.json"), p("out"), "--raster", p("scene.tif"),
        "--class-const", "road"},
       p("out/tavrin.json"), p("out") + "/tavrin.json"},
      {"synth_labelspace_is_the_document",
       {"synth", p("out"), "--labelspace", p("out/tavrin.json"), "--n-images", "1"},
       p("out/tavrin.json"), p("out") + "/tavrin.json"},
      {"overlay_into_the_image_folder", {"overlay", p("img/doc.json"), p("img/doc.json"), p("img")},
       p("img") + "/a.png", p("img") + "/a.png"},
#ifdef QT_WITH_TORCH
      {"predict_output_is_the_image",
       {"predict", std::string(QT_FIXTURES) + "/predict_tiny_detr.pt", p("scene.tif"), "-o",
        p("./scene.tif"), "--device", "cpu"},
       p("scene.tif"), p("./scene.tif")},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(c.input);
    // Names of everything under the folder, taken before and after the run to show that nothing
    // was added or removed. stdout.txt and stderr.txt are left out so that captured output does
    // not count as a change. The list is sorted because directory iteration has no fixed order.
    const auto listing = [&] {
      std::vector<fs::path> all;
      for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        if (e.path().filename() != "stdout.txt" && e.path().filename() != "stderr.txt") {
          all.push_back(e.path());
        }
      }
      std::sort(all.begin(), all.end());
      return all;
    };
    const auto files = listing();
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "output " + c.output + " is the same file as input " + c.input + "\n");
    // The listing compares only names, so the bytes of the input are checked separately.
    EXPECT_EQ(read_file(c.input), before);
    EXPECT_EQ(listing(), files);
  }
}

TEST_F(CliOutputs, PlantedLinksInTheOutputFolderAreReplacedNeverWrittenThrough) {
  // The planted links all point here, so a write through one of them would show in this file's
  // content at the end.
  write_file(p("victim"), "precious");
  fs::create_directories(p("synth/images"));
  fs::create_directories(p("synth/geo"));
  const std::vector<std::string> links = {
      // The fixed temporary names of earlier versions, and the targets themselves.
      "out/train.tavrin.json.tmp", "out/val.tavrin.json", "out/split.json",
      "conv/tavrin.json", "conv/tavrin.json.tmp",
      "synth/images/00000.png", "synth/tavrin.json.tmp", "synth/geo/tile.tif",
      "synth/geo/tile.shp", "synth/labelme"};
  fs::create_directories(p("conv"));
  for (const std::string& l : links) fs::create_symlink(p("victim"), p(l.c_str()));

  // Split gets a copy from outside out, since it writes out/train.tavrin.json and refuses an input
  // that is its own output.
  fs::copy_file(p("out/train.tavrin.json"), p("doc.json"));
  ASSERT_EQ(run({"split", p("doc.json"), p("out"), "--val", "0.5"}).status, 0);
  ASSERT_EQ(run({"convert", p("v.geojson"), p("labels.json"), p("conv"), "--raster",
                 p("scene.tif"), "--class-const", "road"})
                .status,
            0);
  // Also makes images/00000.png, the picture that predict reads further down.
  ASSERT_EQ(run({"synth", p("synth"), "--labelspace", kLabelspace, "--n-images", "1", "--size",
                 "32", "--geo"})
                .status,
            0);
#ifdef QT_WITH_TORCH
  fs::create_directories(p("pred"));
  fs::create_symlink(p("victim"), p("pred/pred.json"));
  // --labelme names its file after the image, so 00000.png leads to this path.
  fs::create_symlink(p("victim"), p("pred/00000.json"));
  ASSERT_EQ(run({"predict", std::string(QT_FIXTURES) + "/predict_tiny_detr.pt",
                 p("synth/images/00000.png"), "-o", p("pred/pred.json"), "--labelme", p("pred"),
                 "--device", "cpu"})
                .status,
            0);
  // symlink_status looks at the entry itself; is_regular_file on the bare path would follow a link
  // to victim and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p("pred/pred.json"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p("pred/00000.json"))));
#endif
  EXPECT_EQ(read_file(p("victim")), "precious");
  for (const char* target : {"out/val.tavrin.json", "out/split.json", "conv/tavrin.json",
                             "synth/images/00000.png", "synth/geo/tile.tif",
                             "synth/geo/tile.shp"}) {
    SCOPED_TRACE(target);
    // Needed beside the next check, which follows links and would accept one that still leads to
    // victim.
    EXPECT_FALSE(fs::is_symlink(p(target)));
    EXPECT_TRUE(fs::is_regular_file(p(target)));
  }
  // Two images at 0.5 leave one for validation; loading it also shows that a readable document
  // took the link's place.
  EXPECT_EQ(data::TavrinDoc::load(p("out/val.tavrin.json")).images.size(), 1u);
}

TEST_F(CliOutputs, ChipFoldersStayInsideTheOutputFolder) {
  const std::vector<std::string> convert = {"convert", p("v.geojson"), p("labels.json"),
                                            p("conv"), "--raster", p("scene.tif"),
                                            "--class-const", "road", "--tile", "--chip", "32",
                                            "--overlap", "0", "--chip-dir"};
  // An absolute path, a direct step up, and a path that climbs out only once its dots are
  // resolved: conv/a/../../up is the up folder beside conv. Both relative forms would land there,
  // which is why two folders are checked for three cases.
  for (const std::string& dir : {p("abs"), std::string("../up"), std::string("a/../../up")}) {
    SCOPED_TRACE(dir);
    auto args = convert;
    args.push_back(dir);
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chip_dir must be a folder inside the output folder, got '" + dir + "'\n");
    EXPECT_FALSE(fs::exists(p("abs")));
    EXPECT_FALSE(fs::exists(p("up")));
  }
  // Links at the chip folder's name, or on the way to it, that lead out of the output
  // folder are refused before any chip is written; a link to a folder inside it is fine.
  fs::create_directories(p("conv/inner"));
  fs::create_directories(p("elsewhere"));
  // chips and via both lead to elsewhere, outside conv, while mine stays inside it.
  fs::create_directory_symlink(p("elsewhere"), p("conv/chips"));
  fs::create_directory_symlink(p("elsewhere"), p("conv/via"));
  fs::create_directory_symlink(p("conv/inner"), p("conv/mine"));
  // The first name is itself a link; in the second the link is a parent and sub does not exist
  // yet.
  for (const std::string dir : {"chips", "via/sub"}) {
    SCOPED_TRACE(dir);
    auto args = convert;
    args.push_back(dir);
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // The message gives the resolved path. sub is appended afterwards because canonical fails on a
    // path that does not exist.
    fs::path leads = fs::canonical(p("elsewhere"));
    if (dir != "chips") leads /= "sub";
    EXPECT_EQ(r.err, "chip_dir must be a folder inside the output folder, got '" + dir +
                         "', which leads to " + leads.string() + "\n");
    // Empty means that not even sub was made before the refusal.
    EXPECT_TRUE(fs::is_empty(p("elsewhere")));
  }
  auto args = convert;
  args.push_back("mine");
  const auto r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = data::TavrinDoc::load(p("conv/tavrin.json"));
  ASSERT_FALSE(doc.images.empty());
  // The document keeps the folder name given on the command line, not the one the link resolves
  // to.
  EXPECT_EQ(doc.images[0]->file_name.rfind("mine/", 0), 0u);
  const fs::path chip = fs::path(doc.images[0]->file_name).filename();
  // Looking under conv/inner shows that the link was followed, not replaced by a new folder.
  EXPECT_TRUE(fs::is_regular_file(fs::path(p("conv/inner")) / chip));
}

// Two runs into one folder would mix their files: while one run holds the folder, every verb
// that writes a set there is refused in one line and leaves the folder as it was.
TEST_F(CliOutputs, ASecondRunIntoAHeldFolderIsRefused) {
  const std::string held = p("held");
  // The lock is a named object so that it lives to the end of the test; a temporary would be gone
  // before the first run, and each run below has to find the folder held.
  const core::FolderLock lock(held);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"split", {"split", p("out/train.tavrin.json"), held, "--val", "0.5"}},
      {"convert", {"convert", p("v.geojson"), p("labels.json"), held, "--raster", p("scene.tif"),
                   "--class-const", "road"}},
      {"synth", {"synth", held, "--labelspace", kLabelspace, "--n-images", "1", "--size", "32"}},
#ifdef QT_WITH_TORCH
      {"train", {"train", "--train", p("out/train.tavrin.json"), "--val", p("out/train.tavrin.json"),
                 "--labelspace", kLabelspace, "-o", held}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "output folder " + held + " is in use by another run (its lock file " + held +
                         "/.tavrin.lock is held)\n");
    // Only the lock file may be there: no output or temporary file from the refused run, and
    // nothing left by the case before. With a single expected name, the order of iteration does
    // not matter.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(held)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".tavrin.lock"});
  }
}

}  // namespace
}  // namespace quoril_tavrin
