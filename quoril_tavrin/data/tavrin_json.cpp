/*
 * Reads, edits, checks and writes documents of line annotations stored as JSON. Loading first
 * tries a reader that fills the records straight from the text; if that gives up, the whole text
 * is parsed into a JSON tree and converted record by record. Both saving and the single-annotation
 * dictionary go through one writer function, so rounding and omitted defaults agree. Records are
 * held by shared pointers, so a subset, or the receiver's part of a merge, refers to the same
 * objects as its source. A small cache of the largest annotation id lets repeated adds avoid
 * rescanning the list, and it is checked against the live list before each use.
 */
#include "quoril_tavrin/data/tavrin_json.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::data {

using core::to_int;
using core::to_text;
using core::truth;

#ifndef QT_VERSION_STRING
// Used only when the build does not define a version; the text ends up in the generator entry of
// new documents.
#define QT_VERSION_STRING "0.0.0"
#endif

std::string package_version() { return QT_VERSION_STRING; }

namespace detail {

// The result refers into `d`, so `d` must outlive it. A key stored with null counts as present and
// is returned; only an absent key raises KeyError.
const Json& required(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) core::throw_key_error(std::string(key));
  return *it;
}

// A null pointer means the key is absent, while a stored null gives a pointer to a JSON null.
// Callers that treat the two alike must test for both, as the score in
// `TavrinAnnotation::from_dict` does.
const Json* optional_key(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// Booleans count as 1 and 0 here. The fast reader refuses them in points, so such files reach this
// conversion through the general path.
double coordinate(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw core::TypeError("points must hold numbers, not " + core::repr(v));
}

// Collects the coordinates of any rectangular nesting in row-major order, like an
// array conversion followed by a reshape to two columns.
void flatten(const Json& v, std::size_t depth, std::vector<std::ptrdiff_t>& shape,
             std::vector<double>& out) {
  // `shape` is learned on the first descent and then enforced. For [[1,2],[3,4]] depth 0 records 2
  // and depth 1 records 2, so numbers are accepted only at depth 2. In [[1,2],3] the 3 arrives at
  // depth 1 and is refused.
  if (!v.is_array()) {
    if (depth != shape.size()) throw core::ValueError("points must be a rectangular array");
    out.push_back(coordinate(v));
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(v.size());
  // The first array met at this depth fixes its length. If numbers were already collected, an
  // array is opening where a number stood before: in [1,[2]] the 1 is stored at depth 1, so the
  // [2] beside it is an error.
  if (depth == shape.size()) {
    if (!out.empty() && depth > 0) throw core::ValueError("points must be a rectangular array");
    shape.push_back(n);
  } else if (depth > shape.size() || shape[depth] != n) {
    throw core::ValueError("points must be a rectangular array");
  }
  for (const auto& item : v) flatten(item, depth + 1, shape, out);
}

// The nesting does not have to be pairs, only rectangular with an even number of values. [1,2,3,4]
// gives two rows, two rows of three numbers give three vertices, and an empty list gives none.
Points read_points(const Json& v) {
  std::vector<double> flat;
  std::vector<std::ptrdiff_t> shape;
  if (v.is_array() && !v.empty() && v.front().is_array() && v.front().size() == 2) {
    // The stored form: one [x, y] pair per row.
    flat.reserve(v.size() * 2);
  }
  flatten(v, 0, shape, flat);
  if (flat.size() % 2 != 0) {
    throw core::ValueError("cannot reshape array of size " + std::to_string(flat.size()) +
                           " into shape (2)");
  }
  // The flat copy needs `Points` to store its rows one after another; column-major storage would
  // mix x and y. The same holds for the copy in `fast_annotation`.
  Points pts(static_cast<Eigen::Index>(flat.size() / 2), 2);
  std::copy(flat.begin(), flat.end(), pts.data());
  return pts;
}

// Writes the stored form of an annotation straight into the writer; `to_dict`
// goes through the same function so the two can never disagree.
void write_annotation(core::JsonWriter& w, const TavrinAnnotation& a, int ndigits) {
  // The first five keys are written for every record, the rest only when they differ from their
  // default. Both readers restore those defaults for absent keys, so leaving them out loses
  // nothing.
  w.begin_object();
  w.key("id");
  w.value(static_cast<long long>(a.id));
  w.key("image_id");
  w.value(static_cast<long long>(a.image_id));
  w.key("category_id");
  w.value(static_cast<long long>(a.category_id));
  w.key("iscrowd");
  w.value(static_cast<long long>(a.iscrowd));
  w.key("points");
  w.begin_array();
  for (Eigen::Index i = 0; i < a.points.rows(); ++i) {
    w.begin_array();
    // Rounding happens on writing only; the record in memory keeps its full precision.
    w.value(core::round_half_even(a.points(i, 0), ndigits));
    w.value(core::round_half_even(a.points(i, 1), ndigits));
    w.end_array();
  }
  w.end_array();
  if (a.occluded) {
    w.key("occluded");
    w.value(true);
  }
  // Attributes are dropped whenever their value counts as false, which covers null and an empty
  // object.
  if (truth(a.attributes)) {
    w.key("attributes");
    w.value(a.attributes);
  }
  if (!a.parent_annotation_id.is_null()) {
    w.key("parent_annotation_id");
    w.value(a.parent_annotation_id);
  }
  // One true flag is enough to write the pair, since the position in the pair tells which end was
  // cut.
  if (a.cut_ends[0] || a.cut_ends[1]) {
    w.key("cut_ends");
    w.begin_array();
    w.value(a.cut_ends[0]);
    w.value(a.cut_ends[1]);
    w.end_array();
  }
  if (a.score) {
    w.key("score");
    // The score keeps 5 decimals whatever `ndigits` is given for the vertices: 0.123456 is stored
    // as 0.12346.
    w.value(core::round_half_even(*a.score, 5));
  }
  w.end_object();
}

std::int64_t category_id_of(const Json& category) { return to_int(required(category, "id")); }

// A linear scan in which the first category with the id wins. The pointer refers to a record owned
// by the list, so it must not outlive that record. A category without an id met before the match
// raises KeyError.
const Json* find_category(const std::vector<CategoryPtr>& categories, std::int64_t cid) {
  for (const auto& c : categories) {
    if (category_id_of(*c) == cid) return c.get();
  }
  return nullptr;
}

// --- fast reading ----------------------------------------------------------
//
// Documents of large rasters hold millions of vertices; building a tree of JSON
// values for them and converting it afterwards costs more than the parse. The
// fast reader builds the records straight from the text for the common, well
// formed case. Whenever it meets anything else (another value kind, a repeated
// key, a missing key, a syntax error) it gives up, and `load` reads the text
// again through the general path, which has the exact conversions and messages.

struct FallBack {};

// Only an integer of the signed kind passes. Texts, booleans, floats and unsigned values are left
// to the general path, where `to_int` decides whether they convert.
std::int64_t int_token(core::JsonCursor& in) {
  const Json v = in.read_value();
  if (!v.is_number_integer() || v.is_number_unsigned()) throw FallBack{};
  return v.get<std::int64_t>();
}

double number_token(core::JsonCursor& in) {
  const Json v = in.read_value();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return static_cast<double>(v.get<std::int64_t>());
  }
  throw FallBack{};
}

// `flat` is the caller's buffer, reused from one annotation to the next; clearing it keeps its
// capacity, so most lines need no new allocation. Each row must be exactly two numbers, so the
// result has an even length.
void fast_points(core::JsonCursor& in, std::vector<double>& flat) {
  flat.clear();
  in.expect('[');
  if (in.consume(']')) return;
  do {
    if (in.peek() != '[') throw FallBack{};
    in.expect('[');
    flat.push_back(number_token(in));
    in.expect(',');
    flat.push_back(number_token(in));
    in.expect(']');
  } while (in.consume(','));
  in.expect(']');
}

TavrinAnnotation fast_annotation(core::JsonCursor& in, std::vector<double>& flat) {
  // One bit per key. REQUIRED is 1 + 2 + 4 + 8 = 15, the four keys a record must have. The
  // optional keys use OTHER shifted by 0 to 5, that is 16 to 512, and shift 6 (1024) stands for
  // every key the record does not define.
  enum : unsigned { ID = 1, IMAGE = 2, CATEGORY = 4, POINTS = 8, REQUIRED = 15, OTHER = 16 };
  TavrinAnnotation a;
  unsigned seen = 0;
  auto mark = [&](unsigned bit) {
    if (seen & bit) throw FallBack{};
    seen |= bit;
  };
  in.expect('{');
  // An empty object lacks the required keys; the general path then names the first one missing.
  if (in.consume('}')) throw FallBack{};
  do {
    const std::string key = in.read_string();
    in.expect(':');
    if (key == "id") {
      mark(ID);
      a.id = int_token(in);
    } else if (key == "image_id") {
      mark(IMAGE);
      a.image_id = int_token(in);
    } else if (key == "category_id") {
      mark(CATEGORY);
      a.category_id = int_token(in);
    } else if (key == "points") {
      mark(POINTS);
      fast_points(in, flat);
      a.points = Points(static_cast<Eigen::Index>(flat.size() / 2), 2);
      std::copy(flat.begin(), flat.end(), a.points.data());
    } else {
      // The optional keys; each may appear once.
      mark(OTHER << (key == "iscrowd"                ? 0
                     : key == "occluded"             ? 1
                     : key == "attributes"           ? 2
                     : key == "parent_annotation_id" ? 3
                     : key == "cut_ends"             ? 4
                     : key == "score"                ? 5
                                                     : 6));
      // The `continue` goes to the loop condition, which still consumes the comma, so the next key
      // is read as usual.
      if (key == "iscrowd") {
        a.iscrowd = int_token(in);
        continue;
      }
      // The value is read before the key is examined, so the cursor also moves past the values of
      // unknown keys. Those values are dropped, unlike unknown keys of an image, which are kept in
      // `extra`.
      Json v = in.read_value();
      if (key == "occluded") {
        // Null leaves the default false, the same result the general path gets from its truth
        // test. Any other kind of value is left to that path.
        if (v.is_boolean()) a.occluded = v.get<bool>();
        else if (!v.is_null()) throw FallBack{};
      } else if (key == "attributes") {
        a.attributes = std::move(v);
      } else if (key == "parent_annotation_id") {
        a.parent_annotation_id = std::move(v);
      } else if (key == "cut_ends") {
        // Items after the second are ignored. A false value such as null or an empty list keeps
        // both flags false; a one-item list falls back so that `from_dict` can raise its error.
        if (v.is_array() && v.size() >= 2) a.cut_ends = {truth(v[0]), truth(v[1])};
        else if (truth(v)) throw FallBack{};
      } else if (key == "score") {
        if (v.is_number_float()) a.score = v.get<double>();
        else if (v.is_number_integer() && !v.is_number_unsigned()) a.score = static_cast<double>(v.get<std::int64_t>());
        else if (!v.is_null()) throw FallBack{};
      }
      seen &= ~(OTHER << 6);  // keys the record does not define may repeat
    }
  } while (in.consume(','));
  in.expect('}');
  // Checked once at the end because the keys may come in any order.
  if ((seen & REQUIRED) != REQUIRED) throw FallBack{};
  return a;
}

// A table: absent, null or any false value gives no rows; a list gives its rows.
template <class ReadRow>
void fast_table(core::JsonCursor& in, ReadRow read_row) {
  // `read_row` must consume exactly one element, leaving the cursor on a comma or the closing
  // bracket. A true value that is not a list falls back, so that `load` can report the table by
  // name.
  if (in.peek() != '[') {
    if (truth(in.read_value())) throw FallBack{};
    return;
  }
  in.expect('[');
  if (in.consume(']')) return;
  do {
    read_row();
  } while (in.consume(','));
  in.expect(']');
}

// On false, `doc` may already hold part of the tables, so the caller must throw it away.
bool fast_load(std::string_view text, TavrinDoc& doc) {
  try {
    core::JsonCursor in(text);
    in.expect('{');
    unsigned seen = 0;
    auto mark = [&](unsigned bit) {
      if (seen & bit) throw FallBack{};
      seen |= bit;
    };
    std::vector<double> flat;
    if (!in.consume('}')) {
      do {
        const std::string key = in.read_string();
        in.expect(':');
        if (key == "info") {
          mark(1);
          Json info = in.read_value();
          // A null or otherwise false info leaves the document's default in place, as the general
          // path does.
          if (truth(info)) doc.info = std::move(info);
          if (doc.info.is_object()) {
            auto it = doc.info.find("format");
            // A foreign format is not reported here, because this function does not know the path.
            // `load` finds the same mismatch again and raises the error with the file name. A
            // missing format entry is accepted.
            if (it != doc.info.end() && *it != Json(std::string(FORMAT))) throw FallBack{};
          }
        } else if (key == "categories") {
          mark(2);
          fast_table(in, [&] { doc.categories.push_back(std::make_shared<Json>(in.read_value())); });
        } else if (key == "images") {
          mark(4);
          fast_table(in, [&] {
            doc.images.push_back(std::make_shared<TavrinImage>(TavrinImage::from_dict(in.read_value())));
          });
        } else if (key == "annotations") {
          mark(8);
          fast_table(in, [&] {
            doc.annotations.push_back(std::make_shared<TavrinAnnotation>(fast_annotation(in, flat)));
          });
        } else {
          // Unknown top-level keys are read only to move past them; they may repeat and are not
          // kept.
          in.read_value();
        }
      } while (in.consume(','));
      in.expect('}');
    }
    // Text left after the closing brace makes the fast read fail even though all the records were
    // built.
    return in.at_end();
  } catch (const FallBack&) {
  } catch (const std::exception&) {
  }
  // Errors raised by a record, such as an image without a width, also end here as false. Nothing
  // is lost, since the general read meets the same record and raises the error to the caller.
  return false;
}

}  // namespace detail

