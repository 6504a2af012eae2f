/*
 * Turns vector features and a raster or bounded image into an annotated document in pixel
 * coordinates. The driver checks options, finds the georeference, reads the features, explodes
 * them into lines and resolves their labels, then reprojects, splits at non-finite vertices and
 * converts to pixels. The resulting parent lines go either to one whole image, clipped to its
 * border, or to a grid of chips with seeded sampling of empty ones. One SkipCounter passes through
 * these stages and counts dropped input by reason. Geometries share ownership of their GEOS
 * context, so they can outlive the reader that built them.
 */
#include "quoril_tavrin/data/converters/geojson.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <system_error>

#include <geos_c.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <shapefil.h>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/core/random.hpp"
#include "quoril_tavrin/core/warnings.hpp"
#include "quoril_tavrin/data/tiling.hpp"

namespace quoril_tavrin::data::converters {

namespace fs = std::filesystem;
using core::Json;

// ===========================================================================
// GEOS context

namespace detail {

// One GEOS context whose messages are kept (the last error becomes exception
// text) instead of being printed.
class GeosContext {
 public:
  GeosContext() : handle_(GEOS_init_r()) {
    if (handle_ == nullptr) throw core::ValueError("cannot create a GEOS context");
    // GEOS keeps `this` as the handler's user data, so the object must not change address while
    // the handle lives. The deleted copy operations also rule out moves.
    GEOSContext_setErrorMessageHandler_r(handle_, &GeosContext::on_error, this);
    GEOSContext_setNoticeMessageHandler_r(handle_, &GeosContext::on_notice, nullptr);
  }
  // Geometries are destroyed through this handle, so they must be gone before it is finished.
  // VectorGeometry ensures that by sharing ownership of the context, LineIndex by the order of its
  // members.
  ~GeosContext() { GEOS_finish_r(handle_); }
  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;

  GEOSContextHandle_t get() const { return handle_; }

  // The stored message is not reset between calls, so call this directly after the GEOS call that
  // failed, before another error can replace the text.
  [[noreturn]] void fail(const std::string& what) const {
    throw core::ValueError(last_.empty() ? what : what + ": " + last_);
  }

 private:
  // Copies the text into the context that was registered as user data; `fail` later appends it to
  // the exception message.
  static void on_error(const char* message, void* self) {
    if (self != nullptr && message != nullptr) static_cast<GeosContext*>(self)->last_ = message;
  }
  // Discards notices, which would otherwise have no place in the error text.
  static void on_notice(const char*, void*) {}

  GEOSContextHandle_t handle_;
  std::string last_;
};

}  // namespace detail

namespace {

using detail::GeosContext;

// The reentrant GEOS API needs the context handle to destroy a geometry, so the deleter carries
// it. It does not keep the context alive: a GeomPtr must not outlast the GeosContext that made it.
struct GeomDeleter {
  GEOSContextHandle_t h = nullptr;
  void operator()(GEOSGeometry* g) const {
    if (g != nullptr) GEOSGeom_destroy_r(h, g);
  }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDeleter>;

// GEOS reports a failed construction by returning null. This turns that into an exception with the
// GEOS message, and otherwise takes ownership of the geometry.
GeomPtr checked(const GeosContext& ctx, GEOSGeometry* g, const char* what) {
  if (g == nullptr) ctx.fail(what);
  return GeomPtr(g, GeomDeleter{ctx.get()});
}

std::string shapely_type_name(GEOSContextHandle_t h, const GEOSGeometry* g) {
  switch (GEOSGeomTypeId_r(h, g)) {
    case GEOS_POINT: return "Point";
    case GEOS_LINESTRING: return "LineString";
    case GEOS_LINEARRING: return "LinearRing";
    case GEOS_POLYGON: return "Polygon";
    case GEOS_MULTIPOINT: return "MultiPoint";
    case GEOS_MULTILINESTRING: return "MultiLineString";
    case GEOS_MULTIPOLYGON: return "MultiPolygon";
    case GEOS_GEOMETRYCOLLECTION: return "GeometryCollection";
    default: {
      std::string name = "Unknown";
      // GEOS allocates this string, so it is copied and then given back through GEOSFree_r.
      if (char* raw = GEOSGeomType_r(h, g)) {
        name = raw;
        GEOSFree_r(h, raw);
      }
      return name;
    }
  }
}

// ---------------------------------------------------------------------------
// Geometries from coordinates

// Flat x, y pairs; `close` appends the first position when the last differs from it.
using Flat = std::vector<double>;

Flat flat_from_positions(const std::vector<std::array<double, 2>>& pts, bool close) {
  Flat out;
  out.reserve(pts.size() * 2 + 2);
  for (const auto& p : pts) {
    out.push_back(p[0]);
    out.push_back(p[1]);
  }
  // The comparison is exact. With `close`, the positions (0,0), (2,0), (2,2) gain a fourth one
  // (0,0) and give 8 numbers, while a ring that already ends at (0,0) stays as it is. An empty
  // list stays empty.
  if (close && pts.size() > 0 && (pts.front()[0] != pts.back()[0] || pts.front()[1] != pts.back()[1])) {
    out.push_back(pts.front()[0]);
    out.push_back(pts.front()[1]);
  }
  return out;
}

// The caller owns the returned sequence until it hands it to a GEOS constructor, which takes it
// over. The length counts points, so 6 numbers are 3 points; the two zeros say that the buffer
// holds neither Z nor M values.
GEOSCoordSequence* make_seq(const GeosContext& ctx, const Flat& flat) {
  GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(
      ctx.get(), flat.data(), static_cast<unsigned int>(flat.size() / 2), 0, 0);
  if (seq == nullptr) ctx.fail("cannot build a coordinate sequence");
  return seq;
}

GeomPtr make_point(const GeosContext& ctx, const std::optional<std::array<double, 2>>& p) {
  // No position gives an empty point rather than an error; it is later counted as
  // "empty_geometry".
  if (!p) return checked(ctx, GEOSGeom_createEmptyPoint_r(ctx.get()), "cannot build a point");
  return checked(ctx, GEOSGeom_createPointFromXY_r(ctx.get(), (*p)[0], (*p)[1]),
                 "cannot build a point");
}

// An empty list gives an empty line string. GEOS accepts no line string of exactly one position,
// so that input throws through `checked`.
GeomPtr make_line(const GeosContext& ctx, const Flat& flat) {
  if (flat.empty()) {
    return checked(ctx, GEOSGeom_createEmptyLineString_r(ctx.get()), "cannot build a line");
  }
  return checked(ctx, GEOSGeom_createLineString_r(ctx.get(), make_seq(ctx, flat)),
                 "cannot build a line");
}

// GEOS demands a closed ring, so the caller must already have repeated the first position at the
// end.
GeomPtr make_ring(const GeosContext& ctx, const Flat& flat) {
  return checked(ctx, GEOSGeom_createLinearRing_r(ctx.get(), make_seq(ctx, flat)),
                 "cannot build a ring");
}

// `rings`: shell first, then holes, each already closed.
GeomPtr make_polygon(const GeosContext& ctx, const std::vector<Flat>& rings) {
  if (rings.empty()) {
    return checked(ctx, GEOSGeom_createEmptyPolygon_r(ctx.get()), "cannot build a polygon");
  }
  // The rings stay in owning pointers until all of them are built. If a later hole throws, the
  // shell and the earlier holes are still freed.
  GeomPtr shell = make_ring(ctx, rings[0]);
  std::vector<GeomPtr> holes;
  for (std::size_t i = 1; i < rings.size(); ++i) holes.push_back(make_ring(ctx, rings[i]));
  std::vector<GEOSGeometry*> raw;
  for (auto& h : holes) raw.push_back(h.release());
  // GEOS owns the rings from here on, also when it fails.
  return checked(ctx,
                 GEOSGeom_createPolygon_r(ctx.get(), shell.release(), raw.data(),
                                          static_cast<unsigned int>(raw.size())),
                 "cannot build a polygon");
}

// Takes the members by value and releases them to GEOS, which then owns them as parts of the
// collection. An empty list becomes an empty collection of the same type.
GeomPtr make_collection(const GeosContext& ctx, int type, std::vector<GeomPtr> members) {
  if (members.empty()) {
    return checked(ctx, GEOSGeom_createEmptyCollection_r(ctx.get(), type),
                   "cannot build a collection");
  }
  std::vector<GEOSGeometry*> raw;
  for (auto& m : members) raw.push_back(m.release());
  return checked(ctx,
                 GEOSGeom_createCollection_r(ctx.get(), type, raw.data(),
                                             static_cast<unsigned int>(raw.size())),
                 "cannot build a collection");
}

// ---------------------------------------------------------------------------
// GeoJSON geometry objects

[[noreturn]] void bad_geometry(const std::string& what) { throw core::ValueError(what); }

std::array<double, 2> json_position(const Json& p) {
  // Only the first two entries are read, so an altitude is ignored: [10, 20, 5] gives {10, 20}.
  if (!p.is_array() || p.size() < 2) bad_geometry("a position must be an array of 2 or more numbers");
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!p[i].is_number()) bad_geometry("coordinates must be numbers, got " + core::repr(p[i]));
    out[i] = p[i].get<double>();
  }
  return out;
}

std::vector<std::array<double, 2>> json_positions(const Json& coords) {
  if (!coords.is_array()) bad_geometry("coordinates must be an array, got " + core::repr(coords));
  std::vector<std::array<double, 2>> out;
  out.reserve(coords.size());
  for (const Json& p : coords) out.push_back(json_position(p));
  return out;
}

// Closes each ring on the way, so a polygon whose file omits the repeated last position can still
// be built.
std::vector<Flat> json_rings(const Json& coords) {
  if (!coords.is_array()) bad_geometry("coordinates must be an array, got " + core::repr(coords));
  std::vector<Flat> rings;
  for (const Json& r : coords) rings.push_back(flat_from_positions(json_positions(r), true));
  return rings;
}

// Returns a reference into `obj`, so the object must outlive its use.
const Json& member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) bad_geometry(std::string("geometry has no '") + key + "'");
  return *it;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Builds a GEOS geometry from its JSON form, matching the type name without regard to ASCII case.
