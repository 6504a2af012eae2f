/*
 * Opens rasters through GDAL, reads windows of them as three-channel 8-bit images, and converts
 * points between pixels, world coordinates and coordinate reference systems, the last through
 * PROJ. detail::open takes an idle dataset for the path from a process-wide pool or opens a new
 * one and fills its RasterInfo; destroying the RasterDataset hands the dataset back. A window read
 * checks its options, settles the stretch bounds, pads what lies outside the raster and then fills
 * the channels, either straight from GDAL or through a buffer of doubles. Scoped handlers catch
 * GDAL's and PROJ's messages, which become the text of the exceptions thrown here.
 */
#include "quoril_tavrin/data/geo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>

#include <gdal.h>
#include <ogr_srs_api.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <proj.h>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/sizes.hpp"
#include "quoril_tavrin/core/pytext.hpp"

namespace quoril_tavrin::data {

// ---------------------------------------------------------------------------
// GDAL plumbing

void detail::register_gdal() {
  // Concurrent first opens wait here until the drivers are registered, and later calls cost almost
  // nothing. A GDAL_CACHEMAX set by the user wins over the limit chosen here.
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    // GDAL's own default is a share of the machine's memory, which window-by-window reading
    // of a large raster fills for nothing: each window is read once.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
      GDALSetCacheMax64(GDAL_CACHE_BYTES);
    }
  });
}

namespace {

// Keeps GDAL's messages off stderr for one scope and remembers the last failure,
// which becomes the text of our exception.
class GdalErrors {
 public:
  // GDAL keeps a stack of handlers per thread, so an instance must end on the thread that made it
  // and in reverse order of nesting. GDAL holds the address of this object, hence no copies. While
  // two are nested, only the inner one receives messages.
  GdalErrors() { CPLPushErrorHandlerEx(&GdalErrors::handler, this); }
  ~GdalErrors() { CPLPopErrorHandler(); }
  GdalErrors(const GdalErrors&) = delete;
  GdalErrors& operator=(const GdalErrors&) = delete;

  std::string text() const { return last_.empty() ? std::string("unknown GDAL error") : last_; }

 private:
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum, const char* msg) {
    auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
    // Warnings and debug messages are dropped. A later failure replaces an earlier one, so text()
    // gives the last.
    if (self != nullptr && cls >= CE_Failure && msg != nullptr) self->last_ = msg;
  }
  std::string last_;
};

std::string shown(const std::filesystem::path& p) { return p.string(); }

[[noreturn]] void throw_missing(const std::filesystem::path& p) {
  throw core::FileNotFoundError("[Errno 2] No such file or directory: " +
                                core::str_repr(p.native()));
}