// --- records ---------------------------------------------------------------

Json TavrinImage::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["file_name"] = file_name;
  d["width"] = width;
  d["height"] = height;
  if (!source.is_null()) d["source"] = source;
  if (!group.is_null()) d["group"] = group;
  if (!parent.is_null()) d["parent"] = parent;
  if (!geo.is_null()) d["geo"] = geo;
  // Extra entries go in last, so one that carries a standard name would replace the standard
  // value. `from_dict` puts only unknown names there.
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

std::optional<std::string> TavrinImage::group_text() const {
  if (group.is_null()) return std::nullopt;
  return to_text(group);
}

TavrinImage TavrinImage::from_dict(const Json& d) {
  static const std::unordered_set<std::string> known = {
      "id", "file_name", "width", "height", "source", "group", "parent", "geo"};
  if (!d.is_object()) throw core::TypeError("image record must be an object, not " + core::repr(d));
  TavrinImage img;
  // Required fields are read in this order, so a record lacking several of them reports the first
  // one in it.
  img.id = to_int(detail::required(d, "id"));
  img.file_name = to_text(detail::required(d, "file_name"));
  // The system's file calls end a name at its first NUL: "a.png\0/x.png" would be read as
  // a.png, another file than the one named.
  if (img.file_name.find('\0') != std::string::npos) {
    throw core::ValueError("image id " + std::to_string(img.id) +
                           ": file_name holds a NUL character: " + core::str_repr(img.file_name));
  }
  img.width = to_int(detail::required(d, "width"));
  img.height = to_int(detail::required(d, "height"));
  // Kept as stored, whatever kind of value they hold.
  if (const Json* v = detail::optional_key(d, "source")) img.source = *v;
  if (const Json* v = detail::optional_key(d, "group")) img.group = *v;
  if (const Json* v = detail::optional_key(d, "parent")) img.parent = *v;
  if (const Json* v = detail::optional_key(d, "geo")) img.geo = *v;
  for (const auto& [k, v] : d.items()) {
    // Unknown keys are kept so that loading and saving a document does not strip them from its
    // images.
    if (!known.count(k)) img.extra[k] = v;
  }
  return img;
}