// Any part that cannot be built throws and so fails the entire geometry: a multi-line with one bad
// member yields nothing, not the remaining members.
GeomPtr geometry_from_json(const GeosContext& ctx, const Json& g) {
  if (!g.is_object()) bad_geometry("a geometry must be an object, got " + core::repr(g));
  auto t = g.find("type");
  if (t == g.end() || !t->is_string()) bad_geometry("geometry has no type");
  const std::string type = lower_ascii(t->get<std::string>());
  if (type == "point") {
    const Json& c = member(g, "coordinates");
    // GeoJSON writes an empty point as an empty coordinate array, which json_position would
    // reject.
    if (c.is_array() && c.empty()) return make_point(ctx, std::nullopt);
    return make_point(ctx, json_position(c));
  }
  if (type == "linestring") return make_line(ctx, flat_from_positions(json_positions(member(g, "coordinates")), false));
  if (type == "linearring") {
    const auto pts = json_positions(member(g, "coordinates"));
    // An empty ring becomes an empty line string, which the explosion step counts as empty just
    // the same.
    if (pts.empty()) return make_line(ctx, {});
    return make_ring(ctx, flat_from_positions(pts, true));
  }
  if (type == "polygon") return make_polygon(ctx, json_rings(member(g, "coordinates")));
  if (type == "multipoint") {
    std::vector<GeomPtr> parts;
    for (const auto& p : json_positions(member(g, "coordinates"))) parts.push_back(make_point(ctx, p));
    return make_collection(ctx, GEOS_MULTIPOINT, std::move(parts));
  }
  if (type == "multilinestring") {
    const Json& c = member(g, "coordinates");
    if (!c.is_array()) bad_geometry("coordinates must be an array, got " + core::repr(c));
    std::vector<GeomPtr> parts;
    for (const Json& l : c) parts.push_back(make_line(ctx, flat_from_positions(json_positions(l), false)));
    return make_collection(ctx, GEOS_MULTILINESTRING, std::move(parts));
  }
  if (type == "multipolygon") {
    const Json& c = member(g, "coordinates");
    if (!c.is_array()) bad_geometry("coordinates must be an array, got " + core::repr(c));
    std::vector<GeomPtr> parts;
    for (const Json& p : c) parts.push_back(make_polygon(ctx, json_rings(p)));
    return make_collection(ctx, GEOS_MULTIPOLYGON, std::move(parts));
  }
  if (type == "geometrycollection") {
    const Json& c = member(g, "geometries");
    if (!c.is_array()) bad_geometry("geometries must be an array, got " + core::repr(c));
    std::vector<GeomPtr> parts;
    // Collections may nest, so each member goes through the same function again.
    for (const Json& m : c) parts.push_back(geometry_from_json(ctx, m));
    return make_collection(ctx, GEOS_GEOMETRYCOLLECTION, std::move(parts));
  }
  bad_geometry("Unknown geometry type: " + core::str_repr(t->get<std::string>()));
}

// Hands the geometry from a pointer that merely borrows the context to one that shares its
// ownership. `ctx` must be the context that built `g`.
VectorGeometry wrap(const std::shared_ptr<GeosContext>& ctx, GeomPtr g) {
  return VectorGeometry(ctx, g.release());
}

// ---------------------------------------------------------------------------
// Text helpers

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // The lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms, and
  // those from 0xF5 up would go beyond U+10FFFF. Each branch keeps the payload bits of its lead
  // byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects code points written with more bytes than needed, values beyond the Unicode range and
  // surrogates. For example E0 80 80 decodes to 0, below 0x800, and ED A0 80 decodes to 0xD800;
  // both return 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// UTF-8 with every byte that does not start a valid sequence replaced by U+FFFD.
std::string decode_utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    // Moving on by a single byte lets decoding pick up again at the next valid start: the bytes 61
    // FF 62 become "a", U+FFFD, "b".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Python's str.strip(): Unicode white space at both ends.
bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string py_strip(std::string_view s) {
  // Decode into code points with their byte offsets; the text is valid UTF-8 here.
  std::vector<std::pair<std::size_t, std::uint32_t>> cps;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length here, which is enough for valid UTF-8. The clamp on the
    // next line still keeps the reads inside the text.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    // The mask keeps the payload bits of the lead byte: 0xFF >> 3 is 0x1F for two bytes, 0xFF >> 4
    // is 0x0F for three, 0xFF >> 5 is 0x07 for four.
    std::uint32_t cp = n == 1 ? c : (c & (0xFF >> (n + 1)));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    cps.emplace_back(i, cp);
    i += n;
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space_cp(cps[b].second)) ++b;
  while (e > b && is_space_cp(cps[e - 1].second)) --e;
  if (b == e) return "";
  const std::size_t start = cps[b].first;
  // The kept text ends where the first trimmed trailing code point begins, so a multi-byte
  // character is not split and white space inside the text stays.
  const std::size_t end = e < cps.size() ? cps[e].first : s.size();
  return std::string(s.substr(start, end - start));
}

std::string shown(const fs::path& p) { return p.string(); }

// ---------------------------------------------------------------------------
// GeoJSON files

