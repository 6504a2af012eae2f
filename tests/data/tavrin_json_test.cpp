/*
 * Checks that tavrin-json records and documents are read, written, queried, merged and validated
 * as expected. Record tests parse a JSON text, build a record with from_dict and compare the text
 * that to_dict gives back, so key order and number formatting count as much as values. File tests
 * write a text into a temporary folder, load it, save it elsewhere and compare bytes or error
 * messages. Query, editing and validation tests mostly build documents in memory from
 * two_class_doc, image and line. Each test holds its documents and folder in local variables, so
 * the tests can run in any order.
 */
#include "quoril_tavrin/data/tavrin_json.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace quoril_tavrin::data {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using core::Json;

Json parse(const std::string& text) { return core::parse_json(text); }

// The file name is built from the id, so a record stays recognisable after a merge renumbers it:
// image(10) is still "img10.png" under its new id 2. The validation test also relies on this name
// to decide which files exist on disk.
std::shared_ptr<TavrinImage> image(std::int64_t id, std::int64_t w = 640, std::int64_t h = 480) {
  auto img = std::make_shared<TavrinImage>();
  img->id = id;
  img->file_name = "img" + std::to_string(id) + ".png";
  img->width = w;
  img->height = h;
  return img;
}

// Sets only the four fields that every annotation needs and leaves the optional ones at their
// defaults. The ids are not checked against a document, which lets tests build lines on images or
// classes that do not exist.
std::shared_ptr<TavrinAnnotation> line(std::int64_t id, std::int64_t image_id,
                                       std::int64_t category_id, Points pts) {
  auto a = std::make_shared<TavrinAnnotation>();
  a->id = id;
  a->image_id = image_id;
  a->category_id = category_id;
  a->points = std::move(pts);
  return a;
}

// Points has one row per vertex and x, y as its columns. The comma initialiser fills row by row,
// so the arguments read as two vertices in order.
Points pts2(double x0, double y0, double x1, double y1) {
  Points p(2, 2);
  p << x0, y0, x1, y1;
  return p;
}

// Class 1 leaves out n_points and gets the default of 2, while class 2 states 5. No images or
// annotations are added, so tests start from empty lists and validate() reports nothing.
TavrinDoc two_class_doc() {
  return TavrinDoc::new_(parse(R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b", "n_points": 5}])"));
}

// --- records ---------------------------------------------------------------

TEST(TavrinImage, WritesKnownKeysFirstThenExtrasInStoredOrder) {
  // "mine" stands second in the input but must come out last, after the known keys, with its 2.0
  // not shortened to 2. The null source is dropped on writing, whereas the empty group is a real
  // value and is kept.
  const Json stored = parse(
      R"({"height": 480, "mine": [1, 2.0], "file_name": "a.png", "id": 3, "width": 640,
          "source": null, "group": ""})");
  const TavrinImage img = TavrinImage::from_dict(stored);
  EXPECT_EQ(core::dump_json(img.to_dict()),
            R"({"id": 3, "file_name": "a.png", "width": 640, "height": 480, "group": "", "mine": [1, 2.0]})");
}

// The input lacks id, file_name and height, and the error must name id. A key that is present but
// null is a different failure and gives TypeError instead of KeyError.
TEST(TavrinImage, MissingRequiredKeyNamesTheFirstInReadingOrder) {
  try {
    TavrinImage::from_dict(parse(R"({"width": 1})"));
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& e) {
    // The message is the key in single quotes, the form Python gives a KeyError on a string key.
    EXPECT_STREQ(e.what(), "'id'");
  }
  EXPECT_THROW(TavrinImage::from_dict(parse(R"({"id": null, "file_name": "x", "width": 1, "height": 1})")),
               core::TypeError);
}

