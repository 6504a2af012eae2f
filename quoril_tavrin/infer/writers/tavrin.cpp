#include "quoril_tavrin/infer/writers/tavrin.hpp"

#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::infer::writers {

std::filesystem::path write_tavrin(const data::TavrinDoc& doc,
                                   const std::filesystem::path& out_path,
                                   std::optional<int> indent) {
  // `save` creates the missing folders and replaces the target only after a complete write.
  doc.save(out_path, indent);
  return out_path;
}

}  // namespace quoril_tavrin::infer::writers
