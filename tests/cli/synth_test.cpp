/*
 * Runs the synth verb as a user would and checks what it leaves behind. Each test points the
 * program at a folder inside its own temporary directory, then judges the run by its exit status,
 * its printed text and the files in that folder. The info.synth block of the saved tavrin.json
 * records the options the generator received, so parsed values and defaults are read back from
 * there.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

const std::string kLabelspace = std::string(QT_FIXTURES) + "/labelspace_roads.json";

TEST(CliSynth, EveryOptionReachesTheGenerator) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "set";
  const auto r = testing::run_tavrin(
      {"synth", out.string(), "--labelspace", kLabelspace, "--n-images", "3", "--size", "40",
       "--seed", "9", "--noise", "0.5", "--min-lines", "2", "--max-lines", "3", "--thickness",
       "1", "2", "--background", "blank", "--geo", "--formats", "cvat", "--no-allow-exit"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = data::TavrinDoc::load(out / "tavrin.json");
  // The dump is compared as text, so the order of the keys and the spelling of the numbers count
  // as well as the values.
  EXPECT_EQ(core::dump_json(doc.info["synth"]),
            R"({"n_images": 3, "size": 40, "seed": 9, "noise": 0.5, "min_lines": 2, )"
            R"("max_lines": 3, "thickness": [1, 2], "background": "blank", "geo": true, )"
            R"("formats": ["cvat"], "allow_exit": false})");
  EXPECT_EQ(doc.images.size(), 3u);
  EXPECT_TRUE(fs::exists(out / "geo" / "tile.tif"));
  EXPECT_TRUE(fs::exists(out / "cvat.xml"));
  EXPECT_EQ(r.out, "wrote 3 images and " + std::to_string(doc.annotations.size()) +
                       " annotations to " + out.string() + "\n");
}

TEST(CliSynth, EmptyFormatsAndDefaults) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "set";
  // --formats comes last with no value after it, which must be stored as an empty list rather than
  // refused.
  const auto r = testing::run_tavrin(
      {"synth", out.string(), "--labelspace", kLabelspace, "--n-images", "0", "--formats"},
      dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto synth = data::TavrinDoc::load(out / "tavrin.json").info["synth"];
  EXPECT_EQ(core::dump_json(synth["formats"]), "[]");
  EXPECT_EQ(synth["size"], 256);
  EXPECT_EQ(synth["allow_exit"], true);
  EXPECT_EQ(core::dump_json(synth["thickness"]), "[2, 5]");
}

TEST(CliSynth, InvalidOptionsAreUsageErrors) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "set";
  // 31 is one below the smallest size, and the refusal must come before the output folder is
  // created.
  const auto r = testing::run_tavrin(
      {"synth", out.string(), "--labelspace", kLabelspace, "--size", "31"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "--size: must be 32 or more, got 31\n");
  EXPECT_FALSE(fs::exists(out));
  const auto usage = testing::run_tavrin({"synth", out.string()}, dir.path());
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace quoril_tavrin