// Passing through the text means the returned values are already rounded and trimmed as they would
// be in a file, not equal to the record's own doubles.
Json TavrinAnnotation::to_dict(int ndigits) const {
  std::string text;
  core::JsonWriter w(text);
  detail::write_annotation(w, *this, ndigits);
  return core::parse_json(text);
}

TavrinAnnotation TavrinAnnotation::from_dict(const Json& d) {
  if (!d.is_object()) {
    throw core::TypeError("annotation record must be an object, not " + core::repr(d));
  }
  static const Json kNoCuts = Json::array({false, false});
  const Json* cuts = detail::optional_key(d, "cut_ends");
  // A missing, null or empty value is replaced by two false flags before the length check, so only
  // a true value of the wrong form raises. The default is static because `cut_value` refers to it.
  const Json& cut_value = (cuts && truth(*cuts)) ? *cuts : kNoCuts;

  TavrinAnnotation a;
  a.id = to_int(detail::required(d, "id"));
  a.image_id = to_int(detail::required(d, "image_id"));
  a.category_id = to_int(detail::required(d, "category_id"));
  a.points = detail::read_points(detail::required(d, "points"));
  if (const Json* v = detail::optional_key(d, "iscrowd")) a.iscrowd = to_int(*v);
  if (const Json* v = detail::optional_key(d, "occluded")) a.occluded = truth(*v);
  if (const Json* v = detail::optional_key(d, "attributes")) a.attributes = *v;
  if (const Json* v = detail::optional_key(d, "parent_annotation_id")) a.parent_annotation_id = *v;
  // Any value with two items will do; further items are ignored.
  if (cut_value.is_array() && cut_value.size() >= 2) {
    a.cut_ends = {truth(cut_value[0]), truth(cut_value[1])};
  } else if (cut_value.is_string() && cut_value.get_ref<const std::string&>().size() >= 2) {
    a.cut_ends = {true, true};  // the items of a text are non-empty texts
  } else {
    throw core::ValueError("cut_ends needs two items, got " + core::repr(cut_value));
  }
  // A null score means no score, which is different from a score of 0.
  if (const Json* v = detail::optional_key(d, "score"); v && !v->is_null()) {
    a.score = core::to_double(*v);
  }
  return a;
}

