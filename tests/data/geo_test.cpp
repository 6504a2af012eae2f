#include "quoril_tavrin/data/geo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"
#include "support/expect_error.hpp"
#include "support/files.hpp"
#include "support/geo_fixtures.hpp"
#include "support/points.hpp"
#include "support/temp_dir.hpp"

namespace quoril_tavrin::data {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::pts;
using testing::RasterParams;
using testing::throws_with;

// A UTM 33N raster of 2 m pixels whose top-left corner is (500000, 4000000).
constexpr std::array<double, 6> kGt{500000.0, 2.0, 0.0, 4000000.0, 0.0, -2.0};

TEST(GeoRef, WorldToPixelInvertsTheGeotransformAndWindowsShiftTheOrigin) {
  GeoRef g{GeoTransform::from_gdal(kGt), "EPSG:32633"};
  testing::expect_points_near(g.world_to_pixel(pts({{500010, 3999990}, {500000, 4000000}})),
                              pts({{5, 5}, {0, 0}}), 0.0);
  // A window's pixel (0, 0) is the parent's pixel (x0, y0).
  const GeoRef w = g.window(3, 4);
  testing::expect_points_near(w.pixel_to_world(pts({{0, 0}, {1, 1}})),
                              g.pixel_to_world(pts({{3, 4}, {4, 5}})), 0.0);

  // A rotated transform still round-trips.
  GeoRef r{GeoTransform{0.5, 0.25, 10.0, -0.25, -0.5, 20.0}, ""};
  const Points px = pts({{3.5, 7.25}, {-1, 2}});
  testing::expect_points_near(r.world_to_pixel(r.pixel_to_world(px)), px, 1e-12);

  EXPECT_TRUE(throws_with<core::ValueError>(
      [] { GeoRef{GeoTransform{0, 0, 0, 0, 0, 0}, ""}.world_to_pixel(pts({{1, 1}})); },
      "geotransform is not invertible: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]"));
}

TEST(GeoRef, JsonHoldsGdalCoefficientsAndCrsOrNullWithoutGeoreference) {
  GeoRef g{GeoTransform::from_gdal(kGt), "EPSG:32633"};
  EXPECT_EQ(core::dump_json(g.to_json()),
            R"({"geotransform": [500000.0, 2.0, 0.0, 4000000.0, 0.0, -2.0], "crs": "EPSG:32633"})");
  EXPECT_TRUE(GeoRef{}.to_json().is_null());
  // A window of a raster without georeference describes its place in the raster's frame.
  EXPECT_EQ(core::dump_json(GeoRef{}.window(8, 16).to_json()),
            R"({"geotransform": [8.0, 1.0, 0.0, 16.0, 0.0, 1.0], "crs": null})");
}

class GeoRaster : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const RasterParams& params) {
    const fs::path p = dir_.path() / name;
    EXPECT_TRUE(testing::write_raster(p, params)) << name;
    return p;
  }
  testing::TempDir dir_;
};

TEST_F(GeoRaster, ReportsSizeBandsTypeAndGeoreference) {
  RasterParams params{.width = 7, .height = 5, .bands = 2, .type = GDT_UInt16, .geotransform = kGt,
                  .epsg = 32633};
  const RasterInfo info = read_raster_georef(write("utm.tif", params));
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.height, 5);
  EXPECT_EQ(info.count, 2);
  EXPECT_EQ(info.dtype, "uint16");
  EXPECT_EQ(info.georef.crs, "EPSG:32633");
  EXPECT_EQ(info.georef.transform.to_gdal(), kGt);

  const RasterInfo plain = read_raster_georef(write("plain.tif", {.type = GDT_Float32}));
  EXPECT_EQ(plain.dtype, "float32");
  EXPECT_EQ(plain.georef.crs, "");
  EXPECT_TRUE(plain.georef.transform.is_identity());
  EXPECT_TRUE(plain.georef.to_json().is_null());

  EXPECT_EQ(image_size(write("photo.png", {.width = 9, .height = 4, .driver = "PNG"})),
            (std::array<std::int64_t, 2>{9, 4}));
}

