/*
 * Runs the check-env verb twice in a scratch folder, first with --json and then plain, and holds
 * the text report to the entries parsed from the JSON one.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

TEST(CliCheckEnv, JsonReportsTheLinkedTensorLibraryAndTextShowsTheSameEntries) {
  testing::TempDir dir;
  const auto as_json = testing::run_tavrin({"check-env", "--json"}, dir.path());
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.err, "");
  const core::Json env = core::parse_json(as_json.out);
  std::vector<std::string> keys;
  for (const auto& item : env.items()) keys.push_back(item.key());
  // Slicing off the first eight keys needs at least eight; entries after them are free to vary.
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
            (std::vector<std::string>{"quoril_tavrin", "compiler", "platform", "cpu", "git",
                                      "torch", "cuda", "cudnn"}));
  ASSERT_TRUE(env["torch"].is_string());
  // rfind from position 0 returns 0 only for a prefix, so this rejects a torch entry that says
  // unavailable.
  EXPECT_NE(env["torch"].get<std::string>().rfind("unavailable: ", 0), 0u) << env["torch"];

  const auto as_text = testing::run_tavrin({"check-env"}, dir.path());
  ASSERT_EQ(as_text.status, 0) << as_text.err;
  std::string want;
  for (const auto& item : env.items()) want += item.key() + ": " + core::str(item.value()) + "\n";
  EXPECT_EQ(as_text.out, want);
}

}  // namespace
}  // namespace quoril_tavrin