// --- document --------------------------------------------------------------

TavrinDoc::TavrinDoc(std::vector<CategoryPtr> categories_, std::vector<ImagePtr> images_,
                     std::vector<AnnotationPtr> annotations_, Json info_)
    : categories(std::move(categories_)),
      images(std::move(images_)),
      annotations(std::move(annotations_)),
      info(std::move(info_)) {}

// Each category is rebuilt with just its id, name and n_points, converting the first two and
// dropping other keys. A category without n_points gets 2. The document starts with no images and
// no annotations.
TavrinDoc TavrinDoc::new_(const Json& categories, Json source, Json labelspace,
                          const Json& further) {
  std::vector<CategoryPtr> cats;
  if (!categories.is_array()) {
    throw core::TypeError("categories must be a list of objects, not " + core::repr(categories));
  }
  for (const auto& c : categories) {
    if (!c.is_object()) throw core::TypeError("category must be an object, not " + core::repr(c));
    Json obj = Json::object();
    obj["id"] = to_int(detail::required(c, "id"));
    obj["name"] = to_text(detail::required(c, "name"));
    const Json* np = detail::optional_key(c, "n_points");
    obj["n_points"] = np ? to_int(*np) : std::int64_t{2};
    cats.push_back(std::make_shared<Json>(std::move(obj)));
  }
  Json info = Json::object();
  info["format"] = std::string(FORMAT);
  info["version"] = std::string(FORMAT_VERSION);
  info["source"] = std::move(source);
  info["labelspace"] = std::move(labelspace);
  info["generator"] = "quoril_tavrin " + package_version();
  // The caller's entries go in last, so one named like an entry above, for example generator,
  // replaces it.
  if (!further.is_null()) {
    if (!further.is_object()) throw core::TypeError("further info values must be an object");
    for (const auto& [k, v] : further.items()) info[k] = v;
  }
  return TavrinDoc(std::move(cats), {}, {}, std::move(info));
}