// GDAL's default cache, a share of the machine's memory, grows by the windows of a large
// raster read once each; the library bounds it unless the user sets GDAL_CACHEMAX.
TEST_F(GeoRaster, ReadingBoundsGdalsBlockCache) {
  if (std::getenv("GDAL_CACHEMAX") != nullptr) GTEST_SKIP() << "GDAL_CACHEMAX is set";
  read_raster_georef(write("small.tif", {}));
  EXPECT_EQ(GDALGetCacheMax64(), GDAL_CACHE_BYTES);
}

TEST_F(GeoRaster, MissingAndUnreadableFilesRaiseTheirKinds) {
  const fs::path missing = dir_.path() / "none.tif";
  EXPECT_TRUE(throws_with<core::FileNotFoundError>(
      [&] { read_raster_georef(missing); },
      "[Errno 2] No such file or directory: '" + missing.string() + "'"));
  const fs::path junk = dir_.path() / "junk.tif";
  testing::write_file(junk, "not a raster");
  try {
    read_raster_georef(junk);
    ADD_FAILURE() << "nothing thrown";
  } catch (const core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(junk.string() + ": cannot open raster: ", 0), 0u)
        << e.what();
  }
}

// A grey, uncompressed TIFF of one strip whose header claims `w` x `h` pixels and holds no
// pixel data at all: 122 bytes.
std::string tiff_header_only(std::uint32_t w, std::uint32_t h) {
  std::string out("II*\0\x08\0\0\0", 8);
  auto u16 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  const std::uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  const std::uint32_t entries[9][3] = {{256, 4, w}, {257, 4, h},      {258, 3, 8},
                                       {259, 3, 1}, {262, 3, 1},      {273, 4, data_at},
                                       {277, 3, 1}, {278, 4, h},      {279, 4, w * h}};
  u16(9);
  for (const auto& [tag, type, value] : entries) {
    u16(tag), u16(type), u32(1);
    if (type == 3) u16(value), u16(0);
    else u32(value);
  }
  u32(0);
  return out;
}

// The same as a BigTIFF, whose 64-bit strip offset is `offset`.
std::string bigtiff_header_only(std::uint32_t w, std::uint32_t h, std::uint64_t offset) {
  std::string out("II+\0\x08\0\0\0", 8);
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(16, 8);  // the first directory
  const std::uint64_t entries[9][3] = {{256, 4, w}, {257, 4, h},      {258, 3, 8},
                                       {259, 3, 1}, {262, 3, 1},      {273, 16, offset},
                                       {277, 3, 1}, {278, 4, h},      {279, 16, std::uint64_t{w} * h}};
  put(9, 8);
  for (const auto& [tag, type, value] : entries) {
    put(tag, 2), put(type, 2), put(1, 8), put(value, 8);
  }
  put(0, 8);
  return out;
}

