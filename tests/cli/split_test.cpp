#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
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

// The split files in `out` that are not temporaries, with their contents.
std::map<std::string, std::string> split_set(const fs::path& out) {
  std::map<std::string, std::string> set;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp") == std::string::npos) set[name] = testing::read_file(e.path());
  }
  return set;
}

TEST(CliSplit, AnInterruptedSplitLeavesTheEarlierSetWholeAndTheNextRunWritesANewOne) {
  testing::TempDir dir;
  std::string images, anns;
  for (int i = 0; i < 8; ++i) {
    images += std::string(i ? ", " : "") + R"({"id": )" + std::to_string(i) +
              R"(, "file_name": "p)" + std::to_string(i) + R"(.png", "width": 8, "height": 8})";
  }
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_file(doc, R"({"categories": [{"id": 1, "name": "road", "n_points": 2}], "images": [)" +
                      images + "]}");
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
    ::setenv("QT_TEST_KILL_AT", point, 1);
    const auto killed = testing::run_tavrin(second, dir.path());
    ::unsetenv("QT_TEST_KILL_AT");
    EXPECT_TRUE(killed.status == -1 || killed.status == 128 + SIGKILL) << killed.status;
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

}  // namespace
}  // namespace quoril_tavrin