TavrinDoc TavrinDoc::load(const std::filesystem::path& path) {
  const std::string text = core::read_text_file(path);
  // The document tried here lives only inside this `if`. When the fast read fails, its partly
  // filled tables are discarded and the general read below starts from a new one.
  if (TavrinDoc doc; detail::fast_load(text, doc)) return doc;
  const Json root = core::parse_json(text);
  if (!root.is_object()) {
    throw core::ValueError(path.string() + ": top level must be a JSON object");
  }
  TavrinDoc doc;
  if (const Json* v = detail::optional_key(root, "info"); v && truth(*v)) doc.info = *v;
  // The end iterator stands in when info is not an object, and the conditions run in this order so
  // that `it` is dereferenced only after a real match.
  if (auto it = doc.info.is_object() ? doc.info.find("format") : doc.info.end();
      doc.info.is_object() && it != doc.info.end() && *it != Json(std::string(FORMAT))) {
    throw core::ValueError(path.string() + ": not a tavrin-json file (format=" + core::repr(*it) +
                           ")");
  }
  // Gives null for a table that is absent or holds a false value, which means no rows, just as in
  // `fast_table`. Any other value that is not a list is an error naming the file and the key.
  auto table = [&](const char* key) -> const Json* {
    const Json* v = detail::optional_key(root, key);
    if (!v || !truth(*v)) return nullptr;
    if (!v->is_array()) {
      throw core::ValueError(path.string() + ": \"" + key + "\" must be a list");
    }
    return v;
  };
  if (const Json* cats = table("categories")) {
    doc.categories.reserve(cats->size());
    for (const auto& c : *cats) doc.categories.push_back(std::make_shared<Json>(c));
  }
  if (const Json* imgs = table("images")) {
    doc.images.reserve(imgs->size());
    for (const auto& d : *imgs) {
      doc.images.push_back(std::make_shared<TavrinImage>(TavrinImage::from_dict(d)));
    }
  }
  if (const Json* anns = table("annotations")) {
    doc.annotations.reserve(anns->size());
    for (const auto& d : *anns) {
      doc.annotations.push_back(
          std::make_shared<TavrinAnnotation>(TavrinAnnotation::from_dict(d)));
    }
  }
  return doc;
}

Json TavrinDoc::to_dict() const {
  Json d = Json::object();
  d["info"] = info;
  Json cats = Json::array();
  for (const auto& c : categories) cats.push_back(*c);
  d["categories"] = std::move(cats);
  Json imgs = Json::array();
  for (const auto& img : images) imgs.push_back(img->to_dict());
  d["images"] = std::move(imgs);
  Json anns = Json::array();
  for (const auto& a : annotations) anns.push_back(a->to_dict());
  d["annotations"] = std::move(anns);
  return d;
}