TEST_F(GeoRaster, AHeaderClaimingMoreThanTheFileHoldsFailsBeforeTheWholeReadAllocates) {
  // Refused before the whole read allocates, naming what the header claims.
  auto expect_truncated = [](const fs::path& path) {
    try {
      read_raster_rgb(path, {.bands = {1}});
      ADD_FAILURE() << "nothing thrown for " << path;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": truncated raster: its header claims "
                                            "20000 x 20000 pixels, whose data would end at byte ", 0),
                0u)
          << e.what();
    }
  };
  const fs::path lying = dir_.path() / "lying.tif";
  testing::write_file(lying, tiff_header_only(20000, 20000));
  ASSERT_EQ(fs::file_size(lying), 122u);
  EXPECT_EQ(read_raster_georef(lying).width, 20000);
  expect_truncated(lying);
  // A strip offset so large that offset plus size wraps around to byte 50.
  const fs::path wrapping = dir_.path() / "wrapping.tif";
  testing::write_file(wrapping, bigtiff_header_only(20000, 20000, 0 - std::uint64_t{20000} * 20000 + 50));
  expect_truncated(wrapping);
  // Files that hold what they claim read whole: a large one compressed to a few kilobytes,
  // and a sparse one whose blocks have no data at all.
  testing::register_gdal_for_tests();
  for (const char* option : {"COMPRESS=DEFLATE", "SPARSE_OK=TRUE"}) {
    SCOPED_TRACE(option);
    const fs::path path = dir_.path() / (std::string(option).substr(0, 6) + ".tif");
    const char* options[] = {option, "TILED=YES", nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 5000, 5000, 1,
                                 GDT_Byte, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    if (std::string_view(option) == "COMPRESS=DEFLATE") {
      GDALFillRaster(GDALGetRasterBand(ds, 1), 7.0, 0.0);
    }
    GDALClose(ds);
    ASSERT_LT(fs::file_size(path), 1u << 20);
    const ByteImage whole = read_raster_rgb(path, {.bands = {1}, .stretch = "none"});
    EXPECT_EQ(whole.shape(), (std::vector<std::int64_t>{5000, 5000, 3}));
  }
}

TEST_F(GeoRaster, WindowPadsOutsideTheRasterAndMapsBandsToChannels) {
  // Band b at (x, y) holds b * 10 + x + y.
  const RasterDataset ds = detail::open(write("rgb.tif", {.width = 4, .height = 3}));
  const ByteImage w = read_raster_window(ds, -1, 1, 3, 3,
                                         {.bands = {3, 1, 2}, .stretch = "none", .pad_value = 7});
  ASSERT_EQ(w.shape(), (std::vector<std::int64_t>{3, 3, 3}));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(w(0, 0, c), 7) << "left of the raster";
    EXPECT_EQ(w(2, 1, c), 7) << "below the raster";
  }
  // Window pixel (1, 0) is raster pixel (0, 1).
  EXPECT_EQ(w(0, 1, 0), 31);
  EXPECT_EQ(w(0, 1, 1), 11);
  EXPECT_EQ(w(0, 1, 2), 21);
  EXPECT_EQ(w(1, 2, 0), 33);  // raster (1, 2)

  // One band gives three equal channels; two bands repeat the second.
  const ByteImage grey = read_raster_window(ds, 0, 0, 2, 1, {.bands = {2}, .stretch = "none"});
  EXPECT_EQ(grey(0, 1, 0), 21);
  EXPECT_EQ(grey(0, 1, 2), 21);
  const ByteImage two = read_raster_window(ds, 0, 0, 1, 1, {.bands = {1, 3}, .stretch = "none"});
  EXPECT_EQ(two(0, 0, 0), 10);
  EXPECT_EQ(two(0, 0, 1), 30);
  EXPECT_EQ(two(0, 0, 2), 30);

  // The whole-raster read is the window over the raster.
  EXPECT_EQ(read_raster_rgb(ds.path(), {.stretch = "none"}),
            read_raster_window(ds, 0, 0, 4, 3, {.stretch = "none"}));
}

