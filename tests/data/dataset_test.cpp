/*
 * Checks how annotated images become training samples and batches, and how bad input is reported.
 * Fixture writes small PNGs with a matching document into a temporary directory, and LineDataset
 * turns them into frames, normalised line targets and ground truth. BatchLoader then groups those
 * samples along an index order from epoch_order. The datasets read image files on demand, so a
 * Fixture has to outlive them, and several tests change its files after construction to provoke
 * errors. Later tests cap a child process's memory to make thread creation fail, and check how
 * DatasetOptions is read from a configuration.
 */
#include "quoril_tavrin/data/dataset.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/data/viz.hpp"
#include "support/expect_error.hpp"
#include "support/labelspaces.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::data {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::expect_error;

// A document of `sizes` (w, h) images, each a horizontal gradient so that flips show,
// with one 4-vertex road per image running left to right.
struct Fixture {
  // Holds the image files for as long as the fixture lives; datasets made from it open them on
  // each read, not at construction.
  testing::TempDir dir;
  TavrinDoc doc;

  explicit Fixture(const std::vector<std::pair<int, int>>& sizes) {
    doc.categories = {std::make_shared<Json>(Json{{"id", 1}, {"name", "road"}, {"n_points", 4}}),
                      std::make_shared<Json>(Json{{"id", 2}, {"name", "lane"}, {"n_points", 2}})};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto [w, h] = sizes[i];
      RgbImage img({h, w, 3});
      // Values rise from 0 at the left edge. At width 32 the last column holds 31 * 255 / 32 =
      // 247, so comparing the two ends of a row tells whether it was mirrored.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) img(y, x, c) = static_cast<std::uint8_t>(x * 255 / w);
      const std::string name = "images/" + std::to_string(i) + ".png";
      save_rgb(dir.path() / name, img);
      auto im = std::make_shared<TavrinImage>();
      // Image ids start at 10 while indices start at 0, so a mix-up of the two shows. Tests
      // subtract 10 to get the index back.
      im->id = static_cast<std::int64_t>(i) + 10;
      im->file_name = name;
      im->width = w;
      im->height = h;
      doc.add_image(im);
      auto ann = std::make_shared<TavrinAnnotation>();
      ann->id = static_cast<std::int64_t>(i);
      ann->image_id = im->id;
      ann->category_id = 1;
      ann->points = Points(4, 2);
      // x grows along the road only when w is above 22, which the tests that check target points
      // keep to (64, 40 and 32). The last vertex depends on the image size; for 64x32 it is (62,
      // 29).
      ann->points << 2, 3, 10, 5, 20, 8, w - 2.0, h - 3.0;
      doc.add_annotation(ann);
    }
  }

  LineDataset dataset(DatasetOptions o) const {
    return LineDataset(doc, "train.json", testing::roads(4), dir.path(), o);
  }
};

// Options for a square frame without heatmap targets. Tests of tiled mode pass 0 and set the chip
// size themselves.
DatasetOptions whole(std::int64_t side) {
  DatasetOptions o;
  o.mode = "whole";
  o.size_hw = {side, side};
  o.target.with_heatmap = false;
  return o;
}

TEST(LineDataset, WholeModeLetterboxesImageLinesAndKeepsGroundTruthInImagePixels) {
  // Fitting 64x32 into 32x32 takes the smaller ratio, 32 / 64 = 1/2. The content becomes 32x16,
  // which leaves (32 - 16) / 2 = 8 border rows above and below.
  const Fixture f({{64, 32}});
  const FrameSample s = f.dataset(whole(32)).get(0, 0);
  EXPECT_EQ(s.image_id, 10);
  EXPECT_EQ(s.image->shape(), (std::vector<std::int64_t>{32, 32, 3}));
  EXPECT_EQ(s.frame_wh, (std::array<double, 2>{32, 32}));
  // Scaled by 1/2 and centred vertically: rows 0..7 and 24..31 are border.
  EXPECT_EQ((*s.image)(0, 16, 0), 114);
  // Frame column 16 shows image column 32 or so, where the gradient is about 32 * 255 / 64 = 127,
  // clear of the border value 114.
  EXPECT_NE((*s.image)(16, 16, 0), 114);
  ASSERT_EQ(s.target.size(), 1);
  EXPECT_NEAR(s.target.points(0, 0, 0), 1.0 / 32, 1e-6);           // x 2 -> 1 px
  EXPECT_NEAR(s.target.points(0, 0, 1), (8 + 1.5) / 32, 1e-6);     // y 3 -> 1.5 px + 8 border
  // The affine maps the frame back to the image, where the ground truth stays.
  const Points back = geometry::transform_points(Points{{1.0, 9.5}}, s.to_image_px);
  // Undoes the letterbox: x = 1 / 0.5 = 2, and y = (9.5 - 8) / 0.5 = 3, the first annotated
  // vertex.
  EXPECT_NEAR(back(0, 0), 2.0, 1e-9);
  EXPECT_NEAR(back(0, 1), 3.0, 1e-9);
  ASSERT_EQ(s.gt.size(), 1u);
  EXPECT_EQ(s.gt[0].points(3, 0), 62.0);
}

