#pragma once
// The label space of a dataset: one ClassSpec per category, ids 1..K.
//
// File and mapping form (read by `LabelSpace::load` and `from_dict`, written by `to_dict`):
//
//   {"name": "roads",
//    "classes": [{"id": 1, "name": "road", "n_points": 20, "min_length_px": 8.0,
//                 "direction": "canonical", "color": [255, 128, 0], "aliases": ["street"]},
//                ...]}
//
// "name" (string) defaults to ""; "classes" is required and non-empty. Of a class, "id"
// (integer, the classes numbered 1..K in order) and "name" (non-blank string) are required;
// the other keys default to the ClassSpec defaults below. "min_length_px" may be written as
// an integer or a float. Keys not named here are ignored.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin {

/// One class of a label space.
struct ClassSpec {
  std::int64_t id = 0;                   ///< Category id, 1..K.
  std::string name{};                    ///< Class name, not blank; per-class metric names use it.
  int n_points = 2;                      ///< Vertices regressed for the class, >= 2; 2 = straight line.
  double min_length_px = 0.0;            ///< Shorter lines (arc length, pixels) are dropped from targets; finite, >= 0.
  std::string direction = "canonical";   ///< "canonical" orders target vertices canonically; else annotated order.
  std::array<int, 3> color{255, 255, 255};  ///< RGB 0..255, drawing colour of synthetic lines.
  std::vector<std::string> aliases{};    ///< Further raw labels that `resolve` maps to this class; not blank.

  /// The class's entry of the mapping form, every key written.
  core::Json to_dict() const;
  /// Reads one class entry of the mapping form.
  /// Throws: ValueError for a missing key, a value of the wrong kind or out of range.
  static ClassSpec from_dict(const core::Json& d);
};

/// The classes of a dataset with the tables models, losses and postprocessing read.
class LabelSpace {
 public:
  /// Builds a label space from its classes, which must have ids 1..K in order.
  /// Throws: ValueError for no class, ids out of order, a field out of range, or a name or
  /// alias that another class already uses (message begins with "classes[i]: ").
  explicit LabelSpace(std::vector<ClassSpec> classes, std::string name = "");

  /// Reads a label-space JSON file in the mapping form.
  /// Throws: FileNotFoundError, OSError, ValueError (message begins with the path).
  static LabelSpace load(const std::filesystem::path& path);
  /// Builds a label space from its mapping form (the checkpoint's "labelspace" entry).
  /// Throws: ValueError for a malformed mapping.
  static LabelSpace from_dict(const core::Json& mapping);
  /// The mapping form read by `from_dict`.
  core::Json to_dict() const;

  /// K.
  int num_classes() const { return static_cast<int>(classes_.size()); }
  /// The largest n_points over all classes.
  int p_max() const { return p_max_; }
  /// K + 1 entries: entry id = that class's n_points, entry 0 = 0 (no class).
  const std::vector<std::int64_t>& n_points_table() const { return n_points_table_; }
  /// (K + 1, p_max) booleans: row id has its class's first n_points slots true; row 0 all false.
  const Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& valid_slot_mask() const {
    return valid_slot_mask_;
  }
  /// The class of `category_id`. Throws: KeyError (the id's digits) for an id outside 1..K.
  const ClassSpec& spec(std::int64_t category_id) const;
  /// The classes in id order.
  const std::vector<ClassSpec>& classes() const { return classes_; }
  /// [{"id", "name", "n_points"}, ...] in id order, for `TavrinDoc::new_`.
  core::Json categories_json() const;
  /// The label space's name.
  const std::string& name() const { return name_; }
  /// Category id of a raw label: a name or alias matched exactly, else matched ignoring ASCII
  /// case and surrounding whitespace (the lowest id wins when two classes match that way);
  /// none when the label is not part of the label space.
  std::optional<std::int64_t> resolve(std::string_view label) const;

 private:
  std::vector<ClassSpec> classes_;
  std::string name_;
  int p_max_ = 0;
  std::vector<std::int64_t> n_points_table_;
  Eigen::Array<bool, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> valid_slot_mask_;
  std::unordered_map<std::string, std::int64_t> exact_labels_;
  std::unordered_map<std::string, std::int64_t> folded_labels_;
};

}  // namespace quoril_tavrin