// Signed bytes can arrive as GDT_Byte with a PIXELTYPE metadata item, so the type code alone does
// not separate int8 from uint8. Types without a case here give "unknown" instead of an error.
std::string numpy_dtype(GDALRasterBandH band) {
  switch (GDALGetRasterDataType(band)) {
    case GDT_Byte: {
      const char* pt = GDALGetMetadataItem(band, "PIXELTYPE", "IMAGE_STRUCTURE");
      return (pt != nullptr && std::string_view(pt) == "SIGNEDBYTE") ? "int8" : "uint8";
    }
    case GDT_UInt16: return "uint16";
    case GDT_Int16: return "int16";
    case GDT_UInt32: return "uint32";
    case GDT_Int32: return "int32";
    case GDT_UInt64: return "uint64";
    case GDT_Int64: return "int64";
    case GDT_Float32: return "float32";
    case GDT_Float64: return "float64";
    case GDT_CInt16: return "complex_int16";
    case GDT_CInt32: return "complex_int32";
    case GDT_CFloat32: return "complex64";
    case GDT_CFloat64: return "complex128";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// PROJ plumbing

// A PROJ context whose log goes to a string instead of stderr. Heap-held so that
// the address given to PROJ's log hook stays valid.
struct ProjContext {
  PJ_CONTEXT* ctx = nullptr;
  std::string last;

  // If no context can be made the constructor throws, and the destructor, which would pass the
  // null context on, does not run. The log hook is given this object's address, so the object must
  // stay where it is for as long as the context lives.
  ProjContext() {
    ctx = proj_context_create();
    if (ctx == nullptr) throw core::ValueError("cannot create a PROJ context");
    proj_log_level(ctx, PJ_LOG_ERROR);
    proj_log_func(ctx, this, &ProjContext::log);
  }
  ~ProjContext() { proj_context_destroy(ctx); }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;

  // The logged message comes first because it usually names the cause, such as the text that
  // failed to parse; the errno text is the fallback.
  std::string error_text() const {
    const int err = proj_context_errno(ctx);
    if (!last.empty()) return last;
    if (err != 0) {
      const char* s = proj_context_errno_string(ctx, err);
      if (s != nullptr) return s;
    }
    return "unknown PROJ error";
  }

 private:
  static void log(void* self, int, const char* msg) {
    if (self != nullptr && msg != nullptr) static_cast<ProjContext*>(self)->last = msg;
  }
};

struct PjDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

}  // namespace

// ---------------------------------------------------------------------------
// GeoTransform / GeoRef

GeoTransform GeoTransform::from_gdal(const std::array<double, 6>& gt) {
  // GDAL puts the origin first in each row of the matrix, while this type puts it last. For
  // example {500000, 10, 0, 4600000, 0, -10} becomes a=10, b=0, c=500000, d=0, e=-10, f=4600000.
  // to_gdal() is the exact reverse.
  return GeoTransform{gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
}

std::array<double, 6> GeoTransform::to_gdal() const { return {c, a, b, f, d, e}; }

// Compares exactly, without a tolerance. detail::open stores this very transform when GDAL reports
// none for the raster.
bool GeoTransform::is_identity() const {
  return a == 1.0 && b == 0.0 && c == 0.0 && d == 0.0 && e == 1.0 && f == 0.0;
}

// Input rows are (column, row) and output rows are (x, y). With a=10, c=500000, e=-10, f=4600000
// and no rotation, pixel (2, 3) becomes (500020, 4599970).
Points GeoTransform::apply(const Points& px) const {
  Points out(px.rows(), 2);
  for (Eigen::Index i = 0; i < px.rows(); ++i) {
    const double col = px(i, 0), row = px(i, 1);
    out(i, 0) = a * col + b * row + c;
    out(i, 1) = d * col + e * row + f;
  }
  return out;
}

// Undoes apply(): the origin is subtracted first, then the 2 x 2 part is inverted. A transform
// that cannot be inverted throws even when there are no points, since the check comes before the
// loops.
Points GeoTransform::apply_inverse(const Points& world) const {
  Points out(world.rows(), 2);
  if (b == 0.0 && d == 0.0) {
    // North-up: divide directly so that the common case is as exact as it can be.
    if (a == 0.0 || e == 0.0 || !std::isfinite(a) || !std::isfinite(e)) {
      throw core::ValueError("geotransform is not invertible: " +
                             core::repr(core::Json(to_gdal())));
    }
    for (Eigen::Index i = 0; i < world.rows(); ++i) {
      out(i, 0) = (world(i, 0) - c) / a;
      out(i, 1) = (world(i, 1) - f) / e;
    }
    return out;
  }
  // With rotation or shear both axes depend on both coordinates, so the 2 x 2 system is solved by
  // its determinant. For a=0, b=1, d=1, e=0 and zero origin, world (3, 5) has det -1 and gives
  // column 5, row 3, which apply() maps back to (3, 5).
  const double det = a * e - b * d;
  if (det == 0.0 || !std::isfinite(det)) {
    throw core::ValueError("geotransform is not invertible: " + core::repr(core::Json(to_gdal())));
  }
  for (Eigen::Index i = 0; i < world.rows(); ++i) {
    const double x = world(i, 0) - c, y = world(i, 1) - f;
    out(i, 0) = (e * x - b * y) / det;
    out(i, 1) = (-d * x + a * y) / det;
  }
  return out;
}

Points GeoRef::world_to_pixel(const Points& world) const { return transform.apply_inverse(world); }

Points GeoRef::pixel_to_world(const Points& pixels) const { return transform.apply(pixels); }

// Only the origin moves: pixel (0, 0) of the window gets the world position that pixel (x0, y0)
// has in the whole raster, and the pixel size and rotation stay. Negative offsets work too, for
// windows that begin outside the raster.
GeoRef GeoRef::window(double x0, double y0) const {
  GeoRef out = *this;
  out.transform.c = transform.a * x0 + transform.b * y0 + transform.c;
  out.transform.f = transform.d * x0 + transform.e * y0 + transform.f;
  return out;
}

// Gives null without a georeference. A transform whose CRS is unknown is still written, with "crs"
// set to null.
core::Json GeoRef::to_json() const {
  if (!has_georeference()) return nullptr;
  core::Json out = core::Json::object();
  core::Json gt = core::Json::array();
  for (double v : transform.to_gdal()) gt.push_back(v);
  out["geotransform"] = std::move(gt);
  out["crs"] = crs.empty() ? core::Json(nullptr) : core::Json(crs);
  return out;
}

// ---------------------------------------------------------------------------
// CRS

struct Crs::Impl {
  // A PJ must be destroyed before the context it was made in. Members are destroyed in reverse
  // order of declaration, so ctx has to stay above pj.
  std::unique_ptr<ProjContext> ctx;
  PjPtr pj;
};

namespace {

// With wkt_only set, just WKT is accepted and the parser's own first error is reported. Otherwise
// proj_create decides, so an authority code such as "EPSG:4326" or a PROJ string is accepted as
// well. Each result has a context of its own.
std::shared_ptr<Crs::Impl> parse_crs(std::string_view text, bool wkt_only) {
  auto impl = std::make_shared<Crs::Impl>();
  impl->ctx = std::make_unique<ProjContext>();
  // PROJ needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (wkt_only) {
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST errors = nullptr;
    impl->pj.reset(proj_create_from_wkt(impl->ctx->ctx, s.c_str(), nullptr, &warnings, &errors));
    std::string err;
    // Copied before the lists are destroyed, because the messages belong to them.
    if (errors != nullptr && errors[0] != nullptr) err = errors[0];
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
    if (!impl->pj) throw core::ValueError(err.empty() ? impl->ctx->error_text() : err);
  } else {
    impl->pj.reset(proj_create(impl->ctx->ctx, s.c_str()));
    if (!impl->pj) throw core::ValueError(impl->ctx->error_text());
  }
  // PROJ also builds objects that are not reference systems, such as ellipsoids and coordinate
  // operations; these parse without error and are turned away here.
  if (!proj_is_crs(impl->pj.get())) throw core::ValueError("not a CRS: " + core::str_repr(s));
  return impl;
}

}  // namespace

Crs Crs::from_wkt(std::string_view wkt) { return Crs(parse_crs(wkt, true)); }

Crs Crs::from_user_input(std::string_view text) { return Crs(parse_crs(text, false)); }

// Looks for the shortest name that still identifies the CRS: first the identifier it carries, then
// a close match in the EPSG registry, and last its full WKT on one line. The result can be read
// again by Crs::from_user_input.
std::string crs_to_string(const Crs& crs) {
  PJ_CONTEXT* ctx = crs.impl().ctx->ctx;
  PJ* pj = crs.impl().pj.get();
  const char* auth = proj_get_id_auth_name(pj, 0);
  const char* code = proj_get_id_code(pj, 0);
  if (auth != nullptr && code != nullptr) return std::string(auth) + ":" + code;
  int* confidence = nullptr;
  // PROJ lists the candidates with the best first, so only the first is looked at, and it counts
  // only from a confidence of 90 out of 100. A weaker match falls through to the WKT, which keeps
  // a merely similar CRS from taking a registry code.
  if (PJ_OBJ_LIST* matches = proj_identify(ctx, pj, "EPSG", nullptr, &confidence)) {
    std::string found;
    if (proj_list_get_count(matches) > 0 && confidence != nullptr && confidence[0] >= 90) {
      PjPtr best(proj_list_get(ctx, matches, 0));
      const char* ba = best ? proj_get_id_auth_name(best.get(), 0) : nullptr;
      const char* bc = best ? proj_get_id_code(best.get(), 0) : nullptr;
      // The identifier strings belong to the matched object, so they are joined into a string of
      // our own before that object goes.
      if (ba != nullptr && bc != nullptr) found = std::string(ba) + ":" + bc;
    }
    proj_list_destroy(matches);
    proj_int_list_destroy(confidence);
    if (!found.empty()) return found;
  }
  const char* options[] = {"MULTILINE=NO", nullptr};
  // The text belongs to pj and is copied into the returned string.
  const char* wkt = proj_as_wkt(ctx, pj, PJ_WKT2_2019, options);
  if (wkt == nullptr) throw core::ValueError("cannot write CRS: " + crs.impl().ctx->error_text());
  return wkt;
}

ReprojectFn reproject_fn(const std::string& src_crs, const std::string& dst_crs) {
  // Equal texts need no PROJ at all, and are not checked for being a valid CRS. Two spellings of
  // the same CRS are not equal here and take the full path below.
  if (src_crs == dst_crs) return [](const Points& p) { return Points(p); };
  // As in Crs::Impl, the context is declared first so that it outlives the PJ made in it.
  struct Transformer {
    std::unique_ptr<ProjContext> ctx;
    PjPtr pj;
  };
  // Held by shared_ptr so that copies of the returned function share one transformer and keep it
  // alive. A PJ and its context serve one thread at a time, so calls through such copies must not
  // overlap.
  auto t = std::make_shared<Transformer>();
  t->ctx = std::make_unique<ProjContext>();
  PjPtr raw(proj_create_crs_to_crs(t->ctx->ctx, src_crs.c_str(), dst_crs.c_str(), nullptr));
  if (!raw) {
    throw core::ValueError("cannot reproject from " + core::str_repr(src_crs) + " to " +
                           core::str_repr(dst_crs) + ": " + t->ctx->error_text());
  }
  // Our coordinates are always x (easting, longitude) first, whatever the CRS's own axis order.
  t->pj.reset(proj_normalize_for_visualization(t->ctx->ctx, raw.get()));
  if (!t->pj) {
    throw core::ValueError("cannot reproject from " + core::str_repr(src_crs) + " to " +
                           core::str_repr(dst_crs) + ": " + t->ctx->error_text());
  }
  return [t](const Points& p) {
    Points out = p;
    const auto n = static_cast<std::size_t>(out.rows());
    if (n == 0) return out;
    // Transforms the copy in place. The stride of two doubles leads from one x to the next, and y
    // starts one double later, which relies on each row's x and y lying side by side in memory.
    // There is no height or time, hence the null arrays of length 0.
    proj_trans_generic(t->pj.get(), PJ_FWD, out.data(), 2 * sizeof(double), n, out.data() + 1,
                       2 * sizeof(double), n, nullptr, 0, 0, nullptr, 0, 0);
    // A point that PROJ cannot transform does not throw; PROJ marks its coordinates as infinite.
    // The error state is cleared so that it does not carry over into the next call.
    proj_errno_reset(t->pj.get());
    return out;
  };
}

// ---------------------------------------------------------------------------
// Rasters

// ---------------------------------------------------------------------------
// The process's cache of open datasets. Opening a raster costs far more than reading a
// window of it (the driver probes the file, reads its header and tags, and the CRS is
// named through PROJ's database), and readers ask for one raster window by window. A
// closed `RasterDataset` therefore hands its GDAL dataset back here, and the next open of
// the same path takes it again while the raster's files are unchanged (device, inode,
// size and modification and change times of every file the driver reports). A GDAL
// dataset is used by one thread at a time: a dataset is lent to one `RasterDataset` only,
// and opens of a path whose datasets are all lent open another one. At most
// `kMaxIdleDatasets` are kept; the least recently returned are closed first, and the rest
// are closed at exit.

namespace {

// Two stamps are equal only if every field is, the path included. The change time catches a
// rewrite that kept the size and had its modification time put back.
struct FileStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the stamp describes the target. A missing file and anything
  // that is not a regular file both give no stamp.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds are folded into one count, so 5 s and 7 ns become 5000000007, and two
  // writes within the same second can still differ.
  return FileStamp{.path = path,
                   .dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Stamps of the files a dataset is made of (the opened file first); none when one of them
// is not a regular file (a virtual path, a folder-based format), which keeps it uncached.
std::optional<std::vector<FileStamp>> stamp_files(const std::string& opened,
                                                  GDALDatasetH ds) {
  std::vector<std::string> names{opened};
  if (ds != nullptr) {
    char** list = GDALGetFileList(ds);
    for (char** it = list; it != nullptr && *it != nullptr; ++it) {
      // GDAL's list usually names the main file again, and it is stamped once only. Sidecar files
      // on the list are stamped too, so a change to one of them also makes an idle dataset stale.
      if (std::find(names.begin(), names.end(), *it) == names.end()) names.emplace_back(*it);
    }
    CSLDestroy(list);
  }
  std::vector<FileStamp> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<FileStamp> st = stamp_file(name);
    if (!st) return std::nullopt;
    out.push_back(std::move(*st));
  }
  return out;
}

// Closing can report errors of its own, which are kept off stderr. Null is accepted because
// DatasetPool::give passes it when nothing had to be evicted.
void close_quietly(GDALDatasetH ds) {
  if (ds == nullptr) return;
  GdalErrors quiet;
  GDALClose(ds);
}

constexpr std::size_t kMaxIdleDatasets = 8;

struct IdleDataset {
  std::string key;  // absolute path as opened
  std::vector<FileStamp> stamps;
  GDALDatasetH ds = nullptr;
  RasterInfo info;
};

// The mutex guards the list alone. An entry leaves the list whole when it is taken, so its dataset
// is then used without the lock. take() and give() close datasets only after releasing it, which
// keeps a slow close from holding up other threads.
class DatasetPool {
 public:
  static DatasetPool& instance() {
    static DatasetPool pool;
    return pool;
  }
  // Set once the pool is gone at exit; datasets closed after that are closed directly.
  static inline std::atomic<bool> closed{false};

  ~DatasetPool() {
    // Raised first, because a RasterDataset destroyed later during exit reads this flag to learn
    // that it must not call the pool. The flag is a static member, not part of the pool object, so
    // it can still be read then.
    closed = true;
    std::lock_guard lock(mutex_);
    for (IdleDataset& d : idle_) close_quietly(d.ds);
    idle_.clear();
  }

  // The most recently returned idle dataset of `key` whose files are still the ones it
  // was opened from; stale ones of that key met on the way are closed.
  std::optional<IdleDataset> take(const std::string& key) {
    std::vector<GDALDatasetH> stale;
    std::optional<IdleDataset> found;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->key != key) {
          ++it;
        } else if (still_current(*it)) {
          // IdleDataset does not close its dataset when destroyed, so erasing the moved-from entry
          // leaves the dataset open for the caller. The loop must stop here, since the iterator is
          // no longer valid after the erase.
          found = std::move(*it);
          idle_.erase(it);
          break;
        } else {
          stale.push_back(it->ds);
          it = idle_.erase(it);
        }
      }
    }
    for (GDALDatasetH ds : stale) close_quietly(ds);
    return found;
  }

  // Each call adds one entry, so at most one has to go. With eight idle, a ninth goes to the front
  // and the one at the back, returned longest ago, is closed.
  void give(IdleDataset d) {
    GDALDatasetH evicted = nullptr;
    {
      std::lock_guard lock(mutex_);
      idle_.push_front(std::move(d));
      if (idle_.size() > kMaxIdleDatasets) {
        evicted = idle_.back().ds;
        idle_.pop_back();
      }
    }
    close_quietly(evicted);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  static bool still_current(const IdleDataset& d) {
    for (const FileStamp& st : d.stamps) {
      // A file that has vanished gives no stamp, which never equals a stored one, so the dataset
      // counts as stale.
      if (stamp_file(st.path) != st) return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::list<IdleDataset> idle_;  // most recently returned first
};

}  // namespace

// Owns an open dataset for as long as one RasterDataset lives. The destructor decides where it
// goes: back to the pool when it has a key, or closed when it has none or the pool is gone.
struct RasterDataset::Impl {
  GDALDatasetH ds = nullptr;
  // The path as this caller wrote it, used in messages; the key is its absolute form.
  std::filesystem::path path;
  RasterInfo info;
  std::string key;                     // pool key; empty: not returned to the pool
  std::vector<FileStamp> stamps;       // the files as they were when opened
  ~Impl() {
    if (ds == nullptr) return;
    if (key.empty() || DatasetPool::closed) {
      close_quietly(ds);
      return;
    }
    DatasetPool::instance().give(
        IdleDataset{.key = std::move(key), .stamps = std::move(stamps), .ds = ds, .info = info});
  }
};

RasterDataset::RasterDataset(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, as unique_ptr requires in order to destroy it. Assigning over a
// RasterDataset releases the dataset it held before. A moved-from one has no Impl, so path() and
// info() must not be called on it.
RasterDataset::RasterDataset(RasterDataset&&) noexcept = default;
RasterDataset& RasterDataset::operator=(RasterDataset&&) noexcept = default;
RasterDataset::~RasterDataset() = default;
const std::filesystem::path& RasterDataset::path() const { return impl_->path; }
const RasterInfo& RasterDataset::info() const { return impl_->info; }

namespace {

// Gives an empty string when the raster has no CRS or GDAL cannot export it, and otherwise the
// name chosen by crs_to_string.
std::string raster_crs(GDALDatasetH ds) {
  // Belongs to the dataset and must not be released here, unlike the exported WKT.
  OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
  if (srs == nullptr) return "";
  char* wkt = nullptr;
  const char* options[] = {"FORMAT=WKT2_2019", nullptr};
  if (OSRExportToWktEx(srs, &wkt, options) != OGRERR_NONE || wkt == nullptr) {
    CPLFree(wkt);
    return "";
  }
  std::string text = wkt;
  CPLFree(wkt);
  try {
    return crs_to_string(Crs::from_wkt(text));
  } catch (const core::ValueError&) {
    // GDAL knows the CRS but PROJ cannot name it more briefly: its WKT still describes it.
    return text;
  }
}

}  // namespace

namespace detail {

// On a pool hit everything but the path comes from the idle entry, so neither the header nor the
// CRS is read again. On a miss the raster is opened read-only and described once, and that
// description travels with the dataset through the pool.
RasterDataset open(const std::filesystem::path& path) {
  register_gdal();
  std::error_code abs_ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, abs_ec);
  // Normalizing works on the text alone, so "/data/./a.tif" and "/data/a.tif" share a key. If no
  // absolute path can be formed the key stays empty, and the dataset is neither looked up nor
  // returned to the pool.
  std::string key = abs_ec ? std::string() : absolute.lexically_normal().string();
  auto impl = std::make_unique<RasterDataset::Impl>();
  impl->path = path;
  if (!key.empty()) {
    if (std::optional<IdleDataset> idle = DatasetPool::instance().take(key)) {
      impl->ds = idle->ds;
      impl->info = std::move(idle->info);
      impl->key = std::move(idle->key);
      impl->stamps = std::move(idle->stamps);
      return RasterDataset(std::move(impl));
    }
  }

  core::refuse_special_file(path);
  GdalErrors errors;
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                               nullptr, nullptr, nullptr);
  if (ds == nullptr) {
    std::error_code ec;
    // The file is looked for only after GDAL has failed, to choose between the missing-file error
    // and the general one that carries GDAL's message.
    if (!std::filesystem::exists(path, ec)) throw_missing(path);
    throw core::ValueError(shown(path) + ": cannot open raster: " + errors.text());
  }
  // impl owns the dataset from here on, so an exception further down does not leak it.
  impl->ds = ds;
  if (!key.empty()) {
    // The key is set only when every file could be stamped. It is what tells the destructor of
    // Impl to return the dataset, so a raster without stamps is closed after use.
    if (std::optional<std::vector<FileStamp>> stamps = stamp_files(path.string(), ds)) {
      impl->key = std::move(key);
      impl->stamps = std::move(*stamps);
    }
  }
  RasterInfo& info = impl->info;
  info.width = GDALGetRasterXSize(ds);
  info.height = GDALGetRasterYSize(ds);
  info.count = GDALGetRasterCount(ds);
  // Describes the first band only, even if others have another type; a raster without bands gives
  // an empty string.
  info.dtype = info.count > 0 ? numpy_dtype(GDALGetRasterBand(ds, 1)) : "";
  std::array<double, 6> gt{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  // Written again on failure, so that nothing a driver may have left in the array is used.
  if (GDALGetGeoTransform(ds, gt.data()) != CE_None) gt = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  info.georef.transform = GeoTransform::from_gdal(gt);
  info.georef.crs = raster_crs(ds);
  return RasterDataset(std::move(impl));
}

std::size_t idle_dataset_count() { return DatasetPool::instance().size(); }

}  // namespace detail

// The result is a copy, made before the temporary dataset goes back to the pool.
RasterInfo read_raster_georef(const std::filesystem::path& path) {
  return detail::open(path).info();
}

// Gives width first, then height. The dataset goes back to the pool where it can, so reading the
// same file next need not open it again.
std::array<std::int64_t, 2> image_size(const std::filesystem::path& path) {
  const RasterDataset ds = detail::open(path);
  return {ds.info().width, ds.info().height};
}

namespace {

// Band numbers start at 1, as in GDAL. Repeats and any order are allowed, for example {3, 2, 1} to
// swap channels.
void check_bands(const RasterDataset& ds, const std::vector<int>& bands) {
  if (bands.empty()) throw core::ValueError("bands must not be empty");
  const int count = ds.info().count;
  for (int b : bands) {
    if (b < 1 || b > count) {
      throw core::ValueError(shown(ds.path()) + ": band " + std::to_string(b) +
                             " out of range: the raster has " + std::to_string(count) +
                             " band(s)");
    }
  }
}

// Reads columns [x, x + w) and rows [y, y + h) of one band, all inside the raster.
void read_band(const RasterDataset& ds, int band, int x, int y, int w, int h,
               std::vector<double>& buf) {
  // Widened before multiplying, so the product cannot overflow int. Resizing lets the caller reuse
  // one buffer from strip to strip.
  buf.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  GdalErrors errors;
  GDALRasterBandH hb = GDALGetRasterBand(ds.impl().ds, band);
  if (hb == nullptr ||
      GDALRasterIO(hb, GF_Read, x, y, w, h, buf.data(), w, h, GDT_Float64, 0, 0) != CE_None) {
    throw core::ValueError(shown(ds.path()) + ": cannot read band " + std::to_string(band) +
                           ": " + errors.text());
  }
}

// Needs a non-empty list in ascending order; with an empty one, size() - 1 would wrap around. For
// {10, 20, 30, 40} and q = 98 the position is 2.94, so the result is 30 + 10 * 0.94 = 39.4.
double percentile(const std::vector<double>& sorted, double q) {
  // NumPy's default (linear) interpolation between the closest ranks.
  const double idx = q / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(idx));
  // At q = 100 lo is already the last element, and without the limit hi would point one past the
  // end.
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  const double frac = idx - static_cast<double>(lo);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

}  // namespace

// Gives one pair per entry of bands, in the same order: the 2nd and 98th percentiles of the band's
// valid samples, so that a few extreme values do not set the range. The whole raster is sampled,
// not a window, which gives all windows of it the same stretch.
StretchBounds compute_stretch(const RasterDataset& ds, const std::vector<int>& bands) {
  check_bands(ds, bands);
  const std::int64_t W = ds.info().width, H = ds.info().height;
  StretchBounds out;
  out.reserve(bands.size());
  for (int b : bands) {
    GDALRasterBandH hb = GDALGetRasterBand(ds.impl().ds, b);
    // 8-bit bands keep their values. These bounds map each value to itself, which
    // read_raster_window recognizes and uses to read the band without arithmetic.
    if (GDALGetRasterDataType(hb) == GDT_Byte || W == 0 || H == 0) {
      out.push_back({0.0, 255.0});
      continue;
    }
    // A decimated read: GDAL serves it from overviews when the raster has them.
    const double scale = std::max(1.0, static_cast<double>(std::max(W, H)) / 1024.0);
    // The longer side is brought down to at most 1024 and the other follows: 8192 x 2048 has scale
    // 8 and is read as 1024 x 256. For 100000 x 20 the short side would round to 0, so it is held
    // at 1.
    const int bw = std::max(1, static_cast<int>(std::lround(static_cast<double>(W) / scale)));
    const int bh = std::max(1, static_cast<int>(std::lround(static_cast<double>(H) / scale)));
    std::vector<double> buf(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh));
    {
      GdalErrors errors;
      if (GDALRasterIO(hb, GF_Read, 0, 0, static_cast<int>(W), static_cast<int>(H), buf.data(),
                       bw, bh, GDT_Float64, 0, 0) != CE_None) {
        throw core::ValueError(shown(ds.path()) + ": cannot read band " + std::to_string(b) +
                               ": " + errors.text());
      }
    }
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(hb, &has_nodata);
    std::vector<double> valid;
    valid.reserve(buf.size());
    for (double v : buf) {
      // NaN has to go before the sort, which needs values that can be ordered. This also removes a
      // nodata value of NaN, which the equality test below would miss.
      if (!std::isfinite(v)) continue;
      if (has_nodata && v == nodata) continue;
      valid.push_back(v);
    }
    // A band with nothing but nodata has no percentiles and gets the plain 8-bit range.
    if (valid.empty()) {
      out.push_back({0.0, 255.0});
      continue;
    }
    std::sort(valid.begin(), valid.end());
    out.push_back({percentile(valid, 2.0), percentile(valid, 98.0)});
  }
  return out;
}

