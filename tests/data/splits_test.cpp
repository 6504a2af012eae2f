/*
 * Tests how images are gathered into groups, how whole groups are dealt out to train, val and an
 * optional test part, and how the result is saved and checked again on reading. Small documents
 * are built in memory from rows of image id, group and category ids, passed to split_doc, and
 * judged by outputs that must agree: the split documents, the manifest and the raised warnings.
 * The last two tests first write a split to a temporary folder, because the reader's check
 * compares a document's digest with the manifest beside it. Many expectations are whole strings,
 * so key order, number format and wording count too.
 */
#include "quoril_tavrin/data/splits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/sha256.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace quoril_tavrin::data {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using core::Json;

Json parse(const std::string& text) { return core::parse_json(text); }

// An empty group is not the same as no group: "" is stored in the image, while std::nullopt leaves
// the field as TavrinImage sets it up. The stored-group cases below rely on being able to build
// both.
TavrinImage image_named(std::string file_name, std::optional<std::string> group = std::nullopt,
                        Json parent = nullptr, std::int64_t id = 0) {
  TavrinImage img;
  img.id = id;
  img.file_name = std::move(file_name);
  img.width = img.height = 64;
  if (group) img.group = *group;
  img.parent = std::move(parent);
  return img;
}

// A document whose images are (file name, group, category ids of its annotations).
struct ImageRow {
  // Also names the file: id 4 gives img4.png, so a row with an empty group falls back to the key
  // img4 under the group strategy.
  std::int64_t id;
  std::string group;
  std::vector<std::int64_t> categories;
};

TavrinDoc make_doc(const std::string& categories, const std::vector<ImageRow>& rows) {
  TavrinDoc doc = TavrinDoc::new_(parse(categories));
  // Runs on across the rows, so annotation ids are unique in the document and not per image. Rows
  // with categories {1, 1} and {2} give annotations 0, 1 and 2.
  std::int64_t ann_id = 0;
  for (const ImageRow& r : rows) {
    auto img = std::make_shared<TavrinImage>(
        image_named("img" + std::to_string(r.id) + ".png", r.group, nullptr, r.id));
    doc.add_image(img);
    for (std::int64_t c : r.categories) {
      auto a = std::make_shared<TavrinAnnotation>();
      a->id = ann_id++;
      a->image_id = r.id;
      a->category_id = c;
      // The matrix needs its size before the comma list fills it. Eigen fills row by row, so the
      // two vertices are (0, 0) and (5, 5).
      a->points = Points(2, 2);
      a->points << 0, 0, 5, 5;
      doc.add_annotation(a);
    }
  }
  return doc;
}

const std::string kRoadRail = R"([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}])";

// Image id -> split name, read back from the split documents.
std::map<std::int64_t, std::string> placement(const SplitResult& r) {
  std::map<std::int64_t, std::string> out;
  auto take = [&out](const TavrinDoc& d, const std::string& name) {
    for (const auto& img : d.images) out[img->id] = name;
  };
  take(r.train, "train");
  take(r.val, "val");
  if (r.test) take(*r.test, "test");
  return out;
}

