#pragma once
// Checks shared by the verbs before they write: an output never replaces one of the verb's
// own inputs, and load errors name the file they come from.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quoril_tavrin/data/tavrin_json.hpp"
#include "quoril_tavrin/labelspace.hpp"

namespace quoril_tavrin::cli {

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

/// `LabelSpace::load(path)` whose errors name the file.
LabelSpace load_labelspace(const std::filesystem::path& path);

}  // namespace quoril_tavrin::cli
