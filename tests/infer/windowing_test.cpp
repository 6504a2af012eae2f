/*
 * Exercises the path from an image to detected lines, using hand-written model functions in place
 * of a network. Image sources serve padded byte windows, to_tensor turns those into a batch, run
 * calls the model under the right autocast state, and predict_whole or predict_tiled map the
 * outputs back to image pixels. The fake models emit points as fractions of the frame, so the
 * expected pixel coordinates can be worked out by hand. Raster and file tests write small PNG and
 * VRT files into a temporary directory.
 */
#include "quoril_tavrin/infer/windowing.hpp"

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/data/geo.hpp"
#include "quoril_tavrin/data/tiling.hpp"
#include "quoril_tavrin/data/viz.hpp"
#include "quoril_tavrin/labelspace.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/points.hpp"
#include "support/temp_dir.hpp"
#include "support/labelspaces.hpp"

namespace quoril_tavrin::infer {
namespace {

using core::Json;
using data::ByteImage;
using quoril_tavrin::testing::expect_error;
using quoril_tavrin::testing::expect_points_near;
using quoril_tavrin::testing::pts;
using quoril_tavrin::testing::TempDir;

const torch::Device kCpu(torch::kCPU);
// Serves as a device label for the autocast tests; building it needs no GPU, and no tensor here is
// moved to it.
const torch::Device kCuda(torch::kCUDA);

// (h, w, 3) bytes whose pixel (x, y) is (x, y, x + y).
ByteImage ramp(std::int64_t h, std::int64_t w) {
  // The byte casts keep the low eight bits, so a pixel equals its coordinates only while x + y
  // stays at or below 255. The largest ramp used here, 40 x 30, peaks at 39 + 29 = 68.
  ByteImage img({h, w, 3});
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      img(y, x, 0) = static_cast<std::uint8_t>(x);
      img(y, x, 1) = static_cast<std::uint8_t>(y);
      img(y, x, 2) = static_cast<std::uint8_t>(x + y);
    }
  }
  return img;
}

ByteImage filled(std::int64_t h, std::int64_t w, std::array<std::uint8_t, 3> rgb) {
  ByteImage img({h, w, 3});
  for (std::int64_t i = 0; i < h * w; ++i) {
    // The flat index relies on interleaved row-major storage: pixel i owns the three bytes from 3
    // * i.
    for (int c = 0; c < 3; ++c) img[3 * i + c] = rgb[static_cast<std::size_t>(c)];
  }
  return img;
}

// A raster of 1 to 3 bands as a VRT over a PNG: band b reads channel b of the PNG.
std::filesystem::path write_vrt(const std::filesystem::path& dir, const std::string& stem, int bands,
                                bool georeferenced, std::int64_t w = 12, std::int64_t h = 8,
                                const std::string& type = "Byte") {
  // The PNG goes beside the VRT under the same stem because the XML names it relative to the VRT.
  // Two rasters in one directory therefore need different stems, or the second overwrites the
  // first one's pixels.
  data::save_rgb(dir / (stem + ".png"), ramp(h, w));
  std::string xml = "<VRTDataset rasterXSize=\"" + std::to_string(w) + "\" rasterYSize=\"" +
                    std::to_string(h) + "\">\n";
  if (georeferenced) {
    // North-up transform with 2-unit pixels: pixel corner (x, y) lies at (500000 + 2x, 4000000 -
    // 2y), so (3, 4) is (500006, 3999992).
    xml += "  <SRS>EPSG:32633</SRS>\n  <GeoTransform>500000, 2, 0, 4000000, 0, -2</GeoTransform>\n";
  }
  // Bands count from 1, in the VRT as in the PNG. More than three would name a PNG channel that
  // does not exist.
  for (int b = 1; b <= bands; ++b) {
    xml += "  <VRTRasterBand dataType=\"" + type + "\" band=\"" + std::to_string(b) +
           "\">\n    <SimpleSource>\n      <SourceFilename relativeToVRT=\"1\">" + stem +
           ".png</SourceFilename>\n      <SourceBand>" + std::to_string(b) +
           "</SourceBand>\n    </SimpleSource>\n  </VRTRasterBand>\n";
  }
  xml += "</VRTDataset>\n";
  const auto path = dir / (stem + ".vrt");
  quoril_tavrin::testing::write_file(path, xml);
  return path;
}

// Category 1 "road" with 3 vertices, category 2 "lane" with 2.
LabelSpace roads() { return testing::roads(3); }

constexpr float kOn = 6.0f;     // sigmoid ~0.9975
constexpr float kOff = -30.0f;  // never above a threshold

