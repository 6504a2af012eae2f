// Sizes beyond what a count or the machine can hold: every verb that turns a size option
// into an allocation fails with one line naming the request, never a crash or a bare
// allocator or drawing-library message.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin {
namespace {

namespace fs = std::filesystem;

TEST(CliLimits, HugeSizesFailWithOneClearLine) {
  testing::TempDir dir;
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  ASSERT_TRUE(testing::write_small_scene(dir.path()));
  testing::write_file(dir.path() / "doc.json", R"({"categories": [{"id": 1, "name": "road",
    "n_points": 2}], "images": [{"id": 0, "file_name": "a.png", "width": 8, "height": 8}],
    "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [[1, 1], [7, 7]]}]})");
  ASSERT_TRUE(testing::write_raster(dir.path() / "in.png",
                                    {.width = 32, .height = 32, .driver = "PNG"}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Ends in --chip without a value, so that each case appends its own size through with().
  const std::vector<std::string> convert = {"convert", p("v.geojson"), p("labels.json"),
                                            p("conv"), "--raster", p("scene.tif"),
                                            "--class-const", "road", "--tile", "--neg-keep", "1",
                                            "--chip"};
  // Takes the base list by value, so appending leaves convert unchanged for the next case.
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The sizes sit around 64-bit limits. 4294967296 is 2^32, so its square is 2^64 and wraps to 0
  // in 64 bits. 3037000500 is the smallest integer whose square, 9223372037000250000, exceeds the
  // signed maximum 9223372036854775807. 100000000 overflows nothing, but 100000000 x 100000000 x 3
  // is 3 x 10^16 bytes. For eval, 2147483647 is the largest signed 32-bit integer, and the amount
  // that follows the expected text is left open.
  const std::vector<Case> cases = {
      {"chip_count_overflows", with(convert, {"4294967296"}),
       "image of 4294967296 x 4294967296 x 3 bytes is too large\n"},
      {"chip_count_just_overflows", with(convert, {"3037000500"}),
       "image of 3037000500 x 3037000500 x 3 bytes is too large\n"},
      {"chip_beyond_memory", with(convert, {"100000000"}),
       "image of 100000000 x 100000000 x 3 bytes is too large\n"},
      {"synth_size_overflows",
       {"synth", p("s1"), "--labelspace", p("labels.json"), "--n-images", "1", "--size",
        "4294967296"},
       "image of 4294967296 x 4294967296 x 3 bytes is too large\n"},
      {"synth_size_beyond_memory",
       {"synth", p("s2"), "--labelspace", p("labels.json"), "--n-images", "1", "--size",
        "3037000500"},
       "image of 3037000500 x 3037000500 x 3 bytes is too large\n"},
      {"eval_n_samples_beyond_memory",
       {"eval", p("doc.json"), p("doc.json"), "--n-samples", "2147483647"},
       "--n-samples 2147483647: lines resampled to 2147483647 vertices take about "},
#ifdef QT_WITH_TORCH
      {"predict_chip_overflows",
       {"predict", std::string(QT_FIXTURES) + "/predict_tiny_detr.pt", p("in.png"), "-o",
        p("pred.json"), "--mode", "tiled", "--chip", "4294967296", "--device", "cpu"},
       "image of 4294967296 x 4294967296 x 3 bytes is too large\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testing::run_tavrin(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    // Progress lines may come first; the error is the last line.
    const auto cut = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
    // The search for the previous newline starts one character before the final one; otherwise it
    // would find that one and leave last empty. For "a", newline, "b", newline it starts at index
    // 2, finds the newline at 1 and yields the second line. With a single line nothing is found
    // and the whole text is used.
    const std::string last = cut == std::string::npos ? r.err : r.err.substr(cut + 1);
    EXPECT_TRUE(last.starts_with(c.want) && last.ends_with("\n")) << r.err;
  }
  // A failed synth leaves no folders behind.
  EXPECT_FALSE(fs::exists(dir.path() / "s1"));
}

}  // namespace
}  // namespace quoril_tavrin