TEST(LineDataset, TiledModePadsASmallerImageAtTheTopLeftWithoutResizing) {
  const Fixture f({{40, 24}});
  DatasetOptions o = whole(0);
  o.mode = "tiled";
  o.chip = 48;
  o.pad_value = 7;
  const FrameSample s = f.dataset(o).get(0, 0);
  EXPECT_EQ(s.image->shape(), (std::vector<std::int64_t>{48, 48, 3}));
  // Column 39 is the image's last and keeps its exact gradient value, 248, which resampling could
  // change. Column 40 and row 24 are the first padded ones.
  EXPECT_EQ((*s.image)(0, 39, 0), 39 * 255 / 40);
  EXPECT_EQ((*s.image)(0, 40, 0), 7);
  EXPECT_EQ((*s.image)(24, 0, 0), 7);
  EXPECT_TRUE(s.to_image_px.isIdentity());
  // Targets are divided by the chip side, not by the image width: the last vertex, x = 40 - 2 =
  // 38, becomes 38 / 48.
  EXPECT_NEAR(s.target.points(0, 3, 0), 38.0 / 48, 1e-6);
}

TEST(LineDataset, FlipsMirrorPixelsAndLinesKeepVertexOrderAndFollowTheSeed) {
  const Fixture f({{32, 32}});
  DatasetOptions o = whole(32);
  o.hflip = true;
  // With resampling off, the target's end points can be compared with the annotated vertices
  // directly.
  o.target.resample_all_to_pmax = false;
  const LineDataset plain = f.dataset(whole(32));
  const LineDataset flipping = f.dataset(o);
  const FrameSample ref = plain.get(0, 0);
  std::set<bool> seen;
  for (std::int64_t epoch = 0; epoch < 12; ++epoch) {
    const FrameSample s = flipping.get(0, epoch);
    const FrameSample again = flipping.get(0, epoch);
    EXPECT_EQ(*s.image, *again.image) << "same (seed, epoch, index), same draw";
    // Unflipped, column 0 is darker than column 31; a horizontal mirror reverses that.
    const bool mirrored = (*s.image)(0, 0, 0) > (*s.image)(0, 31, 0);
    seen.insert(mirrored);
    if (!mirrored) continue;
    EXPECT_EQ((*s.image)(5, 0, 0), (*ref.image)(5, 31, 0));
    // The road is canonical, so its target starts at the vertex with the smaller x, which
    // after the mirror is the last annotated vertex: x = 32 - 30.
    EXPECT_NEAR(s.target.points(0, 0, 0) * 32, 2.0, 1e-4);
    // A horizontal flip leaves y alone, so the last annotated vertex keeps y = 32 - 3 = 29.
    EXPECT_NEAR(s.target.points(0, 0, 1) * 32, 29.0, 1e-4);
    // Ground truth stays in the unflipped image.
    EXPECT_EQ(s.gt[0].points, ref.gt[0].points);
  }
  // The draws depend on nothing but seed, epoch and index, so this result is the same on every
  // run.
  EXPECT_EQ(seen.size(), 2u) << "both outcomes appear over 12 epochs";
}