TEST(TavrinAnnotation, OptionalKeysAreWrittenOnlyWhenSet) {
  struct Case {
    const char* name;
    const char* stored;
    const char* written;
  };
  // An optional key equal to its default is left out, but parent 0 and score 0.0 are set values
  // and must be written. In "all_set" the flat points become pairs rounded to three decimals
  // (0.12345 gives 0.123), the score is rounded to five (0.123456789 gives 0.12346), iscrowd 2.7
  // is cut to 2, the third cut flag is ignored and the unknown key "junk" is dropped, unlike extra
  // keys on an image.
  const Case cases[] = {
      {"defaults_omitted",
       R"({"id": 1, "image_id": 2, "category_id": 3, "points": [[1, 2]], "occluded": false, "attributes": {}, "cut_ends": [false, false]})",
       R"({"id": 1, "image_id": 2, "category_id": 3, "iscrowd": 0, "points": [[1.0, 2.0]]})"},
      {"zeros_written",
       R"({"id": 1, "image_id": 2, "category_id": 3, "points": [], "parent_annotation_id": 0, "score": 0.0})",
       R"({"id": 1, "image_id": 2, "category_id": 3, "iscrowd": 0, "points": [], "parent_annotation_id": 0, "score": 0.0})"},
      {"all_set",
       R"({"score": 0.123456789, "id": 1, "image_id": 2, "category_id": 3, "points": [0.12345, 2, 3, NaN], "occluded": 1, "attributes": {"k": "v"}, "cut_ends": [1, 0, 1], "iscrowd": 2.7, "junk": 5})",
       R"({"id": 1, "image_id": 2, "category_id": 3, "iscrowd": 2, "points": [[0.123, 2.0], [3.0, NaN]], "occluded": true, "attributes": {"k": "v"}, "cut_ends": [true, false], "score": 0.12346})"},
      {"null_occluded_and_empty_cuts",
       R"({"id": 1, "image_id": 2, "category_id": 3, "points": [[5, 6], [7, 8]], "occluded": null, "cut_ends": []})",
       R"({"id": 1, "image_id": 2, "category_id": 3, "iscrowd": 0, "points": [[5.0, 6.0], [7.0, 8.0]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TavrinAnnotation a = TavrinAnnotation::from_dict(parse(c.stored));
    EXPECT_EQ(core::dump_json(a.to_dict()), c.written);
  }
}

TEST(TavrinAnnotation, ReadsPointsRowMajorAndRejectsBadShapes) {
  const auto flat = TavrinAnnotation::from_dict(
      parse(R"({"id": 1, "image_id": 1, "category_id": 1, "points": [1, 2, 3, 4]})"));
  ASSERT_EQ(flat.n_vertices(), 2);
  // This element tells the two storage orders apart. Filling by rows gives the vertices (1, 2) and
  // (3, 4), so it holds 3, while filling by columns would put 2 here. The element at (1, 1) is 4
  // either way.
  EXPECT_EQ(flat.points(1, 0), 3.0);
  EXPECT_EQ(flat.points(1, 1), 4.0);
  // An empty list is a valid annotation with zero vertices. Leaving the key out is an error, as
  // the last check of this test shows.
  EXPECT_EQ(TavrinAnnotation::from_dict(
                parse(R"({"id": 1, "image_id": 1, "category_id": 1, "points": []})"))
                .n_vertices(),
            0);

  struct Bad {
    const char* name;
    const char* stored;
  };
  // Three numbers cannot be split into x, y pairs, and neither can a row of two followed by a row
  // of one. A single cut flag is refused too, although an empty cut_ends counts as unset and flags
  // beyond the second are ignored.
  const Bad value_errors[] = {
      {"odd_count", R"({"id": 1, "image_id": 1, "category_id": 1, "points": [1, 2, 3]})"},
      {"one_cut_flag", R"({"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": [true]})"},
      {"ragged", R"({"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 2], [3]]})"},
  };
  for (const auto& b : value_errors) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(TavrinAnnotation::from_dict(parse(b.stored)), core::ValueError);
  }
  // A missing iscrowd becomes 0, but an explicit null is refused. This differs from occluded,
  // where null is read as unset.
  EXPECT_THROW(TavrinAnnotation::from_dict(
                   parse(R"({"id": 1, "image_id": 1, "category_id": 1, "points": [], "iscrowd": null})")),
               core::TypeError);
  try {
    TavrinAnnotation::from_dict(parse(R"({"id": 1, "image_id": 1, "category_id": 1})"));
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "'points'");
  }
}

// --- document and file format -----------------------------------------------

TEST(TavrinDoc, NewNormalisesCategoriesAndOrdersInfo) {
  // Categories passed to new_ are rebuilt: the id "3" becomes the integer 3, the name 7 becomes
  // the text "7", n_points is filled in as 2 and "colour" is dropped. Categories read by load keep
  // such extra keys.
  const TavrinDoc doc = TavrinDoc::new_(parse(R"([{"id": "3", "name": 7, "colour": "red"}])"),
                                        "synth", "roads", parse(R"({"conversion": {"k": 1}})"));
  ASSERT_EQ(doc.categories.size(), 1u);
  EXPECT_EQ(core::dump_json(*doc.categories[0]), R"({"id": 3, "name": "7", "n_points": 2})");
  EXPECT_EQ(doc.info.size(), 6u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.info.items()) keys.push_back(k);
  // Entries from the caller's info follow the five standard ones. The order matters because it is
  // the order in which they are written to the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "source", "labelspace",
                                            "generator", "conversion"}));
  EXPECT_EQ(doc.info["generator"], "quoril_tavrin " + package_version());

  // An info entry that repeats a standard key replaces its value in place, so version stays second
  // and now reads 2.0. Empty source and labelspace are still written as empty strings.
  const TavrinDoc v2 = TavrinDoc::new_(Json::array(), "", "", parse(R"({"version": "2.0"})"));
  EXPECT_EQ(core::dump_json(v2.info),
            R"({"format": "tavrin-json", "version": "2.0", "source": "", "labelspace": "", "generator": ")" +
                ("quoril_tavrin " + package_version()) + "\"}");

  // An entry that is not an object gives TypeError, while an object without an id gives KeyError,
  // so callers can tell the two mistakes apart.
  EXPECT_THROW(TavrinDoc::new_(parse("[5]")), core::TypeError);
  EXPECT_THROW(TavrinDoc::new_(parse(R"([{"name": "a"}])")), core::KeyError);
}