// Turns the outcome of a call into one string, so that a single comparison checks both the type
// and the text of the error. Another exception type gets a prefix and a normal return gives "<no
// error>", so neither can equal an expected ValueError message.
template <class F>
std::string value_error_of(F&& f) {
  try {
    f();
  } catch (const core::ValueError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------
// Group keys

TEST(GroupKeys, FileNameHeuristicTriesPatternExportPrefixDateThenStem) {
  struct Case {
    const char* name;
    const char* file_name;
    std::optional<std::string> regex;
    const char* want;
  };
  // Two cases show different views of a backslash. The pattern is matched against the path with
  // "/" in its place, so "^a/b" finds "a/b" in a\b\c.png, while the base name keeps it as a plain
  // character and gives a\b\IMG. A pattern that matches an empty text still decides the key, as
  // "x*" does with "", but an empty pattern counts as no pattern.
  const Case cases[] = {
      {"export_prefix", "IMG_2307_JPG.rf.0a1b2c.jpg", std::nullopt, "IMG_2307_JPG"},
      {"export_prefix_shortest", "x.rf.y.rf.z.jpg", std::nullopt, "x"},
      {"empty_export_prefix_falls_to_stem", ".rf.abc.jpg", std::nullopt, ".rf.abc"},
      {"date_in_directory", "survey/2021-03-04/cam1_001.png", std::nullopt, "2021-03-04"},
      {"date_with_unicode_digits", "cam/\u0662\u0660\u0662\u0661-\u0660\u0663-\u0660\u0664.png",
       std::nullopt, "\u0662\u0660\u0662\u0661-\u0660\u0663-\u0660\u0664"},
      {"stem_keeps_inner_dots", "dir/photo.final.jpg", std::nullopt, "photo.final"},
      {"hidden_file_is_its_own_stem", "a/.hidden", std::nullopt, ".hidden"},
      {"trailing_dot_kept", "name.", std::nullopt, "name."},
      {"empty_and_dot_components_dropped", "a/./b//c.png/", std::nullopt, "c"},
      {"empty_name", "", std::nullopt, ""},
      {"backslashes_are_ordinary_in_base_name", "a\\b\\IMG.rf.1.jpg", std::nullopt, "a\\b\\IMG"},
      {"pattern_group_one", "data/site12_003.png", "(site\\d+)_", "site12"},
      {"pattern_whole_match", "data/site12_003.png", "site\\d+", "site12"},
      {"pattern_matching_empty", "data/site12_003.png", "x*", ""},
      {"pattern_sees_slashes", "a\\b\\c.png", "^a/b", "a/b"},
      {"pattern_group_one_unused_gives_whole_match", "rail_b.png", "(a_)|(b)", "b"},
      {"pattern_without_match_falls_through", "IMG.rf.1.jpg", "zzz", "IMG"},
      {"empty_pattern_ignored", "dir/photo.jpg", "", "photo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_key_for_image(image_named(c.file_name), "group", {.regex = c.regex}), c.want);
  }
}

TEST(GroupKeys, StrategiesChooseBetweenIdStoredGroupAndRasterBlock) {
  // The origin is chosen around a block border: with blocks of 4096, x0 = 8192 is the first pixel
  // of block 2 and y0 = 4095 the last of block 0, hence blk_2_0.
  const Json chip = parse(R"({"image": "scene", "x0": 8192, "y0": 4095, "scale": 1.0})");
  struct Case {
    const char* name;
    TavrinImage img;
    const char* strategy;
    std::int64_t block;
    const char* want;
  };
  // Block indices are floored and not truncated: -1 / 4096 gives -1, and 4097.9 / 4096 gives 1. A
  // block size of 0 is raised to 1, so the indices equal the origin itself. A parent without an
  // image name leaves the part before the slash empty, and a parent that is an empty object counts
  // as no parent.
  const Case cases[] = {
      {"stored_group_wins", image_named("IMG.rf.1.jpg", "g7"), "group", 4096, "g7"},
      {"empty_stored_group_ignored", image_named("IMG.rf.1.jpg", ""), "group", 4096, "IMG"},
      {"random_is_the_id", image_named("a.png", "g7", chip, 17), "random", 4096, "17"},
      {"spatial_block", image_named("a.png", "g7", chip), "spatial", 4096, "scene/blk_2_0"},
      {"spatial_block_below_one_is_one", image_named("a.png", {}, chip), "spatial", 0,
       "scene/blk_8192_4095"},
      {"spatial_floor_of_negative_origin",
       image_named("a.png", {}, parse(R"({"x0": -1, "y0": 4097.9})")), "spatial", 4096,
       "/blk_-1_1"},
      {"spatial_without_parent_uses_group_rules", image_named("p/a.png", "g7"), "spatial", 4096,
       "g7"},
      {"spatial_empty_parent_uses_file_name", image_named("p/a.png", {}, Json::object()),
       "spatial", 4096, "a"},
      {"group_ignores_parent", image_named("p/a.png", {}, chip), "group", 4096, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_key_for_image(c.img, c.strategy, {.block = c.block}), c.want);
  }
}

TEST(GroupKeys, RefusesUnknownStrategiesAndBrokenPatternsWhenTheyAreUsed) {
  const TavrinImage img = image_named("a.png");
  // The strategy name is matched with its case, so "Group" is refused although "group" is valid.
  EXPECT_EQ(value_error_of([&] { group_key_for_image(img, "Group"); }),
            "strategy must be one of ('group', 'spatial', 'random'), got 'Group'");
  EXPECT_NE(value_error_of([&] { group_key_for_image(img, "group", {.regex = "(unclosed"}); }),
            "<no error>");
  // Not needed, not compiled.
  EXPECT_EQ(group_key_for_image(img, "random", {.regex = "(unclosed"}), "0");
  // A parent origin that is not a number must surface as ValueError, so that callers need not know
  // the JSON library's own exception types.
  EXPECT_THROW(group_key_for_image(image_named("a.png", {}, parse(R"({"x0": "east"})")), "spatial"),
               core::ValueError);
}

// ---------------------------------------------------------------------------
// split_doc

TEST(Splits, RefusesInvalidFractionsBeforeAnythingElse) {
  // The strategy is bad too; the fractions are checked first.
  const TavrinDoc doc = make_doc(kRoadRail, {{0, "", {1}}});
  struct Case {
    const char* name;
    double val, test;
    const char* want;
  };
  // Both fractions must lie in [0, 1) and their sum must stay below 1, so that train keeps a
  // share. NaN has its own case because it compares false with everything: a test written as "val
  // < 0 or val >= 1" would let it pass.
  const Case cases[] = {
      {"val_one", 1.0, 0.0, "invalid fractions val=1.0 test=0.0"},
      {"negative_test", 0.2, -0.1, "invalid fractions val=0.2 test=-0.1"},
      {"sum_one", 0.5, 0.5, "invalid fractions val=0.5 test=0.5"},
      {"nan", std::nan(""), 0.0, "invalid fractions val=nan test=0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error_of([&] {
                split_doc(doc, {.strategy = "nope", .val_frac = c.val, .test_frac = c.test});
              }),
              c.want);
  }
}

TEST(Splits, EmptyDocumentGivesEmptySplitsThatKeepCategoriesAndInfo) {
  const TavrinDoc doc = make_doc(kRoadRail, {});
  // Has to exist before split_doc runs, since it records the warnings raised during its lifetime.
  core::ScopedWarningCapture warnings;
  const SplitResult r = split_doc(doc, {.strategy = "not checked without images", .test_frac = 0.1});
  // Without images the strategy name is copied into the manifest unchecked. The whole text is
  // compared because the order of the keys is part of the format. The last pieces use the raw
  // string delimiter j, since "group(s)" followed by a quote would end a plain raw string early.
  EXPECT_EQ(core::dump_json(r.manifest),
            R"({"strategy": "not checked without images", "seed": 0, "val_frac": 0.2, )"
            R"("test_frac": 0.1, "block": 4096, "regex": null, "n_groups": 0, "groups": {}, )"
            R"("counts": {"train": {"images": 0, "annotations": 0, "groups": 0, )"
            R"("per_class": {"road": 0, "rail": 0}}, )"
            R"("val": {"images": 0, "annotations": 0, "groups": 0, "per_class": {"road": 0, "rail": 0}}, )"
            R"("test": {"images": 0, "annotations": 0, "groups": 0, "per_class": {"road": 0, "rail": 0}}}, )"
            R"j("warnings": ["split 'train' has only 0 group(s)", "split 'val' has only 0 group(s)", )j"
            R"j("split 'test' has only 0 group(s)"]})j");
  // The raised warnings carry the prefix "split_doc: ", while the manifest holds the same texts
  // without it.
  EXPECT_EQ(warnings.messages(),
            (std::vector<std::string>{"split_doc: split 'train' has only 0 group(s)",
                                      "split_doc: split 'val' has only 0 group(s)",
                                      "split_doc: split 'test' has only 0 group(s)"}));
  // Stops the test here if there is no test split, because the loop below dereferences the
  // optional.
  ASSERT_TRUE(r.test.has_value());
  for (const TavrinDoc* d : {&r.train, &r.val, &*r.test}) {
    EXPECT_TRUE(d->images.empty());
    EXPECT_EQ(d->categories.size(), 2u);
    EXPECT_EQ(d->info["format"], "tavrin-json");
  }
  EXPECT_EQ(r.val.info["split"], "val");
  // The split key goes into the info of the split documents; the source document must stay as it
  // was.
  EXPECT_FALSE(doc.info.contains("split"));
}

TEST(Splits, AssignmentMatchesNumPysGeneratorDrawForDraw) {
  // Rows printed by tools/gen_split_golden.py, which replays the assignment with NumPy's
  // default_rng; each image is its own group and ties are frequent, so every shuffle and
  // choice shows. Codes: tr = train, va = val, te = test, per image id.
  const std::vector<std::vector<std::int64_t>> per_image = {
      {1}, {1, 2}, {}, {2}, {1}, {3, 3}, {1}, {2}, {}, {1, 3}, {2}, {1}};
  struct Case {
    const char* name;
    double val, test;
    std::int64_t seed;
    const char* want;
  };
  // A want string holds two letters per image in id order, 24 letters for 12 images. For
  // seed0_three_way, "vavatr..." puts images 0 and 1 in val and image 2 in train. A change in the
  // number or order of random draws would show up here as different letters.
  const Case cases[] = {
      {"seed0_three_way", 0.25, 0.25, 0, "vavatrtetetrtrtetrtrvatr"},
      {"seed1_three_way", 0.25, 0.25, 1, "trtrtetrtrtrvatevavatete"},
      {"seed7_two_way", 0.5, 0.0, 7, "vatrvatrvavavavavatrtrtr"},
      {"seed123_two_way", 0.3, 0.0, 123, "vatrtrvatrtrtrvatrtrtrva"},
  };
  std::vector<ImageRow> rows;
  // The index in per_image serves as the image id, so the position in the want string and the id
  // are the same number.
  for (std::size_t i = 0; i < per_image.size(); ++i) {
    rows.push_back({static_cast<std::int64_t>(i), "", per_image[i]});
  }
  const TavrinDoc doc = make_doc(
      R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}, {"id": 3, "name": "c"}])", rows);
  core::ScopedWarningCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitOptions opts{
        .strategy = "random", .val_frac = c.val, .test_frac = c.test, .seed = c.seed};
    const SplitResult r = split_doc(doc, opts);
    std::string got;
    // The first two letters tell the three split names apart, and the ordered map supplies the ids
    // from 0 to 11.
    for (const auto& [id, name] : placement(r)) got += name.substr(0, 2);
    EXPECT_EQ(got, c.want);
    // Same document, options and seed: the same split, documents and manifest alike.
    const SplitResult again = split_doc(doc, opts);
    EXPECT_EQ(core::dump_json(again.manifest), core::dump_json(r.manifest));
    EXPECT_EQ(again.val.dumps(), r.val.dumps());
  }
}

