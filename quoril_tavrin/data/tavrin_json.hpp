#pragma once
// TavrinJSON: the annotation document of ordered vertex paths.
//
// A document has three tables shaped like COCO's (`images`, `annotations`,
// `categories`) plus an `info` header; an annotation's `points` is an open,
// ordered vertex path in continuous pixel coordinates of its image (origin at
// the top-left corner of the top-left pixel, x right, y down), and every
// category carries its vertex count `n_points`.
//
// Records are shared between documents made by `subset` and `merge`, so they
// are held by `std::shared_ptr`: a change to a shared record shows in both.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/geometry.hpp"

namespace quoril_tavrin::data {

using core::Json;

/// Format tag written by `TavrinDoc::new_`; the only stored format `load` accepts.
inline constexpr std::string_view FORMAT = "tavrin-json";
/// Format version written by `TavrinDoc::new_`; never compared.
inline constexpr std::string_view FORMAT_VERSION = "1.0";
/// Decimals of the pixel coordinates that a document stores.
inline constexpr int STORED_DECIMALS = 3;

/// The package version written into new documents ("quoril_tavrin " + this).
std::string package_version();

/// One image of a document.
struct TavrinImage {
  std::int64_t id = 0;                 ///< Image id, unique within a document.
  std::string file_name;               ///< Path relative to the image folder the reader supplies.
  std::int64_t width = 0;              ///< Pixels.
  std::int64_t height = 0;             ///< Pixels.
  Json source;                         ///< Origin of the image, free text ("predict", ...), or null.
  Json group;                          ///< Grouping key for leak-free splitting, or null.
  Json parent;                         ///< Chip lineage object, or null for none.
  Json geo;                            ///< Georeference object, or null for none; opaque here.
  Json extra = Json::object();         ///< Stored keys the record does not define, in stored order.

  /// `group` as text: a text unchanged, another stored value in its text form ("5" for 5),
  /// none for null. Splitting groups images by this key.
  std::optional<std::string> group_text() const;

  /// The stored form: "id", "file_name", "width", "height", then "source", "group",
  /// "parent", "geo" when set, then `extra` (an extra key equal to a known one
  /// replaces its value in place).
  Json to_dict() const;

  /// Builds an image from its stored object.
  /// Throws: KeyError for a missing "id", "file_name", "width" or "height" (the first in
  /// that order); TypeError / ValueError / OverflowError from the integer conversions;
  /// ValueError "image id N: file_name holds a NUL character: '...'".
  static TavrinImage from_dict(const Json& d);
};

/// One annotated line instance on an image.
struct TavrinAnnotation {
  std::int64_t id = 0;                              ///< Annotation id, unique within a document.
  std::int64_t image_id = 0;                        ///< Id of the image the line lies on.
  std::int64_t category_id = 0;                     ///< Category id, 1..K.
  Points points = Points(0, 2);                     ///< Vertices in path order, image pixels.
  std::int64_t iscrowd = 0;                         ///< Non-zero: an ignore region for evaluation.
  bool occluded = false;                            ///< Annotator's occlusion flag; carried.
  Json attributes;                                  ///< Free attributes object, or null; carried.
  Json parent_annotation_id;                        ///< Source feature index of a chip line, or null; carried as stored.
  std::array<bool, 2> cut_ends{false, false};       ///< (first-vertex end, last-vertex end) made by a cut.
  std::optional<double> score;                      ///< Detection confidence; none for ground truth.

  /// Number of vertices.
  std::int64_t n_vertices() const { return points.rows(); }

  /// The stored form, coordinates rounded to `ndigits` decimals and the score to 5.
  /// Keys: "id", "image_id", "category_id", "iscrowd", "points", then "occluded" (only
  /// true), "attributes" (only non-empty), "parent_annotation_id", "cut_ends" (only when
  /// one is set), "score" when present.
  Json to_dict(int ndigits = STORED_DECIMALS) const;

  /// Builds an annotation from its stored object; keys it does not define are dropped.
  /// Throws: KeyError for a missing "id", "image_id", "category_id" or "points";
  /// ValueError for an odd number of coordinates or "cut_ends" with fewer than two items;
  /// TypeError / ValueError / OverflowError from the conversions.
  static TavrinAnnotation from_dict(const Json& d);
};

using ImagePtr = std::shared_ptr<TavrinImage>;
using AnnotationPtr = std::shared_ptr<TavrinAnnotation>;
/// A category object: "id", "name" and "n_points", or whatever a loaded file holds.
using CategoryPtr = std::shared_ptr<Json>;

/// Settings of `TavrinDoc::validate`.
struct ValidateOptions {
  std::optional<std::filesystem::path> image_root;  ///< Folder the image file names are relative to.
  bool check_files = false;  ///< Report missing image files (only with `image_root`).
};

/// An annotation document.
class TavrinDoc {
 public:
  std::vector<CategoryPtr> categories;     ///< The class table.
  std::vector<ImagePtr> images;            ///< The image table, in stored order.
  std::vector<AnnotationPtr> annotations;  ///< The annotation table, in stored order.
  Json info = Json::object();              ///< The document header.

