/*
 * Turns bad command-line values, clashing paths and unreadable files into one-line errors that
 * name their cause. The option validators run on the raw text during parsing: they return an empty
 * string to accept it and a message to refuse it, and the whole-number ones also rewrite the text
 * for the conversion that follows. The file helpers throw instead, and the document and label
 * space loaders send their failures through `with_file_context`, which adds the file name. For a
 * document that fails to load, the file is read a second time to find the record at fault.
 */
#include "cli/checks.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::cli {

namespace fs = std::filesystem;

namespace {

// A failed comparison, for instance on a path that does not exist, counts as "not the same".
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// The file a path leads to (device and inode, as `fs::equivalent` compares them); none for
// a path that leads nowhere.
std::optional<std::pair<dev_t, ino_t>> file_id(const fs::path& p) {
  // `stat` follows symbolic links, so a link yields the identity of its target.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Throws `what` as the first of `Kinds` that `e` is (a kind before its bases), else as a
// ValueError.
template <class... Kinds>
[[noreturn]] void throw_same_kind(const std::exception& e, const std::string& what) {
  ((dynamic_cast<const Kinds*>(&e) != nullptr ? throw Kinds(what) : void()), ...);
  // Reached only when no cast matched, since the first match throws out of the fold.
  throw core::ValueError(what);
}

}  // namespace

// --- option values -------------------------------------------------------------------------

namespace {

// The value of a plain decimal whole number ("+" or "-" then digits); none for any other
// text. `overflow` tells a number beyond 64 bits (whose sign `value` then carries as its
// nearest end).
std::optional<std::int64_t> parse_whole(const std::string& text, bool& overflow) {
  overflow = false;
  // `i` skips one sign. Empty text and a lone "+" both leave `i` at the end of the text and are
  // refused below.
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (i == text.size()) return std::nullopt;
  // All characters are checked before any arithmetic, so a long digit string with a stray letter
  // is "not a number" rather than an overflow.
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  const bool negative = text[0] == '-';
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = text[i] - '0';
    // Digits are added with the number's own sign, so the lowest 64-bit value,
    // -9223372036854775808, is reached without overflow; building it as a positive number first
    // would overflow.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
      overflow = true;
      return negative ? std::numeric_limits<std::int64_t>::min()
                      : std::numeric_limits<std::int64_t>::max();
    }
  }
  return value;
}

// The number a real option's text gives ("+" allowed, "inf" and "nan" read as such); none
// for any other text.
std::optional<double> parse_real(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // `from_chars` does not accept a leading "+", so it is stepped over here.
  if (first != last && *first == '+') ++first;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Refuses empty text, a lone "+" and trailing characters as in "1.5x". An out-of-range number
  // still sets `end` past its digits, so it passes this test and is handled next.
  if (first == last || end != last) return std::nullopt;
  // Out of range: the nearest value (an overflow reaches the infinity of its sign).
  if (ec == std::errc::result_out_of_range) {
    const bool negative = text[0] == '-';
    // `from_chars` reports overflow and underflow alike; `strtod` tells them apart. "1e999" gives
    // infinity, while "-1e-999" gives -0.0.
    const double big = std::strtod(text.c_str(), nullptr);
    return std::isinf(big) ? big : (negative ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// `hi_is_type_limit` changes only the wording: the upper bound is then left out of the range text
// and named only when a value exceeds it. The lambda copies its captures because the validator
// outlives this call.
CLI::Validator whole_validator(std::int64_t lo, std::int64_t hi, bool hi_is_type_limit) {
  const std::string lo_text = std::to_string(lo);
  const std::string hi_text = std::to_string(hi);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const std::string range = hi_is_type_limit ? lo_text + " or more" : "in " + lo_text + ".." + hi_text;
        bool overflow = false;
        const std::optional<std::int64_t> v = parse_whole(text, overflow);
        if (!v) return "must be a whole number " + range + ", got " + core::str_repr(text);
        if (!overflow && *v >= lo && *v <= hi) {
          // "+007" becomes "7", so the later conversion cannot take the leading zeros for an octal
          // number.
          text = std::to_string(*v);
          return {};
        }
        // After an overflow `*v` is clamped and may equal `hi`, so the sign decides instead. With
        // `hi` at 9223372036854775807, the text 9223372036854775808 is clamped to exactly `hi`,
        // and `*v > hi` would be false.
        const bool above = overflow ? text[0] != '-' : *v > hi;
        if (above && hi_is_type_limit) return "must be at most " + hi_text + ", got " + text;
        return "must be " + range + ", got " + text;
      },
      "");
}

std::string bound_text(double v) { return core::format_g(v, 15); }

}  // namespace