std::string TavrinDoc::dumps(std::optional<int> indent) const {
  // Streams the annotation table instead of building its JSON first: documents of
  // a large raster hold millions of vertices.
  std::string out;
  // A size guess to save regrowth, not a limit: 1000 annotations reserve 160256 bytes compact or
  // 400256 indented. The test asks whether an indent was given, so an indent of 0 counts as
  // indented.
  out.reserve(256 + annotations.size() * (indent ? 400 : 160));
  core::JsonWriter w(out, indent);
  w.begin_object();
  w.key("info");
  w.value(info);
  w.key("categories");
  w.begin_array();
  for (const auto& c : categories) w.value(*c);
  w.end_array();
  w.key("images");
  w.begin_array();
  for (const auto& img : images) w.value(img->to_dict());
  w.end_array();
  w.key("annotations");
  w.begin_array();
  for (const auto& a : annotations) detail::write_annotation(w, *a, STORED_DECIMALS);
  w.end_array();
  w.end_object();
  return out;
}

void TavrinDoc::save(const std::filesystem::path& path, std::optional<int> indent) const {
  // The text is built completely before the temporary file exists, so a failure
  // while building leaves nothing behind.
  core::write_file_atomic(path, dumps(indent));
}

// --- queries ---------------------------------------------------------------

std::set<std::int64_t> TavrinDoc::category_ids() const {
  std::set<std::int64_t> ids;
  for (const auto& c : categories) ids.insert(detail::category_id_of(*c));
  return ids;
}

// An unknown id gives its decimal text instead of an error, which lets `per_class_counts` list
// lines of undefined classes. A category found without a name raises KeyError.
std::string TavrinDoc::category_name(std::int64_t cid) const {
  if (const Json* c = detail::find_category(categories, cid)) {
    return to_text(detail::required(*c, "name"));
  }
  return std::to_string(cid);
}

// Unlike `category_name`, an unknown id raises KeyError here, because no count could be made up
// for it. A known category without the entry counts as 2, the same default `new_` writes.
std::int64_t TavrinDoc::n_points_of(std::int64_t cid) const {
  const Json* c = detail::find_category(categories, cid);
  if (!c) core::throw_key_error(static_cast<long long>(cid));
  const Json* np = detail::optional_key(*c, "n_points");
  return np ? to_int(*np) : 2;
}

core::OrderedMap<std::int64_t, ImagePtr> TavrinDoc::image_by_id() const {
  core::OrderedMap<std::int64_t, ImagePtr> out;
  for (const auto& img : images) out.set(img->id, img);
  return out;
}

core::OrderedMap<std::int64_t, std::vector<AnnotationPtr>> TavrinDoc::anns_by_image() const {
  core::OrderedMap<std::int64_t, std::vector<AnnotationPtr>> out;
  // An annotation whose image is not in the document still gets an entry under its image id.
  for (const auto& a : annotations) out[a->image_id].push_back(a);
  for (const auto& img : images) {
    // Indexing alone creates the empty list, so callers can look up any image of the document
    // without a presence test.
    if (!out.contains(img->id)) out[img->id];
  }
  return out;
}

std::int64_t TavrinDoc::next_image_id() const {
  if (images.empty()) return 0;
  // Starting from the smallest integer rather than 0 keeps negative ids right: ids -5 and -3 give
  // -2.
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (const auto& img : images) best = std::max(best, img->id);
  return best + 1;
}

// Compares the cache with the live list in constant time, as `annotations` can also change without
// going through `add_annotation`. The order matters: the sizes are compared before the list is
// indexed, and a cached pointer is followed only once it equals a record still in the list, so a
// freed record is not read.
bool TavrinDoc::ann_ids_valid() const {
  const AnnotationIdCache& c = ann_ids_;
  // A list with null records is never counted (count_annotation_ids skips it).
  return c.size != 0 && c.size == annotations.size() && annotations.back().get() == c.last &&
         c.last->id == c.last_id && annotations[c.max_index].get() == c.max &&
         c.max->id == c.max_id;
}

// Counts from scratch. The cache is reset first, so an empty list or one with a null record leaves
// size 0, which `ann_ids_valid` rejects. Among equal ids the first position is kept.
void TavrinDoc::count_annotation_ids() {
  ann_ids_ = AnnotationIdCache{};
  if (annotations.empty()) return;
  for (const auto& a : annotations) {
    if (!a) return;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < annotations.size(); ++i) {
    if (annotations[i]->id > annotations[best]->id) best = i;
  }
  ann_ids_ = AnnotationIdCache{.size = annotations.size(),
                               .last = annotations.back().get(),
                               .last_id = annotations.back()->id,
                               .max_index = best,
                               .max = annotations[best].get(),
                               .max_id = annotations[best]->id};
}

// With ids 3, 8 and 5 the result is 9. Being const, it scans when the cache does not match but
// does not refill it; `add_annotation` does that.
std::int64_t TavrinDoc::next_annotation_id() const {
  if (annotations.empty()) return 0;
  if (ann_ids_valid()) return ann_ids_.max_id + 1;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (const auto& a : annotations) best = std::max(best, a->id);
  return best + 1;
}