  TavrinDoc() = default;
  explicit TavrinDoc(std::vector<CategoryPtr> categories, std::vector<ImagePtr> images = {},
                     std::vector<AnnotationPtr> annotations = {}, Json info = Json::object());

  /// A new document with normalised categories ({"id", "name", "n_points" (2 when
  /// absent)}) and an info header "format", "version", "source", "labelspace",
  /// "generator", then every entry of `further` in order (an entry named "format",
  /// "version" or "generator" replaces that value in place).
  /// Throws: TypeError for a category that is not an object; KeyError for a missing
  /// "id" or "name"; conversion errors of the integer conversion.
  static TavrinDoc new_(const Json& categories, Json source = "", Json labelspace = "",
                        const Json& further = Json::object());

  /// Reads a TavrinJSON file.
  /// Throws: FileNotFoundError / OSError for an unreadable file; ValueError for invalid
  /// UTF-8 or JSON, a top level that is no object, or a wrong format
  /// ("{path}: not a tavrin-json file (format={format})"); record errors of `from_dict`.
  static TavrinDoc load(const std::filesystem::path& path);

  /// The whole document as JSON ("info", "categories", "images", "annotations").
  Json to_dict() const;

  /// Writes the document atomically (target + ".tmp", fsynced, renamed over the
  /// target), creating missing folders. `indent` none writes one line.
  /// Throws: OSError when the folder or file cannot be written; the target is untouched.
  void save(const std::filesystem::path& path, std::optional<int> indent = std::nullopt) const;

  /// The document as JSON text in the on-disk style (what `save` writes).
  std::string dumps(std::optional<int> indent = std::nullopt) const;

  // --- queries -------------------------------------------------------------

  /// Number of images.
  std::size_t size() const { return images.size(); }
  /// The integer-converted id of every category object.
  std::set<std::int64_t> category_ids() const;
  /// Name of the first category with id `cid`, or the digits of `cid` when none has it.
  std::string category_name(std::int64_t cid) const;
  /// `n_points` of the first category with id `cid` (2 when the object has none).
  /// Throws: KeyError for an id no category has.
  std::int64_t n_points_of(std::int64_t cid) const;
  /// Image id -> image (the last of several with one id), keys in first-occurrence order.
  core::OrderedMap<std::int64_t, ImagePtr> image_by_id() const;
  /// Image id -> its annotations in document order; keys in the order annotations first
  /// name them, then images without annotations in image order.
  core::OrderedMap<std::int64_t, std::vector<AnnotationPtr>> anns_by_image() const;
  /// Largest image id + 1, or 0 without images.
  std::int64_t next_image_id() const;
  /// Largest annotation id + 1, or 0 without annotations.
  std::int64_t next_annotation_id() const;
  /// Appends `image` (nothing is checked or copied) and returns it.
  ImagePtr add_image(ImagePtr image);
  /// Appends `ann` (nothing is checked or copied) and returns it.
  AnnotationPtr add_annotation(AnnotationPtr ann);
  /// Category name -> annotation count; every category name present, then names of
  /// unknown ids in order of first appearance.
  core::OrderedMap<std::string, std::int64_t> per_class_counts() const;

  // --- editing -------------------------------------------------------------

  /// A document with the images whose id is in `image_ids` (source order) and their
  /// annotations; shares records and category objects, owns its lists and a one-level
  /// copy of `info`.
  TavrinDoc subset(const std::vector<std::int64_t>& image_ids) const;
  /// The same for ids given as JSON values (converted to integers first).
  /// Throws: the conversion's error, before anything is built.
  TavrinDoc subset(const Json& image_ids) const;

  /// This document's content followed by `other`'s, renumbered: images and annotations
  /// get ids after this document's largest, annotations follow their images, and each
  /// `category_id` is mapped to this document's category at the same list position.
  /// Throws: ValueError "cannot merge docs with different categories" when the category
  /// names differ by position; KeyError for an annotation of `other` on an image id
  /// `other` lacks. Neither document changes.
  TavrinDoc merge(const TavrinDoc& other) const;

  // --- validation ----------------------------------------------------------

  /// Every problem of the document as one line, in a fixed order; empty = valid.
  std::vector<std::string> validate(const ValidateOptions& options = {}) const;

 private:
  // The largest annotation id of `annotations` as last counted by `add_annotation`, with
  // what identifies the list it was counted on. Written only by non-const members, so
  // const queries stay safe to run from several threads.
  struct AnnotationIdCache {
    std::size_t size = 0;                      ///< Length of the counted list; 0 = none.
    const TavrinAnnotation* last = nullptr;    ///< Its last record and that record's id.
    std::int64_t last_id = 0;
    std::size_t max_index = 0;                 ///< Position, record and id of the largest id.
    const TavrinAnnotation* max = nullptr;
    std::int64_t max_id = 0;
  };
  AnnotationIdCache ann_ids_;
  bool ann_ids_valid() const;
  void count_annotation_ids();
};

}  // namespace quoril_tavrin::data