TEST(LineDataset, BadDocumentsAreRefusedWithTheFileOrIdNamed) {
  const Fixture f({{32, 32}, {64, 40}});
  const LabelSpace ls = testing::roads(4);
  const TavrinDoc empty;
  expect_error<core::ValueError>([&] { LineDataset(empty, "t.json", ls, f.dir.path(), whole(32)); },
                                 "t.json: no images");

  // The subset is picked by image id, and these two ids cover the whole fixture.
  TavrinDoc stray = f.doc.subset(Json::array({10, 11}));
  // A copy of the annotation itself, not of its pointer: editing the shared one would also change
  // the fixture's document, which the later cases reuse.
  auto ann = std::make_shared<TavrinAnnotation>(*f.doc.annotations[0]);
  ann->id = 99;
  ann->image_id = 5;
  stray.annotations.push_back(ann);
  expect_error<core::ValueError>([&] { LineDataset(stray, "t.json", ls, f.dir.path(), whole(32)); },
                                 "t.json: annotation 99 lies on unknown image 5");
  // The document holds the same pointer, so these edits reach it. The image is now a known one,
  // which leaves the category as the only error.
  ann->image_id = 10;
  ann->category_id = 3;
  expect_error<core::ValueError>(
      [&] { LineDataset(stray, "t.json", ls, f.dir.path(), whole(32)); },
      "t.json: annotation 99 has category 3, which the label space does not know");

  // The category table must agree with the label space, id by id, by name or alias.
  TavrinDoc swapped = f.doc.subset(Json::array({10}));
  // Both names are known to the label space, but under each other's id, so looking up names alone
  // would miss the mismatch.
  swapped.categories = {std::make_shared<Json>(Json{{"id", 1}, {"name", "lane"}}),
                        std::make_shared<Json>(Json{{"id", 2}, {"name", "road"}})};
  expect_error<core::ValueError>(
      [&] { LineDataset(swapped, "t.json", ls, f.dir.path(), whole(32)); },
      "t.json: category 1 is 'lane' in the document but 'road' in label space 'roads'");
  swapped.categories = {std::make_shared<Json>(Json{{"id", 1}, {"name", " Road "}}),
                        std::make_shared<Json>(Json{{"id", 3}, {"name", "kerb"}})};
  expect_error<core::ValueError>(
      [&] { LineDataset(swapped, "t.json", ls, f.dir.path(), whole(32)); },
      "t.json: category 3 ('kerb') is not in label space 'roads'");
  // Without the unknown entry the document is accepted. So " Road " matches despite its capital
  // and blanks, and a document may list fewer categories than the label space.
  swapped.categories.pop_back();
  EXPECT_NO_THROW(LineDataset(swapped, "t.json", ls, f.dir.path(), whole(32)));

  // Chips larger than the training chip: the message names the chip that holds them all.
  DatasetOptions tiled = whole(0);
  // The first image, 32x32, fits a 48 px chip; the second fails by its width alone, as 40 rows
  // would fit. The suggested chip, 64, is its longer side.
  tiled.mode = "tiled";
  tiled.chip = 48;
  expect_error<core::ValueError>(
      [&] { f.dataset(tiled); },
      (f.dir.path() / "images/1.png").string() +
          ": image 64x40 is larger than the 48 px training chip (data.tiled.chip); train with a "
          "chip that holds every image (--set data.tiled.chip=64), cut the images into chips of "
          "at most 48 px (tavrin convert --tile --chip 48) or train with data.mode \"whole\"");
}

TEST(LineDataset, CheckImagesFindsMissingUnreadableAndResizedFilesBeforeTraining) {
  for (const int workers : {0, 3}) {
    SCOPED_TRACE(workers);
    // Built anew for each worker count because the test overwrites and deletes its files.
    Fixture f({{32, 32}, {32, 32}, {32, 32}});
    const LineDataset ds = f.dataset(whole(32));
    EXPECT_NO_THROW(ds.check_images(workers));
    // The shape is height first, so this file is 32 wide and 16 high, which the message gives as
    // 32x16.
    save_rgb(f.dir.path() / "images/2.png", RgbImage({16, 32, 3}));
    expect_error<core::ValueError>([&] { ds.check_images(workers); },
                                   (f.dir.path() / "images/2.png").string() +
                                       ": image is 32x16 but the document says 32x32");
    // Image 2 still has the wrong size, so two files are bad now. The error of the lower index
    // must be the one reported, whichever thread meets its file first.
    fs::remove(f.dir.path() / "images/1.png");
    expect_error<core::FileNotFoundError>(
        [&] { ds.check_images(workers); },
        "cannot read image " + (f.dir.path() / "images/1.png").string());
    // Reading a sample opens the file at that moment, so a file lost after construction gives the
    // same error here.
    expect_error<core::FileNotFoundError>(
        [&] { ds.get(1, 0); }, "cannot read image " + (f.dir.path() / "images/1.png").string());
  }
}

