#include "quoril_tavrin/infer/writers/labelme.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

#include <map>
#include <string_view>
#include <utility>

namespace quoril_tavrin::infer::writers {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A file name split the way LabelMe's own (Python) tooling reads it: repeated
// separators and "." components vanish, ".." stays, and a root is kept apart.
struct PosixPath {
  std::string root;
  std::vector<std::string> parts;
};

PosixPath parse_posix(std::string_view text) {
  PosixPath p;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    i = text.find_first_not_of('/');
    if (i == std::string_view::npos) i = text.size();
    // POSIX leaves the meaning of exactly two leading slashes open, so they stay.
    p.root = (i == 2) ? "//" : "/";
  }
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") p.parts.emplace_back(part);
    i = j + 1;
  }
  return p;
}

std::string posix_text(const PosixPath& p) {
  std::string out = p.root;
  for (std::size_t k = 0; k < p.parts.size(); ++k) {
    if (k > 0) out += '/';
    out += p.parts[k];
  }
  return out.empty() ? "." : out;
}

// The components of `path` made absolute against the working folder, with ".."
// applied lexically: links are not resolved, as LabelMe resolves "imagePath" by text.
std::vector<std::string> absolute_parts(const fs::path& path) {
  std::string text = path.string();
  if (text.empty() || text.front() != '/') text = fs::current_path().string() + "/" + text;
  std::vector<std::string> out;
  for (std::string& part : parse_posix(text).parts) {
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(std::move(part));
    }
  }
  return out;
}

std::string relative_posix(const fs::path& target, const fs::path& start) {
  const std::vector<std::string> to = absolute_parts(target);
  const std::vector<std::string> from = absolute_parts(start);
  std::size_t common = 0;
  while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
  PosixPath rel;
  for (std::size_t k = common; k < from.size(); ++k) rel.parts.emplace_back("..");
  for (std::size_t k = common; k < to.size(); ++k) rel.parts.push_back(to[k]);
  return posix_text(rel);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The suffix rule of the tooling: a name's last dot starts its suffix unless the dot
// leads the name or ends it (".bashrc" and "a." have none).
std::string json_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  return (has_suffix ? name.substr(0, dot) : name) + ".json";
}

Json shape_of(const data::TavrinDoc& doc, const data::TavrinAnnotation& ann, int ndigits) {
  Json points = Json::array();
  for (Eigen::Index r = 0; r < ann.points.rows(); ++r) {
    points.push_back(Json::array({core::round_half_even(ann.points(r, 0), ndigits),
                                  core::round_half_even(ann.points(r, 1), ndigits)}));
  }
  Json shape = Json::object();
  shape["label"] = doc.category_name(ann.category_id);
  shape["points"] = std::move(points);
  shape["group_id"] = nullptr;
  shape["shape_type"] = ann.points.rows() == 2 ? "line" : "linestrip";
  shape["flags"] = Json::object();
  shape["description"] = ann.score ? "score=" + core::format_f(*ann.score, 4) : std::string();
  return shape;
}

}  // namespace

namespace detail {

fs::path labelme_rel_path(const std::string& file_name) {
  PosixPath p = parse_posix(file_name);
  const std::string text = posix_text(p);
  bool climbs = false;
  for (const std::string& part : p.parts) climbs = climbs || part == "..";
  // A name that is absolute or climbs would put the file outside the output folder.
  if (!p.root.empty() || starts_with(text, "..") || starts_with(text, "/") ||
      starts_with(text, "\\") || climbs) {
    std::vector<std::string> last;
    if (!p.parts.empty()) last.push_back(p.parts.back());
    p = PosixPath{"", std::move(last)};
  }
  // Without a name the suffix would be appended to the output folder itself, and
  // the file would land next to it.
  if (p.parts.empty()) {
    throw core::ValueError("cannot derive a LabelMe file name from file_name " +
                           core::str_repr(file_name));
  }
  fs::path rel;
  for (std::size_t k = 0; k + 1 < p.parts.size(); ++k) rel /= p.parts[k];
  rel /= json_name(p.parts.back());
  return rel;
}

std::string image_path(const std::string& file_name, const fs::path& json_dir,
                       const std::optional<fs::path>& image_root) {
  const PosixPath name = parse_posix(file_name);
  if (!image_root) return posix_text(name);
  const fs::path target = name.root.empty() ? *image_root / file_name : fs::path(file_name);
  // POSIX paths share one root, so a relative path always exists.
  return relative_posix(target, json_dir);
}

}  // namespace detail

void check_labelme_names(const std::vector<std::string>& file_names) {
  std::map<fs::path, const std::string*> seen;
  for (const std::string& name : file_names) {
    const auto [it, fresh] = seen.emplace(detail::labelme_rel_path(name), &name);
    if (!fresh) {
      throw core::ValueError("images " + core::str_repr(*it->second) + " and " +
                             core::str_repr(name) + " would both be written to " +
                             core::str_repr(it->first.generic_string()) +
                             "; give them different stems");
    }
  }
}

std::vector<fs::path> write_labelme(const data::TavrinDoc& doc, const fs::path& out_dir,
                                    const LabelMeOptions& options) {
  std::vector<std::string> names;
  names.reserve(doc.images.size());
  for (const data::ImagePtr& image : doc.images) names.push_back(image->file_name);
  check_labelme_names(names);
  const auto by_image = doc.anns_by_image();
  std::vector<fs::path> written;
  written.reserve(doc.images.size());
  for (const data::ImagePtr& image : doc.images) {
    const fs::path json_path = out_dir / detail::labelme_rel_path(image->file_name);

    Json shapes = Json::array();
    if (const auto* anns = by_image.find(image->id)) {
      for (const data::AnnotationPtr& ann : *anns) {
        if (ann->points.rows() < 2) continue;
        shapes.push_back(shape_of(doc, *ann, options.ndigits));
      }
    }

    Json file = Json::object();
    file["version"] = options.version;
    file["flags"] = Json::object();
    file["shapes"] = std::move(shapes);
    file["imagePath"] =
        detail::image_path(image->file_name, json_path.parent_path(), options.image_root);
    file["imageData"] = nullptr;
    file["imageHeight"] = image->height;
    file["imageWidth"] = image->width;

    // The atomic write also creates the JSON file's folder, for images without shapes too.
    core::save_json(json_path, file, 2);
    written.push_back(json_path);
  }
  return written;
}

}  // namespace quoril_tavrin::infer::writers