struct Query {
  int cls;                                    // 0-based class index, -1 for an empty slot
  float logit;
  std::vector<std::array<float, 2>> points;   // fractions of the frame; padded with the last
};

// Fixed outputs for a batch of `b`: the same queries for every image.
models::ModelOutputs fixed_outputs(std::int64_t b, const std::vector<Query>& queries) {
  const auto n = static_cast<std::int64_t>(queries.size());
  // Both class logits start far below any threshold, so a slot stays silent unless a query
  // switches on one class. The last dimension is 2 to match the road and lane categories.
  torch::Tensor logits = torch::full({b, n, 2}, kOff);
  torch::Tensor points = torch::zeros({b, n, 3, 2});
  for (std::int64_t i = 0; i < n; ++i) {
    const Query& q = queries[static_cast<std::size_t>(i)];
    // The slice writes the value to every image of the batch at once. A cls of -1 must skip this
    // step, since a negative index would select the last class.
    if (q.cls >= 0) logits.index_put_({torch::indexing::Slice(), i, q.cls}, q.logit);
    for (std::int64_t j = 0; j < 3; ++j) {
      // Repeats the last point once the list runs out: with two points, j = 2 gives min(2, 1) = 1.
      // Each query needs at least one point, even an empty slot, because size() - 1 on an empty
      // list wraps to a huge number.
      const auto& p = q.points[std::min<std::size_t>(static_cast<std::size_t>(j), q.points.size() - 1)];
      points.index_put_({torch::indexing::Slice(), i, j, 0}, p[0]);
      points.index_put_({torch::indexing::Slice(), i, j, 1}, p[1]);
    }
  }
  return {.pred_logits = logits, .pred_points = points};
}

// Has no nms_chamfer_px, so tests that use it run with the default duplicate suppression.
const Json kEval = {{"score_thresh", 0.5}, {"max_det", 10}};

// ---------------------------------------------------------------------------
// Image sources

TEST(ArraySource, GreyImagesBecomeThreeEqualChannels) {
  ByteImage grey({2, 3});
  for (std::int64_t i = 0; i < 6; ++i) grey[i] = static_cast<std::uint8_t>(10 * i);
  const ArraySource src(grey);
  EXPECT_EQ(src.width(), 3);
  EXPECT_EQ(src.height(), 2);
  EXPECT_EQ(src.name(), "");
  EXPECT_TRUE(src.geo().is_null());
  ASSERT_EQ(src.image().shape(), (std::vector<std::int64_t>{2, 3, 3}));
  // Arguments run x, y, width, height, while array shapes run height, width, channels; the 2 x 3
  // image makes a swap visible.
  const ByteImage win = src.window(0, 0, 3, 2);
  for (std::int64_t i = 0; i < 6; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(win[3 * i + c], 10 * i) << "pixel " << i;
  }
}

