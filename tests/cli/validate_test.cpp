/*
 * Runs the command line's validate subcommand on small JSON documents and compares exit status and
 * printed text with exact expectations. Problems inside a document that loads go to standard
 * output, one line each, while a document that cannot be loaded gives a single line on standard
 * error; both exit with 1, and a call without a document exits with 2. Each test writes its
 * documents into its own temporary folder first, then starts the command with a working folder
 * chosen for that test. Messages are matched in full, so rewording or reordering them breaks these
 * tests.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace quoril_tavrin {
namespace {

using testing::write_file;

namespace fs = std::filesystem;

TEST(CliValidate, PrintsEachProblemAndExitsOne) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.tavrin.json";
  write_file(doc, R"({"categories": [{"id": 1, "name": "road", "n_points": 4}],
    "images": [{"id": 0, "file_name": "a.png", "width": 64, "height": 0}],
    "annotations": [{"id": 0, "image_id": 0, "category_id": 2, "points": [[1, 3], [1, 3]]},
                    {"id": 1, "image_id": 5, "category_id": 1, "points": [[1, 1], [2, 2]]}]})");
  // The image root is passed explicitly, and a.png is never created there, so --check-files has a
  // missing file to report.
  const auto r = testing::run_tavrin({"validate", doc.string(), "--image-root", dir.path().string(),
                                      "--check-files"},
                                     dir.path());
  EXPECT_EQ(r.status, 1);
  // The full text is compared, which fixes the order: images before annotations. Annotation 0
  // shows that one fault does not stop the checks on a record, since its repeated point [1, 3]
  // counts as one vertex and also lies outside an image of height 0. Annotation 1 names no known
  // image, so there is no size to hold its points against and one line is expected.
  EXPECT_EQ(r.out,
            "image 0: non-positive size 64x0\n"
            "image 0: file not found a.png\n"
            "annotation 0: unknown category_id 2\n"
            "annotation 0: fewer than 2 distinct vertices\n"
            "annotation 0: coordinates outside image 0 (64x0)\n"
            "annotation 1: unknown image_id 5\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliValidate, CheckFilesLooksBesideTheDocumentWithoutAnImageRoot) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "set" / "images");
  // Zero bytes are enough, because the check asks for the file's presence and not for readable
  // image content.
  write_file(dir.path() / "set" / "images" / "a.png", "");
  const fs::path doc = dir.path() / "set" / "doc.json";
  write_file(doc, R"({"categories": [{"id": 1, "name": "road"}],
    "images": [{"id": 0, "file_name": "images/a.png", "width": 8, "height": 8},
               {"id": 1, "file_name": "images/b.png", "width": 8, "height": 8}]})");
  // Run from elsewhere, so that the working folder cannot stand in for the document's.
  const auto r = testing::run_tavrin({"validate", doc.string(), "--check-files"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "image 1: file not found images/b.png\n");
}

TEST(CliValidate, ExitStatusForValidUnloadableAndMisusedCalls) {
  testing::TempDir dir;
  const fs::path good = dir.path() / "good.json";
  write_file(good, R"({"categories": [{"id": 1, "name": "road"}]})");
  const auto ok = testing::run_tavrin({"validate", good.string()}, dir.path());
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "");

  const fs::path bad = dir.path() / "bad.json";
  write_file(bad, R"({"info": {"format": "coco"}})");
  // Status 1 is shared with a document that has problems; the empty standard output and the
  // message on standard error tell a failed load apart.
  const auto unloadable = testing::run_tavrin({"validate", bad.string()}, dir.path());
  EXPECT_EQ(unloadable.status, 1);
  EXPECT_EQ(unloadable.out, "");
  EXPECT_EQ(unloadable.err, bad.string() + ": not a tavrin-json file (format='coco')\n");

  const auto usage = testing::run_tavrin({"validate"}, dir.path());
  EXPECT_EQ(usage.status, 2);
}

TEST(CliValidate, LoadErrorsNameTheFileAndTheRecord) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL in the middle and must keep
    // the text after it.
    std::string text;
    std::string want;  // after "<file>: "
  };
  // A faulty record is named by its id when it has one, otherwise by section and index, as in
  // images[0]. Syntax errors give a position instead: the text {"images": []} is 14 characters
  // long, so the NUL after it is char 14, column 15.
  const Case cases[] = {
      {"syntax", "", "Expecting value: line 1 column 1 (char 0)"},
      {"nul_then_more", std::string(R"({"images": []})") + '\0' + "{}",
       "Extra data: line 1 column 15 (char 14)"},
      {"image_record",
       R"({"images": [{"id": 0, "file_name": "a", "width": 1, "height": 1},
                      {"id": 7, "file_name": "b", "width": "x", "height": 1}]})",
       "image id 7: invalid literal for int() with base 10: 'x'"},
      {"record_without_id", R"({"images": [{"file_name": "b", "width": 1, "height": 1}]})",
       "images[0]: 'id'"},
      {"annotation_record",
       R"({"annotations": [{"id": 4, "image_id": 0, "category_id": 1, "points": [[0, 0], [1, "a"]]}]})",
       "annotation id 4: points must hold numbers, not 'a'"},
      {"number_out_of_range", R"({"annotations": [{"id": 4, "points": [[0, 99999999999999999999]]}]})",
       "Integer out of range: line 1 column 43 (char 42)"},
      {"category_without_id", R"({"categories": [{"name": "road"}]})", "categories[0]: 'id'"},
      // Taken as the existing a.png, the name would pass --check-files.
      {"nul_in_file_name",
       R"({"images": [{"id": 3, "file_name": "a.png\u0000/missing.png", "width": 1, "height": 1}]})",
       "image id 3: file_name holds a NUL character: 'a.png\\x00/missing.png'"},
  };
  write_file(dir.path() / "a.png", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path doc = dir.path() / (std::string(c.name) + ".json");
    write_file(doc, c.text);
    // Run without --check-files, so each refusal, the NUL in the file name included, has to come
    // from loading the document.
    const auto r = testing::run_tavrin({"validate", doc.string()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, doc.string() + ": " + c.want + "\n");
  }
}

}  // namespace
}  // namespace quoril_tavrin