CLI::Validator whole_in(std::int64_t lo, std::int64_t hi) { return whole_validator(lo, hi, false); }

CLI::Validator whole_from(std::int64_t lo, std::int64_t max) {
  return whole_validator(lo, max, true);
}

// With two finite bounds the word "finite" is dropped, as the bounds already imply it. A lone open
// bound `lo` = 0 gives "a finite number above 0", or just "above 0" when `finite` is off.
std::string range_text(const RealRange& r) {
  const bool has_lo = std::isfinite(r.lo), has_hi = std::isfinite(r.hi);
  if (has_lo && has_hi) {
    return std::string("in ") + (r.lo_open ? "(" : "[") + bound_text(r.lo) + ", " +
           bound_text(r.hi) + (r.hi_open ? ")" : "]");
  }
  const std::string kind = r.finite ? "a finite number " : "";
  if (has_lo) return kind + (r.lo_open ? "above " + bound_text(r.lo) : bound_text(r.lo) + " or more");
  if (has_hi) return kind + (r.hi_open ? "below " + bound_text(r.hi) : bound_text(r.hi) + " or less");
  return r.finite ? "a finite number" : "a number";
}

CLI::Validator real_in(const RealRange& r) {
  return CLI::Validator(
      [r](std::string& text) -> std::string {
        const std::optional<double> v = parse_real(text);
        const std::string range = range_text(r);
        if (!v) {
          // For text that is no number, "in [0, 1]" is widened to "a number in [0, 1]"; the other
          // range texts are used unchanged.
          return "must be " + (range.starts_with("in ") ? "a number " + range : range) +
                 ", got " + core::str_repr(text);
        }
        const double x = *v;
        // An infinite bound that is not open lets the infinity itself through the comparison, so
        // `finite` needs its own test.
        const bool inside = !std::isnan(x) && (r.lo_open ? x > r.lo : x >= r.lo) &&
                            (r.hi_open ? x < r.hi : x <= r.hi) && (!r.finite || std::isfinite(x));
        if (!inside) return "must be " + range + ", got " + text;
        return {};
      },
      "");
}

CLI::Validator device_name() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "cpu" || text == "cuda") return {};
        // One to three digits must follow the colon: "cuda:12" has 7 characters and passes, while
        // "cuda:" alone has 5 and fails.
        if (text.starts_with("cuda:") && text.size() > 5 && text.size() <= 8 &&
            text.find_first_not_of("0123456789", 5) == std::string::npos) {
          return {};
        }
        return "must be cpu, cuda or cuda:N, got " + core::str_repr(text);
      },
      "");
}

std::string HelpFormatter::make_option_name(const CLI::Option* opt, bool is_positional) const {
  std::string name = CLI::Formatter::make_option_name(opt, is_positional);
  // "{false}" and the like: the value a flag name gives, which the help need not show.
  for (auto open = name.find('{'); open != std::string::npos; open = name.find('{', open)) {
    const auto close = name.find('}', open);
    if (close == std::string::npos) break;
    name.erase(open, close - open + 1);
  }
  return name;
}

// --- files ---------------------------------------------------------------------------------

