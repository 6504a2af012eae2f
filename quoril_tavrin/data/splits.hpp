#pragma once
// Leak-free train/val/test splitting of a TavrinJSON document.
//
// Every image gets a group key (source photo, capture date, raster block, ...) and
// all images of a group land in the same split. Groups are visited largest first
// and each goes to the split whose deficit against its target fractions is largest,
// near-ties broken by NumPy's default generator, so a seed reproduces a split.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/ordered_map.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::core {
class Regex;
}  // namespace quoril_tavrin::core

namespace quoril_tavrin::data {

/// The grouping strategies, in the order error messages list them.
inline constexpr std::array<std::string_view, 3> STRATEGIES = {"group", "spatial", "random"};

/// Settings of `group_key_for_image`.
struct GroupKeyOptions {
  std::int64_t block = 4096;         ///< Block side in raster pixels of "spatial"; values below 2 act as 1.
  std::optional<std::string> regex;  ///< User group pattern (Python `re` syntax) of the file-name heuristic.
};

/// The group key of one image under `strategy`: "random" gives the id; "spatial" gives
/// "{parent image}/blk_{x0 // block}_{y0 // block}" for a chip with a parent record; otherwise
/// the stored group, else a key derived from the file name (user pattern, export-service
/// prefix, capture date, stem).
/// Throws: ValueError "strategy must be one of ('group', 'spatial', 'random'), got '...'";
/// ValueError for a user pattern that does not compile; the integer conversion's errors for a
/// parent "x0" / "y0" that is no integer; TypeError for a parent that is not an object.
std::string group_key_for_image(const TavrinImage& img, std::string_view strategy = "group",
                                const GroupKeyOptions& options = {});

/// Settings of `split_doc`.
struct SplitOptions {
  std::string strategy = "group";                     ///< One of `STRATEGIES`.
  double val_frac = 0.2;                              ///< Target share of val, in [0, 1).
  double test_frac = 0.0;                             ///< Target share of test, in [0, 1); > 0 makes a test split.
  std::int64_t block = 4096;                          ///< Block side in pixels of "spatial".
  std::int64_t seed = 0;                              ///< Seed of the generator, >= 0.
  std::optional<std::string> regex;                   ///< User group pattern, compiled once per call.
  std::optional<std::vector<std::string>> val_groups; ///< Group keys put into val whatever the deficits say.
};

/// The documents of a split and its manifest.
struct SplitResult {
  TavrinDoc train;
  TavrinDoc val;
  std::optional<TavrinDoc> test;  ///< Only when `test_frac` > 0.
  core::Json manifest;            ///< "strategy", "seed", "val_frac", "test_frac", "block", "regex",
                                  ///< "n_groups", "groups", "counts", "warnings".
};

/// Refuses fractions that `split_doc` refuses, with its message.
/// Throws: ValueError "invalid fractions val={val} test={test}".
void check_fractions(double val_frac, double test_frac);

/// Splits `doc` (unchanged) into train, val and optional test documents that share its
/// records, issuing every split problem as a warning "split_doc: ..." and listing it in the
/// manifest.
/// Throws: ValueError "invalid fractions val={val} test={test}" first; ValueError
/// "duplicate image id {id}" when two images share an id (they would land in two splits);
/// the errors of `group_key_for_image` and of the generator (a negative seed).
SplitResult split_doc(const TavrinDoc& doc, const SplitOptions& options = {});

/// The key that `write_split` adds to the manifest it writes: document file name -> the
/// SHA-256 of the document's bytes, in hexadecimal.
inline constexpr const char* MANIFEST_SHA256 = "sha256";

/// Writes "train.tavrin.json", "val.tavrin.json", "test.tavrin.json" (only with a test
/// document; without one a file of that name left by an earlier run is removed) and
/// "split.json" (the manifest, indent 2, with `MANIFEST_SHA256` naming each document written
/// by its content) into `out_dir`, creating it. Every file is staged whole first; the
/// manifest then replaces the earlier one before the documents replace theirs, so that a run
/// stopped between two renames leaves documents that the manifest does not name, which
/// `check_split_member` refuses. Returns name -> path in the order "train", "val", "test",
/// "manifest".
/// Throws: OSError when a folder or file cannot be written.
core::OrderedMap<std::string, std::filesystem::path> write_split(
    const std::filesystem::path& out_dir, const TavrinDoc& train_doc, const TavrinDoc& val_doc,
    const TavrinDoc* test_doc, const core::Json& manifest);

/// The same, taking the result of `split_doc`.
core::OrderedMap<std::string, std::filesystem::path> write_split(
    const std::filesystem::path& out_dir, const SplitResult& split);

/// Refuses a document of a written split that its folder's manifest does not name: when the
/// file (links resolved) is named "train.tavrin.json", "val.tavrin.json" or "test.tavrin.json"
/// and its folder holds a "split.json" with `MANIFEST_SHA256`, the manifest must list the
/// file with the digest of its bytes. Any other file, a folder without a manifest and a
/// manifest without digests (written before they were recorded) pass; so does a missing file,
/// which fails where it is read.
/// Throws: ValueError "DOC does not match its split manifest MANIFEST: ..." for a document of
/// another split (a run stopped between its renames, or two runs into one folder); ValueError
/// naming the manifest when it is not a JSON object with an object of digests; the errors of
/// `core::read_text_file` when the document or the manifest cannot be read.
void check_split_member(const std::filesystem::path& path);

namespace detail {

/// The key derived from a file name: the user pattern's group 1 (or whole match, also when
/// group 1 took no part) searched with "\" read as "/", else the export-service prefix
/// before ".rf.", else the first YYYY-MM-DD date in the path, else the stem of the base name.
std::string heuristic_key(std::string_view file_name, const core::Regex* regex);

/// `group_key_for_image` with the user pattern already compiled (null for none).
std::string group_key_for_image(const TavrinImage& img, std::string_view strategy,
                                std::int64_t block, const core::Regex* regex);

/// Per-split share the split still lacks: for every category id with a whole-document count
/// c > 0, target - running / c, then target - running images / total images; in that order.
/// `running` and `total_per_class` are indexed alike (the call's dense category index).
double deficit(double target, const std::vector<std::int64_t>& running, std::int64_t running_images,
               const std::vector<std::int64_t>& total_per_class, std::int64_t total_images);

/// Integer id of the first category whose "name" as text equals `name`, or -1.
std::int64_t cid(const TavrinDoc& doc, std::string_view name);

}  // namespace detail

}  // namespace quoril_tavrin::data
