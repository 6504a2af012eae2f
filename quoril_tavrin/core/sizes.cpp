#include "quoril_tavrin/core/sizes.hpp"

#include <sys/sysinfo.h>

#include <limits>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {

std::uint64_t machine_memory() {
  static const std::uint64_t bytes = [] {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit;
  }();
  return bytes;
}

std::optional<std::int64_t> mul_checked(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::string too_large_message(std::span<const std::int64_t> dims, std::string_view what,
                              std::size_t elem_size) {
  std::string msg(what);
  msg += " of ";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) msg += " x ";
    msg += std::to_string(dims[i]);
  }
  if (elem_size == 1) {
    msg += " bytes";
  } else {
    msg += " elements of " + std::to_string(elem_size) + " bytes";
  }
  return msg + " is too large";
}

std::int64_t checked_count(std::span<const std::int64_t> dims, std::string_view what,
                           std::size_t elem_size) {
  for (std::int64_t d : dims) {
    if (d < 0) throw ValueError("negative dimensions are not allowed");
  }
  for (std::int64_t d : dims) {
    if (d == 0) return 0;
  }
  std::int64_t n = 1;
  for (std::int64_t d : dims) {
    const auto next = mul_checked(n, d);
    if (!next) throw MemoryError(too_large_message(dims, what, elem_size));
    n = *next;
  }
  const auto bytes = mul_checked(n, static_cast<std::int64_t>(elem_size));
  if (!bytes || static_cast<std::uint64_t>(*bytes) > machine_memory()) {
    throw MemoryError(too_large_message(dims, what, elem_size));
  }
  return n;
}

std::int64_t checked_count(std::initializer_list<std::int64_t> dims, std::string_view what,
                           std::size_t elem_size) {
  return checked_count(std::span<const std::int64_t>(dims.begin(), dims.size()), what, elem_size);
}

}  // namespace quoril_tavrin::core