void refuse_output_over_input(const std::vector<fs::path>& inputs,
                              const std::vector<fs::path>& outputs,
                              const std::vector<fs::path>& folders) {
  // Each path is looked up once: an overlay has an output per image.
  std::map<std::pair<dev_t, ino_t>, const fs::path*> existing_outputs;
  for (const fs::path& out : outputs) {
    // Outputs that do not exist yet have no identity and are left out. When two outputs lead to
    // one file, `emplace` keeps the first, which the message then names. The stored pointers refer
    // into `outputs`.
    if (const auto id = file_id(out)) existing_outputs.emplace(*id, &out);
  }
  for (const fs::path& in : inputs) {
    if (const auto id = file_id(in)) {
      if (const auto hit = existing_outputs.find(*id); hit != existing_outputs.end()) {
        throw core::ValueError("output " + hit->second->string() + " is the same file as input " +
                               in.string());
      }
    }
    // An input inside a folder the verb fills: walk up its real path.
    std::error_code ec;
    // Resolving links first means an input is judged by the folder it really lies in. An input
    // that cannot be resolved is skipped.
    const fs::path real = fs::canonical(in, ec);
    if (ec) continue;
    for (const fs::path& folder : folders) {
      for (fs::path p = real.parent_path(); !p.empty(); p = p.parent_path()) {
        // Compared by identity at every level, so a folder given through a link or a relative path
        // still matches, and so does an input in a subfolder.
        if (same_file(p, folder)) {
          throw core::ValueError("output " + (folder / real.filename()).string() +
                                 " is the same file as input " + in.string());
        }
        // The root is its own parent and never becomes empty, so without this break the walk would
        // not end.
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
    // The order decides the kind that callers see: `FileNotFoundError` is tried before the broader
    // `OSError`. A standard exception of no listed kind leaves as a ValueError.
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
    // If the file cannot even be parsed here, no record is to blame and the caller reports its
    // original error.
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
    // A missing table, or one that is not an array, counts as having no bad record.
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
  // Annotations are tried only when every image reads, so a bad image is named first.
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
    // The bare `throw` rethrows the exception being handled, which works because the lambda runs
    // inside this handler. The same trick is used below, and each of these calls leaves by an
    // exception.
    with_file_context(path, [] { throw; });
  } catch (const std::exception& e) {
    const std::string where = failing_record(path);
    if (where.empty()) with_file_context(path, [] { throw; });
    const std::string what = e.what();
    // The message already names the record, so adding `where` again would give "image id 3: image
    // id 3: ...".
    if (what.starts_with(where + ":")) with_file_context(path, [] { throw; });
    // With the record's name added, the error becomes a ValueError whatever its kind was.
    with_file_context(path, [&] { throw core::ValueError(where + ": " + what); });
  }
  return doc;
}

void check_categories(const data::TavrinDoc& doc, const fs::path& path, bool names) {
  for (std::size_t i = 0; i < doc.categories.size(); ++i) {
    const core::Json& c = *doc.categories[i];
    try {
      if (!c.is_object()) throw core::TypeError("a category must be an object, not " + core::repr(c));
      if (!c.contains("id")) core::throw_key_error("id");
      // The converted value is dropped; the call is made for the error it throws on an unusable
      // id.
      core::to_int(c["id"]);
      if (!names) continue;
      if (!c.contains("name")) core::throw_key_error("name");
      core::to_text(c["name"]);
    } catch (const std::exception& e) {
      // An id that is present is shown even if it was the value refused; without one, the position
      // in the list identifies the category.
      const std::string where = c.is_object() && c.contains("id")
                                    ? "category id " + core::repr(c["id"])
                                    : "categories[" + std::to_string(i) + "]";
      throw core::ValueError(path.string() + ": " + where + ": " + e.what());
    }
  }
}

LabelSpace load_labelspace(const fs::path& path) {
  // The optional lets the value be built inside the lambda. `with_file_context` either returns
  // with it filled or throws, so the dereference below always finds a value.
  std::optional<LabelSpace> ls;
  with_file_context(path, [&] { ls.emplace(LabelSpace::load(path)); });
  return std::move(*ls);
}

}  // namespace quoril_tavrin::cli