namespace {

// Windows from this size on are checked against the file before their buffer is made.
constexpr std::int64_t LARGE_WINDOW_BYTES = std::int64_t{64} << 20;

// A TIFF header can claim any size in a few bytes; before a large buffer is made for it,
// every block it declares must lie inside the file. Blocks without data (sparse files) are
// allowed: they read as empty. Other formats are left to their driver.
void check_blocks_in_file(const RasterDataset& ds) {
  // Walks the whole grid of blocks and throws at the first that reaches past the end of the file.
  // This costs metadata lookups for every block, so only large windows go through it.
  GDALDatasetH h = ds.impl().ds;
  GDALDriverH driver = GDALGetDatasetDriver(h);
  if (driver == nullptr || std::string_view(GDALGetDriverShortName(driver)) != "GTiff") return;
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(ds.path(), ec);
  if (ec) return;
  const char* interleave = GDALGetMetadataItem(h, "INTERLEAVE", "IMAGE_STRUCTURE");
  // When bands are stored separately each has its own blocks. Otherwise one block holds the
  // samples of all bands, and looking at band 1 covers the rest.
  const bool separate = interleave != nullptr && std::string_view(interleave) == "BAND";
  const int n_bands = separate ? ds.info().count : std::min(ds.info().count, 1);
  for (int b = 1; b <= n_bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(h, b);
    int bw = 0, bh = 0;
    GDALGetBlockSize(band, &bw, &bh);
    if (bw < 1 || bh < 1) return;
    // Rounded up, because a partly filled block at the edge is still stored: a width of 1000 with
    // blocks of 256 gives (1000 + 255) / 256 = 4.
    const std::int64_t nx = (ds.info().width + bw - 1) / bw, ny = (ds.info().height + bh - 1) / bh;
    char key[64];
    for (std::int64_t y = 0; y < ny; ++y) {
      for (std::int64_t x = 0; x < nx; ++x) {
        std::snprintf(key, sizeof key, "BLOCK_OFFSET_%lld_%lld", static_cast<long long>(x),
                      static_cast<long long>(y));
        const char* offset = GDALGetMetadataItem(band, key, "TIFF");
        if (offset == nullptr) continue;
        std::snprintf(key, sizeof key, "BLOCK_SIZE_%lld_%lld", static_cast<long long>(x),
                      static_cast<long long>(y));
        const char* size = GDALGetMetadataItem(band, key, "TIFF");
        const std::uintmax_t start = std::strtoull(offset, nullptr, 10);
        // Without a size only the start of the block is checked.
        const std::uintmax_t length = size != nullptr ? std::strtoull(size, nullptr, 10) : 0;
        // The first test keeps the unsigned subtraction in the second from wrapping. In a file of
        // 1000 bytes, a block at 900 with length 200 fails because 200 exceeds the 100 left.
        if (start > file_size || length > file_size - start) {
          // Compared without the sum, which a hostile offset could wrap past the file's size.
          const std::uintmax_t end =
              length > std::numeric_limits<std::uintmax_t>::max() - start
                  ? std::numeric_limits<std::uintmax_t>::max()
                  : start + length;
          throw core::ValueError(shown(ds.path()) + ": truncated raster: its header claims " +
                                 std::to_string(ds.info().width) + " x " +
                                 std::to_string(ds.info().height) + " pixels, whose data would end at byte " +
                                 std::to_string(end) + " of a file of " +
                                 std::to_string(file_size) + " bytes");
        }
      }
    }
  }
}

// Maps one sample to a byte. With bounds, lo goes to 0 and hi to 255, values outside are clipped
// and halves round up: for 100 and 300, the sample 150 gives 63.75 and so 64.
std::uint8_t stretch_value(double v, const BandStretch* bounds) {
  // Taken first because clamping leaves NaN as it is, and converting NaN to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  double t = v;
  if (bounds != nullptr) {
    const double span = bounds->hi - bounds->lo;
    if (span > 0.0) {
      t = (v - bounds->lo) / span * 255.0;
    } else {
      // A flat band has lo equal to hi and would divide by zero, so it becomes a threshold:
      // samples above lo turn 255 and the others 0.
      t = v > bounds->lo ? 255.0 : 0.0;
    }
    t = std::floor(std::clamp(t, 0.0, 255.0) + 0.5);
    return static_cast<std::uint8_t>(std::min(t, 255.0));
  }
  // No stretch: clip and drop the fraction, as an array conversion to 8 bits does.
  return static_cast<std::uint8_t>(std::clamp(t, 0.0, 255.0));
}

}  // namespace