TEST(Splits, GroupsStayTogetherAndCountsFollowTheCategoryList) {
  // "road" twice in the category list: one entry, at the first place, with the second's count.
  // Category 9 has no entry: it counts among the annotations only.
  const TavrinDoc doc = make_doc(
      R"([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}, {"id": 3, "name": "road"}])",
      {{10, "north", {1, 1, 1}}, {11, "south", {1, 2}}, {12, "north", {3}}, {13, "east", {2, 9}},
       {14, "south", {}}, {15, "west", {}}});
  core::ScopedWarningCapture quiet;
  const SplitResult r = split_doc(doc, {.val_frac = 0.3});
  const auto where = placement(r);
  // All six images must be placed before the at() lookups below mean anything.
  ASSERT_EQ(where.size(), 6u);
  EXPECT_EQ(where.at(10), where.at(12));
  EXPECT_EQ(where.at(11), where.at(14));
  // The largest group is visited first and goes to train, the largest deficit.
  EXPECT_EQ(where.at(10), "train");
  // Only north's place is fixed by the sizes: it has 4 of the 8 annotations, against 2, 2 and 0.
  // The other places are filled in from the split documents, so this compares manifest and
  // documents and also pins the text order of the keys.
  EXPECT_EQ(r.manifest["groups"].dump(),
            R"({"east":")" + where.at(13) + R"(","north":"train","south":")" + where.at(11) +
                R"(","west":")" + where.at(15) + R"("})");

  // Summed over the splits, the counts must give back the source totals, which shows that nothing
  // is lost or counted twice.
  std::int64_t images = 0, annotations = 0, groups = 0;
  for (const auto& [name, counts] : r.manifest["counts"].items()) {
    images += counts["images"].get<std::int64_t>();
    annotations += counts["annotations"].get<std::int64_t>();
    groups += counts["groups"].get<std::int64_t>();
    // Two entries for three categories, because both categories named "road" share one key.
    EXPECT_EQ(counts["per_class"].size(), 2u);
  }
  EXPECT_EQ(images, 6);
  // By row this is 3 + 2 + 1 + 2 + 0 + 0, with the annotation of the unlisted category 9 included.
  EXPECT_EQ(annotations, 8);
  EXPECT_EQ(groups, 4);
  const Json& train = r.manifest["counts"]["train"];
  EXPECT_EQ(train["per_class"].begin().key(), "road");
  // Category 1 alone has three annotations in train from image 10, so a value of 1 can only come
  // from category 3 having replaced it and not been added to it.
  EXPECT_EQ(train["per_class"]["road"], 1);  // category 3's count, from image 12

  // Split documents keep the source order and share its records.
  ASSERT_GE(r.train.images.size(), 2u);
  // These compare shared pointers, so equality means the very same record and not a copy with
  // equal fields.
  EXPECT_EQ(r.train.images[0], doc.images[0]);
  // Image 12 standing second also means that image 11, which lies between the two in the source,
  // went to another split with the default seed.
  EXPECT_EQ(r.train.images[1], doc.images[2]);
}

