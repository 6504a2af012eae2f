#include "cli/checks.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::cli {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// Throws `what` as the first of `Kinds` that `e` is (a kind before its bases), else as a
// ValueError.
template <class... Kinds>
[[noreturn]] void throw_same_kind(const std::exception& e, const std::string& what) {
  ((dynamic_cast<const Kinds*>(&e) != nullptr ? throw Kinds(what) : void()), ...);
  throw core::ValueError(what);
}

}  // namespace

void refuse_output_over_input(const std::vector<fs::path>& inputs,
                              const std::vector<fs::path>& outputs,
                              const std::vector<fs::path>& folders) {
  for (const fs::path& in : inputs) {
    for (const fs::path& out : outputs) {
      if (same_file(in, out)) {
        throw core::ValueError("output " + out.string() + " is the same file as input " +
                               in.string());
      }
    }
    // An input inside a folder the verb fills: walk up its real path.
    std::error_code ec;
    const fs::path real = fs::canonical(in, ec);
    if (ec) continue;
    for (const fs::path& folder : folders) {
      for (fs::path p = real.parent_path(); !p.empty(); p = p.parent_path()) {
        if (same_file(p, folder)) {
          throw core::ValueError("output " + (folder / real.filename()).string() +
                                 " is the same file as input " + in.string());
        }
        if (p == p.parent_path()) break;
      }
    }
  }
}

void with_file_context(const fs::path& file, const std::function<void()>& load) {
  const std::string name = file.string();
  auto prefixed = [&](const std::exception& e) {
    const std::string what = e.what();
    // OS errors already show the path ("[Errno 2] No such file or directory: 'x'").
    if (what.rfind(name + ":", 0) == 0 || what.find("'" + name + "'") != std::string::npos) {
      return what;
    }
    return name + ": " + what;
  };
  try {
    load();
  } catch (const std::exception& e) {
    throw_same_kind<core::FileNotFoundError, core::OSError, core::TypeError, core::KeyError,
                    core::ValueError, core::OverflowError>(e, prefixed(e));
  }
}

namespace {

// The first record of the document's tables that its reader refuses, as "image id 3", or
// nothing when every record reads (the error then lies in the document itself).
std::string failing_record(const fs::path& path) {
  core::Json root;
  try {
    root = core::load_json_file(path);
  } catch (const std::exception&) {
    return {};
  }
  if (!root.is_object()) return {};
  auto name_of = [](const char* kind, const char* table, std::size_t i, const core::Json& d) {
    if (d.is_object() && d.contains("id")) return std::string(kind) + " id " + core::repr(d["id"]);
    return std::string(table) + "[" + std::to_string(i) + "]";
  };
  auto scan = [&](const char* table, const char* kind, auto read) -> std::string {
    const auto it = root.find(table);
    if (it == root.end() || !it->is_array()) return {};
    for (std::size_t i = 0; i < it->size(); ++i) {
      try {
        read((*it)[i]);
      } catch (const std::exception&) {
        return name_of(kind, table, i, (*it)[i]);
      }
    }
    return {};
  };
  std::string where =
      scan("images", "image", [](const core::Json& d) { data::TavrinImage::from_dict(d); });
  if (where.empty()) {
    where = scan("annotations", "annotation",
                 [](const core::Json& d) { data::TavrinAnnotation::from_dict(d); });
  }
  return where;
}

}  // namespace

data::TavrinDoc load_doc(const fs::path& path) {
  data::TavrinDoc doc;
  try {
    doc = data::TavrinDoc::load(path);
  } catch (const core::OSError&) {
    with_file_context(path, [] { throw; });
  } catch (const std::exception& e) {
    const std::string where = failing_record(path);
    if (where.empty()) with_file_context(path, [] { throw; });
    const std::string what = e.what();
    with_file_context(path, [&] { throw core::ValueError(where + ": " + what); });
  }
  return doc;
}

LabelSpace load_labelspace(const fs::path& path) {
  std::optional<LabelSpace> ls;
  with_file_context(path, [&] { ls.emplace(LabelSpace::load(path)); });
  return std::move(*ls);
}

}  // namespace quoril_tavrin::cli
