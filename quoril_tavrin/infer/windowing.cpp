/*
 * Runs a line-detection model over an image, either whole or as overlapping chips, and returns the
 * detections in the image's own pixels. Both drivers take pixels through the same source
 * interface, pack them into a float batch, call the model under an optional autocast guard and
 * decode the outputs with settings from one mapping. The whole-image path undoes its letterbox
 * inside the decoding step. The tiled path decodes in chip pixels, flags cut ends, shifts the
 * lines into image pixels, and stitches once after the last batch. Sources hold no state that
 * changes between reads, so windows may be requested in any order.
 */
#include "quoril_tavrin/infer/windowing.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <ATen/autocast_mode.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/utils.h>

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/tiling.hpp"
#include "quoril_tavrin/data/viz.hpp"
#include "quoril_tavrin/geometry.hpp"
#include "quoril_tavrin/infer/postprocess.hpp"

namespace quoril_tavrin::infer {

namespace {

using core::Json;
using data::ByteImage;

// ---------------------------------------------------------------------------
// Settings of the drivers

const Json& required(const Json& section, const char* key) {
  // The type is checked before the lookup so that a list or a number given as settings raises a
  // TypeError that names its type, not a misleading missing-key error.
  if (!section.is_object()) {
    throw core::TypeError(std::string("eval settings must be a mapping, not ") +
                          section.type_name());
  }
  const auto it = section.find(key);
  if (it == section.end()) core::throw_key_error(key);
  return *it;
}

// Returns by value because callers pass a literal as the fallback, and a reference to that
// temporary would dangle after the call. A key that is present wins even when its value is null;
// the fallback replaces only an absent key.
Json optional_setting(const Json& section, const char* key, const Json& fallback) {
  if (!section.is_object()) {
    throw core::TypeError(std::string("eval settings must be a mapping, not ") +
                          section.type_name());
  }
  const auto it = section.find(key);
  return it == section.end() ? fallback : *it;
}

// The per-call decode settings; `straighten_2pt` is left to the caller, because the tiled
// driver reads it once, for stitching.
PostprocessOptions decode_settings(const Json& eval_cfg) {
  PostprocessOptions o;
  // Read before max_det, so when both keys are missing the KeyError names score_thresh.
  o.score_thresh = core::to_double(required(eval_cfg, "score_thresh"));
  o.max_det = static_cast<double>(core::to_int(required(eval_cfg, "max_det")));
  o.nms_chamfer_px = core::to_double(optional_setting(eval_cfg, "nms_chamfer_px", 20.0));
  return o;
}

bool straighten_setting(const Json& eval_cfg) {
  return core::truth(optional_setting(eval_cfg, "straighten_2pt", true));
}

// ---------------------------------------------------------------------------
// Batching

}  // namespace

namespace detail {

// The pointers are borrowed and only read during the call; the result has its own storage. Shapes
// are compared with the first chip before the axis count is checked, so chips of mixed rank raise
// the same-shape error.
torch::Tensor stack_to_tensor(const std::vector<const ByteImage*>& chips,
                              const torch::Device& device) {
  if (chips.empty()) throw core::ValueError("need at least one array to stack");
  const auto& shape = chips.front()->shape();
  for (const ByteImage* chip : chips) {
    if (chip->shape() != shape) throw core::ValueError("all input arrays must have the same shape");
  }
  std::vector<std::int64_t> batch_shape{static_cast<std::int64_t>(chips.size())};
  batch_shape.insert(batch_shape.end(), shape.begin(), shape.end());
  // Four entries mean one batch axis plus the three axes of a chip; a grey (H, W) chip gives three
  // and is refused.
  if (batch_shape.size() != 4) {
    throw core::ValueError("chips must be (H, W, C) arrays, got " + std::to_string(shape.size()) +
                           " axes");
  }
  // One pass from the (H, W, C) bytes to (B, C, H, W) floats in [0, 1], each value
  // the byte divided by 255 in float, as a conversion, division and permutation give.
  const std::int64_t b = batch_shape[0], h = batch_shape[1], w = batch_shape[2],
                     c = batch_shape[3];
  // A byte has only 256 values, so each quotient is computed once and then looked up: 0 gives 0.0,
  // 51 gives 0.2 and 255 gives 1.0.
  std::array<float, 256> scale{};
  for (int v = 0; v < 256; ++v) scale[static_cast<std::size_t>(v)] = static_cast<float>(v) / 255.0f;
  torch::Tensor out = torch::empty({b, c, h, w}, torch::kFloat32);
  float* dst = out.data_ptr<float>();
  // The work is split by image row over the whole batch, in grains of 64 rows. Each row index
  // writes its own row of each channel plane, so threads never touch the same element and need no
  // lock. With h = 512, row 1000 is chip 1, y = 488.
  at::parallel_for(0, b * h, 64, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t row = begin; row < end; ++row) {
      const std::int64_t i = row / h, y = row % h;
      const std::uint8_t* src = chips[static_cast<std::size_t>(i)]->data() + y * w * c;
      // Start of row y in channel 0 of chip i. With c = 3, h = 4, w = 5, i = 1, y = 2 this is (12
      // + 2) * 5 = 70; the same row of the next channels lies h * w = 20 floats further on each
      // time, at 90 and 110.
      float* plane0 = dst + (i * c * h + y) * w;
      // Three channels are split in a single pass over the source row; other channel counts take
      // the general loop below, which passes over the row once per channel.
      if (c == 3) {
        float* plane1 = plane0 + h * w;
        float* plane2 = plane1 + h * w;
        for (std::int64_t x = 0; x < w; ++x, src += 3) {
          plane0[x] = scale[src[0]];
          plane1[x] = scale[src[1]];
          plane2[x] = scale[src[2]];
        }
        continue;
      }
      for (std::int64_t ch = 0; ch < c; ++ch) {
        float* plane = plane0 + ch * h * w;
        for (std::int64_t x = 0; x < w; ++x) plane[x] = scale[src[x * c + ch]];
      }
    }
  });
  // For the CPU this hands back the same tensor without a copy; for another device it copies the
  // finished batch over.
  return out.to(device);
}

}  // namespace detail

