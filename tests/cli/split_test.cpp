#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/folder_lock.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/splits.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace quoril_tavrin {
namespace {

using testing::write_file;

namespace fs = std::filesystem;

// Four photos of two sites; the pattern keys them by site, so a site never straddles the split.
const char* kDoc = R"({"info": {"format": "tavrin-json", "version": "1.0"},
  "categories": [{"id": 1, "name": "road", "n_points": 4}, {"id": 2, "name": "rail", "n_points": 2}],
  "images": [{"id": 0, "file_name": "site1_a.png", "width": 64, "height": 64},
             {"id": 1, "file_name": "site2_a.png", "width": 64, "height": 64},
             {"id": 2, "file_name": "site1_b.png", "width": 64, "height": 64},
             {"id": 3, "file_name": "site2_b.png", "width": 64, "height": 64}],
  "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [[1, 1], [9, 9]]},
                  {"id": 1, "image_id": 2, "category_id": 1, "points": [[1, 1], [9, 9]]},
                  {"id": 2, "image_id": 1, "category_id": 2, "points": [[1, 1], [9, 9]]}]})";

TEST(CliSplit, WritesTheSplitAndReportsFilesCountsAndWarnings) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_file(doc, kDoc);
  const fs::path out = dir.path() / "out";
  const auto r = testing::run_tavrin({"split", doc.string(), out.string(), "--val", "0.5",
                                      "--seed", "3", "--group-regex", "^(site\\d+)_"},
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto manifest = core::load_json_file(out / "split.json");
  EXPECT_EQ(manifest["regex"], "^(site\\d+)_");
  EXPECT_EQ(manifest["val_frac"], 0.5);
  ASSERT_EQ(manifest["n_groups"], 2);
  const std::string site1 = manifest["groups"]["site1"].get<std::string>();
  const auto part = data::TavrinDoc::load(out / (site1 + ".tavrin.json"));
  ASSERT_EQ(part.images.size(), 2u);
  EXPECT_EQ(part.images[0]->file_name, "site1_a.png");
  EXPECT_EQ(part.images[1]->file_name, "site1_b.png");

  const std::string site1_line = site1 + ": " + (out / (site1 + ".tavrin.json")).string() +
                                 " (2 images, 2 annotations, 1 groups)\n";
  EXPECT_NE(r.out.find(site1_line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("manifest: " + (out / "split.json").string() + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("split_doc: split 'train' has only 1 group(s)"), std::string::npos) << r.err;
}

TEST(CliSplit, BadFractionsAndBadStrategiesAreUsageErrors) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_file(doc, kDoc);
  const auto bad = testing::run_tavrin({"split", doc.string(), (dir.path() / "o").string(),
                                        "--val", "0.6", "--test", "0.4"},
                                       dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "--test: must be below 0.4 with --val 0.6, got 0.4\n");
  EXPECT_FALSE(fs::exists(dir.path() / "o"));
  const auto usage = testing::run_tavrin(
      {"split", doc.string(), (dir.path() / "o").string(), "--strategy", "Group"}, dir.path());
  EXPECT_EQ(usage.status, 2);
}

TEST(CliSplit, DocumentErrorsNameTheFileAndTheRecord) {
  testing::TempDir dir;
  const std::string image = R"({"id": 0, "file_name": "a.png", "width": 8, "height": 8})";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after "<file>: "
    std::vector<std::string> more = {};
  };
  const Case cases[] = {
      {"info_not_an_object", R"({"info": 5, "images": [)" + image + "]}", "info must be an object"},
      {"duplicate_image_id", R"({"images": [)" + image + ", " + image + "]}",
       "duplicate image id 0"},
      {"category_without_id", R"({"categories": [{"name": "road"}], "images": [)" + image + "]}",
       "categories[0]: 'id'"},
      {"category_without_name", R"({"categories": [{"id": 2}], "images": [)" + image + "]}",
       "category id 2: 'name'"},
      {"parent_not_an_object",
       R"({"images": [{"id": 4, "file_name": "a.png", "width": 8, "height": 8, "parent": 1}]})",
       "image id 4: parent must be an object", {"--strategy", "spatial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path doc = dir.path() / (std::string(c.name) + ".json");
    write_file(doc, c.text);
    std::vector<std::string> args = {"split", doc.string(), (dir.path() / "o").string()};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const auto r = testing::run_tavrin(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, doc.string() + ": " + c.want + "\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "o"));
}

TEST(CliSplit, FileNamesHoldingLoneSurrogatesSplitAsTheDocumentFormatReadsThem) {
  // "\ud800" is read and written again as such; keys derived from such names keep it.
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.json";
  write_file(doc, R"({"categories": [{"id": 1, "name": "road"}],
    "images": [{"id": 0, "file_name": "site\ud800_1.png", "width": 8, "height": 8},
               {"id": 1, "file_name": "other_1.png", "width": 8, "height": 8}],
    "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [[1, 1], [5, 5]]},
                    {"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 1], [5, 5]]}]})");
  const auto r = testing::run_tavrin({"split", doc.string(), (dir.path() / "o").string(), "--val",
                                      "0.5", "--group-regex", "^([a-z]+.)_"},
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string manifest = testing::read_file(dir.path() / "o" / "split.json");
  EXPECT_NE(manifest.find(R"("site\ud800")"), std::string::npos) << manifest;
  const data::TavrinDoc back = data::TavrinDoc::load(dir.path() / "o" / "train.tavrin.json");
  const data::TavrinDoc val = data::TavrinDoc::load(dir.path() / "o" / "val.tavrin.json");
  EXPECT_EQ(back.images.size() + val.images.size(), 2u);
}

// The split files in `out` that are not temporaries (nor the folder's lock), with their
// contents.
std::map<std::string, std::string> split_set(const fs::path& out) {
  std::map<std::string, std::string> set;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") == std::string::npos && name != core::LOCK_FILE_NAME) {
      set[name] = testing::read_file(e.path());
    }
  }
  return set;
}

testing::RunResult run_killed_at(const char* point, const std::vector<std::string>& args,
                                 const fs::path& scratch) {
  ::setenv("QT_TEST_KILL_AT", point, 1);
  const auto killed = testing::run_tavrin(args, scratch);
  ::unsetenv("QT_TEST_KILL_AT");
  EXPECT_TRUE(killed.status == -1 || killed.status == 128 + SIGKILL) << killed.status;
  return killed;
}

// Eight images, one group each, so that every split of them differs.
void write_eight_images(const fs::path& doc) {
  std::string images;
  for (int i = 0; i < 8; ++i) {
    images += std::string(i ? ", " : "") + R"({"id": )" + std::to_string(i) +
              R"(, "file_name": "p)" + std::to_string(i) + R"(.png", "width": 8, "height": 8})";
  }
  write_file(doc, R"({"categories": [{"id": 1, "name": "road", "n_points": 2}], "images": [)" +
                      images + "]}");
}

TEST(CliSplit, AnInterruptedSplitLeavesTheEarlierSetWholeAndTheNextRunWritesANewOne) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_eight_images(doc);
  const fs::path out = dir.path() / "out";
  const std::vector<std::string> first = {"split", doc.string(), out.string(), "--strategy",
                                          "random", "--val", "0.5", "--seed", "1"};
  ASSERT_EQ(testing::run_tavrin(first, dir.path()).status, 0);
  const auto earlier = split_set(out);
  ASSERT_EQ(earlier.size(), 3u);  // train, val, manifest

  // The new split has a test part and other seeds, so every file of it differs.
  const std::vector<std::string> second = {"split", doc.string(), out.string(), "--strategy",
                                           "random", "--val", "0.25", "--test", "0.25",
                                           "--seed", "2"};
  for (const char* point : {"split:staged-train", "split:staged-val", "split:staged-test"}) {
    SCOPED_TRACE(point);
    run_killed_at(point, second, dir.path());
    EXPECT_EQ(split_set(out), earlier);
  }

  ASSERT_EQ(testing::run_tavrin(second, dir.path()).status, 0);
  const auto now = split_set(out);
  ASSERT_EQ(now.size(), 4u);
  const core::Json manifest = core::parse_json(now.at("split.json"));
  EXPECT_EQ(manifest["seed"], 2);
  // Every image is in exactly one part, and the manifest counts what the parts hold.
  std::int64_t total = 0;
  for (const char* part : {"train", "val", "test"}) {
    const auto d = data::TavrinDoc::load(out / (std::string(part) + ".tavrin.json"));
    EXPECT_EQ(manifest["counts"][part]["images"], static_cast<std::int64_t>(d.images.size()));
    total += static_cast<std::int64_t>(d.images.size());
  }
  EXPECT_EQ(total, 8);
}

// A run stopped at any of its renames leaves parts of two splits side by side; the readers
// refuse each part the manifest does not name, so that no image is read on both sides.
TEST(CliSplit, ASplitStoppedBetweenItsRenamesLeavesNoPartThatReadersTake) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_eight_images(doc);
  const auto args = [&](const fs::path& out, bool three, const char* seed) {
    std::vector<std::string> a = {"split", doc.string(), out.string(), "--strategy", "random",
                                  "--val", three ? "0.25" : "0.5", "--seed", seed};
    if (three) a.insert(a.end(), {"--test", "0.25"});
    return a;
  };
  // What each run writes when it is not stopped.
  const fs::path whole2 = dir.path() / "whole2", whole3 = dir.path() / "whole3";
  ASSERT_EQ(testing::run_tavrin(args(whole2, false, "1"), dir.path()).status, 0);
  ASSERT_EQ(testing::run_tavrin(args(whole3, true, "2"), dir.path()).status, 0);
  const auto two = split_set(whole2), three = split_set(whole3);

  struct Case {
    const char* point;
    bool from_three;  // the folder held the three-part split, and the run writes two parts
  };
  const Case cases[] = {{"split:renamed-manifest", false}, {"split:renamed-train", false},
                        {"split:renamed-val", false},      {"split:renamed-test", false},
                        {"split:renamed-train", true},     {"split:renamed-val", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.from_three ? " over three parts" : " over two"));
    const fs::path out = dir.path() / "out";
    fs::remove_all(out);
    ASSERT_EQ(testing::run_tavrin(args(out, c.from_three, c.from_three ? "2" : "1"), dir.path())
                  .status,
              0);
    run_killed_at(c.point, args(out, !c.from_three, c.from_three ? "1" : "2"), dir.path());
    const auto& target = c.from_three ? two : three;
    std::set<std::string> seen;
    for (const char* part : {"train", "val", "test"}) {
      const fs::path path = out / (std::string(part) + ".tavrin.json");
      if (!fs::exists(path)) continue;
      bool taken = true;
      try {
        data::check_split_member(path);
      } catch (const core::ValueError&) {
        taken = false;
      }
      // A part that readers take is the interrupted run's own.
      const std::string name = path.filename().string();
      if (taken) {
        EXPECT_EQ(testing::read_file(path), target.at(name)) << name;
      } else {
        EXPECT_NE(testing::read_file(path), target.count(name) ? target.at(name) : "") << name;
      }
      if (!taken) continue;
      for (const auto& img : data::TavrinDoc::load(path).images) {
        EXPECT_TRUE(seen.insert(img->file_name).second) << img->file_name << " in two parts";
      }
    }
  }

  // The readers refuse such a part in one line naming it.
  const fs::path out = dir.path() / "out";
  const fs::path val = out / "val.tavrin.json";
  fs::copy_file(out / "train.tavrin.json", val, fs::copy_options::overwrite_existing);
  const auto r = testing::run_tavrin({"eval", val.string(), val.string()}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, val.string() + " does not match its split manifest " +
                       (out / "split.json").string() +
                       ": the folder holds parts of two splits (a run stopped midway, or two "
                       "runs at once); split again\n");
}

// Chips of a raster smaller than convert's default group block all share one group, so val
// gets nothing; the warning says which block to shrink, and to what.
TEST(CliSplit, AnEmptyValOfOneRastersChipsNamesTheBlockToShrink) {
  testing::TempDir dir;
  // The 4 x 4 chips of 768 px, stride 640, that convert cuts from a 2560 px raster.
  const int origins[] = {0, 640, 1280, 1792};
  std::string images;
  for (int i = 0; i < 16; ++i) {
    images += std::string(i ? ", " : "") + R"({"id": )" + std::to_string(i) +
              R"(, "file_name": "chips/c)" + std::to_string(i) +
              R"(.png", "width": 768, "height": 768, "group": "scene/blk_0_0", )" +
              R"("parent": {"image": "scene", "x0": )" + std::to_string(origins[i % 4]) +
              R"(, "y0": )" + std::to_string(origins[i / 4]) + "}}";
  }
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_file(doc, R"({"info": {"conversion": {"raster_size": [2560, 2560], "options": )"
                  R"({"tile": true, "chip": 768, "overlap": 128, "group_block": 4096}}}, )"
                  R"("images": [)" + images + "]}");
  struct Case {
    const char* strategy;
    std::string fix;
  };
  const Case cases[] = {
      {"group", "convert again with a smaller tavrin convert --group-block (such as 640)"},
      {"spatial", "split again with a smaller --block (such as 640)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    const auto r = testing::run_tavrin(
        {"split", doc.string(), (dir.path() / c.strategy).string(), "--strategy", c.strategy},
        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: split 'val' has no images: the chips form only 1 group(s), one "
                         "per 4096 px block of the raster; " + c.fix + "\n"),
              std::string::npos)
        << r.err;
  }
  // With the suggested block the chips form nine groups, and val gets some.
  const auto r = testing::run_tavrin({"split", doc.string(), (dir.path() / "small").string(),
                                      "--strategy", "spatial", "--block", "640"},
                                     dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("has no images"), std::string::npos) << r.err;
  EXPECT_EQ(core::load_json_file(dir.path() / "small/split.json")["n_groups"], 9);
}

}  // namespace
}  // namespace quoril_tavrin