VectorData read_geojson(const fs::path& path, const std::optional<std::string>& assume_crs) {
  Json top;
  try {
    top = core::load_json_file(path);
  } catch (const core::ValueError& e) {
    // Re-thrown as the converters' own error kind, so that callers can handle unreadable input and
    // bad options alike.
    throw ConverterError(e.what());  // names the file
  }
  if (!top.is_object()) throw ConverterError(shown(path) + ": top level must be an object");
  const auto type_it = top.find("type");
  // A missing type is treated as null, which then falls through to the "not a GeoJSON object"
  // error.
  const Json type = type_it == top.end() ? Json(nullptr) : *type_it;

  // The three accepted top levels, a feature collection, one feature and a bare geometry, are
  // reduced to one list of features, so the code below handles a single form.
  std::vector<Json> raw;
  if (type.is_string() && type.get<std::string>() == "FeatureCollection") {
    auto f = top.find("features");
    // A `features` value that core::truth does not accept leaves the list empty instead of raising
    // an error; one that it accepts must be an array.
    if (f != top.end() && core::truth(*f)) {
      if (!f->is_array()) {
        throw core::TypeError(shown(path) + ": 'features' must be a list, got " +
                              core::python_type_name(*f));
      }
      raw.assign(f->begin(), f->end());
    }
  } else if (type.is_string() && type.get<std::string>() == "Feature") {
    raw.push_back(top);
  } else if (core::truth(type)) {
    // Any other type is taken as a bare geometry and wrapped in a feature without properties. An
    // unknown type name also gets this far: building its geometry then fails, and the feature is
    // kept without one.
    Json feature = Json::object();
    feature["type"] = "Feature";
    feature["geometry"] = top;
    feature["properties"] = Json::object();
    raw.push_back(std::move(feature));
  } else {
    throw ConverterError(shown(path) + ": not a GeoJSON object (no 'type')");
  }

  VectorData out;
  // The file's own `crs` comes first, then the caller's assumption, then longitude and latitude in
  // WGS 84, which is the GeoJSON default. The result is therefore not left empty.
  const auto legacy = detail::crs_from_geojson(top);
  if (legacy && !legacy->empty()) {
    out.crs = *legacy;
  } else if (assume_crs && !assume_crs->empty()) {
    out.crs = *assume_crs;
  } else {
    out.crs = "EPSG:4326";
  }

  // One context serves all features of the file. It lives until the last geometry that shares it
  // is destroyed.
  auto ctx = std::make_shared<GeosContext>();
  out.features.reserve(raw.size());
  for (const Json& f : raw) {
    VectorFeature feat;
    if (f.is_object()) {
      auto p = f.find("properties");
      if (p != f.end() && core::truth(*p)) {
        if (!p->is_object()) {
          throw core::TypeError(shown(path) + ": feature properties must be an object, got " +
                                core::python_type_name(*p));
        }
        feat.properties = *p;
      }
      auto g = f.find("geometry");
      if (g != f.end() && core::truth(*g)) {
        try {
          feat.geometry = wrap(ctx, geometry_from_json(*ctx, *g));
        } catch (const core::ValueError&) {
          // A geometry that cannot be built leaves the feature without one; it is
          // counted as "empty_geometry" when the feature is exploded.
        }
      }
    }
    // Appended even when the entry was not an object or had no usable geometry, so that a
    // feature's index stays its position in the file. The driver stores that index in the
    // annotations.
    out.features.push_back(std::move(feat));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shapefiles

// shapelib reports through a hook without user data; its last message is kept here.
thread_local std::string shapelib_error;
// Copies the message, because shapelib passes just a pointer and the readers use the text after
// the call has returned.
void shapelib_on_error(const char* message) {
  if (message != nullptr) shapelib_error = message;
}

// Closes through shapelib, which allocated the handle. Held in a unique_ptr, the file is closed
// also when reading a record throws.
struct ShpCloser {
  void operator()(SHPInfo* h) const { SHPClose(h); }
};
struct DbfCloser {
  void operator()(DBFInfo* h) const { DBFClose(h); }
};
struct ShpObjectDeleter {
  void operator()(SHPObject* o) const { SHPDestroyObject(o); }
};

// The shoelace sum over a closed ring: with y pointing up, it is positive for counter-clockwise
// rings and negative for clockwise ones. The ring (0,0), (0,1), (1,1), (1,0), (0,0) sums to -2 and
// gives -1. An open ring would lack the term of its last edge.
double signed_area(const std::vector<std::array<double, 2>>& ring) {
  double s = 0.0;
  for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
    s += ring[i][0] * ring[i + 1][1] - ring[i + 1][0] * ring[i][1];
  }
  return s / 2.0;
}

// Even-odd test: the answer flips for each edge that crosses the horizontal ray from p towards
// larger x. In the square from (0,0) to (4,4), the point (1,2) meets the edge x = 4 but not x = 0,
// so it flips once and is inside. For an empty ring the loop does not run and the answer is false.
bool ring_contains(const std::vector<std::array<double, 2>>& ring, const std::array<double, 2>& p) {
  bool in = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const auto& a = ring[i];
    const auto& b = ring[j];
    // A horizontal edge fails the first test, so the division is not reached with a zero height
    // difference. The strict comparison puts a vertex at exactly p's height on one fixed side, so
    // both edges meeting there judge it alike.
    if ((a[1] > p[1]) != (b[1] > p[1]) &&
        p[0] < (b[0] - a[0]) * (p[1] - a[1]) / (b[1] - a[1]) + a[0]) {
      in = !in;
    }
  }
  return in;
}

// A shape as the geometry its GeoJSON form describes: outer rings run clockwise in a
// Shapefile and holes counter-clockwise; each hole goes to the first outer ring that holds
// it, and a hole that no outer ring holds is taken as an outer ring of its own.
std::optional<GeomPtr> shape_geometry(const GeosContext& ctx, const SHPObject& obj) {
  std::vector<std::vector<std::array<double, 2>>> parts;
  const int nv = obj.nVertices;
  const int np = obj.nParts;
  auto vertex = [&](int i) { return std::array<double, 2>{obj.padfX[i], obj.padfY[i]}; };
  // Without a part table, all vertices form a single part.
  if (np <= 0) {
    parts.emplace_back();
    for (int i = 0; i < nv; ++i) parts.back().push_back(vertex(i));
  } else {
    for (int p = 0; p < np; ++p) {
      // The table holds the first vertex index of each part, and a part runs up to the start of
      // the next. With starts 0 and 5 and 9 vertices, the parts are 0 to 4 and 5 to 8. The `i <
      // nv` test stops a part at the vertex count if the table points further.
      const int start = obj.panPartStart[p];
      const int end = p + 1 < np ? obj.panPartStart[p + 1] : nv;
      parts.emplace_back();
      for (int i = start; i < end && i < nv; ++i) parts.back().push_back(vertex(i));
    }
  }
  switch (obj.nSHPType) {
    case SHPT_POINT:
    case SHPT_POINTZ:
    case SHPT_POINTM:
      if (nv == 0) return make_point(ctx, std::nullopt);
      return make_point(ctx, vertex(0));
    case SHPT_MULTIPOINT:
    case SHPT_MULTIPOINTZ:
    case SHPT_MULTIPOINTM: {
      std::vector<GeomPtr> pts;
      for (int i = 0; i < nv; ++i) pts.push_back(make_point(ctx, vertex(i)));
      // A single member is returned as a plain geometry instead of a collection of one; lines and
      // polygons below do the same.
      if (pts.size() == 1) return std::move(pts[0]);
      return make_collection(ctx, GEOS_MULTIPOINT, std::move(pts));
    }
    case SHPT_ARC:
    case SHPT_ARCZ:
    case SHPT_ARCM: {
      if (nv == 0) return make_line(ctx, {});
      if (parts.size() == 1) return make_line(ctx, flat_from_positions(parts[0], false));
      std::vector<GeomPtr> lines;
      for (const auto& part : parts) lines.push_back(make_line(ctx, flat_from_positions(part, false)));
      return make_collection(ctx, GEOS_MULTILINESTRING, std::move(lines));
    }
    case SHPT_POLYGON:
    case SHPT_POLYGONZ:
    case SHPT_POLYGONM: {
      if (nv == 0) return make_polygon(ctx, {});
      std::vector<std::vector<std::array<double, 2>>> rings;
      for (const auto& part : parts) {
        // Rings are closed first, since signed_area needs the last edge and GEOS refuses an open
        // ring.
        auto r = part;
        if (!r.empty() && (r.front()[0] != r.back()[0] || r.front()[1] != r.back()[1])) {
          r.push_back(r.front());
        }
        rings.push_back(std::move(r));
      }
      // A negative area means clockwise and so an outer ring. Counter-clockwise rings, and those
      // with zero area, start out as holes.
      std::vector<std::size_t> outers, holes;
      for (std::size_t i = 0; i < rings.size(); ++i) {
        (signed_area(rings[i]) < 0.0 ? outers : holes).push_back(i);
      }
      std::vector<std::vector<std::size_t>> polys;
      for (std::size_t o : outers) polys.push_back({o});
      for (std::size_t h : holes) {
        bool placed = false;
        for (auto& poly : polys) {
          // poly[0] is the outer ring of its polygon. Just the hole's first vertex is tested,
          // which relies on rings that do not cross each other.
          if (!rings[h].empty() && ring_contains(rings[poly[0]], rings[h][0])) {
            poly.push_back(h);
            placed = true;
            break;
          }
        }
        // The promoted ring joins the candidates, so a hole that comes later may be placed inside
        // it.
        if (!placed) polys.push_back({h});
      }
      std::vector<GeomPtr> out;
      for (const auto& poly : polys) {
        std::vector<Flat> flats;
        // The rings were closed above, so nothing needs to be appended here.
        for (std::size_t r : poly) flats.push_back(flat_from_positions(rings[r], false));
        out.push_back(make_polygon(ctx, flats));
      }
      if (out.size() == 1) return std::move(out[0]);
      return make_collection(ctx, GEOS_MULTIPOLYGON, std::move(out));
    }
    default:
      // Multipatches have no GeoJSON form.
      return std::nullopt;
  }
}

std::string strip_field(const char* raw) {
  std::string s = raw == nullptr ? "" : raw;
  // The explicit length 5 makes the NUL character part of the set; without it the set would end
  // before the NUL. A value padded as "  12 " becomes "12".
  const auto b = s.find_first_not_of(" \t\r\n\0", 0, 5);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\0", std::string::npos, 5);
  return s.substr(b, e - b + 1);
}

