/*
 * Runs the CVAT XML writer on a small document and compares the file text, then tests its escaping
 * function by itself. The writer tests share one sample document, built through the local helpers,
 * which mixes a line too short to draw, an image without lines, a name full of markup and a
 * category id that has no category. The first test pins the whole file, so a change in element
 * order, indentation or number format shows up there; the second looks only at what changes when
 * no label space is passed.
 */
#include "quoril_tavrin/infer/writers/cvat_xml.hpp"

#include <gtest/gtest.h>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::infer::writers {
namespace {

namespace fs = std::filesystem;
using data::TavrinDoc;

void add_image(TavrinDoc& doc, std::int64_t id, std::string file_name) {
  auto img = std::make_shared<data::TavrinImage>();
  img->id = id;
  img->file_name = std::move(file_name);
  img->width = 64;
  img->height = 32;
  doc.add_image(img);
}

void add_line(TavrinDoc& doc, std::int64_t image_id, std::int64_t category_id, Points pts,
              bool occluded = false) {
  auto ann = std::make_shared<data::TavrinAnnotation>();
  ann->id = doc.next_annotation_id();
  ann->image_id = image_id;
  ann->category_id = category_id;
  ann->points = std::move(pts);
  ann->occluded = occluded;
  doc.add_annotation(ann);
}

// Takes x and y in turn and copies them straight into the matrix storage, so it relies on Points
// keeping each row's x and y side by side. Pass an even number of values: the row count is half
// the list, but the copy writes the entire list.
Points pts(std::initializer_list<double> xy) {
  Points p(static_cast<Eigen::Index>(xy.size() / 2), 2);
  std::copy(xy.begin(), xy.end(), p.data());
  return p;
}

TavrinDoc sample_doc() {
  TavrinDoc doc = TavrinDoc::new_(
      core::parse_json(R"([{"id": 1, "name": "a<b & \"c\"", "n_points": 2}])"));
  add_image(doc, 3, "dir/a&b 'x'.png");
  add_image(doc, 4, "empty.png");
  add_line(doc, 3, 1, pts({5, 5}));  // one vertex: no polyline
  add_line(doc, 3, 1, pts({1.5, 2, 3.256, 4}), true);
  // Category 2 is not among the document's categories, so the expected label is the bare id "2".
  // The last vertex pins rounding to two decimals: 10.004 becomes 10.00 and 31.996 becomes 32.00.
  add_line(doc, 3, 2, pts({0, 0, 10, 0, 10.004, 31.996}));
  return doc;
}

TEST(CvatXml, WritesLabelsAndOnePolylinePerLineWithEscapedTexts) {
  testing::TempDir dir;
  const LabelSpace labelspace({ClassSpec{.id = 1, .name = "a<b & \"c\"", .color = {255, 128, 0}}},
                              "roads");
  // The folder "sub" does not exist yet, so the writer has to create it.
  const fs::path target = dir.path() / "sub" / "cvat.xml";
  EXPECT_EQ(write_cvat_xml(sample_doc(), target, {.labelspace = &labelspace}), target);
  EXPECT_EQ(testing::read_file(target),
            R"(<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <meta>
    <task>
      <size>2</size>
      <mode>annotation</mode>
      <labels>
        <label>
          <name>a&lt;b &amp; "c"</name>
          <color>#ff8000</color>
          <type>polyline</type>
          <attributes></attributes>
        </label>
      </labels>
    </task>
  </meta>
  <image id="3" name="dir/a&amp;b &apos;x&apos;.png" width="64" height="32">
    <polyline label="a&lt;b &amp; &quot;c&quot;" source="manual" occluded="1" points="1.50,2.00;3.26,4.00" z_order="0"/>
    <polyline label="2" source="manual" occluded="0" points="0.00,0.00;10.00,0.00;10.00,32.00" z_order="0"/>
  </image>
  <image id="4" name="empty.png" width="64" height="32">
  </image>
</annotations>
)");
}

TEST(CvatXml, WithoutLabelSpaceListsTheDocumentsCategoriesWithoutColours) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "cvat.xml";
  // With no label space the names come from the document's own categories, which carry no colour.
  // The changed source must reach the polylines.
  write_cvat_xml(sample_doc(), target, {.source = "auto"});
  const std::string text = testing::read_file(target);
  EXPECT_NE(text.find("        <label>\n          <name>a&lt;b &amp; \"c\"</name>\n"
                      "          <type>polyline</type>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("<color>"), std::string::npos);
  EXPECT_NE(text.find("source=\"auto\" occluded=\"1\""), std::string::npos);
}

struct EscapeCase {
  const char* name;
  std::string text;
  bool attribute;
  std::string want;
};

TEST(CvatXml, EscapeKeepsTheOutputWellFormed) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The NUL case passes an explicit length of 4, as a plain literal would end at the NUL. Literals
  // are split after some hex escapes because a following "e" or "b" would be read as another hex
  // digit. Replacement goes byte by byte for the surrogate: its three bytes give three U+FFFD.
  const EscapeCase cases[] = {
      {"markup_in_text", "<a & 'b' \"c\">", false, "&lt;a &amp; 'b' \"c\"&gt;"},
      {"markup_in_attribute", "<a & 'b' \"c\">", true, "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;"},
      {"white_space_in_text_kept", "a\tb\nc\r", false, "a\tb\nc\r"},
      {"white_space_in_attribute_as_references", "a\tb\nc\r", true, "a&#9;b&#10;c&#13;"},
      {"non_ascii_kept", "Stra\xC3\x9F" "e \xF0\x9F\x9A\x97", true, "Stra\xC3\x9F" "e \xF0\x9F\x9A\x97"},
      {"control_characters_replaced", std::string("a\0b\x1b", 4), false, "a" + fffd + "b" + fffd},
      {"non_characters_replaced", "\xEF\xBF\xBE", false, fffd},
      {"invalid_utf8_replaced", "a\xFF" "b\xC3", true, "a" + fffd + "b" + fffd},
      {"lone_surrogate_replaced", "\xED\xA0\x80", false, fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::xml_escape(c.text, c.attribute), c.want);
  }
}

}  // namespace
}  // namespace quoril_tavrin::infer::writers