// The id is stored as it comes, with no check for duplicates; `next_image_id` gives a free one and
// `validate` reports repeats.
ImagePtr TavrinDoc::add_image(ImagePtr image) {
  images.push_back(image);
  return image;
}

AnnotationPtr TavrinDoc::add_annotation(AnnotationPtr ann) {
  // Must be asked before the push: afterwards the list is one longer than the cached size and the
  // cache would look stale each time.
  const bool counted = ann_ids_valid();
  annotations.push_back(ann);
  if (!ann) {
    ann_ids_ = AnnotationIdCache{};
  } else if (!counted) {
    // A full count is needed on the first add and after the list was changed elsewhere; adds that
    // follow then take constant time.
    count_annotation_ids();
  } else {
    AnnotationIdCache& c = ann_ids_;
    c.size = annotations.size();
    c.last = ann.get();
    c.last_id = ann->id;
    // Adding id 7 to ids 4 and 9 makes 7 the last record, while the largest stays 9 at index 1. An
    // equal id does not move it either.
    if (ann->id > c.max_id) {
      c.max_index = c.size - 1;
      c.max = ann.get();
      c.max_id = ann->id;
    }
  }
  return ann;
}

core::OrderedMap<std::string, std::int64_t> TavrinDoc::per_class_counts() const {
  core::OrderedMap<std::string, std::int64_t> counts;
  // Enters every category name with a zero count first, so classes without lines still appear.
  // Categories that share a name share one count.
  for (const auto& c : categories) counts[category_name(detail::category_id_of(*c))];
  // One name lookup per distinct id, not one scan of the categories per annotation.
  std::unordered_map<std::int64_t, std::string> names;
  for (const auto& a : annotations) {
    auto it = names.find(a->category_id);
    if (it == names.end()) it = names.emplace(a->category_id, category_name(a->category_id)).first;
    counts[it->second] += 1;
  }
  return counts;
}

// --- editing ---------------------------------------------------------------

TavrinDoc TavrinDoc::subset(const std::vector<std::int64_t>& image_ids) const {
  // The order is that of the document, not of `image_ids`, and ids that match no image are
  // ignored. Images and annotations are shared with this document, so editing one through the
  // result changes it here too. All categories stay, used or not.
  const std::unordered_set<std::int64_t> keep(image_ids.begin(), image_ids.end());
  TavrinDoc out;
  out.categories = categories;
  for (const auto& img : images) {
    if (keep.count(img->id)) out.images.push_back(img);
  }
  for (const auto& a : annotations) {
    if (keep.count(a->image_id)) out.annotations.push_back(a);
  }
  out.info = info;
  return out;
}

// All ids are converted before anything is selected, so one bad entry raises without a partial
// result.
TavrinDoc TavrinDoc::subset(const Json& image_ids) const {
  std::vector<std::int64_t> ids;
  if (!image_ids.is_array()) throw core::TypeError("image_ids must be a list of integers");
  ids.reserve(image_ids.size());
  for (const auto& v : image_ids) ids.push_back(to_int(v));
  return subset(ids);
}

TavrinDoc TavrinDoc::merge(const TavrinDoc& other) const {
  auto names = [](const std::vector<CategoryPtr>& cats) {
    std::vector<Json> out;
    out.reserve(cats.size());
    for (const auto& c : cats) out.push_back(detail::required(*c, "name"));
    return out;
  };
  // Names must agree in number and order; ids and vertex counts may differ. This check is also
  // what makes `categories[i]` in the loop below stay in range.
  if (names(categories) != names(other.categories)) {
    throw core::ValueError("cannot merge docs with different categories");
  }

  // Categories match by position; an appended line keeps its class, so its id is
  // mapped to the receiver's id of the category at the same position.
  std::unordered_map<std::int64_t, std::int64_t> category_map;
  for (std::size_t i = 0; i < other.categories.size(); ++i) {
    const std::int64_t from = detail::category_id_of(*other.categories[i]);
    // If the other document repeats a category id, its first position wins, as in `find_category`.
    // Example: with ids 1, 2 there and 0, 1 here, a line of class 2 becomes class 1.
    if (!category_map.count(from)) {
      category_map.emplace(from, detail::category_id_of(*categories[i]));
    }
  }

  TavrinDoc out(categories, images, annotations, info);
  // New ids follow the receiver's largest by position, not by old id: if it is 4, the appended
  // images get 5, 6 and so on, even when their old ids had gaps.
  const std::int64_t image_offset = out.next_image_id();
  const std::int64_t ann_offset = out.next_annotation_id();

  std::unordered_map<std::int64_t, std::int64_t> image_map;
  std::vector<ImagePtr> new_images;
  new_images.reserve(other.images.size());
  for (std::size_t i = 0; i < other.images.size(); ++i) {
    // Copied rather than shared, because the ids are about to change and the other document must
    // keep its own.
    auto img = std::make_shared<TavrinImage>(*other.images[i]);
    img->id = image_offset + static_cast<std::int64_t>(i);
    image_map[other.images[i]->id] = img->id;
    new_images.push_back(std::move(img));
  }
  std::vector<AnnotationPtr> new_anns;
  new_anns.reserve(other.annotations.size());
  for (std::size_t j = 0; j < other.annotations.size(); ++j) {
    const TavrinAnnotation& src = *other.annotations[j];
    auto it = image_map.find(src.image_id);
    // A line that refers to an image absent from the other document stops the merge with KeyError;
    // the receiver is untouched, as the work is done on `out`.
    if (it == image_map.end()) core::throw_key_error(static_cast<long long>(src.image_id));
    auto a = std::make_shared<TavrinAnnotation>(src);
    a->id = ann_offset + static_cast<std::int64_t>(j);
    a->image_id = it->second;
    // A class id the other document does not define has no position to map by, so it keeps its
    // number.
    if (auto c = category_map.find(src.category_id); c != category_map.end()) {
      a->category_id = c->second;
    }
    new_anns.push_back(std::move(a));
  }
  out.images.insert(out.images.end(), new_images.begin(), new_images.end());
  out.annotations.insert(out.annotations.end(), new_anns.begin(), new_anns.end());
  return out;
}