TEST(Splits, ForcedValGroupsGoToValEvenWhenValWantsNothing) {
  const TavrinDoc doc = make_doc(kRoadRail, {{0, "a", {1, 1}}, {1, "b", {1}}, {2, "c", {1}},
                                             {3, "d", {}}, {4, "e", {2}}});
  core::ScopedWarningCapture warnings;
  const SplitResult r =
      split_doc(doc, {.val_frac = 0.0, .val_groups = std::vector<std::string>{"d", "no such"}});
  // With a fraction of 0, val would draw no group by itself, so "d" is there only because it is
  // forced. The unknown name "no such" is passed over without an error or a manifest entry.
  EXPECT_EQ(r.manifest["groups"].dump(),
            R"({"a":"train","b":"train","c":"train","d":"val","e":"train"})");
  // Group "d" has no annotations, so val lacks both classes. Together with the group count this
  // makes the three warnings, the count first.
  EXPECT_EQ(r.manifest["warnings"].dump(),
            R"j(["split 'val' has only 1 group(s)","class 'road' has 0 instances in val",)j"
            R"("class 'rail' has 0 instances in val"])");
  EXPECT_EQ(warnings.messages().size(), 3u);
  // Without a test fraction there is no test document at all, and the manifest leaves out its
  // counts instead of listing zeros.
  EXPECT_FALSE(r.test.has_value());
  EXPECT_FALSE(r.manifest["counts"].contains("test"));
}