// One record as name -> value; an object without entries when a text is not valid UTF-8
// (the reader decodes records as UTF-8 and a record it cannot decode has no properties).
Json read_record(DBFHandle dbf, int row) {
  Json props = Json::object();
  // A shape without a matching record, or with a deleted one, gets no properties. Unless a
  // constant class is set, its feature is later counted as "no_label".
  if (dbf == nullptr || row >= DBFGetRecordCount(dbf) || DBFIsRecordDeleted(dbf, row)) return props;
  const int n = DBFGetFieldCount(dbf);
  for (int f = 0; f < n; ++f) {
    char name[XBASE_FLDNAME_LEN_READ + 1] = {0};
    int width = 0, decimals = 0;
    DBFGetFieldInfo(dbf, f, name, &width, &decimals);
    const char native = DBFGetNativeFieldType(dbf, f);
    if (!valid_utf8(name)) return Json::object();
    Json value;
    if (DBFIsAttributeNULL(dbf, row, f)) {
      value = nullptr;
    } else {
      const std::string text = strip_field(DBFReadStringAttribute(dbf, row, f));
      if (!valid_utf8(text)) return Json::object();
      // The whole text must parse as a number, otherwise the value is null: "4x" stops strtod at
      // the "x", and an empty text is not tried at all.
      if (native == 'N' || native == 'F') {
        char* end = nullptr;
        const double d = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
        if (text.empty() || end == nullptr || *end != '\0') {
          // An 'N' field without decimals becomes an integer when its value is whole and fits:
          // "42" gives 42, while the same text in an 'F' field gives 42.0. The bound 9.2e18 lies
          // just under the int64 maximum of about 9.22e18, so the cast cannot overflow.
          value = nullptr;
        } else if (native == 'N' && decimals == 0 && std::isfinite(d) && d == std::trunc(d) &&
                   std::fabs(d) < 9.2e18) {
          value = static_cast<std::int64_t>(d);
        } else {
          value = d;
        }
      } else if (native == 'L') {
        // dBase marks an unset logical value with '?', so an empty text is treated alike and both
        // end as null.
        const char c = text.empty() ? '?' : text[0];
        if (c == 'T' || c == 't' || c == 'Y' || c == 'y') value = true;
        else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') value = false;
        else value = nullptr;
      } else {
        value = text;
      }
    }
    props[name] = std::move(value);
  }
  return props;
}

VectorData read_shapefile(const fs::path& path, const std::optional<std::string>& assume_crs) {
  VectorData out;
  // The .prj beside the file decides the coordinate system. The caller's assumption counts just
  // when there is none or it is blank. Unlike GeoJSON, a Shapefile has no default, so having
  // neither is an error.
  if (const auto prj = detail::find_prj(path)) {
    // Undecodable bytes are replaced before stripping, because py_strip expects valid UTF-8.
    const std::string text = py_strip(decode_utf8_replace(core::read_text_file(*prj)));
    if (!text.empty()) {
      try {
        out.crs = crs_to_string(Crs::from_wkt(text));
      } catch (const core::ValueError& e) {
        throw ConverterError(shown(*prj) + ": cannot parse projection WKT: " + e.what());
      }
    }
  }
  if (out.crs.empty()) {
    if (assume_crs && !assume_crs->empty()) {
      out.crs = *assume_crs;
    } else {
      throw ConverterError(shown(path) +
                           ": no .prj file; pass assume_vector_crs (e.g. 'EPSG:4326')");
    }
  }

  // Checks the three sibling files before shapelib opens any of them by name.
  for (const char* part : {".shp", ".shx", ".dbf"}) {
    core::refuse_special_file(fs::path(path).replace_extension(part));
  }
  SAHooks hooks;
  SASetupDefaultHooks(&hooks);
  hooks.Error = &shapelib_on_error;
  // Drops the message of an earlier file on this thread, so that text appended to the errors below
  // belongs to this one.
  shapelib_error.clear();
  std::unique_ptr<SHPInfo, ShpCloser> shp(SHPOpenLL(path.c_str(), "rb", &hooks));
  if (!shp) {
    // Tells a missing file from one that exists but cannot be opened, since shapelib returns null
    // for both.
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      throw core::FileNotFoundError("[Errno 2] No such file or directory: " +
                                    core::str_repr(path.native()));
    }
    throw core::OSError(shown(path) + ": cannot open shapefile" +
                        (shapelib_error.empty() ? std::string() : ": " + shapelib_error));
  }
  // Takes the .shp path as well: shapelib replaces the extension with that of the table. The table
  // is required, so a file set without it fails here even though its shapes could be read.
  std::unique_ptr<DBFInfo, DbfCloser> dbf(DBFOpenLL(path.c_str(), "rb", &hooks));
  if (!dbf) {
    throw core::OSError(shown(path) + ": cannot open the attribute table (.dbf)" +
                        (shapelib_error.empty() ? std::string() : ": " + shapelib_error));
  }
  int n_entities = 0, shape_type = 0;
  double lo[4], hi[4];
  SHPGetInfo(shp.get(), &n_entities, &shape_type, lo, hi);
  auto ctx = std::make_shared<GeosContext>();
  out.features.reserve(static_cast<std::size_t>(std::max(n_entities, 0)));
  // Each shape gives one feature, also when it is null or cannot be built, so the index i serves
  // for the shape, its attribute record and its feature alike.
  for (int i = 0; i < n_entities; ++i) {
    VectorFeature feat;
    std::unique_ptr<SHPObject, ShpObjectDeleter> obj(SHPReadObject(shp.get(), i));
    if (!obj) {
      throw core::OSError(shown(path) + ": cannot read shape " + std::to_string(i) +
                          (shapelib_error.empty() ? std::string() : ": " + shapelib_error));
    }
    if (obj->nSHPType != SHPT_NULL) {
      try {
        // A multipatch yields no geometry here and is then treated like a null shape, as a feature
        // that is counted as "empty_geometry".
        if (auto g = shape_geometry(*ctx, *obj)) feat.geometry = wrap(ctx, std::move(*g));
      } catch (const core::ValueError&) {
        // As with GeoJSON: an unbuildable shape leaves the feature without geometry.
      }
    }
    feat.properties = read_record(dbf.get(), i);
    out.features.push_back(std::move(feat));
  }
  return out;
}

}  // namespace

// ===========================================================================
// VectorGeometry

VectorGeometry::VectorGeometry(std::shared_ptr<detail::GeosContext> context, GEOSGeometry* owned)
    : context_(std::move(context)) {
  // The deleter holds its own reference to the context. Copies of a VectorGeometry share one
  // geometry, and whichever is destroyed last still finds a live context to destroy it with.
  auto keep = context_;
  geom_ = std::shared_ptr<GEOSGeometry>(owned, [keep](GEOSGeometry* g) {
    if (g != nullptr) GEOSGeom_destroy_r(keep->get(), g);
  });
}

GEOSContextHandle_t VectorGeometry::context() const { return context_->get(); }

std::string VectorGeometry::geom_type() const { return shapely_type_name(context(), get()); }

bool VectorGeometry::is_empty() const {
  // GEOS answers 1 for yes, 0 for no and 2 for an error, so the result must not be used as a plain
  // boolean.
  const char r = GEOSisEmpty_r(context(), get());
  if (r == 2) context_->fail("cannot test a geometry for emptiness");
  return r == 1;
}

VectorGeometry shape(const Json& geometry) {
  // Each call makes its own context, which the returned geometry keeps alive.
  auto ctx = std::make_shared<GeosContext>();
  return wrap(ctx, geometry_from_json(*ctx, geometry));
}

// ===========================================================================
// Reading