TEST(BatchLoader, HandsOutBatchesInOrderWithAnyWorkerCountAndPassesErrorsOn) {
  std::vector<std::pair<int, int>> sizes(7, {16, 16});
  Fixture f(sizes);
  const LineDataset ds = f.dataset(whole(16));
  const std::vector<std::int64_t> order = epoch_order(7, 3, 1, true);
  EXPECT_EQ(order, epoch_order(7, 3, 1, true));
  // A different third argument must give another shuffle, while equal arguments repeat the same
  // one.
  EXPECT_NE(order, epoch_order(7, 3, 2, true));
  // Sorting the shuffled order must give the unshuffled one, so shuffling neither drops nor
  // repeats an index.
  std::vector<std::int64_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, epoch_order(7, 3, 1, false));

  for (const int workers : {0, 1, 4}) {
    SCOPED_TRACE(workers);
    BatchLoader loader(ds, order, 3, 0, {.workers = workers, .prefetch = 1});
    // Seven samples in batches of 3 make 3 batches; the short last one is kept, with a single
    // sample.
    EXPECT_EQ(loader.num_batches(), 3);
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> lengths;
    while (auto batch = loader.next()) {
      lengths.push_back(batch->size());
      for (const FrameSample& s : *batch) ids.push_back(s.image_id - 10);
    }
    // Workers may finish out of order, but batches have to come out in the order given.
    EXPECT_EQ(ids, order);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{3, 3, 1}));
    // The last argument skips 2 batches, or 6 samples. What remains is the single sample order[6],
    // and then the loader is exhausted.
    BatchLoader skipping(ds, order, 3, 0, {.workers = workers}, 2);
    EXPECT_EQ(skipping.next()->at(0).image_id - 10, order[6]);
    EXPECT_FALSE(skipping.next().has_value());
  }

  // In batches of 2 the samples are {0, 1}, {2, 3}, {4, 5} and {6}, so the missing file belongs to
  // the third. A worker may hit it early, yet the error must wait for that batch's turn.
  fs::remove(f.dir.path() / "images/4.png");
  BatchLoader loader(ds, epoch_order(7, 0, 0, false), 2, 0, {.workers = 2});
  EXPECT_NO_THROW(loader.next());
  EXPECT_NO_THROW(loader.next());
  expect_error<core::FileNotFoundError>([&] { loader.next(); },
                                        "cannot read image " + (f.dir.path() / "images/4.png").string());
}

// Runs `body` in a child process whose address space is capped a little above what it uses,
// so that thread stacks cannot be mapped; returns the child's exit status (-1 for a signal).
int with_address_space_cap(const std::function<int()>& body) {
  // The limit applies to a whole process and lasts, so a child takes it. The child leaves through
  // _exit, which runs no exit handlers or destructors and keeps it from carrying on with the
  // parent's tests.
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    // The first field of statm is the total mapped size in pages, the quantity that RLIMIT_AS
    // limits.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    // Leaves 24 MiB above current use. With stacks of 8 MiB, for example, 64 threads would need
    // 512 MiB, so starting them fails part way.
    const rlimit cap{used + (24u << 20), used + (24u << 20)};
    ::setrlimit(RLIMIT_AS, &cap);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A joinable std::thread that is destroyed calls std::terminate, which by default aborts.
  // Started threads left unjoined would thus show up here as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BatchLoader, ThreadsThatCannotStartAreOneErrorAfterTheStartedOnesAreJoined) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#endif
  const Fixture f({{16, 16}, {16, 16}});
  const LineDataset ds = f.dataset(whole(16));
  // Turns the outcome into an exit status, as the child can hand back little else: 0 for the
  // expected error, 2 for another message, 3 for none.
  auto refused = [](const std::function<void()>& start) {
    try {
      start();
    } catch (const core::OSError& e) {
      // rfind with position 0 matches at the start only; the rest of the message is left open.
      return std::string(e.what()).rfind("cannot start data-loading thread ", 0) == 0 ? 0 : 2;
    }
    return 3;  // every thread started: the cap was too loose to show anything
  };
  EXPECT_EQ(with_address_space_cap([&] {
              return refused([&] { BatchLoader(ds, epoch_order(2, 0, 0, false), 1, 0, {.workers = 64}); });
            }),
            0);
  EXPECT_EQ(with_address_space_cap([&] { return refused([&] { ds.check_images(64); }); }), 0);
}