TEST(Splits, ClassWarningsNameOnlyCategoriesThatHaveAnnotations) {
  const TavrinDoc doc = make_doc(
      R"([{"id": 1, "name": "road"}, {"id": 2, "name": "it's"}, {"id": 3, "name": "unused"}])",
      {{0, "a", {1, 2, 2}}, {1, "b", {1}}, {2, "c", {1}}, {3, "d", {1}}});
  core::ScopedWarningCapture quiet;
  const SplitResult r = split_doc(doc, {.val_frac = 0.25});
  std::vector<std::string> class_warnings;
  for (const auto& w : r.manifest["warnings"]) {
    const auto text = w.get<std::string>();
    // A search limited to position 0 is a prefix test. It drops the warnings about group counts,
    // which are not the subject here.
    if (text.rfind("class ", 0) == 0) class_warnings.push_back(text);
  }
  // Group "a" (3 annotations) goes to train first; "it's" then has none in val.
  EXPECT_EQ(class_warnings, std::vector<std::string>{"class \"it's\" has 0 instances in val"});
}

TEST(Splits, RandomStrategyListsGroupKeysInTextOrder) {
  std::vector<ImageRow> rows;
  // Eleven ids are the fewest from 0 that show text order, where "10" sorts before "2". The shared
  // group "ignored" must have no effect, or there would be one group instead of eleven.
  for (std::int64_t id = 0; id < 11; ++id) rows.push_back({id, "ignored", {}});
  const TavrinDoc doc = make_doc(kRoadRail, rows);
  core::ScopedWarningCapture quiet;
  const SplitResult r = split_doc(doc, {.strategy = "random", .seed = 3});
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.manifest["groups"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(r.manifest["n_groups"], 11);
}

TEST(Splits, ResplittingReplacesTheSplitKeyInPlace) {
  TavrinDoc doc = make_doc(kRoadRail, {{0, "a", {1}}});
  // The old split key sits between two others, so a version that removed it and appended a new one
  // would be caught by the changed order.
  doc.info = parse(R"({"a": 1, "split": "old", "b": 2})");
  core::ScopedWarningCapture quiet;
  const SplitResult r = split_doc(doc);
  EXPECT_EQ(r.train.info.dump(), R"({"a":1,"split":"train","b":2})");
  EXPECT_EQ(r.val.info.dump(), R"({"a":1,"split":"val","b":2})");
  EXPECT_EQ(doc.info["split"], "old");
}

TEST(Splits, ImagesSharingAnIdAreRefused) {
  // Subsets select by id, so the two images with id 4 would end up in two splits.
  const TavrinDoc doc = make_doc(kRoadRail, {{4, "a", {1}}, {5, "b", {1}}, {4, "c", {2}}});
  EXPECT_EQ(value_error_of([&] { split_doc(doc); }), "duplicate image id 4");
}

TEST(Splits, DeficitSumsClassSharesThenTheImageShare) {
  // (0.5 - 1/4) + (0.5 - 2/2) + (0.5 - 3/10); the zero-count class adds nothing.
  EXPECT_DOUBLE_EQ(detail::deficit(0.5, {1, 7, 2}, 3, {4, 0, 2}, 10), -0.05);
  // With no images in total the image share is skipped as well, so the result is 0 and not the
  // fraction 0.5.
  EXPECT_EQ(detail::deficit(0.5, {}, 0, {}, 0), 0.0);
  // One name is the number 7 and the other the text "7". Names are compared as text and the first
  // match wins, hence id 3; an unknown name gives -1.
  const TavrinDoc doc = make_doc(R"([{"id": 3, "name": 7}, {"id": 1, "name": "7"}])", {});
  EXPECT_EQ(detail::cid(doc, "7"), 3);
  EXPECT_EQ(detail::cid(doc, "8"), -1);
}

// ---------------------------------------------------------------------------
// write_split

TEST(WriteSplit, WritesTheFilesAndRemovesATestFileOfAnEarlierRun) {
  testing::TempDir dir;
  // Neither folder exists yet, so write_split has to create both levels.
  const fs::path out = dir.path() / "new" / "split";
  const TavrinDoc doc = make_doc(kRoadRail, {{0, "a", {1}}, {1, "b", {2}}, {2, "c", {1}}});
  core::ScopedWarningCapture quiet;

  const SplitResult three = split_doc(doc, {.val_frac = 0.3, .test_frac = 0.3});
  auto paths = write_split(out, three);
  EXPECT_EQ(paths.keys(), (std::vector<std::string>{"train", "val", "test", "manifest"}));
  EXPECT_EQ(paths.at("test"), out / "test.tavrin.json");
  ASSERT_TRUE(fs::exists(out / "test.tavrin.json"));
  // A file that write_split does not own. It must outlive the second run, which removes only the
  // stale test document.
  std::ofstream(out / "notes.txt") << "keep me";

  const SplitResult two = split_doc(doc, {.val_frac = 0.3});
  paths = write_split(out, two);
  EXPECT_EQ(paths.keys(), (std::vector<std::string>{"train", "val", "manifest"}));
  EXPECT_FALSE(fs::exists(out / "test.tavrin.json"));
  EXPECT_EQ(read_file(out / "notes.txt"), "keep me");
  // The manifest as split_doc made it, then the digest of each document written.
  core::Json manifest = two.manifest;
  // The digests are added last and taken over the exact text that dumps() gives, so the comparison
  // of split.json below covers key order and indentation as well.
  manifest["sha256"] = {{"train.tavrin.json", core::sha256_hex(two.train.dumps())},
                        {"val.tavrin.json", core::sha256_hex(two.val.dumps())}};
  EXPECT_EQ(read_file(out / "split.json"), core::dump_json(manifest, 2));
  EXPECT_EQ(read_file(out / "train.tavrin.json"), two.train.dumps());
  EXPECT_EQ(TavrinDoc::load(out / "val.tavrin.json").dumps(), two.val.dumps());
}

TEST(WriteSplit, ReadersRefuseADocumentThatTheManifestDoesNotName) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "split";
  const TavrinDoc doc = make_doc(kRoadRail, {{0, "a", {1}}, {1, "b", {2}}, {2, "c", {1}}});
  core::ScopedWarningCapture quiet;
  const SplitResult split = split_doc(doc, {.val_frac = 0.3, .test_frac = 0.3});
  write_split(out, split);
  for (const char* part : {"train", "val", "test"}) {
    EXPECT_NO_THROW(check_split_member(out / (std::string(part) + ".tavrin.json"))) << part;
  }
  // The link lies outside the split folder and has no manifest beside it, so the check has to
  // follow it to find one.
  fs::create_symlink(out / "val.tavrin.json", dir.path() / "mine.json");
  EXPECT_NO_THROW(check_split_member(dir.path() / "mine.json"));

  // val holding train's images: the set of a run stopped between two renames.
  fs::copy_file(out / "train.tavrin.json", out / "val.tavrin.json",
                fs::copy_options::overwrite_existing);
  const std::string refused = value_error_of([&] { check_split_member(out / "val.tavrin.json"); });
  EXPECT_EQ(refused, (out / "val.tavrin.json").string() + " does not match its split manifest " +
                         (out / "split.json").string() +
                         ": the folder holds parts of two splits (a run stopped midway, or two "
                         "runs at once); split again");
  // Through a link the real file is checked, against the manifest of its own folder.
  EXPECT_EQ(value_error_of([&] { check_split_member(dir.path() / "mine.json"); })
                .rfind((dir.path() / "mine.json").string() + " does not match its split manifest " +
                           (fs::canonical(out) / "split.json").string() + ": ",
                       0),
            0u);
  // Only the document asked about is compared, so train still passes beside the mismatched val.
  EXPECT_NO_THROW(check_split_member(out / "train.tavrin.json"));

  // A document of another name, a missing one, and a manifest that predates the digests.
  fs::copy_file(out / "val.tavrin.json", out / "extra.tavrin.json");
  EXPECT_NO_THROW(check_split_member(out / "extra.tavrin.json"));
  EXPECT_NO_THROW(check_split_member(out / "missing" / "val.tavrin.json"));
  // This manifest has no sha256 entry. val still holds train's content, yet it is accepted because
  // there is nothing to compare it with.
  write_file(out / "split.json", core::dump_json(split.manifest, 2));
  EXPECT_NO_THROW(check_split_member(out / "val.tavrin.json"));
  write_file(out / "split.json", "[1]");
  EXPECT_EQ(value_error_of([&] { check_split_member(out / "val.tavrin.json"); }),
            (out / "split.json").string() + ": a split manifest must be an object");
}

}  // namespace
}  // namespace quoril_tavrin::data