TEST_F(GeoRaster, PercentileStretchSpreadsWideSamplesAndLeavesBytesAlone) {
  // 100 samples 0, 100, ..., 9900 in one 16-bit band.
  const RasterDataset wide = detail::open(
      write("wide.tif", {.width = 10, .height = 10, .bands = 1, .type = GDT_UInt16,
                         .value = [](int, std::int64_t x, std::int64_t y) {
                           return static_cast<double>((x + 10 * y) * 100);
                         }}));
  const StretchBounds b = compute_stretch(wide, {1});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NEAR(b[0].lo, 198.0, 1e-9);
  EXPECT_NEAR(b[0].hi, 9702.0, 1e-9);
  const ByteImage s = read_raster_window(wide, 0, 0, 10, 10, {.bands = {1}});
  EXPECT_EQ(s(0, 0, 0), 0);     // below the 2nd percentile
  EXPECT_EQ(s(0, 3, 0), 3);     // (300 - 198) / 9504 * 255 = 2.74
  EXPECT_EQ(s(5, 0, 0), 129);   // (5000 - 198) / 9504 * 255 = 128.84
  EXPECT_EQ(s(9, 9, 0), 255);   // above the 98th
  // Without a stretch the samples are clipped to 8 bits.
  const ByteImage clip = read_raster_window(wide, 0, 0, 3, 1, {.bands = {1}, .stretch = "none"});
  EXPECT_EQ(clip(0, 0, 0), 0);
  EXPECT_EQ(clip(0, 1, 0), 100);
  EXPECT_EQ(clip(0, 2, 0), 200);

  const RasterDataset bytes = detail::open(write("bytes.tif", {.width = 4, .height = 3}));
  EXPECT_EQ(compute_stretch(bytes, {1, 2})[1].hi, 255.0);
  EXPECT_EQ(read_raster_window(bytes, 0, 0, 4, 3, {}),
            read_raster_window(bytes, 0, 0, 4, 3, {.stretch = "none"}));
}

TEST_F(GeoRaster, UnstretchedSamplesOfEveryTypeAreClippedToBytes) {
  // Samples below 0, inside 0..255 and above 255, one column each; bytes are read directly
  // by GDAL for the integer types, per sample for the others, with the same result.
  const std::vector<double> ints{-300, -1, 0, 77, 255, 256, 30000};
  const std::vector<std::uint8_t> clipped{0, 0, 0, 77, 255, 255, 255};
  struct Case {
    GDALDataType type;
    std::vector<double> samples;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {GDT_Int16, ints, clipped},
      {GDT_Int32, ints, clipped},
      {GDT_UInt16, {0, 77, 255, 256, 65535}, {0, 77, 255, 255, 255}},
      {GDT_UInt32, {0, 77, 255, 256, 70000}, {0, 77, 255, 255, 255}},
      {GDT_Float32, {-0.5, 0.75, 77.9, 254.7, 255.5, 1e6}, {0, 0, 77, 254, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(GDALGetDataTypeName(c.type));
    const auto n = static_cast<std::int64_t>(c.samples.size());
    const fs::path p = write(std::string(GDALGetDataTypeName(c.type)) + ".tif",
                             {.width = n, .height = 2, .bands = 1, .type = c.type,
                              .value = [&](int, std::int64_t x, std::int64_t) {
                                return c.samples[static_cast<std::size_t>(x)];
                              }});
    const ByteImage got = read_raster_window(p, -1, 1, n + 1, 2, {.bands = {1}, .stretch = "none"});
    for (std::int64_t x = 0; x < n; ++x) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(got(0, x + 1, ch), c.want[static_cast<std::size_t>(x)]) << "column " << x;
      }
    }
    EXPECT_EQ(got(0, 0, 0), 114);  // left of the raster
    EXPECT_EQ(got(1, 1, 0), 114);  // below it
  }
  // Given bounds other than (0, 255), 8-bit samples are stretched.
  const ByteImage s = read_raster_window(write("b.tif", {.width = 4, .height = 1}), 0, 0, 1, 1,
                                         {.stretch_bounds = StretchBounds{{0, 255}, {0, 255}, {10, 20}}});
  EXPECT_EQ(s(0, 0, 0), 10);
  EXPECT_EQ(s(0, 0, 1), 20);
  EXPECT_EQ(s(0, 0, 2), 255);  // band 3 holds 30, above its bound 20
}

