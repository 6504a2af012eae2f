/*
 * Generates a synthetic line-annotation data set: images of randomly drawn lines, the matching
 * annotation document and, on request, a georeferenced sample and two export formats. For each
 * image, generate calls render_scene, which paints a background, samples a line per class in
 * rotation, clips it to the image and draws it, and returns the clipped pieces as ground truth.
 * One generator per image, seeded from the run seed and the image index, passes through all
 * sampling helpers, so the order and number of draws fix the output. The georeferenced sample is
 * built from image 0 after all images exist and before the document is saved, because its
 * transform is stored in that document.
 */
#include "quoril_tavrin/data/synth.hpp"

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/sizes.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/infer/writers/cvat_xml.hpp"
#include "quoril_tavrin/infer/writers/labelme.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <proj.h>
#include <shapefil.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <system_error>
#include <vector>

namespace quoril_tavrin::data {

namespace fs = std::filesystem;
using core::Generator;
using core::Json;
using core::OSError;
using core::ValueError;

// ---------------------------------------------------------------------------
// Options

void SynthOptions::validate() const {
  // The bounds are inclusive: 0 images is valid and gives a document without images, and a size of
  // 32 passes while 31 is refused.
  if (n_images < 0 || size < 32) throw ValueError("n_images must be >= 0 and size >= 32");
  if (!(0 <= min_lines && min_lines <= max_lines)) {
    throw ValueError("need 0 <= min_lines <= max_lines");
  }
  if (background != "noisy" && background != "blank") {
    throw ValueError("background must be 'noisy' or 'blank'");
  }
  // Unknown names are gathered before throwing, so one message reports all of them together with
  // the accepted choices.
  std::vector<std::string> unknown;
  for (const std::string& f : formats) {
    if (std::find(FORMATS.begin(), FORMATS.end(), f) == FORMATS.end()) unknown.push_back(f);
  }
  if (!unknown.empty()) {
    std::string choices = "(";
    for (std::size_t i = 0; i < FORMATS.size(); ++i) {
      if (i > 0) choices += ", ";
      choices += core::str_repr(FORMATS[i]);
    }
    choices += ")";
    throw ValueError("unknown formats " + core::list_repr(unknown) + "; choose from " + choices);
  }
  // The element count is tested first; the short-circuit keeps the two index reads from running on
  // a shorter vector.
  if (thickness.size() != 2 || thickness[0] < 1 || thickness[1] < thickness[0]) {
    throw ValueError("thickness must be (lo, hi) with 1 <= lo <= hi");
  }
  // The drawing library's own limit; a wider line is refused here rather than mid-drawing.
  if (thickness[1] > MAX_THICKNESS) {
    throw ValueError("thickness must be at most " + std::to_string(MAX_THICKNESS) + ", got " +
                     std::to_string(thickness[1]));
  }
}

// The result is stored under "synth" in the generated document, so a data set carries the settings
// that produced it. Both lists are set to an array before filling, so an empty one is still
// written as an array.
Json SynthOptions::to_dict() const {
  Json d = Json::object();
  d["n_images"] = n_images;
  d["size"] = size;
  d["seed"] = seed;
  d["noise"] = noise;
  d["min_lines"] = min_lines;
  d["max_lines"] = max_lines;
  d["thickness"] = Json::array();
  for (std::int64_t t : thickness) d["thickness"].push_back(t);
  d["background"] = background;
  d["geo"] = geo;
  d["formats"] = Json::array();
  for (const std::string& f : formats) d["formats"].push_back(f);
  d["allow_exit"] = allow_exit;
  return d;
}

namespace {

// NumPy's integers(lo, hi + 1) without the overflow of hi + 1 at the top of the range; both
// forms draw the same values, and the exclusive one keeps NumPy's message for lo > hi.
std::int64_t integers_inclusive(Generator& rng, std::int64_t lo, std::int64_t hi) {
  // With hi = 3 this asks for integers(lo, 4), which includes 3. At the largest int64 the sum
  // would be signed overflow, so the endpoint form takes over there.
  if (hi < std::numeric_limits<std::int64_t>::max()) return rng.integers(lo, hi + 1);
  return rng.integers(lo, hi, {.endpoint = true});
}

// Euclidean norm as NumPy's linalg.norm computes it for a 2-vector; std::hypot rounds
// differently, and the 40 px test of straight lines compares this value exactly.
double norm2(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Converting a double outside the int32 range, or NaN, to an integer is undefined behaviour, so
// both are mapped first. NaN needs its own test because clamp would pass it through. Both limits
// are exact as doubles.
std::int32_t saturate_int32(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::int32_t>::min();
  v = std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(v);
}

// Narrows to the int that the drawing call takes; an out-of-range value ends at the nearest limit
// instead of wrapping to an unrelated number.
int saturate_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Line shapes

namespace detail {

// Coordinate range from which points are drawn, the same for x and y. For size 100 it is -15 to
// 115 when lines may leave the image, so that clipping has work to do, and 6 to 94 otherwise.
std::pair<double, double> sample_range(std::int64_t size, bool allow_exit) {
  const double s = static_cast<double>(size);
  if (allow_exit) return {-0.15 * s, 1.15 * s};
  return {0.06 * s, 0.94 * s};
}

// Draws both ends independently and retries until they are at least 40 px apart. Every attempt
// takes four values from the generator, so the number of retries shifts all later draws of the
// scene.
Points straight(Generator& rng, std::int64_t size, bool allow_exit) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::vector<double> p = rng.uniform(lo, hi, 2);
    const std::vector<double> q = rng.uniform(lo, hi, 2);
    if (norm2(p[0] - q[0], p[1] - q[1]) >= 40.0) {
      Points out(2, 2);
      out << p[0], p[1], q[0], q[1];
      return out;
    }
  }
  // Diagonal fallback once 64 attempts have failed. At size 32 without exits the range is 1.92 to
  // 30.08, whose diagonal is about 39.8 px, so no pair can reach 40 and this is always the result.
  Points out(2, 2);
  out << lo, lo, hi, hi;
  return out;
}

// Samples a smooth curve through all control points at n evenly spaced parameter values. The
// parameter runs from 0 to m - 1: its whole part picks the segment and its fraction u the position
// inside it. Two control points give plain linear interpolation.
Points catmull_rom(const Points& ctrl, std::int64_t n) {
  const Eigen::Index m = ctrl.rows();
  if (m < 2) throw ValueError("catmull_rom: need at least 2 control points");
  Points out = Points::Zero(n, 2);
  // NumPy's linspace: k * step from 0 with the last sample set to the stop exactly, a single
  // sample 0.0.
  auto param = [n](std::int64_t k, double stop) {
    // A single sample must return before the step is computed, which would otherwise divide by n -
    // 1 = 0.
    if (n == 1) return 0.0;
    // Returning the stop itself avoids rounding in k * step, so the last sample gets exactly the
    // final parameter.
    if (k == n - 1) return stop;
    const double step = stop / static_cast<double>(n - 1);
    return static_cast<double>(k) * step + 0.0;
  };
  if (m == 2) {
    for (std::int64_t k = 0; k < n; ++k) {
      const double t = param(k, 1.0);
      for (int c = 0; c < 2; ++c) out(k, c) = ctrl(0, c) * (1.0 - t) + ctrl(1, c) * t;
    }
    return out;
  }
  // P[i + 1] is ctrl[i]; the end rows are repeated once beyond either end.
  auto P = [&](Eigen::Index i, int c) {
    // With m = 4, indexes 0 and 1 both give ctrl[0], and indexes 4 and 5 both give ctrl[3]. The
    // first and last segments thus have the four neighbours the formula needs.
    return ctrl(std::clamp<Eigen::Index>(i - 1, 0, m - 1), c);
  };
  for (std::int64_t k = 0; k < n; ++k) {
    // The last sample has t = m - 1, whose floor would name a segment past the end; the cap at m -
    // 2 turns it into u = 1 on the last segment. For m = 4, t = 3 gives segment 2 with u = 1,
    // which evaluates to ctrl[3].
    const double t = param(k, static_cast<double>(m - 1));
    const Eigen::Index seg =
        std::min<Eigen::Index>(static_cast<Eigen::Index>(std::floor(t)), m - 2);
    const double u = t - static_cast<double>(seg);
    for (int c = 0; c < 2; ++c) {
      const double p0 = P(seg, c), p1 = P(seg + 1, c), p2 = P(seg + 2, c), p3 = P(seg + 3, c);
      // Kept in this exact evaluation order (left-to-right sums, powers of u as repeated
      // products): the samples are part of the reproducibility contract, bit for bit.
      const double a = 2.0 * p1 + (-p0 + p2) * u;
      const double b = (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * u * u;
      const double d = (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * u * u * u;
      out(k, c) = 0.5 * ((a + b) + d);
    }
  }
  return out;
}

// Draws 3 to 6 control points, orders them along a random direction, runs a spline through them
// and thins the 40 samples. The control count, the coordinates and then the angle are drawn in
// that order, which must stay for a seed to give the same curve.
Points curve(Generator& rng, std::int64_t size, std::int64_t n_points, bool allow_exit) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  const std::int64_t m = rng.integers(3, 7);
  const std::vector<double> xy = rng.uniform(lo, hi, 2 * m);
  const double theta = rng.uniform(0.0, std::numbers::pi);
  const double c = std::cos(theta), s = std::sin(theta);
  std::vector<double> proj(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    // Signed distance of each point along the direction theta. Sorting by it makes the control
    // points advance one way instead of zigzagging in the order they were drawn.
    proj[static_cast<std::size_t>(i)] = xy[2 * i] * c + xy[2 * i + 1] * s;
  }
  std::vector<std::size_t> order(static_cast<std::size_t>(m));
  std::iota(order.begin(), order.end(), 0);
  // Equal projections keep their drawn order, so ties do not depend on the sort algorithm of the
  // standard library.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return proj[a] < proj[b]; });
  Points ctrl(m, 2);
  for (std::int64_t i = 0; i < m; ++i) {
    const std::size_t j = order[static_cast<std::size_t>(i)];
    ctrl(i, 0) = xy[2 * j];
    ctrl(i, 1) = xy[2 * j + 1];
  }
  const Points dense = catmull_rom(ctrl, 40);
  double tol = 0.5;
  Points result = geometry::simplify(dense, tol);
  // Loosens the tolerance by half again each round (0.5, 0.75, 1.125, ...) until the line fits
  // n_points. Each round restarts from the dense samples, so errors do not add up. It stops once
  // the tolerance reaches 64, after at most 12 rounds, so n_points is a goal and not a guaranteed
  // limit.
  while (result.rows() > n_points && tol < 64.0) {
    tol = tol * 1.5;
    result = geometry::simplify(dense, tol);
  }
  return result;
}

// Builds a polyline of 3 to 5 vertices from a random start, turning at most 60 degrees either way
// at each step and moving 30 to 90 px. Each vertex depends on the one before it, so the loop
// cannot be reordered.
Points walk(Generator& rng, std::int64_t size, bool allow_exit) {
  const auto [lo, hi] = sample_range(size, allow_exit);
  const std::int64_t n = rng.integers(3, 6);
  double heading = rng.uniform(0.0, 2.0 * std::numbers::pi);
  const std::vector<double> first = rng.uniform(lo, hi, 2);
  Points out(n, 2);
  out(0, 0) = first[0];
  out(0, 1) = first[1];
  const double turn = std::numbers::pi / 3.0;
  for (std::int64_t i = 1; i < n; ++i) {
    heading = heading + rng.uniform(-turn, turn);
    const double step = rng.uniform(30.0, 90.0);
    double x = out(i - 1, 0) + step * std::cos(heading);
    double y = out(i - 1, 1) + step * std::sin(heading);
    // The next step starts from the clamped position. Clamping can shorten a step below 30 px, or
    // to nothing in a corner, which is why render_scene removes duplicates and checks the row
    // count afterwards.
    if (!allow_exit) {
      x = std::clamp(x, lo, hi);
      y = std::clamp(y, lo, hi);
    }
    out(i, 0) = x;
    out(i, 1) = y;
  }
  return out;
}

}  // namespace detail

// Only the curve receives n_points. Classes with 3 to 5 points share the walk, which draws its own
// vertex count, so a line may have a different number of vertices than its class names.
Points make_line(Generator& rng, const ClassSpec& spec, std::int64_t size, bool allow_exit) {
  if (spec.n_points == 2) return detail::straight(rng, size, allow_exit);
  if (spec.n_points >= 6) return detail::curve(rng, size, spec.n_points, allow_exit);
  return detail::walk(rng, size, allow_exit);
}

// ---------------------------------------------------------------------------
// Scene rendering

namespace detail {

// Starts from mid-grey 128 and, for "noisy", adds 2 to 5 soft blobs and then per-channel noise. A
// "blank" background takes nothing from the generator, so the same seed gives different lines
// under the two settings.
RgbImage background(Generator& rng, std::int64_t size, const SynthOptions& opts) {
  // Runs before the pixel count is multiplied out and before anything is allocated from it.
  core::checked_count({size, size, 3}, "image");
  const std::size_t npx = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  // The blobs add the same value to all three channels, so one plane stands for the canvas
  // until the per-channel noise.
  std::vector<float> plane(npx, 128.0f);
  const bool noisy = opts.background == "noisy";
  if (noisy) {
    const std::int64_t n_blobs = rng.integers(2, 6);
    for (std::int64_t b = 0; b < n_blobs; ++b) {
      const std::vector<double> centre = rng.uniform(0.0, static_cast<double>(size), 2);
      const double r = rng.uniform(0.1, 0.35) * static_cast<double>(size);
      const double amp = rng.uniform(-40.0, 40.0);
      const double cx = centre[0], cy = centre[1];
      // Denominator of a Gaussian with standard deviation r: at distance r from the centre the
      // blob still has exp(-0.5), about 61 percent, of its amplitude. Negative amplitudes darken
      // the canvas.
      const double denom = 2.0 * r * r;
      // Each blob is evaluated in double precision and rounded once into the float32 canvas.
      for (std::int64_t i = 0; i < size; ++i) {
        const double dy = static_cast<double>(static_cast<float>(i)) - cy;
        for (std::int64_t j = 0; j < size; ++j) {
          const double dx = static_cast<double>(static_cast<float>(j)) - cx;
          const double v = amp * std::exp(-(dx * dx + dy * dy) / denom);
          float& px = plane[static_cast<std::size_t>(i * size + j)];
          px = static_cast<float>(static_cast<double>(px) + v);
        }
      }
    }
  }
  RgbImage img({size, size, 3});
  const bool add_noise = noisy && opts.noise > 0.0;
  // The noise setting is a fraction of full brightness: 0.02 gives a standard deviation of 5.1
  // grey levels.
  const double scale = opts.noise * 255.0;
  std::uint8_t* out = img.data();
  for (std::size_t p = 0; p < npx; ++p) {
    for (int c = 0; c < 3; ++c) {
      float v = plane[p];
      // One draw per channel, pixel by pixel in row order. Changing the loop order, or skipping a
      // draw, would change the image and every line sampled after it.
      if (add_noise) v = v + static_cast<float>(rng.normal(0.0, scale));
      // Clipped, then truncated toward zero; NaN (from an infinite noise scale) becomes 0.
      if (std::isnan(v)) v = 0.0f;
      v = std::clamp(v, 0.0f, 255.0f);
      out[p * 3 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v);
    }
  }
  return img;
}

// Paints the open polyline straight into the image buffer with anti-aliasing. Points are passed as
// fixed-point integers with SHIFT fractional bits, so FP has to equal 2 to the power SHIFT. Points
// outside the image are allowed, as the drawing call clips them.
void draw(RgbImage& img, const Points& pts, const std::array<int, 3>& color,
          std::int64_t thickness) {
  const auto& shape = img.shape();
  std::vector<cv::Point> fp(static_cast<std::size_t>(pts.rows()));
  for (Eigen::Index i = 0; i < pts.rows(); ++i) {
    // Pixel centres sit at +0.5 in continuous coordinates and at integers for the drawing
    // call; rint sends halves to the even neighbour, as the fixed-point contract expects.
    fp[static_cast<std::size_t>(i)] =
        cv::Point(saturate_int32(std::nearbyint((pts(i, 0) - 0.5) * FP)),
                  saturate_int32(std::nearbyint((pts(i, 1) - 0.5) * FP)));
  }
  try {
    // The view wraps the image memory without copying, so strokes land in img itself. It relies on
    // rows being packed with no padding, three bytes per pixel.
    cv::Mat view(static_cast<int>(shape[0]), static_cast<int>(shape[1]), CV_8UC3, img.data());
    const cv::Point* curves[] = {fp.data()};
    const int counts[] = {static_cast<int>(fp.size())};
    cv::polylines(view, curves, counts, 1, false, cv::Scalar(color[0], color[1], color[2]),
                  saturate_int(thickness), cv::LINE_AA, SHIFT);
  } catch (const cv::Exception& e) {
    throw ValueError("cannot draw line: " + e.err);
  }
}

// Cuts the line to the image and describes each visible piece. An empty result means the whole
// line is rejected: either nothing is visible or one piece is too short. Dropping only the short
// piece would leave a drawn stroke without a label, since the caller draws the full line.
std::optional<std::vector<Fragment>> fragments(const Points& pts, std::int64_t size,
                                               double min_length) {
  const double s = static_cast<double>(size);
  const std::vector<Points> pieces = geometry::clip_to_box(pts, 0.0, 0.0, s, s);
  if (pieces.empty()) return std::nullopt;
  // The class minimum cannot go below 8 px: a class asking for 5 is held to 8, one asking for 20
  // keeps 20.
  const double floor_len = std::max(min_length, 8.0);
  const Eigen::Index last = pts.rows() - 1;
  std::vector<Fragment> out;
  for (const Points& f : pieces) {
    if (geometry::arc_length(f) < floor_len) return std::nullopt;
    const Eigen::Index fl = f.rows() - 1;
    // An end counts as cut when it lies on the border and is not the line's own end. A line that
    // merely stops at the border is therefore not marked as cut, while one that runs through it
    // is.
    const bool first_orig = norm2(f(0, 0) - pts(0, 0), f(0, 1) - pts(0, 1)) <= 1e-06;
    const bool last_orig = norm2(f(fl, 0) - pts(last, 0), f(fl, 1) - pts(last, 1)) <= 1e-06;
    const auto on = geometry::touches_border(f, 0.0, 0.0, s, s, 1e-05);
    out.emplace_back(f, std::array<bool, 2>{on[0] && !first_orig, on[1] && !last_orig});
  }
  return out;
}

}  // namespace detail

// Renders one image and its ground truth from the seed and the index alone, so any scene can be
// reproduced without rendering those before it. The background is drawn first and the line count
// next; both use the same generator as the lines.
Scene render_scene(std::int64_t index, const LabelSpace& labelspace, const SynthOptions& opts) {
  Generator rng = core::default_rng({opts.seed, index});
  const std::int64_t size = opts.size;
  Scene scene{detail::background(rng, size, opts), {}};
  const std::int64_t n_lines = integers_inclusive(rng, opts.min_lines, opts.max_lines);
  const auto& classes = labelspace.classes();
  const auto n_classes = static_cast<std::int64_t>(classes.size());
  // Bounds the work when lines keep being rejected: 5 wanted lines allow 100 attempts. If they run
  // out, the scene simply holds fewer lines.
  const std::int64_t max_attempts = 20 * std::max<std::int64_t>(n_lines, 1);
  std::int64_t placed = 0, attempts = 0;
  while (placed < n_lines && attempts < max_attempts) {
    // A rejected attempt keeps the class, so the rotation advances only with placed lines.
    const ClassSpec& spec = classes[static_cast<std::size_t>((index + placed) % n_classes)];
    ++attempts;
    const Points pts = geometry::dedupe(make_line(rng, spec, size, opts.allow_exit));
    // A line whose points all coincide has no direction or length to draw or label.
    if (pts.rows() < 2) continue;
    auto frags = detail::fragments(pts, size, spec.min_length_px);
    if (!frags) continue;
    // Shifts each channel of the class colour by -24 to 24. Colour and thickness are drawn only
    // for accepted lines, so a rejected attempt uses up only its shape draws.
    const std::vector<std::int64_t> jitter = rng.integers(-24, 25, 3);
    std::array<int, 3> color{};
    for (int k = 0; k < 3; ++k) {
      color[static_cast<std::size_t>(k)] = static_cast<int>(std::clamp<std::int64_t>(
          spec.color[static_cast<std::size_t>(k)] + jitter[static_cast<std::size_t>(k)], 0, 255));
    }
    // Scene rendering does not run validate itself, so options passed here directly are still
    // checked before the two reads below.
    if (opts.thickness.size() < 2) throw core::IndexError("tuple index out of range");
    const std::int64_t thickness = integers_inclusive(rng, opts.thickness[0], opts.thickness[1]);
    detail::draw(scene.image, pts, color, thickness);
    // The full line is drawn once, but each visible piece becomes its own ground-truth entry: a
    // line that leaves and re-enters the image gives two entries of the same class.
    for (auto& [points, cut] : *frags) {
      scene.gt.push_back(GtLine{spec.id, std::move(points), cut});
    }
    ++placed;
  }
  return scene;
}

// ---------------------------------------------------------------------------
// Georeferenced sample

namespace {

[[noreturn]] void throw_os(const std::string& what, const fs::path& path, std::error_code ec) {
  throw OSError(what + " " + path.string() + ": " + ec.message());
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os("cannot create folder", dir, ec);
}

// GDAL reports through a process-wide handler that prints by default; while one of our
// calls runs, messages are kept quiet and the last one becomes the exception text.
class GdalQuiet {
 public:
  GdalQuiet() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // Clears any earlier error, so that a message read later belongs to a call made under this
    // guard.
    CPLErrorReset();
  }
  ~GdalQuiet() { CPLPopErrorHandler(); }
  // A copy would pop the handler a second time and remove one that it never pushed.
  GdalQuiet(const GdalQuiet&) = delete;
  GdalQuiet& operator=(const GdalQuiet&) = delete;
};

std::string gdal_message() {
  const char* msg = CPLGetLastErrorMsg();
  return (msg != nullptr && *msg != '\0') ? std::string(msg) : std::string("unknown error");
}

GDALDriverH gtiff_driver() {
  // Registration has to come first, since the lookup by name finds only registered drivers.
  detail::register_gdal();
  GDALDriverH drv = GDALGetDriverByName("GTiff");
  if (drv == nullptr) throw ValueError("the GTiff raster driver is not available");
  return drv;
}

struct ProjContextDeleter {
  void operator()(PJ_CONTEXT* ctx) const { proj_context_destroy(ctx); }
};
struct ProjDeleter {
  void operator()(PJ* pj) const { proj_destroy(pj); }
};

// WKT of the sample CRS in the ESRI form of WKT1, on one line: the form Shapefile readers
// expect in a projection file (GDAL reads no CRS from WKT2 there).
std::string crs_wkt(std::string_view crs) {
  // Declared before the object that uses it, so that it is destroyed after that object.
  std::unique_ptr<PJ_CONTEXT, ProjContextDeleter> ctx(proj_context_create());
  if (!ctx) throw ValueError("cannot create a PROJ context");
  proj_log_level(ctx.get(), PJ_LOG_NONE);
  std::unique_ptr<PJ, ProjDeleter> obj(proj_create(ctx.get(), std::string(crs).c_str()));
  const char* wkt = nullptr;
  if (obj) {
    const char* const options[] = {"MULTILINE=NO", nullptr};
    wkt = proj_as_wkt(ctx.get(), obj.get(), PJ_WKT1_ESRI, options);
  }
  if (wkt == nullptr) {
    const int err = proj_context_errno(ctx.get());
    const char* text = err != 0 ? proj_context_errno_string(ctx.get(), err) : nullptr;
    throw ValueError("invalid CRS " + core::str_repr(crs) +
                     (text != nullptr ? ": " + std::string(text) : std::string()));
  }
  // The text belongs to the PROJ object; the returned string copies it before that object is
  // destroyed on return.
  return wkt;
}

// Creates a three-band byte raster, sets transform and CRS, writes the pixels and closes it. The
// caller passes a staged path, so a failure here does not touch the final file.
void write_geotiff(GDALDriverH drv, const fs::path& path, const RgbImage& image) {
  const auto& shape = image.shape();
  if (shape.size() != 3 || shape[2] != 3 || shape[0] > INT32_MAX || shape[1] > INT32_MAX) {
    throw ValueError("expected an (H, W, 3) image, got shape " + core::tuple_repr(shape));
  }
  const int h = static_cast<int>(shape[0]), w = static_cast<int>(shape[1]);
  GdalQuiet quiet;
  const std::string name = path.string();
  GDALDatasetH ds = GDALCreate(drv, name.c_str(), w, h, 3, GDT_Byte, nullptr);
  if (ds == nullptr) throw OSError(name + ": " + gdal_message());
  // Closed on every path, so that a failed write still releases the file.
  struct Closer {
    GDALDatasetH ds;
    ~Closer() {
      if (ds != nullptr) GDALClose(ds);
    }
  } closer{ds};
  const auto& t = GEO_TRANSFORM;
  // GEO_TRANSFORM is ordered as x scale, x shear, x offset, then the same for y, as to_world
  // applies it. GDAL wants the offset first in each triple, hence 2, 0, 1 and 5, 3, 4.
  double geotransform[6] = {t[2], t[0], t[1], t[5], t[3], t[4]};
  if (GDALSetGeoTransform(ds, geotransform) != CE_None) throw OSError(name + ": " + gdal_message());
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* wkt = nullptr;
  const bool srs_ok = OSRSetFromUserInput(srs, std::string(GEO_CRS).c_str()) == OGRERR_NONE &&
                      OSRExportToWkt(srs, &wkt) == OGRERR_NONE;
  // The text is copied before CPLFree releases it, and the reference is destroyed before the error
  // check so that a throw does not leak it.
  const std::string srs_wkt = (srs_ok && wkt != nullptr) ? wkt : "";
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  if (!srs_ok) throw ValueError("invalid CRS " + core::str_repr(GEO_CRS) + ": " + gdal_message());
  if (GDALSetProjection(ds, srs_wkt.c_str()) != CE_None) throw OSError(name + ": " + gdal_message());
  // The image is pixel-interleaved; the spacings hand it to GDAL as three bands at once.
  const CPLErr err = GDALDatasetRasterIO(ds, GF_Write, 0, 0, w, h,
                                         const_cast<std::uint8_t*>(image.data()), w, h, GDT_Byte,
                                         3, nullptr, 3, static_cast<GSpacing>(3) * w, 1);
  if (err != CE_None) throw OSError(name + ": " + gdal_message());
  // The guard is disarmed to close the file here instead, because closing flushes data and can
  // fail. A destructor could not throw for that; resetting the error state first makes sure only a
  // failure of the close is seen.
  closer.ds = nullptr;
  CPLErrorReset();
  GDALClose(ds);
  if (CPLGetLastErrorType() >= CE_Failure) throw OSError(name + ": " + gdal_message());
}

// The hook receives nothing but the message, so it hands the text to write_geo through this
// variable. It is per thread, which keeps parallel runs from mixing their messages.
thread_local std::string shapelib_error;

void shapelib_error_hook(const char* message) {
  shapelib_error = message != nullptr ? message : "";
}

// The first `width` bytes of UTF-8 text, cut back to a character boundary so that the
// fixed-width field never ends inside a multi-byte sequence.
std::string utf8_prefix(const std::string& s, std::size_t width) {
  if (s.size() <= width) return s;
  // Steps back while the first dropped byte is a continuation byte. With width 64, 63 ASCII
  // letters followed by a two-byte letter are cut to 63 bytes, leaving that letter out whole.
  std::size_t n = width;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct World {
  std::vector<double> x, y;
};

// Applies the affine transform to pixel coordinates: pixel (0, 0) maps to the two offsets t[2] and
// t[5]. x and y go into separate arrays because shapelib takes them that way.
World to_world(const Points& pts) {
  const auto& t = GEO_TRANSFORM;
  World w;
  for (Eigen::Index i = 0; i < pts.rows(); ++i) {
    const double x = pts(i, 0), y = pts(i, 1);
    w.x.push_back(x * t[0] + y * t[1] + t[2]);
    w.y.push_back(x * t[3] + y * t[4] + t[5]);
  }
  return w;
}

}  // namespace

namespace detail {

// Writes one image and its annotations as GeoTIFF, Shapefile and GeoJSON under "geo" and returns
// the transform, CRS and units for the image record. The caller selects the annotations of that
// image; doc serves only to look up category names.
Json write_geo(const fs::path& out_dir, const RgbImage& image,
               const std::vector<AnnotationPtr>& anns, const TavrinDoc& doc) {
  // Every library is reached before the sample folder exists, so that a missing facility
  // leaves nothing behind.
  GDALDriverH drv = gtiff_driver();
  const std::string prj = crs_wkt(GEO_CRS);

  const fs::path dir = out_dir / "geo";
  make_dirs(dir);
  // GDAL and shapelib write in place; they fill fresh temporaries that are renamed over the
  // targets once whole, so that an interrupted run never leaves a torn raster or Shapefile.
  core::StagedFiles staged;
  write_geotiff(drv, staged.reserve({dir / "tile.tif"}).front(), image);

  Json features = Json::array();
  {
    // The enclosing block ends the life of both shapelib handles before the staged files are
    // committed. Closing them writes out the headers, so renaming earlier would publish incomplete
    // files.
    SAHooks hooks;
    SASetupDefaultHooks(&hooks);
    hooks.Error = shapelib_error_hook;
    shapelib_error.clear();
    // shapelib drops the extension of the name it is given and adds its own three.
    const std::string base =
        staged.reserve({dir / "tile.shp", dir / "tile.shx", dir / "tile.dbf"}).front().string();
    auto fail = [&](const std::string& what) -> void {
      throw OSError(base + ": " + what + (shapelib_error.empty() ? "" : ": " + shapelib_error));
    };
    std::unique_ptr<SHPInfo, decltype(&SHPClose)> shp(SHPCreateLL(base.c_str(), SHPT_ARC, &hooks),
                                                     &SHPClose);
    if (!shp) fail("cannot create the Shapefile");
    // Language driver 0 and no code-page file: the attribute text is UTF-8 as written.
    std::unique_ptr<DBFInfo, decltype(&DBFClose)> dbf(DBFCreateLL(base.c_str(), "LDID/0", &hooks),
                                                     &DBFClose);
    if (!dbf) fail("cannot create the attribute table");
    // The order of these calls fixes the column indexes: the writes below use 0 for the class and
    // 1 for the annotation id.
    if (DBFAddField(dbf.get(), "class", FTString, 64, 0) < 0 ||
        DBFAddField(dbf.get(), "ann_id", FTInteger, 50, 0) < 0) {
      fail("cannot add the attribute fields");
    }
    // Shapes and attribute rows are matched by position alone. Each shape is appended with -1
    // while this counter picks the row, so both must advance once per annotation.
    int record = 0;
    for (const AnnotationPtr& ann : anns) {
      const World world = to_world(ann->points);
      const std::string name = doc.category_name(ann->category_id);
      Json coords = Json::array();
      for (std::size_t i = 0; i < world.x.size(); ++i) coords.push_back({world.x[i], world.y[i]});
      Json feature = Json::object();
      feature["type"] = "Feature";
      feature["properties"] = Json::object();
      // GeoJSON carries the full class name, while the attribute table below cuts it to the 64
      // bytes of its column.
      feature["properties"]["class"] = name;
      feature["properties"]["ann_id"] = ann->id;
      feature["geometry"] = Json::object();
      feature["geometry"]["type"] = "LineString";
      feature["geometry"]["coordinates"] = std::move(coords);
      features.push_back(std::move(feature));

      std::unique_ptr<SHPObject, decltype(&SHPDestroyObject)> obj(
          SHPCreateSimpleObject(SHPT_ARC, static_cast<int>(world.x.size()), world.x.data(),
                                world.y.data(), nullptr),
          &SHPDestroyObject);
      if (!obj || SHPWriteObject(shp.get(), -1, obj.get()) < 0) fail("cannot write a shape");
      // The id goes through the double writer because shapelib's integer writer takes only an int;
      // a double holds whole numbers exactly up to 2 to the power 53.
      if (!DBFWriteStringAttribute(dbf.get(), record, 0, utf8_prefix(name, 64).c_str()) ||
          !DBFWriteDoubleAttribute(dbf.get(), record, 1, static_cast<double>(ann->id))) {
        fail("cannot write a record");
      }
      ++record;
    }
  }
  staged.commit();

  core::write_file_atomic(dir / "tile.prj", prj);

  Json fc = Json::object();
  fc["type"] = "FeatureCollection";
  fc["crs"] = Json::object();
  fc["crs"]["type"] = "name";
  fc["crs"]["properties"] = Json::object();
  // This name is a literal and is not derived from GEO_CRS, so the two have to be changed
  // together.
  fc["crs"]["properties"]["name"] = "urn:ogc:def:crs:EPSG::32633";
  fc["features"] = std::move(features);
  core::save_json(dir / "tile.geojson", fc, 1);

  Json geo = Json::object();
  geo["transform"] = Json::array();
  for (double v : GEO_TRANSFORM) geo["transform"].push_back(v);
  geo["crs"] = std::string(GEO_CRS);
  geo["units"] = "m";
  return geo;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Set driver


namespace {

// Folders made by a run that fails are removed again when nothing was written into them,
// so that a failed run leaves no empty output tree behind. Innermost first.
class MadeFolders {
 public:
  // Lists the folders that do not exist yet, from dir upwards, before creating them; existing ones
  // are never removed later. If only "out" exists, making "out/a/images" records "out/a/images"
  // and then "out/a". A dangling link counts as existing, as its own status is read.
  void make(const fs::path& dir) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
      missing.push_back(p);
      // A root path is its own parent, so without this stop the walk would not end when the root
      // is missing.
      if (p == p.parent_path()) break;
    }
    make_dirs(dir);
    made_.insert(made_.end(), missing.begin(), missing.end());
  }
  // Called once the document is saved; from then on the destructor has nothing to remove.
  void keep() { made_.clear(); }
  ~MadeFolders() {
    // Errors are collected and ignored, as this may run while an exception is already on its way.
    // Inner folders come first, so that a parent is empty by the time it is tried.
    std::error_code ec;
    for (const fs::path& p : made_) fs::remove(p, ec);  // only empty folders go
  }

 private:
  std::vector<fs::path> made_;
};

}  // namespace

// Runs the whole set: checks the options, renders and saves each image while filling the document,
// adds the optional georeferenced sample, saves the document and then runs the requested writers.
// Without options the defaults are used.
TavrinDoc generate(const fs::path& out_dir, const LabelSpace& labelspace,
                   const std::optional<SynthOptions>& opts) {
  const SynthOptions o = opts.value_or(SynthOptions{});
  o.validate();
  // The image size is checked before any folder is made.
  core::checked_count({o.size, o.size, 3}, "image");
  MadeFolders folders;
  folders.make(out_dir / "images");

  Json further = Json::object();
  further["synth"] = o.to_dict();
  TavrinDoc doc =
      TavrinDoc::new_(labelspace.categories_json(), "synth", labelspace.name(), further);

  std::optional<RgbImage> first_image;
  for (std::int64_t i = 0; i < o.n_images; ++i) {
    Scene scene = render_scene(i, labelspace, o);
    char name[40];
    // Pads the number to five digits: image 7 becomes "images/00007.png". Larger numbers simply
    // grow longer, and the buffer holds even the longest int64.
    std::snprintf(name, sizeof name, "images/%05" PRId64 ".png", i);
    save_rgb(out_dir / name, scene.image);

    auto image = std::make_shared<TavrinImage>();
    image->id = i;
    image->file_name = name;
    image->width = o.size;
    image->height = o.size;
    image->source = "synth";
    // Groups repeat every 8 images, so images 0 and 8 share "g0" and a split by stored group keeps
    // them together.
    image->group = "g" + std::to_string(i % 8);
    doc.add_image(image);
    for (GtLine& line : scene.gt) {
      auto ann = std::make_shared<TavrinAnnotation>();
      ann->id = doc.next_annotation_id();
      ann->image_id = i;
      ann->category_id = line.category_id;
      // The points are moved out of the scene, whose ground truth is not used again after this
      // loop.
      ann->points = std::move(line.points);
      ann->cut_ends = line.cut_ends;
      doc.add_annotation(ann);
    }
    // Only the first raster is kept in memory, for the georeferenced sample; it has already been
    // saved, so moving it out of the scene is harmless.
    if (i == 0) first_image = std::move(scene.image);
  }

  // With zero images there is no first raster, and the sample is skipped even when requested.
  if (o.geo && first_image) {
    std::vector<AnnotationPtr> anns0;
    for (const AnnotationPtr& a : doc.annotations) {
      if (a->image_id == 0) anns0.push_back(a);
    }
    // Has to happen before the save below, or the stored document would lack the transform and CRS
    // of image 0.
    doc.images[0]->geo = detail::write_geo(out_dir, *first_image, anns0, doc);
  }
  first_image.reset();

  doc.save(out_dir / "tavrin.json");
  // From here on the output stays even if a writer throws.
  folders.keep();

  // Format names select only the additional exports; "tavrin.json" is written whatever the list
  // holds.
  auto requested = [&](std::string_view f) {
    return std::find(o.formats.begin(), o.formats.end(), f) != o.formats.end();
  };
  // The writers run only after the document is saved, so that their failure never costs it.
  if (requested("cvat")) {
    infer::writers::write_cvat_xml(doc, out_dir / "cvat.xml",
                                   {.labelspace = &labelspace, .source = "manual"});
  }
  if (requested("labelme")) {
    infer::writers::write_labelme(doc, out_dir / "labelme", {.image_root = out_dir});
  }
  return doc;
}

}  // namespace quoril_tavrin::data
