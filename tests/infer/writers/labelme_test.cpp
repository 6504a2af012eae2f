/*
 * Checks the LabelMe writer, which turns each image of a document into a JSON file of its own.
 * Whole-file and single-field comparisons cover the content, while separate tables drive the two
 * path helpers: one derives where the JSON file goes below the output folder, the other the image
 * path stored inside it. The remaining tests hold the writer to refusing a document before it
 * writes anything, when two images would share a file or a name cannot be derived.
 */
#include "quoril_tavrin/infer/writers/labelme.hpp"

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::infer::writers {
namespace {

namespace fs = std::filesystem;
using core::Json;
using data::TavrinDoc;

// Defaults to width 10 and height 20, unequal so that swapped dimensions show in the expected
// file.
data::ImagePtr add_image(TavrinDoc& doc, std::int64_t id, std::string file_name,
                         std::int64_t width = 10, std::int64_t height = 20) {
  auto img = std::make_shared<data::TavrinImage>();
  img->id = id;
  img->file_name = std::move(file_name);
  img->width = width;
  img->height = height;
  return doc.add_image(img);
}

void add_line(TavrinDoc& doc, std::int64_t image_id, std::int64_t category_id,
              std::vector<std::pair<double, double>> xy, std::optional<double> score = {}) {
  auto ann = std::make_shared<data::TavrinAnnotation>();
  ann->id = doc.next_annotation_id();
  ann->image_id = image_id;
  ann->category_id = category_id;
  ann->points = Points(static_cast<Eigen::Index>(xy.size()), 2);
  for (std::size_t i = 0; i < xy.size(); ++i) {
    ann->points(static_cast<Eigen::Index>(i), 0) = xy[i].first;
    ann->points(static_cast<Eigen::Index>(i), 1) = xy[i].second;
  }
  ann->score = score;
  doc.add_annotation(ann);
}

TavrinDoc new_doc() {
  return TavrinDoc::new_(core::parse_json(R"([{"id": 1, "name": "Stra\u00dfe", "n_points": 2}])"));
}

TEST(LabelMe, WritesOneIndentedFilePerImageWithShapesInAnnotationOrder) {
  testing::TempDir dir;
  TavrinDoc doc = new_doc();
  add_image(doc, 0, "sub/a.png");
  add_line(doc, 0, 1, {{1, 1}});  // one vertex: no shape
  // Two vertices make a "line". The defaults round coordinates to three decimals, 12.34567 to
  // 12.346, and the score to four, 0.87654 to 0.8765.
  add_line(doc, 0, 1, {{0, 0}, {12.34567, 7}}, 0.87654);
  // Three vertices make a "linestrip". No category has id 9, so the label is the id as text, and
  // without a score the description is empty.
  add_line(doc, 0, 9, {{1, 2}, {3, 4}, {5, 6.5}});

  const auto written = write_labelme(doc, dir.path() / "out");
  ASSERT_EQ(written, std::vector<fs::path>{dir.path() / "out" / "sub" / "a.json"});
  EXPECT_EQ(testing::read_file(written[0]),
            R"({
  "version": "5.5.0",
  "flags": {},
  "shapes": [
    {
      "label": "Stra\u00dfe",
      "points": [
        [
          0.0,
          0.0
        ],
        [
          12.346,
          7.0
        ]
      ],
      "group_id": null,
      "shape_type": "line",
      "flags": {},
      "description": "score=0.8765"
    },
    {
      "label": "9",
      "points": [
        [
          1.0,
          2.0
        ],
        [
          3.0,
          4.0
        ],
        [
          5.0,
          6.5
        ]
      ],
      "group_id": null,
      "shape_type": "linestrip",
      "flags": {},
      "description": ""
    }
  ],
  "imagePath": "sub/a.png",
  "imageData": null,
  "imageHeight": 20,
  "imageWidth": 10
})");
  // Nothing but the finished file may stay in the folder, so any temporary file used for writing
  // must be gone.
  EXPECT_EQ(testing::leftover_temporaries(written[0].parent_path()), std::vector<std::string>{});
}

TEST(LabelMe, OptionsSetVersionDecimalsAndImagePathRelativeToTheJsonFile) {
  testing::TempDir dir;
  TavrinDoc doc = new_doc();
  add_image(doc, 4, "sub/a.png");
  // 0.125 is exactly representable and lies midway between 0.12 and 0.13; the expected 0.12 shows
  // that ties go to the even digit.
  add_line(doc, 4, 1, {{0.125, 2.5}, {1.0 / 3.0, 9.99}}, 1.0);

  const auto written = write_labelme(
      doc, dir.path() / "out",
      {.image_root = dir.path() / "imgs", .version = "4.0.0", .ndigits = 2});
  const Json file = core::load_json_file(written.at(0));
  EXPECT_EQ(file["version"], "4.0.0");
  // The JSON file lies in out/sub, so the path climbs two levels before it enters imgs. It is
  // relative to the JSON file's folder, not to the output folder.
  EXPECT_EQ(file["imagePath"], "../../imgs/sub/a.png");
  EXPECT_EQ(core::dump_json(file["shapes"][0]["points"]), "[[0.12, 2.5], [0.33, 9.99]]");
  // The score keeps four decimals although ndigits is 2, as that option applies to the coordinates
  // only.
  EXPECT_EQ(file["shapes"][0]["description"], "score=1.0000");
}

TEST(LabelMe, EveryImageGetsAFileAndCollidingNamesWriteNothing) {
  testing::TempDir dir;
  TavrinDoc doc = new_doc();
  add_image(doc, 0, "a.png", 10);
  add_image(doc, 1, "bare");
  // No image has id 7. The line must neither cause an error nor turn up in another image's shapes,
  // which is why "bare.json" is expected to hold none.
  add_line(doc, 7, 1, {{0, 0}, {1, 1}});  // on no image of the document

  const fs::path out = dir.path() / "out";
  const auto written = write_labelme(doc, out);
  EXPECT_EQ(written, (std::vector<fs::path>{out / "a.json", out / "bare.json"}));
  EXPECT_EQ(core::load_json_file(out / "a.json")["imageWidth"], 10);
  EXPECT_EQ(core::dump_json(core::load_json_file(out / "bare.json")["shapes"]), "[]");

  // Two images of one LabelMe file, by suffix or by a folder that is cut off: the later
  // would replace the earlier's file, so nothing is written.
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* json;
  };
  // The second pair collides because an absolute name is cut down to its last part, so /a/x.png
  // and /b/x.png both become x.json.
  const Case cases[] = {{"suffixes", "sub/x.png", "sub/x.jpg", "sub/x.json"},
                        {"absolute_folders", "/a/x.png", "/b/x.png", "x.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TavrinDoc clash = new_doc();
    add_image(clash, 0, c.first);
    add_image(clash, 1, c.second);
    // The message names the images in document order and the shared file relative to the output
    // folder.
    EXPECT_TRUE(testing::throws_with<core::ValueError>(
        [&] { write_labelme(clash, dir.path() / c.name); },
        std::string("images '") + c.first + "' and '" + c.second + "' would both be written to '" +
            c.json + "'; give them different stems"));
    EXPECT_FALSE(fs::exists(dir.path() / c.name));
  }
}

TEST(LabelMe, DocumentWithoutImagesWritesNothing) {
  testing::TempDir dir;
  const TavrinDoc doc = new_doc();
  EXPECT_TRUE(write_labelme(doc, dir.path() / "out").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

struct NameCase {
  const char* name;
  const char* file_name;
  const char* json;
};

TEST(LabelMe, JsonNameMirrorsSubfoldersAndNeverClimbsOut) {
  // A name keeps its subfolders only while it stays below the output folder; otherwise just the
  // last part is used. So "sub/../../a.png", which climbs one level above its start, gives
  // "a.json". The test for ".." looks at whole path parts, so "..a.png" is an ordinary name. On
  // POSIX a backslash is an ordinary character too, and that name stays in one piece. Only the
  // last suffix is replaced, and the dot that starts ".hidden" does not begin a suffix.
  const NameCase cases[] = {
      {"subfolders_mirrored", "sub/dir/a.png", "sub/dir/a.json"},
      {"absolute_to_last", "/data/a.png", "a.json"},
      {"parent_prefix_to_last", "../x/a.png", "a.json"},
      {"inner_parent_to_last", "sub/../../a.png", "a.json"},
      {"dot_dot_prefix_text", "..a.png", "..a.json"},
      {"backslash_prefix_to_last", "\\srv\\a.png", "\\srv\\a.json"},
      {"last_suffix_only", "a.b.png", "a.b.json"},
      {"no_suffix_appended", "sub/readme", "sub/readme.json"},
      {"leading_dot_is_no_suffix", ".hidden", ".hidden.json"},
      {"dots_and_doubled_separators", "./sub//./a.png", "sub/a.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::labelme_rel_path(c.file_name), fs::path(c.json));
  }
}

TEST(LabelMe, FileNameWithoutANameIsRefusedInsteadOfWritingBesideTheFolder) {
  testing::TempDir dir;
  // None of these names has a last part that could become a file name.
  for (const char* file_name : {"", ".", "/", "//"}) {
    SCOPED_TRACE(file_name);
    TavrinDoc doc = new_doc();
    add_image(doc, 0, file_name);
    EXPECT_TRUE(testing::throws_with<core::ValueError>(
        [&] { write_labelme(doc, dir.path() / "out"); },
        std::string("cannot derive a LabelMe file name from file_name '") + file_name + "'"));
  }
  // Adding ".json" to the bare output folder would give this path, a file next to the folder
  // instead of inside it.
  EXPECT_FALSE(fs::exists(dir.path() / "out.json"));
}

struct ImagePathCase {
  const char* name;
  const char* file_name;
  const char* json_dir;
  // Empty means that no root was given: the file name is then only normalised, and json_dir plays
  // no part in the expected path.
  std::optional<const char*> image_root;
  const char* want;
};

TEST(LabelMe, ImagePathIsNormalOrLexicallyRelative) {
  // The paths are worked out from their text, since none of these folders has been created. For
  // "out/x/../sub" the folder is first reduced to "out/sub", hence two steps up to reach imgs. An
  // absolute file name replaces the root when joined to it, so "/data/a.png" seen from "/out/sub"
  // becomes "../../data/a.png".
  const ImagePathCase cases[] = {
      {"no_root_normal_form", "sub//./a.png", "out", std::nullopt, "sub/a.png"},
      {"no_root_keeps_parent", "../a.png", "out", std::nullopt, "../a.png"},
      {"root_relative", "sub/a.png", "out/sub", "imgs", "../../imgs/sub/a.png"},
      {"json_dir_with_parent", "a.png", "out/x/../sub", "imgs", "../../imgs/a.png"},
      {"same_folder", "a.png", "imgs", "imgs", "a.png"},
      {"absolute_file_name", "/data/a.png", "/out/sub", "imgs", "../../data/a.png"},
      {"root_absolute", "a.png", "/out", "/out/imgs", "imgs/a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> root;
    if (c.image_root) root = fs::path(*c.image_root);
    EXPECT_EQ(detail::image_path(c.file_name, c.json_dir, root), c.want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::infer::writers