TEST_F(GeoRaster, CachedDatasetsFollowTheirFilesAndStayBounded) {
  auto raster = [](int base) {
    return RasterParams{.width = 6, .height = 4,
                        .value = [base](int b, std::int64_t x, std::int64_t y) {
                          return static_cast<double>(base + b + x + 6 * y);
                        }};
  };
  const fs::path p = write("changing.tif", raster(0));
  EXPECT_EQ(read_raster_window(p, 0, 0, 1, 1, {.stretch = "none"})(0, 0, 0), 1);
  // Rewritten in place, then replaced by a larger raster: every read sees the file as it is.
  write("changing.tif", raster(100));
  EXPECT_EQ(read_raster_window(p, 0, 0, 1, 1, {.stretch = "none"})(0, 0, 0), 101);
  write("changing.tif", {.width = 9, .height = 4});
  EXPECT_EQ(read_raster_georef(p).width, 9);
  fs::remove(p);
  EXPECT_THROW(read_raster_georef(p), core::FileNotFoundError);

  // Datasets in use are not shared: threads reading one raster window by window at once
  // all read what a single read gives.
  const fs::path shared = write("shared.tif", {.width = 64, .height = 64});
  const ByteImage whole = read_raster_rgb(shared, {.stretch = "none"});
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const int x0 = (7 * i + 13 * t) % 48, y0 = (5 * i + 3 * t) % 48;
        const ByteImage w = read_raster_window(shared, x0, y0, 16, 16, {.stretch = "none"});
        for (int y = 0; y < 16; ++y) {
          for (int x = 0; x < 16; ++x) {
            for (int ch = 0; ch < 3; ++ch) mismatches[t] += w(y, x, ch) != whole(y0 + y, x0 + x, ch);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));

  // Many rasters opened and closed leave a bounded number open.
  for (int i = 0; i < 20; ++i) read_raster_georef(write("many" + std::to_string(i) + ".tif", {}));
  EXPECT_LE(detail::idle_dataset_count(), 8u);
  EXPECT_GE(detail::idle_dataset_count(), 1u);
}

TEST_F(GeoRaster, BadReadSettingsAreRejected) {
  const RasterDataset ds = detail::open(write("rgb.tif", {.width = 4, .height = 3}));
  const std::string p = ds.path().string();
  struct Case {
    const char* name;
    RasterReadOptions opts;
    std::int64_t w;
    std::string message;
  };
  const Case cases[] = {
      {"band_too_high", {.bands = {1, 4}}, 2, p + ": band 4 out of range: the raster has 3 band(s)"},
      {"band_zero", {.bands = {0}}, 2, p + ": band 0 out of range: the raster has 3 band(s)"},
      {"no_bands", {.bands = {}}, 2, "bands must not be empty"},
      {"stretch", {.stretch = "linear"}, 2, "stretch must be 'percentile' or 'none', got 'linear'"},
      {"pad", {.pad_value = 256}, 2, "pad_value must be in 0..255, got 256"},
      {"bounds_length", {.stretch_bounds = StretchBounds{{0, 1}}}, 2,
       "stretch_bounds has 1 entries for 3 band(s)"},
      {"negative", {}, -1, "window size must not be negative, got -1 x 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { read_raster_window(ds, 0, 0, c.w, 2, c.opts); }, c.message));
  }
}

TEST(GeoCrs, NamesCrsByAuthorityAndRecognisesEsriWkt) {
  EXPECT_EQ(crs_to_string(Crs::from_user_input("EPSG:4326")), "EPSG:4326");
  // The form a Shapefile's .prj usually has: ESRI WKT without identifiers.
  const char* esri =
      R"(PROJCS["WGS_1984_UTM_Zone_33N",GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",)"
      R"(SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],)"
      R"(UNIT["Degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
      R"(PARAMETER["False_Easting",500000.0],PARAMETER["False_Northing",0.0],)"
      R"(PARAMETER["Central_Meridian",15.0],PARAMETER["Scale_Factor",0.9996],)"
      R"(PARAMETER["Latitude_Of_Origin",0.0],UNIT["Meter",1.0]])";
  EXPECT_EQ(crs_to_string(Crs::from_wkt(esri)), "EPSG:32633");
  // A CRS without a code comes back as its WKT, which PROJ reads again.
  const std::string local = crs_to_string(Crs::from_wkt(R"(LOCAL_CS["site grid"])"));
  EXPECT_NE(local.find("site grid"), std::string::npos) << local;
  EXPECT_NO_THROW(Crs::from_user_input(local));

  EXPECT_THROW(Crs::from_wkt("PROJCS[\"x\""), core::ValueError);
  EXPECT_THROW(Crs::from_user_input("no such crs"), core::ValueError);
}