// --- validation ------------------------------------------------------------

std::vector<std::string> TavrinDoc::validate(const ValidateOptions& options) const {
  std::vector<std::string> problems;
  const std::set<std::int64_t> cat_ids = category_ids();
  if (cat_ids.empty()) problems.push_back("no categories");

  {
    // The set ends up smaller than the list exactly when an id repeats; one message is given
    // however many repeats there are.
    std::unordered_set<std::int64_t> ids;
    for (const auto& img : images) ids.insert(img->id);
    if (ids.size() < images.size()) problems.push_back("duplicate image ids");
  }
  {
    std::unordered_set<std::int64_t> ids;
    for (const auto& a : annotations) ids.insert(a->id);
    if (ids.size() < annotations.size()) problems.push_back("duplicate annotation ids");
  }

  const bool check_files = options.check_files && options.image_root.has_value();
  for (const auto& img : images) {
    const std::string id = std::to_string(img->id);
    if (img->width <= 0 || img->height <= 0) {
      problems.push_back("image " + id + ": non-positive size " + std::to_string(img->width) +
                         "x" + std::to_string(img->height));
    }
    if (check_files) {
      // With the error code, a failed lookup, such as a folder without access, does not throw but
      // is reported as a file not found.
      std::error_code ec;
      if (!std::filesystem::exists(*options.image_root / img->file_name, ec)) {
        problems.push_back("image " + id + ": file not found " + img->file_name);
      }
    }
  }

  const auto by_id = image_by_id();
  for (const auto& a : annotations) {
    const std::string id = std::to_string(a->id);
    const ImagePtr* img = by_id.find(a->image_id);
    if (!img) {
      problems.push_back("annotation " + id + ": unknown image_id " + std::to_string(a->image_id));
      // Without its image there is no size to check against, so the remaining checks of this line
      // are skipped. An unknown category, by contrast, does not stop them.
      continue;
    }
    if (!cat_ids.count(a->category_id)) {
      problems.push_back("annotation " + id + ": unknown category_id " +
                         std::to_string(a->category_id));
    }
    if (geometry::dedupe(a->points).rows() < 2) {
      problems.push_back("annotation " + id + ": fewer than 2 distinct vertices");
    }
    if (!a->points.allFinite()) {
      problems.push_back("annotation " + id + ": non-finite coordinates");
    }
    if (a->points.rows() > 0) {
      // Comparisons with NaN are false, so a NaN coordinate never counts as outside.
      const auto x = a->points.col(0).array();
      const auto y = a->points.col(1).array();
      const double w = static_cast<double>((*img)->width);
      const double h = static_cast<double>((*img)->height);
      // One pixel of slack is allowed on every side: for a width of 100, x from -1 to 101 passes
      // and 101.5 is reported. An infinite coordinate is reported here as well as by the check
      // above.
      if ((x < -1.0).any() || (y < -1.0).any() || (x > w + 1.0).any() || (y > h + 1.0).any()) {
        problems.push_back("annotation " + id + ": coordinates outside image " +
                           std::to_string((*img)->id) + " (" + std::to_string((*img)->width) +
                           "x" + std::to_string((*img)->height) + ")");
      }
    }
  }
  return problems;
}

}  // namespace quoril_tavrin::data
