/*
 * Builds a whole document as one CVAT XML string and hands it to an atomic file write in a single
 * step. The label table comes first, taken from a label space or, failing that, from the
 * document's categories; the images follow in document order, with their annotations looked up by
 * image id. Names from outside go through one escaping routine, which decodes UTF-8 as it goes and
 * so also replaces broken bytes. Nothing reaches the disk until the text is complete.
 */
#include "quoril_tavrin/infer/writers/cvat_xml.hpp"

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/labelspace.hpp"

#include <array>
#include <cstdio>

namespace quoril_tavrin::infer::writers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `s[i]` and its code point; 0 when the
// bytes there are not one (stray continuation, overlong form, surrogate, beyond U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // `min` is the smallest code point that needs `n` bytes; a smaller result means an overlong
  // form. For C3 A9, `cp` starts as 0x03 and ends as (0x03 << 6) | 0x29 = 0xE9, which is above
  // 0x80 and stands. C0 AF gives 0x2F and is refused.
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so that a sequence cut off by the end of the text is not read past
  // it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// XML 1.0 has no way to write these at all, escaped or not.
bool xml_char(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

std::string attr(std::string_view text) { return detail::xml_escape(text, true); }

std::string color_hex(const std::array<int, 3>& rgb) {
  // Seven characters plus the terminator; the masks keep each part to two digits, so the text
  // fits. {255, 128, 0} gives "#ff8000".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[0] & 0xFF, rgb[1] & 0xFF, rgb[2] & 0xFF);
  return buf;
}

// A null `color` leaves the colour element out. The colour goes in unescaped, so it must already
// be plain text such as `color_hex` returns.
void write_label(std::string& out, std::string_view name, const std::string* color) {
  out += "        <label>\n          <name>" + detail::xml_escape(name, false) + "</name>\n";
  if (color) out += "          <color>" + *color + "</color>\n";
  out += "          <type>polyline</type>\n          <attributes></attributes>\n"
         "        </label>\n";
}

std::string points_text(const Points& pts) {
  std::string out;
  for (Eigen::Index r = 0; r < pts.rows(); ++r) {
    if (r > 0) out += ';';
    out += core::format_f(pts(r, 0), 2) + "," + core::format_f(pts(r, 1), 2);
  }
  return out;
}

}  // namespace

namespace detail {

std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out += REPLACEMENT;
      // Skips a single byte, not the length the lead byte promised, so a good character after a
      // broken one survives: E2 82 41 becomes two replacement characters and then "A".
      ++i;
      continue;
    }
    if (!xml_char(cp)) {
      out += REPLACEMENT;
    } else if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (cp == '"' && attribute) {
      out += "&quot;";
    } else if (cp == '\'' && attribute) {
      out += "&apos;";
    } else if (attribute && (cp == '\t' || cp == '\n' || cp == '\r')) {
      // A parser replaces literal white space in attribute values with spaces.
      out += "&#" + std::to_string(static_cast<unsigned>(cp)) + ";";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace detail

fs::path write_cvat_xml(const data::TavrinDoc& doc, const fs::path& path,
                        const CvatXmlOptions& options) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotations>\n";
  out += "  <version>1.1</version>\n  <meta>\n    <task>\n";
  out += "      <size>" + std::to_string(doc.images.size()) + "</size>\n";
  out += "      <mode>annotation</mode>\n      <labels>\n";
  if (options.labelspace) {
    for (const ClassSpec& cls : options.labelspace->classes()) {
      const std::string color = color_hex(cls.color);
      write_label(out, cls.name, &color);
    }
  } else {
    for (const data::CategoryPtr& cat : doc.categories) {
      // Entries without a name cannot form a label and are passed over.
      if (!cat->is_object() || !cat->contains("name")) continue;
      write_label(out, core::to_text(cat->at("name")), nullptr);
    }
  }
  out += "      </labels>\n    </task>\n  </meta>\n";

  const auto by_image = doc.anns_by_image();
  for (const data::ImagePtr& image : doc.images) {
    out += "  <image id=\"" + std::to_string(image->id) + "\" name=\"" + attr(image->file_name) +
           "\" width=\"" + std::to_string(image->width) + "\" height=\"" +
           std::to_string(image->height) + "\">\n";
    // An image without annotations still gets its element, just with no polylines.
    if (const auto* anns = by_image.find(image->id)) {
      for (const data::AnnotationPtr& ann : *anns) {
        // CVAT has no polyline of fewer than two points.
        if (ann->points.rows() < 2) continue;
        // The label comes from the document even when the table above was filled from
        // `options.labelspace`, so the two must use the same names for CVAT to match them.
        out += "    <polyline label=\"" + attr(doc.category_name(ann->category_id)) +
               "\" source=\"" + attr(options.source) + "\" occluded=\"" +
               (ann->occluded ? "1" : "0") + "\" points=\"" + points_text(ann->points) +
               "\" z_order=\"0\"/>\n";
      }
    }
    out += "  </image>\n";
  }
  out += "</annotations>\n";
  core::write_file_atomic(path, out);
  return path;
}

}  // namespace quoril_tavrin::infer::writers
