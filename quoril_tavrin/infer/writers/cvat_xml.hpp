#pragma once
// CVAT XML output in the "CVAT for images 1.1" layout: a label table under
// <meta>/<task> and one <image> per image with a <polyline> per line, so that a
// document can be imported into the CVAT annotation tool.

#include <filesystem>
#include <string>
#include <string_view>

namespace quoril_tavrin {
class LabelSpace;
}
namespace quoril_tavrin::data {
class TavrinDoc;
}

namespace quoril_tavrin::infer::writers {

/// Settings of `write_cvat_xml`.
struct CvatXmlOptions {
  /// Label table with colours; null lists the document's categories without colours.
  const LabelSpace* labelspace = nullptr;
  std::string source = "manual";  ///< "source" attribute of every polyline.
};

/// Writes `doc` as CVAT XML at `path` (UTF-8, atomically, missing folders created): every
/// image in document order with its annotations of at least 2 vertices as polylines
/// labelled with the category name, points as "x,y;x,y" with 2 decimals. Every text and
/// attribute is escaped; characters XML cannot carry become U+FFFD. Returns `path`.
/// Throws: OSError when the folder or the file cannot be written.
std::filesystem::path write_cvat_xml(const data::TavrinDoc& doc,
                                     const std::filesystem::path& path,
                                     const CvatXmlOptions& options = {});

namespace detail {

/// `text` escaped for XML character data, or for a double-quoted attribute value when
/// `attribute` (which also keeps tabs and line breaks from being normalised away).
std::string xml_escape(std::string_view text, bool attribute);

}  // namespace detail

}  // namespace quoril_tavrin::infer::writers