// Returns h rows by w columns by 3 channels, where raster pixel (x0 + c, y0 + r) lands in row r,
// column c. The window may lie partly or wholly outside the raster. All options are checked before
// the image is made.
ByteImage read_raster_window(const RasterDataset& ds, std::int64_t x0, std::int64_t y0,
                             std::int64_t w, std::int64_t h, const RasterReadOptions& opts) {
  if (w < 0 || h < 0) {
    throw core::ValueError("window size must not be negative, got " + std::to_string(w) + " x " +
                           std::to_string(h));
  }
  if (opts.pad_value < 0 || opts.pad_value > 255) {
    throw core::ValueError("pad_value must be in 0..255, got " + std::to_string(opts.pad_value));
  }
  if (std::find(STRETCHES.begin(), STRETCHES.end(), opts.stretch) == STRETCHES.end()) {
    throw core::ValueError("stretch must be 'percentile' or 'none', got " +
                           core::str_repr(opts.stretch));
  }
  check_bands(ds, opts.bands);
  std::optional<StretchBounds> bounds;
  if (opts.stretch == "percentile") {
    // Bounds given by the caller are used as they are. A caller reading many windows should pass
    // the result of compute_stretch, since otherwise each call samples the raster again.
    bounds = opts.stretch_bounds ? *opts.stretch_bounds : compute_stretch(ds, opts.bands);
    // There must be one pair per band in the list, not per output channel, because stretch_of()
    // uses the band's index.
    if (bounds->size() != opts.bands.size()) {
      throw core::ValueError("stretch_bounds has " + std::to_string(bounds->size()) +
                             " entries for " + std::to_string(opts.bands.size()) + " band(s)");
    }
  }

  // Samples are one byte each, so this count is also the size in bytes. The check starts at 64
  // MiB, which a square window reaches at 4730 x 4730 pixels.
  if (core::checked_count({h, w, 3}, "image") >= LARGE_WINDOW_BYTES) check_blocks_in_file(ds);
  ByteImage out({h, w, 3});
  const std::int64_t W = ds.info().width, H = ds.info().height;
  // The part of the window that lies inside the raster. With x0 = -10, w = 100 and a raster 50
  // wide, columns 0 to 50 are read, leaving 10 padded on the left and 40 on the right.
  const std::int64_t ix0 = std::max<std::int64_t>(x0, 0), ix1 = std::min(x0 + w, W);
  const std::int64_t iy0 = std::max<std::int64_t>(y0, 0), iy1 = std::min(y0 + h, H);
  // Filled only when some part lies outside; otherwise the reads below overwrite every sample
  // anyway.
  if (ix0 != x0 || iy0 != y0 || ix1 != x0 + w || iy1 != y0 + h) {
    std::fill(out.data(), out.data() + out.size(), static_cast<std::uint8_t>(opts.pad_value));
  }
  // Nothing lies inside, so the padding is the whole result. This also catches empty windows and
  // so keeps iw above zero for the division that sets the strip height.
  if (ix0 >= ix1 || iy0 >= iy1) return out;

  const int iw = static_cast<int>(ix1 - ix0);
  const std::size_t n_bands = opts.bands.size();
  // Spreads the bands over three channels by repeating the last: one band gives indices 0, 0, 0,
  // two give 0, 1, 1, and any beyond the third go unused.
  auto band_of = [&](int ch) { return std::min<std::size_t>(static_cast<std::size_t>(ch), n_bands - 1); };
  auto stretch_of = [&](std::size_t k) { return bounds ? &(*bounds)[k] : nullptr; };

  // Channels whose samples need no arithmetic go from GDAL straight into the output, one
  // read for the whole window: 8-bit bands unstretched or with the identity bounds (0, 255),
  // and integer bands clipped without a stretch (GDAL's conversion to bytes clips them to
  // 0..255 as the per-sample path does).
  std::array<bool, 3> direct{false, false, false};
  std::array<int, 3> band_map{};
  for (int ch = 0; ch < 3; ++ch) {
    const std::size_t k = band_of(ch);
    band_map[static_cast<std::size_t>(ch)] = opts.bands[k];
    GDALRasterBandH hb = GDALGetRasterBand(ds.impl().ds, opts.bands[k]);
    const BandStretch* bs = stretch_of(k);
    const GDALDataType t = GDALGetRasterDataType(hb);
    // Floating-point bands are left out because GDAL rounds when it converts to bytes, while
    // stretch_value without bounds drops the fraction: 12.7 would become 13 instead of 12.
    direct[static_cast<std::size_t>(ch)] =
        t == GDT_Byte ? (bs == nullptr || (bs->lo == 0.0 && bs->hi == 255.0))
                      : (bs == nullptr && (t == GDT_UInt16 || t == GDT_Int16 ||
                                           t == GDT_UInt32 || t == GDT_Int32));
  }
  const int ih = static_cast<int>(iy1 - iy0);
  // Points at the first sample inside the raster, past any padding above and to the left.
  std::uint8_t* first = &out(iy0 - y0, ix0 - x0, 0);
  // The step between rows is that of the whole window, not of the part read, so padded columns are
  // skipped and stay untouched.
  const GSpacing line = 3 * static_cast<GSpacing>(w);
  if (direct[0] && direct[1] && direct[2]) {
    // All three channels at once, pixel-interleaved as the driver may store them.
    GdalErrors errors;
    // The trailing spacings are 3 bytes from pixel to pixel, one line from row to row and 1 byte
    // from channel to channel. band_map may name a band more than once, as it does for a
    // single-band raster.
    if (GDALDatasetRasterIOEx(ds.impl().ds, GF_Read, static_cast<int>(ix0), static_cast<int>(iy0),
                              iw, ih, first, iw, ih, GDT_Byte, 3, band_map.data(), 3, line, 1,
                              nullptr) != CE_None) {
      throw core::ValueError(shown(ds.path()) + ": cannot read bands: " + errors.text());
    }
    return out;
  }
  // Reached when at least one channel needs arithmetic. The direct ones are read here in full, and
  // the strip loop below skips them.
  for (int ch = 0; ch < 3; ++ch) {
    if (!direct[static_cast<std::size_t>(ch)]) continue;
    GdalErrors errors;
    GDALRasterBandH hb = GDALGetRasterBand(ds.impl().ds, band_map[static_cast<std::size_t>(ch)]);
    if (GDALRasterIOEx(hb, GF_Read, static_cast<int>(ix0), static_cast<int>(iy0), iw, ih,
                       first + ch, iw, ih, GDT_Byte, 3, line, nullptr) != CE_None) {
      throw core::ValueError(shown(ds.path()) + ": cannot read band " +
                             std::to_string(band_map[static_cast<std::size_t>(ch)]) + ": " +
                             errors.text());
    }
  }

  // Strips of rows bound the working memory of a whole-raster read.
  const int strip = std::max(1, (1 << 20) / iw);
  std::vector<double> buf;
  for (std::int64_t ry = iy0; ry < iy1; ry += strip) {
    const int rh = static_cast<int>(std::min<std::int64_t>(strip, iy1 - ry));
    for (int ch = 0; ch < 3; ++ch) {
      if (direct[static_cast<std::size_t>(ch)]) continue;
      const std::size_t k = band_of(ch);
      // Equal indices are always neighbours, and the previous channel of this strip is already
      // written, with the same bounds. A band listed twice has two indices and is read twice,
      // since its bounds may differ.
      if (ch > 0 && k == band_of(ch - 1)) {
        // Same band as the previous channel: copy instead of reading it again.
        for (int r = 0; r < rh; ++r) {
          for (int c = 0; c < iw; ++c) {
            out(ry + r - y0, ix0 + c - x0, ch) = out(ry + r - y0, ix0 + c - x0, ch - 1);
          }
        }
        continue;
      }
      read_band(ds, opts.bands[k], static_cast<int>(ix0), static_cast<int>(ry), iw, rh, buf);
      const BandStretch* bs = stretch_of(k);
      for (int r = 0; r < rh; ++r) {
        for (int c = 0; c < iw; ++c) {
          out(ry + r - y0, ix0 + c - x0, ch) =
              stretch_value(buf[static_cast<std::size_t>(r) * static_cast<std::size_t>(iw) +
                                static_cast<std::size_t>(c)],
                            bs);
        }
      }
    }
  }
  return out;
}