namespace detail {

// Looks for the name in three places: `crs` itself when it is text, then `crs.properties.name`,
// then `crs.name`. Nothing usable gives nullopt, and the reader then falls back to its other
// sources.
std::optional<std::string> crs_from_geojson(const Json& top) {
  auto c = top.find("crs");
  if (c == top.end() || !core::truth(*c)) return std::nullopt;
  if (c->is_string()) return c->get<std::string>();
  if (!c->is_object()) return std::nullopt;
  Json name = nullptr;
  auto props = c->find("properties");
  if (props != c->end() && core::truth(*props)) {
    if (!props->is_object()) {
      throw core::TypeError(std::string("crs properties must be an object, got ") +
                            core::python_type_name(*props));
    }
    auto n = props->find("name");
    if (n != props->end() && core::truth(*n)) name = *n;
  }
  if (name.is_null()) {
    auto n = c->find("name");
    if (n != c->end()) name = *n;
  }
  if (!core::truth(name)) return std::nullopt;
  const std::string s = core::to_text(name);
  std::string upper = s;
  for (char& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // CRS84 is WGS 84 in longitude, latitude order. Testing the ending covers the short name and the
  // long one: "urn:ogc:def:crs:OGC:1.3:CRS84" becomes "EPSG:4326".
  if (upper.size() >= 5 && upper.compare(upper.size() - 5, 5, "CRS84") == 0) return "EPSG:4326";
  return s;
}

// Tries both spellings because file names can be case-sensitive. With the error-code form of
// `exists`, a path that cannot be examined counts as absent instead of throwing.
std::optional<fs::path> find_prj(const fs::path& shp) {
  for (const char* suffix : {".prj", ".PRJ"}) {
    fs::path p = shp;
    p.replace_extension(suffix);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace detail

// Chooses the reader by file extension, ignoring ASCII case, without looking at the content. The
// error quotes the extension as the caller wrote it.
VectorData read_vectors(const fs::path& path, const std::optional<std::string>& assume_crs) {
  const std::string suffix = path.extension().string();
  const std::string lower = lower_ascii(suffix);
  if (std::find(detail::VECTOR_JSON_SUFFIXES.begin(), detail::VECTOR_JSON_SUFFIXES.end(), lower) !=
      detail::VECTOR_JSON_SUFFIXES.end()) {
    return read_geojson(path, assume_crs);
  }
  if (lower == ".shp") return read_shapefile(path, assume_crs);
  throw ConverterError("unsupported vector format " + core::str_repr(suffix) +
                       " (expected .geojson/.json/.shp)");
}

// ===========================================================================
// Explosion and labels

namespace detail {

// Returns the boundary lines of one polygon, exterior ring first, then the holes. The ring
// pointers are borrowed from the polygon: they must not be destroyed and are valid only while it
// lives.
std::vector<Points> ring_lines(GEOSContextHandle_t ctx, const GEOSGeometry* polygon) {
  std::vector<const GEOSGeometry*> rings;
  if (const GEOSGeometry* ext = GEOSGetExteriorRing_r(ctx, polygon)) rings.push_back(ext);
  const int n = GEOSGetNumInteriorRings_r(ctx, polygon);
  if (n < 0) throw core::ValueError("cannot count the holes of a polygon");
  for (int i = 0; i < n; ++i) {
    if (const GEOSGeometry* r = GEOSGetInteriorRingN_r(ctx, polygon, i)) rings.push_back(r);
  }
  std::vector<Points> out;
  for (const GEOSGeometry* r : rings) {
    for (Points& line : geometry::explode_lines(ctx, r)) {
      // Drops lines with fewer than two vertices without counting them.
      if (line.rows() >= 2) out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace detail

namespace {

void explode_into(GEOSContextHandle_t ctx, const GEOSGeometry* g, const std::string& polygons,
                  SkipCounter& skipped, std::vector<Points>& out) {
  // Emptiness is tested before the type, so an empty polygon or point counts as "empty_geometry"
  // and not under its own type. An empty collection counts once.
  const char empty = GEOSisEmpty_r(ctx, g);
  if (empty == 2) throw core::ValueError("cannot test a geometry for emptiness");
  if (empty == 1) {
    skipped.add("empty_geometry");
    return;
  }
  const bool boundary = polygons == "boundary";
  switch (GEOSGeomTypeId_r(ctx, g)) {
    case GEOS_LINESTRING:
    case GEOS_LINEARRING:
    case GEOS_MULTILINESTRING:
      for (Points& line : geometry::explode_lines(ctx, g)) out.push_back(std::move(line));
      return;
    case GEOS_POLYGON:
      if (!boundary) {
        skipped.add("polygon");
        return;
      }
      for (Points& line : detail::ring_lines(ctx, g)) out.push_back(std::move(line));
      return;
    case GEOS_MULTIPOLYGON: {
      // In "skip" mode a multi-polygon adds one to the count however many polygons it holds. In
      // "boundary" mode the rings of each member become lines.
      if (!boundary) {
        skipped.add("polygon");
        return;
      }
      const int n = GEOSGetNumGeometries_r(ctx, g);
      for (int i = 0; i < n; ++i) {
        for (Points& line : detail::ring_lines(ctx, GEOSGetGeometryN_r(ctx, g, i))) {
          out.push_back(std::move(line));
        }
      }
      return;
    }
    case GEOS_POINT:
    case GEOS_MULTIPOINT:
      skipped.add("point");
      return;
    case GEOS_GEOMETRYCOLLECTION: {
      const int n = GEOSGetNumGeometries_r(ctx, g);
      // Members are judged one by one: a collection of a line and a point yields the line and adds
      // one to "point".
      for (int i = 0; i < n; ++i) explode_into(ctx, GEOSGetGeometryN_r(ctx, g, i), polygons, skipped, out);
      return;
    }
    default:
      // Types without a branch above are counted under their own lower-case type name.
      skipped.add(lower_ascii(shapely_type_name(ctx, g)));
      return;
  }
}

}  // namespace

// A feature without a geometry and one whose geometry is empty are counted under the same reason.
// An empty result tells the driver to leave the feature out.
std::vector<Points> explode_feature(const std::optional<VectorGeometry>& geometry,
                                    const std::string& polygons, SkipCounter& skipped) {
  std::vector<Points> out;
  if (!geometry) {
    skipped.add("empty_geometry");
    return out;
  }
  explode_into(geometry->context(), geometry->get(), polygons, skipped, out);
  return out;
}

namespace detail {

// The returned pair tells three cases apart: both empty when the feature has no label, just the
// text when the label space yields no category for it, and both set when it resolves. The first
// two are counted here, so the caller must not count them again.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> resolve_label(
    const Json& properties, const GeoConvertOptions& opts, const LabelSpace& labelspace,
    SkipCounter& skipped) {
  Json raw;
  // A constant class takes precedence, and the feature's properties are then not consulted at all.
  if (opts.class_const) {
    raw = *opts.class_const;
  } else {
    auto it = properties.is_object() ? properties.find(opts.class_field) : properties.end();
    if (!properties.is_object() || it == properties.end() || it->is_null() ||
        (it->is_string() && py_strip(it->get<std::string>()).empty())) {
      skipped.add("no_label");
      return {std::nullopt, std::nullopt};
    }
    raw = *it;
  }
  std::string label = py_strip(core::to_text(raw));
  // The map is keyed by the stripped text and applied once, so a mapped name is not looked up
  // again. A label that is not in the map goes on unchanged.
  if (opts.class_map && !opts.class_map->empty()) {
    if (const std::string* mapped = opts.class_map->find(label)) label = *mapped;
  }
  const auto cid = labelspace.resolve(label);
  if (!cid) {
    // The reason holds the label after mapping, so each ignored label gets a count of its own.
    skipped.add("ignored_label:" + label);
    return {std::nullopt, label};
  }
  return {cid, label};
}

}  // namespace detail

// ===========================================================================
// Options

void GeoConvertOptions::normalize() {
  if (polygons != "skip" && polygons != "boundary") {
    throw ConverterError("polygons must be 'skip' or 'boundary', got " + core::str_repr(polygons));
  }
  if (stretch != "percentile" && stretch != "none") {
    throw ConverterError("stretch must be 'percentile' or 'none', got " + core::str_repr(stretch));
  }
  std::string fmt = lower_ascii(chip_format);
  // Removes leading dots, so ".PNG" ends as "png". A text made of dots alone is erased completely
  // and then rejected below.
  fmt.erase(0, fmt.find_first_not_of('.') == std::string::npos ? fmt.size()
                                                                : fmt.find_first_not_of('.'));
  chip_format = fmt;
  if (fmt != "png" && fmt != "jpg" && fmt != "jpeg") {
    throw ConverterError("chip_format must be png|jpg, got " + core::str_repr(fmt));
  }
  // Chips stay under the output folder and their file names relative to it: no absolute
  // folder, none that climbs out. Judged by the text here; the tiled output also resolves
  // the links on the way.
  const fs::path chip = fs::path(chip_dir).lexically_normal();
  if (chip_dir.empty() || chip.is_absolute() || chip.has_root_name() ||
      (!chip.empty() && *chip.begin() == "..")) {
    throw ConverterError("chip_dir must be a folder inside the output folder, got " +
                         core::str_repr(chip_dir));
  }
}

// Written into the conversion record of the document. Unset optional values are stored as null, so
// the same keys are present whatever was chosen.
Json GeoConvertOptions::to_dict() const {
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json d = Json::object();
  d["class_field"] = class_field;
  d["class_const"] = opt_text(class_const);
  if (class_map) {
    Json m = Json::object();
    for (const auto& [k, v] : *class_map) m[k] = v;
    d["class_map"] = std::move(m);
  } else {
    d["class_map"] = nullptr;
  }
  d["polygons"] = polygons;
  d["assume_vector_crs"] = opt_text(assume_vector_crs);
  d["tile"] = tile;
  d["chip"] = chip;
  d["overlap"] = overlap;
  d["min_length_px"] = min_length_px;
  d["neg_keep"] = neg_keep;
  d["seed"] = seed;
  Json b = Json::array();
  for (int v : bands) b.push_back(v);
  d["bands"] = std::move(b);
  d["stretch"] = stretch;
  d["chip_dir"] = chip_dir;
  d["chip_format"] = chip_format;
  d["keep_raster"] = keep_raster;
  d["group_block"] = group_block;
  return d;
}

// ===========================================================================
// Output

namespace detail {

// Encodes in memory first and writes the file in one step afterwards, so a failed encoding leaves
// no partial image behind. The path's extension selects the format.
void write_image(const ByteImage& rgb, const fs::path& path) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::vector<uchar> bytes;
  bool ok = false;
  if (rgb.ndim() == 3 && rgb.shape()[2] == 3) {
    try {
      // Wraps the pixels without copying. The const_cast is needed because cv::Mat takes a mutable
      // pointer; cvtColor just reads from the view. The conversion is there because OpenCV encodes
      // colour images from BGR order.
      const cv::Mat view(static_cast<int>(rgb.shape()[0]), static_cast<int>(rgb.shape()[1]),
                         CV_8UC3, const_cast<std::uint8_t*>(rgb.data()));
      cv::Mat bgr;
      cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
      ok = cv::imencode(path.extension().string(), bgr, bytes);
    } catch (const cv::Exception&) {
      // An extension OpenCV has no encoder for arrives here as an exception and leaves as the same
      // ConverterError as any other failure to encode.
      ok = false;
    }
  }
  if (!ok) throw ConverterError("cannot encode " + path.string());
  core::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                 bytes.size()));
}

std::vector<Points> finite_runs(const Points& world, SkipCounter& skipped) {
  std::vector<Points> runs;
  Eigen::Index start = 0;
  // The loop goes one step past the last row so that the final run is closed too. With five
  // vertices of which number 2 is not finite, the runs are rows 0 to 1 and 3 to 4, and one
  // "unprojectable_vertex" is counted.
  for (Eigen::Index r = 0; r <= world.rows(); ++r) {
    const bool end = r == world.rows();
    if (!end && std::isfinite(world(r, 0)) && std::isfinite(world(r, 1))) continue;
    if (!end) skipped.add("unprojectable_vertex");
    // A run of one vertex still goes on, so that it is counted as a degenerate line.
    if (r > start) runs.push_back(world.middleRows(start, r - start));
    start = r + 1;
  }
  return runs;
}

std::string relpath(const fs::path& path, const fs::path& root) {
  // Both paths are made absolute with links resolved first, so that they can be compared by their
  // text. A source /d/img/a.tif seen from /d/out gives "../img/a.tif".
  const fs::path p = fs::weakly_canonical(fs::absolute(path));
  const fs::path r = fs::weakly_canonical(fs::absolute(root));
  const fs::path rel = p.lexically_relative(r);
  // No relative path exists between different roots, such as two drives; the absolute path is
  // returned then.
  if (rel.empty()) return p.generic_string();
  return rel.generic_string();
}

namespace {

AnnotationPtr piece_annotation(const TavrinDoc& doc, std::int64_t image_id,
                               std::int64_t category_id, Points points, const Json& attributes,
                               std::array<bool, 2> cut_ends, const Json& parent_annotation_id) {
  auto ann = std::make_shared<TavrinAnnotation>();
  // The id comes from the document, so the callers add each annotation before they make the next
  // one.
  ann->id = doc.next_annotation_id();
  ann->image_id = image_id;
  ann->category_id = category_id;
  ann->points = std::move(points);
  // A new object per piece, so that editing one piece's attributes leaves the others alone.
  ann->attributes = attributes.is_object() ? attributes : Json::object();
  ann->parent_annotation_id = parent_annotation_id;
  ann->cut_ends = cut_ends;
  return ann;
}

bool has_suffix_in(const fs::path& p, const std::array<std::string_view, 3>& set) {
  const std::string s = lower_ascii(p.extension().string());
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Leaves the stretch bounds unset; emit_tiled fills them in once for the whole raster.
RasterReadOptions read_options(const GeoConvertOptions& opts) {
  RasterReadOptions r;
  r.bands = opts.bands;
  r.stretch = opts.stretch;
  return r;
}

}  // namespace

// Emits one image that covers the whole raster, with the parent lines clipped to its border. The
// pixels are either referenced where they are or written as an 8-bit PNG into the output folder.
void emit_whole(TavrinDoc& doc, const std::vector<AnnotationPtr>& parent_lines,
                const fs::path& src, const GeoRef& georef, std::int64_t W, std::int64_t H,
                const GeoConvertOptions& opts, const fs::path& out_dir, SkipCounter& skipped,
                const std::string& dtype) {
  fs::create_directories(out_dir);
  std::string file_name;
  // An ordinary 8-bit image can be used as it stands, and keep_raster asks for that with any
  // source. Everything else gets the PNG copy.
  if (opts.keep_raster || (has_suffix_in(src, IMAGE_SUFFIXES) && dtype == "uint8")) {
    file_name = relpath(src, out_dir);
  } else {
    const fs::path target = out_dir / (src.stem().string() + ".png");
    std::error_code ec;
    // Compares the files themselves and not their names, so a link to the source is recognised
    // too.
    if (fs::exists(target, ec) && fs::equivalent(target, src, ec)) {
      // The 8-bit copy would replace the very file it is made from.
      throw ConverterError(shown(src) +
                           ": the 8-bit PNG copy would overwrite its source; set keep_raster "
                           "or write to another folder");
    }
    const ByteImage pixels = read_raster_rgb(src, read_options(opts));
    write_image(pixels, target);
    file_name = target.filename().string();
  }

  auto image = std::make_shared<TavrinImage>();
  image->id = 0;
  image->file_name = file_name;
  image->width = W;
  image->height = H;
  image->source = src.filename().string();
  image->group = src.stem().string();
  image->geo = georef.to_json();
  const std::int64_t image_id = doc.add_image(image)->id;

  const double fw = static_cast<double>(W), fh = static_cast<double>(H);
  for (const AnnotationPtr& line : parent_lines) {
    // The border counts as inside: x may be 0 or exactly W. A line that passes skips the clipper
    // and keeps its vertices as they are.
    const Points& pts = line->points;
    const bool inside = ((pts.col(0).array() >= 0.0) && (pts.col(0).array() <= fw) &&
                         (pts.col(1).array() >= 0.0) && (pts.col(1).array() <= fh))
                            .all();
    std::vector<Points> frags;
    if (inside) {
      frags.push_back(pts);
    } else {
      frags = geometry::clip_to_box(pts, 0.0, 0.0, fw, fh);
    }
    if (frags.empty()) {
      skipped.add("outside_raster");
      continue;
    }
    // Counted once for each line, however many fragments the clipping gave.
    if (!inside) skipped.add("clipped_to_raster");
    for (Points& piece : frags) {
      if (geometry::arc_length(piece) < opts.min_length_px) {
        skipped.add("short");
        continue;
      }
      // A cut beside a vertex on the raster border repeats it once stored.
      piece = drop_stored_repeats(piece);
      if (piece.rows() < 2) continue;
      std::array<bool, 2> cut{false, false};
      // An end is a cut when it lies more than 1e-6 pixels from the same end of the parent line.
      // For a line from (-10,5) to (20,5), the piece starts at (0,5), 10 away, so that end is cut;
      // the other end still matches. This relies on fragments that run in the parent's direction.
      if (!inside) {
        cut = {(piece.row(0) - pts.row(0)).norm() > 1e-6,
               (piece.row(piece.rows() - 1) - pts.row(pts.rows() - 1)).norm() > 1e-6};
      }
      // The parent id stays null here; the feature index remains available in the attributes.
      doc.add_annotation(piece_annotation(doc, image_id, line->category_id, std::move(piece),
                                          line->attributes, cut, nullptr));
    }
  }
}

namespace {

// Pads to at least five digits, so chip names sort in the order of their offsets: 512 gives
// "00512". A larger value such as 123456 keeps its six digits.
std::string padded(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%05lld", static_cast<long long>(v));
  return buf;
}

// An STR-tree over the bounding boxes of the parent lines. Each entry is a two-point
// line across its box: the tree only ever compares boxes, and a box made of the finite
// vertices keeps a line with a vertex that did not survive reprojection searchable.
class LineIndex {
 public:
  explicit LineIndex(const std::vector<AnnotationPtr>& lines) {
    // The 10 is the number of children a tree node may hold.
    tree_ = GEOSSTRtree_create_r(ctx_.get(), 10);
    if (tree_ == nullptr) ctx_.fail("cannot build a spatial index");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Points& p = lines[i]->points;
      // The box starts inside out, with the minimum above the maximum. A line without a finite
      // vertex leaves it so, which the test after the loop uses to leave that line out of the
      // index.
      double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
      for (Eigen::Index r = 0; r < p.rows(); ++r) {
        if (!std::isfinite(p(r, 0)) || !std::isfinite(p(r, 1))) continue;
        x0 = std::min(x0, p(r, 0));
        y0 = std::min(y0, p(r, 1));
        x1 = std::max(x1, p(r, 0));
        y1 = std::max(y1, p(r, 1));
      }
      if (!(x0 <= x1)) continue;
      // The tree refers to the inserted geometries without owning them, so they are kept in
      // entries_ for as long as the tree is used.
      entries_.push_back(diagonal(x0, y0, x1, y1));
      // The item is the line's index stored in the pointer value itself, so there is no memory
      // behind it to free; `query` casts it back.
      GEOSSTRtree_insert_r(ctx_.get(), tree_, entries_.back().get(),
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)));
    }
  }
  // The tree goes first, while the geometries it refers to and the context still exist; the
  // members are destroyed after this body.
  ~LineIndex() {
    if (tree_ != nullptr) GEOSSTRtree_destroy_r(ctx_.get(), tree_);
  }
  LineIndex(const LineIndex&) = delete;
  LineIndex& operator=(const LineIndex&) = delete;

  /// Indices of the lines whose boxes meet the box, ascending.
  std::vector<std::size_t> query(double x0, double y0, double x1, double y1) {
    // Meeting boxes are only a first filter: a hit may still miss the window, and chip_annotations
    // makes the actual fragments.
    GeomPtr q = diagonal(x0, y0, x1, y1);
    std::vector<std::size_t> hits;
    GEOSSTRtree_query_r(
        ctx_.get(), tree_, q.get(),
        [](void* item, void* user) {
          static_cast<std::vector<std::size_t>*>(user)->push_back(
              static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(item)));
        },
        &hits);
    // The tree gives hits in an order of its own. Sorting makes the candidates follow the parent
    // lines, so annotation order does not depend on the tree's layout.
    std::sort(hits.begin(), hits.end());
    return hits;
  }

 private:
  GeomPtr diagonal(double x0, double y0, double x1, double y1) {
    // A box without width or height is still accepted, because GEOS counts the positions and does
    // not require them to differ.
    return make_line(ctx_, Flat{x0, y0, x1, y1});
  }

  // Members are destroyed in reverse order, so entries_ must stay declared after ctx_: its
  // geometries are destroyed through that context.
  GeosContext ctx_;
  GEOSSTRtree* tree_ = nullptr;
  std::vector<GeomPtr> entries_;
};

}  // namespace

// Cuts the raster into chips and writes one image file for each chip it keeps. Returns the number
// of chips written and how many of those have no annotations.
std::pair<std::int64_t, std::int64_t> emit_tiled(TavrinDoc& doc,
                                                 const std::vector<AnnotationPtr>& parent_lines,
                                                 const fs::path& src, const GeoRef& georef,
                                                 std::int64_t W, std::int64_t H,
                                                 const GeoConvertOptions& opts,
                                                 const fs::path& out_dir, SkipCounter& skipped) {
  const std::int64_t chip = opts.chip;
  const std::int64_t overlap = opts.overlap;
  const std::vector<ChipOrigin> grid = make_grid(W, H, chip, overlap);
  // Draws are made for empty chips alone, in grid order. The same grid, lines and seed therefore
  // keep the same chips; an extra draw or another order would change the selection.
  core::Generator rng = core::default_rng(opts.seed);
  const fs::path chip_root = out_dir / opts.chip_dir;
  // The chip folder as the file system resolves it: a link on the way (such as one left at
  // its name) that leads out of the output folder would put the chips elsewhere.
  const auto refuse_outside = [&](const fs::path& resolved) {
    const fs::path rel = resolved.lexically_relative(fs::weakly_canonical(out_dir));
    // An empty result means there is no relative path at all, and a leading ".." means the folder
    // lies outside.
    if (rel.empty() || *rel.begin() == "..") {
      throw ConverterError("chip_dir must be a folder inside the output folder, got " +
                           core::str_repr(opts.chip_dir) + ", which leads to " +
                           shown(resolved));
    }
  };
  // Checked twice. The first check comes before anything is created and must allow for a folder
  // that does not exist yet; the second one resolves the folder that is really there.
  refuse_outside(fs::weakly_canonical(chip_root));
  fs::create_directories(chip_root);
  refuse_outside(fs::canonical(chip_root));
  // Both JPEG spellings give chips with the one extension "jpg".
  const std::string fmt = (opts.chip_format == "jpg" || opts.chip_format == "jpeg") ? "jpg" : "png";
  std::optional<LineIndex> tree;
  if (!parent_lines.empty()) tree.emplace(parent_lines);
  // At least 1, because the chip offsets are divided by it below.
  const std::int64_t gb = std::max<std::int64_t>(1, opts.group_block);
  std::int64_t n_chips = 0, n_empty = 0;
  const std::string stem = src.stem().string();

  {
    // The dataset closes when this block ends, also when an error leaves it.
    const RasterDataset ds = data::detail::open(src);
    RasterReadOptions read = read_options(opts);
    // Computed once over the raster and shared by all chips. Bounds taken chip by chip would give
    // neighbours different contrast.
    if (opts.stretch == "percentile") read.stretch_bounds = compute_stretch(ds, opts.bands);

    const auto n_origins = static_cast<std::int64_t>(grid.size());
    std::int64_t done = 0;
    // Called for dropped chips as well as written ones, so the progress reaches the total number
    // of origins.
    const auto report = [&] {
      ++done;
      if (opts.progress) opts.progress(done, n_origins);
    };
    for (const auto& [x0, y0] : grid) {
      std::vector<AnnotationPtr> cands;
      if (tree) {
        for (std::size_t i :
             tree->query(static_cast<double>(x0), static_cast<double>(y0),
                         static_cast<double>(std::min(x0 + chip, W)),
                         static_cast<double>(std::min(y0 + chip, H)))) {
          cands.push_back(parent_lines[i]);
        }
      }
      std::vector<ChipFragment> frags;
      if (!cands.empty()) frags = chip_annotations(cands, x0, y0, chip, chip, W, H, opts.min_length_px);
      if (frags.empty()) {
        const double u = rng.random();
        // Keeps an empty chip when the draw is below neg_keep: with 0.1, a draw of 0.05 keeps it
        // and 0.1 drops it.
        if (u >= opts.neg_keep) {
          skipped.add("empty_chip_dropped");
          report();
          continue;
        }
        ++n_empty;
      }
      // For a source "a.tif" and the origin (1024, 0), the PNG chip is named
      // "a_x01024_y00000.png".
      const std::string name = stem + "_x" + padded(x0) + "_y" + padded(y0) + "." + fmt;
      const ByteImage pixels = read_raster_window(ds, x0, y0, chip, chip, read);
      write_image(pixels, chip_root / name);

      auto image = std::make_shared<TavrinImage>();
      image->id = doc.next_image_id();
      image->file_name = opts.chip_dir + "/" + name;
      image->width = chip;
      image->height = chip;
      image->source = src.filename().string();
      // Integer division puts chips whose origins fall in the same block into one group. With a
      // block of 2048, x0 = 1536 gives 0 and x0 = 2560 gives 1.
      image->group = stem + "/blk_" + std::to_string(x0 / gb) + "_" + std::to_string(y0 / gb);
      Json parent = Json::object();
      parent["image"] = stem;
      parent["x0"] = x0;
      parent["y0"] = y0;
      parent["scale"] = 1.0;
      image->parent = std::move(parent);
      // A raster without any georeference gives every chip none, rather than none for the
      // chip at the origin and a bare pixel offset (already in `parent`) for the others.
      image->geo = georef.has_georeference()
                       ? georef.window(static_cast<double>(x0), static_cast<double>(y0)).to_json()
                       : Json(nullptr);
      // The image is added before its annotations, which need the id it has in the document.
      const std::int64_t image_id = doc.add_image(image)->id;
      for (ChipFragment& f : frags) {
        doc.add_annotation(piece_annotation(doc, image_id, f.category_id, std::move(f.points),
                                            f.attributes, f.cut_ends, f.parent_annotation_id));
      }
      ++n_chips;
      report();
    }
  }
  if (n_chips == 0) core::warn(src.filename().string() + ": no chips were emitted");
  return {n_chips, n_empty};
}

}  // namespace detail

// ===========================================================================
// Driver

ConverterResult ConvertGeo::operator()(const fs::path& vectors, const fs::path& labelspace,
                                       const fs::path& out_dir, const GeoConvertOptions& opts,
                                       const GeoSource& source) const {
  GeoConvertOptions o = opts;
  // Options are checked before the label space is loaded, so a bad option fails without reading a
  // file. The call below normalizes again, which leaves normalized options unchanged.
  o.normalize();
  const LabelSpace ls = LabelSpace::load(labelspace);
  return (*this)(vectors, ls, out_dir, o, source);
}

ConverterResult ConvertGeo::operator()(const fs::path& vectors, const LabelSpace& labelspace,
                                       const fs::path& out_dir, const GeoConvertOptions& opts,
                                       const GeoSource& source) const {
  GeoConvertOptions o = opts;
  o.normalize();
  if (!source.raster && !source.image) {
    throw ConverterError("convert_geo needs a raster (GeoTIFF) or an image + bounds");
  }
  if (source.raster && source.image) throw ConverterError("pass either raster or image, not both");

  SkipCounter skipped;
  std::vector<std::string> warnings;
  fs::path src;
  GeoRef georef;
  std::int64_t W = 0, H = 0;
  int count = 0;
  std::string dtype;
  if (source.raster) {
    src = *source.raster;
    RasterInfo info = read_raster_georef(src);
    georef = info.georef;
    W = info.width;
    H = info.height;
    count = info.count;
    dtype = info.dtype;
    const std::string name = src.filename().string();
    if (georef.crs.empty()) {
      warnings.push_back(name + ": raster has no CRS; vectors are assumed to share its frame");
    }
    if (georef.transform.is_identity()) {
      warnings.push_back(name + ": raster has no geotransform; treating pixel frame as world frame");
    }
  } else {
    // A plain image carries no position of its own, so it needs bounds. A missing value and a JSON
    // null both count as none.
    src = *source.image;
    const bool none = std::holds_alternative<std::monostate>(source.bounds) ||
                      (std::holds_alternative<Json>(source.bounds) &&
                       std::get<Json>(source.bounds).is_null());
    if (none) {
      throw ConverterError("image needs a bounds file/dict (or pass a georeferenced raster)");
    }
    const Json bounds = std::holds_alternative<Json>(source.bounds)
                            ? std::get<Json>(source.bounds)
                            : load_bounds_file(std::get<fs::path>(source.bounds));
    const auto size = image_size(src);
    W = size[0];
    H = size[1];
    georef = georef_from_bounds(bounds, W, H, source.bounds_crs);
    // Stated, not read from the file. With dtype "uint8", emit_whole can refer to an ordinary
    // image in place instead of copying it.
    count = 3;
    dtype = "uint8";
  }

  const VectorData vec = read_vectors(vectors, o.assume_vector_crs);
  // Stays empty when the raster has no CRS; the coordinates are then used as they are, as if
  // already in the raster's frame.
  ReprojectFn to_raster;
  if (!georef.crs.empty() && !vec.crs.empty()) {
    try {
      to_raster = reproject_fn(vec.crs, georef.crs);
    } catch (const core::ValueError& e) {
      // Adds the vector file's name, which the reprojection error cannot know.
      throw ConverterError(shown(vectors) + ": " + e.what());
    }
  }

  std::vector<AnnotationPtr> parent_lines;
  std::int64_t n_used = 0;
  for (std::size_t fi = 0; fi < vec.features.size(); ++fi) {
    const VectorFeature& feat = vec.features[fi];
    // Geometry comes before the label: a feature that yields no lines is counted for that reason
    // alone and its label is not looked at.
    std::vector<Points> lines = explode_feature(feat.geometry, o.polygons, skipped);
    if (lines.empty()) continue;
    const auto [cid, raw_label] = detail::resolve_label(feat.properties, o, labelspace, skipped);
    if (!cid) continue;
    // Counts features with lines and a category, even if all of their lines turn out degenerate
    // below.
    ++n_used;
    const bool multi = lines.size() >= 2;
    const std::string& class_name = labelspace.spec(*cid).name;
    for (std::size_t part = 0; part < lines.size(); ++part) {
      const Points world = to_raster ? to_raster(lines[part]) : lines[part];
      // A vertex without a finite position (PROJ could not transform it) breaks the line: the
      // runs on either side become lines of their own, whose ends are the line's real ends.
      for (const Points& run : detail::finite_runs(world, skipped)) {
        // Repeats are removed after the conversion to pixels, so it is in pixel coordinates that a
        // run must keep two vertices to count as a line.
        Points pts = geometry::dedupe(georef.world_to_pixel(run));
        if (pts.rows() < 2) {
          skipped.add("degenerate");
          continue;
        }
        Json attrs = Json::object();
        attrs["feature"] = static_cast<std::int64_t>(fi);
        // The part number is stored only when the feature gave several lines. Runs split from one
        // line at a bad vertex share the same part.
        if (multi) attrs["part"] = static_cast<std::int64_t>(part);
        // Keeps the label as it read after mapping when it differs from the class name, such as an
        // alias that the label space resolved.
        if (raw_label && *raw_label != class_name) attrs["label"] = *raw_label;
        auto ann = std::make_shared<TavrinAnnotation>();
        // A temporary id, the position in the list. The image id of -1 marks that no image exists
        // yet; the emitters create the stored annotations with real ids.
        ann->id = static_cast<std::int64_t>(parent_lines.size());
        ann->image_id = -1;
        ann->category_id = *cid;
        ann->points = std::move(pts);
        ann->attributes = std::move(attrs);
        // The feature index serves as the parent id, so all lines of one feature share it.
        ann->parent_annotation_id = static_cast<std::int64_t>(fi);
        parent_lines.push_back(std::move(ann));
      }
    }
  }

  std::string ext = lower_ascii(vectors.extension().string());
  const std::string source_tag = ext == ".shp" ? "shapefile" : "geojson";
  TavrinDoc doc = TavrinDoc::new_(labelspace.categories_json(), source_tag, labelspace.name());

  // Set just in tiled mode; the record below uses it to decide whether to add the chip counts.
  std::optional<std::pair<std::int64_t, std::int64_t>> tiled;
  if (o.tile) {
    tiled = detail::emit_tiled(doc, parent_lines, src, georef, W, H, o, out_dir, skipped);
  } else {
    detail::emit_whole(doc, parent_lines, src, georef, W, H, o, out_dir, skipped, dtype);
  }
  const auto per_class = doc.per_class_counts();

  // The account of the conversion is stored in the document itself, with the options as
  // normalized, not as passed in.
  Json rec = Json::object();
  rec["vectors"] = vectors.generic_string();
  rec["raster"] = src.generic_string();
  rec["vector_crs"] = vec.crs;
  rec["raster_crs"] = georef.crs.empty() ? Json(nullptr) : Json(georef.crs);
  rec["raster_size"] = Json::array({W, H});
  rec["raster_bands"] = count;
  rec["raster_dtype"] = dtype;
  rec["n_features"] = static_cast<std::int64_t>(vec.features.size());
  rec["n_features_used"] = n_used;
  rec["n_parent_lines"] = static_cast<std::int64_t>(parent_lines.size());
  rec["n_images"] = static_cast<std::int64_t>(doc.images.size());
  rec["n_annotations"] = static_cast<std::int64_t>(doc.annotations.size());
  Json pc = Json::object();
  for (const auto& [name, n] : per_class) pc[name] = n;
  rec["per_class"] = std::move(pc);
  rec["skipped"] = skipped.to_json();
  rec["options"] = o.to_dict();
  if (tiled) {
    rec["chips"] = tiled->first;
    rec["empty_chips_kept"] = tiled->second;
  }
  doc.info["conversion"] = std::move(rec);

  ConverterResult result;
  // The counts are read before the document is moved into the result, and `skipped` was already
  // written to the record before it is moved.
  result.n_images = static_cast<std::int64_t>(doc.images.size());
  result.n_annotations = static_cast<std::int64_t>(doc.annotations.size());
  result.per_class = per_class;
  result.skipped = std::move(skipped);
  result.warnings = std::move(warnings);
  result.doc = std::move(doc);
  return result;
}

}  // namespace quoril_tavrin::data::converters