TEST(TavrinDoc, LoadChecksOnlyTheFormatTag) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // null: loads
  };
  // A file without info loads, and so does one with an unknown version. A format that is present
  // but null is not treated as absent and is refused. The messages show the stored value in Python
  // notation: None for null, quotes around text, and 2.0 with its decimal.
  const Case cases[] = {
      {"no_info", R"({"categories": [{"id": 1, "name": "a"}]})", nullptr},
      {"other_version", R"({"info": {"format": "tavrin-json", "version": "9"}})", nullptr},
      {"null_format", R"({"info": {"format": null}})", "not a tavrin-json file (format=None)"},
      {"text_format", R"({"info": {"format": "coco"}})", "not a tavrin-json file (format='coco')"},
      {"number_format", R"({"info": {"format": 2.0}})", "not a tavrin-json file (format=2.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / (std::string(c.name) + ".json");
    write_file(p, c.text);
    if (!c.error) {
      EXPECT_NO_THROW(TavrinDoc::load(p));
      continue;
    }
    try {
      TavrinDoc::load(p);
      FAIL() << "expected ValueError";
    } catch (const core::ValueError& e) {
      // The path stands before the message, so the error tells which file was refused.
      EXPECT_EQ(std::string(e.what()), p.string() + ": " + c.error);
    }
  }
  EXPECT_THROW(TavrinDoc::load(dir.path() / "missing.json"), core::FileNotFoundError);
  // A leading UTF-8 byte order mark is an error and is not skipped. The brace is not a hex digit,
  // so it ends the last escape and is written as an ordinary character.
  write_file(dir.path() / "bom.json", "\xEF\xBB\xBF{}");
  EXPECT_THROW(TavrinDoc::load(dir.path() / "bom.json"), core::ValueError);
  // Valid JSON is not enough: the top level has to be an object.
  write_file(dir.path() / "list.json", "[]");
  EXPECT_THROW(TavrinDoc::load(dir.path() / "list.json"), core::ValueError);
}

TEST(TavrinDoc, EmptyFileSavesAsTheFourEmptyTables) {
  testing::TempDir dir;
  write_file(dir.path() / "empty.json", "{}");
  const TavrinDoc doc = TavrinDoc::load(dir.path() / "empty.json");
  // Neither "deep" nor "er" exists yet, so save has to create the missing parent folders.
  const fs::path out = dir.path() / "deep" / "er" / "out.tavrin.json";
  doc.save(out);
  // Saving adds no format tag: an info that was empty on load stays empty. All four tables are
  // written even though the file had none of them.
  EXPECT_EQ(read_file(out), R"({"info": {}, "categories": [], "images": [], "annotations": []})");
  EXPECT_EQ(testing::leftover_temporaries(out.parent_path()), std::vector<std::string>{});
}

TEST(TavrinDoc, FirstSaveNormalisesAndSecondSaveIsByteIdentical) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "hand.json";
  // This text differs from the saved form on purpose, with keys out of order, integers where
  // floats are written, a raw non-ASCII character and keys that are unknown at the top level and
  // in the annotation.
  write_file(src, R"({"extra_top": 1, "info": {"format": "tavrin-json", "note": "caf\u00e9 ☃"},
    "categories": [{"id": 1, "name": "road", "colour": [1, 2, 3]}],
    "images": [{"width": 10, "id": 0, "file_name": "a.png", "height": 10, "k": 5.0}],
    "annotations": [{"id": 0, "image_id": 0, "category_id": 1, "points": [[1.23456, 2], [3, NaN]],
                     "unknown": true, "cut_ends": [false, true], "score": 1}]})");
  const TavrinDoc doc = TavrinDoc::load(src);
  const fs::path first = dir.path() / "first.json";
  doc.save(first);
  const std::string text = read_file(first);
  EXPECT_EQ(text,
            R"({"info": {"format": "tavrin-json", "note": "caf\u00e9 \u2603"}, )"
            R"("categories": [{"id": 1, "name": "road", "colour": [1, 2, 3]}], )"
            R"("images": [{"id": 0, "file_name": "a.png", "width": 10, "height": 10, "k": 5.0}], )"
            R"("annotations": [{"id": 0, "image_id": 0, "category_id": 1, "iscrowd": 0, )"
            R"("points": [[1.235, 2.0], [3.0, NaN]], "cut_ends": [false, true], "score": 1.0}]})");
  const TavrinDoc again = TavrinDoc::load(first);
  // NaN never equals itself, so an equality check would fail here even when the value was read
  // back correctly.
  EXPECT_TRUE(std::isnan(again.annotations[0]->points(1, 1)));
  const fs::path second = dir.path() / "second.json";
  again.save(second);
  // The saved form must be a fixed point. Values already rounded and ordered by the first save may
  // not change again, or files would differ after every load and save.
  EXPECT_EQ(read_file(second), text);
  // The streamed text and the generic JSON path agree, with and without an indent.
  EXPECT_EQ(again.dumps(), core::dump_json(again.to_dict()));
  EXPECT_EQ(again.dumps(2), core::dump_json(again.to_dict(), 2));
}

