#pragma once
// Checks shared by the verbs: option values within their ranges, an output never replaces
// one of the verb's own inputs, and load errors name the file they come from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::cli {

// --- option values -------------------------------------------------------------------------
// Checks of an option's text, run by the parser before it converts the text, so that a bad
// value is a usage error whose one line names the option and its range
// ("--scale: must be in 1..16, got 17"). Whole numbers are read in plain decimal only (no
// "0x10", no octal "010") and the text is rewritten in canonical form for the conversion;
// reals refuse NaN.

/// Whole numbers lo..hi, both given by the option's meaning: "must be in 1..16, got 17".
CLI::Validator whole_in(std::int64_t lo, std::int64_t hi);

/// Whole numbers from lo up to `max`, the largest value its type holds: "must be 0 or
/// more, got -1", "must be at most 2147483647, got 2147483648".
CLI::Validator whole_from(std::int64_t lo,
                          std::int64_t max = std::numeric_limits<std::int64_t>::max());

/// A range of real numbers, each bound included unless marked open. An infinite bound
/// leaves that side open-ended; `finite` also refuses the infinities.
struct RealRange {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool lo_open = false;
  bool hi_open = false;
  bool finite = true;
};

/// Real numbers in `range`: "must be in [0, 1], got nan", "must be a finite number 0 or
/// more, got inf", "must be above 0, got 0".
CLI::Validator real_in(const RealRange& range);

/// The words of `range` as the messages of `real_in` show them: "in [0, 1)", "0 or more".
std::string range_text(const RealRange& range);

/// Device names: "cpu", "cuda" and "cuda:N".
CLI::Validator device_name();

/// Help text of the program's options without the parser's decorations: a flag with a
/// negated form shows as "--stitch,--no-stitch", not "--stitch,--no-stitch{false}".
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
};

// --- files ---------------------------------------------------------------------------------

/// Refuses an output that is the same file as one of `inputs`, compared with
/// std::filesystem::equivalent so that links, "./" forms and hard links are caught. Files
/// inside any of `folders` count as outputs too (a verb that writes many files there).
/// Outputs and inputs that do not exist yet never match.
/// Throws: ValueError "output OUT is the same file as input IN".
void refuse_output_over_input(const std::vector<std::filesystem::path>& inputs,
                              const std::vector<std::filesystem::path>& outputs,
                              const std::vector<std::filesystem::path>& folders = {});

/// Runs `load` and rethrows its failure as one line prefixed with the file: "FILE: message"
/// (a message that already starts with the file's name is kept as it is). The error kind is
/// kept for the library's kinds, so that callers still tell them apart.
void with_file_context(const std::filesystem::path& file, const std::function<void()>& load);

/// `TavrinDoc::load(path)` whose errors name the file and, for a bad record, the record:
/// "FILE: image id 3: message" ("images[2]" where the record has no readable id).
data::TavrinDoc load_doc(const std::filesystem::path& path);

/// Fails unless every category of `doc`, read from `path`, is an object with an integer
/// "id" and (with `names`) a "name", as the verbs that look classes up need them.
/// Throws: ValueError "FILE: categories[0]: 'id'", "FILE: category id 2: 'name'" and the like.
void check_categories(const data::TavrinDoc& doc, const std::filesystem::path& path,
                      bool names = true);

/// `LabelSpace::load(path)` whose errors name the file.
LabelSpace load_labelspace(const std::filesystem::path& path);

}  // namespace quoril_tavrin::cli
