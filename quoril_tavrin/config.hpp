#pragma once
// Configuration: nested sections of plain mappings (`model` with `model.denoising`, `loss`,
// `eval`, `data`, `predict` with `predict.stitch`, `train`), the defaults every configuration starts
// from, and the recursive merge that lays a stored or hand-written configuration over them.
//
// A configuration read back from a checkpoint is `config_from_dict(stored)`: the defaults
// with the stored mapping merged over them, so that a section written by an older version
// still carries every key the model classes require. Sections and keys the defaults do not
// know are kept.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quoril_tavrin/core/json.hpp"

namespace quoril_tavrin::config {

class Config;

namespace detail {
/// Builds the default configuration; `DEFAULTS` holds its one result.
core::Json make_defaults();
/// Wraps a mapping, used as given, into a `Config`.
/// Throws: TypeError when `mapping` is not a mapping.
Config wrap(core::Json mapping);
}  // namespace detail

/// The default configuration: every section the library reads, each key with its default.
/// `DEFAULTS["model"]` is a complete, valid model section of the DETR model.
inline const core::Json DEFAULTS = detail::make_defaults();

/// A read-only view of a configuration mapping or of one of its sections.
///
/// Sections are views into one shared tree, so a reference obtained from a section (for
/// example `const Json& eval = cfg["eval"];`) stays valid while any view of the tree lives.
class Config {
 public:
  /// An empty mapping.
  Config();

  /// The section under `key`, as a view.
  /// Throws: KeyError (the quoted key) when the key is absent; TypeError when this view is
  /// not a mapping.
  Config operator[](std::string_view key) const;

  /// A copy of the value under `key`, or `fallback` when the key is absent.
  /// Throws: TypeError when this view is not a mapping.
  core::Json get(std::string_view key, const core::Json& fallback = nullptr) const;

  /// A plain nested copy of the viewed value.
  core::Json to_dict() const { return *node_; }

  /// The viewed value itself.
  const core::Json& json() const { return *node_; }

  /// Lets a section be passed where a JSON section is expected (`from_cfg(pcfg["stitch"])`).
  operator const core::Json&() const { return *node_; }

  /// The dotted key path of this view from the root, "" for the root.
  const std::string& path() const { return path_; }

 private:
  friend Config detail::wrap(core::Json mapping);
  Config(std::shared_ptr<const core::Json> root, const core::Json* node, std::string path);

  std::shared_ptr<const core::Json> root_;
  const core::Json* node_;
  std::string path_;
};

/// Settings of `deep_merge`.
struct MergeOptions {
  bool allow_new_keys = true;  ///< Accept override keys that `base` lacks; false refuses them.
};

/// `base` with `overrides` laid over it: where both hold a mapping under the same key the
/// two are merged recursively, anything else in `overrides` replaces the base value whole
/// (lists, null and a scalar over a mapping included). Keys keep the order of `base`; new
/// keys follow in the order of `overrides`. Neither input is changed.
/// Throws: TypeError when either argument is not a mapping; ValueError
/// "unknown config key: 'model.denoising.foo'" (the dotted path) for a key that `base` lacks
/// when `allow_new_keys` is false.
core::Json deep_merge(const core::Json& base, const core::Json& overrides,
                      const MergeOptions& options = {});

/// The default configuration of a run of the model `model_name`: `DEFAULTS` with the `loss`
/// section that model's loss reads. The CenterNet baseline ("tavrin_centernet") weighs its
/// terms with `center` 1.0, `offsets` 1.0 and `subpixel` 0.1; every other name keeps the
/// DETR criterion's section.
core::Json defaults_for(std::string_view model_name);

/// One setting as a number: JSON numbers and texts holding one ("2e-4"); not booleans.
/// Throws: ValueError "train.lr must be a number, got [1]" (`key` is the dotted path).
double number_setting(const core::Json& value, std::string_view key);

/// One setting as an integer: JSON integers, numbers with an integral value (2.0) and texts
/// holding a decimal integer; not booleans.
/// Throws: ValueError "train.batch_size must be an integer, got 2.7".
std::int64_t integer_setting(const core::Json& value, std::string_view key);

/// One on/off setting: JSON true or false, nothing else (a text "false" would read as true
/// wherever the value is taken by its truth).
/// Throws: ValueError "train.hflip must be true or false, got 'false'".
bool bool_setting(const core::Json& value, std::string_view key);

/// Checks the values of an `eval` section (the keys it holds; absent ones keep their
/// defaults): `score_thresh` a number in 0..1, `max_det` an integer of at least 1 or null (no
/// cap), `nms_chamfer_px` a finite number of at least 0 (0 turns NMS off), `straighten_2pt`
/// true or false.
/// Throws: TypeError when `section` is not a mapping; ValueError naming the key
/// ("eval.max_det must be an integer, got 'many'").
void check_eval_section(const core::Json& section);

/// Checks the values of a `loss` section that the loss of the model `model_name` reads: for
/// the CenterNet baseline the weights `center`, `offsets` and `subpixel`; for the DETR model
/// the term weights, the focal settings, `matcher` (a mapping of `cls` and `points`) and
/// `one_to_many_k` (an integer). Weights are finite numbers of at least 0; keys the loss does
/// not read are left alone.
/// Throws: TypeError when `section` is not a mapping; ValueError naming the key
/// ("loss.subpixel must be a finite number of at least 0, got -1").
void check_loss_section(const core::Json& section, std::string_view model_name);

/// `DEFAULTS` with `mapping` (a stored configuration, such as a checkpoint's "config" entry)
/// merged over it, new sections and keys accepted.
/// Throws: TypeError when `mapping` is not a mapping.
Config config_from_dict(const core::Json& mapping);

}  // namespace quoril_tavrin::config