TEST(TavrinDoc, StoredGroupSourceAndLineageRoundTripUnchanged) {
  // Values of any kind in "source", "group" and "parent_annotation_id" are carried as stored,
  // so that a load and a save reproduce the file byte for byte.
  testing::TempDir dir;
  // The text is already in saved form, with iscrowd present, keys in written order and no spare
  // spaces, because the test demands the same bytes back. Any change to the writer's layout has to
  // be made here as well.
  const std::string text =
      R"({"info": {"format": "tavrin-json"}, "categories": [{"id": 1, "name": "road"}], )"
      R"("images": [{"id": 0, "file_name": "a.png", "width": 10, "height": 10, "source": 1.5, "group": 5}, )"
      R"({"id": 1, "file_name": "b.png", "width": 10, "height": 10, "source": ["s"], "group": {"k": 1}}], )"
      R"("annotations": [{"id": 0, "image_id": 0, "category_id": 1, "iscrowd": 0, "points": [], "parent_annotation_id": 3.5}, )"
      R"({"id": 1, "image_id": 0, "category_id": 1, "iscrowd": 0, "points": [], "parent_annotation_id": "abc"}, )"
      R"({"id": 2, "image_id": 1, "category_id": 1, "iscrowd": 0, "points": [], "parent_annotation_id": -7}]})";
  const fs::path src = dir.path() / "stored.json";
  write_file(src, text);
  const TavrinDoc doc = TavrinDoc::load(src);
  // The number 5 stays a number in the record, and only group_text() turns it into text.
  // Converting it on load would write "5" with quotes and break the round trip.
  EXPECT_EQ(doc.images[0]->group, Json(5));
  EXPECT_EQ(doc.images[0]->group_text(), "5");
  EXPECT_EQ(doc.images[0]->source, Json(1.5));
  EXPECT_EQ(doc.annotations[1]->parent_annotation_id, Json("abc"));
  const fs::path out = dir.path() / "saved.json";
  doc.save(out);
  EXPECT_EQ(read_file(out), text);
  // The same values must also survive a pass through to_dict and from_dict in memory, without
  // going through text.
  for (const auto& a : doc.annotations) {
    EXPECT_EQ(a->parent_annotation_id, TavrinAnnotation::from_dict(a->to_dict()).parent_annotation_id);
  }
}