TEST(DatasetOptions, FromConfigReadsDataModelAndFlipSettings) {
  Json cfg = Json::parse(R"({"model": {"name": "tavrin_detr", "aux_heatmap": true, "heatmap_sigma": 3.0},
    "data": {"mode": "whole", "whole": {"size": [96, 128], "pad_value": 0}, "tiled": {"chip": 256},
             "heatmap_stride": 8, "resample_all_to_pmax": true},
    "train": {"hflip": true, "vflip": false, "seed": 5}})");
  const DatasetOptions o = DatasetOptions::from_cfg(cfg, true);
  // The configured pair is height first, so 96 is the height and 128 the width.
  EXPECT_EQ(o.size_hw, (std::array<std::int64_t, 2>{96, 128}));
  EXPECT_EQ(o.pad_value, 0);
  EXPECT_EQ(o.chip, 256);
  EXPECT_TRUE(o.target.with_heatmap);
  EXPECT_EQ(o.target.heatmap_stride, 8);
  EXPECT_EQ(o.target.heatmap_sigma, 3.0);
  EXPECT_TRUE(o.target.resample_all_to_pmax);
  EXPECT_TRUE(o.hflip);
  EXPECT_FALSE(o.vflip);
  EXPECT_EQ(o.seed, 5);
  // The second argument says whether the options are for training. Without it both flips stay off,
  // although the configuration still sets hflip.
  const DatasetOptions val = DatasetOptions::from_cfg(cfg, false);
  EXPECT_FALSE(val.hflip || val.vflip);
  // aux_heatmap remains true in the configuration, yet no heatmap target is expected for this
  // model name.
  cfg["model"]["name"] = "tavrin_centernet";
  EXPECT_FALSE(DatasetOptions::from_cfg(cfg, false).target.with_heatmap);
  struct Case {
    const char* name;
    const char* section;
    const char* key;
    Json value;
    std::string message;
  };
  // Values of the wrong type are refused rather than converted: 1 does not pass for true, the text
  // "false" is no boolean, and 2.5 is not cut to 2.
  const Case cases[] = {
      {"mode", "data", "mode", "tiles", "data.mode must be 'whole' or 'tiled', got 'tiles'"},
      {"flip_as_text", "train", "hflip", "false", "train.hflip must be true or false, got 'false'"},
      {"slots_as_number", "data", "resample_all_to_pmax", 1,
       "data.resample_all_to_pmax must be true or false, got 1"},
      {"chip_fraction", "data", "heatmap_stride", 2.5, "data.heatmap_stride must be an integer, got 2.5"},
      {"seed_text", "train", "seed", "x", "train.seed must be an integer, got 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one bad value from hiding the next.
    Json bad = cfg;
    bad[c.section][c.key] = c.value;
    expect_error<core::ValueError>([&] { DatasetOptions::from_cfg(bad, true); }, c.message);
  }
  // 256 is the first value above the range; stored in a byte it would wrap to 0.
  cfg["data"]["whole"]["pad_value"] = 256;
  expect_error<core::ValueError>([&] { DatasetOptions::from_cfg(cfg, false); },
                                 "data.whole.pad_value must be in 0..255, got 256");
}

}  // namespace
}  // namespace quoril_tavrin::data