TEST(GeoReproject, MapsLongitudeLatitudeToUtmWithXFirst) {
  const ReprojectFn f = reproject_fn("EPSG:4326", "EPSG:32633");
  // On the zone's central meridian: easting 500000 exactly, northing 0 at the equator.
  const Points out = f(pts({{15.0, 0.0}, {15.0, 1.0}}));
  EXPECT_NEAR(out(0, 0), 500000.0, 1e-6);
  EXPECT_NEAR(out(0, 1), 0.0, 1e-6);
  EXPECT_NEAR(out(1, 0), 500000.0, 1e-6);
  // The WGS 84 meridian arc from 0 to 1 degree (110574.3886 m), scaled by 0.9996.
  EXPECT_NEAR(out(1, 1), 110530.1588, 1e-3);

  // Equal texts copy; an unknown CRS fails when the function is made.
  testing::expect_points_near(reproject_fn("EPSG:4326", "EPSG:4326")(pts({{1, 2}})),
                              pts({{1, 2}}), 0.0);
  EXPECT_THROW(reproject_fn("EPSG:4326", "EPSG:99999999"), core::ValueError);
}

TEST(GeoBounds, SpreadBoundsNorthUpOverThePixels) {
  const Json b = core::parse_json(R"({"west": 10, "south": 40.0, "east": 12, "north": 41})");
  const GeoRef g = georef_from_bounds(b, 200, 100, "EPSG:4326");
  EXPECT_EQ(g.crs, "EPSG:4326");
  EXPECT_EQ(g.transform.to_gdal(), (std::array<double, 6>{10.0, 0.01, 0.0, 41.0, 0.0, -0.01}));
  testing::expect_points_near(g.world_to_pixel(pts({{11, 40.5}, {10, 41}})),
                              pts({{100, 50}, {0, 0}}), 1e-9);

  struct Case {
    const char* name;
    const char* bounds;
    std::int64_t w;
    std::string message;
  };
  const Case cases[] = {
      {"not_object", "[1, 2, 3, 4]", 5,
       "bounds must be a mapping with 'west', 'south', 'east' and 'north', got [1, 2, 3, 4]"},
      {"missing", R"({"west": 0, "south": 0, "east": 1})", 5, "bounds is missing 'north'"},
      {"text", R"({"west": "0", "south": 0, "east": 1, "north": 1})", 5,
       "bounds 'west' must be a finite number, got '0'"},
      {"reversed", R"({"west": 2, "south": 0, "east": 1, "north": 1})", 5,
       "bounds must have west < east and south < north, got {'west': 2, 'south': 0, 'east': 1, "
       "'north': 1}"},
      {"no_pixels", R"({"west": 0, "south": 0, "east": 1, "north": 1})", 0,
       "image size must be at least 1 x 1, got 0 x 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(throws_with<core::ValueError>(
        [&] { georef_from_bounds(core::parse_json(c.bounds), c.w, 5); }, c.message));
  }
}

TEST(GeoBounds, BoundsFileMustHoldAnObject) {
  testing::TempDir dir;
  const fs::path good = dir.path() / "b.json";
  testing::write_file(good, R"({"west": 1, "south": 2, "east": 3, "north": 4})");
  EXPECT_EQ(load_bounds_file(good)["east"], 3);
  const fs::path bad = dir.path() / "list.json";
  testing::write_file(bad, "[1, 2, 3, 4]");
  EXPECT_TRUE(throws_with<core::ValueError>([&] { load_bounds_file(bad); },
                                            bad.string() + ": bounds file must hold a JSON object"));
}

}  // namespace
}  // namespace quoril_tavrin::data