TEST(TavrinDoc, LoadReadsEveryAnnotationFormLikeFromDict) {
  // Plain documents are read straight into records; everything else goes
  // through the general reader. Both must give the same records and errors.
  testing::TempDir dir;
  // After the first, plain entry come forms that differ in some way, such as flat or deeper nested
  // points, a repeated key, ids stored as text, float or boolean, and odd flag values. The last
  // four must fail. No expected text is listed, since from_dict sets the standard for load.
  const char* variants[] = {
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [[1, 2], [3.5, NaN]], "score": 1, "x": [1]})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [1, 2, 3, 4]})",
      R"({"id": "1", "image_id": 0.0, "category_id": true, "points": [[[1, 2]], [[3, 4]]]})",
      R"({"id": 1, "id": 2, "image_id": 0, "category_id": 1, "points": []})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "iscrowd": 2.5, "occluded": "yes"})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "cut_ends": "ab", "score": "0.5"})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "cut_ends": [0, 1, 1], "parent_annotation_id": 3.0})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "parent_annotation_id": "abc"})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "parent_annotation_id": [1, 2.5]})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "attributes": {"a": [1, {}]}, "occluded": null})",
      R"({"id": 1, "image_id": 0, "category_id": 1})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [1, 2, 3]})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "iscrowd": null})",
      R"({"id": 1, "image_id": 0, "category_id": 1, "points": [], "cut_ends": [true]})",
  };
  // Turns success and failure alike into a string, so both readers can be compared with one check.
  // The prefix keeps an error message from being mistaken for a written record. Only the message
  // is compared, not the type of the exception.
  auto outcome = [](auto&& make) -> std::string {
    try {
      return core::dump_json(make().to_dict());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  int i = 0;
  for (const char* v : variants) {
    SCOPED_TRACE(v);
    const fs::path p = dir.path() / ("v" + std::to_string(i++) + ".json");
    // The file has no images or categories, so the ids in the annotation refer to nothing. Loading
    // does not look up such references; validate() is what reports them.
    write_file(p, std::string(R"({"annotations": [)") + v + "]}");
    const std::string want = outcome([&] { return TavrinAnnotation::from_dict(parse(v)); });
    // The lambda returns the record by value, so it is copied before the temporary document is
    // destroyed. Returning a reference would leave it dangling. The message must match from_dict's
    // exactly, so load may not put the path in front of it.
    const std::string got = outcome([&] { return *TavrinDoc::load(p).annotations.at(0); });
    EXPECT_EQ(got, want);
  }
  // Syntax errors carry the general reader's message and position.
  write_file(dir.path() / "broken.json", R"({"annotations": [{"id": 1,}]})");
  try {
    TavrinDoc::load(dir.path() / "broken.json");
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    // The char count starts at 0 and the column at 1. Char 26 is the closing brace right after the
    // trailing comma, where another property name should begin.
    EXPECT_STREQ(e.what(), "Expecting property name enclosed in double quotes: line 1 column 27 (char 26)");
  }
  // A NUL byte does not end the text: what follows the document is extra data, on the fast
  // path as in the general reader.
  write_file(dir.path() / "nul.json", std::string(R"({"annotations": []})") + '\0' + "{}");
  try {
    TavrinDoc::load(dir.path() / "nul.json");
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    // The object fills chars 0 to 18, so char 19 is the NUL itself. A reader that treated the NUL
    // as the end of the text would accept the file and never see the second object.
    EXPECT_STREQ(e.what(), "Extra data: line 1 column 20 (char 19)");
  }
}

TEST(TavrinDoc, AFileNameHoldingNulIsRefusedOnEveryReadingPath) {
  // The system's file calls would stop at the NUL and open a.png, another file than the
  // one named. A plain document and one that needs the general reader (flat points) both
  // refuse the record by its id.
  testing::TempDir dir;
  // In a raw string the escape stays as six plain characters, so the file contains no NUL byte.
  // The NUL appears only once the JSON parser decodes the name.
  const std::string image = R"({"id": 3, "file_name": "a.png\u0000/missing.png", "width": 8, "height": 8})";
  const std::string plain = R"({"images": [)" + image + "]}";
  const std::string general = R"({"images": [)" + image +
                              R"(], "annotations": [{"id": 0, "image_id": 3, "category_id": 1, "points": [1, 1, 5, 5]}]})";
  for (const std::string& text : {plain, general}) {
    SCOPED_TRACE(text);
    write_file(dir.path() / "doc.json", text);
    try {
      TavrinDoc::load(dir.path() / "doc.json");
      FAIL() << "expected ValueError";
    } catch (const core::ValueError& e) {
      // The message shows the NUL as the visible text \x00. A real NUL would cut the message short
      // for anything that reads it as a C string, including this comparison.
      EXPECT_STREQ(e.what(), "image id 3: file_name holds a NUL character: 'a.png\\x00/missing.png'");
    }
  }
}

TEST(TavrinDoc, SaveStartsWithTheHeaderOnOneLineWithoutFinalNewline) {
  testing::TempDir dir;
  TavrinDoc doc = two_class_doc();
  doc.add_image(image(0));
  const fs::path out = dir.path() / "doc";
  doc.save(out);
  const std::string text = read_file(out);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that does not scan the rest of the text.
  EXPECT_EQ(text.rfind(R"({"info": {"format": "tavrin-json", "version": "1.0", )", 0), 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(testing::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

TEST(TavrinDoc, FailedSaveLeavesNoTemporaryFileBehind) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "occupied";
  // A directory that holds a file occupies the target path, so save cannot put its output there
  // and has to fail. The later checks make sure that the directory and its content survive.
  fs::create_directory(target);
  write_file(target / "keep", "x");
  EXPECT_THROW(two_class_doc().save(target), core::OSError);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::exists(target / "keep"));
  // The folder containing the target is searched, since the failed save must not leave a partly
  // finished file next to it.
  EXPECT_EQ(testing::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// --- queries -----------------------------------------------------------------

TEST(TavrinDocQueries, EmptyDocument) {
  const TavrinDoc doc = two_class_doc();
  EXPECT_EQ(doc.size(), 0u);
  EXPECT_EQ(doc.next_image_id(), 0);
  EXPECT_EQ(doc.next_annotation_id(), 0);
  EXPECT_TRUE(doc.image_by_id().empty());
  EXPECT_TRUE(doc.anns_by_image().empty());
  // Each declared class gets an entry even without annotations, so "a" and "b" are present with a
  // count of 0.
  const auto counts = doc.per_class_counts();
  EXPECT_EQ(counts.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counts.at("a"), 0);
}

TEST(TavrinDocQueries, NextIdsExceedEveryId) {
  TavrinDoc doc = two_class_doc();
  // The ids are out of order on purpose. The largest plus one is 6, while the last id plus one or
  // the number of images would both give 3.
  for (std::int64_t id : {0, 5, 2}) doc.add_image(image(id));
  EXPECT_EQ(doc.next_image_id(), 6);
  TavrinDoc neg = two_class_doc();
  // With only negative ids the largest is -4, so the next is -3. A search that started from 0
  // would wrongly give 1.
  for (std::int64_t id : {-4, -9}) neg.add_image(image(id));
  EXPECT_EQ(neg.next_image_id(), -3);
  neg.add_annotation(line(-7, -4, 1, pts2(0, 0, 1, 1)));
  EXPECT_EQ(neg.next_annotation_id(), -6);
}

// Finds the expected value by walking the whole list each time, without any stored state. It
// starts from the first id and not from 0, so lists of negative ids work too.
std::int64_t scanned_next_annotation_id(const TavrinDoc& doc) {
  if (doc.annotations.empty()) return 0;
  std::int64_t best = doc.annotations.front()->id;
  for (const auto& a : doc.annotations) best = std::max(best, a->id);
  return best + 1;
}

TEST(TavrinDocQueries, NextAnnotationIdFollowsAddsAndDirectEdits) {
  TavrinDoc doc = two_class_doc();
  doc.add_image(image(0));
  // The largest id, 9, lies in the middle, so neither the last id nor the list length gives the
  // right answer.
  for (std::int64_t id : {3, 9, 4, 7}) doc.add_annotation(line(id, 0, 1, pts2(0, 0, 1, 1)));
  EXPECT_EQ(doc.next_annotation_id(), 10);
  // Each id is taken before its record is added, so the five new lines get 10 to 14 and the next
  // free id is 15.
  for (int i = 0; i < 5; ++i) doc.add_annotation(line(doc.next_annotation_id(), 0, 1, pts2(0, 0, 1, 1)));
  EXPECT_EQ(doc.next_annotation_id(), 15);

  // Each edit goes around the document's own operations; the value must stay the scan's,
  // both right after the edit and after a further add_annotation.
  using Edit = std::function<void(TavrinDoc&)>;
  // The edits are applied in turn to one document, so each starts from the list left by the
  // previous edit and the two adds after it. After the first, the pushed 40 makes the next id 41;
  // adding 41 and then 1 leaves it at 42. Reordering the entries changes what the later ones act
  // on.
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"push_back larger", [](TavrinDoc& d) { d.annotations.push_back(line(40, 0, 1, pts2(0, 0, 1, 1))); }},
      {"pop the largest (last)", [](TavrinDoc& d) { d.annotations.pop_back(); }},
      {"erase the largest in the middle",
       [](TavrinDoc& d) {
         auto it = std::max_element(d.annotations.begin(), d.annotations.end(),
                                    [](const auto& a, const auto& b) { return a->id < b->id; });
         d.annotations.erase(it);
       }},
      {"lower the largest id in place",
       [](TavrinDoc& d) {
         auto it = std::max_element(d.annotations.begin(), d.annotations.end(),
                                    [](const auto& a, const auto& b) { return a->id < b->id; });
         (*it)->id = -50;
       }},
      {"raise the last id in place", [](TavrinDoc& d) { d.annotations.back()->id = 77; }},
      {"replace the largest record",
       [](TavrinDoc& d) {
         auto it = std::max_element(d.annotations.begin(), d.annotations.end(),
                                    [](const auto& a, const auto& b) { return a->id < b->id; });
         *it = line(2, 0, 1, pts2(0, 0, 1, 1));
       }},
      {"reverse", [](TavrinDoc& d) { std::reverse(d.annotations.begin(), d.annotations.end()); }},
      {"new list", [](TavrinDoc& d) { d.annotations = {line(-3, 0, 1, pts2(0, 0, 1, 1))}; }},
      {"clear", [](TavrinDoc& d) { d.annotations.clear(); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    TavrinDoc copy = doc;  // a copy carries the count and must see its own edits
    edit(doc);
    EXPECT_EQ(doc.next_annotation_id(), scanned_next_annotation_id(doc));
    EXPECT_EQ(copy.next_annotation_id(), scanned_next_annotation_id(copy));
    doc.add_annotation(line(doc.next_annotation_id(), 0, 1, pts2(0, 0, 1, 1)));
    EXPECT_EQ(doc.next_annotation_id(), scanned_next_annotation_id(doc));
    doc.add_annotation(line(1, 0, 1, pts2(0, 0, 1, 1)));  // a smaller id keeps the largest
    EXPECT_EQ(doc.next_annotation_id(), scanned_next_annotation_id(doc));
  }

  // Loaded, merged and subset documents count from their lists as well.
  TavrinDoc other = two_class_doc();
  other.add_image(image(0));
  other.add_annotation(line(0, 0, 2, pts2(0, 0, 1, 1)));
  const TavrinDoc merged = doc.merge(other);
  EXPECT_EQ(merged.next_annotation_id(), scanned_next_annotation_id(merged));
  TavrinDoc sub = merged.subset(std::vector<std::int64_t>{0});
  sub.add_annotation(line(3, 0, 1, pts2(0, 0, 1, 1)));
  EXPECT_EQ(sub.next_annotation_id(), scanned_next_annotation_id(sub));
}

TEST(TavrinDocQueries, CategoryLookupsConvertStoredIds) {
  TavrinDoc doc;
  // The categories are set directly because new_ would already have converted the ids to integers.
  // The lookups therefore have to convert "3" and 4.0 themselves.
  doc.categories = {std::make_shared<Json>(parse(R"({"id": "3", "name": "text_id"})")),
                    std::make_shared<Json>(parse(R"({"id": 4.0, "name": "float_id", "n_points": 9})"))};
  EXPECT_EQ(doc.category_name(3), "text_id");
  EXPECT_EQ(doc.category_name(4), "float_id");
  // An unknown id falls back to its own digits as the name. Asking for its point count has no such
  // fallback and throws.
  EXPECT_EQ(doc.category_name(7), "7");
  EXPECT_EQ(doc.n_points_of(3), 2);
  EXPECT_EQ(doc.n_points_of(4), 9);
  try {
    doc.n_points_of(7);
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& e) {
    // The key here is an integer, so the message has no quotes, unlike the errors for missing text
    // keys.
    EXPECT_STREQ(e.what(), "7");
  }
  EXPECT_EQ(doc.category_ids(), (std::set<std::int64_t>{3, 4}));
}

TEST(TavrinDocQueries, AnnsByImageAndCountsKeepFirstAppearanceOrder) {
  TavrinDoc doc = two_class_doc();
  for (std::int64_t id : {1, 2, 3}) doc.add_image(image(id));
  doc.add_annotation(line(0, 3, 2, pts2(0, 0, 1, 1)));
  doc.add_annotation(line(1, 1, 2, pts2(0, 0, 1, 1)));
  doc.add_annotation(line(2, 9, 9, pts2(0, 0, 1, 1)));
  const auto by_image = doc.anns_by_image();
  // Images come in the order in which annotations first mention them, including 9, which the
  // document does not have. Images without annotations follow, so 2 is last with an empty list.
  EXPECT_EQ(by_image.keys(), (std::vector<std::int64_t>{3, 1, 9, 2}));
  EXPECT_TRUE(by_image.at(2).empty());
  EXPECT_EQ(by_image.at(3).front(), doc.annotations[0]);
  const auto counts = doc.per_class_counts();
  // Declared classes come first in category order, used or not. Class id 9 is not declared, so it
  // is counted under its digits at the end.
  EXPECT_EQ(counts.keys(), (std::vector<std::string>{"a", "b", "9"}));
  EXPECT_EQ(counts.at("a"), 0);
  EXPECT_EQ(counts.at("b"), 2);
  EXPECT_EQ(counts.at("9"), 1);
}

TEST(TavrinDocEditing, SubsetSharesRecordsAndKeepsSourceOrder) {
  TavrinDoc doc = two_class_doc();
  doc.info["note"] = "x";
  for (std::int64_t id : {1, 2, 3, 2}) doc.add_image(image(id));
  doc.add_annotation(line(0, 2, 1, pts2(0, 0, 1, 1)));
  doc.add_annotation(line(1, 3, 1, pts2(0, 0, 1, 1)));
  // Two images share id 2, and both are kept. Asking for 2 twice does not double them, and the
  // unknown 99 is ignored without an error.
  TavrinDoc sub = doc.subset(std::vector<std::int64_t>{2, 2, 99});
  ASSERT_EQ(sub.images.size(), 2u);
  EXPECT_EQ(sub.images[0], doc.images[1]);
  EXPECT_EQ(sub.images[1], doc.images[3]);
  ASSERT_EQ(sub.annotations.size(), 1u);
  // Both classes stay, although no remaining line uses class 2.
  EXPECT_EQ(sub.categories.size(), 2u);
  sub.images[0]->file_name = "changed.png";
  EXPECT_EQ(doc.images[1]->file_name, "changed.png");
  // Unlike the image records, info is separate in the subset, so a new note there must not show in
  // the source document.
  sub.info["note"] = "y";
  EXPECT_EQ(doc.info["note"], "x");
  // This form takes the ids as JSON. The text "x" cannot be read as an integer, so the call throws
  // instead of skipping it.
  EXPECT_THROW(doc.subset(parse(R"([1, "x"])")), core::ValueError);
}

TEST(TavrinDocEditing, MergeRenumbersByPosition) {
  TavrinDoc a = two_class_doc();
  a.add_image(image(0));
  a.add_image(image(1));
  for (int j = 0; j < 5; ++j) a.add_annotation(line(j, j % 2, 1, pts2(0, 0, 1, 1)));
  TavrinDoc b = two_class_doc();
  b.add_image(image(10));
  b.add_image(image(3));
  b.add_annotation(line(7, 3, 2, pts2(0, 0, 1, 1)));
  b.add_annotation(line(8, 10, 1, pts2(0, 0, 1, 1)));

  const TavrinDoc m = a.merge(b);
  ASSERT_EQ(m.images.size(), 4u);
  // New ids follow from position: the first document has 2 images, so the other's image 10 becomes
  // 2 + 0 and its image 3 becomes 2 + 1. Old ids play no part, which avoids clashes between the
  // two documents.
  EXPECT_EQ(m.images[2]->id, 2);
  EXPECT_EQ(m.images[3]->id, 3);
  EXPECT_EQ(m.images[2]->file_name, "img10.png");
  ASSERT_EQ(m.annotations.size(), 7u);
  EXPECT_EQ(m.annotations[5]->id, 5);
  EXPECT_EQ(m.annotations[5]->image_id, 3);
  EXPECT_EQ(m.annotations[6]->id, 6);
  EXPECT_EQ(m.annotations[6]->image_id, 2);
  // Neither input changed.
  EXPECT_EQ(a.images.size(), 2u);
  EXPECT_EQ(b.images[0]->id, 10);
  EXPECT_EQ(b.annotations[0]->id, 7);

  // Merging a document with itself has to copy the second half. If the records were shared,
  // renumbering them would change the first half as well.
  const TavrinDoc self = a.merge(a);
  EXPECT_EQ(self.images.size(), 4u);
  EXPECT_EQ(self.annotations.size(), 10u);
  EXPECT_EQ(self.annotations[9]->image_id, 2);  // its source line lies on image 0
}

TEST(TavrinDocEditing, MergeKeepsTheClassWhenIdsAreSwapped) {
  TavrinDoc a = TavrinDoc::new_(parse(R"([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}])"));
  TavrinDoc b = TavrinDoc::new_(parse(R"([{"id": 2, "name": "road"}, {"id": 1, "name": "rail"}])"));
  b.add_image(image(0));
  b.add_annotation(line(0, 0, 2, pts2(0, 0, 1, 1)));  // a road in b
  b.add_annotation(line(1, 0, 1, pts2(0, 0, 1, 1)));  // a rail in b
  b.add_annotation(line(2, 0, 9, pts2(0, 0, 1, 1)));  // an id no category has
  // Annotations are matched by class name, not by number: the other document's 2 (road) becomes 1
  // and its 1 (rail) becomes 2. Copying the ids unchanged would turn roads into rails. The
  // undeclared 9 has no name to match and passes through.
  const TavrinDoc m = a.merge(b);
  EXPECT_EQ(m.category_name(m.annotations[0]->category_id), "road");
  EXPECT_EQ(m.category_name(m.annotations[1]->category_id), "rail");
  EXPECT_EQ(m.annotations[2]->category_id, 9);
  EXPECT_EQ(b.annotations[0]->category_id, 2);
}

TEST(TavrinDocEditing, MergeFailures) {
  TavrinDoc a = two_class_doc();
  // Here the names are listed as b, a against a, b, and the merge is refused. In the swapped-id
  // test the names came in the same order and only their numbers differed.
  TavrinDoc reordered = TavrinDoc::new_(parse(R"([{"id": 1, "name": "b"}, {"id": 2, "name": "a"}])"));
  try {
    a.merge(reordered);
    FAIL() << "expected ValueError";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot merge docs with different categories");
  }
  TavrinDoc orphan = two_class_doc();
  orphan.add_image(image(0));
  // The line refers to image 5, which its document lacks, so there is no new id to give it. The
  // merge fails and names the missing id.
  orphan.add_annotation(line(0, 5, 1, pts2(0, 0, 1, 1)));
  a.add_image(image(0));
  try {
    a.merge(orphan);
    FAIL() << "expected KeyError";
  } catch (const core::KeyError& e) {
    EXPECT_STREQ(e.what(), "5");
  }
  // A failed merge must leave the receiving document as it was, with its one image and no lines.
  EXPECT_EQ(a.images.size(), 1u);
  EXPECT_TRUE(a.annotations.empty());
}

// --- validation ----------------------------------------------------------------

TEST(TavrinDocValidate, EmptyDocuments) {
  EXPECT_EQ(TavrinDoc().validate(), std::vector<std::string>{"no categories"});
  EXPECT_TRUE(two_class_doc().validate().empty());
}

TEST(TavrinDocValidate, ReportsEveryProblemInOrder) {
  testing::TempDir dir;
  // The file is empty yet counts as found, so the check is for existence and does not open the
  // image.
  write_file(dir.path() / "img1.png", "");
  TavrinDoc doc = two_class_doc();
  doc.add_image(image(1));
  doc.add_image(image(2, 0, 480));
  doc.add_image(image(2));
  Points one(1, 2);
  one << 5, 5;
  Points nan_pt(2, 2);
  // NaN is reported as non-finite only, since comparisons with NaN are false and do not flag it as
  // outside. The infinite point below is reported under both headings.
  nan_pt << 1, 1, NAN, 2;
  Points inf_pt(2, 2);
  inf_pt << 1, 1, INFINITY, 2;
  Points border(2, 2);
  // These points lie exactly one pixel outside a 640x480 image on every side and are still
  // accepted. The next two go just beyond that margin, with x = -1.5 and y = 481.25, and are
  // refused.
  border << -1, -1, 641, 481;
  Points left(2, 2);
  left << -1.5, 10, 3, 3;
  Points low(2, 2);
  low << 10, 481.25, 3, 3;
  doc.add_annotation(line(10, 7, 99, pts2(0, 0, 1, 1)));  // unknown image: nothing else
  doc.add_annotation(line(11, 1, 99, one));                 // unknown category, one vertex
  doc.add_annotation(line(12, 1, 1, Points(0, 2)));         // no vertices: no bounds check
  doc.add_annotation(line(13, 1, 1, nan_pt));
  doc.add_annotation(line(14, 1, 1, inf_pt));
  doc.add_annotation(line(15, 1, 1, border));
  doc.add_annotation(line(16, 1, 1, left));
  doc.add_annotation(line(17, 1, 1, low));
  doc.add_annotation(line(17, 1, 1, pts2(3, 3, 3, 3)));   // repeated id, equal vertices

  // Duplicate ids are reported first, once for each kind, then the images in list order, then the
  // annotations. Image 2 is in the list twice and each entry misses its file, hence the repeated
  // line, but only the first entry has a bad size.
  const std::vector<std::string> want = {
      "duplicate image ids",
      "duplicate annotation ids",
      "image 2: non-positive size 0x480",
      "image 2: file not found img2.png",
      "image 2: file not found img2.png",
      "annotation 10: unknown image_id 7",
      "annotation 11: unknown category_id 99",
      "annotation 11: fewer than 2 distinct vertices",
      "annotation 12: fewer than 2 distinct vertices",
      "annotation 13: non-finite coordinates",
      "annotation 14: non-finite coordinates",
      "annotation 14: coordinates outside image 1 (640x480)",
      "annotation 16: coordinates outside image 1 (640x480)",
      "annotation 17: coordinates outside image 1 (640x480)",
      "annotation 17: fewer than 2 distinct vertices",
  };
  const auto got = doc.validate({.image_root = dir.path(), .check_files = true});
  EXPECT_EQ(got, want);
  // The file check needs both the flag and the root.
  auto no_root = doc.validate({.check_files = true});
  auto no_flag = doc.validate({.image_root = dir.path()});
  EXPECT_EQ(no_root, no_flag);
  // Exactly the two "file not found" lines disappear when the flag or the root is missing.
  EXPECT_EQ(no_root.size(), want.size() - 2);
}

TEST(TavrinDocValidate, ZeroWidthImageStillBoundsChecksItsLines) {
  TavrinDoc doc = two_class_doc();
  doc.add_image(image(0, 0, 10));
  // The image's width of 0 is used as it stands, so with the one-pixel margin x may reach 1. The
  // vertex at 0.5 passes and the one at 1.5 does not, which gives the second message beside the
  // one about the size.
  doc.add_annotation(line(0, 0, 1, pts2(0.5, 1, 1.5, 1)));
  EXPECT_EQ(doc.validate(), (std::vector<std::string>{
                                "image 0: non-positive size 0x10",
                                "annotation 0: coordinates outside image 0 (0x10)"}));
}

}  // namespace
}  // namespace quoril_tavrin::data
