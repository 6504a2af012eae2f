#pragma once
// LabelMe JSON output: one file per image, so that annotations and predictions
// open and can be edited in the LabelMe annotation tool. Open polylines become
// "linestrip" shapes and two-vertex lines LabelMe's "line" shape.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quoril_tavrin::data {
class TavrinDoc;
}

namespace quoril_tavrin::infer::writers {

/// Settings of `write_labelme`.
struct LabelMeOptions {
  /// Folder that relative image `file_name`s resolve against; "imagePath" is then written
  /// relative to each JSON file's folder. None writes the `file_name` itself (forward slashes).
  std::optional<std::filesystem::path> image_root;
  std::string version = "5.5.0";  ///< Value of the "version" key.
  int ndigits = 3;                ///< Decimals of the written coordinates (ties to even).
};

/// Writes one LabelMe file per image of `doc` under `out_dir`, named after the image's
/// `file_name` with the suffix ".json" and mirroring its sub-folders (a name that is
/// absolute or climbs out with ".." is reduced to its last component). Annotations with
/// fewer than 2 vertices are left out; a prediction's score goes into "description"
/// as "score=" with 4 decimals. Each file is written atomically with an indent of 2.
/// Names are checked with `check_labelme_names` before any file is written. Returns the
/// written paths, one per image in document order.
/// Throws: ValueError for a `file_name` that leaves no file name to derive the JSON name
/// from (such as "" or "/") and for two images of one LabelMe file; OSError for folders or
/// files that cannot be written (files of earlier images stay written).
std::vector<std::filesystem::path> write_labelme(const data::TavrinDoc& doc,
                                                 const std::filesystem::path& out_dir,
                                                 const LabelMeOptions& options = {});

/// Throws ValueError naming both images when two of `file_names` share a LabelMe file
/// ("images 'a/x.png' and 'b/x.png' would both be written to 'x.json'; ..."), and the
/// ValueError of `detail::labelme_rel_path` for a name that gives no file.
void check_labelme_names(const std::vector<std::string>& file_names);

namespace detail {

/// Where the LabelMe file of the image `file_name` goes, relative to the output folder.
/// Throws: ValueError when no file name is left (the JSON file would land outside the folder).
std::filesystem::path labelme_rel_path(const std::string& file_name);

/// The "imagePath" text of an image: `file_name` in normal POSIX form without
/// `image_root`, else the lexical path from `json_dir` to `image_root`/`file_name`
/// (or to an absolute `file_name`), both taken absolute against the working folder.
std::string image_path(const std::string& file_name, const std::filesystem::path& json_dir,
                       const std::optional<std::filesystem::path>& image_root);

}  // namespace detail

}  // namespace quoril_tavrin::infer::writers