namespace {

// Turns CUDA autocast on with one dtype for the guard's lifetime, counted like the Python
// context manager, and restores the previous state on the way out.
class CudaAutocast {
 public:
  // The previous state is captured in the initialisers, before the body changes it; reading it
  // later would make the destructor restore the guard's own settings.
  explicit CudaAutocast(at::ScalarType dtype)
      : previous_enabled_(at::autocast::is_enabled()),
        previous_dtype_(at::autocast::get_autocast_gpu_dtype()) {
    at::autocast::set_enabled(true);
    at::autocast::set_autocast_gpu_dtype(dtype);
    at::autocast::increment_nesting();
  }
  ~CudaAutocast() {
    // Autocast caches the lower-precision copies it makes of weights. They are dropped only when
    // the outermost nesting level ends, so an enclosing autocast region keeps its cache.
    if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
    at::autocast::set_enabled(previous_enabled_);
    at::autocast::set_autocast_gpu_dtype(previous_dtype_);
  }
  // A copy would run the destructor a second time, lowering the nesting count twice for one
  // increment.
  CudaAutocast(const CudaAutocast&) = delete;
  CudaAutocast& operator=(const CudaAutocast&) = delete;

 private:
  bool previous_enabled_;
  at::ScalarType previous_dtype_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Image sources

ImageSource::ImageSource(std::int64_t width, std::int64_t height, Json geo, std::string name)
    : width_(width), height_(height), geo_(std::move(geo)), name_(std::move(name)) {}

ByteImage ImageSource::window(std::int64_t, std::int64_t, std::int64_t, std::int64_t, int) const {
  throw core::NotImplementedError("");
}

// The call is virtual, so the derived source supplies the pixels; for a raster source this reads
// the entire raster into memory.
ByteImage ImageSource::full() const { return window(0, 0, width_, height_); }

namespace detail {

ByteImage as_rgb_image(ByteImage image) {
  if (image.ndim() < 2) throw core::IndexError("tuple index out of range");
  if (image.ndim() == 2) {
    const std::int64_t h = image.shape()[0], w = image.shape()[1];
    ByteImage rgb({h, w, 3});
    for (std::int64_t i = 0; i < h * w; ++i) {
      rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = image[i];
    }
    return rgb;
  }
  const std::int64_t c = image.shape().back();
  // Images with one or two channels pass through unchanged and are not widened to three.
  if (c <= 3) return image;
  std::vector<std::int64_t> shape = image.shape();
  shape.back() = 3;
  ByteImage rgb(shape);
  // Counts pixels over all leading axes. For a four-channel image, pixel 2 is copied from bytes 8
  // to 10 into bytes 6 to 8, which leaves the fourth channel out.
  const std::int64_t n = rgb.size() / 3;
  for (std::int64_t i = 0; i < n; ++i) {
    std::memcpy(rgb.data() + 3 * i, image.data() + c * i, 3);
  }
  return rgb;
}

std::string suffix_lower(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // "a.TIF" gives ".tif" and "a.tar.gz" gives ".gz", while ".tif" and "a." give an empty suffix.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string suffix = name.substr(dot);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  for (char& ch : suffix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return suffix;
}

torch::Tensor to_tensor(const std::vector<ByteImage>& chips, const torch::Device& device) {
  std::vector<const ByteImage*> ptrs;
  ptrs.reserve(chips.size());
  for (const ByteImage& chip : chips) ptrs.push_back(&chip);
  return stack_to_tensor(ptrs, device);
}

models::ModelOutputs run(const ModelFn& model_fn, const torch::Tensor& images,
                         const torch::Device& device, const std::string& amp) {
  // Any other amp text, and any device that is not CUDA, falls through to the plain call without
  // an error.
  if (device.is_cuda() && (amp == "bf16" || amp == "fp16")) {
    CudaAutocast guard(amp == "bf16" ? at::kBFloat16 : at::kHalf);
    return model_fn(images);
  }
  return model_fn(images);
}

}  // namespace detail

ArraySource::ArraySource(ByteImage image_rgb, Json geo, std::string name)
    : ArraySource(std::make_shared<const ByteImage>(detail::as_rgb_image(std::move(image_rgb))),
                  std::move(geo), std::move(name)) {}

// The base class is initialised before image_, so the shape is read while the pointer is still
// held and only then is the pointer moved. Axis 1 is the width and axis 0 the height.
ArraySource::ArraySource(std::shared_ptr<const ByteImage> image, Json geo, std::string name)
    : ImageSource(image->shape()[1], image->shape()[0], std::move(geo), std::move(name)),
      image_(std::move(image)) {}

ByteImage ArraySource::window(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                              int pad_value) const {
  return data::extract_chip(*image_, x0, y0, w, h, pad_value);
}

// The path is passed on as a copy, not moved, because the same argument list also opens it and the
// order of evaluation is not fixed.
RasterSource::RasterSource(std::filesystem::path path, std::vector<int> bands, std::string stretch)
    : RasterSource(path, data::detail::open(path), std::move(bands), std::move(stretch)) {}

RasterSource::RasterSource(std::filesystem::path path, const data::RasterDataset& ds,
                           std::vector<int> bands, std::string stretch)
    : ImageSource(ds.info().width, ds.info().height, ds.info().georef.to_json(),
                  path.filename().string()),
      path_(std::move(path)),
      stretch_(std::move(stretch)) {
  // With the default {1, 2, 3}, a one-band raster keeps {1}; a request for {4} on a three-band
  // raster keeps nothing and falls back to band 1 below.
  for (int b : bands) {
    if (b <= ds.info().count) bands_.push_back(b);
  }
  // The band list must be final here, because the percentile bounds are computed for exactly these
  // bands and every window passes both to the reader.
  if (bands_.empty()) bands_ = {1};
  // Computed once: without them the reader samples the whole raster again for every
  // window, which for a large raster costs more than reading the chips themselves.
  if (stretch_ == "percentile") stretch_bounds_ = data::compute_stretch(ds, bands_);
}

ByteImage RasterSource::window(std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                               int pad_value) const {
  return data::read_raster_window(path_, x0, y0, w, h,
                                  {.bands = bands_,
                                   .stretch = stretch_,
                                   .stretch_bounds = stretch_bounds_,
                                   .pad_value = pad_value});
}

std::unique_ptr<ImageSource> open_source(ByteImage image_rgb, Json geo) {
  return std::make_unique<ArraySource>(std::move(image_rgb), std::move(geo));
}

std::unique_ptr<ImageSource> open_source(const std::filesystem::path& src, Json geo) {
  const std::string suffix = detail::suffix_lower(src);
  if (std::find(RASTER_EXTS.begin(), RASTER_EXTS.end(), suffix) != RASTER_EXTS.end()) {
    return std::make_unique<RasterSource>(src);
  }
  std::optional<ByteImage> rgb = data::read_rgb(src);
  if (!rgb) throw core::FileNotFoundError("cannot read image " + src.string());
  return std::make_unique<ArraySource>(std::move(*rgb), std::move(geo), src.filename().string());
}

// ---------------------------------------------------------------------------
// Drivers

std::vector<Detection> predict_whole(const ImageSource& source, const ModelFn& model_fn,
                                     const LabelSpace& labelspace,
                                     std::array<std::int64_t, 2> size_hw, const Json& eval_cfg,
                                     const torch::Device& device, const WholeOptions& options) {
  torch::NoGradGuard no_grad;
  data::Sample sample;
  sample.image = std::make_shared<const ByteImage>(source.full());
  const data::Sample boxed = data::Letterbox(size_hw, options.pad_value)(sample);
  // The batch copies the pixels out of boxed, which also has to stay alive for its size and M_src
  // in the decoding call.
  const torch::Tensor images = detail::stack_to_tensor({boxed.image.get()}, device);
  const models::ModelOutputs outputs = detail::run(model_fn, images, device, options.amp);

  PostprocessOptions settings = decode_settings(eval_cfg);
  settings.straighten_2pt = straighten_setting(eval_cfg);
  auto per_image = postprocess(
      outputs, labelspace,
      {static_cast<double>(boxed.width()), static_cast<double>(boxed.height())},
      ImageAffines{boxed.M_src}, settings);
  // The batch held one image, so its list is the first; at() throws if postprocess returned none.
  return std::move(per_image.at(0));
}

std::vector<Detection> predict_tiled(const ImageSource& source, const ModelFn& model_fn,
                                     const LabelSpace& labelspace, std::int64_t chip,
                                     std::int64_t overlap, const Json& eval_cfg,
                                     const torch::Device& device, const TiledOptions& options) {
  torch::NoGradGuard no_grad;
  const StitchParams params = options.stitch_params.value_or(StitchParams{});
  // A batch size below 1 would read no chip at all and return no detection as if the image
  // held none.
  if (options.batch_size < 1) {
    throw core::ValueError("batch_size must be at least 1, got " +
                           std::to_string(options.batch_size));
  }
  const std::int64_t width = source.width(), height = source.height();
  const std::vector<data::ChipOrigin> grid = data::make_grid(width, height, chip, overlap);
  const auto n = static_cast<std::int64_t>(grid.size());
  const double dchip = static_cast<double>(chip);

  std::vector<Fragment> fragments;
  // With 20 chips and a batch size of 8 the ranges are 0 to 7, 8 to 15 and 16 to 19; the last
  // batch is simply smaller.
  for (std::int64_t start = 0; start < n; start += options.batch_size) {
    const std::int64_t stop = std::min(start + options.batch_size, n);
    std::vector<ByteImage> chips;
    chips.reserve(static_cast<std::size_t>(stop - start));
    for (std::int64_t i = start; i < stop; ++i) {
      const auto& [x0, y0] = grid[static_cast<std::size_t>(i)];
      chips.push_back(source.window(x0, y0, chip, chip, options.pad_value));
    }
    torch::Tensor batch = detail::to_tensor(chips, device);
    // The bytes are already converted into the batch, so they are released before the model runs.
    chips.clear();
    const models::ModelOutputs outputs = detail::run(model_fn, batch, device, options.amp);

    PostprocessOptions settings = decode_settings(eval_cfg);
    settings.straighten_2pt = false;  // stitching straightens the joined lines
    // No affine is given, so the points stay in chip pixels, which cut_flags expects.
    const auto per_chip = postprocess(outputs, labelspace, {dchip, dchip}, std::nullopt, settings);
    // Guards the indexing by i - start below, which would otherwise read past the end or pair
    // lines with the wrong chip.
    if (static_cast<std::int64_t>(per_chip.size()) != stop - start) {
      throw core::ValueError("postprocess returned " + std::to_string(per_chip.size()) +
                             " detection lists for a batch of " + std::to_string(stop - start) +
                             " chips");
    }
    for (std::int64_t i = start; i < stop; ++i) {
      const auto& [x0, y0] = grid[static_cast<std::size_t>(i)];
      const double dx = static_cast<double>(x0), dy = static_cast<double>(y0);
      const Affine shift = geometry::affine_translate(dx, dy);
      for (const Detection& det : per_chip[static_cast<std::size_t>(i - start)]) {
        // Must use the points before the shift. For a 512 px chip at x0 = 0 in a 1000 px wide
        // image, an end at x = 510 is within 4 px of the inner side at 512 and counts as cut; one
        // at x = 2, away from the other sides, does not, since that side is the image border.
        const std::array<bool, 2> flags =
            cut_flags(det.points, dx, dy, dchip, dchip, static_cast<double>(width),
                      static_cast<double>(height), params.edge_eps);
        // The chip number is the index in the whole grid, not in the batch, so it stays unique
        // across batches and stitching can tell chips apart.
        fragments.emplace_back(geometry::transform_points(det.points, shift), det.category_id,
                               det.score, i, flags);
      }
    }
    if (options.progress) options.progress(stop, n);
  }

  // Stitching waits for all batches because a line may cross chips that were read in different
  // ones.
  std::vector<Detection> stitched =
      stitch(fragments, params, &labelspace, straighten_setting(eval_cfg));
  std::vector<Detection> result;
  result.reserve(stitched.size());
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // Clamping edits the points in place, with the upper limit at the width and height themselves:
  // in a 1000 px wide image x = 1003.2 becomes 1000 and x = -1.5 becomes 0.
  for (Detection& det : stitched) {
    Points& p = det.points;
    for (Eigen::Index r = 0; r < p.rows(); ++r) {
      // Written as comparisons so that a NaN coordinate stays NaN, as a clip leaves it.
      if (p(r, 0) < 0.0) p(r, 0) = 0.0;
      if (p(r, 0) > w) p(r, 0) = w;
      if (p(r, 1) < 0.0) p(r, 1) = 0.0;
      if (p(r, 1) > h) p(r, 1) = h;
    }
    if (p.rows() < 2) continue;
    result.push_back(std::move(det));
  }
  return result;
}

// Copies the points, so the detections stay usable by the caller.
std::vector<data::LineInst> preds_to_lines(const std::vector<Detection>& preds) {
  std::vector<data::LineInst> lines;
  lines.reserve(preds.size());
  for (const Detection& det : preds) {
    lines.push_back(data::LineInst{.points = det.points,
                                   .category_id = det.category_id,
                                   .cut_ends = det.cut_ends.value_or(std::array<bool, 2>{false, false}),
                                   .score = det.score});
  }
  return lines;
}

}  // namespace quoril_tavrin::infer
