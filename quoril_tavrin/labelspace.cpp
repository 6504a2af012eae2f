/*
 * Parses, checks and serves the classes of a dataset. JSON flows from `load` through
 * `LabelSpace::from_dict` and `ClassSpec::from_dict` into the constructor, which alone fills the
 * lookup tables, so parsed and hand-built label spaces obey the same rules. The helpers at the top
 * throw ValueError with a bare message, and the outer layers put their context in front: first the
 * class index, then the file path. Once built, the tables are only read: `resolve` turns raw
 * labels into ids and `spec` turns ids into classes.
 */
#include "quoril_tavrin/labelspace.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quoril_tavrin {
namespace {

using core::Json;

[[noreturn]] void fail(const std::string& message) { throw core::ValueError(message); }

// Scalars are shown as Python prints them; containers only by kind, so that a
// wrong value pasted into a file cannot blow up the message.
std::string shown(const Json& v) {
  if (v.is_structured()) return v.type_name();
  return core::repr(v);
}

// Unsigned values are tested first because `is_number_integer` holds for them too, and a plain
// `get` would wrap 9223372036854775808 to a negative number. A float such as 2.0 is refused, not
// rounded.
std::int64_t read_int(const Json& v, const std::string& key) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(key + " is out of range, got " + core::repr(v));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  fail(key + " must be an integer, got " + shown(v));
}

std::string read_string(const Json& v, const std::string& key) {
  if (!v.is_string()) fail(key + " must be a string, got " + shown(v));
  return v.get<std::string>();
}

// The returned reference points into `d`, which must outlive it. Both `from_dict` methods make
// sure that `d` is an object before they look up keys.
const Json& required(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) fail(std::string("missing '") + key + "'");
  return *it;
}

