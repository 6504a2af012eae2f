// The GeoJSON reader on arbitrary bytes, and every feature it returns exploded into lines
// both ways: errors are the library's kinds, never a crash.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "quoril_tavrin/data/converters/geojson.hpp"

namespace conv = quoril_tavrin::data::converters;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a file: one per process, rewritten for every input.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qt_fuzz_" + std::to_string(::getpid()) + ".geojson");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const conv::VectorData v = conv::read_vectors(path);
    for (const conv::VectorFeature& f : v.features) {
      for (const char* polygons : {"skip", "boundary"}) {
        conv::SkipCounter skipped;
        conv::explode_feature(f.geometry, polygons, skipped);
      }
    }
  } catch (const std::exception&) {
    // Our error kinds derive from the standard ones; anything else escapes and is a finding.
  }
  return 0;
}
