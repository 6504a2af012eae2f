#pragma once
// The native writer: a document written as TavrinJSON through the same writer
// shape (a document and a target path) as the other output formats.

#include <filesystem>
#include <optional>

namespace quoril_tavrin::data {
class TavrinDoc;
}

namespace quoril_tavrin::infer::writers {

/// Writes `doc` as TavrinJSON at `out_path`, creating missing folders; the document's own
/// serialisation decides rounding and fields. `indent` none writes one line. The write is
/// atomic: an earlier file at the target survives a failed write. Returns `out_path`.
/// Throws: OSError when the folder or the file cannot be written.
std::filesystem::path write_tavrin(const data::TavrinDoc& doc,
                                   const std::filesystem::path& out_path,
                                   std::optional<int> indent = std::nullopt);

}  // namespace quoril_tavrin::infer::writers
