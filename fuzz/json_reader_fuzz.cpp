// The JSON reader on arbitrary bytes: it either returns a value or throws ValueError; a value
// written back and read again is the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/json.hpp"

namespace core = quoril_tavrin::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::Json value;
  try {
    value = core::parse_json(text);
  } catch (const core::ValueError&) {
    return 0;
  }
  const std::string again = core::dump_json(value);
  // NaN never equals itself, so the comparison is on the written text.
  if (core::dump_json(core::parse_json(again)) != again) std::abort();
  return 0;
}