ByteImage read_raster_window(const std::filesystem::path& path, std::int64_t x0, std::int64_t y0,
                             std::int64_t w, std::int64_t h, const RasterReadOptions& opts) {
  const RasterDataset ds = detail::open(path);
  return read_raster_window(ds, x0, y0, w, h, opts);
}

ByteImage read_raster_rgb(const std::filesystem::path& path, const RasterReadOptions& opts) {
  const RasterDataset ds = detail::open(path);
  return read_raster_window(ds, 0, 0, ds.info().width, ds.info().height, opts);
}

// ---------------------------------------------------------------------------
// Bounds

core::Json load_bounds_file(const std::filesystem::path& path) {
  // Checks only that the top level is an object; the four edges are checked by georef_from_bounds.
  const core::Json j = core::load_json_file(path);
  if (!j.is_object()) throw core::ValueError(shown(path) + ": bounds file must hold a JSON object");
  return j;
}

// Builds a north-up georeference for an image whose outer edges lie exactly on the given bounds.
GeoRef georef_from_bounds(const core::Json& bounds, std::int64_t width, std::int64_t height,
                          const std::string& crs) {
  if (!bounds.is_object()) {
    throw core::ValueError(
        "bounds must be a mapping with 'west', 'south', 'east' and 'north', got " +
        core::repr(bounds));
  }
  auto get = [&](const char* key) {
    auto it = bounds.find(key);
    if (it == bounds.end()) throw core::ValueError(std::string("bounds is missing '") + key + "'");
    // Numbers written as strings are refused, not converted, and infinite values would spoil the
    // pixel size computed below.
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      throw core::ValueError(std::string("bounds '") + key + "' must be a finite number, got " +
                             core::repr(*it));
    }
    return it->get<double>();
  };
  const double west = get("west"), south = get("south"), east = get("east"), north = get("north");
  // A box that crosses the 180 degree meridian, such as west 170 and east -170, is refused too.
  if (!(west < east) || !(south < north)) {
    throw core::ValueError("bounds must have west < east and south < north, got " +
                           core::repr(bounds));
  }
  // Comes before the divisions, which need a size above zero.
  if (width < 1 || height < 1) {
    throw core::ValueError("image size must be at least 1 x 1, got " + std::to_string(width) +
                           " x " + std::to_string(height));
  }
  GeoRef out;
  // Rows count downwards from the north edge, so the step in y is negative. West 10, east 12,
  // south 40, north 41 at 200 x 100 pixels gives steps of 0.01 and -0.01 from (10, 41), and corner
  // (200, 100) falls on (12, 40).
  out.transform = GeoTransform{(east - west) / static_cast<double>(width), 0.0, west, 0.0,
                               -(north - south) / static_cast<double>(height), north};
  // Stored as given, without parsing it.
  out.crs = crs;
  return out;
}

}  // namespace quoril_tavrin::data