// A null pointer stands for an absent key only. A key written with a JSON null yields a pointer to
// that null value, which the field's own type check then refuses.
const Json* optional_key(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// Takes a wide integer so that a 64-bit value from a file is reported in full, before any
// narrowing to int.
[[noreturn]] void bad_n_points(long long n) {
  fail("n_points must be >= 2, got " + std::to_string(n));
}

[[noreturn]] void bad_color(const std::string& shown_value) {
  fail("color must be three integers 0..255, got " + shown_value);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returns a view into the caller's characters, valid only as long as they are. Text made of
// whitespace alone comes back empty, which is how `check_fields` detects blank names.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Raw GIS labels come in every spelling ("Road", " ROAD "); ASCII folding covers
// those without pulling in a Unicode case table.
std::string fold(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value checks a hand-built ClassSpec and a parsed one both go through.
void check_fields(const ClassSpec& c) {
  if (trim(c.name).empty()) fail("name must not be empty");
  if (c.n_points < 2) bad_n_points(c.n_points);
  // `isfinite` is needed besides the sign test because NaN compares false with everything and
  // would pass `< 0.0`.
  if (!std::isfinite(c.min_length_px) || c.min_length_px < 0.0) {
    fail("min_length_px must be a finite number >= 0, got " + core::float_repr(c.min_length_px));
  }
  for (int ch : c.color) {
    if (ch < 0 || ch > 255) {
      bad_color(core::list_repr(std::vector<std::int64_t>(c.color.begin(), c.color.end())));
    }
  }
  for (const auto& alias : c.aliases) {
    if (trim(alias).empty()) fail("aliases must not hold an empty string");
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Json ClassSpec::to_dict() const {
  // Defaults are written out too, so a saved label space keeps its meaning even if the defaults of
  // `ClassSpec` change.
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["n_points"] = n_points;
  d["min_length_px"] = min_length_px;
  d["direction"] = direction;
  d["color"] = Json::array({color[0], color[1], color[2]});
  d["aliases"] = aliases;
  return d;
}

ClassSpec ClassSpec::from_dict(const Json& d) {
  if (!d.is_object()) fail("a class must be an object, got " + shown(d));
  ClassSpec c;
  c.id = read_int(required(d, "id"), "id");
  c.name = read_string(required(d, "name"), "name");
  if (const Json* v = optional_key(d, "n_points")) {
    const std::int64_t n = read_int(*v, "n_points");
    if (n < 2) bad_n_points(n);
    // Must come before the cast: 4294967298 would typically narrow to 2 and pass as a valid count.
    if (n > std::numeric_limits<int>::max()) fail("n_points is out of range, got " + std::to_string(n));
    c.n_points = static_cast<int>(n);
  }
  if (const Json* v = optional_key(d, "min_length_px")) {
    if (!v->is_number()) fail("min_length_px must be a number, got " + shown(*v));
    c.min_length_px = v->get<double>();
  }
  if (const Json* v = optional_key(d, "direction")) c.direction = read_string(*v, "direction");
  if (const Json* v = optional_key(d, "color")) {
    if (!v->is_array()) bad_color(shown(*v));
    if (v->size() != 3) bad_color(core::repr(*v));
    for (std::size_t k = 0; k < 3; ++k) {
      const Json& ch = (*v)[k];
      // An unsigned value beyond the signed 64-bit range turns negative in `get`, so the `< 0`
      // test refuses it as well.
      if (!ch.is_number_integer() || ch.get<std::int64_t>() < 0 || ch.get<std::int64_t>() > 255) {
        bad_color(core::repr(*v));
      }
      c.color[k] = static_cast<int>(ch.get<std::int64_t>());
    }
  }
  if (const Json* v = optional_key(d, "aliases")) {
    if (!v->is_array()) fail("aliases must be an array of strings, got " + shown(*v));
    for (const Json& a : *v) {
      if (!a.is_string()) fail("aliases must be an array of strings, got an item " + shown(a));
      c.aliases.push_back(a.get<std::string>());
    }
  }
  // Catches what the parsing above lets through: blank names or aliases and a negative length.
  check_fields(c);
  return c;
}

// ---------------------------------------------------------------------------

LabelSpace::LabelSpace(std::vector<ClassSpec> classes, std::string name)
    : classes_(std::move(classes)), name_(std::move(name)) {
  if (classes_.empty()) fail("a label space needs at least one class");
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const ClassSpec& c = classes_[i];
    const std::string where = "classes[" + std::to_string(i) + "]: ";
    // Position i must hold id i + 1, because `spec` indexes the vector with the id minus one.
    const auto want = static_cast<std::int64_t>(i + 1);
    if (c.id != want) {
      fail(where + "id must be " + std::to_string(want) + " (ids run 1..K in order), got " +
           std::to_string(c.id));
    }
    try {
      check_fields(c);
    } catch (const core::ValueError& e) {
      fail(where + e.what());
    }
    // A label shared by two classes would make the converter's choice depend on
    // lookup order, so each exact spelling belongs to one class only.
    auto claim = [&](const std::string& label, const char* what) {
      // `emplace` leaves an existing entry alone and returns it, so `it->second` is the earlier
      // owner. An alias that repeats its own class's name meets the same id and passes.
      auto [it, inserted] = exact_labels_.emplace(label, c.id);
      if (!inserted && it->second != c.id) {
        fail(where + what + " " + core::str_repr(label) + " is already used by class " +
             std::to_string(it->second));
      }
      // Clashes after folding are allowed and the first entry stays. With "Road" in class 1 and
      // "ROAD" in class 2, "road" resolves to 1 while "ROAD" still finds class 2 by its exact
      // spelling.
      folded_labels_.emplace(fold(label), c.id);
    };
    claim(c.name, "name");
    for (const auto& alias : c.aliases) claim(alias, "alias");
    p_max_ = std::max(p_max_, c.n_points);
  }

  // Needs a second pass, since the mask width `p_max_` is known only after all classes were seen.
  // Classes with 2 and 20 points give the table {0, 2, 20} and a 3 x 20 mask whose row 1 has two
  // true slots. The extra row lets category ids index both without a shift.
  const auto k = static_cast<Eigen::Index>(classes_.size());
  n_points_table_.assign(classes_.size() + 1, 0);
  valid_slot_mask_.setConstant(k + 1, p_max_, false);
  for (const ClassSpec& c : classes_) {
    n_points_table_[static_cast<std::size_t>(c.id)] = c.n_points;
    valid_slot_mask_.row(c.id).head(c.n_points).setConstant(true);
  }
}

LabelSpace LabelSpace::load(const std::filesystem::path& path) {
  // Stays outside the `try`, so errors from reading the file pass through unchanged and only
  // errors about the mapping get the path put in front here.
  const core::Json j = core::load_json_file(path);
  try {
    return from_dict(j);
  } catch (const core::ValueError& e) {
    throw core::ValueError(path.string() + ": " + e.what());
  }
}

LabelSpace LabelSpace::from_dict(const Json& mapping) {
  if (!mapping.is_object()) fail("a label space must be an object, got " + shown(mapping));
  std::string name;
  if (const Json* v = optional_key(mapping, "name")) name = read_string(*v, "name");
  const Json& items = required(mapping, "classes");
  if (!items.is_array()) fail("classes must be an array, got " + shown(items));
  std::vector<ClassSpec> classes;
  classes.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      classes.push_back(ClassSpec::from_dict(items[i]));
    } catch (const core::ValueError& e) {
      fail("classes[" + std::to_string(i) + "]: " + e.what());
    }
  }
  // Stays outside the `try` above: the constructor already names the class index in its messages,
  // and catching them there would repeat it.
  return LabelSpace(std::move(classes), std::move(name));
}

Json LabelSpace::to_dict() const {
  Json items = Json::array();
  for (const ClassSpec& c : classes_) items.push_back(c.to_dict());
  Json d = Json::object();
  d["name"] = name_;
  d["classes"] = std::move(items);
  return d;
}

const ClassSpec& LabelSpace::spec(std::int64_t category_id) const {
  // Has to precede the cast below, where an id of 0 would become a huge unsigned index.
  if (category_id < 1 || category_id > num_classes()) {
    core::throw_key_error(static_cast<long long>(category_id));
  }
  return classes_[static_cast<std::size_t>(category_id - 1)];
}

Json LabelSpace::categories_json() const {
  Json out = Json::array();
  for (const ClassSpec& c : classes_) {
    Json cat = Json::object();
    cat["id"] = c.id;
    cat["name"] = c.name;
    cat["n_points"] = c.n_points;
    out.push_back(std::move(cat));
  }
  return out;
}

std::optional<std::int64_t> LabelSpace::resolve(std::string_view label) const {
  if (auto it = exact_labels_.find(std::string(label)); it != exact_labels_.end()) {
    return it->second;
  }
  // A blank label folds to an empty string, which no class can own because `check_fields` refuses
  // blank names, so it ends as none.
  if (auto it = folded_labels_.find(fold(label)); it != folded_labels_.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace quoril_tavrin