TEST(ArraySource, OtherElementTypesAreClippedAndTruncated) {
  data::NdArray<double> f({1, 2, 3});
  const double values[] = {-3.0, 0.5, 1.0, 254.7, 300.0, std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 6; ++i) f[i] = values[i];
  const ArraySource from_float(f);
  // Out-of-range values clamp to 0 or 255, fractions drop rather than round (254.7 gives 254), and
  // NaN becomes 0.
  const std::uint8_t want[] = {0, 0, 1, 254, 255, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(from_float.image()[i], want[i]) << "value " << values[i];

  data::NdArray<std::uint16_t> u16({1, 1, 3});
  // A plain narrowing cast would keep 1000 - 3 * 256 = 232; the expected 255 shows that clamping
  // comes first.
  u16[0] = 1000;
  u16[1] = 255;
  u16[2] = 7;
  const ArraySource from_u16(u16);
  EXPECT_EQ(from_u16.image()[0], 255);
  EXPECT_EQ(from_u16.image()[1], 255);
  EXPECT_EQ(from_u16.image()[2], 7);
}

TEST(ArraySource, ChannelsBeyondThreeAreDroppedAndFewerAreKept) {
  ByteImage rgba({2, 2, 4});
  // Bytes are 0 to 15, so pixel (1, 1) holds 12 to 15 and must keep 12, 13, 14. Packing the result
  // with the wrong stride would shift these values.
  for (std::int64_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i);
  const ArraySource four(rgba);
  ASSERT_EQ(four.image().shape(), (std::vector<std::int64_t>{2, 2, 3}));
  EXPECT_EQ(four.image()(1, 1, 0), rgba(1, 1, 0));
  EXPECT_EQ(four.image()(1, 1, 2), rgba(1, 1, 2));

  const ArraySource one(ByteImage({2, 2, 1}));
  EXPECT_EQ(one.image().shape(), (std::vector<std::int64_t>{2, 2, 1}));
  // The window reaches one row and one column past the 2 x 2 image, so padding too must follow the
  // source's channel count instead of assuming three.
  EXPECT_EQ(one.window(0, 0, 3, 3).shape(), (std::vector<std::int64_t>{3, 3, 1}));

  // One dimension gives a height but no width, so construction itself has to fail.
  expect_error<core::IndexError>([] { ArraySource(ByteImage({5})); }, "tuple index out of range");
}

TEST(ArraySource, WindowsArePaddedOutsideTheImage) {
  const ArraySource src(ramp(10, 10));
  for (const int pad : {114, 7}) {
    SCOPED_TRACE(pad);
    // The 114 case leaves the argument out to pin the default fill value; 7 checks that an
    // explicit one is used.
    const ByteImage win = pad == 114 ? src.window(6, 7, 8, 5) : src.window(6, 7, 8, 5, pad);
    ASSERT_EQ(win.shape(), (std::vector<std::int64_t>{5, 8, 3}));
    for (std::int64_t y = 0; y < 5; ++y) {
      for (std::int64_t x = 0; x < 8; ++x) {
        // The window starts at (6, 7) in a 10 x 10 image, so only its first 4 columns and first 3
        // rows hold pixels.
        const bool inside = 6 + x < 10 && 7 + y < 10;
        EXPECT_EQ(win(y, x, 0), inside ? 6 + x : pad) << x << ", " << y;
        // Channel 2 of the ramp is the coordinate sum, here (6 + x) + (7 + y) = 13 + x + y.
        EXPECT_EQ(win(y, x, 2), inside ? 13 + x + y : pad) << x << ", " << y;
      }
    }
  }
  EXPECT_EQ(src.full(), src.window(0, 0, 10, 10));
  EXPECT_EQ(src.full(), src.image());
}

TEST(ImageSource, TheBaseHasNoPixels) {
  const ImageSource base(10, 5, Json{{"crs", "EPSG:4326"}}, "x.png");
  EXPECT_EQ(base.width(), 10);
  EXPECT_EQ(base.height(), 5);
  EXPECT_EQ(base.geo(), (Json{{"crs", "EPSG:4326"}}));
  EXPECT_EQ(base.name(), "x.png");
  expect_error<core::NotImplementedError>([&] { base.window(0, 0, 1, 1); }, "");
  expect_error<core::NotImplementedError>([&] { base.full(); }, "");
}

TEST(RasterSource, BandsFollowTheRasterBandCount) {
  TempDir dir;
  struct Case {
    // Doubles as the file stem, so it must be unique among the cases.
    const char* name;
    int raster_bands;
    std::vector<int> asked;
    std::vector<int> want;
  };
  // Requested bands above the raster's count are dropped and the rest keep their order; if nothing
  // remains, band 1 is used.
  const Case cases[] = {{"one_band_default", 1, {1, 2, 3}, {1}},
                        {"two_bands_default", 2, {1, 2, 3}, {1, 2}},
                        {"three_bands_default", 3, {1, 2, 3}, {1, 2, 3}},
                        {"none_left_gives_band_1", 3, {4, 5}, {1}},
                        {"order_is_kept", 3, {3, 1, 2}, {3, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_vrt(dir.path(), c.name, c.raster_bands, true);
    const RasterSource src(path, c.asked);
    EXPECT_EQ(src.bands(), c.want);
    EXPECT_EQ(src.width(), 12);
    EXPECT_EQ(src.height(), 8);
    EXPECT_EQ(src.name(), std::string(c.name) + ".vrt");
    EXPECT_EQ(src.geo(), data::read_raster_georef(path).georef.to_json());
    EXPECT_FALSE(src.geo().is_null());
    const ByteImage win = src.window(9, 6, 5, 4, 3);
    // The source was built without a stretch argument, so this comparison also pins "percentile"
    // as its default. The window covers columns 9 to 13 and rows 6 to 9 of a 12 x 8 raster, so it
    // mixes pixels and fill.
    EXPECT_EQ(win, data::read_raster_window(path, 9, 6, 5, 4,
                                            {.bands = c.want, .stretch = "percentile", .pad_value = 3}));
    EXPECT_EQ(win(3, 4, 0), 3);  // outside the raster
  }
  // Band 3 of the ramp is x + y, read as the red channel.
  const RasterSource swapped(write_vrt(dir.path(), "swap", 3, false), {3, 1, 2}, "none");
  EXPECT_TRUE(swapped.geo().is_null());
  EXPECT_EQ(swapped.stretch(), "none");
  // Row 2, column 5 gives 2 + 5 = 7 from band 3; reading band 1 first would give 5.
  EXPECT_EQ(swapped.full()(2, 5, 0), 7);
}

TEST(RasterSource, EveryWindowIsStretchedWithTheWholeRastersBounds) {
  TempDir dir;
  // 16-bit samples x, y, x + y: the percentile stretch maps them through the bounds of the
  // whole raster, whichever window is read, so overlapping chips agree.
  const auto path = write_vrt(dir.path(), "deep", 3, false, 40, 30, "UInt16");
  const RasterSource src(path);
  ASSERT_TRUE(src.stretch_bounds().has_value());
  EXPECT_EQ(src.stretch_bounds()->size(), 3u);
  const ByteImage whole = src.full();
  // One window lies in the dark corner and the other in the bright one, so bounds taken per window
  // would stretch them differently from the whole raster. Both stay inside 40 x 30, which keeps
  // padding out of the comparison.
  for (const std::array<std::int64_t, 4>& r : {std::array<std::int64_t, 4>{0, 0, 6, 5},
                                               std::array<std::int64_t, 4>{30, 20, 10, 10}}) {
    EXPECT_EQ(src.window(r[0], r[1], r[2], r[3]), data::extract_chip(whole, r[0], r[1], r[2], r[3]))
        << r[0] << ", " << r[1];
  }
  EXPECT_FALSE(RasterSource(path, {1, 2, 3}, "none").stretch_bounds().has_value());
}

TEST(OpenSource, TheSuffixChoosesTheKindOfSource) {
  TempDir dir;
  const Json geo = {{"crs", "EPSG:4326"}};
  // GDAL and the image decoder both go by content, so one PNG serves every name.
  for (const char* name : {"scene.TIF", "photo.JPG", "no_suffix", "archive.tar.png"}) {
    data::save_rgb(dir.path() / name, ramp(4, 6));
  }
  const auto raster = open_source(dir.path() / "scene.TIF", geo);
  ASSERT_NE(dynamic_cast<const RasterSource*>(raster.get()), nullptr);
  // The geo argument does not reach a raster source: it reports the file's own georeference, and
  // this PNG has none. Image files below do take the passed value.
  EXPECT_TRUE(raster->geo().is_null());
  EXPECT_EQ(raster->name(), "scene.TIF");

  for (const char* name : {"photo.JPG", "no_suffix", "archive.tar.png"}) {
    SCOPED_TRACE(name);
    const auto src = open_source(dir.path() / name, geo);
    const auto* array = dynamic_cast<const ArraySource*>(src.get());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(src->name(), name);
    EXPECT_EQ(src->geo(), geo);
    EXPECT_EQ(array->image(), ramp(4, 6));  // channels come back in R, G, B order
  }

  // A missing file and an undecodable one must raise the same error type, with the full path in
  // the message.
  const auto missing = dir.path() / "missing.png";
  expect_error<core::FileNotFoundError>([&] { open_source(missing); },
                                        "cannot read image " + missing.string());
  quoril_tavrin::testing::write_file(dir.path() / "text.png", "not an image");
  expect_error<core::FileNotFoundError>([&] { open_source(dir.path() / "text.png"); },
                                        "cannot read image " + (dir.path() / "text.png").string());

  const auto array = open_source(ramp(3, 3), geo);
  EXPECT_EQ(array->geo(), geo);
  EXPECT_EQ(array->name(), "");
}

// ---------------------------------------------------------------------------
// Model call

TEST(ModelCall, ChipsBecomeAChannelFirstFloatBatch) {
  std::vector<ByteImage> chips;
  for (int i = 0; i < 4; ++i) chips.push_back(filled(8, 6, {255, 0, 51}));
  // Chips arrive as height, width, channel and leave as batch, channel, height, width. The sides 8
  // and 6 differ so that a transposed result fails.
  const torch::Tensor batch = detail::to_tensor(chips, kCpu);
  EXPECT_EQ(batch.sizes().vec(), (std::vector<std::int64_t>{4, 3, 8, 6}));
  EXPECT_EQ(batch.scalar_type(), torch::kFloat32);
  EXPECT_TRUE(batch.is_contiguous());
  EXPECT_TRUE(batch.device().is_cpu());
  EXPECT_TRUE(torch::equal(batch.select(1, 0), torch::ones({4, 8, 6})));
  EXPECT_TRUE(torch::equal(batch.select(1, 1), torch::zeros({4, 8, 6})));
  EXPECT_TRUE(torch::equal(batch.select(1, 2), torch::full({4, 8, 6}, 51.0f / 255.0f)));
  EXPECT_NEAR(batch[0][2][0][0].item<float>(), 0.2f, 1e-7f);

  const torch::Tensor one = detail::to_tensor({ramp(2, 3)}, kCpu);
  EXPECT_FLOAT_EQ(one[0][0][1][2].item<float>(), 2.0f / 255.0f);  // R of pixel (2, 1)
  EXPECT_FLOAT_EQ(one[0][1][1][2].item<float>(), 1.0f / 255.0f);  // G of pixel (2, 1)

  // Every byte value, in every channel and chip, is what LibTorch's conversion and
  // division by 255 give, bit for bit.
  std::vector<ByteImage> all;
  for (int i = 0; i < 3; ++i) {
    ByteImage chip({16, 16, 3});
    // Within one channel k grows by 3, so the value grows by 21 modulo 256. As 21 is odd, the 256
    // pixels take each byte value exactly once. The i * 31 offset makes the chips differ, so a
    // mix-up of their order shows.
    for (std::int64_t k = 0; k < chip.size(); ++k) chip[k] = static_cast<std::uint8_t>((k * 7 + i * 31) % 256);
    all.push_back(std::move(chip));
  }
  torch::Tensor bytes = torch::empty({3, 16, 16, 3}, torch::kUInt8);
  // 768 is 16 * 16 * 3, one whole chip. Indexing the first dimension of a fresh tensor gives a
  // contiguous block, which the raw copy depends on.
  for (int i = 0; i < 3; ++i) std::memcpy(bytes[i].data_ptr(), all[static_cast<std::size_t>(i)].data(), 768);
  EXPECT_TRUE(torch::equal(detail::to_tensor(all, kCpu),
                           bytes.to(torch::kFloat32).div_(255.0).permute({0, 3, 1, 2}).contiguous()));

  expect_error<core::ValueError>([] { detail::to_tensor({}, kCpu); },
                                 "need at least one array to stack");
  // Both chips hold 18 bytes, so comparing sizes alone would let them through; the shapes have to
  // be compared.
  expect_error<core::ValueError>([] { detail::to_tensor({ramp(2, 3), ramp(3, 2)}, kCpu); },
                                 "all input arrays must have the same shape");
}

TEST(ModelCall, MixedPrecisionOnlyOnCudaForBf16AndFp16) {
  struct Case {
    const char* name;
    torch::Device device;
    const char* amp;
    bool autocast;
    // Compared only in the cases where autocast is on.
    at::ScalarType dtype;
  };
  // The mode string is matched by exact case, so "BF16" leaves autocast off, and a CUDA device
  // with an index counts like one without.
  const Case cases[] = {{"cuda_bf16", kCuda, "bf16", true, at::kBFloat16},
                        {"cuda_fp16", kCuda, "fp16", true, at::kHalf},
                        {"cuda_index", torch::Device(torch::kCUDA, 1), "bf16", true, at::kBFloat16},
                        {"cuda_off", kCuda, "off", false, at::kHalf},
                        {"cuda_upper_case", kCuda, "BF16", false, at::kHalf},
                        {"cpu_fp16", kCpu, "fp16", false, at::kHalf}};
  // Stays on the CPU even for the CUDA cases: run must hand over this very tensor, and the lambda
  // only reads autocast flags, so no GPU work happens.
  const torch::Tensor images = torch::zeros({1, 3, 2, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen_enabled = false;
    at::ScalarType seen_dtype = at::kFloat;
    // Starts as the opposite of what is expected, so the check below also fails if the model
    // function was never called.
    bool cpu_enabled = true;
    const models::ModelOutputs want = fixed_outputs(1, {});
    const ModelFn fn = [&](const torch::Tensor& x) {
      EXPECT_TRUE(x.is_same(images));
      seen_enabled = at::autocast::is_enabled();
      seen_dtype = at::autocast::get_autocast_gpu_dtype();
      cpu_enabled = at::autocast::is_cpu_enabled();
      return want;
    };
    const models::ModelOutputs got = detail::run(fn, images, c.device, c.amp);
    EXPECT_TRUE(got.pred_logits.is_same(want.pred_logits));
    EXPECT_EQ(seen_enabled, c.autocast);
    if (c.autocast) {
      EXPECT_EQ(seen_dtype, c.dtype);
    }
    EXPECT_FALSE(cpu_enabled);
    // Autocast state outlives the call, so run has to put back both the flag and the dtype; a
    // leftover bf16 would leak into later cases and tests.
    EXPECT_FALSE(at::autocast::is_enabled());
    EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), at::kHalf);
  }
  const ModelFn failing = [](const torch::Tensor&) -> models::ModelOutputs {
    throw std::runtime_error("model failed");
  };
  // The state must be restored on the exception path too, not just after a normal return.
  EXPECT_THROW(detail::run(failing, images, kCuda, "bf16"), std::runtime_error);
  EXPECT_FALSE(at::autocast::is_enabled());
  EXPECT_EQ(at::autocast::get_autocast_gpu_dtype(), at::kHalf);
}

// ---------------------------------------------------------------------------
// Whole-image inference

TEST(PredictWhole, DetectionsMapBackThroughTheLetterboxWithoutClamping) {
  // A 40 x 20 image in a 32 x 32 frame: scale 0.8, 8 rows of border above and below.
  const ArraySource src(filled(20, 40, {200, 100, 50}));
  torch::Tensor seen;
  int calls = 0;
  const ModelFn fn = [&](const torch::Tensor& x) {
    ++calls;
    seen = x.clone();
    EXPECT_FALSE(torch::GradMode::is_enabled());
    // Four slots, two detections: the third has sigmoid(-1), about 0.27, below the 0.5 threshold,
    // and the fourth is an empty slot.
    return fixed_outputs(x.size(0), {{0, kOn, {{0.25f, 0.5f}, {0.5f, 0.5f}, {0.75f, 0.5f}}},
                                     {1, 5.0f, {{0.5f, 0.0f}, {0.5f, 0.25f}}},
                                     {0, -1.0f, {{0.1f, 0.1f}, {0.2f, 0.2f}}},
                                     {-1, kOff, {{0.0f, 0.0f}}}});
  };
  const auto dets = predict_whole(src, fn, roads(), {32, 32}, kEval, kCpu, {.pad_value = 100});
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(seen.sizes().vec(), (std::vector<std::int64_t>{1, 3, 32, 32}));
  EXPECT_FLOAT_EQ(seen[0][0][0][0].item<float>(), 100.0f / 255.0f);   // border
  EXPECT_FLOAT_EQ(seen[0][0][16][16].item<float>(), 200.0f / 255.0f);  // image
  EXPECT_FLOAT_EQ(seen[0][0][31][31].item<float>(), 100.0f / 255.0f);

  ASSERT_EQ(dets.size(), 2u);
  EXPECT_EQ(dets[0].category_id, 1);
  EXPECT_NEAR(dets[0].score, 1.0 / (1.0 + std::exp(-6.0)), 1e-12);
  // Each point goes from fraction to frame pixel, loses the border, then is divided by the scale:
  // (0.25, 0.5) is (8, 16) in the frame and (8 / 0.8, (16 - 8) / 0.8) = (10, 10) in the image.
  expect_points_near(dets[0].points, pts({{10, 10}, {20, 10}, {30, 10}}), 1e-9);
  // A whole image has no chip borders that could cut a line, so the flags stay unset rather than
  // false.
  EXPECT_FALSE(dets[0].cut_ends.has_value());
  // The top of this line lies in the border: above the image, kept as it is.
  EXPECT_EQ(dets[1].category_id, 2);
  // Frame row 0 maps to (0 - 8) / 0.8 = -10 and frame row 8 to 0, the image's top edge.
  expect_points_near(dets[1].points, pts({{20, -10}, {20, 0}}), 1e-9);
}

TEST(PredictWhole, EvalSettings) {
  const ArraySource src(filled(64, 64, {0, 0, 0}));
  int calls = 0;
  // Two road lines 4 px apart and a third 32 px away.
  const ModelFn fn = [&](const torch::Tensor& x) {
    ++calls;
    // In the 64-px frame the lines lie at y = 32, 36 and 0, so only the first two are within the
    // default 20 px of each other.
    return fixed_outputs(x.size(0), {{0, 5.0f, {{0.0f, 0.5f}, {1.0f, 0.5f}}},
                                     {0, 4.0f, {{0.0f, 0.5625f}, {1.0f, 0.5625f}}},
                                     {0, 3.0f, {{0.0f, 0.0f}, {1.0f, 0.0f}}}});
  };
  // Without nms_chamfer_px the duplicates are suppressed at 20 px.
  EXPECT_EQ(predict_whole(src, fn, roads(), {64, 64}, kEval, kCpu).size(), 2u);
  // A distance of 0 turns suppression off, so all three lines come back.
  const Json no_nms = {{"score_thresh", 0.5}, {"max_det", 10}, {"nms_chamfer_px", 0}};
  EXPECT_EQ(predict_whole(src, fn, roads(), {64, 64}, no_nms, kCpu).size(), 3u);
  // Settings are converted leniently: the string "0.5" is read as a number and 1.9 is cut to 1.
  // Rounding would give 2 and keep two lines.
  const Json top_one = {{"score_thresh", "0.5"}, {"max_det", 1.9}, {"nms_chamfer_px", 0}};
  EXPECT_EQ(predict_whole(src, fn, roads(), {64, 64}, top_one, kCpu).size(), 1u);

  calls = 0;
  expect_error<core::KeyError>(
      [&] { predict_whole(src, fn, roads(), {64, 64}, Json{{"score_thresh", 0.5}}, kCpu); },
      "'max_det'");
  EXPECT_EQ(calls, 1);  // the settings are read after the model call
  // A key that is present but null is a type error, unlike the missing key above.
  EXPECT_THROW(predict_whole(src, fn, roads(), {64, 64},
                             Json{{"score_thresh", 0.5}, {"max_det", nullptr}}, kCpu),
               core::TypeError);
}

// ---------------------------------------------------------------------------
// Tiled inference

// A toy detector: in every chip, the bright pixels of the red channel (one row of them) become
// one lane line from their first column to the end of their last, at the row's centre.
models::ModelOutputs bright_row_detector(const torch::Tensor& x) {
  // The width scales both axes, so this detector is right only for square chips.
  const std::int64_t b = x.size(0), side = x.size(3);
  models::ModelOutputs out = fixed_outputs(b, {{-1, kOff, {{0.0f, 0.0f}}}});
  for (std::int64_t i = 0; i < b; ++i) {
    // The row value 255 becomes 1.0 and passes, while the background 20 becomes about 0.08. Any
    // fill has to stay below 0.9 too, or it would be taken for line.
    const torch::Tensor nz = torch::nonzero(x[i][0] > 0.9f);
    if (nz.size(0) == 0) continue;
    const float row = static_cast<float>(nz.select(1, 0).min().item<std::int64_t>());
    const float x_lo = static_cast<float>(nz.select(1, 1).min().item<std::int64_t>());
    // Adds one to reach the far side of the last bright pixel: last column 94 gives an end at 95.
    const float x_hi = static_cast<float>(nz.select(1, 1).max().item<std::int64_t>()) + 1.0f;
    const auto s = static_cast<float>(side);
    out.pred_logits[i][0][1] = kOn;
    // A lane has two vertices, so the third row only fills the tensor and repeats the end.
    out.pred_points[i][0] = torch::tensor({{x_lo / s, (row + 0.5f) / s},
                                           {x_hi / s, (row + 0.5f) / s},
                                           {x_hi / s, (row + 0.5f) / s}});
  }
  return out;
}

// A 100 x 40 image with a bright row 20 from column 5 to 94; 64-px chips overlapping by 32
// give the grid x0 = 0, 32, 36 on the single row y0 = 0.
ArraySource line_image() {
  // The stride is 64 - 32 = 32, but a chip at 64 would run past column 100, so the last one is
  // pulled back to 100 - 64 = 36. The image is 40 rows high, which leaves the lower 24 rows of
  // each chip as fill.
  ByteImage img = filled(40, 100, {20, 20, 20});
  for (std::int64_t x = 5; x < 95; ++x) img(20, x, 0) = 255;
  return ArraySource(std::move(img));
}

TEST(PredictTiled, FragmentsOfNeighbouringChipsAreStitchedIntoOneLine) {
  const ArraySource src = line_image();
  std::vector<std::int64_t> batches;
  std::vector<std::array<std::int64_t, 2>> progress;
  const ModelFn fn = [&](const torch::Tensor& x) {
    batches.push_back(x.size(0));
    EXPECT_FALSE(torch::GradMode::is_enabled());
    return bright_row_detector(x);
  };
  const auto dets = predict_tiled(
      src, fn, roads(), 64, 32, kEval, kCpu,
      {.batch_size = 2, .progress = [&](std::int64_t done, std::int64_t total) {
         progress.push_back({done, total});
       }});
  // Three chips in batches of two leave a final batch of one, and progress reports the running
  // total after each batch.
  EXPECT_EQ(batches, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(progress, (std::vector<std::array<std::int64_t, 2>>{{2, 3}, {3, 3}}));
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].category_id, 2);
  // The fragments span 5 to 64, 32 to 95 and 36 to 95. Joined, they leave only the line's true
  // ends, so neither end counts as cut.
  expect_points_near(dets[0].points, pts({{5, 20.5}, {95, 20.5}}), 1e-6);
  ASSERT_TRUE(dets[0].cut_ends.has_value());
  EXPECT_EQ(*dets[0].cut_ends, (std::array<bool, 2>{false, false}));
}

TEST(PredictTiled, WithoutStitchingEveryChipKeepsItsFragmentAndCutFlags) {
  const ArraySource src = line_image();
  StitchParams off;
  off.enabled = false;
  const auto dets = predict_tiled(src, bright_row_detector, roads(), 64, 32, kEval, kCpu,
                                  {.stitch_params = off});
  ASSERT_EQ(dets.size(), 3u);
  // Chip 0 ends at an inner border on the right; chip 32 starts at one on the left and
  // ends on the image's own right edge band; chip 36 likewise.
  expect_points_near(dets[0].points, pts({{5, 20.5}, {64, 20.5}}), 1e-6);
  EXPECT_EQ(*dets[0].cut_ends, (std::array<bool, 2>{false, true}));
  // In the chip at 32 the row covers local columns 0 to 62, so the detector ends it at 63, and 63
  // + 32 = 95.
  expect_points_near(dets[1].points, pts({{32, 20.5}, {95, 20.5}}), 1e-6);
  EXPECT_EQ(*dets[1].cut_ends, (std::array<bool, 2>{true, false}));
  expect_points_near(dets[2].points, pts({{36, 20.5}, {95, 20.5}}), 1e-6);
  EXPECT_EQ(*dets[2].cut_ends, (std::array<bool, 2>{true, false}));
}

TEST(PredictTiled, StitchedLinesAreClampedToTheImage) {
  // One 64-px chip over a 64 x 40 image: the lower 24 rows of the chip are fill.
  const ArraySource src(filled(40, 64, {0, 0, 0}));
  const ModelFn fn = [](const torch::Tensor& x) {
    // The first line runs from y = 0.25 * 64 = 16 to 0.875 * 64 = 56, past the image's 40 rows;
    // the second lies at 48 to 60. Unlike predict_whole, the tiled path clamps such points, and it
    // keeps the second line although it shrinks to zero length.
    return fixed_outputs(x.size(0), {{1, kOn, {{0.5f, 0.25f}, {0.5f, 0.875f}}},
                                     {1, 5.0f, {{0.125f, 0.75f}, {0.125f, 0.9375f}}}});
  };
  const auto dets = predict_tiled(src, fn, roads(), 64, 16, kEval, kCpu);
  ASSERT_EQ(dets.size(), 2u);
  expect_points_near(dets[0].points, pts({{32, 16}, {32, 40}}), 1e-9);
  // Wholly inside the fill: both vertices land on the bottom edge.
  expect_points_near(dets[1].points, pts({{8, 40}, {8, 40}}), 1e-9);
}

TEST(PredictTiled, EmptyGridsAndBadBatchSizes) {
  int calls = 0;
  int reported = 0;
  const ModelFn fn = [&](const torch::Tensor& x) {
    ++calls;
    return fixed_outputs(x.size(0), {});
  };
  const ProgressFn progress = [&](std::int64_t, std::int64_t) { ++reported; };
  // The base source raises on any read, so these runs prove that no chip is read.
  const ImageSource empty(0, 0);
  // The settings object is empty, yet no key error is raised: with no chips, the settings are not
  // read.
  EXPECT_TRUE(predict_tiled(empty, fn, roads(), 64, 16, Json::object(), kCpu,
                            {.progress = progress}).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reported, 0);

  // This size does produce chips, so the batch size has to be rejected before the first read, or
  // the base source's own error would appear instead.
  const ImageSource big(500, 500);
  for (const std::int64_t bs : {0, -3}) {
    SCOPED_TRACE(bs);
    expect_error<core::ValueError>(
        [&] { predict_tiled(big, fn, roads(), 64, 16, kEval, kCpu, {.batch_size = bs}); },
        "batch_size must be at least 1, got " + std::to_string(bs));
  }

  const ArraySource src(filled(10, 10, {0, 0, 0}));
  expect_error<core::KeyError>(
      [&] { predict_tiled(src, fn, roads(), 64, 16, Json{{"max_det", 3}}, kCpu); },
      "'score_thresh'");
  // The one chip had already gone through the model when the missing setting was noticed, as in
  // predict_whole.
  EXPECT_EQ(calls, 1);
}

TEST(PredsToLines, CarriesScoreAndCutFlags) {
  std::vector<Detection> dets(2);
  dets[0] = {.category_id = 2, .score = 0.75, .points = pts({{0, 0}, {1, 1}}), .cut_ends = std::array<bool, 2>{true, false}};
  // Leaves cut_ends unset, which must turn into two false flags in the line.
  dets[1] = {.category_id = 1, .score = 0.5, .points = pts({{2, 2}, {3, 3}, {4, 4}})};
  const auto lines = preds_to_lines(dets);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category_id, 2);
  EXPECT_EQ(lines[0].score, 0.75);
  EXPECT_EQ(lines[0].cut_ends, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(lines[1].cut_ends, (std::array<bool, 2>{false, false}));
  EXPECT_FALSE(lines[1].iscrowd);
  // A tolerance of zero: the points must carry over unchanged.
  expect_points_near(lines[1].points, dets[1].points, 0.0);
}

}  // namespace
}  // namespace quoril_tavrin::infer
