// The document loader's fast path against the general reader: whenever the fast path takes a
// text, the general reader must take it too and build the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/data/tavrin_json.hpp"

namespace quoril_tavrin::data::detail {
// The loader's fast path (tavrin_json.cpp); true when it built `doc` from `text`.
bool fast_load(std::string_view text, TavrinDoc& doc);
}  // namespace quoril_tavrin::data::detail

namespace {

using quoril_tavrin::core::Json;
using quoril_tavrin::data::TavrinAnnotation;
using quoril_tavrin::data::TavrinDoc;
using quoril_tavrin::data::TavrinImage;

// What the loader does when the fast path declines, without the file: the whole tree, then
// the records one by one.
TavrinDoc general_load(std::string_view text) {
  const Json root = quoril_tavrin::core::parse_json(text);
  if (!root.is_object()) throw std::invalid_argument("top level must be a JSON object");
  TavrinDoc doc;
  if (auto it = root.find("info"); it != root.end() && quoril_tavrin::core::truth(*it)) {
    doc.info = *it;
  }
  if (doc.info.is_object()) {
    auto f = doc.info.find("format");
    if (f != doc.info.end() && *f != Json("tavrin-json")) throw std::invalid_argument("format");
  }
  auto table = [&](const char* key) -> const Json* {
    auto it = root.find(key);
    if (it == root.end() || !quoril_tavrin::core::truth(*it)) return nullptr;
    if (!it->is_array()) throw std::invalid_argument("not a list");
    return &*it;
  };
  if (const Json* cats = table("categories")) {
    for (const auto& c : *cats) doc.categories.push_back(std::make_shared<Json>(c));
  }
  if (const Json* imgs = table("images")) {
    for (const auto& d : *imgs) {
      doc.images.push_back(std::make_shared<TavrinImage>(TavrinImage::from_dict(d)));
    }
  }
  if (const Json* anns = table("annotations")) {
    for (const auto& d : *anns) {
      doc.annotations.push_back(std::make_shared<TavrinAnnotation>(TavrinAnnotation::from_dict(d)));
    }
  }
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TavrinDoc fast;
  const bool took = quoril_tavrin::data::detail::fast_load(text, fast);
  TavrinDoc general;
  try {
    general = general_load(text);
  } catch (const std::exception&) {
    if (took) std::abort();  // the fast path accepted what the reader refuses
    return 0;
  }
  if (took && fast.dumps() != general.dumps()) std::abort();
  return 0;
}
