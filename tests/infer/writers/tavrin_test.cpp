/*
 * Checks that the writer stores exactly the text the document itself produces, in one line or
 * indented, and that it creates folders as needed. A second test makes the write fail and verifies
 * that what was at the target is still there.
 */
#include "quoril_tavrin/infer/writers/tavrin.hpp"

#include <gtest/gtest.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::infer::writers {
namespace {

namespace fs = std::filesystem;

data::TavrinDoc small_doc() {
  data::TavrinDoc doc =
      data::TavrinDoc::new_(core::parse_json(R"([{"id": 1, "name": "road", "n_points": 2}])"));
  auto img = std::make_shared<data::TavrinImage>();
  img->id = 0;
  img->file_name = "a.png";
  img->width = 8;
  img->height = 8;
  doc.add_image(img);
  auto ann = std::make_shared<data::TavrinAnnotation>();
  ann->category_id = 1;
  ann->points = Points(2, 2);
  // Eigen fills row by row, so the vertices are (0.12345, 1) and (7.5, 2).
  ann->points << 0.12345, 1, 7.5, 2;
  ann->score = 0.1234567;
  doc.add_annotation(ann);
  return doc;
}

TEST(TavrinWriter, WritesTheDocumentIntoNewFoldersAndReturnsTheTarget) {
  testing::TempDir dir;
  const data::TavrinDoc doc = small_doc();
  const std::string target = (dir.path() / "a" / "b" / "pred.tavrin.json").string();

  const fs::path got = write_tavrin(doc, target);
  EXPECT_EQ(got, fs::path(target));
  const std::string one_line = testing::read_file(target);
  EXPECT_EQ(one_line, doc.dumps());
  EXPECT_EQ(one_line.find('\n'), std::string::npos);

  // Writes to the same path again, so this also covers replacing an existing file.
  write_tavrin(doc, target, 2);
  const std::string indented = testing::read_file(target);
  EXPECT_EQ(indented, doc.dumps(2));
  // Indentation may change only the white space; both texts must parse to the same value.
  EXPECT_EQ(core::parse_json(indented), core::parse_json(one_line));
}

TEST(TavrinWriter, FailedWriteLeavesTheEarlierTargetUntouched) {
  testing::TempDir dir;
  // A folder with files in it cannot be replaced by the document, so the write fails.
  const fs::path target = dir.path() / "pred.json";
  fs::create_directory(target);
  testing::write_file(target / "earlier", "earlier");
  EXPECT_THROW(write_tavrin(small_doc(), target), core::OSError);
  EXPECT_EQ(testing::read_file(target / "earlier"), "earlier");
  // The target folder must be the single entry left, so the failed write has to remove any
  // temporary file it put beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quoril_tavrin::infer::writers
